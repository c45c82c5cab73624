#pragma once

#include "editor/webview/WebResource.h"

#include <juce_core/juce_core.h>

#include <array>
#include <cstddef>

namespace qv::plate
{
using Resource = qv::webview::Resource;

// One embedded page file: the name the page asks for and the binary-data resource that holds it.
struct PageFile
{
    const char* fileName;
    const char* resourceName;
};

// The embedded file set, in the order of the binary-data tables.
inline constexpr std::array<PageFile, 11> pageFiles{{
    {"brelo.html", "brelo_html"},
    {"brelo-glue.js", "breloglue_js"},
    {"qv-ledmeter-detector.js", "qvledmeterdetector_js"},
    {"qv-ledmeter.js", "qvledmeter_js"},
    {"qv-flexgap-shim.js", "qvflexgapshim_js"},
    {"brand.css", "brand_css"},
    {"studio-quorvik-logo.svg", "studioquorviklogo_svg"},
    {"Inter-400.woff2", "Inter400_woff2"},
    {"Inter-500.woff2", "Inter500_woff2"},
    {"Inter-600.woff2", "Inter600_woff2"},
    {"Inter-700.woff2", "Inter700_woff2"},
}};

inline constexpr const char* defaultDocument = "brelo.html";

// The file name a request URL asks for: query cut off, URL-decoded, directories dropped;
// defaultName when nothing is left.
juce::String fileNameFromUrl(const juce::String& url, const juce::String& defaultName);

// A resource holding a copy of the bytes, typed by the file name's extension.
Resource makeResource(const void* data, size_t size, const juce::String& fileName);

// The MIME type for a file name's extension (case-insensitive); octet-stream when unknown.
juce::String mimeTypeFor(const juce::String& fileName);
} // namespace qv::plate
