// The web view helper: a GtkPlug holding a WebKitGTK 4.1 view, driven by the plug-in over the socket
// it finds as a file descriptor. It lives in its own process so that the host never loads GTK or
// WebKit, and it ends as soon as the plug-in closes the socket or dies.
#include "editor/webview/PageEvents.h"
#include "editor/webview/WebViewFrames.h"
#include "editor/webview/helper/BackendScript.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <gtk/gtkx.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{
using namespace qv::webview;

constexpr const char* scheme = "brelo";

// With BRELO_WEBVIEW_TRACE naming a file, every frame that reaches the page or leaves it is appended
// there as one line, so tests of a plug-in loaded in a host can see the page's traffic: "queued" for
// an event as the plug-in sent it, "js" as it is handed to the page (after any coalescing) and
// "done" once the page's code for it has returned.
class Trace
{
public:
    Trace() : file(openFile()) {}
    ~Trace()
    {
        if (file != nullptr)
            std::fclose(file);
    }
    void line(const char* what, std::string_view text)
    {
        if (file == nullptr)
            return;
        const gint64 ms = g_get_monotonic_time() / 1000;
        std::fprintf(file, "%lld %s %.*s\n", static_cast<long long>(ms), what, static_cast<int>(text.size()),
                     text.data());
        std::fflush(file);
    }

private:
    static FILE* openFile()
    {
        const char* path = std::getenv("BRELO_WEBVIEW_TRACE");
        return path != nullptr && *path != '\0' ? std::fopen(path, "ae") : nullptr;
    }
    FILE* file;
};

struct Helper
{
    Trace trace;
    int fd = -1;
    std::string allowedOrigin;
    WebKitWebView* view = nullptr;
    FrameReader reader;
    uint32_t nextRequest = 1;
    std::map<uint32_t, WebKitURISchemeRequest*> requests;
    // Events wait here while the web process works through the one in flight, so a stalled page
    // makes them coalesce instead of piling up inside WebKit.
    PageEventQueue events;
    bool evaluating = false;
};

void deliverNextEvent(Helper& helper);

void onEventEvaluated(GObject* view, GAsyncResult* result, gpointer data)
{
    auto& helper = *static_cast<Helper*>(data);
    GError* error = nullptr;
    if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error))
        g_object_unref(value);
    if (error != nullptr)
        g_error_free(error); // a page without the backend object yet, or a listener that threw
    helper.trace.line("done", "");
    helper.evaluating = false;
    deliverNextEvent(helper);
}

void deliverNextEvent(Helper& helper)
{
    if (helper.evaluating)
        return;
    const auto next = helper.events.pop();
    if (!next)
        return;
    helper.evaluating = true;
    const std::string script = pageEventScript(*next);
    helper.trace.line("js", script);
    webkit_web_view_evaluate_javascript(helper.view, script.data(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, onEventEvaluated, &helper);
}

void sendFrame(Helper& helper, FrameKind kind, std::string_view payload)
{
    const std::string bytes = encodeFrame(kind, payload);
    size_t done = 0;
    while (done < bytes.size())
    {
        const ssize_t sent = ::send(helper.fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            _exit(0); // the plug-in has gone
        done += static_cast<size_t>(sent);
    }
}

void finishRequest(Helper& helper, const ResourceReply& reply)
{
    const auto found = helper.requests.find(reply.id);
    if (found == helper.requests.end())
        return;
    WebKitURISchemeRequest* request = found->second;
    helper.requests.erase(found);

    GBytes* bytes = g_bytes_new(reply.data.data(), reply.data.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(reply.data.size()));
    if (reply.found)
    {
        webkit_uri_scheme_response_set_content_type(response, reply.mimeType.c_str());
        webkit_uri_scheme_response_set_status(response, 200, nullptr);
    }
    else
    {
        webkit_uri_scheme_response_set_status(response, 404, "Not Found");
    }
    if (!helper.allowedOrigin.empty())
    {
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        soup_message_headers_append(headers, "Access-Control-Allow-Origin", helper.allowedOrigin.c_str());
        webkit_uri_scheme_response_set_http_headers(response, headers); // takes the headers
    }
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
    g_object_unref(request);
}

void handleFrame(Helper& helper, const Frame& frame)
{
    switch (frame.kind)
    {
    case FrameKind::navigate:
        webkit_web_view_load_uri(helper.view, frame.payload.c_str());
        break;
    case FrameKind::evaluate:
        helper.trace.line("js", frame.payload);
        webkit_web_view_evaluate_javascript(helper.view, frame.payload.data(),
                                            static_cast<gssize>(frame.payload.size()), nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
        break;
    case FrameKind::event:
        if (auto event = decodePageEvent(frame.payload))
        {
            helper.trace.line("queued", pageEventScript(*event));
            helper.events.push(std::move(*event));
            deliverNextEvent(helper);
        }
        break;
    case FrameKind::resourceReply:
        if (const auto reply = decodeResourceReply(frame.payload))
            finishRequest(helper, *reply);
        break;
    default:
        break;
    }
}

gboolean onSocket(gint fd, GIOCondition, gpointer data)
{
    auto& helper = *static_cast<Helper*>(data);
    char chunk[65536];
    const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
    if (got < 0 && (errno == EINTR || errno == EAGAIN))
        return G_SOURCE_CONTINUE;
    // End of stream: the editor closed. Leave at once; WebKit's own processes follow their socket.
    if (got <= 0)
        _exit(0);
    helper.reader.feed(chunk, static_cast<size_t>(got));
    while (const auto frame = helper.reader.next())
        handleFrame(helper, *frame);
    if (helper.reader.failed())
        _exit(3);
    return G_SOURCE_CONTINUE;
}

void onSchemeRequest(WebKitURISchemeRequest* request, gpointer data)
{
    auto& helper = *static_cast<Helper*>(data);
    const uint32_t id = helper.nextRequest++;
    helper.requests[id] = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request));
    sendFrame(helper, FrameKind::resourceRequest,
              encodeResourceRequest({id, webkit_uri_scheme_request_get_uri(request)}));
}

void onScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data)
{
    auto& helper = *static_cast<Helper*>(data);
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(value))
        return;
    gchar* text = jsc_value_to_string(value);
    helper.trace.line("page", text);
    sendFrame(helper, FrameKind::pageMessage, text);
    g_free(text);
}

