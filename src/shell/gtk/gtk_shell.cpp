// The shell on GTK 3 and WebKitGTK 4.1: one window "main" with a web view, the
// "app" scheme serving the embedded assets, the IPC bridge, and the native
// acts behind the plug-ins (shell/plugins.cpp holds their bodies).
#include "shell/gtk/gtk_shell.hpp"

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "host/assets.hpp"
#include "host/config.hpp"
#include "host/permissions.hpp"
#include "os/single_instance.hpp"
#include "shell/bridge_script.hpp"
#include "shell/gtk/main_loop.hpp"
#include "shell/gtk/tray_gtk.hpp"
#include "shell/ipc_router.hpp"
#include "shell/plugins.hpp"
#include "shell/scheme.hpp"
#include "shell/web_view_crashes.hpp"

namespace nimbolane::shell {
namespace {

// Declared ahead because a View points back to its shell, while the shell's own methods need the
// full View.
class GtkShell;

// The end of the session as this system says it: SIGTERM (a log-off, a
// shutdown, a service manager's stop) or SIGHUP (the terminal or session that
// started us went away). The handler only wakes a thread of our own; a
// handler is reset by exec, so the cores we start keep the default.
int g_session_end_pipe[2] = {-1, -1};
// Only write() is called, as it may be used inside a signal handler: printing, locking or a GTK
// call could deadlock with the code the signal interrupted. The byte's value means nothing; its
// arrival ends the read in watch_session_end.
extern "C" void on_session_end_signal(int) {
  char byte = 1;
  ssize_t written = ::write(g_session_end_pipe[1], &byte, 1);
  static_cast<void>(written);
}

// One web view and the window around it. Signal handlers hold a plain pointer to it as their data,
// so it lives behind a unique_ptr in views_ and keeps its address when that list grows. A closed
// view stays in the list with a null window, which is what other methods test before they touch
// the window.
struct View {
  GtkShell* shell;
  std::string label;
  // Two views may share a label, so the label alone could not tell their listeners apart.
  std::string page;  // unique per view: the key of its event listeners
  GtkWidget* window = nullptr;
  WebKitWebView* webview = nullptr;
  // Known only to the bridge injected into this view's top frame: a message
  // without it came from some other frame or page.
  std::string bridge_key = new_bridge_key();
  // The address of the page that is shown: set when a load commits, not when
  // one starts, so that a page is never judged by where it is going.
  std::string committed_uri;
  // The ends of the web view's process under this view's page.
  WebViewCrashes crashes;
  // The message shown in place of a page that kept ending, while it is shown.
  GtkWidget* failed_box = nullptr;
};

// One object in three roles: Shell runs the loop, AppHandle serves the program's code, and
// PluginHost serves the plug-ins. Widgets and views_ belong to the main loop. AppHandle calls that
// touch a window from another thread go there through run_on_main, while has_window and tray_by_id
// answer on the calling thread under handles_mu_. run fills spec_, ctx_ and web_context_ before it
// makes the first view, which reads all three.
class GtkShell final : public Shell, public AppHandle, public PluginHost {
 public:
  explicit GtkShell(GtkShellOptions options) : options_(std::move(options)) {}

  Fallible<void> run(ShellSpec spec, const AppContext& ctx) override;

  // AppHandle
  void emit(const std::string& event, const Json& payload) override {
    // The script is built on the calling thread, so the payload need not outlive the call. The
    // views are walked on the main loop, and a page that did not register for the event is passed
    // over.
    std::string script = event_script(event, payload);
    run_on_main([this, event, script] {
      for (auto& v : views_)
        if (listeners_.listens(v->page, event)) evaluate(*v, script);
    });
  }
  bool show_window(const std::string& label) override {
    return on_window(label, [](View& v) { gtk_widget_show(v.window); });
  }
  bool hide_window(const std::string& label) override {
    return on_window(label, [](View& v) { gtk_widget_hide(v.window); });
  }
  bool focus_window(const std::string& label) override {
    return on_window(label, [](View& v) { gtk_window_present(GTK_WINDOW(v.window)); });
  }
  bool unminimize_window(const std::string& label) override {
    return on_window(label, [](View& v) { gtk_window_deiconify(GTK_WINDOW(v.window)); });
  }
  // _Exit runs no static destructors and no exit handlers, so tasks on other threads do not lose
  // objects they still use. It need not flush the standard streams either, hence the two calls
  // before it. Inside this class a plain exit(...) means this method, not the C function.
  [[noreturn]] void exit(int code) override {
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(code);
  }
  // Looks in live_windows_ and not in views_, which is used without a lock on the main loop; this
  // may be asked from another thread.
  bool has_window(const std::string& label) override {
    std::lock_guard lk(handles_mu_);
    return live_windows_.count(label) > 0;
  }
  // The first entry is the path of the running program, or an empty string when the link cannot be
  // read; relaunch tests for that. The arguments after it are those given at start, without a
  // program name.
  std::vector<std::string> args() const override {
    std::vector<std::string> out;
    gchar* self = g_file_read_link("/proc/self/exe", nullptr);
    out.emplace_back(self ? self : "");
    g_free(self);
    out.insert(out.end(), options_.argv.begin(), options_.argv.end());
    return out;
  }
  ManagedTrayState* tray_state() override { return spec_.tray_state; }
  // Called on the main loop, like every GTK call that makes widgets.
  Fallible<TrayIcon*> create_tray_icon(TrayIconSpec spec) override {
    size_t count = 0;
    {
      // The lock covers the count alone. GtkTray::create runs without it, so a lookup from another
      // thread does not wait while the icon is made.
      std::lock_guard lk(handles_mu_);
      count = trays_.size();
    }
    // The item's name on the bus is the product's, in lower case.
    gchar* item = g_ascii_strdown(std::string(ctx_.config->product_name).c_str(), -1);
    // The first tray gets the number 1 and the next one 2. Trays are added on the main loop and
    // not taken out again, so a number is not given twice.
    auto made = GtkTray::create(*this, std::move(spec), std::to_string(count + 1), item, data_dir_ + "/tray");
    g_free(item);
    if (!made) return made.failure();
    std::lock_guard lk(handles_mu_);
    trays_.push_back(std::move(*made));
    // The pointer stays good while the shell lives: a growing list moves the unique_ptrs, not the
    // trays they own.
    return trays_.back().get();
  }
  TrayIcon* tray_by_id(const std::string& id) override {
    std::lock_guard lk(handles_mu_);
    for (auto& t : trays_)
      if (t->id() == id) return t.get();
    return nullptr;
  }

