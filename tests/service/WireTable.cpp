// Prints the wire protocol's table as the studio and the portal compile it, as JSON, so the listening
// page's own constants can be held to it.
#include "link/CloseCodes.h"
#include "link/RoomWords.h"
#include "stream/StreamFrame.h"

#include <boost/json.hpp>
#include <iostream>

// The values come from the shared headers at compile time, so a change there shows in the output
// after a rebuild, with nothing to copy by hand.
int main()
{
    namespace json = boost::json;
    using namespace qvbrelo;
    // Byte positions and sizes of the stream frame header. The track values are cast because a
    // scoped enum does not convert to a JSON number by itself.
    json::object frame{{"headerBytes", kHeaderBytes},
                       {"trackAt", kTrackAt},
                       {"sequenceAt", kSequenceAt},
                       {"rateAt", kRateAt},
                       {"channelsAt", kChannelsAt},
                       {"channels", kStreamChannels},
                       {"opusRate", kOpusRate},
                       {"trackOpus", static_cast<int>(Track::Opus)},
                       {"trackFlac", static_cast<int>(Track::Flac)}};
    // Maps the word used in text messages to the track byte used in frames.
    json::object trackWords{{kOpusWord, static_cast<int>(Track::Opus)},
                            {kFlacWord, static_cast<int>(Track::Flac)}};
    json::array toListeners{words::kChat,   words::kHistory, words::kListeners, words::kEnded,
                            words::kStatus, words::kRoom,    words::kTracks};
    // Chat stands in both lists, as it travels both ways.
    json::array fromListeners{words::kChat, words::kTrack};
    json::object closes;
    // The first entry is spelled as a std::pair because the list's element type is deduced from
    // it; the bare braces after it convert to that type. The names are keys of this table, while
    // code and reason come from the header.
    for (const auto& [name, c] : {std::pair{"ended", closing::ended},
                                  {"goingAway", closing::goingAway},
                                  {"noSuchRoom", closing::noSuchRoom},
                                  {"tooFast", closing::tooFast},
                                  {"tooSlow", closing::tooSlow},
                                  {"signedOut", closing::signedOut},
                                  {"noAccess", closing::noAccess},
                                  {"anotherComputer", closing::anotherComputer},
                                  {"anotherWindow", closing::anotherWindow}})
        closes[name] = json::object{{"code", c.code}, {"reason", c.reason}};
    // Written as one object on a single line.
    std::cout << json::serialize(json::object{{"frame", frame},
                                              {"trackWords", trackWords},
                                              {"toListeners", toListeners},
                                              {"fromListeners", fromListeners},
                                              {"close", closes}})
              << "\n";
}
