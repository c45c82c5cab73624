#pragma once

#include "tests/support/MessageLoop.h"

#include <juce_graphics/juce_graphics.h>

// The top-left corner of the virtual display, where the tests put the 615 x 808 editor, saved as
// an artefact and read back.
inline juce::Image screenshotOfEditor(const juce::File& file)
{
    file.getParentDirectory().createDirectory();
    file.deleteFile();
    messageloop::runProgram(
        {"import", "-window", "root", "-crop", "615x808+0+0", "+repage", file.getFullPathName()});
    return juce::ImageFileFormat::loadFrom(file);
}
