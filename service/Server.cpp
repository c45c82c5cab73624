#include "service/Server.h"

#include "service/Crypto.h"
#include "service/IngestRate.h"
#include "service/ProxyHeader.h"
#include "service/Text.h"

#include <boost/asio/read.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/range/iterator_range.hpp>
#include <chrono>
#include <cstdio>
#include <deque>
#include <openssl/ssl.h>

namespace breloportal
{
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// What decides, per request, who the client is and whether this process serves the path; shared by
// the server and its connections, never changed after start.
struct Gate
{
    RoleSet roles;
    TrustedProxies proxies;
    NetworkAllow operators;
    NetworkAllow proxyProtocol{false}; // peers whose connections open with a PROXY header
};

namespace
{
using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// 65,536 bytes; a longer body ends the read with body_limit, which onRead answers with 413.
constexpr std::size_t maxRequestBody = 64 * 1024;

// Fixed at the upgrade. It selects the hub calls, the message size limit and the treatment of a
// slow reader: only a listener loses frames or is let go.
enum class Role
{
    Ingest,
    Listener
};

// What a WebSocket connection has on the wire at the moment.
enum class Writing
{
    Nothing,
    Queued, // the front of the queue
    Counts, // the studio's paced listener counts
    Close   // the close frame
};

// Monotonic, so paced counts and stall checks do not jump when the wall clock is set.
std::int64_t steadyMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Inverse of steadyMs to the millisecond; a time taken from another clock would give a meaningless
// expiry.
std::chrono::steady_clock::time_point steadyAt(std::int64_t ms)
{
    return std::chrono::steady_clock::time_point(std::chrono::milliseconds(ms));
}

// Returns the first value of the key as sent, without decoding percent escapes. For
// "/listen?room=ab&x=1" the scan starts at 8, finds '&' at 15, and the pair "room=ab" yields "ab".
// A lacking key and an empty value look the same to the caller.
std::string queryValue(const std::string& target, const std::string& key)
{
    const auto q = target.find('?');
    if (q == std::string::npos)
        return {};
    std::size_t at = q + 1;
    // After the last pair, at becomes size + 1 and the loop ends. Equality must pass, since a
    // target ending in '?' starts there and substr accepts a start equal to the size.
    while (at <= target.size())
    {
        auto end = target.find('&', at);
        if (end == std::string::npos)
            end = target.size();
        const auto pair = target.substr(at, end - at);
        if (pair.starts_with(key + "="))
            return pair.substr(key.size() + 1);
        at = end + 1;
    }
    return {};
}

// The smallest upgrade request that yields the same handshake answer. The WebSocket stream reads a
// request given as bytes into its small frame buffer, so only what the answer depends on is kept there,
// leaving room for frames the client sent right behind its request.
std::string handshakeBytes(const http::request<http::string_body>& req)
{
    std::string out = "GET / HTTP/1.1\r\nHost: portal\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n";
    out.append("Sec-WebSocket-Version: ").append(req[http::field::sec_websocket_version]).append("\r\n");
    out.append("Sec-WebSocket-Key: ").append(req[http::field::sec_websocket_key]).append("\r\n\r\n");
    return out;
}

// One connection's place in its client address's count, given back when the connection is gone.
class AddressSlot
{
public:
    // Takes no place itself: tryAdd must have succeeded for this address first, because the
    // destructor calls remove without a check.
    AddressSlot(std::shared_ptr<AddressCount> c, std::string a) : count(std::move(c)), addr(std::move(a)) {}
    ~AddressSlot() { count->remove(addr); }
    // A copy would give the same place back twice.
    AddressSlot(const AddressSlot&) = delete;
    AddressSlot& operator=(const AddressSlot&) = delete;
    const std::string& address() const { return addr; }

private:
    std::shared_ptr<AddressCount> count;
    std::string addr;
};

// Every member is touched only on the server's single I/O thread.
template <class Stream> class WsSession : public Peer, public std::enable_shared_from_this<WsSession<Stream>>
{
public:
    WsSession(Stream&& s, Rooms& h, Role r, std::string roomId, std::string hash,
              std::shared_ptr<AddressSlot> place, Log& l, std::string from)
        : ws(std::move(s)), hub(h), limits(h.limits()), role(r), room(std::move(roomId)),
          keyHash(std::move(hash)), log(l), client(std::move(from)), slot(std::move(place)),
          pacer(limits.countsGapMs), rate(limits), countsTimer(ws.get_executor()),
          stallTimer(ws.get_executor())
    {
    }

    // early: bytes the client sent right behind its upgrade request (frames that must not be lost).
    void accept(const http::request<http::string_body>& req, const std::string& early)
    {
        // HttpSession left a 30-second deadline on the TCP stream. The WebSocket stream keeps its
        // own timeouts, and the old deadline would cut off a working socket.
        beast::get_lowest_layer(ws).expires_never();
        auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
        timeouts.idle_timeout = std::chrono::seconds(30);
        // A quiet socket is pinged, so a listener that sends nothing stays connected while its
        // client answers, and a vanished client ends in a read error.
        timeouts.keep_alive_pings = true;
        ws.set_option(timeouts);
        ws.read_message_max(role == Role::Listener ? limits.listenerMessageBytes : limits.ingestMessageBytes);
        // Each message leaves as one WebSocket frame instead of being split to the write buffer's
        // size.
        ws.auto_fragment(false);
        auto then = [self = this->shared_from_this()](beast::error_code ec) { self->onAccept(ec); };
        // Beast copies the given bytes before async_accept returns, so the joined string may be a
        // temporary. The request must come first; what follows it is read as the client's first
        // frames.
        if (early.empty())
            ws.async_accept(req, std::move(then));
        else
            ws.async_accept(asio::buffer(handshakeBytes(req) + early), std::move(then));
    }

    // Queues a message and starts writing if the socket is idle. The message being written still
    // counts in both limits, since onWrite removes it only afterwards: with queuedFrames at 3, one
    // frame on the wire and two waiting, a fourth is dropped. Texts are held only to
    // queuedMessages.
    void send(std::shared_ptr<const std::string> data, bool binary) override
    {
        if (closing || done)
            return;
        if (role == Role::Listener && binary && queuedBinary >= limits.queuedFrames)
            return; // a slow listener loses frames; the studio and the others go on
        if (queue.size() >= limits.queuedMessages)
        {
            // The studio is never let go for what listeners send it: their lines are dropped instead.
            if (role == Role::Listener)
                close(1008, "too slow");
            return;
        }
        queue.push_back(Out{std::move(data), binary});
        queuedBinary += binary ? 1 : 0;
        writeNext();
    }

    void sendCounts(std::string text) override
    {
        if (closing || done)
            return;
        // Counts bypass the queue, so its limits do not apply to them; writeNext sends what the
        // pacer releases or sets a timer for when it is due.
        pacer.offer(std::move(text));
        writeNext();
    }

    // The first call decides code and reason; later ones return at once. Setting closing also
    // stops send and sendCounts from adding anything, so the queue can only shrink until the close
    // frame goes out.
    void close(std::uint16_t code, const std::string& reason) override
    {
        if (closing || done)
            return;
        closing = true;
        closeReason = websocket::close_reason(static_cast<websocket::close_code>(code), reason);
        // Texts already queued (such as "ended") still go out; frames do not.
        const auto first = writing == Writing::Queued ? std::next(queue.begin()) : queue.begin();
        // A queued message on the wire is skipped, frame or not: onWrite will pop the front and
        // must find that same entry. queuedBinary is not lowered for the erased frames, as send no
        // longer reads it once closing is set.
        queue.erase(std::remove_if(first, queue.end(), [](const Out& o) { return o.binary; }), queue.end());
        writeNext();
    }

private:
    // The bytes are shared, so one audio frame can wait in many listeners' queues without being
    // copied.
    struct Out
    {
        std::shared_ptr<const std::string> data;
        bool binary = false;
    };

    const char* roleName() const { return role == Role::Ingest ? "studio" : "listener"; }

    void onAccept(beast::error_code ec)
    {
        // The hub has not heard of this peer yet, so there is nothing to undo there; the session
        // and its address slot go with the last shared pointer.
        if (ec)
        {
            log.fail(ec, std::string("websocket accept ") + roleName() + " " + client);
            return;
        }
        // From here on finish must report the end to the hub. The hub learns of the peer before
        // the first read, so no message arrives from a peer it does not know.
        opened = true;
        log.info(std::string("ws open ") + roleName() + " room=" + room + " client=" + client);
        auto self = this->shared_from_this();
        if (role == Role::Ingest)
            hub.ingestOpened(self, room, keyHash);
        else
            hub.listenerOpened(self, room, slot->address());
        read();
    }

    void read()
    {
        ws.async_read(buffer, [self = this->shared_from_this()](beast::error_code ec, std::size_t)
                      { self->onRead(ec); });
    }

    void onRead(beast::error_code ec)
    {
        if (ec)
        {
            log.fail(ec, std::string("websocket read ") + roleName() + " room=" + room);
            return finish();
        }
        const bool binary = ws.got_binary();
        auto bytes = beast::buffers_to_string(buffer.data());
        buffer.consume(buffer.size());
        if (!closing)
        {
            // A chat line the store cannot keep is lost; the socket reads on and the streams go on.
            try
            {
                if (role == Role::Ingest)
                {
                    if (binary && !rate.admit(bytes.size(), steadyMs()))
                        overRate();
                    else if (binary)
                        hub.ingestBinary(this, std::make_shared<const std::string>(std::move(bytes)));
                    else
                        hub.ingestText(this, bytes);
                }
                else if (!binary)
                    hub.listenerText(this, bytes);
            }
            catch (const DatabaseError& e)
            {
                log.error(std::string("database: ") + roleName() + " message in room " + room + ": " +
                          e.what());
            }
        }
        // Once the connection is gone (a write failed, or it stalled) nothing more is read.
        if (!done)
            read();
    }

    // Beyond any format's rate: nothing more of it is relayed, and the room waits for the next studio.
    void overRate()
    {
        hub.noteIngestOverRate();
        log.warning("studio over its rate room=" + room + " client=" + client + ": closed 1008");
        close(1008, "too fast");
    }

    // The one place that picks the next write. The stream allows a single write at a time, so a
    // call during one returns and onWrite calls again. Due counts go first, then the queue in
    // order, then the close frame once the queue is empty. While closing, counts are skipped.
    void writeNext()
    {
        if (done || writing != Writing::Nothing)
            return;
        if (!closing)
        {
            if (auto counts = pacer.take(steadyMs()))
                return write(std::make_shared<const std::string>(std::move(*counts)), false, Writing::Counts);
            armCountsTimer();
        }
        if (!queue.empty())
            return write(queue.front().data, queue.front().binary, Writing::Queued);
        if (closing && !closeSent)
        {
            // Keeps a later call from starting a second close. The completion only resets writing;
            // the peer is reported gone by finish, when the read ends.
            closeSent = true;
            startedWriting(Writing::Close);
            ws.async_close(closeReason, [self = this->shared_from_this()](beast::error_code)
                           { self->writing = Writing::Nothing; });
        }
    }

    void write(std::shared_ptr<const std::string> data, bool binary, Writing what)
    {
        startedWriting(what);
        // Sets the type of the message about to be written, so it must come before async_write.
        ws.binary(binary);
        // The handler holds data because the write refers to the bytes without copying them, and a
        // counts text has no other owner.
        ws.async_write(asio::buffer(*data), [self = this->shared_from_this(),
                                             data](beast::error_code ec, std::size_t) { self->onWrite(ec); });
    }

    void onWrite(beast::error_code ec)
    {
        // Remembered before the reset: only a write taken from the queue may pop the front. After
        // a counts write the front has not been sent yet.
        const auto was = writing;
        writing = Writing::Nothing;
        if (was == Writing::Queued && !queue.empty())
        {
            queuedBinary -= queue.front().binary ? 1 : 0;
            queue.pop_front();
        }
        if (ec)
        {
            log.fail(ec, std::string("websocket write ") + roleName() + " room=" + room);
            queue.clear();
            return finish();
        }
        writeNext();
    }

    void armCountsTimer()
    {
        const auto due = pacer.dueMs();
        // One wait at a time. Setting a new expiry on an armed timer would cancel its wait, whose
        // handler would then clear countsArmed for the new one.
        if (!due || countsArmed)
            return;
        countsArmed = true;
        countsTimer.expires_at(steadyAt(*due));
        countsTimer.async_wait(
            [self = this->shared_from_this()](beast::error_code ec)
            {
                self->countsArmed = false;
                if (!ec)
                    self->writeNext();
            });
    }

    void startedWriting(Writing what)
    {
        writing = what;
        // Stamped for every write, the close included, so a listener that never completes the
        // closing handshake is caught by the stall check too.
        writeStartedMs = steadyMs();
        armStallTimer();
    }

    // A listener whose socket takes nothing for the stall time holds kernel memory and gets no audio: let go.
    void armStallTimer()
    {
        // An armed timer is left alone when the next write starts; checkStall works out the
        // remaining time. This saves a cancel and a new wait for each audio frame.
        if (role != Role::Listener || stallArmed || done)
            return;
        stallArmed = true;
        stallTimer.expires_at(steadyAt(writeStartedMs + limits.writeStallMs));
        stallTimer.async_wait(
            [self = this->shared_from_this()](beast::error_code ec)
            {
                self->stallArmed = false;
                if (!ec)
                    self->checkStall();
            });
    }

    void checkStall()
    {
        if (done || writing == Writing::Nothing)
            return;
        if (steadyMs() - writeStartedMs < limits.writeStallMs)
            return armStallTimer();
        hub.noteSlowListener();
        // No close frame: it would wait behind the stalled bytes. The descriptor stays open until the
        // session ends: closing it here would let a read or write started by a completion already
        // queued meet a closed socket ("Bad file descriptor"). Shut down and cancelled, every pending
        // and later operation ends with an error, and the reset on the final close frees the
        // stalled bytes at once.
        beast::error_code ignored;
        auto& socket = beast::get_lowest_layer(ws).socket();
        socket.set_option(asio::socket_base::linger(true, 0), ignored);
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.cancel(ignored);
    }

    // Runs once, when the connection is gone: the room forgets this peer.
    void finish()
    {
        // A failed read and a failed write both come here, often one after the other; the hub must
        // be told once.
        if (done)
            return;
        done = true;
        // Cancelled waits run their handlers with an error, which releases the shared pointers
        // they hold.
        countsTimer.cancel();
        stallTimer.cancel();
        if (!opened)
            return;
        // The code we sent, else the one the peer sent (1006: no close frame at all).
        const auto code = closing ? static_cast<unsigned>(closeReason.code)
                          : ws.reason().code != websocket::close_code::none
                              ? static_cast<unsigned>(ws.reason().code)
                              : 1006u;
        log.info(std::string("ws close ") + roleName() + " room=" + room + " code=" + std::to_string(code));
        if (role == Role::Ingest)
            hub.ingestClosed(this);
        else
            hub.listenerClosed(this);
    }

    websocket::stream<Stream> ws;
    beast::flat_buffer buffer;
    Rooms& hub;
    const ServiceLimits& limits;
    Role role;
    std::string room;
    std::string keyHash;
    Log& log;
    std::string client;
    std::shared_ptr<AddressSlot> slot;
    std::deque<Out> queue;
    std::size_t queuedBinary = 0;
    CountPacer pacer;
    IngestRate rate; // of a studio's frames
    asio::steady_timer countsTimer;
    asio::steady_timer stallTimer;
    // steadyMs at the start of the present or last write.
    std::int64_t writeStartedMs = 0;
    websocket::close_reason closeReason;
    Writing writing = Writing::Nothing;
    bool countsArmed = false;
    bool stallArmed = false;
    // closing: close was called, nothing new is accepted. closeSent: the close frame was started.
    // opened: the hub knows this peer. done: the connection is gone and finish has run.
    bool closing = false;
    bool closeSent = false;
    bool opened = false;
    bool done = false;
};

template <class Stream> class HttpSession : public std::enable_shared_from_this<HttpSession<Stream>>
{
public:
    // place: the connection's slot in its address's count; none for a trusted proxy's connection,
    // whose WebSocket upgrades take one for the client named in each request.
    HttpSession(Stream&& s, Api& a, Rooms& h, Log& l, std::shared_ptr<const Gate> g, asio::ip::address from,
                std::shared_ptr<AddressSlot> place, std::shared_ptr<AddressCount> counts)
        : stream(std::move(s)), api(a), hub(h), log(l), gate(std::move(g)), remote(from),
          client(from.to_string()), slot(std::move(place)), perAddress(std::move(counts))
    {
        setClient(plainAddress(from));
    }

    void start()
    {
        // Covers the TLS handshake; read sets a fresh deadline for each request.
        beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(30));
        if constexpr (std::is_same_v<Stream, TlsStream>)
            stream.async_handshake(asio::ssl::stream_base::server,
                                   [self = this->shared_from_this()](beast::error_code ec)
                                   {
                                       if (ec)
                                           return void(self->log.fail(ec, "tls handshake " + self->client));
                                       self->read();
                                   });
        else
            read();
    }

private:
    // The operator's rights belong to the connection's real peer. A request a proxy forwards for
    // someone else has none of them: the header may take rights away, never give them.
    void setClient(const asio::ip::address& address)
    {
        const auto peer = plainAddress(remote);
        client = address.to_string();
        const bool itself = address == peer;
        loopback = itself && peer.is_loopback();
        mayOperate = itself && gate->operators.allows(peer);
    }