  // PluginHost, on the main loop like every plug-in call.
  bool is_maximized(const std::string& label) override {
    View* v = window_of(label);
    return v != nullptr && gtk_window_is_maximized(GTK_WINDOW(v->window));
  }
  void minimize(const std::string& label) override {
    if (View* v = window_of(label)) gtk_window_iconify(GTK_WINDOW(v->window));
  }
  void toggle_maximize(const std::string& label) override {
    if (View* v = window_of(label)) {
      GtkWindow* w = GTK_WINDOW(v->window);
      if (gtk_window_is_maximized(w))
        gtk_window_unmaximize(w);
      else
        gtk_window_maximize(w);
    }
  }
  // Takes the same path as the window's own close button, so the program's hook is asked first and
  // may keep the window.
  void request_close(const std::string& label) override {
    if (View* v = window_of(label)) close_requested(v);
  }
  Fallible<void> open_in_browser(const std::string& uri) override {
    GError* err = nullptr;
    if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &err)) return {};
    // Copied before the error is freed, because the message belongs to the error.
    std::string text = err ? err->message : "unknown error";
    if (err) g_error_free(err);
    return failure(text);
  }
  void show_message(const std::string& label, const MessageDialog& d, std::function<void(bool)> done) override;
  void show_file_dialog(const std::string& label, const FileDialog& d,
                        std::function<void(std::optional<std::vector<std::string>>)> done) override;
  Fallible<void> notify(const Notification& n) override;
  Fallible<void> relaunch() override;

 private:
  // The newest window of that label: a view made for automation shares the
  // label with the first, and it is the one being driven.
  View* window_of(const std::string& label) {
    // Searched from the back. With main#1 and main#2 both open, main#2 is found; once its window
    // is gone its pointer is null, and the search falls through to main#1.
    for (auto it = views_.rbegin(); it != views_.rend(); ++it)
      if ((*it)->label == label && (*it)->window) return it->get();
    return nullptr;
  }

  // Runs fn on every open window with this label. On the main loop it runs at once, and the result
  // says whether a window was found. From another thread the work is handed to run_on_main and the
  // result is true even when no window matches, so a caller there cannot take it as proof.
  bool on_window(const std::string& label, std::function<void(View&)> fn) {
    bool found = false;
    auto apply = [this, label, fn, &found] {
      for (auto& v : views_)
        if (v->label == label && v->window) {
          fn(*v);
          found = true;
        }
    };
    if (on_main_loop()) {
      apply();
      return found;
    }
    // Captures copies only, and leaves out found: that is a local of this call, and the work must
    // not depend on the call still being there.
    run_on_main([this, label, fn] {
      for (auto& v : views_)
        if (v->label == label && v->window) fn(*v);
    });
    return true;
  }

  // No callback is given, so neither the script's value nor an error it throws comes back here.
  static void evaluate(View& v, const std::string& script) {
    webkit_web_view_evaluate_javascript(v.webview, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }

  WebKitUserContentManager* make_content_manager(View* view);
  View* create_view(const std::string& label, bool automation);
  void handle_message(View* view, JSCValue* value, WebKitScriptMessageReply* reply);
  void frame_message(View* view, JSCValue* value);
  GtkWindow* parent_for(const std::string& label);
  void serve(WebKitURISchemeRequest* request);
  void close_requested(View* view);
  void watch_session_end();
  void web_process_ended(View* view, WebKitWebProcessTerminationReason reason);
  void show_page_failed(View* view);
  void restart_page(View* view);
  void load_page(View* view, const std::string& uri);
  std::string start_uri() const;

  GtkShellOptions options_;
  ShellSpec spec_;
  // config, assets and permissions are used without a null test, so all three must be set when run
  // is called.
  AppContext ctx_{};
  WebKitWebContext* web_context_ = nullptr;
  std::vector<std::unique_ptr<View>> views_;
  std::unique_ptr<IpcRouter> router_;
  // Kept for the whole run: it is the guard that makes this process the primary one, and it also
  // brings in later launches through listen.
  std::unique_ptr<os::SingleInstance> instance_;
  // Keyed by View::page, and told whenever a page commits or its process ends, because the
  // callbacks of the old page are gone then.
  EventListeners listeners_;
  GdkPixbuf* icon_ = nullptr;
  // Set by run before the guard is taken. The guard, the web view's storage and the tray's files
  // share this folder.
  std::string data_dir_;
  // Where the program was started from, read before anything could move it.
  std::string exe_path_;
  std::mutex handles_mu_;  // guards the two below, which other threads look up
  // A multiset, because a view made for automation has the same label as the first: when one of
  // the two windows closes, the label must still count as open.
  std::multiset<std::string> live_windows_;
  std::vector<std::unique_ptr<GtkTray>> trays_;
};

// Each view gets a manager of its own, since the injected script carries that view's key and the
// handlers carry that view's pointer. The caller owns the returned reference and lets it go once
// the web view holds one.
WebKitUserContentManager* GtkShell::make_content_manager(View* view) {
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  // Limits the script to pages of this origin. Together with the top-frame and document-start
  // settings, the bridge is there before the page's own scripts run, and an embedded frame does
  // not get it.
  const char* allow[] = {"app://localhost/*", nullptr};
  std::string bridge = bridge_script_with_key(view->bridge_key);
  WebKitUserScript* script =
      webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(ucm, script);
  webkit_user_script_unref(script);
  // The name must match messageHandlers.ipc in the bridge script. The form with a reply is used
  // because invoke waits for a promise to settle.
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "ipc", nullptr);
  // The title bar's drag region: no answer, and nothing a page could misuse
  // beyond moving or maximising its own window.
  webkit_user_content_manager_register_script_message_handler(ucm, "frame");
  g_signal_connect(ucm, "script-message-received::frame",
                   to_gcallback(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
                     auto* v = static_cast<View*>(data);
                     v->shell->frame_message(v, webkit_javascript_result_get_js_value(result));
                   }),
                   view);
  g_signal_connect(ucm, "script-message-with-reply-received::ipc",
                   to_gcallback(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer data) -> gboolean {
                     auto* v = static_cast<View*>(data);
                     v->shell->handle_message(v, value, reply);
                     // TRUE tells WebKit that the message is handled and that its answer comes
                     // through the reply object, possibly long after this handler has returned.
                     return TRUE;
                   }),
                   view);
  return ucm;
}

