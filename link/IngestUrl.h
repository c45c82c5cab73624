#pragma once

#include <string>
#include <string_view>

namespace qvbrelo
{

// The ws/wss origin for a portal base URL: trailing slashes removed, "https" -> "wss", "http" -> "ws"
// (case-sensitive); anything else is used unchanged.
std::string socketRootFor(std::string base);

// root + "/ingest?room=" + the room id. The id comes from the network, so everything outside the
// URL-unreserved characters is percent-encoded and cannot change the path or the query.
std::string ingestUrl(std::string_view root, std::string_view room);

} // namespace qvbrelo
