/*
 * Shows the front end in a WebKitGTK view inside one GTK window and carries messages between the
 * page and the host. Pages and assets are served through a custom URI scheme. A page message
 * enters at on_script_message and goes to the command handler; its answer, like an emitted event,
 * is queued by post_to_page and handed to the page by drain_outgoing on the main thread. GtkShell
 * and its callbacks share one State, whose queue is guarded by a mutex while the widgets belong to
 * the main thread. run blocks until the main loop is told to quit.
 */
#include "shell/gtk_shell.hpp"

#include "shell/bridge_scripts.hpp"
#include "shell/gtk_file_dialogs.hpp"
#include "shell/browser_shell.hpp"
#include "shell/page_bridge.hpp"

#include "wirebench/core/json/write.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <fmt/format.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <mutex>

namespace wb::desktop {

namespace {

// The slash after the origin matters: without it, a different origin that merely begins with the
// same text would pass. Null is refused.
bool is_app_uri(const char* uri) {
    if (uri == nullptr) return false;
    const std::string_view text(uri);
    return text == kAppOrigin || text.starts_with(fmt::format("{}/", kAppOrigin));
}

// One message waiting for the page. The page number is compared for answers only; events go to
// whichever page is committed when the queue is drained.
struct Outgoing {
    std::string text;
    bool is_event = false;
    std::uint64_t page = 0;  // the page an answer belongs to
};

}  // namespace

// Held through shared_ptr by the shell, by the signal and scheme callbacks and by answers still
// being worked out, so a late answer finds a live object even after run has returned or the shell
// is gone.
struct GtkShell::State {
    GtkShellOptions options;
    CommandHandler handler;
    AssetLookup assets;
    EmitFailures failures;
    std::atomic<std::uint64_t> refused_navigations{0};

    // Main thread only.
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    std::uint64_t page = 0;        // counts committed pages; answers for an older page are dropped
    bool page_committed = false;   // events are delivered only to a page that has the bridge
    bool first_load_done = false;

