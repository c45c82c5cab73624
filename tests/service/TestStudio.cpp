// A stand-in studio for the listening-page test: signs in through the development outbox, opens a room,
// waits for a listener, then streams a 440 Hz sine as real FLAC frames and then as real Opus frames,
// paced in real time, with one staff chat line holding markup. With PAUSE_SECONDS it stops sending
// halfway through the FLAC part for that long, then goes on counting where it stopped.
// usage: brelo-test-studio PORT FLAC_SECONDS OPUS_SECONDS [RATE [PAUSE_SECONDS]]
#include "stream/BreloEncoder.h"
#include "tests/support/PortalProcess.h"

#include <cmath>
#include <iostream>
#include <numbers>

using namespace portaltest;
using namespace std::chrono_literals;

int main(int argc, char** argv)
{
    if (argc < 4)
    {
        std::cerr << "usage: brelo-test-studio PORT FLAC_SECONDS OPUS_SECONDS [RATE [PAUSE_SECONDS]]\n";
        return 2;
    }
    const auto port = static_cast<unsigned short>(std::stoi(argv[1]));
    const double flacSeconds = std::stod(argv[2]);
    const double opusSeconds = std::stod(argv[3]);
    const int rate = argc > 4 ? std::stoi(argv[4]) : 48000;
    const double pauseSeconds = argc > 5 ? std::stod(argv[5]) : 0;
    try
    {
        const auto key = signIn(port, "test-studio@example.org", "Test studio");
        const auto body = boost::json::serialize(boost::json::object{{"name", "Page test"}});
        const auto room = http(port, "POST", "/api/brelo/rooms", body, key);
        std::cout << "room " << room.field("url") << std::endl;

        qvbrelo::BreloEncoder encoder;
        if (!encoder.prepare(rate))
            return 1;
        WsClient ingest(port, "/ingest?room=" + room.field("id"), key);
        if (ingest.handshakeStatus() != 101)
            return 1;
        ingest.sendText(encoder.helloJson("0.1.6"));
        // Wait for the page to connect before the audio starts.
        for (;;)
        {
            auto m = ingest.next(30s);
            if (!m)
                return 1;
            if (!m->binary && m->data.find("\"n\":0") == std::string::npos &&
                m->data.find("\"type\":\"listeners\"") != std::string::npos)
                break;
        }
        ingest.sendText(R"({"type":"chat","text":"<b>bold</b> & <i>studio</i>"})");

        const int block = rate / 25;
        std::vector<float> pcm(static_cast<std::size_t>(block) * 2);
        std::vector<std::vector<std::uint8_t>> frames;
        long long n = 0;
        int sent = 0;
        auto next = std::chrono::steady_clock::now();
        auto play = [&](double seconds)
        {
            const int blocks = static_cast<int>(seconds * 25);
            for (int b = 0; b < blocks; ++b)
            {
                for (int i = 0; i < block; ++i, ++n)
                {
                    const auto v =
                        static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 440.0 * double(n) / rate));
                    pcm[2 * static_cast<std::size_t>(i)] = v;
                    pcm[2 * static_cast<std::size_t>(i) + 1] = v;
                }
                frames.clear();
                encoder.process(pcm.data(), static_cast<std::size_t>(block), frames, true);
                for (auto& f : frames)
                {
                    ingest.sendBinary(std::string(f.begin(), f.end()));
                    ++sent;
                }
                next += 40ms;
                std::this_thread::sleep_until(next);
            }
        };
        if (pauseSeconds > 0)
        {
            play(flacSeconds / 2);
            std::cout << "pause" << std::endl;
            next += std::chrono::milliseconds(static_cast<int>(pauseSeconds * 1000));
            std::this_thread::sleep_until(next);
            play(flacSeconds / 2);
        }
        else
            play(flacSeconds);
        encoder.setTrack(qvbrelo::Track::Opus);
        ingest.sendText(encoder.helloJson("0.1.6"));
        play(opusSeconds);
        std::cout << "sent " << sent << std::endl;
        std::this_thread::sleep_for(1500ms);
    }
    catch (const std::exception& e)
    {
        std::cerr << "brelo-test-studio: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
