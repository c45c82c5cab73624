#!/usr/bin/env bash
# The LV2 bundle as hosts see it: lv2ls finds it by URI, lv2info describes its ports, a test signal
# run through it comes out bit-exact (the plug-in passes audio through unchanged), and its saved
# state (broadcast name and format) survives a save and restore into a new instance.
set -uo pipefail
bundle="$1" host="$2"
uri="https://ambrel.org/plugins/am-brelo"
fail() { echo "FAIL: $*"; exit 1; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
# Only this bundle: a copy of the plug-in installed elsewhere must not answer for it.
mkdir "$dir/lv2" && ln -s "$bundle" "$dir/lv2/"
export LV2_PATH="$dir/lv2"

lv2ls | tee "$dir/ls.txt"
grep -qx "$uri" "$dir/ls.txt" || fail "lv2ls does not list $uri"

lv2info "$uri" >"$dir/info.txt" 2>&1 || { cat "$dir/info.txt"; fail "lv2info failed"; }
cat "$dir/info.txt"
grep -q "Name:.*AM-Brelo!" "$dir/info.txt" || fail "the name is not AM-Brelo!"
grep -q "Author: *ambrel$" "$dir/info.txt" || fail "the author is not ambrel"
# Ports as "Port N:" blocks, each with its types; count the audio ports by direction.
python3 - "$dir/info.txt" <<'PY' || fail "the audio ports are not two inputs and two outputs"
import re, sys
text = open(sys.argv[1]).read()
ports = re.split(r"\n\s*Port \d+:", text)[1:]
audio_in = sum(1 for p in ports if "#AudioPort" in p and "#InputPort" in p)
audio_out = sum(1 for p in ports if "#AudioPort" in p and "#OutputPort" in p)
print(f"audio ports: {audio_in} in, {audio_out} out")
sys.exit(0 if (audio_in, audio_out) == (2, 2) else 1)
PY

# Two seconds of stereo float with distinct channels, full scale and denormal-free values included.
python3 - "$dir/in.f32" <<'PY'
import math, struct, sys
rate = 48000
with open(sys.argv[1], "wb") as f:
    for n in range(2 * rate):
        left = math.sin(2 * math.pi * 440 * n / rate)
        right = -1.0 if n % 1000 == 0 else 0.37 * math.sin(2 * math.pi * 97 * n / rate)
        f.write(struct.pack("<ff", left, right))
PY
"$host" "$uri" run 2 "$dir/in.f32" "$dir/out.f32" || fail "the host could not run the plug-in"
cmp "$dir/in.f32" "$dir/out.f32" || fail "the output is not the input, bit for bit"
echo "ok: $(stat -c %s "$dir/in.f32") bytes through the plug-in, bit-exact"

# State: JUCE's LV2 client keeps the processor's state as one string property in its own base64.
"$host" "$uri" state "$dir/fresh.ttl" || fail "a new instance saved no state"
python3 "$(dirname "$0")/lv2-state.py" "$dir/fresh.ttl" "$dir/wanted.ttl" "$uri" || fail "the state is not as expected"
"$host" "$uri" state "$dir/saved.ttl" "$dir/wanted.ttl" || fail "restore and save failed"
python3 "$(dirname "$0")/lv2-state.py" --check "$dir/saved.ttl" "$uri" || fail "the restored state did not come back"
echo "PASS"
