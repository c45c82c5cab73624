// The headless studio: hosts a real BreloProcessor without a DAW, signs in, goes LIVE, prints the
// listening link and a status line (kept at the bottom of a terminal, else printed each second),
// relays chat between the terminal and the room.
#include "plugin/PluginProcessor.h"
#include "portal/PortalApi.h"
#include "tools/studio/AudioFeeder.h"
#include "tools/studio/ChatEcho.h"
#include "tools/studio/LineReader.h"
#include "tools/studio/PortalFailure.h"
#include "tools/studio/StudioOptions.h"
#include "tools/studio/Terminal.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>

namespace
{
// Ctrl-C and SIGTERM arrive through a descriptor the main loop polls; no handler, no global flag.
class StopSignals
{
public:
    StopSignals()
    {
        // Both signals share one set, used first to block them and then to choose what the
        // descriptor reports.
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGTERM);
        // Blocking stops the default action from ending the process; the signals stay pending
        // until they are read from the descriptor.
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
        // Non-blocking, because raised() is called on every turn of the loops and must return at
        // once when nothing is pending.
        fd = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    }
    ~StopSignals()
    {
        if (fd >= 0)
            close(fd);
    }
    bool raised()
    {
        // Reading consumes the signal, so the answer is latched: several nested loops ask in turn,
        // and each must see the same stop.
        if (fired)
            return true;
        signalfd_siginfo info;
        fired = fd >= 0 && read(fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info);
        return fired;
    }

private:
    sigset_t set;
    int fd = -1;
    bool fired = false;
};

// Owns the processor and all terminal traffic, and drives one broadcast from sign-in to shutdown
// on the main thread. Waiting is done by running the message loop in short slices, never by
// sleeping, because portal results arrive through that loop.
class Studio
{
public:
    Studio(const studio::StudioOptions& o, StopSignals& signals) : options(o), stop(signals) {}

    int run()
    {
        // An empty base leaves an inherited variable as it is; a given one replaces it, since the
        // last argument allows overwriting.
        if (options.base.size() > 0)
            setenv("QVBRELO_BASE", options.base.c_str(), 1);
        if (const auto note = PortalApi::baseNote(); note.isNotEmpty())
            say("note: " + note);

        // Stays null when no input file was named, and is handed to the feeder that way.
        std::unique_ptr<juce::AudioFormatReader> reader;
        if (!options.input.empty())
        {
            // getChildFile returns an absolute path unchanged, so both relative and absolute
            // inputs work.
            juce::AudioFormatManager formats;
            formats.registerBasicFormats();
            reader.reset(formats.createReaderFor(
                juce::File::getCurrentWorkingDirectory().getChildFile(options.input)));
            if (reader == nullptr)
            {
                std::cerr << "cannot read " << options.input << " as audio\n";
                return 1;
            }
            // A different sample rate is reported but does not stop the run.
            if (reader->sampleRate != options.rate)
                say("note: " + juce::String(options.input) + " is " + juce::String(reader->sampleRate) +
                    " Hz; it plays at --rate " + juce::String(options.rate) + " Hz");
        }

        // Preparation comes before the feeder starts, as processBlock must not run on an
        // unprepared processor.
        processor.prepareToPlay(options.rate, options.block);
        processor.setName(options.name);
        processor.setFormat(options.opus);
        studio::AudioFeeder feeder(processor, options.rate, options.block, std::move(reader), options.marks);
        feeder.start();

        const int result = broadcast();
        // The feeder holds a reference to the processor and calls it from its own thread, so it is
        // stopped here on success and failure alike, before the result goes back to main.
        feeder.stop();
        return result;
    }

private:
    void say(const juce::String& text) { terminal.line(text.toStdString()); }

    std::string portalFailure() const
    {
        // One view supplies both strings, so that notice and cause belong to the same moment.
        const auto v = processor.view();
        return describePortalFailure(v.notice.toStdString(), v.portalCause.toStdString());
    }

    // Runs the message loop (timers, portal results) until the condition holds, a stop signal
    // arrives or the time runs out.
    bool waitFor(const std::function<bool()>& done, int timeoutMs)
    {
        // The condition is tested before the stop signal and the clock, so one that already holds
        // succeeds even after Ctrl-C. A false result does not tell a timeout from a stop; callers
        // that care ask stop.raised().
        const auto deadline = juce::Time::getMillisecondCounter() + static_cast<juce::uint32>(timeoutMs);
        while (!done())
        {
            if (stop.raised() || juce::Time::getMillisecondCounter() > deadline)
                return false;
            juce::MessageManager::getInstance()->runDispatchLoopUntil(20);
        }
        return true;
    }