    // Behind a trusted proxy every request names its client (the proxy may carry several clients'
    // requests on one connection); from anyone else the header is ignored. A proxy may add its own
    // field instead of extending the client's, so every field counts, in order.
    void resolveClient(const http::request<http::string_body>& req)
    {
        if (!gate->proxies.trusts(remote))
            return;
        std::string forwarded;
        for (const auto& field : boost::make_iterator_range(req.equal_range("X-Forwarded-For")))
            forwarded.append(forwarded.empty() ? "" : ",").append(field.value());
        setClient(gate->proxies.clientOf(remote, forwarded));
    }

    void read()
    {
        // A parser serves one message only, so each request gets a new one. buffer is kept: it may
        // already hold the start of the next request.
        parser.emplace();
        parser->body_limit(maxRequestBody);
        beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(30));
        http::async_read(stream, buffer, *parser,
                         [self = this->shared_from_this()](beast::error_code ec, std::size_t)
                         { self->onRead(ec); });
    }

    void onRead(beast::error_code ec)
    {
        started = std::chrono::steady_clock::now();
        if (ec == http::error::body_limit)
        {
            reqMethod = "-";
            reqPath = "-";
            return write(HttpReply{413, messageJson("The request is too large.")}, false, 11);
        }
        if (ec)
        {
            log.fail(ec, "http read " + client);
            return shutdown();
        }
        auto req = parser->release();
        reqMethod = std::string(req.method_string());
        reqPath = std::string(req.target().substr(0, req.target().find('?')));
        resolveClient(req);
        const bool upgrading = websocket::is_upgrade(req);
        if (!roleServes(gate->roles, reqPath, upgrading))
            return write(HttpReply{404, messageJson("Not found.")}, upgrading ? false : req.keep_alive(),
                         req.version());
        if (upgrading)
            return upgrade(std::move(req));
        HttpAsk ask{reqMethod,
                    std::string(req.target()),
                    std::string(req[http::field::authorization]),
                    std::move(req.body()),
                    loopback,
                    std::string(req[http::field::content_type]),
                    client,
                    mayOperate,
                    std::string(req[http::field::accept])};
        const bool keepAlive = req.keep_alive();
        const unsigned version = req.version();
        api.handle(ask, [self = this->shared_from_this(), keepAlive, version](HttpReply reply)
                   { self->write(std::move(reply), keepAlive, version); });
    }