// Builds the web view, then its window, connects the handlers, and starts the load last, so the
// fields those handlers read are already set. run uses it for the first window, and an automation
// session for each view it asks for. The result is owned by views_; callers borrow it.
View* GtkShell::create_view(const std::string& label, bool automation) {
  const host::WindowConfig& w = ctx_.config->window;
  auto view = std::make_unique<View>();
  View* v = view.get();
  v->shell = this;
  v->label = label;
  // With no views yet, the label "main" gives "main#1", and the next one "main#2". Closed views
  // stay in the list, so a number does not come round again.
  v->page = fmt::format("{}#{}", label, views_.size() + 1);

  WebKitUserContentManager* ucm = make_content_manager(v);
  // Made with g_object_new because the context, the content manager and the automation flag can be
  // set only while the web view is being constructed.
  v->webview = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "user-content-manager",
                                            ucm, "is-controlled-by-automation", automation ? TRUE : FALSE, nullptr));
  // The web view holds its own reference to the manager, so the one from make_content_manager is
  // given up here.
  g_object_unref(ucm);
  g_signal_connect(v->webview, "load-changed",
                   to_gcallback(+[](WebKitWebView* webview, WebKitLoadEvent event, gpointer data) {
                     auto* view_ = static_cast<View*>(data);
                     // Commit is the moment the new document takes the old one's place. Acting on
                     // an earlier event would credit the page still shown with the address of the
                     // next one.
                     if (event != WEBKIT_LOAD_COMMITTED) return;
                     const char* uri = webkit_web_view_get_uri(webview);
                     view_->committed_uri = uri ? uri : "";
                     view_->shell->listeners_.page_loaded(view_->page);
                   }),
                   v);
  // Nothing but the program's own pages loads, in the main frame or in any
  // other; a web link the user follows goes to the browser.
  g_signal_connect(v->webview, "decide-policy",
                   to_gcallback(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                    gpointer data) -> gboolean {
                     // FALSE leaves other decisions, such as what to do with a response, to
                     // WebKit's default.
                     if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
                         type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
                       return FALSE;
                     auto* view_ = static_cast<View*>(data);
                     WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
                         WEBKIT_NAVIGATION_POLICY_DECISION(decision));
                     const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
                     // The verdict is also told whether a user's gesture led here, so it can tell
                     // a link that was followed from a navigation that a script began.
                     Navigation verdict = navigation_verdict(uri ? uri : "", webkit_navigation_action_is_user_gesture(action));
                     // A new window is never made: ours load in place.
                     if (verdict == Navigation::Load && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
                       webkit_policy_decision_use(decision);
                       return TRUE;
                     }
                     webkit_policy_decision_ignore(decision);
                     if (verdict == Navigation::OpenInBrowser) (void)view_->shell->open_in_browser(uri);
                     return TRUE;
                   }),
                   v);

  // A page whose process ended is a frozen picture: nothing the user clicks
  // reaches anything. It is loaded again and adopts the connection as at start.
  g_signal_connect(v->webview, "web-process-terminated",
                   to_gcallback(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
                     auto* view_ = static_cast<View*>(data);
                     view_->shell->web_process_ended(view_, reason);
                   }),
                   v);

  // The page's "Paste from clipboard" reads the clipboard, which the web
  // view refuses unless it is granted. Only a committed page of ours gets it;
  // every other permission a page asks for stays refused.
  g_signal_connect(v->webview, "permission-request",
                   to_gcallback(+[](WebKitWebView*, WebKitPermissionRequest* request, gpointer data) -> gboolean {
                     auto* view_ = static_cast<View*>(data);
                     if (WEBKIT_IS_CLIPBOARD_PERMISSION_REQUEST(request) && is_local_origin(view_->committed_uri))
                       webkit_permission_request_allow(request);
                     else
                       webkit_permission_request_deny(request);
                     return TRUE;
                   }),
                   v);

  v->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(v->window);
  gtk_window_set_title(win, std::string(w.title).c_str());
  gtk_window_set_default_size(win, w.width, w.height);
  GdkGeometry hints{};
  hints.min_width = w.min_width;
  hints.min_height = w.min_height;
  // The mask names only the minimum size, so GTK does not read the other fields, which are zero.
  gtk_window_set_geometry_hints(win, nullptr, &hints, GDK_HINT_MIN_SIZE);
  if (w.center) gtk_window_set_position(win, GTK_WIN_POS_CENTER);
  gtk_window_set_decorated(win, w.decorations ? TRUE : FALSE);
  gtk_window_set_resizable(win, w.resizable ? TRUE : FALSE);
  gtk_window_set_deletable(win, w.closable ? TRUE : FALSE);
  if (icon_) gtk_window_set_icon(win, icon_);
  // The window takes over the web view's floating reference and owns it from here on. That is why
  // show_page_failed takes a reference of its own before it removes the web view.
  gtk_container_add(GTK_CONTAINER(v->window), GTK_WIDGET(v->webview));

  g_signal_connect(v->window, "delete-event", to_gcallback(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     auto* view_ = static_cast<View*>(data);
                     view_->shell->close_requested(view_);
                     return TRUE;  // the window is destroyed (or kept) by close_requested
                   }),
                   v);
  g_signal_connect(v->window, "configure-event",
                   to_gcallback(+[](GtkWidget*, GdkEventConfigure* e, gpointer data) -> gboolean {
                     auto* view_ = static_cast<View*>(data);
                     // GTK raises this signal for a move as well as for a change of size, so a
                     // page may get the same size several times. Returning FALSE lets GTK go on
                     // with its own handling.
                     view_->shell->emit("window://resize", Json{{"width", e->width}, {"height", e->height}});
                     return FALSE;
                   }),
                   v);
  g_signal_connect(v->window, "destroy", to_gcallback(+[](GtkWidget*, gpointer data) {
                     auto* view_ = static_cast<View*>(data);
                     GtkShell* self = view_->shell;
                     // Cleared first, because the hook below and the loops over views_ read a null
                     // window as closed.
                     view_->window = nullptr;
                     {
                       std::lock_guard lk(self->handles_mu_);
                       auto it = self->live_windows_.find(view_->label);
                       // Erased by iterator, which takes out one entry; erasing by label would
                       // also drop a second window that shares it.
                       if (it != self->live_windows_.end()) self->live_windows_.erase(it);
                     }
                     // The lock has been released by now, so the hook may call has_window or
                     // tray_by_id, which take the same mutex.
                     WindowEvent ev{WindowEvent::Kind::Destroyed, view_->label};
                     if (self->spec_.on_window_event) self->spec_.on_window_event(*self, ev);
                     bool any = false;
                     for (auto& other : self->views_)
                       if (other->window) any = true;
                     // With its last window gone the loop ends, and with it the process.
                     if (!any) gtk_main_quit();
                   }),
                   v);

  webkit_web_view_load_uri(v->webview, start_uri().c_str());
  if (w.visible) gtk_widget_show_all(v->window);
  if (w.focus) gtk_window_present(win);

  {
    std::lock_guard lk(handles_mu_);
    live_windows_.insert(label);
  }
  // Moving the unique_ptr leaves the View where it is, so v and the pointers held by the signal
  // handlers stay valid.
  views_.push_back(std::move(view));
  return v;
}

