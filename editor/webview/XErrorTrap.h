#pragma once

namespace qv::webview
{
// While alive, X protocol errors are swallowed instead of going to the process's handler (which in a
// host may abort). Used around taking down an embedded window that the helper may already have
// destroyed. Message thread only; the previous handler is restored after a sync.
class XErrorTrap
{
public:
    XErrorTrap();
    ~XErrorTrap();

    XErrorTrap(const XErrorTrap&) = delete;
    XErrorTrap& operator=(const XErrorTrap&) = delete;

private:
    void* previous;
};
} // namespace qv::webview
