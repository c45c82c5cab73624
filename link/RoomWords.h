#pragma once
// The "type" words of the JSON texts on a room's sockets, besides the studio's hello
// (stream/StreamFrame.h holds its keys).
namespace qvbrelo::words
{
// To the studio and the listeners.
constexpr const char* kChat = "chat";
constexpr const char* kHistory = "history";
constexpr const char* kListeners = "listeners";
constexpr const char* kEnded = "ended";
constexpr const char* kStatus = "status";
// To the listeners only.
constexpr const char* kRoom = "room";
constexpr const char* kTracks = "tracks";
// From a listener: the track it picks.
constexpr const char* kTrack = "track";
} // namespace qvbrelo::words
