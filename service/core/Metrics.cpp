/*
 * Turns a snapshot of the portal's figures into text that Prometheus can scrape. portalFamilies
 * maps the plain numbers of PortalFigures onto named families with help, kind and samples, and
 * renderExposition writes such families out as lines. The two meet only in MetricFamily, so a new
 * figure needs an entry in portalFamilies and no change to the rendering. Nothing is kept between
 * calls, and the order of families and samples in the vectors is the order of the output.
 */
#include "service/core/Metrics.h"

#include <charconv>
#include <cmath>

namespace breloportal
{
namespace
{
// Writes the shortest form that reads back as the same double: 3.0 becomes 3 and 100000 becomes
// 1e+05. to_chars would spell the special values nan and inf, while the exposition format wants
// NaN, +Inf and -Inf, so those are handled first.
std::string number(double v)
{
    if (std::isnan(v))
        return "NaN";
    if (std::isinf(v))
        return v > 0 ? "+Inf" : "-Inf";
    // The shortest form of a double takes at most 24 characters, as in -2.2250738585072014e-308,
    // so the conversion cannot run out of room. to_chars writes no terminating zero, hence the
    // string is built from the range up to r.ptr.
    char buf[32];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

// HELP text escapes backslash and newline; label values also escape the double quote.
std::string escaped(const std::string& text, bool quote)
{
    std::string out;
    out.reserve(text.size());
    for (const char c : text)
    {
        // Input characters are looked at once each, so a backslash added to the output is not
        // escaped a second time.
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else if (c == '"' && quote)
            out += "\\\"";
        else
            out += c;
    }
    return out;
}

// One sample without labels, which renders as the bare name and its value.
MetricFamily single(std::string name, std::string help, MetricKind kind, double value)
{
    return MetricFamily{std::move(name), std::move(help), kind, {MetricSample{{}, value}}};
}

// One sample for each pair, all under the same label name and in the order given. An empty list
// leaves a family without samples, which still renders its HELP and TYPE lines.
MetricFamily byLabel(std::string name, std::string help, MetricKind kind, const std::string& label,
                     const std::vector<std::pair<std::string, double>>& values)
{
    MetricFamily f{std::move(name), std::move(help), kind, {}};
    for (const auto& [v, n] : values)
        f.samples.push_back(MetricSample{{{label, v}}, n});
    return f;
}

// Samples hold doubles, so counts are exact up to 2^53 and may be rounded above that.
double d(std::uint64_t v)
{
    return static_cast<double>(v);
}
} // namespace

// A labelled sample comes out as brelo_listeners{track="flac"} 3, one without labels has no
// braces. Metric and label names are written unescaped, so they must already be valid.
std::string renderExposition(const std::vector<MetricFamily>& families)
{
    std::string out;
    for (const auto& f : families)
    {
        out.append("# HELP ").append(f.name).append(" ").append(escaped(f.help, false)).append("\n");
        out.append("# TYPE ").append(f.name).append(f.kind == MetricKind::Counter ? " counter\n"
                                                                                  : " gauge\n");
        for (const auto& s : f.samples)
        {
            out += f.name;
            if (!s.labels.empty())
            {
                out += '{';
                for (std::size_t i = 0; i < s.labels.size(); ++i)
                {
                    if (i > 0)
                        out += ',';
                    out.append(s.labels[i].first)
                        .append("=\"")
                        .append(escaped(s.labels[i].second, true))
                        .append("\"");
                }
                out += '}';
            }
            out.append(" ").append(number(s.value)).append("\n");
        }
    }
    return out;
}

std::vector<MetricFamily> portalFamilies(const PortalFigures& f)
{
    using K = MetricKind;
    // The limit names become label values, so a name that occurred twice in limitRefusals would
    // give two samples with identical labels.
    std::vector<std::pair<std::string, double>> limits;
    for (const auto& [name, n] : f.limitRefusals)
        limits.emplace_back(name, d(n));
    std::vector<MetricFamily> out = {
        single("process_start_time_seconds", "Start time of the process since the Unix epoch in seconds.",
               K::Gauge, f.startTimeSeconds),
        single("brelo_rooms_live", "Rooms with a studio or listeners attached.", K::Gauge, d(f.roomsLive)),
        single("brelo_studios_connected", "Studio ingest connections.", K::Gauge, d(f.studiosConnected)),
        byLabel("brelo_listeners", "Listener connections by the track they receive.", K::Gauge, "track",
                {{"flac", d(f.listenersFlac)}, {"opus", d(f.listenersOpus)}}),
        single("brelo_frames_relayed_total", "Stream frames taken from studios and relayed.", K::Counter,
               d(f.framesRelayed)),
        single("brelo_bytes_relayed_total", "Bytes of the stream frames relayed.", K::Counter,
               d(f.bytesRelayed)),
        single("brelo_frames_malformed_total", "Stream frames dropped as malformed.", K::Counter,
               d(f.framesMalformed)),
        single("brelo_slow_listeners_dropped_total", "Listeners let go because they fell too far behind.",
               K::Counter, d(f.slowListenersDropped)),
        single("brelo_studios_over_rate_total",
               "Studios closed for sending frames faster than any format needs.", K::Counter,
               d(f.ingestsOverRate)),
        single("brelo_listener_connections_refused_total", "Connections refused at the per-address cap.",
               K::Counter, d(f.listenerConnectionsRefused)),
        byLabel("brelo_code_requests_total", "Sign-in code requests by outcome.", K::Counter, "result",
                {{"sent", d(f.codeRequestsSent)},
                 {"limited", d(f.codeRequestsLimited)},
                 {"failed", d(f.codeRequestsFailed)}}),
        byLabel("brelo_sign_ins_total", "Sign-in attempts by outcome.", K::Counter, "result",
                {{"ok", d(f.signInsOk)}, {"wrong_code", d(f.signInsWrongCode)}}),
        single("brelo_mail_queue_length", "Code mails waiting for delivery.", K::Gauge, d(f.mailQueueLength)),
        single("brelo_mail_failures_total", "Code mails given up after every attempt.", K::Counter,
               d(f.mailFailures)),
        single("brelo_database_errors_total", "Store failures: requests answered 503, and steps of a socket that were lost.",
               K::Counter, d(f.databaseErrors)),
        byLabel("brelo_limit_refusals_total", "Requests refused with 429 by the limit that refused them.",
                K::Counter, "limit", limits),
    };
    // Without a bus these families are left out altogether instead of being shown as zero.
    if (f.bus)
    {
        out.push_back(byLabel(
            "brelo_bus_messages_total", "Messages this process put on the bus or took from it.", K::Counter,
            "direction", {{"published", d(f.bus->published)}, {"received", d(f.bus->received)}}));
        out.push_back(single("brelo_bus_publish_failures_total", "Messages the bus client refused to send.",
                             K::Counter, d(f.bus->publishFailed)));
        out.push_back(single("brelo_bus_reconnects_total", "Times the connection to the bus came back.",
                             K::Counter, d(f.bus->reconnects)));
        out.push_back(single("brelo_bus_connected", "1 while connected to the bus.", K::Gauge,
                             f.bus->connected ? 1 : 0));
        out.push_back(single("brelo_bus_published_while_down_total",
                             "Messages published while the bus was away (held for the reconnect).",
                             K::Counter, d(f.bus->publishedWhileDown)));
        out.push_back(single("brelo_bus_refused_subjects_total",
                             "Subjects the bus server refused to this process's bus user.", K::Counter,
                             d(f.bus->refusedSubjects)));
        out.push_back(single("brelo_bus_frames_missed_total",
                             "Room frames that never reached this edge because its bus connection was down.",
                             K::Counter, d(f.bus->framesMissed)));
    }
    return out;
}
} // namespace breloportal
