#pragma once
// One line per event on stderr (or any stream), with a level, for journald or a terminal.
// The object is passed to whoever logs; its lock lets the I/O and mail threads share it.
#include <boost/system/error_code.hpp>

#include <mutex>
#include <ostream>
#include <string>
#include <string_view>

namespace breloportal
{
enum class LogLevel
{
    Debug,
    Info,
    Warning,
    Error
};

// "debug", "info", "warning" or "error"; false for any other word.
bool parseLogLevel(std::string_view word, LogLevel& out);

class Log
{
public:
    // syslogPrefix puts "<N>" before each line, the priority journald reads from a service's stderr.
    explicit Log(std::ostream& out, LogLevel minimum = LogLevel::Info, bool syslogPrefix = false);
    Log(const Log&) = delete;
    Log& operator=(const Log&) = delete;

    void write(LogLevel level, std::string_view message);
    void debug(std::string_view message) { write(LogLevel::Debug, message); }
    void info(std::string_view message) { write(LogLevel::Info, message); }
    void warning(std::string_view message) { write(LogLevel::Warning, message); }
    void error(std::string_view message) { write(LogLevel::Error, message); }
    bool enabled(LogLevel level) const { return level >= minimum; }

    // The one place that decides whether a failed step is worth a warning: a peer that closed,
    // reset, went idle or away, and operations we cancelled ourselves, are the normal end of a
    // connection and only show at debug level. Returns true when a warning was written.
    bool fail(const boost::system::error_code& ec, std::string_view what);

private:
    std::mutex mutex; // guards out, so lines from several threads never interleave
    std::ostream& out;
    const LogLevel minimum;
    const bool prefix;
};

// True for the errors fail() treats as the ordinary end of a connection.
bool isConnectionNoise(const boost::system::error_code& ec);
} // namespace breloportal