// The order is pipe, reading thread, signal handlers: a signal that reaches the handler always
// finds an open pipe. If the pipe cannot be made, no handler is installed and the two signals keep
// their default action, which ends the process.
void GtkShell::watch_session_end() {
  // Close-on-exec keeps both ends out of the programs that this process starts.
  if (::pipe2(g_session_end_pipe, O_CLOEXEC) != 0) {
    std::fprintf(stderr, "[Nimbolane] the end of the session cannot be heard: %s\n", std::strerror(errno));
    return;
  }
  std::thread([this] {
    char byte = 0;
    // Blocks until the handler's byte arrives. A read that a signal cut short brought no byte, so
    // it is tried again.
    while (::read(g_session_end_pipe[0], &byte, 1) < 0 && errno == EINTR) {
    }
    std::fprintf(stdout, "[Nimbolane] The session is ending: ending the cores and switching the proxy off\n");
    std::fflush(stdout);
    // Off the main loop: a command that holds the loop must not hold this.
    if (spec_.on_session_end) spec_.on_session_end(*this);
    // The hook has returned, so its work is done. The process ends from this thread, without
    // asking a main loop that may be busy.
    exit(0);
  }).detach();
  struct sigaction action {};
  action.sa_handler = on_session_end_signal;
  sigemptyset(&action.sa_mask);
  // Lets many system calls that the signal interrupts in other threads carry on, instead of
  // failing with EINTR in code that does not expect it.
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGHUP, &action, nullptr);
}

// The slash is put in here, so a configured url that began with one would give two in a row.
std::string GtkShell::start_uri() const { return fmt::format("{}/{}", kLocalOrigin, ctx_.config->window.url); }

void GtkShell::load_page(View* view, const std::string& uri) {
  webkit_web_view_load_uri(view->webview, uri.c_str());
}

// Either loads the page again or puts up the failure message, as the view's crash record decides.
// The address to return to is worked out first, because committed_uri is its only record and is
// cleared below. If the page had not committed, or was not one of ours, the start page is used.
void GtkShell::web_process_ended(View* view, WebKitWebProcessTerminationReason reason) {
  const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED                   ? "crashed"
                    : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "ran out of memory"
                                                                         : "was ended";
  // Where the user was, so that the page comes back there; only ours loads.
  std::string uri = is_local_origin(view->committed_uri) ? view->committed_uri : start_uri();
  // The page and its listeners are gone; until the next page commits, no
  // message counts as the program's own.
  listeners_.page_loaded(view->page);
  view->committed_uri.clear();
  // The steady clock is used so that a change of the system time does not distort the gaps between
  // two ends.
  if (view->crashes.ended(std::chrono::steady_clock::now()) == WebViewCrashes::Answer::Reload) {
    std::fprintf(stderr, "[Nimbolane] the web view's process %s: loading the page again\n", why);
    load_page(view, uri);
    return;
  }
  std::fprintf(stderr, "[Nimbolane] the web view's process %s again: showing Restart\n", why);
  show_page_failed(view);
}

