#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace qvbrelo
{
// Puts text on the system clipboard so that other programs can paste it at once. On X11 the
// framework only queues the ownership request; asking who owns the clipboard is a round trip to
// the X server, which sends it. Without that, a process with no window traffic (a host that never
// opened the editor, the headless studio) would hold the link where no one else could read it.
inline void copyToSystemClipboard(const juce::String& text)
{
    juce::SystemClipboard::copyTextToClipboard(text);
#if JUCE_LINUX
    juce::SystemClipboard::getTextFromClipboard();
#endif
}
} // namespace qvbrelo
