#pragma once

#include "editor/webview/WebViewFrames.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace qv::webview
{
// One running web view helper: the child process, the socket to it and the I/O thread that reads
// frames from it and writes queued frames to it. Plain C++ with no GUI, so it is tested on its own.
class HelperProcess
{
public:
    struct Callbacks
    {
        // Each complete frame from the helper, on the I/O thread, with the process to answer through.
        std::function<void(Frame, HelperProcess&)> onFrame;
        // Once, on the I/O thread, when the helper's stream ends (exit, crash, corrupt data).
        std::function<void()> onEnded;
    };

    // Starts the executable with the socket as file descriptor 3 and the extra arguments.
    // On failure returns null and says why.
    static std::unique_ptr<HelperProcess> start(const std::string& executable,
                                                const std::vector<std::string>& arguments,
                                                Callbacks callbacks, std::string& error);

    // Closes the socket (the helper exits on end of stream), joins the I/O thread and reaps the child,
    // killing it if it has not gone after a short grace period.
    ~HelperProcess();

    // Queues one frame; never blocks on the helper. Dropped once the stream has ended.
    void send(FrameKind kind, std::string_view payload);

    pid_t processId() const { return pid; }

    HelperProcess(const HelperProcess&) = delete;
    HelperProcess& operator=(const HelperProcess&) = delete;

private:
    HelperProcess(pid_t child, int socketFd, int wakeFd, Callbacks callbacks);
    void run();
    bool flushPending();
    void wake();

    const pid_t pid;
    const int socket;
    const int wakeEvent;
    Callbacks handlers;
    std::mutex pendingLock;
    std::string pending;
    std::atomic<bool> stopping{false};
    std::atomic<bool> ended{false};
    std::thread io;
};
} // namespace qv::webview