    std::mutex mutex;  // guards the rest
    bool running = false;
    bool drain_scheduled = false;
    std::deque<Outgoing> outgoing;
    std::uint64_t page_seen = 0;  // copy of page for other threads
};

namespace {

using StatePtr = std::shared_ptr<GtkShell::State>;

// GLib hands an idle callback's data to the main thread under its own lock, which the thread
// sanitizer cannot see (GLib is not instrumented): these two marks tell it about that hand-off.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define WB_TSAN_HANDOFF 1
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#endif
#endif

// Marks what this thread wrote so far as visible to the thread that calls taken_over with the same
// address. Both do nothing in a build without the thread sanitizer.
void handed_off(void* data) {
#ifdef WB_TSAN_HANDOFF
    __tsan_release(data);
#else
    (void)data;
#endif
}

void taken_over(void* data) {
#ifdef WB_TSAN_HANDOFF
    __tsan_acquire(data);
#else
    (void)data;
#endif
}

gboolean drain_outgoing(gpointer data);

// Queues a message from whatever thread produced it and makes sure one drain is pending. Three
// messages posted before the main loop gets its turn cause one idle callback and one script with
// three deliveries. Outside the running phase of run the message is discarded.
void post_to_page(const StatePtr& st, Outgoing message) {
    std::lock_guard lock(st->mutex);
    if (!st->running) return;
    st->outgoing.push_back(std::move(message));
    if (st->drain_scheduled) return;
    st->drain_scheduled = true;
    auto* data = new StatePtr(st);
    // Must come before g_idle_add_full: from then on the main thread may run the callback and
    // delete data at once.
    handed_off(data);
    g_idle_add_full(G_PRIORITY_DEFAULT, drain_outgoing, data, [](gpointer p) { delete static_cast<StatePtr*>(p); });
}

// Travels with one script evaluation so that on_evaluated, which frees it, knows how many events
// were lost if the script fails.
struct Batch {
    StatePtr state;
    std::uint64_t events = 0;
};

void on_evaluated(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Batch> batch(static_cast<Batch*>(data));
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
    // The finish call returns a reference we own, although the result itself is of no interest.
    if (value != nullptr) g_object_unref(value);
    if (error == nullptr) return;
    // The messages went out as one script, so an error is charged to all events in it. Answers in
    // the same script are not counted.
    if (batch->events > 0) batch->state->failures.record(error->message, batch->events);
    g_error_free(error);
}

// On the main thread: hands everything queued so far to the page as one script, in order.
gboolean drain_outgoing(gpointer data) {
    taken_over(data);
    const StatePtr st = *static_cast<StatePtr*>(data);
    std::deque<Outgoing> messages;
    {
        std::lock_guard lock(st->mutex);
        // Cleared under the same lock that empties the queue: a message posted after this point
        // schedules a new drain, and one posted before it is in this batch. Clearing it later
        // could leave a message queued with no drain to fetch it.
        st->drain_scheduled = false;
        messages.swap(st->outgoing);
    }
    // run resets view once the loop has ended, so a drain that was still pending then drops its
    // messages here.
    if (st->view == nullptr) return G_SOURCE_REMOVE;
    std::string script;
    std::uint64_t events = 0;
    for (const auto& m : messages) {
        if (m.is_event) {
            // Before the first page has its bridge there is nobody to listen yet.
            if (!st->page_committed) continue;
            ++events;
        } else if (m.page != st->page) {
            continue;  // the page that asked is gone
        }
        script += "window.__wirebench_deliver(";
        // Written as a quoted JSON string, so the message reaches the page as one string argument
        // and its content cannot break the script.
        json::append_string(script, m.text);
        script += ");\n";
    }
    if (script.empty()) return G_SOURCE_REMOVE;
    webkit_web_view_evaluate_javascript(st->view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, on_evaluated, new Batch{st, events});
    return G_SOURCE_REMOVE;
}

// Entry point for commands from the page. The value belongs to the result and is not released
// here, while the text converted from it is ours to free. Messages that are not strings are
// ignored.
void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    const StatePtr st = *static_cast<StatePtr*>(data);
    // Only our own page may call commands; navigation elsewhere is refused, this holds the line
    // should a foreign document ever end up in the view.
    if (st->view == nullptr || !is_app_uri(webkit_web_view_get_uri(st->view))) return;
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(value)) return;
    gchar* text = jsc_value_to_string(value);
    const std::string message(text);
    g_free(text);
    // Taken now, not when the answer is ready. If page 1 asks and a reload commits page 2 first,
    // the answer still carries 1 and drain_outgoing drops it instead of giving it to a page that
    // never asked.
    const std::uint64_t page = st->page;
    handle_page_message(st->handler, message, [st, page](std::string answer) {
        post_to_page(st, Outgoing{std::move(answer), false, page});
    });
}

// Keeps the view on the app's own origin. Returning TRUE tells WebKit the decision has been made;
// FALSE leaves it to the default handling. Requests for a new window are refused whatever their
// address, even one of our own.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
    const StatePtr& st = *static_cast<StatePtr*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        ++st->refused_navigations;
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (!is_app_uri(uri)) {
            ++st->refused_navigations;
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
    }
    return FALSE;
}

// Returning null tells WebKit that no new view is made, which backs up the refusal of new windows
// in on_decide_policy.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// Tracks which document the view holds. Between the start of a load and its commit, events are
// skipped, because the old page is going and the new one has no bridge yet. The commit raises the
// page number, which makes outstanding answers stale. on_page_loaded runs for the first finished
// load only, not for reloads.
void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    const StatePtr st = *static_cast<StatePtr*>(data);
    if (event == WEBKIT_LOAD_STARTED) {
        st->page_committed = false;
    } else if (event == WEBKIT_LOAD_COMMITTED) {
        ++st->page;
        st->page_committed = true;
    } else if (event == WEBKIT_LOAD_FINISHED && !st->first_load_done) {
        st->first_load_done = true;
        if (st->options.on_page_loaded) st->options.on_page_loaded();
    }
}

void finish_not_found(WebKitURISchemeRequest* request) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