    // Checks run from cheap to costly: path and room id, then the hub's refusal, then the address
    // cap. Until the stream is moved, each failure can still be answered in plain HTTP, and the
    // connection then closes.
    void upgrade(http::request<http::string_body> req)
    {
        const std::string target(req.target());
        const auto path = target.substr(0, target.find('?'));
        const auto room = queryValue(target, "room");
        const bool ingest = path == "/ingest";
        if ((!ingest && path != "/listen") || !isRoomId(room))
            return write(HttpReply{404, messageJson("No such broadcast.")}, false, req.version());
        std::string keyHash;
        int refusal = 0;
        try
        {
            if (ingest)
            {
                const auto key = bearerKey(std::string(req[http::field::authorization]));
                // Only the hash of the key goes on to the hub and the session.
                keyHash = key.empty() ? std::string() : sha256Hex(key);
                refusal = hub.ingestRefusal(room, keyHash);
            }
            else
                refusal = hub.listenRefusal(room);
        }
        catch (const DatabaseError& e)
        {
            log.error("database: " + path + " handshake: " + e.what());
            return write(HttpReply{503, messageJson("The portal is busy. Try again."), "application/json", 5},
                         false, req.version());
        }
        if (refusal != 0)
            return write(HttpReply{static_cast<unsigned>(refusal), messageJson("Refused.")}, false,
                         req.version());
        // A direct connection already took its place in Server::serve and must not be counted
        // twice. For a proxied one this comes after the refusals, so a refused handshake takes no
        // place.
        if (!slot)
        {
            // Through a trusted proxy: the cap counts the client it names.
            if (!perAddress->tryAdd(client))
            {
                hub.noteRefusedConnection();
                return write(HttpReply{503, messageJson("Too many connections."), "application/json", 10},
                             false, req.version());
            }
            slot = std::make_shared<AddressSlot>(perAddress, client);
        }
        if (!ingest)
        {
            // A few frames' worth: a listener that stops reading ties up little kernel memory.
            beast::error_code ec;
            // Failure is ignored: the socket then keeps the system's buffer size.
            beast::get_lowest_layer(stream).socket().set_option(
                asio::socket_base::send_buffer_size(hub.limits().listenerSendBuffer), ec);
        }
        logRequest(101);
        // Read past the end of the request, these bytes exist nowhere else and must go along with
        // the stream.
        const auto early = beast::buffers_to_string(buffer.data());
        // Stream and slot are moved out, so this session must not use them afterwards; it starts
        // no further operation and ends with its last handler.
        auto ws = std::make_shared<WsSession<Stream>>(std::move(stream), hub,
                                                      ingest ? Role::Ingest : Role::Listener, room, keyHash,
                                                      std::move(slot), log, client);
        ws->accept(req, early);
    }