    bool signIn()
    {
        // The processor may start out loading or busy, and its phase is not acted on until that
        // has settled.
        if (!waitFor([&] { return processor.view().phase != SignInPhase::Loading && !processor.view().busy; },
                     20000))
            return false;
        // An existing sign-in needs neither an address nor a code.
        if (processor.view().phase == SignInPhase::SignedIn)
        {
            say("signed in as " + processor.view().account);
            return true;
        }
        if (options.email.empty())
        {
            std::cerr << "not signed in: give --email ADDR\n";
            return false;
        }
        processor.requestCode(options.email);
        // The wait ends on success or on an error notice, so the phase is checked again afterwards
        // to tell the two apart.
        if (!waitFor(
                [&]
                {
                    return processor.view().phase == SignInPhase::CodeSent ||
                           (!processor.view().busy && processor.view().noticeErr);
                },
                20000) ||
            processor.view().phase != SignInPhase::CodeSent)
        {
            std::cerr << "could not send a code: " << portalFailure() << "\n";
            return false;
        }
        // Codes are tried in this order: the one from the options, the one in the outbox, then one
        // typed at the prompt.
        auto code = juce::String(options.code);
        if (code.isEmpty())
            code = outboxCode();
        // On a terminal a wrong code is asked for again, as the plug-in's page lets it be typed again.
        const bool canAskAgain = isatty(STDIN_FILENO) == 1;
        for (;;)
        {
            if (code.isEmpty())
                code = typedCode();
            if (code.isEmpty())
            {
                // After a stop signal the missing code is no error worth reporting, so the message
                // is left out.
                if (!stop.raised())
                    std::cerr << "not signed in: no code was given\n";
                return false;
            }
            processor.verifyCode(code);
            const bool answered = waitFor(
                [&]
                {
                    return processor.view().phase == SignInPhase::SignedIn ||
                           (!processor.view().busy && processor.view().noticeErr);
                },
                20000);
            if (answered && processor.view().phase == SignInPhase::SignedIn)
                break;
            // Another attempt needs an answer from the portal, a terminal to ask on, and a
            // processor still in the code phase. A timeout or piped input therefore ends the
            // sign-in at the first failure.
            if (!answered || !canAskAgain || processor.view().phase != SignInPhase::CodeSent)
            {
                std::cerr << "sign-in failed: " << portalFailure() << "\n";
                return false;
            }
            say(processor.view().notice);
            // Emptied so that the next turn prompts; otherwise the refused code would be sent
            // again.
            code = {};
        }
        // Lets work that follows the sign-in finish before the account is printed. The result is
        // ignored on purpose: running out of time here does not undo the sign-in.
        waitFor([&] { return !processor.view().busy; }, 10000);
        say("signed in as " + processor.view().account);
        return true;
    }

    // A line typed at the prompt; empty when input ended or a stop signal came first.
    juce::String typedCode()
    {
        say("Code from the e-mail to " + juce::String(options.email) + ":");
        for (;;)
        {
            // Asked before taking a line: lines read before the end of input still count.
            const bool ended = input.closed();
            if (auto line = input.next())
            {
                // Blank lines are skipped and the prompt is not repeated.
                if (const auto code = juce::String(*line).trim(); code.isNotEmpty())
                    return code;
                continue;
            }
            // Checked only once the queue is empty, so a code that was piped in is used although
            // its input has already closed.
            if (stop.raised() || ended)
                return {};
            juce::MessageManager::getInstance()->runDispatchLoopUntil(50);
        }
    }

    // The reference service's development outbox: the newest code mailed to our address.
    juce::String outboxCode()
    {
        // This request runs on the main thread and holds up the message loop until it returns.
        const juce::URL url(PortalApi::baseUrl() + "/dev/outbox");
        int status = 0;
        auto stream =
            url.createInputStream(juce::URL::InputStreamOptions(juce::URL::ParameterHandling::inAddress)
                                      .withConnectionTimeoutMs(5000)
                                      .withStatusCode(&status));
        // Any failure gives an empty code, which makes signIn fall back to the prompt.
        if (stream == nullptr || status != 200)
            return {};
        const auto list = juce::JSON::parse(stream->readEntireStreamAsString());
        juce::String code;
        // The loop does not stop at a match, so the last entry for the address wins. A reply that
        // is not a JSON array leaves the code empty.
        if (const auto* items = list.getArray())
            for (const auto& item : *items)
                if (item.getProperty("to", {}).toString().equalsIgnoreCase(
                        juce::String(options.email).trim()))
                    code = item.getProperty("code", {}).toString();
        return code;
    }