// Answers a request for the app scheme with the bridge script, an asset or a not-found error. An
// empty path and / both mean /index.html. The bridge path is checked first, so an asset of the
// same name would never be served.
void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    const StatePtr st = *static_cast<StatePtr*>(data);
    if (!is_app_uri(webkit_uri_scheme_request_get_uri(request))) {
        finish_not_found(request);
        return;
    }
    const char* raw_path = webkit_uri_scheme_request_get_path(request);
    std::string_view path = raw_path != nullptr ? std::string_view(raw_path) : std::string_view();
    if (path.empty() || path == "/") path = "/index.html";

    auto* body = new std::string;
    std::string content_type;
    if (path == kBridgeScriptPath) {
        *body = window_bridge_script();
        content_type = kBridgeContentType;
    } else {
        auto asset = st->assets ? st->assets(path) : std::nullopt;
        if (!asset) {
            delete body;
            finish_not_found(request);
            return;
        }
        body->assign(asset->bytes.begin(), asset->bytes.end());
        content_type = asset->content_type;
    }

    const auto size = static_cast<gint64>(body->size());
    // From here the GBytes owns body and deletes it when its last reference goes, so the content
    // is served without another copy. The size had to be read beforehand or from a body known to
    // be alive.
    GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                               [](gpointer p) { delete static_cast<std::string*>(p); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
    // The whole type, so a charset parameter decides how scripts and pages are decoded.
    webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", content_type.c_str());
    soup_message_headers_append(headers, "Content-Security-Policy", std::string(kContentSecurityPolicy).c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    // These drop only our own references; WebKit keeps what it needs until the response has been
    // read.
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// Removes itself after one run, so each call to stop quits the loop once.
gboolean quit_main_loop(gpointer) {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
}

// Runs from the main loop, not inside the signal handler itself, so calling GTK is allowed. The
// source stays installed because run removes it by its id afterwards.
gboolean on_unix_signal(gpointer) {
    gtk_main_quit();
    return G_SOURCE_CONTINUE;
}

// Frees the StatePtr given to a signal connection when GLib drops that connection; each connection
// owns its own copy.
void delete_state(gpointer p, GClosure*) { delete static_cast<StatePtr*>(p); }

}  // namespace

GtkShell::GtkShell(GtkShellOptions options) : state_(std::make_shared<State>()) {
    state_->options = std::move(options);
}

GtkShell::~GtkShell() = default;

// Also initialises GTK when a display can be opened; the second gtk_init_check in run does no
// harm.
bool GtkShell::display_available() { return gtk_init_check(nullptr, nullptr) != FALSE; }

// Builds the window, runs the main loop and takes everything down again, all on the calling
// thread, which becomes the GTK main thread. An error is returned only before any widget exists:
// when the display cannot be opened or the setup fails.
std::expected<void, std::string> GtkShell::run(ShellConfig config) {
    const StatePtr st = state_;
    if (st->options.test_run && ::geteuid() == 0) {
        // Test runs as root in a container: the web process's sandbox cannot set up its
        // namespaces there.
        ::setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
    }
    if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(std::string("cannot open the display"));

    st->assets = std::move(config.assets);
    if (config.setup) {
        // Runs before running is set, so events emitted during setup are discarded.
        auto handler = config.setup(*this);
        if (!handler) return std::unexpected(handler.error());
        st->handler = std::move(*handler);
    }

    // An ephemeral context keeps website data in memory only, so a test run neither finds nor
    // leaves any on disk.
    WebKitWebContext* context =
        st->options.test_run ? webkit_web_context_new_ephemeral() : webkit_web_context_new();
    // The web process runs in its bubblewrap sandbox (test runs as root switch it off through
    // the environment above).
    webkit_web_context_set_sandbox_enabled(context, TRUE);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    // The scheme is passed as a C string, so kAppScheme has to be null-terminated. Registering it
    // as secure keeps the page from being treated as an insecure origin.
    webkit_security_manager_register_uri_scheme_as_secure(security, kAppScheme.data());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAppScheme.data());
    webkit_web_context_register_uri_scheme(context, kAppScheme.data(), on_scheme_request, new StatePtr(st),
                                           [](gpointer p) { delete static_cast<StatePtr*>(p); });

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // The bridge is in place before any script of the page runs; the page's own
    // <script src="/__wirebench/bridge.js"> then finds it installed.
    WebKitUserScript* bridge = webkit_user_script_new(window_bridge_script().data(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, bridge);
    webkit_user_script_unref(bridge);
    // Connected before the handler is registered, so no message can arrive without a receiver. The
    // signal detail after the colons must match the name registered below.
    g_signal_connect_data(content, "script-message-received::wirebench", G_CALLBACK(on_script_message),
                          new StatePtr(st), delete_state, GConnectFlags(0));
    webkit_user_content_manager_register_script_message_handler(content, "wirebench");

    GtkWidget* view_widget = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                                     "user-content-manager", content, nullptr));
    // The view holds its own references to both objects by now, so ours can go.
    g_object_unref(content);
    g_object_unref(context);
    st->view = WEBKIT_WEB_VIEW(view_widget);
    WebKitSettings* settings = webkit_web_view_get_settings(st->view);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    g_signal_connect_data(view_widget, "decide-policy", G_CALLBACK(on_decide_policy), new StatePtr(st),
                          delete_state, GConnectFlags(0));
    g_signal_connect_data(view_widget, "create", G_CALLBACK(on_create), nullptr, nullptr, GConnectFlags(0));
    g_signal_connect_data(view_widget, "load-changed", G_CALLBACK(on_load_changed), new StatePtr(st), delete_state,
                          GConnectFlags(0));

    st->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(st->window), config.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(st->window), config.width, config.height);
    gtk_container_add(GTK_CONTAINER(st->window), view_widget);
    // Closing the window ends the main loop and with it run.
    g_signal_connect(st->window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) { gtk_main_quit(); }), nullptr);

    {
        // Opens the queue before the page is loaded, so the first command's answer is not
        // discarded.
        std::lock_guard lock(st->mutex);
        st->running = true;
    }
    const guint sigint = g_unix_signal_add(SIGINT, on_unix_signal, nullptr);
    const guint sigterm = g_unix_signal_add(SIGTERM, on_unix_signal, nullptr);

    // Installed before the page loads, so its first command can already open a dialog, and removed
    // after the loop, when GTK callbacks no longer run regularly.
    if (st->options.native_dialogs) set_file_dialog_provider(std::make_shared<GtkFileDialogs>());
    webkit_web_view_load_uri(st->view, fmt::format("{}/index.html", kAppOrigin).c_str());
    gtk_widget_show_all(st->window);
    gtk_main();

    if (st->options.native_dialogs) set_file_dialog_provider(nullptr);
    g_source_remove(sigint);
    g_source_remove(sigterm);
    {
        // Closing and emptying the queue under one lock means no other thread can slip a message
        // in between; later posts return at once.
        std::lock_guard lock(st->mutex);
        st->running = false;
        st->outgoing.clear();
    }
    // Callbacks still pending see the null view and do nothing, as do save_snapshot and run_script
    // from here on.
    st->view = nullptr;
    if (st->window != nullptr && GTK_IS_WIDGET(st->window)) {
        GtkWidget* window = st->window;
        st->window = nullptr;
        // The destroy handler was connected with null data, so this removes it; otherwise
        // destroying the window below would call gtk_main_quit with no loop running.
        g_signal_handlers_disconnect_by_data(window, nullptr);
        gtk_widget_destroy(window);
    }
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
    return {};
}

