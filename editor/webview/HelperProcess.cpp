/*
 * Runs a helper program and exchanges frames with it over a socket pair. One I/O thread does all
 * the socket reading and writing: send only queues bytes and wakes it through an eventfd, while
 * received frames go to the handlers on that thread. The pending buffer is shared under
 * pendingLock. The loop ends when the helper goes away, the stream cannot be parsed or the
 * destructor asks for it, and the destructor then reaps the child.
 */
#include "editor/webview/HelperProcess.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace qv::webview
{
namespace
{
// The descriptor number the helper finds its end of the socket under.
constexpr int childFd = 3;

void closeQuietly(int fd)
{
    if (fd >= 0)
        ::close(fd);
}
} // namespace

// On failure returns null with the reason in error and closes the descriptors opened so far. After
// spawning, the parent closes its copy of the child's end; otherwise the helper's exit would never
// show as end of stream.
std::unique_ptr<HelperProcess> HelperProcess::start(const std::string& executable,
                                                    const std::vector<std::string>& arguments,
                                                    Callbacks callbacks, std::string& error)
{
    if (::access(executable.c_str(), X_OK) != 0)
    {
        error = "The web view helper is missing: " + executable;
        return nullptr;
    }
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
    {
        error = std::string("Could not create the helper's socket: ") + std::strerror(errno);
        return nullptr;
    }
    // dup2 onto the same number would keep close-on-exec set, so make sure the child's end is elsewhere.
    if (pair[1] == childFd)
    {
        // Asks for the lowest free number from 10 up, so it cannot be 3 again. A failure leaves
        // -1, which the check below catches.
        const int moved = ::fcntl(pair[1], F_DUPFD_CLOEXEC, 10);
        ::close(pair[1]);
        pair[1] = moved;
    }
    // Non-blocking, so neither a wake nor the read that clears it can stall a thread.
    const int wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (pair[1] < 0 || wakeFd < 0)
    {
        error = "Could not set up the helper's descriptors";
        closeQuietly(pair[0]);
        closeQuietly(pair[1]);
        closeQuietly(wakeFd);
        return nullptr;
    }

    const std::string parent = std::to_string(::getpid());
    std::vector<std::string> args{executable, "--fd", std::to_string(childFd), "--parent", parent};
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // The pointers refer into args, which must not change until the spawn is done.
    for (auto& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copy made by dup2 has no close-on-exec flag, so this end survives into the helper while
    // the originals close.
    posix_spawn_file_actions_adddup2(&actions, pair[1], childFd);
    // The host may block or ignore signals; the helper starts with the defaults.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t child = -1;
    const int spawned =
        ::posix_spawn(&child, executable.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(pair[1]);
    if (spawned != 0)
    {
        // posix_spawn returns the error number itself and need not set errno.
        error = "The web view helper could not be started: " + std::string(std::strerror(spawned));
        ::close(pair[0]);
        ::close(wakeFd);
        return nullptr;
    }
    ::fcntl(pair[0], F_SETFL, ::fcntl(pair[0], F_GETFL) | O_NONBLOCK);
    return std::unique_ptr<HelperProcess>(new HelperProcess(child, pair[0], wakeFd, std::move(callbacks)));
}

HelperProcess::HelperProcess(pid_t child, int socketFd, int wakeFd, Callbacks callbacks)
    : pid(child), socket(socketFd), wakeEvent(wakeFd), handlers(std::move(callbacks))
{
    // Started last, since run uses the descriptors and handlers at once. A handler can therefore
    // be called before start has returned.
    io = std::thread([this] { run(); });
}

HelperProcess::~HelperProcess()
{
    // The flag is set before the wake; the other way round, the thread could wake, see it false
    // and sleep again. Joining before the descriptors close keeps the loop from polling a closed
    // one. This must not run on the I/O thread, which cannot join itself.
    stopping = true;
    wake();
    io.join();
    ::shutdown(socket, SHUT_RDWR);
    ::close(socket);
    ::close(wakeEvent);

    using namespace std::chrono;
    // With the socket closed, the helper gets up to 3 seconds to exit, checked every 5 ms, before
    // it is killed. Either way it is reaped, so no zombie stays behind.
    const auto deadline = steady_clock::now() + milliseconds(3000);
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0)
    {
        if (steady_clock::now() >= deadline)
        {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(milliseconds(5));
    }
}

void HelperProcess::send(FrameKind kind, std::string_view payload)
{
    // Once the loop has ended nothing would drain the buffer, so later frames are dropped.
    if (ended)
        return;
    {
        // Each frame is appended whole under the lock, so frames from different threads cannot
        // mix.
        std::lock_guard lock(pendingLock);
        pending += encodeFrame(kind, payload);
    }
    wake();
}

void HelperProcess::wake()
{
    const uint64_t one = 1;
    // The result can be ignored: the write would block only with the counter at its limit, and
    // then the descriptor is readable anyway.
    [[maybe_unused]] const auto written = ::write(wakeEvent, &one, sizeof one);
}

// Writes what the socket takes now; false when the helper has gone.
bool HelperProcess::flushPending()
{
    std::lock_guard lock(pendingLock);
    while (!pending.empty())
    {
        // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE in the host
        // process.
        const ssize_t sent = ::send(socket, pending.data(), pending.size(), MSG_NOSIGNAL);
        // A full socket is not a failure; the rest stays queued until poll reports room.
        if (sent < 0)
            return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        // A send may take only part: of 100 bytes with 60 taken, the last 40 stay at the front.
        pending.erase(0, static_cast<size_t>(sent));
    }
    return true;
}

void HelperProcess::run()
{
    FrameReader reader;
    std::array<char, 65536> chunk{};
    bool alive = true;
    while (alive && !stopping)
    {
        // POLLOUT is requested only with data waiting, because an idle socket is nearly always
        // writable and poll would return without pause.
        bool wantWrite = false;
        {
            std::lock_guard lock(pendingLock);
            wantWrite = !pending.empty();
        }
        std::array<pollfd, 2> fds{
            {{socket, static_cast<short>(POLLIN | (wantWrite ? POLLOUT : 0)), 0}, {wakeEvent, POLLIN, 0}}};
        if (::poll(fds.data(), fds.size(), -1) < 0)
        {
            if (errno == EINTR)
                continue;
            break;
        }
        if (fds[1].revents & POLLIN)
        {
            // Reading resets the counter to zero, so many wakes collapse into one; left unread, it
            // would make every poll return immediately.
            uint64_t count = 0;
            [[maybe_unused]] const auto got = ::read(wakeEvent, &count, sizeof count);
        }
        if (stopping)
            break;
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR))
        {
            // Hang-up and error also lead here, so bytes sent before the helper closed are still
            // received before the zero that marks the end.
            const ssize_t got = ::recv(socket, chunk.data(), chunk.size(), 0);
            if (got > 0)
            {
                reader.feed(chunk.data(), static_cast<size_t>(got));
                // One chunk can complete several frames or none. The handler runs without
                // pendingLock held, so it may call send.
                while (auto frame = reader.next())
                    if (handlers.onFrame)
                        handlers.onFrame(std::move(*frame), *this);
                alive = !reader.failed();
            }
            else if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
            {
                alive = false;
            }
        }
        if (alive)
            alive = flushPending();
    }
    // Set before onEnded, so a send from that handler is dropped. The handler is skipped when the
    // destructor caused the stop.
    ended = true;
    if (!stopping && handlers.onEnded)
        handlers.onEnded();
}
} // namespace qv::webview