// Swaps the web view for a message and a Restart button. A call while the box is up does nothing,
// since the web view is already out of the window; so does a call after the window has gone.
void GtkShell::show_page_failed(View* view) {
  if (view->failed_box != nullptr || view->window == nullptr) return;
  // The web view stays ours while it is out of the window, to come back on Restart.
  g_object_ref(view->webview);
  gtk_container_remove(GTK_CONTAINER(view->window), GTK_WIDGET(view->webview));
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 16);
  gtk_widget_set_halign(box, GTK_ALIGN_CENTER);
  gtk_widget_set_valign(box, GTK_ALIGN_CENTER);
  GtkWidget* label = gtk_label_new(kWebViewFailedText);
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  gtk_label_set_max_width_chars(GTK_LABEL(label), 48);
  gtk_label_set_justify(GTK_LABEL(label), GTK_JUSTIFY_CENTER);
  GtkWidget* button = gtk_button_new_with_label(kWebViewRestartLabel);
  gtk_widget_set_halign(button, GTK_ALIGN_CENTER);
  gtk_box_pack_start(GTK_BOX(box), label, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), button, FALSE, FALSE, 0);
  g_signal_connect(button, "clicked", to_gcallback(+[](GtkButton*, gpointer data) {
                     auto* view_ = static_cast<View*>(data);
                     view_->shell->restart_page(view_);
                   }),
                   view);
  // A GtkWindow holds a single child, so the web view had to leave before the box could go in.
  gtk_container_add(GTK_CONTAINER(view->window), box);
  gtk_widget_show_all(box);
  // With the focus on the button, the keyboard alone is enough to restart.
  gtk_widget_grab_focus(button);
  // Marks the message as shown: show_page_failed returns early while this is set, and restart_page
  // while it is not.
  view->failed_box = box;
}

// Undoes show_page_failed. The box goes first, as the window has room for one child, and a call
// without a box or a window does nothing.
void GtkShell::restart_page(View* view) {
  if (view->failed_box == nullptr || view->window == nullptr) return;
  gtk_widget_destroy(view->failed_box);
  view->failed_box = nullptr;
  gtk_container_add(GTK_CONTAINER(view->window), GTK_WIDGET(view->webview));
  // Drops the reference taken in show_page_failed, and only now: the window has just taken its own
  // again, so the web view is not destroyed in between.
  g_object_unref(view->webview);
  gtk_widget_show(GTK_WIDGET(view->webview));
  view->crashes.restarted();
  std::fprintf(stderr, "[Nimbolane] Restart chosen: loading the page again\n");
  // Loads the start page and not the last address, since the page there may be the one that kept
  // ending.
  load_page(view, start_uri());
}

// Both the window's close button and a plug-in's request end up here. The hook answers through the
// event: handle_window_event in setup.cpp hides the window and sets prevent_close, so the window
// lives on. With no hook it is destroyed. The window is tested after the hook because the hook
// might have destroyed it.
void GtkShell::close_requested(View* view) {
  WindowEvent ev{WindowEvent::Kind::CloseRequested, view->label};
  if (spec_.on_window_event) spec_.on_window_event(*this, ev);
  if (!ev.prevent_close && view->window) gtk_widget_destroy(view->window);
}

// Turns one posted text into a request, decides whose request it is, and passes it to the router.
// The answer may come after this method has returned and from another thread, so nothing it needs
// may live on this stack.
void GtkShell::handle_message(View* view, JSCValue* value, WebKitScriptMessageReply* reply) {
  // This reference and the one on the context below keep both alive until the answer is given.
  // They are dropped together in the main-loop part of the answer.
  webkit_script_message_reply_ref(reply);
  JSCContext* jsctx = jsc_value_get_context(value);
  g_object_ref(jsctx);
  // Every answer, from whichever thread, is delivered once on the main loop.
  commands::Reply answer([reply, jsctx](bool ok, Json v) {
    // Made on the answering thread, so that a large result is not turned into text on the main
    // loop.
    std::string text = ok ? to_page_json(v) : rejection_text(v);
    run_on_main([reply, jsctx, ok, text] {
      // On success the bridge parses the text as JSON. On failure it throws the text as it stands,
      // so that text is meant to be read and is not JSON.
      if (ok) {
        JSCValue* js = jsc_value_new_string(jsctx, text.c_str());
        webkit_script_message_reply_return_value(reply, js);
        g_object_unref(js);
      } else {
        webkit_script_message_reply_return_error_message(reply, text.c_str());
      }
      webkit_script_message_reply_unref(reply);
      g_object_unref(jsctx);
    });
  });

  IpcRequest req;
  req.window_label = view->label;
  req.webview_label = view->label;
  req.page = view->page;
  char* raw = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
  // Parsing with exceptions off turns bad text into a discarded value, and a message that is not a
  // string becomes JSON null. Neither is an object, so both end in the rejection below.
  Json msg = raw ? Json::parse(raw, nullptr, false) : Json();
  g_free(raw);
  if (!msg.is_object() || !msg.contains("cmd") || !msg["cmd"].is_string()) {
    answer.reject(Json("malformed IPC message"));
    return;
  }
  // WebKitGTK does not say which frame sent a message; the key does: only
  // the bridge in the top frame of one of our pages holds it. The page shown
  // must be ours as well (an embedded frame or a page being navigated to has
  // no say in that).
  bool from_bridge = msg.contains("key") && msg["key"].is_string() &&
                     carries_bridge_key(msg["key"].get_ref<const std::string&>(), view->bridge_key);
  // Remote is the fallback. A missing key, a key of another type, a wrong key, or the time between
  // a process end and the next commit, when committed_uri is empty, all lead there.
  req.origin = from_bridge && is_local_origin(view->committed_uri) ? host::Origin::Local : host::Origin::Remote;
  req.cmd = msg["cmd"].get<std::string>();
  // A string in "bytes" wins over "args". This is the form the bridge uses for an ArrayBuffer or a
  // view of one, and the handler then gets raw bytes and not JSON.
  if (msg.contains("bytes") && msg["bytes"].is_string()) {
    gsize n = 0;
    guchar* data = g_base64_decode(msg["bytes"].get_ref<const std::string&>().c_str(), &n);
    // The length comes from the decoder, because the data may contain zero bytes and has no end
    // mark to search for.
    req.payload = commands::Bytes(data, data + n);
    g_free(data);
  } else {
    // A command sent without arguments gets an empty object, so a handler sees an object there and
    // not null.
    req.payload = msg.contains("args") ? msg["args"] : Json::object();
  }
  router_->handle(std::move(req), std::move(answer));
}

