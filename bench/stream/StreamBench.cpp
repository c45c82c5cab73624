// Encoder cost against the command-line encoders on the same audio, in CPU seconds per audio second.
// usage: brelo_stream_bench <work dir> [seconds]

#include "bench/stream/MusicSignal.h"
#include "stream/BreloEncoder.h"
#include "stream/Dither.h"
#include "stream/FlacFrameEncoder.h"

#include <FLAC/stream_encoder.h>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

extern char** environ;

namespace
{
constexpr int kRepeats = 3;

// Counts only the calling thread's CPU time, so waiting costs nothing and work done on other
// threads does not show.
double threadCpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// The least CPU time of a few runs: the machine is shared, so the least disturbed run counts.
double bestOf(const std::function<double()>& run)
{
    // Larger than any real time, so the first run replaces it. A failed run reports a negative
    // time, which wins the minimum, so one failure out of kRepeats marks the whole measurement as
    // failed.
    double best = 1e300;
    for (int i = 0; i < kRepeats; ++i)
        best = std::min(best, run());
    return best;
}

// The body runs kRepeats times, so whatever it stores through a reference is left from the last
// run, not from the fastest one.
double timeOurs(const std::function<void()>& body)
{
    return bestOf(
        [&]
        {
            const double start = threadCpuSeconds();
            body();
            return threadCpuSeconds() - start;
        });
}

// User plus system CPU of a child process; negative when it could not run or failed.
double timeCommand(const std::vector<std::string>& args)
{
    return bestOf(
        [&]
        {
            // The pointers refer to the strings in args, which outlive the call. posix_spawnp
            // takes non-const pointers, hence the cast, and needs the null entry to find the end.
            std::vector<char*> argv;
            for (const auto& a : args)
                argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            pid_t pid = 0;
            // This variant searches PATH, so tools can be given by bare name.
            if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
                return -1.0;
            int status = 0;
            rusage usage{};
            // wait4 reaps the child and reports the usage of that child alone, so earlier runs do
            // not add up. WIFEXITED comes first because the exit status means something only after
            // a normal exit.
            if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
                return -1.0;
            const auto seconds = [](const timeval& tv)
            { return double(tv.tv_sec) + double(tv.tv_usec) * 1e-6; };
            return seconds(usage.ru_utime) + seconds(usage.ru_stime);
        });
}

// Writes a 44-byte header followed by 16-bit stereo samples. Integers go out as they lie in
// memory, so the format relies on a little-endian host.
void writeWav(const std::string& path, const std::vector<int16_t>& pcm, uint32_t rate)
{
    std::ofstream f(path, std::ios::binary);
    auto u32 = [&](uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
    const auto bytes = uint32_t(pcm.size() * 2);
    f.write("RIFF", 4);
    // The RIFF size leaves out its own first 8 bytes: 4 for WAVE, 24 for the format chunk and 8
    // for the data chunk header make 36, plus the samples.
    u32(36 + bytes);
    f.write("WAVEfmt ", 8);
    u32(16);
    u16(1); // PCM
    u16(2);
    u32(rate);
    // Bytes per second: two channels of two bytes make 4 per frame, so 48000 Hz gives 192000.
    u32(rate * 4);
    u16(4);
    u16(16);
    f.write("data", 4);
    u32(bytes);
    f.write(reinterpret_cast<const char*>(pcm.data()), std::streamsize(bytes));
}

// Feeds the audio in chunks of 1024 stereo frames, the last one possibly shorter, and returns how
// many encoded frames came out. The list is emptied after each count so that nothing is counted
// twice.
size_t encodeAll(qvbrelo::BreloEncoder& encoder, const std::vector<float>& audio)
{
    std::vector<std::vector<uint8_t>> out;
    size_t frames = 0;
    const size_t total = audio.size() / 2;
    for (size_t at = 0; at < total; at += 1024)
    {
        encoder.process(audio.data() + 2 * at, std::min<size_t>(1024, total - at), out, true);
        frames += out.size();
        out.clear();
    }
    return frames;
}

// Drops the encoded bytes, so no file output enters the timing; returning OK keeps libFLAC
// encoding.
FLAC__StreamEncoderWriteStatus discard(const FLAC__StreamEncoder*, const FLAC__byte[], size_t, uint32_t,
                                       uint32_t, void*)
{
    return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
}

// The same blocks through one libFLAC stream initialised once: the cost without per-block set-up.
void persistentFlac(const std::vector<int16_t>& pcm, uint32_t rate, uint32_t block)
{
    // All settings must come before init_stream, because libFLAC refuses changes once the stream
    // is initialised. The null callbacks mean the output cannot seek.
    FLAC__StreamEncoder* h = FLAC__stream_encoder_new();
    FLAC__stream_encoder_set_verify(h, false);
    FLAC__stream_encoder_set_streamable_subset(h, true);
    FLAC__stream_encoder_set_channels(h, 2);
    FLAC__stream_encoder_set_bits_per_sample(h, 16);
    FLAC__stream_encoder_set_sample_rate(h, rate);
    FLAC__stream_encoder_set_compression_level(h, 5);
    FLAC__stream_encoder_set_blocksize(h, block);
    FLAC__stream_encoder_init_stream(h, discard, nullptr, nullptr, nullptr, nullptr);
    std::vector<FLAC__int32> wide(2 * block);
    // Takes whole blocks only and drops a shorter tail, exactly as the per-block loop in main
    // does, so both rows encode the same samples.
    for (size_t at = 0; at + 2 * block <= pcm.size(); at += 2 * block)
    {
        // libFLAC takes 32-bit integers, so each 16-bit sample is widened first.
        std::copy(pcm.begin() + long(at), pcm.begin() + long(at + 2 * block), wide.begin());
        FLAC__stream_encoder_process_interleaved(h, wide.data(), block);
    }
    FLAC__stream_encoder_finish(h);
    FLAC__stream_encoder_delete(h);
}

struct Row
{
    std::string name;
    double cpu;
};

// The last column is CPU time per second of audio: 1.2 s spent on 60 s gives 0.02 s/s.
void print(const Row& row, double seconds)
{
    if (row.cpu < 0)
        std::printf("  %-44s  did not run\n", row.name.c_str());
    else
        std::printf("  %-44s %8.3f s  %8.5f s/s\n", row.name.c_str(), row.cpu, row.cpu / seconds);
}

// Without a usable baseline the result is false, so a tool that did not run counts against the
// overall verdict. With 0.6 s against 0.5 s the ratio is 1.2, which meets a target of 1.5.
bool ratio(const char* what, double ours, double theirs, double target)
{
    if (ours < 0 || theirs <= 0)
    {
        std::printf("  %-44s  no baseline\n", what);
        return false;
    }
    const double r = ours / theirs;
    std::printf("  %-44s %8.2fx  (target <= %.1fx: %s)\n", what, r, target, r <= target ? "met" : "MISSED");
    return r <= target;
}
} // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
    {
        std::fprintf(stderr, "usage: %s <work dir> [seconds]\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    // Affects both the length of the generated audio and the divisor of the per-second figures.
    const double seconds = argc > 2 ? std::atof(argv[2]) : 60.0;
    bool allMet = true;

    for (uint32_t rate : {44100u, 48000u})
    {
        const auto audio = streambench::musicSignal(rate, seconds);
        std::vector<int16_t> pcm(audio.size());
        // The 16-bit version feeds the WAV file and both libFLAC-only rows; the two BreloEncoder
        // paths start from the float audio instead.
        qvbrelo::Dither dither;
        dither.convert(audio.data(), audio.size(), pcm.data());
        const std::string wav = dir + "/music-" + std::to_string(rate) + ".wav";
        writeWav(wav, pcm, rate);

        std::printf("%u Hz, %.0f s of music-like stereo audio (CPU time, best of %d)\n", rate, seconds,
                    kRepeats);
        size_t flacFrames = 0, opusFrames = 0;
        const Row flacPath{"ours: FLAC path (resample, dither, encode)",
                           timeOurs(
                               [&]
                               {
                                   // Built inside the timed body, so construction and prepare
                                   // count towards the cost, as start-up does for the command-line
                                   // tools.
                                   qvbrelo::BreloEncoder encoder;
                                   encoder.prepare(rate);
                                   flacFrames = encodeAll(encoder, audio);
                               })};
        const Row opusPath{"ours: Opus path", timeOurs(
                                                  [&]
                                                  {
                                                      qvbrelo::BreloEncoder encoder;
                                                      encoder.setTrack(qvbrelo::Track::Opus);
                                                      encoder.prepare(rate);
                                                      opusFrames = encodeAll(encoder, audio);
                                                  })};
        // Blocks of 40 ms: 1764 frames at 44100 Hz and 1920 at 48000 Hz.
        const uint32_t block = rate / 25;
        const Row perBlock{"  of which FlacFrameEncoder alone",
                           timeOurs(
                               [&]
                               {
                                   qvbrelo::FlacFrameEncoder flac;
                                   std::vector<uint8_t> out;
                                   for (size_t at = 0; at + 2 * block <= pcm.size(); at += 2 * block)
                                   {
                                       // Clearing keeps the vector's capacity, so later blocks can
                                       // reuse the buffer.
                                       out.clear();
                                       flac.encode(pcm.data() + at, block, 2, rate, out, {5, 0, true});
                                   }
                               })};
        const Row persistent{"  one libFLAC stream, initialised once",
                             timeOurs([&] { persistentFlac(pcm, rate, block); })};
        // The -f option allows overwriting, which the repeats need because each run writes the
        // same output file. Level 5 is also what persistentFlac uses.
        const Row flacTool{"flac -5", timeCommand({"flac", "-5", "-s", "-f", "-o", dir + "/out.flac", wav})};
        const Row opusTool{"opusenc --hard-cbr --bitrate 256 --comp 10",
                           timeCommand({"opusenc", "--quiet", "--hard-cbr", "--bitrate", "256", "--comp",
                                        "10", wav, dir + "/out.opus"})};
        for (const auto* row : {&flacPath, &perBlock, &persistent, &flacTool, &opusPath, &opusTool})
            print(*row, seconds);
        std::printf("  frames: %zu FLAC, %zu Opus\n", flacFrames, opusFrames);
        // Both rows encode the same blocks, so their difference is taken as the set-up cost. With
        // 2.0 s, 1.5 s and a FLAC path of 2.5 s, this prints 0.500 s and 20%.
        std::printf("  per-block re-initialisation of libFLAC: %.3f s (%.0f%% of the FLAC path)\n",
                    perBlock.cpu - persistent.cpu, 100.0 * (perBlock.cpu - persistent.cpu) / flacPath.cpu);
        // ratio stands left of the && so that it still runs and prints its line after an earlier
        // miss.
        allMet = ratio("ours/theirs FLAC", flacPath.cpu, flacTool.cpu, 1.5) && allMet;
        allMet = ratio("ours/theirs Opus", opusPath.cpu, opusTool.cpu, 1.2) && allMet;
        std::printf("\n");
    }
    std::printf("stream encoder targets: %s\n", allMet ? "all met" : "not all met");
    // A missed target shows only in the printed text; the exit status stays 0.
    return 0;
}