    void write(HttpReply reply, bool keepAlive, unsigned version)
    {
        auto res = std::make_shared<http::response<http::string_body>>(
            static_cast<http::status>(reply.status), version);
        res->set(http::field::server, "brelo-portal");
        res->set(http::field::content_type, reply.contentType);
        res->set(http::field::cache_control, "no-store");
        res->set("X-Content-Type-Options", "nosniff");
        if (reply.retryAfterSeconds > 0)
            res->set(http::field::retry_after, std::to_string(reply.retryAfterSeconds));
        if (!reply.securityPolicy.empty())
        {
            res->set("Content-Security-Policy", reply.securityPolicy);
            // The listening link names the room; nothing the page loads needs to be told it.
            res->set("Referrer-Policy", "no-referrer");
        }
        res->keep_alive(keepAlive);
        res->body() = std::move(reply.body);
        logRequest(reply.status);
        res->prepare_payload();
        beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(30));
        http::async_write(stream, *res,
                          [self = this->shared_from_this(), res](beast::error_code ec, std::size_t)
                          {
                              self->log.fail(ec, "http write " + self->client);
                              if (ec || !res->keep_alive())
                                  return self->shutdown();
                              self->read();
                          });
    }

    // Method, path without its query (which may carry secrets), status, time taken and client.
    void logRequest(unsigned status)
    {
        // Tested first so that the text is not built when it would not be logged.
        if (!log.enabled(LogLevel::Info))
            return;
        const auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started);
        char took[32];
        std::snprintf(took, sizeof took, "%.1f", ms.count());
        log.info("http " + reqMethod + " " + reqPath + " " + std::to_string(status) + " " + took + "ms " +
                 client);
    }

    void shutdown()
    {
        beast::error_code ec;
        if constexpr (std::is_same_v<Stream, TlsStream>)
        {
            // Bounds the wait for the client's side of the TLS shutdown, which may never come.
            beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(5));
            stream.async_shutdown(
                [self = this->shared_from_this()](beast::error_code)
                {
                    beast::error_code ignored;
                    beast::get_lowest_layer(self->stream)
                        .socket()
                        .shutdown(tcp::socket::shutdown_both, ignored);
                });
        }
        else
            stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    }

    Stream stream;
    beast::flat_buffer buffer;
    std::optional<http::request_parser<http::string_body>> parser;
    Api& api;
    Rooms& hub;
    Log& log;
    std::shared_ptr<const Gate> gate;
    asio::ip::address remote; // the connection's real peer: the socket's, or the one its PROXY header names
    std::string client;       // the client of the request being served
    bool loopback = false;
    bool mayOperate = false;
    std::shared_ptr<AddressSlot> slot;
    std::shared_ptr<AddressCount> perAddress;
    std::string reqMethod, reqPath; // of the request being answered, for the log
    std::chrono::steady_clock::time_point started;
};
// What a new connection needs of the server; copied, so that the connection may outlive it.
struct Front
{
    Api& api;
    Rooms& hub;
    Log& log;
    std::shared_ptr<const Gate> gate;
    std::shared_ptr<AddressCount> perAddress;
    std::shared_ptr<asio::ssl::context> tls; // none: plain HTTP
};

