// The web view layer for real: helper process, WebKit, XEmbed, custom scheme and events, under Xvfb.
#include "editor/webview/WebBrowserComponent.h"
#include "tests/support/MessageLoop.h"
#include "tests/webview/BareDisplayAtoms.h"
#include "tests/webview/ProcessCensus.h"

#include <gtest/gtest.h>

#include <csignal>
#include <mutex>
#include <set>
#include <sys/wait.h>

using messageloop::pumpFor;
using messageloop::pumpUntil;
using processcensus::childrenOf;
using processcensus::noChildrenLeft;
using processcensus::openDescriptors;
using qv::webview::WebBrowserComponent;

namespace
{
const char* const testPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><link rel="stylesheet" href="/css/style.css">
<script src="app.js?v=1"></script></head>
<body><div id="box">web view layer</div></body></html>)HTML";

const char* const testStyle = "html,body{margin:0}#box{background:rgb(10,200,120);color:#fff;"
                              "width:100vw;height:100vh;font:32px sans-serif}";

const char* const testScript = R"JS(
const backend = window.__JUCE__.backend;
backend.addEventListener('ping', (payload) => {
  fetch('missing.txt').then((response) => {
    backend.emitEvent('pong', {
      echo: payload,
      box: getComputedStyle(document.getElementById('box')).backgroundColor,
      href: location.href,
      missing: response.status
    });
  });
});
window.addEventListener('DOMContentLoaded', () => backend.emitEvent('ready', { text: 'wörld', n: 7, list: [1, 2, 3] }));
)JS";

qv::webview::Resource textResource(const char* text, const char* mimeType)
{
    const auto* bytes = reinterpret_cast<const std::byte*>(text);
    return {std::vector<std::byte>(bytes, bytes + std::strlen(text)), mimeType};
}

// Serves the test page and remembers which paths the view asked for (from the I/O thread).
struct TestSite
{
    std::mutex lock;
    std::vector<juce::String> requested;

    std::optional<qv::webview::Resource> serve(const juce::String& path)
    {
        {
            std::lock_guard guard(lock);
            requested.push_back(path);
        }
        if (path == "/")
            return textResource(testPage, "text/html; charset=utf-8");
        if (path == "/css/style.css")
            return textResource(testStyle, "text/css; charset=utf-8");
        if (path == "/app.js?v=1")
            return textResource(testScript, "text/javascript; charset=utf-8");
        return std::nullopt;
    }

    std::vector<juce::String> paths()
    {
        std::lock_guard guard(lock);
        return requested;
    }
};

// A top-level window holding one web browser component.
struct Window : juce::Component
{
    std::unique_ptr<WebBrowserComponent> browser;

    explicit Window(WebBrowserComponent::Options options)
    {
        browser = std::make_unique<WebBrowserComponent>(options);
        addAndMakeVisible(*browser);
        setBounds(40, 40, 480, 320);
        addToDesktop(0);
        setVisible(true);
    }
    ~Window() override { browser.reset(); }
    void resized() override { browser->setBounds(getLocalBounds()); }
};

class WebViewGui : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // Orphaned WebKit processes come back to us, so a leak shows up as a child of the test.
        processcensus::adoptOrphans();
    }

    BareDisplayAtoms atoms;
    juce::ScopedJuceInitialiser_GUI gui;
    TestSite site;
    std::vector<juce::var> readies, pongs;

    WebBrowserComponent::Options pageOptions()
    {
        return WebBrowserComponent::Options{}
            .withNativeIntegrationEnabled()
            .withResourceProvider([this](const juce::String& path) { return site.serve(path); })
            .withEventListener("ready", [this](juce::var payload) { readies.push_back(payload); })
            .withEventListener("pong", [this](juce::var payload) { pongs.push_back(payload); });
    }
};
} // namespace

