// Opens one page in a WebKitGTK web view for the listening-page test: an optional script runs in the
// page before its own (as a browser test's init script), autoplay is allowed, and every 100 ms the
// page's test figures (window.breloListen) are printed as one line "stats JSON". A line
// "snapshot FILE.png" on stdin saves a picture of the page (then "snapshot done"). Quits when stdin
// closes (the test is done) or the page's process goes.
// usage: brelo-webkit-page URL [INIT_SCRIPT_FILE]
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

namespace
{
// Lives on main's stack and is handed to the callbacks as a raw pointer. They run inside gtk_main,
// which returns before it goes out of scope.
struct Runner
{
    WebKitWebView* view = nullptr; // main thread only, like everything here
    bool asking = false;           // a poll is under way
};

void onPolled(GObject* view, GAsyncResult* result, gpointer data)
{
    auto* runner = static_cast<Runner*>(data);
    // Cleared before the early return, or one failed poll would stop all later ones.
    runner->asking = false;
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
    if (!value)
    {
        // A null value means the script failed and the error is set. This round prints nothing and
        // the next tick asks again.
        g_error_free(error);
        return;
    }
    // Until the page sets its figures the script yields the text null, so "stats null" is printed,
    // which a reader must expect.
    if (jsc_value_is_string(value))
    {
        char* text = jsc_value_to_string(value);
        // endl flushes. Into a pipe the line would otherwise wait in the buffer and reach the test
        // late.
        std::cout << "stats " << text << std::endl;
        g_free(text);
    }
    g_object_unref(value);
}

// Evaluation is asynchronous, so at most one is under way: if the page takes 250 ms to answer, the
// ticks in between are skipped and do not queue up.
gboolean poll(gpointer data)
{
    auto* runner = static_cast<Runner*>(data);
    if (runner->asking)
        return G_SOURCE_CONTINUE;
    runner->asking = true;
    static const char script[] = "JSON.stringify(window.breloListen || null)";
    webkit_web_view_evaluate_javascript(runner->view, script, -1, nullptr, nullptr, nullptr, onPolled,
                                        runner);
    return G_SOURCE_CONTINUE;
}

void onSnapshot(GObject* view, GAsyncResult* result, gpointer data)
{
    // Takes over the string that onStdin allocated, so it is freed on each way out.
    std::unique_ptr<std::string> file(static_cast<std::string*>(data));
    GError* error = nullptr;
    cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), result, &error);
    if (!surface)
    {
        std::cout << "snapshot failed " << error->message << std::endl;
        g_error_free(error);
        return;
    }
    const bool written = cairo_surface_write_to_png(surface, file->c_str()) == CAIRO_STATUS_SUCCESS;
    cairo_surface_destroy(surface);
    std::cout << (written ? "snapshot done" : "snapshot failed to write") << std::endl;
}

gboolean onStdin(GIOChannel* channel, GIOCondition, gpointer data)
{
    auto* runner = static_cast<Runner*>(data);
    gchar* line = nullptr;
    gsize length = 0;
    // End of input and read errors both end the program; returning G_SOURCE_REMOVE also drops the
    // watch.
    if (g_io_channel_read_line(channel, &line, &length, nullptr, nullptr) != G_IO_STATUS_NORMAL)
    {
        gtk_main_quit();
        return G_SOURCE_REMOVE;
    }
    std::string text(line, length);
    g_free(line);
    // The line comes with its ending, which would otherwise become part of the file name.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    // The prefix is nine characters long, so "snapshot a.png" gives "a.png". Other lines are
    // ignored.
    if (text.starts_with("snapshot "))
        webkit_web_view_get_snapshot(runner->view, WEBKIT_SNAPSHOT_REGION_FULL_DOCUMENT,
                                     WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr, onSnapshot,
                                     new std::string(text.substr(9)));
    return G_SOURCE_CONTINUE;
}

void onGone(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer)
{
    std::cerr << "brelo-webkit-page: the web process ended\n";
    gtk_main_quit();
}
} // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
    {
        std::cerr << "usage: brelo-webkit-page URL [INIT_SCRIPT_FILE]\n";
        return 2;
    }
    // Unlike gtk_init, this returns on failure and does not end the program, so the message and
    // exit code are our own.
    if (!gtk_init_check(&argc, &argv))
    {
        std::cerr << "brelo-webkit-page: no display\n";
        return 1;
    }
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    if (argc > 2)
    {
        std::ifstream in(argv[2]);
        std::ostringstream text;
        text << in.rdbuf();
        WebKitUserScript* script =
            webkit_user_script_new(text.str().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        // The manager keeps its own reference, so ours is released right after.
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);
    }
    WebKitWebsitePolicies* policies =
        webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
    // Both properties can only be set at construction, which is why the view is made with
    // g_object_new.
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content,
                                              "website-policies", policies, nullptr));
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_media_playback_requires_user_gesture(settings, FALSE);
    webkit_settings_set_enable_webaudio(settings, TRUE);
    // The page's console output shares stdout with the answers, so a reader has to go by the
    // "stats" and "snapshot" prefixes.
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(onGone), nullptr);

    // Lays out and draws the page without showing a window; the size gives the page its viewport.
    GtkWidget* window = gtk_offscreen_window_new();
    gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show_all(window);

    Runner runner{view};
    webkit_web_view_load_uri(view, argv[1]);
    g_timeout_add(100, poll, &runner);
    GIOChannel* input = g_io_channel_unix_new(0);
    // Hang-up and error are watched as well, so a closed pipe wakes onStdin even with no data to
    // read.
    g_io_add_watch(input, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), onStdin, &runner);
    gtk_main();
    g_io_channel_unref(input);
    // Destroys the view along with the window; the references main still holds are released after
    // it.
    gtk_widget_destroy(window);
    g_object_unref(policies);
    g_object_unref(content);
    return 0;
}