// peer: the connection's real peer (the socket's, or the client its PROXY header names).
void admit(const Front& front, tcp::socket socket, const asio::ip::address& peer)
{
    beast::error_code ec;
    const auto address = plainAddress(peer).to_string();
    // A trusted proxy carries many clients: each of its upgrades counts toward the client it names.
    const bool viaProxy = front.gate->proxies.trusts(peer);
    if (!viaProxy && !front.perAddress->tryAdd(address))
    {
        front.hub.noteRefusedConnection();
        // Answered without reading the request: turning one away costs less than serving it.
        if (!front.tls)
        {
            static constexpr char busy[] = "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n"
                                           "Connection: close\r\nRetry-After: 10\r\n\r\n";
            socket.non_blocking(true, ec);
            socket.write_some(asio::buffer(busy, sizeof busy - 1), ec);
        }
        socket.shutdown(tcp::socket::shutdown_both, ec);
        socket.close(ec);
        return;
    }
    auto place = viaProxy ? nullptr : std::make_shared<AddressSlot>(front.perAddress, address);
    socket.set_option(tcp::no_delay(true), ec);
    if (front.tls)
        std::make_shared<HttpSession<TlsStream>>(TlsStream(std::move(socket), *front.tls), front.api,
                                                 front.hub, front.log, front.gate, peer, std::move(place),
                                                 front.perAddress)
            ->start();
    else
        std::make_shared<HttpSession<PlainStream>>(PlainStream(std::move(socket)), front.api, front.hub,
                                                   front.log, front.gate, peer, std::move(place),
                                                   front.perAddress)
            ->start();
}