void onWebProcessGone(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer)
{
    // Without its web process the view shows nothing; let the plug-in say so.
    _exit(4);
}

struct Arguments
{
    int fd = -1;
    long parent = 0;
    bool nativeIntegration = false;
    std::string allowedOrigin;
};

Arguments parseArguments(int argc, char** argv)
{
    Arguments args;
    for (int i = 1; i + 1 < argc; i += 2)
    {
        const std::string key = argv[i];
        const char* value = argv[i + 1];
        if (key == "--fd")
            args.fd = std::atoi(value);
        else if (key == "--parent")
            args.parent = std::atol(value);
        else if (key == "--native")
            args.nativeIntegration = std::strcmp(value, "1") == 0;
        else if (key == "--allow-origin")
            args.allowedOrigin = value;
    }
    return args;
}
} // namespace

int main(int argc, char** argv)
{
    const Arguments args = parseArguments(argc, argv);
    if (args.fd < 0 || ::fcntl(args.fd, F_GETFD) < 0)
        return 2;
    // Die with the host even if it never closes the socket; then check it did not die before this line.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (args.parent != 0 && ::getppid() != args.parent)
        return 0;
    ::fcntl(args.fd, F_SETFD, FD_CLOEXEC);
    std::signal(SIGPIPE, SIG_IGN);

    if (!gtk_init_check(&argc, &argv))
        return 5;

    Helper helper;
    helper.fd = args.fd;
    helper.allowedOrigin = args.allowedOrigin;

    WebKitWebContext* context = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(context, scheme, onSchemeRequest, &helper, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    if (args.nativeIntegration)
    {
        g_signal_connect(content, "script-message-received::brelo", G_CALLBACK(onScriptMessage), &helper);
        webkit_user_content_manager_register_script_message_handler(content, "brelo");
        WebKitUserScript* script =
            webkit_user_script_new(backendScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);
    }

    helper.view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
    WebKitSettings* settings = webkit_web_view_get_settings(helper.view);
    // Compositing inside an embedded plug window is unreliable on many X servers; the page is light.
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    g_signal_connect(helper.view, "web-process-terminated", G_CALLBACK(onWebProcessGone), nullptr);

    GtkWidget* plug = gtk_plug_new(0);
    gtk_container_add(GTK_CONTAINER(plug), GTK_WIDGET(helper.view));
    gtk_widget_show_all(plug);
    g_unix_fd_add(helper.fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), onSocket, &helper);

    const std::string plugId = std::to_string(gtk_plug_get_id(GTK_PLUG(plug)));
    helper.trace.line("plug", plugId);
    sendFrame(helper, FrameKind::plugWindow, plugId);
    gtk_main();
    return 0;
}