// Carries out what the title bar script asks for. Two words are known, "toggle-maximize" and
// "drag"; other text is ignored, and the page gets no answer in any case.
void GtkShell::frame_message(View* view, JSCValue* value) {
  const char* uri = webkit_web_view_get_uri(view->webview);
  if (uri == nullptr || !is_local_origin(uri) || view->window == nullptr || !jsc_value_is_string(value)) return;
  char* raw = jsc_value_to_string(value);
  std::string what = raw ? raw : "";
  g_free(raw);
  GtkWindow* win = GTK_WINDOW(view->window);
  if (what == "toggle-maximize") {
    if (gtk_window_is_maximized(win))
      gtk_window_unmaximize(win);
    else
      gtk_window_maximize(win);
  } else if (what == "drag") {
    // The message brings no coordinates, so the pointer is asked where it is now, in the screen
    // coordinates that a window move needs. Without a pointer device no move begins.
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(view->window));
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (pointer == nullptr) return;
    gint x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    // Button 1 is the left button in GTK. It is the same one the script checks as button 0, since
    // the page counts from zero.
    gtk_window_begin_move_drag(win, 1, x, y, GDK_CURRENT_TIME);
  }
}

// Null when no open window has the label; the dialog then opens without a parent.
GtkWindow* GtkShell::parent_for(const std::string& label) {
  View* v = window_of(label);
  return v ? GTK_WINDOW(v->window) : nullptr;
}

namespace {

// A dialog's completion, owned by the dialog and run once.
template <typename T>
struct Pending {
  // Whoever calls it empties it first or frees it right after, so the response handler and the
  // clean-up function cannot both deliver an answer.
  std::function<void(T)> done;
};

}  // namespace

// Returns as soon as the dialog is up; the choice comes later through done, on the main loop. An
// error or warning keeps its own icon even when it asks for confirmation, and the question icon is
// used for the remaining kinds.
void GtkShell::show_message(const std::string& label, const MessageDialog& d, std::function<void(bool)> done) {
  GtkMessageType type = d.kind == MessageDialog::Kind::Error     ? GTK_MESSAGE_ERROR
                        : d.kind == MessageDialog::Kind::Warning ? GTK_MESSAGE_WARNING
                        : d.confirm                              ? GTK_MESSAGE_QUESTION
                                                                 : GTK_MESSAGE_INFO;
  // The message is an argument to "%s" and not the format itself, so text such as "50% done"
  // appears as written.
  GtkWidget* dialog =
      gtk_message_dialog_new(parent_for(label), GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type,
                             GTK_BUTTONS_NONE, "%s", d.message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog),
                       d.title.empty() ? std::string(ctx_.config->product_name).c_str() : d.title.c_str());
  // Without confirm there is one button, but the box can still be dismissed another way, and done
  // then gets false.
  if (d.confirm)
    gtk_dialog_add_button(GTK_DIALOG(dialog), d.cancel_label.empty() ? "_Cancel" : d.cancel_label.c_str(),
                          GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(dialog), d.ok_label.empty() ? "_OK" : d.ok_label.c_str(), GTK_RESPONSE_OK);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  auto* pending = new Pending<bool>{std::move(done)};
  g_signal_connect_data(
      dialog, "response", to_gcallback(+[](GtkDialog* self, gint response, gpointer data) {
        auto* p = static_cast<Pending<bool>*>(data);
        // Taken out before the dialog is destroyed, because destroying it runs the clean-up
        // function, which frees p. On OK that function finds done empty and only deletes; the
        // answer true is then given from the local copy. Were done left in place, the clean-up
        // would report false first.
        auto done_ = std::exchange(p->done, nullptr);
        gtk_widget_destroy(GTK_WIDGET(self));
        // Only the OK response counts as yes. Cancel, Escape and closing the box all give false.
        if (done_) done_(response == GTK_RESPONSE_OK);
      }),
      pending,
      +[](gpointer data, GClosure*) {
        // A dialog destroyed without an answer (its window went) counts as declined.
        auto* p = static_cast<Pending<bool>*>(data);
        if (p->done) p->done(false);
        delete p;
      },
      GConnectFlags(0));
  gtk_window_present(GTK_WINDOW(dialog));
}

