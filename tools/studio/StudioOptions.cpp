/*
 * Turns the studio's argument list into a StudioOptions value, or into an error text with no
 * options. parseStudioOptions walks the arguments left to right, checks that a flag is known and
 * has a value, then stores the value in a local StudioOptions that starts from the defaults. The
 * first problem ends the walk, so options set before it are dropped. Nothing is printed here; the
 * caller gets the error, or the word "help", and studioUsage supplies the text.
 */
#include "tools/studio/StudioOptions.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace studio
{
namespace
{
// Succeeds only if the whole text is one finite number: "48000Hz" stops short of the end, an empty
// text fails to parse, and "inf" or "nan" parse but fail isfinite.
bool toNumber(const std::string& text, double& out)
{
    const auto* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, out);
    return ec == std::errc() && ptr == end && std::isfinite(out);
}

// Keep this list in step with the branches in parseStudioOptions: a flag missing here is reported
// as unknown, and one without a branch there is swallowed along with its value.
bool takesValue(const std::string& flag)
{
    static const char* const flags[] = {"--base",  "--input", "--marks", "--rate",   "--block",
                                        "--email", "--code",  "--name",  "--format", "--seconds"};
    return std::find(std::begin(flags), std::end(flags), flag) != std::end(flags);
}
} // namespace

const char* studioUsage()
{
    return "usage: brelo studio [options]\n"
           "  --base URL          portal base URL (sets QVBRELO_BASE)\n"
           "  --input FILE.wav    audio to broadcast (default: a music-like test signal)\n"
           "  --marks FILE        play a quiet sine with a timing mark every 2 s; log each mark's input "
           "time\n"
           "  --rate HZ           host sample rate (default 48000)\n"
           "  --block N           samples per host block (default 512)\n"
           "  --email ADDR        e-mail address for signing in\n"
           "  --code DIGITS       the e-mailed code (default: the portal's development outbox, else asked)\n"
           "  --name TEXT         broadcast name (default \"Studio broadcast\")\n"
           "  --format F          lossless or opus (default lossless)\n"
           "  --seconds S         stop after S seconds (default: run until Ctrl-C)\n";
}

ParseResult parseStudioOptions(const std::vector<std::string>& args)
{
    StudioOptions o;
    for (size_t i = 0; i < args.size(); ++i)
    {
        const auto& flag = args[i];
        if (flag == "--help" || flag == "-h")
            return {std::nullopt, "help"};
        if (!takesValue(flag))
            return {std::nullopt, "unknown option " + flag};
        if (i + 1 >= args.size())
            return {std::nullopt, "missing value for " + flag};
        // The value is taken as it stands, even if it looks like a flag: "--name --help" names the
        // broadcast "--help". A repeated flag overwrites the earlier value.
        const auto& value = args[++i];
        double number = 0.0;
        if (flag == "--base")
            o.base = value;
        else if (flag == "--input")
            o.input = value;
        else if (flag == "--marks")
            o.marks = value;
        else if (flag == "--email")
            o.email = value;
        else if (flag == "--code")
            o.code = value;
        else if (flag == "--name")
            o.name = value;
        else if (flag == "--format")
        {
            if (value != "lossless" && value != "opus")
                return {std::nullopt, "--format must be lossless or opus"};
            o.opus = value == "opus";
        }
        else if (flag == "--rate")
        {
            if (!toNumber(value, number) || number < 8000 || number > 384000)
                return {std::nullopt, "--rate must be a number of Hz between 8000 and 384000"};
            o.rate = number;
        }
        else if (flag == "--block")
        {
            // The range check comes first so that the cast to int below can't overflow. "5e2"
            // passes as 500, while "512.5" fails the floor comparison.
            if (!toNumber(value, number) || number < 1 || number > 65536 || number != std::floor(number))
                return {std::nullopt, "--block must be a whole number between 1 and 65536"};
            o.block = static_cast<int>(number);
        }
        else if (flag == "--seconds")
        {
            // Zero is refused here; running without a limit is what leaving the flag out gives.
            if (!toNumber(value, number) || number <= 0)
                return {std::nullopt, "--seconds must be a positive number"};
            o.seconds = number;
        }
    }
    return {o, {}};
}
} // namespace studio
