#pragma once

#include "editor/PageResources.h"

#include <optional>

namespace qv::plate
{
// The embedded page file that a request URL asks for, or nothing when it names none
// (names are matched exactly, case-sensitively).
std::optional<Resource> findResource(const juce::String& url);
} // namespace qv::plate
