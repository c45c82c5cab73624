/*
 * Writes log lines with a level word and an optional syslog prefix, and sorts network errors into
 * ordinary connection ends and real trouble. Log::fail asks isConnectionNoise for that choice and
 * hands the line to write, which drops levels below the minimum and does the output under the
 * lock.
 */
#include "service/core/Log.h"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket/error.hpp>

namespace breloportal
{
namespace
{
const char* word(LogLevel level)
{
    // Without a default label a compiler can warn when a new level has no case; the return after
    // the switch covers values outside the enum.
    switch (level)
    {
    case LogLevel::Debug:
        return "debug";
    case LogLevel::Info:
        return "info";
    case LogLevel::Warning:
        return "warning";
    case LogLevel::Error:
        return "error";
    }
    return "info";
}

// syslog priorities: debug 7, info 6, warning 4, error 3.
char priority(LogLevel level)
{
    switch (level)
    {
    case LogLevel::Debug:
        return '7';
    case LogLevel::Info:
        return '6';
    case LogLevel::Warning:
        return '4';
    case LogLevel::Error:
        return '3';
    }
    return '6';
}
} // namespace

bool parseLogLevel(std::string_view w, LogLevel& out)
{
    // Compares with the words that write prints, so accepted and printed names stay the same. On
    // false, out is unchanged.
    for (const auto level : {LogLevel::Debug, LogLevel::Info, LogLevel::Warning, LogLevel::Error})
        if (w == word(level))
        {
            out = level;
            return true;
        }
    return false;
}

Log::Log(std::ostream& o, LogLevel min, bool syslogPrefix) : out(o), minimum(min), prefix(syslogPrefix) {}

void Log::write(LogLevel level, std::string_view message)
{
    if (!enabled(level))
        return;
    std::string line;
    // The extra 16 bytes cover the longest frame: "<4>", "warning: " and the newline take 13.
    line.reserve(message.size() + 16);
    if (prefix)
        line.append("<").append(1, priority(level)).append(">");
    line.append(word(level)).append(": ");
    // One event, one line: a newline inside a message must not forge a second entry.
    for (const char c : message)
        line += (c == '\n' || c == '\r') ? ' ' : c;
    line += '\n';
    // The line is already complete here, so threads wait for each other only during the output
    // itself.
    std::lock_guard lock(mutex);
    out << line << std::flush;
}

bool isConnectionNoise(const boost::system::error_code& ec)
{
    namespace asio = boost::asio;
    namespace beast = boost::beast;
    // stream_truncated means that a TLS peer dropped the connection without a close notification,
    // which is common in practice.
    return ec == asio::error::operation_aborted || ec == asio::error::eof ||
           ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
           ec == asio::error::not_connected || ec == beast::http::error::end_of_stream ||
           ec == beast::websocket::error::closed || ec == asio::ssl::error::stream_truncated ||
           ec == beast::error::timeout;
}

bool Log::fail(const boost::system::error_code& ec, std::string_view what)
{
    // A code without an error means the step succeeded, so a caller can pass its result straight
    // in.
    if (!ec)
        return false;
    std::string line(what);
    line.append(": ").append(ec.message());
    // Noise stays visible at debug level for someone chasing a client's trouble.
    const bool noise = isConnectionNoise(ec);
    write(noise ? LogLevel::Debug : LogLevel::Warning, line);
    return !noise;
}
} // namespace breloportal