// A connection from a proxy that speaks the PROXY protocol: its header comes first (before TLS) and
// names the client. A connection without a valid one is closed: from such a peer, a request without a
// header would pass for the proxy's own.
class ProxyIntake : public std::enable_shared_from_this<ProxyIntake>
{
public:
    ProxyIntake(Front f, tcp::socket s, asio::ip::address from)
        : front(std::move(f)), stream(std::move(s)), peer(from)
    {
    }

    void start()
    {
        stream.expires_after(std::chrono::seconds(10));
        readUpTo(proxyHeaderFixedBytes);
    }

private:
    // Reads exactly up to the header's end, so that what follows is left to TLS or HTTP.
    void readUpTo(std::size_t total)
    {
        const auto have = bytes.size();
        bytes.resize(total);
        asio::async_read(stream, asio::buffer(bytes.data() + have, total - have),
                         [self = shared_from_this()](beast::error_code ec, std::size_t)
                         { self->onRead(ec); });
    }

    void onRead(beast::error_code ec)
    {
        if (ec)
            return void(front.log.fail(ec, "proxy header " + peer.to_string()));
        const auto header = parseProxyHeader(bytes);
        switch (header.state)
        {
        case ProxyHeaderState::Incomplete:
            if (header.size > bytes.size())
                return readUpTo(header.size);
            break;
        case ProxyHeaderState::Local:
            return admit(front, stream.release_socket(), peer);
        case ProxyHeaderState::Proxied:
            return admit(front, stream.release_socket(), header.source);
        case ProxyHeaderState::Invalid:
            break;
        }
        front.log.warning("proxy header " + peer.to_string() + ": not a valid PROXY v2 header; closed");
    }

