#!/usr/bin/env python3
"""The plug-in's state inside an LV2 state file (Turtle), as JUCE's LV2 client stores it: one
string property "<URI>:StateString" holding, in JUCE's own base64, the processor's binary state
(a 0x21324356 magic, a 32-bit length, the XML text, a zero byte).

  lv2-state.py FRESH.ttl WANTED.ttl URI   check a new instance's state, write one to restore
  lv2-state.py --check SAVED.ttl URI      check that the written state came back
"""
import re
import struct
import sys
import xml.etree.ElementTree as ET

TABLE = ".ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+"
MAGIC = 0x21324356
NAME = "LV2 round trip \u2013 \u2713 & <ok>"


def juce_b64decode(text):
    size, _, chars = text.partition(".")
    bits = 0
    for i, c in enumerate(chars):
        bits |= TABLE.index(c) << (6 * i)
    return (bits & ((1 << (8 * int(size))) - 1)).to_bytes(int(size), "little")


def juce_b64encode(data):
    bits = int.from_bytes(data, "little")
    count = (len(data) * 8 + 5) // 6
    return f"{len(data)}." + "".join(TABLE[(bits >> (6 * i)) & 63] for i in range(count))


def state_literal(turtle):
    found = re.findall(r'StateString>?\s+"([^"\\]*)"', turtle)
    if len(found) != 1:
        sys.exit(f"expected one StateString property, found {len(found)}:\n{turtle}")
    return found[0]


def processor_xml(turtle):
    blob = juce_b64decode(state_literal(turtle))
    magic, length = struct.unpack_from("<II", blob)
    if magic != MAGIC or blob[8 + length] != 0:
        sys.exit(f"not a processor state: {blob[:16].hex()}")
    text = blob[8:8 + length].decode("utf-8")
    print("state:", text)
    return text, ET.fromstring(text)


def wrap(xml_text):
    body = xml_text.encode("utf-8")
    return struct.pack("<II", MAGIC, len(body)) + body + b"\0"


if sys.argv[1] == "--check":
    text, element = processor_xml(open(sys.argv[2]).read())
    ok = element.tag == "QVBRELO" and element.get("name") == NAME and element.get("format") == "opus"
    ok = ok and list(element.attrib) == ["schema", "name", "format"]
    sys.exit(0 if ok else "the restored state is not the one written")

fresh = open(sys.argv[1]).read()
text, element = processor_xml(fresh)
if element.tag != "QVBRELO" or element.get("name") != "" or element.get("format") != "lossless":
    sys.exit("a new instance's state is not the empty lossless one")
# The encoder round-trips what the plug-in wrote, so the file written next is what the plug-in reads.
assert juce_b64encode(juce_b64decode(state_literal(fresh))) == state_literal(fresh)
wanted_xml = ET.tostring(ET.Element("QVBRELO", {"schema": "1", "name": NAME, "format": "opus"}), encoding="unicode")
wanted = fresh.replace(state_literal(fresh), juce_b64encode(wrap(wanted_xml)))
open(sys.argv[2], "w").write(wanted)
