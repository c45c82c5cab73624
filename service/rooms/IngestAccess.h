#pragma once
// Whether a studio's key may open a room's ingest: one rule for the single process and every ingest.
#include "service/rooms/Peer.h"
#include "service/store/Store.h"

#include <optional>
#include <string>

namespace breloportal
{
// 0 when the upgrade may go on, else the HTTP status that refuses it: 401 unknown or retired key,
// 404 no such room, 403 another account's room or a denied account, 410 an ended room.
int ingestRefusal(Store& store, const std::string& roomId, const std::string& keyHash);
// The account of an ingest that opened; a key retired since its handshake closes it "signed out".
std::optional<std::string> ingestAccount(Store& store, Peer& studio, const std::string& keyHash);
} // namespace breloportal
