#pragma once
// One HTTP connection: reads requests, answers the API through Api, and upgrades /ingest and /listen
// to a WsSession once the room and the client may have one.
#include "service/api/Api.h"
#include "service/core/Crypto.h"
#include "service/core/Log.h"
#include "service/core/Text.h"
#include "service/front/AddressSlot.h"
#include "service/front/FrontBasics.h"
#include "service/front/WsSession.h"

#include <boost/asio/read.hpp>
#include <boost/range/iterator_range.hpp>
#include <chrono>
#include <cstdio>
#include <memory>

namespace breloportal::door
{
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
                keyHash = key.empty() ? std::string() : sha256Hex(key);
                refusal = hub.ingestRefusal(room, keyHash);
            }
            else
                refusal = hub.listenRefusal(room);
        }
        catch (const DatabaseError& e)
        {
            api.databaseFailures().failed(path + " handshake", e);
            return write(HttpReply{503, messageJson("The portal is busy. Try again."), "application/json", 5},
                         false, req.version());
        }
        if (refusal != 0)
            return write(HttpReply{static_cast<unsigned>(refusal), messageJson("Refused.")}, false,
                         req.version());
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
            beast::get_lowest_layer(stream).socket().set_option(
                asio::socket_base::send_buffer_size(hub.limits().listenerSendBuffer), ec);
        }
        logRequest(101);
        const auto early = beast::buffers_to_string(buffer.data());
        auto ws = std::make_shared<WsSession<Stream>>(std::move(stream), hub,
                                                      ingest ? Role::Ingest : Role::Listener, room, keyHash,
                                                      std::move(slot), log, api.databaseFailures(), client);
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
} // namespace breloportal::door
