#pragma once
// A WebSocket peer of a room: a studio's ingest or a listener, with its bounded send queue, paced
// counts, stall timer and rate limit.
#include "link/CloseCodes.h"
#include "service/core/DatabaseFailures.h"
#include "service/core/Log.h"
#include "service/front/AddressSlot.h"
#include "service/front/FrontBasics.h"
#include "service/rooms/IngestRate.h"
#include "service/rooms/Peer.h"
#include "service/rooms/Rooms.h"
#include "service/store/Store.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <deque>
#include <memory>

namespace breloportal::door
{
// Every member is touched only on the server's single I/O thread.
template <class Stream> class WsSession : public Peer, public std::enable_shared_from_this<WsSession<Stream>>
{
public:
    WsSession(Stream&& s, Rooms& h, Role r, std::string roomId, std::string hash,
              std::shared_ptr<AddressSlot> place, Log& l, DatabaseFailures& d, std::string from)
        : ws(std::move(s)), hub(h), limits(h.limits()), role(r), room(std::move(roomId)),
          keyHash(std::move(hash)), log(l), database(d), client(std::move(from)), slot(std::move(place)),
          pacer(limits.countsGapMs), rate(limits), countsTimer(ws.get_executor()),
          stallTimer(ws.get_executor())
    {
    }

    // early: bytes the client sent right behind its upgrade request (frames that must not be lost).
    void accept(const http::request<http::string_body>& req, const std::string& early)
    {
        beast::get_lowest_layer(ws).expires_never();
        auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
        timeouts.idle_timeout = std::chrono::seconds(30);
        timeouts.keep_alive_pings = true;
        ws.set_option(timeouts);
        ws.read_message_max(role == Role::Listener ? limits.listenerMessageBytes : limits.ingestMessageBytes);
        ws.auto_fragment(false);
        auto then = [self = this->shared_from_this()](beast::error_code ec) { self->onAccept(ec); };
        if (early.empty())
            ws.async_accept(req, std::move(then));
        else
            ws.async_accept(asio::buffer(handshakeBytes(req) + early), std::move(then));
    }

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
                close(qvbrelo::closing::tooSlow);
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
        pacer.offer(std::move(text));
        writeNext();
    }

    using Peer::close;
    void close(std::uint16_t code, const std::string& reason) override
    {
        if (closing || done)
            return;
        closing = true;
        closeReason = websocket::close_reason(static_cast<websocket::close_code>(code), reason);
        // Texts already queued (such as "ended") still go out; frames do not.
        const auto first = writing == Writing::Queued ? std::next(queue.begin()) : queue.begin();
        queue.erase(std::remove_if(first, queue.end(), [](const Out& o) { return o.binary; }), queue.end());
        writeNext();
    }

private:
    struct Out
    {
        std::shared_ptr<const std::string> data;
        bool binary = false;
    };

    const char* roleName() const { return role == Role::Ingest ? "studio" : "listener"; }

    void onAccept(beast::error_code ec)
    {
        if (ec)
        {
            log.fail(ec, std::string("websocket accept ") + roleName() + " " + client);
            return;
        }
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
                database.failed(std::string(roleName()) + " message in room " + room, e);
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
        close(qvbrelo::closing::tooFast);
    }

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
            closeSent = true;
            startedWriting(Writing::Close);
            ws.async_close(closeReason, [self = this->shared_from_this()](beast::error_code)
                           { self->writing = Writing::Nothing; });
        }
    }

    void write(std::shared_ptr<const std::string> data, bool binary, Writing what)
    {
        startedWriting(what);
        ws.binary(binary);
        ws.async_write(asio::buffer(*data), [self = this->shared_from_this(),
                                             data](beast::error_code ec, std::size_t) { self->onWrite(ec); });
    }

    void onWrite(beast::error_code ec)
    {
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
        writeStartedMs = steadyMs();
        armStallTimer();
    }

    // A listener whose socket takes nothing for the stall time holds kernel memory and gets no audio: let go.
    void armStallTimer()
    {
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
        if (done)
            return;
        done = true;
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
    DatabaseFailures& database;
    std::string client;
    std::shared_ptr<AddressSlot> slot;
    std::deque<Out> queue;
    std::size_t queuedBinary = 0;
    CountPacer pacer;
    IngestRate rate; // of a studio's frames
    asio::steady_timer countsTimer;
    asio::steady_timer stallTimer;
    std::int64_t writeStartedMs = 0;
    websocket::close_reason closeReason;
    Writing writing = Writing::Nothing;
    bool countsArmed = false;
    bool stallArmed = false;
    bool closing = false;
    bool closeSent = false;
    bool opened = false;
    bool done = false;
};
} // namespace breloportal::door
