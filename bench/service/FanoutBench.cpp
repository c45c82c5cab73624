// Fan-out of one 48000 Hz stream to N listeners, stepping N up until the p99 delay passes 50 ms or
// frames go missing: the single portal process and the floor server beside it, then the cluster (one ingest
// and two edges over a nats-server), at FLAC's 920 kbit/s and Opus's 256 kbit/s, with the CPU each spent per
// listener and the bus's own cost per frame; last, Icecast 2 serving the FLAC bit rate over HTTP. Last, the
// cost of making one room's Opus from its lossless track, against real time and against that room's fan-out
// in the single process. usage: brelo-bench-fanout PORTAL_BINARY [ICECAST_BINARY]
#include "bench/service/BenchFrames.h"
#include "bench/service/TranscodeCost.h"
#include "tests/cluster/SecureBus.h"
#include "tests/support/Eventually.h"
#include "tests/support/NatsServer.h"
#include "tests/support/PortalProcess.h"
#include "tests/support/ServiceProcess.h"
#include "tests/support/StudioHello.h"

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <unistd.h>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace
{
using benchservice::flacStream;
using benchservice::marker;
using benchservice::nowNs;
using benchservice::opusStream;
using benchservice::payloadBytes;
using benchservice::stampedFrame;
using benchservice::stampedPayload;
using benchservice::StreamKind;
constexpr int framesPerStep = 75; // three seconds

constexpr double p99LimitMs = 50.0;

// Bytes without a stamp: primes a mount and flushes whatever a server holds back after the last frame.
std::string fillerPayload()
{
    // 0x55 is the letter U, which the marker does not contain, so filler can neither form a stamp
    // nor complete one.
    return std::string(payloadBytes, '\x55');
}

// One step's figures. The CPU fields stay zero where they were not measured, as in icecastStep,
// and print then leaves them out.
struct Result
{
    std::size_t listeners = 0;
    // Frames owed, counted per listener from its first arrival, not simply listeners times 75.
    std::size_t expected = 0;
    std::size_t received = 0;
    double p50 = 0, p99 = 0, max = 0;
    double serverCores = 0; // CPU seconds the servers spent per second of the step
    double busMicrosPerFrame = 0;
};

// Delays of every stamped frame; a listener is owed every frame from the first one it got (a join may
// land just after a frame), so a loss is a gap, judged the same way for both servers.
struct Delays
{
    // The io thread adds while the main thread summarises, and the listeners are still reading at
    // that moment, so both sides take this lock.
    std::mutex mutex;
    std::vector<double> ms;
    std::size_t frames = 0;
    std::map<int, std::uint32_t> firstSeq;
    void add(int listener, std::int64_t sentNs, std::uint32_t seq)
    {
        // The clock is read before the lock is taken, so waiting for the mutex does not count as
        // delay.
        const double d = double(nowNs() - sentNs) / 1e6;
        std::lock_guard lock(mutex);
        ms.push_back(d);
        ++frames;
        // try_emplace leaves an existing entry alone, so the first sequence number a listener saw
        // stays recorded.
        firstSeq.try_emplace(listener, seq);
    }
    Result summary(std::size_t listeners)
    {
        std::lock_guard lock(mutex);
        // Listeners without an entry got nothing and are owed all 75 frames. With 25 listeners,
        // one silent, one starting at frame 3 and 23 starting at frame 1, the total is 75 + 73 +
        // 23 * 75 = 1873.
        std::size_t expected = (listeners - std::min(listeners, firstSeq.size())) * framesPerStep;
        for (const auto& [who, first] : firstSeq)
            expected += framesPerStep - first + 1;
        Result r{listeners, expected, frames};
        if (!ms.empty())
        {
            std::sort(ms.begin(), ms.end());
            r.p50 = ms[ms.size() / 2];
            // For 1875 delays the index is 1875 * 99 / 100 = 1856, which leaves 18 larger values
            // above it.
            r.p99 = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
            r.max = ms.back();
        }
        return r;
    }
};

// Finds every stamp in a byte stream, whatever the chunking.
struct StampScanner
{
    // Bytes not yet ruled out as the start of a stamp; they carry over to the next feed, so a
    // stamp split between two reads is still found whole.
    std::string carry;
    template <class F> void feed(std::string_view bytes, F&& onStamp)
    {
        carry.append(bytes);
        std::size_t at = 0;
        for (;;)
        {
            // The search resumes at the end of the last counted stamp. Nothing is erased until the
            // loop exits, so the offsets stay valid throughout.
            const auto m = carry.find(marker, at);
            if (m == std::string::npos || m + marker.size() + 12 > carry.size())
            {
                // Keep a possible partial stamp, never one already counted.
                const auto tail = carry.size() - std::min(carry.size(), marker.size() + 11);
                // A marker whose numbers are still incomplete is kept from its first byte. Without
                // one, at most 19 bytes stay, one short of a full stamp: with 100 bytes held and
                // the last stamp ending at 95, tail is 81, and max keeps just the final 5.
                carry.erase(0, m != std::string::npos ? m : std::max(at, tail));
                return;
            }
            std::int64_t t = 0;
            std::uint32_t seq = 0;
            // memcpy because the stamp can begin at any offset, where reading through a cast
            // pointer could be misaligned.
            std::memcpy(&t, carry.data() + m + marker.size(), 8);
            std::memcpy(&seq, carry.data() + m + marker.size() + 8, 4);
            onStamp(t, seq);
            at = m + marker.size() + 12;
        }
    }
};

// One WebSocket listener. Each pending read holds a shared_ptr to the object, so it must be
// created through make_shared, and it lives until its last read has ended. After start returns,
// its stream is touched only from the thread that runs the io_context.
class WsListener : public std::enable_shared_from_this<WsListener>
{
public:
    WsListener(asio::io_context& ioc, Delays& d, int index) : ws(ioc), delays(d), id(index) {}
    // Connects and shakes hands synchronously, so when it returns the listener has joined. The
    // first read is merely queued here and completes once the io_context runs.
    void start(unsigned short port, const std::string& target, std::atomic<int>& ready)
    {
        beast::get_lowest_layer(ws).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        ws.handshake("127.0.0.1", target);
        ++ready;
        read();
    }
    // Closes the raw socket without a WebSocket closing handshake. The pending read then completes
    // with an error, and that ends the read chain.
    void stop()
    {
        beast::error_code ec;
        beast::get_lowest_layer(ws).socket().close(ec);
    }

private:
    void read()
    {
        ws.async_read(buffer,
                      [self = shared_from_this()](beast::error_code ec, std::size_t)
                      {
                          // Returning without a new read drops the last reference held by the
                          // chain and leaves the io_context with less work, which is how run
                          // eventually returns.
                          if (ec)
                              return;
                          if (self->ws.got_binary() && self->buffer.size() > 10 + 2 + marker.size() + 8)
                          {
                              std::int64_t t = 0;
                              std::uint32_t seq = 0;
                              const auto* p = static_cast<const char*>(self->buffer.data().data());
                              // 10 header bytes, 2 bytes of sync code or packet length and the
                              // 8-byte marker put the time at byte 20 and the sequence number at
                              // byte 28. A flat_buffer is contiguous, so fixed offsets from one
                              // pointer work.
                              std::memcpy(&t, p + 10 + 2 + marker.size(), 8);
                              std::memcpy(&seq, p + 10 + 2 + marker.size() + 8, 4);
                              self->delays.add(self->id, t, seq);
                          }
                          // async_read appends to the buffer, so it has to be emptied; otherwise
                          // the next message would sit behind this one and the fixed offsets would
                          // read the old stamp again.
                          self->buffer.consume(self->buffer.size());
                          self->read();
                      });
    }
    websocket::stream<beast::tcp_stream> ws;
    beast::flat_buffer buffer;
    Delays& delays;
    int id;
};

// CPU seconds (user + system) a process has used so far.
double cpuSeconds(int pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The process name sits in parentheses and may itself contain spaces or brackets, so counting
    // starts after the last closing one, at field 3. The process must still exist: with no text to
    // read, substr throws.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string f;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> f; ++i)
        if (i == 14)
            utime = std::stoull(f);
        else if (i == 15)
            stime = std::stoull(f);
    // The kernel reports both times in clock ticks; dividing by the tick rate gives seconds.
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// Where the studio sends and the listeners connect (spread evenly over the edges), and the
// processes whose CPU counts; bus: the nats-server, counted apart (0: none).
struct Target
{
    unsigned short ingest = 0;
    std::vector<unsigned short> edges;
    // Their CPU is summed, so a cluster is charged for its ingest and both edges together.
    std::vector<int> servers;
    int bus = 0;
};

// Joins n listeners at path (spread over the target's edges), lets them settle, then runs send (the
// step's frames, 40 ms apart, returning after the last) and measures the delays and the CPU the
// target's processes spent from its start to half a second after it.
template <class Send>
Result listenStep(const Target& target, const std::string& path, std::size_t n, Send&& send)
{
    asio::io_context ioc;
    Delays delays;
    std::atomic<int> ready{0};
    std::vector<std::shared_ptr<WsListener>> listeners;
    for (std::size_t i = 0; i < n; ++i)
    {
        listeners.push_back(std::make_shared<WsListener>(ioc, delays, static_cast<int>(i)));
        listeners.back()->start(target.edges[i % target.edges.size()], path, ready);
    }
    std::thread io([&] { ioc.run(); });
    std::this_thread::sleep_for(300ms);
    auto cpuNow = [&]
    {
        double sum = 0;
        for (int pid : target.servers)
            sum += cpuSeconds(pid);
        return sum;
    };
    const double cpu0 = cpuNow(), bus0 = target.bus ? cpuSeconds(target.bus) : 0.0;
    const auto t0 = std::chrono::steady_clock::now();
    send();
    std::this_thread::sleep_for(500ms);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    auto r = delays.summary(n);
    r.serverCores = (cpuNow() - cpu0) / seconds;
    if (target.bus)
        r.busMicrosPerFrame = (cpuSeconds(target.bus) - bus0) * 1e6 / framesPerStep;
    asio::post(ioc,
               [&]
               {
                   for (auto& l : listeners)
                       l->stop();
               });
    io.join();
    return r;
}

Result portalStep(const Target& target, const std::string& key, std::size_t n, const StreamKind& kind)
{
    const auto room = portaltest::createRoom(target.ingest, key, "Bench " + std::to_string(n));
    portaltest::WsClient studio(target.ingest, "/ingest?room=" + room, key);
    studio.sendText(testsupport::studioHello(kind.name, 48000, "bench"));
    auto r = listenStep(target, "/listen?room=" + room, n,
                        [&]
                        {
                            auto next = std::chrono::steady_clock::now();
                            for (std::uint32_t seq = 1; seq <= framesPerStep; ++seq)
                            {
                                studio.sendBinary(stampedFrame(kind, seq));
                                next += 40ms;
                                std::this_thread::sleep_until(next);
                            }
                        });
    portaltest::http(target.ingest, "POST", "/api/brelo/rooms/" + room + "/end", "{}", key);
    return r;
}

// The floor server (brelo-bench-floor, beside this program): it makes and times the frames itself,
// one message framed once and sent to every listener, so its CPU is the kernel's share of the fan-out.
class FloorServer
{
public:
    explicit FloorServer(const std::string& binary)
    {
        char pattern[] = "/tmp/brelo-floor-XXXXXX";
        dir = mkdtemp(pattern);
        process = std::make_unique<testsupport::ServiceProcess>(dir);
        process->start({binary}, "floor listening on ");
        port = static_cast<unsigned short>(std::stoi(process->announced()));
        control = std::make_unique<portaltest::WsClient>(port, "/control");
    }
    ~FloorServer()
    {
        control.reset();
        process.reset();
        std::filesystem::remove_all(dir);
    }
    Result step(std::size_t n, const StreamKind& kind)
    {
        auto r = listenStep(Target{port, {port}, {process->processId()}, 0}, "/listen", n,
                            [&]
                            {
                                const auto until = std::chrono::steady_clock::now() + framesPerStep * 40ms;
                                control->sendText("go " + std::string(kind.name) + " " +
                                                  std::to_string(framesPerStep));
                                std::this_thread::sleep_until(until);
                            });
        // The next step starts with no socket of this one left.
        control->sendText("drop");
        const auto answer = control->next(30s);
        if (!answer || answer->data != "dropped")
            throw std::runtime_error("the floor server did not drop its listeners\n" + process->outputs());
        return r;
    }

private:
    std::string dir;
    std::unique_ptr<testsupport::ServiceProcess> process; // its output files are in dir
    unsigned short port = 0;
    std::unique_ptr<portaltest::WsClient> control;
};

class IcecastListener : public std::enable_shared_from_this<IcecastListener>
{
public:
    IcecastListener(asio::io_context& ioc, Delays& d, int index) : socket(ioc), delays(d), id(index) {}
    // Joins once the mount is live (a mount that is still being set up answers 404).
    void start(unsigned short port)
    {
        std::string refusal;
        if (!testsupport::eventually([&] { return join(port, refusal); }, 10s))
            throw std::runtime_error("icecast refused a listener: " + refusal);
        read();
    }
    void stop()
    {
        beast::error_code ec;
        socket.close(ec);
    }

private:
    void read()
    {
        socket.async_read_some(asio::buffer(chunk),
                               [self = shared_from_this()](beast::error_code ec, std::size_t n)
                               {
                                   if (ec)
                                       return;
                                   self->scanner.feed(std::string_view(self->chunk.data(), n),
                                                      [&](std::int64_t t, std::uint32_t seq)
                                                      {
                                                          if (seq > 0)
                                                              self->delays.add(self->id, t, seq);
                                                      });
                                   self->read();
                               });
    }
    tcp::socket socket;
    std::array<char, 16384> chunk{};
    // One request for the mount; true when it answered 200, else its status line in refusal.
    bool join(unsigned short port, std::string& refusal)
    {
        socket = tcp::socket(socket.get_executor());
        socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        const std::string req = "GET /bench HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
        asio::write(socket, asio::buffer(req));
        asio::streambuf head;
        asio::read_until(socket, head, "\r\n\r\n");
        std::string text(asio::buffers_begin(head.data()), asio::buffers_end(head.data()));
        if (text.find(" 200") < text.find("\r\n"))
        {
            scanner.feed(std::string_view(text).substr(text.find("\r\n\r\n") + 4), [](auto, auto) {});
            return true;
        }
        refusal = text.substr(0, text.find("\r\n"));
        return false;
    }

    StampScanner scanner;
    Delays& delays;
    int id;
};

bool accepting(unsigned short port)
{
    asio::io_context ioc;
    tcp::socket s(ioc);
    beast::error_code ec;
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    return !ec;
}

struct Icecast
{
    unsigned short port = 0;
    std::string password;
    std::string dir;
    std::unique_ptr<testsupport::ServiceProcess> process; // its output files are in dir
    Icecast(const std::string& binary, std::size_t maxClients)
    {
        char pattern[] = "/tmp/brelo-icecast-XXXXXX";
        dir = mkdtemp(pattern);
        std::filesystem::permissions(dir, std::filesystem::perms::all);
        {
            asio::io_context ioc;
            tcp::acceptor probe(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
            port = probe.local_endpoint().port();
        }
        password = "bench" + std::to_string(nowNs() % 1000000007);
        std::ofstream cfg(dir + "/icecast.xml");
        cfg << "<icecast><limits><clients>" << maxClients + 16 << "</clients><sources>2</sources>"
            << "<queue-size>1048576</queue-size><burst-size>0</burst-size><source-timeout>10</source-timeout>"
            << "</limits><authentication><source-password>" << password << "</source-password>"
            << "<admin-user>admin</admin-user><admin-password>" << password
            << "</admin-password></authentication>"
            << "<hostname>127.0.0.1</hostname><listen-socket><port>" << port
            << "</port><bind-address>127.0.0.1</bind-address></listen-socket>"
            << "<paths><basedir>/usr/share/icecast2</basedir><logdir>" << dir << "</logdir>"
            << "<webroot>/usr/share/icecast2/web</webroot><adminroot>/usr/share/icecast2/admin</adminroot></"
               "paths>"
            << "<logging><errorlog>error.log</errorlog><accesslog>access.log</accesslog><loglevel>2</"
               "loglevel></logging>"
            << "<security><chroot>0</chroot>"
            << (geteuid() == 0 ? "<changeowner><user>nobody</user><group>nogroup</group></changeowner>" : "")
            << "</security></icecast>\n";
        cfg.close();
        process = std::make_unique<testsupport::ServiceProcess>(dir);
        process->launch({binary, "-c", dir + "/icecast.xml"});
        // It announces nothing on its outputs: it is up once it accepts.
        bool exited = false;
        if (!testsupport::eventually([&] { return (exited = process->ended()) || accepting(port); }, 30s) ||
            exited)
        {
            // Its own log says why, and it goes with the folder.
            const auto why =
                process->outputs() + "--- error.log:\n" + testsupport::readFile(dir + "/error.log");
            process.reset();
            std::filesystem::remove_all(dir);
            throw std::runtime_error("icecast did not listen on " + std::to_string(port) + "\n" + why);
        }
    }
    ~Icecast()
    {
        process.reset();
        std::filesystem::remove_all(dir);
    }
};

// Standard Base64, needed for the Basic authorization header. bits is the shift that brings the
// next 6-bit group to the bottom of val, and is negative while too few bits are waiting.
std::string base64(const std::string& in)
{
    static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned val = 0;
    int bits = -6;
    for (unsigned char c : in)
    {
        val = (val << 8) + c;
        bits += 8;
        while (bits >= 0)
        {
            out.push_back(t[(val >> bits) & 0x3F]);
            bits -= 6;
        }
    }
    // One or two bytes are left over when bits is above -6; their bits are padded with zeros. For
    // "M" (77) the loop emits T with bits at -4, this line adds Q, and the padding makes it
    // "TQ==".
    if (bits > -6)
        out.push_back(t[((val << 8) >> (bits + 8)) & 0x3F]);
    while (out.size() % 4)
        out.push_back('=');
    return out;
}

// Same measurement as portalStep, but over a source connection that has to be kept fed. CPU is not
// measured here, so serverCores stays zero.
Result icecastStep(const std::string& binary, std::size_t n)
{
    Icecast server(binary, n);
    asio::io_context sourceIo;
    tcp::socket source(sourceIo);
    source.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port));
    // Without this, the kernel could hold back the end of a frame while waiting for an
    // acknowledgement, and that wait would be counted as server delay.
    source.set_option(tcp::no_delay(true));
    const std::string head = "PUT /bench HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic " +
                             base64("source:" + server.password) +
                             "\r\nContent-Type: audio/mpeg\r\nIce-Public: 0\r\nExpect: 100-continue\r\n\r\n";
    asio::write(source, asio::buffer(head));
    std::array<char, 512> answer{};
    const auto got = source.read_some(asio::buffer(answer));
    if (std::string_view(answer.data(), got).find(" 100") == std::string_view::npos &&
        std::string_view(answer.data(), got).find(" 200") == std::string_view::npos)
        throw std::runtime_error("icecast refused the source: " + std::string(answer.data(), got));
    // Prime the mount so listeners can join.
    // Feed the mount in real time while it goes live and the listeners join.
    std::atomic<bool> priming{true};
    // Until it is joined, this thread is the only writer on the source socket. The main thread may
    // write only afterwards, or filler could land in the middle of a stamped frame.
    std::thread primer(
        [&]
        {
            while (priming)
            {
                asio::write(source, asio::buffer(fillerPayload()));
                std::this_thread::sleep_for(40ms);
            }
        });
    std::this_thread::sleep_for(1s);

    asio::io_context ioc;
    Delays delays;
    std::vector<std::shared_ptr<IcecastListener>> listeners;
    for (std::size_t i = 0; i < n; ++i)
    {
        listeners.push_back(std::make_shared<IcecastListener>(ioc, delays, static_cast<int>(i)));
        listeners.back()->start(server.port);
    }
    std::thread io([&] { ioc.run(); });
    std::this_thread::sleep_for(300ms);
    priming = false;
    primer.join();
    auto next = std::chrono::steady_clock::now();
    for (std::uint32_t seq = 1; seq <= framesPerStep; ++seq)
    {
        asio::write(source, asio::buffer(stampedPayload(seq)));
        next += 40ms;
        std::this_thread::sleep_until(next);
    }
    // About 400 ms of filler pushes the last stamped frames through the server's buffers; without
    // it they could be held there and counted as lost.
    for (int i = 0; i < 10; ++i)
    {
        asio::write(source, asio::buffer(fillerPayload()));
        std::this_thread::sleep_for(40ms);
    }
    std::this_thread::sleep_for(500ms);
    auto r = delays.summary(n);
    asio::post(ioc,
               [&]
               {
                   for (auto& l : listeners)
                       l->stop();
               });
    io.join();
    return r;
}

void print(const std::string& who, const Result& r)
{
    std::printf("%-14s listeners %5zu  frames %7zu/%-7zu  delay p50 %7.2f ms  p99 %7.2f ms  max %7.2f ms",
                who.c_str(), r.listeners, r.received, r.expected, r.p50, r.p99, r.max);
    // Cores times 40 ms is the CPU spent per frame, then divided by the listeners: 0.5 cores at
    // 100 listeners give 20,000 / 100 = 200 us.
    if (r.serverCores > 0)
        std::printf("  cpu %.2f cores, %.1f us/listener/frame", r.serverCores,
                    r.serverCores * 0.040 * 1e6 / double(std::max<std::size_t>(r.listeners, 1)));
    if (r.busMicrosPerFrame > 0)
        std::printf("  bus %.0f us/frame", r.busMicrosPerFrame);
    std::printf("\n");
    // A step takes seconds and piped output is block-buffered, so flushing shows each result as it
    // is ready.
    std::fflush(stdout);
}

bool passes(const Result& r)
{
    // A step in which nothing arrived fails as well, because silent listeners still raise the
    // expected count.
    return r.received >= r.expected && r.p99 <= p99LimitMs;
}

const std::vector<std::size_t> steps = {25, 50, 100, 200, 400, 800, 1600, 3200};

// Steps up until a step fails twice (the machine is shared: a failed step gets one more run).
// Returns every passed step's result by listener count.
template <class Step> std::map<std::size_t, Result> ladder(const std::string& who, Step&& step)
{
    std::map<std::size_t, Result> held;
    for (const auto n : steps)
    {
        auto r = step(n);
        print(who, r);
        if (!passes(r))
        {
            r = step(n);
            print(who, r);
        }
        if (!passes(r))
            break;
        held[n] = r;
    }
    return held;
}

// A nats-server of the benchmark's own on a free loopback port.
struct Figures
{
    std::map<std::size_t, Result> single, cluster, secure; // secure: the bus over TLS with role users
    std::map<std::size_t, Result> floor;                   // the floor server, beside the single process
};

void summarise(const StreamKind& kind, const Figures& f)
{
    auto best = [](const std::map<std::size_t, Result>& m)
    { return m.empty() ? Result{} : m.rbegin()->second; };
    const auto s = best(f.single), c = best(f.cluster);
    std::printf("%s at %.0f kbit/s:\n", kind.name, double(kind.payload + 10) * 8 * 25 / 1000.0);
    std::printf("  single process: %5zu listeners, p99 %6.2f ms, %.2f cores -> %6.0f listeners per core\n",
                s.listeners, s.p99, s.serverCores,
                s.serverCores > 0 ? double(s.listeners) / s.serverCores : 0.0);
    std::printf("  1 ingest + 2 edges: %5zu listeners, p99 %6.2f ms, %.2f cores (bus %.0f us/frame) -> %6.0f "
                "listeners per core\n",
                c.listeners, c.p99, c.serverCores, c.busMicrosPerFrame,
                c.serverCores > 0 ? double(c.listeners) / c.serverCores : 0.0);
    if (!f.secure.empty())
    {
        const auto t = best(f.secure);
        std::printf("  1 ingest + 2 edges, bus over TLS with a user per role: %5zu listeners, p99 %6.2f ms, "
                    "%.2f cores (bus %.0f us/frame)\n",
                    t.listeners, t.p99, t.serverCores, t.busMicrosPerFrame);
        std::printf("  ratio secured/plain bus: listeners %.2f",
                    c.listeners ? double(t.listeners) / double(c.listeners) : 0.0);
        // p99 beside the plain bus at the largest step both held.
        for (auto it = f.cluster.rbegin(); it != f.cluster.rend(); ++it)
            if (auto other = f.secure.find(it->first); other != f.secure.end())
            {
                std::printf(", p99 at %zu listeners %.2f ms plain, %.2f ms secured (ratio %.2f)", it->first,
                            it->second.p99, other->second.p99,
                            it->second.p99 > 0 ? other->second.p99 / it->second.p99 : 0.0);
                break;
            }
        std::printf("\n");
    }
    // The relay path's own cost: p99 at the largest step both held.
    for (auto it = f.single.rbegin(); it != f.single.rend(); ++it)
        if (auto other = f.cluster.find(it->first); other != f.cluster.end())
        {
            std::printf("  at %zu listeners: p99 single %.2f ms, cluster %.2f ms, the bus adds %.2f ms\n",
                        it->first, it->second.p99, other->second.p99, other->second.p99 - it->second.p99);
            break;
        }
}
// The single process's CPU per listener-frame against the floor's at every step both held (the same
// listeners, frames and window), with the delays of each.
void summariseFloor(const StreamKind& kind, const Figures& f)
{
    if (f.floor.empty())
        return;
    const auto us = [](const Result& r)
    { return r.serverCores * 0.040 * 1e6 / double(std::max<std::size_t>(r.listeners, 1)); };
    std::printf("%s, the single process against the floor (plain send() of one pre-framed message), target "
                "ratio <= 1.30:\n",
                kind.name);
    // CPU comes in clock ticks: a step's figure is good to one tick over its 3.5 s window.
    std::printf("  floor held %zu listeners (p99 %.2f ms); CPU in ticks of %.0f ms, so the small steps are "
                "coarse\n",
                f.floor.rbegin()->first, f.floor.rbegin()->second.p99, 1000.0 / double(sysconf(_SC_CLK_TCK)));
    const auto ratio = [&](const Result& portal, const Result& floor)
    { return us(floor) > 0 ? us(portal) / us(floor) : 0.0; };
    for (const auto& [n, portal] : f.single)
        if (auto floor = f.floor.find(n); floor != f.floor.end())
            std::printf("  at %5zu listeners: %6.2f us/listener/frame portal, %6.2f floor -> ratio %.2f; "
                        "p99 %7.2f ms portal, %7.2f ms floor\n",
                        n, us(portal), us(floor->second), ratio(portal, floor->second), portal.p99,
                        floor->second.p99);
    for (auto it = f.single.rbegin(); it != f.single.rend(); ++it)
        if (auto floor = f.floor.find(it->first); floor != f.floor.end())
        {
            std::printf(
                "  ratio portal/floor per listener-frame at %zu listeners, the largest step both held: "
                "%.2f\n",
                it->first, ratio(it->second, floor->second));
            break;
        }
}
// One room's transcoding as a share of a core, and against the single process's whole cost of the
// ladder's first step (one FLAC room to its fewest listeners), measured in this run.
void summariseTranscodes(const std::vector<benchservice::TranscodeCost>& costs,
                         const std::map<std::size_t, Result>& single)
{
    std::printf("one room's Opus made from lossless (libFLAC decode, resampling, libopus at 256 kbit/s):\n");
    for (const auto& c : costs)
    {
        std::printf("  from %.0f Hz: %.4f cores (x%.0f faster than real time), %.3f ms a frame (max %.3f ms, "
                    "start %.3f ms) on the thread that makes it",
                    c.hostRate, c.cpuPerSecond, c.cpuPerSecond > 0 ? 1 / c.cpuPerSecond : 0.0, c.meanFrameMs,
                    c.maxFrameMs, c.startMs);
        if (!single.empty() && single.begin()->second.serverCores > 0)
            std::printf("; x%.2f the room's fan-out to %zu FLAC listeners (%.4f cores)",
                        c.cpuPerSecond / single.begin()->second.serverCores, single.begin()->first,
                        single.begin()->second.serverCores);
        std::printf("\n");
    }
}
} // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
    {
        std::cerr << "usage: brelo-bench-fanout PORTAL_BINARY [ICECAST_BINARY]\n";
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    ::setenv("BRELO_PORTAL_EXE", argv[1], 1);
    // Every simulated listener comes from 127.0.0.1: lift the per-client connection cap (through the
    // environment, which a portal from before the option ignores).
    ::setenv("BRELO_LIMIT_CONNECTIONS_PER_CLIENT", "100000", 1);
    const auto floorBinary =
        (std::filesystem::canonical("/proc/self/exe").parent_path() / "brelo-bench-floor").string();
    std::size_t icecastBest = 0;
    Result icecastLast;
    std::map<std::string, Figures> figures;
    // Measured first, while the machine is quiet, on the same core as the rest of the run.
    std::vector<benchservice::TranscodeCost> transcodes;
    for (const double rate : {48000.0, 44100.0})
        transcodes.push_back(benchservice::measureTranscode(rate, 30.0));
    if (!std::getenv("BRELO_BENCH_ICECAST_ONLY") && !std::getenv("BRELO_BENCH_TRANSCODE_ONLY"))
    {
        for (const auto* kind : {&flacStream, &opusStream})
        {
            if (!std::getenv("BRELO_BENCH_CLUSTER_ONLY"))
            {
                portaltest::PortalProcess portal({"--dev"});
                const auto key = portaltest::signIn(portal.port(), "bench@example.org");
                const Target target{portal.port(), {portal.port()}, {portal.processId()}, 0};
                figures[kind->name].single = ladder(std::string("single ") + kind->name, [&](std::size_t n)
                                                    { return portalStep(target, key, n, *kind); });
                FloorServer floor(floorBinary);
                figures[kind->name].floor = ladder(std::string("floor ") + kind->name,
                                                   [&](std::size_t n) { return floor.step(n, *kind); });
            }
            if (std::getenv("BRELO_BENCH_SINGLE_ONLY"))
                continue;
            testsupport::NatsServer nats;
            portaltest::PortalProcess ingest({"--dev", "--role", "api,ingest", "--bus", nats.url()});
            portaltest::PortalProcess edge1({"--role", "edge", "--bus", nats.url(), "--db", ingest.dbPath()});
            portaltest::PortalProcess edge2({"--role", "edge", "--bus", nats.url(), "--db", ingest.dbPath()});
            const auto key = portaltest::signIn(ingest.port(), "bench@example.org");
            const Target cluster{ingest.port(),
                                 {edge1.port(), edge2.port()},
                                 {ingest.processId(), edge1.processId(), edge2.processId()},
                                 nats.processId()};
            figures[kind->name].cluster = ladder(std::string("cluster ") + kind->name, [&](std::size_t n)
                                                 { return portalStep(cluster, key, n, *kind); });
            // The same over the bus as deployed: TLS, verified against its CA, a user per role.
            clustertest::SecureBus secure;
            const auto access = [&](const std::string& role) -> std::vector<std::string>
            {
                return {"--bus",
                        secure.url(),
                        "--bus-ca",
                        secure.caFile(),
                        "--bus-user",
                        clustertest::SecureBus::user(role),
                        "--bus-password-file",
                        secure.passwordFile(role)};
            };
            auto with = [](std::vector<std::string> a, const std::vector<std::string>& b)
            {
                a.insert(a.end(), b.begin(), b.end());
                return a;
            };
            portaltest::PortalProcess sIngest(with({"--dev", "--role", "api,ingest"}, access("api-ingest")));
            portaltest::PortalProcess sEdge1(
                with({"--role", "edge", "--db", sIngest.dbPath()}, access("edge")));
            portaltest::PortalProcess sEdge2(
                with({"--role", "edge", "--db", sIngest.dbPath()}, access("edge")));
            const auto sKey = portaltest::signIn(sIngest.port(), "bench@example.org");
            const Target secured{sIngest.port(),
                                 {sEdge1.port(), sEdge2.port()},
                                 {sIngest.processId(), sEdge1.processId(), sEdge2.processId()},
                                 secure.processId()};
            figures[kind->name].secure = ladder(std::string("secured ") + kind->name, [&](std::size_t n)
                                                { return portalStep(secured, sKey, n, *kind); });
        }
    }
    if (argc > 2)
    {
        for (const auto n : steps)
        {
            Result r;
            try
            {
                r = icecastStep(argv[2], n);
                if (!passes(r))
                {
                    print("icecast", r);
                    r = icecastStep(argv[2], n);
                }
            }
            catch (const std::exception& e)
            {
                std::printf("icecast  listeners %5zu  failed: %s\n", n, e.what());
                break;
            }
            print("icecast", r);
            if (!passes(r))
                break;
            icecastBest = n;
            icecastLast = r;
        }
    }
    std::printf("\n%d frames of 40 ms per step, limit p99 %.0f ms and no lost frame; cores: CPU seconds the "
                "portal processes spent per second (the bus's nats-server apart)\n",
                framesPerStep, p99LimitMs);
    for (const auto* kind : {&flacStream, &opusStream})
        if (figures.count(kind->name))
        {
            summarise(*kind, figures[kind->name]);
            summariseFloor(*kind, figures[kind->name]);
        }
    summariseTranscodes(transcodes, figures["flac"].single);
    if (argc > 2)
    {
        const auto& flac = figures["flac"].single;
        const std::size_t portalBest = flac.empty() ? 0 : flac.rbegin()->first;
        std::printf(
            "icecast (flac rate): %zu listeners (p99 %.2f ms)\nratio portal/icecast listeners: %.2f\n",
            icecastBest, icecastLast.p99, icecastBest ? double(portalBest) / double(icecastBest) : 0.0);
    }
    return 0;
}