    Front front;
    beast::tcp_stream stream;
    asio::ip::address peer; // the proxy
    std::string bytes;      // of the header so far
};
} // namespace

Server::Server(asio::io_context& io, Api& a, Rooms& h, const ServerOptions& o, Log& l)
    : ioc(io), api(a), hub(h), log(l), options(o), acceptor(io), pause(io),
      perAddress(std::make_shared<AddressCount>(h.limits().connectionsPerAddress))
{
    auto g = std::make_shared<Gate>();
    g->roles = options.roles;
    for (const auto& n : options.metricsAllow)
        g->operators.add(n);
    for (const auto& n : options.trustProxy)
        if (!g->proxies.add(n))
            throw std::runtime_error("not a network: " + n);
    // A proxy that names its clients in a PROXY header is trusted to name them.
    for (const auto& n : options.proxyProtocol)
        if (!g->proxyProtocol.add(n) || !g->proxies.add(n))
            throw std::runtime_error("not a network: " + n);
    gate = std::move(g);
    if (!options.tlsCert.empty())
        tls = loadTls();
    const tcp::endpoint endpoint(asio::ip::make_address(options.bind), options.port);
    acceptor.open(endpoint.protocol());
    acceptor.set_option(asio::socket_base::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen(asio::socket_base::max_listen_connections);
    accept();
}

// Builds a new context and touches no member, so a throw leaves the one in use as it was. The
// options leave TLS 1.2 and later.
std::shared_ptr<asio::ssl::context> Server::loadTls() const
{
    auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                     asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                     asio::ssl::context::no_tlsv1_1);
    ctx->use_certificate_chain_file(options.tlsCert);
    ctx->use_private_key_file(options.tlsKey, asio::ssl::context::pem);
    if (SSL_CTX_check_private_key(ctx->native_handle()) != 1)
        throw std::runtime_error("the TLS key does not match the certificate");
    return ctx;
}