    int broadcast()
    {
        if (!signIn())
            return 1;

        processor.setStreaming(true);
        // The counter's starting value is kept because only a change matters: the link being
        // copied again is the sign that the broadcast is live.
        const int copiedBefore = processor.view().copied;
        // Ends when the link is copied or streaming falls back to off; the second test then
        // separates going live from a refusal.
        if (!waitFor(
                [&]
                {
                    const auto v = processor.view();
                    return v.copied != copiedBefore || !v.streaming;
                },
                30000) ||
            !processor.view().streaming)
        {
            std::cerr << "could not go live: " << portalFailure() << "\n";
            return 1;
        }
        say("LIVE: " + juce::String(options.name));
        say("listening link (also on the clipboard): " + processor.view().url);
        say("type a line to chat, Ctrl-C to stop");

        const auto started = juce::Time::getMillisecondCounterHiRes();
        // The page shows its "copied" notice for 3 s after the link went to the clipboard.
        const double copiedUntilMs = 3000.0;
        // No generation has been read yet, so a first read that returns any generation other than
        // -1 is treated as a history.
        int gen = -1, total = 0;
        // Collects the loudest sample across loop turns until a redraw shows it.
        float peak = 0.0f;
        BreloProcessor::MeterRead meter;
        while (!stop.raised())
        {
            juce::MessageManager::getInstance()->runDispatchLoopUntil(50);
            const double now = juce::Time::getMillisecondCounterHiRes() - started;
            // Zero or a negative number of seconds means no limit; the broadcast then runs until a
            // signal arrives or streaming ends.
            if (options.seconds > 0 && now >= options.seconds * 1000.0)
                break;

            // Takes every waiting line in one turn. A refused blank line passes silently, while
            // refused text is reported and not kept for later.
            while (auto line = input.next())
                if (!processor.sendChat(*line) && juce::String(*line).trim().isNotEmpty())
                    say("(chat not sent: not connected)");

            const auto read = processor.chatSince(gen, total);
            // A changed generation means the items are a resend, so the matching counts restart
            // before the first of them is checked.
            const bool history = read.gen != gen;
            if (history)
                chatEcho.historyBegins();
            for (const auto& item : read.items)
            {
                const auto name = item.getProperty("name", "studio").toString();
                const auto text = item.getProperty("text", {}).toString();
                const auto id = item.getProperty("id", {});
                // The prefixes keep ids and texts from colliding, and the line break separates
                // name from text: "ab" with "c" and "a" with "bc" give different keys.
                const auto key = id.isVoid() ? "line:" + name + "\n" + text : "id:" + id.toString();
                if (chatEcho.fresh(key.toStdString(), history))
                    say("[chat] " + name + ": " + text);
            }
            // Saved for the next read, which asks for what came after this point.
            gen = read.gen;
            total = read.total;

            const auto v = processor.view();
            processor.readMeter(meter);
            // Both channels feed one peak, so the meter shows the louder of the two.
            for (const auto& window : {meter.l, meter.r})
                for (const float p : window)
                    peak = std::max(peak, p);
            const studio::StatusSnapshot snapshot{.phase = toString(v.phase),
                                                  .link = netWord(v.net),
                                                  .listeners = v.listeners,
                                                  .opus = v.opus,
                                                  .onAirSeconds = now / 1000.0,
                                                  .peak = peak,
                                                  .notice = v.notice.toStdString(),
                                                  .busy = v.busy,
                                                  .streaming = v.streaming,
                                                  .named = v.name.isNotEmpty(),
                                                  .copiedRecently = now < copiedUntilMs};
            // Cleared only after a redraw, so that a short peak between two redraws still shows.
            if (terminal.status(snapshot, now))
                peak = 0.0f;
            // Tested after the status update, so the final state is displayed before the error is
            // printed.
            if (!v.streaming)
            {
                std::cerr << "the broadcast stopped: " << v.notice << "\n";
                return 1;
            }
        }

        say("stopping");
        processor.setStreaming(false);
        // Let the end-room request reach the portal before the processor (and its worker) goes.
        const auto deadline = juce::Time::getMillisecondCounter() + 10000;
        while (!processor.portalIdle() && juce::Time::getMillisecondCounter() < deadline)
            juce::MessageManager::getInstance()->runDispatchLoopUntil(20);
        say("stopped; the room has ended");
        return 0;
    }

    // Members are destroyed in reverse order, so the processor goes first, while the terminal and
    // the line reader still exist.
    studio::StudioOptions options;
    // Only a reference: the signals belong to main and must outlive this object.
    StopSignals& stop;
    studio::Terminal terminal;
    studio::LineReader input;
    studio::ChatEcho chatEcho;
    BreloProcessor processor;
};
} // namespace

int main(int argc, char** argv)
{
    // The program's own name is left out.
    std::vector<std::string> args(argv + 1, argv + argc);
    const auto parsed = studio::parseStudioOptions(args);
    if (!parsed.options)
    {
        // Help arrives as a special error value: usage goes to standard output with exit code 0,
        // while real mistakes go to standard error with 2. A failed run returns 1.
        if (parsed.error == "help")
        {
            std::cout << studio::studioUsage();
            return 0;
        }
        std::cerr << parsed.error << "\n" << studio::studioUsage();
        return 2;
    }
    StopSignals signals; // before any thread starts, so every thread inherits the blocked mask
    // Declared before the studio so that JUCE's message system exists when the processor is built
    // and until after it is destroyed.
    juce::ScopedJuceInitialiser_GUI juce;
    Studio studio(*parsed.options, signals);
    return studio.run();
}