TEST_F(WebViewGui, PageLoadsThroughTheSchemeAndEventsTravelBothWays)
{
    Window window(pageOptions());
    window.browser->goToURL(WebBrowserComponent::getResourceProviderRoot());
    ASSERT_TRUE(pumpUntil([&] { return !readies.empty(); })) << window.browser->getProblem();
    EXPECT_TRUE(window.browser->isPageWindowShown());

    const juce::var& ready = readies.front();
    EXPECT_EQ(ready["text"].toString(), juce::String(juce::CharPointer_UTF8("w\xc3\xb6rld")));
    EXPECT_EQ(static_cast<int>(ready["n"]), 7);
    ASSERT_TRUE(ready["list"].isArray());
    EXPECT_EQ(ready["list"].size(), 3);

    // While hidden nothing reaches the page; once shown again it does.
    window.browser->setVisible(false);
    window.browser->emitEventIfBrowserIsVisible("ping", juce::var("while hidden"));
    window.browser->setVisible(true);
    auto* payload = new juce::DynamicObject();
    payload->setProperty("text", juce::String(juce::CharPointer_UTF8("quote \" </script> \xc3\xbc \\ end")));
    payload->setProperty("level", 0.25);
    window.browser->emitEventIfBrowserIsVisible("ping", juce::var(payload));
    ASSERT_TRUE(pumpUntil([&] { return !pongs.empty(); }));
    pumpFor(300);
    ASSERT_EQ(pongs.size(), 1u) << "an event sent while hidden reached the page";

    const juce::var& pong = pongs.front();
    EXPECT_EQ(pong["echo"]["text"].toString(),
              juce::String(juce::CharPointer_UTF8("quote \" </script> \xc3\xbc \\ end")));
    EXPECT_DOUBLE_EQ(static_cast<double>(pong["echo"]["level"]), 0.25);
    EXPECT_EQ(pong["box"].toString(), "rgb(10, 200, 120)") << "the stylesheet did not load";
    EXPECT_TRUE(pong["href"].toString().startsWith(WebBrowserComponent::getResourceProviderRoot()));
    EXPECT_EQ(static_cast<int>(pong["missing"]), 404);

    const auto paths = site.paths();
    for (const char* expected : {"/", "/css/style.css", "/app.js?v=1", "/missing.txt"})
        EXPECT_NE(std::find(paths.begin(), paths.end(), juce::String(expected)), paths.end()) << expected;

    // The screen shows the page: the middle of the window has the page's colour.
    pumpFor(500);
    const auto bounds = window.getScreenBounds();
    const juce::File shot("/work/main/artifacts/webview.png");
    shot.getParentDirectory().createDirectory();
    shot.deleteFile();
    juce::ChildProcess grab;
    ASSERT_TRUE(grab.start(
        juce::StringArray{"import", "-window", "root", "-crop",
                          juce::String(bounds.getWidth()) + "x" + juce::String(bounds.getHeight()) + "+" +
                              juce::String(bounds.getX()) + "+" + juce::String(bounds.getY()),
                          "+repage", shot.getFullPathName()}));
    grab.waitForProcessToFinish(20000);
    const juce::Image image = juce::ImageFileFormat::loadFrom(shot);
    ASSERT_TRUE(image.isValid()) << "no screenshot at " << shot.getFullPathName();
    const juce::Colour middle = image.getPixelAt(image.getWidth() / 2, image.getHeight() * 3 / 4);
    EXPECT_EQ(middle.getRed(), 10);
    EXPECT_EQ(middle.getGreen(), 200);
    EXPECT_EQ(middle.getBlue(), 120);
}

TEST_F(WebViewGui, OpeningAndClosingLeavesNoProcessesOrDescriptorsBehind)
{
    const auto openAndClose = [&]
    {
        readies.clear();
        Window window(pageOptions());
        window.browser->goToURL(WebBrowserComponent::getResourceProviderRoot());
        return pumpUntil([&] { return !readies.empty() && window.browser->isPageWindowShown(); });
    };
    // The first round opens the display connection and other once-only descriptors.
    ASSERT_TRUE(openAndClose());
    ASSERT_TRUE(pumpUntil(noChildrenLeft, 10000));
    const int descriptorsBefore = openDescriptors();

    for (int round = 0; round < 20; ++round)
        ASSERT_TRUE(openAndClose()) << "round " << round;

    EXPECT_TRUE(pumpUntil(noChildrenLeft, 10000)) << "processes left: " << childrenOf(::getpid()).size();
    EXPECT_EQ(openDescriptors(), descriptorsBefore);
}

TEST_F(WebViewGui, AMissingHelperSaysSoInPlainWords)
{
    Window window(pageOptions().withHelperExecutable(juce::File("/nonexistent/brelo-webview-helper")));
    window.browser->goToURL(WebBrowserComponent::getResourceProviderRoot());
    window.browser->emitEventIfBrowserIsVisible("ping", juce::var(1));
    pumpFor(200);
    EXPECT_TRUE(window.browser->getProblem().contains("could not be started"));
    EXPECT_FALSE(window.browser->isPageWindowShown());

    // The words are drawn: the component is not a plain background.
    const juce::Image drawn = window.browser->createComponentSnapshot(window.browser->getLocalBounds());
    const juce::Colour background = drawn.getPixelAt(0, 0);
    bool hasText = false;
    for (int y = 0; y < drawn.getHeight() && !hasText; ++y)
        for (int x = 0; x < drawn.getWidth() && !hasText; ++x)
            hasText = drawn.getPixelAt(x, y) != background;
    EXPECT_TRUE(hasText);
}

TEST_F(WebViewGui, AHelperThatDiesLeavesAMessageNotAHang)
{
    Window window(pageOptions());
    window.browser->goToURL(WebBrowserComponent::getResourceProviderRoot());
    ASSERT_TRUE(pumpUntil([&] { return !readies.empty(); })) << window.browser->getProblem();
    pid_t helper = 0;
    for (pid_t child : childrenOf(::getpid()))
        if (juce::File("/proc/" + juce::String(child) + "/comm")
                .loadFileAsString()
                .startsWith("brelo-webview"))
            helper = child;
    ASSERT_NE(helper, 0);
    ::kill(helper, SIGKILL);
    ASSERT_TRUE(pumpUntil([&] { return window.browser->getProblem().isNotEmpty(); }, 10000));
    EXPECT_TRUE(window.browser->getProblem().contains("stopped unexpectedly"));
    EXPECT_FALSE(window.browser->isPageWindowShown());
    window.browser->emitEventIfBrowserIsVisible("ping", juce::var(1));
}
