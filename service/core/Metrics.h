#pragma once
// The portal's counters and gauges, and their rendering in the Prometheus text exposition format.
// Pure: the owner of each figure fills a snapshot on the I/O thread and renders it for /metrics.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace breloportal
{
enum class MetricKind
{
    Counter,
    Gauge
};

struct MetricSample
{
    std::vector<std::pair<std::string, std::string>> labels;
    double value = 0;
};

struct MetricFamily
{
    std::string name; // counters end in _total
    std::string help;
    MetricKind kind = MetricKind::Gauge;
    std::vector<MetricSample> samples;
};

// "# HELP", "# TYPE" and one line per sample, label values and help escaped as the format asks.
std::string renderExposition(const std::vector<MetricFamily>& families);

// Every figure the portal exports, read at one moment.
struct PortalFigures
{
    double startTimeSeconds = 0;
    std::uint64_t roomsLive = 0;
    std::uint64_t studiosConnected = 0;
    std::uint64_t listenersFlac = 0;
    std::uint64_t listenersOpus = 0;
    std::uint64_t framesRelayed = 0;
    std::uint64_t bytesRelayed = 0;
    std::uint64_t framesMalformed = 0;
    std::uint64_t slowListenersDropped = 0;
    std::uint64_t ingestsOverRate = 0;
    std::uint64_t listenerConnectionsRefused = 0;
    std::uint64_t codeRequestsSent = 0;
    std::uint64_t codeRequestsLimited = 0;
    std::uint64_t codeRequestsFailed = 0;
    std::uint64_t signInsOk = 0;
    std::uint64_t signInsWrongCode = 0;
    std::uint64_t mailQueueLength = 0;
    std::uint64_t mailFailures = 0;
    std::uint64_t databaseErrors = 0;
    // Refusals with 429 by the limit that refused them (code_per_address, rooms_per_account, ...).
    std::vector<std::pair<std::string, std::uint64_t>> limitRefusals;
    // Only for a process that talks to the others over a message bus.
    struct BusFigures
    {
        std::uint64_t published = 0;
        std::uint64_t publishFailed = 0;
        std::uint64_t received = 0;
        std::uint64_t reconnects = 0;
        bool connected = false;
        std::uint64_t publishedWhileDown = 0;
        std::uint64_t refusedSubjects = 0;
        std::uint64_t framesMissed = 0; // room frames that never came while the bus was away
    };
    std::optional<BusFigures> bus;
};

std::vector<MetricFamily> portalFamilies(const PortalFigures& figures);
} // namespace breloportal