// Works like show_message, with the picked names as the answer. nullopt means that nothing was
// chosen, whether the user cancelled or the dialog was destroyed.
void GtkShell::show_file_dialog(const std::string& label, const FileDialog& d,
                                std::function<void(std::optional<std::vector<std::string>>)> done) {
  // save wins over directory when both are set, and multiple has no effect on a save.
  GtkFileChooserAction action = d.save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                : d.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                              : GTK_FILE_CHOOSER_ACTION_OPEN;
  const char* title = !d.title.empty() ? d.title.c_str() : d.save ? "Save File" : "Open File";
  GtkWidget* dialog = gtk_file_chooser_dialog_new(title, parent_for(label), action, "_Cancel", GTK_RESPONSE_CANCEL,
                                                  d.save ? "_Save" : "_Open", GTK_RESPONSE_ACCEPT, nullptr);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  // The answer is read as file names, so places that have no local path are left out of the
  // choice.
  gtk_file_chooser_set_local_only(chooser, TRUE);
  // The chooser itself asks before an existing file is picked, so the caller gets a name the user
  // has agreed to replace.
  if (d.save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  if (d.multiple && !d.save) gtk_file_chooser_set_select_multiple(chooser, TRUE);
  if (!d.default_path.empty()) {
    // For "/srv/out/a.json" the dialog starts in "/srv/out" and a save proposes "a.json". For a
    // bare "a.json" only the proposed name is used, and the folder is chosen below.
    gchar* base = g_path_get_basename(d.default_path.c_str());
    if (g_path_is_absolute(d.default_path.c_str())) {
      gchar* dir = g_path_get_dirname(d.default_path.c_str());
      gtk_file_chooser_set_current_folder(chooser, dir);
      g_free(dir);
    }
    if (d.save) gtk_file_chooser_set_current_name(chooser, base);
    g_free(base);
  }
  // Not the program's working folder: start where the user keeps their files.
  if (!g_path_is_absolute(d.default_path.c_str())) {
    // An empty default path is not absolute and comes here too. The lookup gives null when the
    // desktop names no documents folder, and the home folder stands in.
    const char* docs = g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS);
    gtk_file_chooser_set_current_folder(chooser, docs != nullptr ? docs : g_get_home_dir());
  }
  for (const auto& f : d.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const auto& ext : f.extensions) {
      // "json" becomes "*.json". A lone "*" stays as it is, because "*.*" would miss names without
      // a dot.
      std::string pattern = ext == "*" ? "*" : "*." + ext;
      gtk_file_filter_add_pattern(filter, pattern.c_str());
    }
    // The chooser takes ownership of the filter, so it is not freed here.
    gtk_file_chooser_add_filter(chooser, filter);
  }
  using Picked = std::optional<std::vector<std::string>>;
  auto* pending = new Pending<Picked>{std::move(done)};
  g_signal_connect_data(
      dialog, "response", to_gcallback(+[](GtkDialog* self, gint response, gpointer data) {
        auto* p = static_cast<Pending<Picked>*>(data);
        Picked picked;
        if (response == GTK_RESPONSE_ACCEPT) {
          // Makes the answer a list even before a name is in it, so an accepted dialog can be told
          // from a cancelled one, which leaves nullopt.
          picked.emplace();
          GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(self));
          for (GSList* it = files; it; it = it->next) {
            // File names are bytes on this system; the page reads UTF-8.
            gchar* utf8 = g_filename_to_utf8(static_cast<gchar*>(it->data), -1, nullptr, nullptr, nullptr);
            // A name that cannot be converted is left out and the others are still delivered.
            // g_free accepts the null pointer of that case.
            if (utf8) picked->emplace_back(utf8);
            g_free(utf8);
          }
          // Frees the names along with the list, since the caller owns both; the picked strings
          // are copies.
          g_slist_free_full(files, g_free);
        }
        // Emptied before the destroy for the same reason as in show_message: the clean-up function
        // would otherwise answer nullopt first and free p.
        auto done_ = std::exchange(p->done, nullptr);
        gtk_widget_destroy(GTK_WIDGET(self));
        if (done_) done_(std::move(picked));
      }),
      pending,
      +[](gpointer data, GClosure*) {
        auto* p = static_cast<Pending<Picked>*>(data);
        if (p->done) p->done(std::nullopt);
        delete p;
      },
      GConnectFlags(0));
  gtk_window_present(GTK_WINDOW(dialog));
}

// Success means that the request was handed to the session bus, not that anything was shown: no
// callback is given, so a refusal by the notification service goes unnoticed.
Fallible<void> GtkShell::notify(const Notification& n) {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (bus == nullptr) {
    std::string text = err ? err->message : "no session bus";
    if (err) g_error_free(err);
    return failure(text);
  }
  // The desktop's notification service shows it; its answer is not waited for.
  GVariantBuilder actions;
  // The type is spelled out because the array stays empty, and an empty array has no element from
  // which its type could be told. The same holds for hints.
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  std::string app = std::string(ctx_.config->product_name);
  // Building the value uses up both builders, so they need no clearing. The 0 means that no
  // earlier notification is replaced, and -1 leaves the time on screen to the service.
  g_dbus_connection_call(
      bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications", "Notify",
      g_variant_new("(susssasa{sv}i)", app.c_str(), 0u, "", n.title.c_str(), n.body.c_str(), &actions, &hints, -1),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr, nullptr);
  g_object_unref(bus);
  return {};
}

