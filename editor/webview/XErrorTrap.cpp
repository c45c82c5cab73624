/*
 * Replaces Xlib's process-wide error handler with one that ignores every error, and puts the
 * previous one back on destruction.
 */
#include "editor/webview/XErrorTrap.h"

#include <X11/Xlib.h>

namespace qv::webview
{
namespace
{
int ignoreError(Display*, XErrorEvent*)
{
    return 0;
}
} // namespace

XErrorTrap::XErrorTrap() : previous(reinterpret_cast<void*>(XSetErrorHandler(ignoreError))) {}

XErrorTrap::~XErrorTrap()
{
    XSetErrorHandler(reinterpret_cast<XErrorHandler>(previous));
}
} // namespace qv::webview