// Returns once the event is queued; delivery happens later on the main thread, and only if a page
// is committed then.
void GtkShell::emit(std::string_view event, std::string_view payload_json) {
    post_to_page(state_, Outgoing{event_message(event, payload_json), true, 0});
}

// Goes through the main loop, so another thread may call it without touching GTK itself.
void GtkShell::stop() { g_idle_add(quit_main_loop, nullptr); }

// Main thread only, as it reads view. Writes the visible part of the page as a PNG file and
// reports through done: at once with false when there is no view, otherwise after WebKit has made
// the picture. A failed snapshot and a failed write both give false. Pending carries the path and
// the callback until then and is freed by the callback that uses it.
void GtkShell::save_snapshot(std::string path, std::function<void(bool ok)> done) {
    struct Pending {
        std::string path;
        std::function<void(bool)> done;
    };
    if (state_->view == nullptr) {
        done(false);
        return;
    }
    webkit_web_view_get_snapshot(
        state_->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
            GError* error = nullptr;
            cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
            bool ok = false;
            if (surface != nullptr) {
                ok = cairo_surface_write_to_png(surface, pending->path.c_str()) == CAIRO_STATUS_SUCCESS;
                cairo_surface_destroy(surface);
            }
            if (error != nullptr) g_error_free(error);
            pending->done(ok);
        },
        new Pending{std::move(path), std::move(done)});
}

// Main thread only. No completion callback is given, so a script that fails is neither reported
// nor counted in emit_failures; without a view the script is dropped.
void GtkShell::run_script(std::string script) {
    if (state_->view == nullptr) return;
    webkit_web_view_evaluate_javascript(state_->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

std::uint64_t GtkShell::emit_failures() const { return state_->failures.total(); }

std::uint64_t GtkShell::refused_navigations() const { return state_->refused_navigations.load(); }

}  // namespace wb::desktop