void Server::reloadTls()
{
    // A server started without TLS stays plain.
    if (!tls)
        return;
    try
    {
        // Loading comes first: if it throws, tls has not been moved yet. The old context goes to
        // retired because streams of open connections were built from it; new connections use the
        // fresh one.
        auto fresh = loadTls();
        retired.push_back(std::move(tls));
        tls = std::move(fresh);
        log.info("tls: certificate and key reloaded from " + options.tlsCert);
    }
    catch (const std::exception& e)
    {
        log.error(std::string("tls: reload failed, keeping the old certificate: ") + e.what());
    }
}

Server::~Server()
{
    stop();
}

unsigned short Server::port() const
{
    // Asks the socket, so it is right even when the configured port is 0 and the system chose one.
    // Throws once the acceptor is closed.
    return acceptor.local_endpoint().port();
}

std::string Server::origin() const
{
    const auto ep = acceptor.local_endpoint();
    std::string out = tls ? "https://" : "http://";
    if (ep.address().is_v6())
        out.append("[").append(ep.address().to_string()).append("]");
    else
        out.append(ep.address().to_string());
    return out.append(":").append(std::to_string(ep.port()));
}

// Ends accepting only; running sessions go on. It may be called again, as the destructor does,
// because errors are ignored.
void Server::stop()
{
    beast::error_code ec;
    acceptor.close(ec);
    pause.cancel();
}

void Server::accept()
{
    acceptor.async_accept(
        [this](beast::error_code ec, tcp::socket socket)
        {
            // The error is tested first, so an aborted wait returns without touching the server,
            // which may be gone by then.
            if (ec == asio::error::operation_aborted || !acceptor.is_open())
                return;
            if (ec)
            {
                log.fail(ec, "accept");
                return pauseAccepting();
            }
            // A successful accept resets the pause, so the next failure starts again from the
            // shortest one.
            pauseMs = 0;
            serve(std::move(socket));
            accept();
        });
}

// Out of descriptors the waiting connection stays queued, so an immediate retry fails at once, for ever:
// wait, doubling the pause, until a connection ends and frees one.
void Server::pauseAccepting()
{
    const auto& limits = hub.limits();
    // With acceptPauseMs 50 and acceptPauseMaxMs 300, repeated failures wait 50, 100, 200, 300 and
    // then 300 each time.
    pauseMs = pauseMs == 0 ? limits.acceptPauseMs : std::min(pauseMs * 2, limits.acceptPauseMaxMs);
    pause.expires_after(std::chrono::milliseconds(pauseMs));
    pause.async_wait(
        [this](beast::error_code ec)
        {
            if (!ec && acceptor.is_open())
                accept();
        });
}

void Server::serve(tcp::socket socket)
{
    beast::error_code peerEc;
    const auto remote = socket.remote_endpoint(peerEc);
    const Front front{api, hub, log, gate, perAddress, tls};
    if (!peerEc && gate->proxyProtocol.allows(remote.address()))
        return std::make_shared<ProxyIntake>(front, std::move(socket), remote.address())->start();
    // Without a peer address (the connection is already gone) nothing is allowed that loopback allows.
    admit(front, std::move(socket), peerEc ? asio::ip::make_address("0.0.0.0") : remote.address());
}
} // namespace breloportal
