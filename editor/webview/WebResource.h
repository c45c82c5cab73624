#pragma once

#include <juce_core/juce_core.h>

#include <cstddef>
#include <vector>

namespace qv::webview
{
// One answer of a resource provider: an owned copy of the bytes and their MIME type.
struct Resource
{
    std::vector<std::byte> data;
    juce::String mimeType;
};
} // namespace qv::webview
