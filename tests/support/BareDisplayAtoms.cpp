/*
 * Interns a fixed list of atoms over one X connection, held until destruction, and swaps in an
 * error handler that prints. The handler is process-wide, so it is put back even when no display
 * could be opened.
 */
#include "tests/support/BareDisplayAtoms.h"

#include <X11/Xlib.h>

#include <cstdio>
#include <initializer_list>

namespace
{
// Xlib ignores the return value; returning at all is what lets the process go on.
int reportError(Display* display, XErrorEvent* event)
{
    char text[128] = {};
    XGetErrorText(display, event->error_code, text, sizeof(text));
    std::fprintf(stderr, "X error (request %d, resource 0x%lx): %s\n", event->request_code, event->resourceid,
                 text);
    return 0;
}
} // namespace

BareDisplayAtoms::BareDisplayAtoms()
    : display(XOpenDisplay(nullptr)), previousHandler(reinterpret_cast<void*>(XSetErrorHandler(reportError)))
{
    if (display == nullptr)
        return;
    auto* x = static_cast<Display*>(display);
    // False for only_if_exists makes the server create an atom that is absent.
    for (const char* name :
         {"WM_PROTOCOLS", "WM_TAKE_FOCUS", "WM_DELETE_WINDOW", "WM_CHANGE_STATE", "WM_STATE", "_NET_WM_PING",
          "_NET_WM_STATE", "_NET_WM_STATE_FULLSCREEN", "_NET_WM_STATE_HIDDEN", "_NET_WM_WINDOW_TYPE",
          "_NET_WM_WINDOW_TYPE_NORMAL", "_NET_WM_WINDOW_TYPE_COMBO", "_NET_WM_ALLOWED_ACTIONS",
          "_NET_FRAME_EXTENTS", "_NET_WORKAREA", "_MOTIF_WM_HINTS", "_WIN_HINTS", "KWM_WIN_DECORATION",
          "_KDE_NET_WM_WINDOW_TYPE_OVERRIDE"})
        XInternAtom(x, name, False);
    XSync(x, False);
}

BareDisplayAtoms::~BareDisplayAtoms()
{
    XSetErrorHandler(reinterpret_cast<XErrorHandler>(previousHandler));
    if (display != nullptr)
        XCloseDisplay(static_cast<Display*>(display));
}