// Starts a second copy with the same arguments and leaves this process running; ending it is up to
// the caller. Success means that the new process was started, not that it has come up.
Fallible<void> GtkShell::relaunch() {
  std::vector<std::string> argv = args();
  if (argv.empty() || argv.front().empty()) return failure("the program's path is not known");
  // The path read at start is used, because the link changes once the file is gone: after an
  // update has replaced the program it would end in " (deleted)".
  argv.front() = exe_path_;
  // The guard is still ours until this process ends: the new one waits for it.
  if (!spec_.relaunch_arg.empty() && std::find(argv.begin() + 1, argv.end(), spec_.relaunch_arg) == argv.end())
    argv.push_back(spec_.relaunch_arg);
  // These pointers lead into the strings of argv, so argv must not change from here until the
  // spawn. The null at the end marks the end of the list.
  std::vector<char*> raw;
  for (auto& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  GError* err = nullptr;
  if (!g_spawn_async(nullptr, raw.data(), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, &err)) {
    std::string text = err ? err->message : "unknown error";
    if (err) g_error_free(err);
    return failure(text);
  }
  return {};
}

// Answers a page's request for the app scheme from the embedded assets. A missing method counts as
// GET and a missing path as "/".
void GtkShell::serve(WebKitURISchemeRequest* request) {
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  host::AssetResponse res = serve_scheme_request(*ctx_.assets, method ? method : "GET", path ? path : "/");
  // Moved to the heap because WebKit reads the stream after this method has returned. The stream's
  // own free function does nothing; the body hangs on the stream as object data and is deleted
  // with it, once.
  auto* body = new std::vector<std::uint8_t>(std::move(res.body));
  GInputStream* stream =
      g_memory_input_stream_new_from_data(body->data(), static_cast<gssize>(body->size()), [](gpointer) {});
  g_object_set_data_full(G_OBJECT(stream), "body", body,
                         [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); });
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body->size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(res.status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, res.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // Sent with each response, whatever its status, so the policy also covers a page made from an
  // error answer.
  soup_message_headers_append(headers, "Content-Security-Policy", content_security_policy().c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// Sets everything up in a fixed order and then stays in the GTK loop until the last window is
// gone. The guard comes before GTK, so a second launch ends early; the scheme, router and plug-ins
// come before the first view, since its page may ask for files and send messages as soon as it
// loads. A failure is returned only from the steps before the loop; one from the setup hook ends
// the process.
Fallible<void> GtkShell::run(ShellSpec spec, const AppContext& ctx) {
  spec_ = std::move(spec);
  ctx_ = ctx;
  if (gchar* self = g_file_read_link("/proc/self/exe", nullptr)) {
    exe_path_ = self;
    g_free(self);
  }
  if (spec_.app_slot) *spec_.app_slot = this;

  const char* local = std::getenv("LOCALAPPDATA");
  // With LOCALAPPDATA unset, an identifier "a.b" gives "/tmp/a.b".
  std::string data_dir = fmt::format("{}/{}", local ? local : "/tmp", ctx_.config->identifier);
  data_dir_ = data_dir;

  // The single-instance guard comes before any window exists.
  os::SingleInstance::Options guard;
  if (!spec_.relaunch_arg.empty() &&
      std::find(options_.argv.begin(), options_.argv.end(), spec_.relaunch_arg) != options_.argv.end())
    guard.wait_for_guard = spec_.relaunch_wait;
  auto si = os::SingleInstance::acquire(data_dir, options_.argv, guard);
  if (!si) return si.failure();
  // Another instance holds the guard. This one ends with code 0, before it has opened a display or
  // made a window.
  if (!(*si)->primary()) exit(0);
  instance_ = std::move(*si);
  // Reached by the primary instance only, and done before GTK starts, so a log-off during the rest
  // of the start is already heard.
  watch_session_end();

  int argc = 0;
  // Unlike gtk_init, this form reports a missing display and does not end the process, so the
  // failure can be returned to the caller.
  if (!gtk_init_check(&argc, nullptr)) return failure("failed to initialise GTK: cannot open display");

  const auto& rgba = host::default_icon_rgba();
  GBytes* icon_bytes = g_bytes_new_static(rgba.data(), rgba.size());
  // The icon is 32 by 32 pixels with four bytes each: a row takes 32 * 4 = 128 bytes and the whole
  // image 4,096. The bytes are not copied, so the static data must stay in place as long as the
  // icon is used.
  icon_ = gdk_pixbuf_new_from_bytes(icon_bytes, GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4);
  g_bytes_unref(icon_bytes);

  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", (data_dir + "/cache").c_str(), nullptr);
  G_GNUC_END_IGNORE_DEPRECATIONS
  web_context_ = webkit_web_context_new_with_website_data_manager(data);
  // The context keeps its own reference to the data manager.
  g_object_unref(data);
  webkit_web_context_register_uri_scheme(
      web_context_, kScheme,
      [](WebKitURISchemeRequest* request, gpointer self) { static_cast<GtkShell*>(self)->serve(request); }, this,
      nullptr);
  // Our pages' origin must behave like a secure web origin: local storage, fetch and service workers.
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

  // The plug-ins are installed into this router, and handle_message uses it without a null test,
  // so it must exist before both.
  router_ = std::make_unique<IpcRouter>(*ctx_.permissions, spec_.invoke_handler);
  install_plugins(*router_, *ctx_.config, *this, *this, listeners_, PluginSetup{spec_.plugins, spec_.autostart, spec_.updater});

  // Without this option the context does not allow automation, and no handler for a session is
  // connected.
  if (options_.automation) {
    webkit_web_context_set_automation_allowed(web_context_, TRUE);
    g_signal_connect(web_context_, "automation-started",
                     to_gcallback(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
                       auto* shell = static_cast<GtkShell*>(self);
                       WebKitApplicationInfo* info = webkit_application_info_new();
                       webkit_application_info_set_name(info, std::string(shell->ctx_.config->product_name).c_str());
                       webkit_application_info_set_version(info, 0, 6, 7);
                       webkit_automation_session_set_application_info(session, info);
                       webkit_application_info_unref(info);
                       g_signal_connect(
                           session, "create-web-view",
                           to_gcallback(+[](WebKitAutomationSession*, gpointer s) -> WebKitWebView* {
                             auto* sh = static_cast<GtkShell*>(s);
                             // WebKit expects a view returned here to have been made as controlled
                             // by automation, hence the true. It shares the configured label, so
                             // window_of finds it ahead of the first view.
                             return sh->create_view(std::string(sh->ctx_.config->window.label), true)->webview;
                           }),
                           shell);
                     }),
                     this);
  }

  create_view(std::string(ctx_.config->window.label), false);

  // Heard off the main loop; only the finished launch is handed to it.
  instance_->listen([this](std::vector<std::string> argv, std::string cwd) {
    // Both values are moved into the task, which runs on the main loop after the listener may have
    // gone on to the next launch.
    run_on_main([this, argv = std::move(argv), cwd = std::move(cwd)] {
      if (spec_.on_second_instance) spec_.on_second_instance(*this, argv, cwd);
    });
  });

  // The setup hook runs once, from inside the loop; a failure it reports is fatal.
  g_idle_add(
      [](gpointer self) -> gboolean {
        auto* shell = static_cast<GtkShell*>(self);
        if (shell->spec_.setup) {
          if (auto started = shell->spec_.setup(*shell); !started) {
            std::fprintf(stderr, "error while running the application: %s\n", started.error().c_str());
            // The loop is already running, so there is no caller to return the failure to; the
            // process ends with code 1.
            shell->exit(1);
          }
        }
        // Takes the source out of the loop. Without it the hook would run again whenever the loop
        // is idle.
        return G_SOURCE_REMOVE;
      },
      this);

  // Returns after the destroy handler of the last open window has called gtk_main_quit. A hidden
  // window still counts as open, so hiding it does not end the loop.
  gtk_main();
  return {};
}

}  // namespace

// GtkShell has no name outside this file, so other code gets one here and knows it only as a
// Shell.
std::unique_ptr<Shell> make_gtk_shell(GtkShellOptions options) {
  return std::make_unique<GtkShell>(std::move(options));
}

}  // namespace nimbolane::shell
