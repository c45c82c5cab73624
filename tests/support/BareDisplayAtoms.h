#pragma once

// A bare virtual display has no window manager, so the window-manager atoms that JUCE only looks
// up (never creates) do not exist and its first window dies with BadAtom. Interning them first and
// holding the connection open (the server forgets atoms when its last client leaves) gives JUCE
// what any desktop would. Xlib stays in the .cpp: its macros clash with everything.
//
// It also keeps an X error handler, as every host does: JUCE installs its own only in standalone
// apps, and Xlib's default one ends the process on a harmless error such as a clipboard reply to a
// requestor window that has already gone. Errors are printed.
class BareDisplayAtoms
{
public:
    BareDisplayAtoms();
    ~BareDisplayAtoms();
    bool connected() const { return display != nullptr; }

    BareDisplayAtoms(const BareDisplayAtoms&) = delete;
    BareDisplayAtoms& operator=(const BareDisplayAtoms&) = delete;

private:
    void* display;
    void* previousHandler;
};
