// A stand-in for the WebView2 runtime's client DLL, for the shell's tests
// under Wine, where no WebView2 exists. Written from Microsoft's published
// WebView2 reference (the Win32 interfaces ICoreWebView2, ICoreWebView2Controller,
// ICoreWebView2Environment, ICoreWebView2Settings and their event arguments:
// identifiers, vtable order, the order of events) and from the runtime's
// published file layout: the tests install it as the runtime is installed,
// at <version folder>\EBWebView\x64\EmbeddedBrowserWebView.dll, registered
// machine-wide under the runtime's EdgeUpdate client id.
//
// Like the real runtime it answers the environment's creation later, from the
// caller's message loop; its controller puts a child window of its own over
// the bounds it is given (the real web view's window takes the mouse there, so
// the host's hit testing never sees those pixels); every navigation, the
// shell's own included, raises NavigationStarting first and loads only when
// not cancelled. It plays the page's part from a script: it loads the page and
// its requests through the shell's web-resource handler and posts the
// script's web messages the way the injected bridge does (with the bridge's
// key, which it reads out of the injected script as the page would hold it),
// and its window acts as the page's title bar in its top kTitleBar pixels (a
// press and a move with the button held posts the bridge's "drag", a double
// click its "toggle-maximize"). Every answer, reply, executed script, setting
// and decision is recorded as one JSON line in a log file.
//
//   NIMBOLANE_STANDIN_WEBVIEW_SCRIPT  a JSON array of steps (below)
//   NIMBOLANE_STANDIN_WEBVIEW_LOG     the record, appended to
//
// Steps, run one after another from the shell's own message loop:
//   {"request": "/path", "method": "GET"}             a request through the handler
//   {"request": "/path", "find": ["text", ...]}       the same, recording whether each text is in the body
//   {"post": {...}, "id": N, "source": "app://..."}    a message as the bridge sends it
//   {"post_text": "...", "source": "..."}             a message with any text
//   {"await_reply": N}                                 until the reply to N (10 s)
//   {"navigate": "uri", "user": true, "frame": false}  a navigation the page starts
//   {"new_window": "uri", "user": true}                window.open or a target=_blank link
//   {"permission": KIND, "uri": "..."}                 a permission request (KIND as the enum)
//   {"await_loads": N}                                 until N pages were loaded in all (10 s)
//   {"process_failed": KIND}                           ProcessFailed (KIND as COREWEBVIEW2_PROCESS_FAILED_KIND);
//                                                      the browser process's end (0) closes the
//                                                      web view, whose events then go nowhere
// The steps go on where they were when the shell makes a new web view.
// A "post" step carries the bridge's key unless it says "key": false, or
// "key": "<text>" for a forged one.
#include <nlohmann/json.hpp>
#include <shlwapi.h>
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <regex>
#include <filesystem>
#include <fstream>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "os/win32/win32.hpp"
#include "shell/win32/com.hpp"
#include "shell/win32/webview2_abi.hpp"

using namespace nimbolane::webview2;
using nimbolane::os::win32::narrow;
using nimbolane::os::win32::widen;
using Json = nlohmann::json;

namespace {

std::string env(const char* name) {
  wchar_t buf[32768];
  DWORD n = ::GetEnvironmentVariableW(widen(name).c_str(), buf, 32768);
  return n == 0 || n >= 32768 ? std::string() : narrow(std::wstring(buf, n));
}

// The top band of the page that its title bar takes, in the view's pixels.
constexpr int kTitleBar = 32;

std::mutex log_mu;
void record(Json line) {
  std::lock_guard lk(log_mu);
  std::string path = env("NIMBOLANE_STANDIN_WEBVIEW_LOG");
  if (path.empty()) return;
  std::ofstream out(std::filesystem::path(widen(path)), std::ios::app | std::ios::binary);
  out << line.dump(-1, ' ', false, Json::error_handler_t::replace) << "\n";
}

LPWSTR co_text(const std::wstring& s) {
  size_t bytes = (s.size() + 1) * sizeof(wchar_t);
  auto* p = static_cast<LPWSTR>(::CoTaskMemAlloc(bytes));
  std::memcpy(p, s.c_str(), bytes);
  return p;
}

class Response final : public Object<ICoreWebView2WebResourceResponse> {
 public:
  int status = 0;
  std::string headers;
  std::string body;
  HRESULT STDMETHODCALLTYPE get_StatusCode(int* s) override {
    *s = status;
    return S_OK;
  }
};

class Request final : public Object<ICoreWebView2WebResourceRequest> {
 public:
  std::wstring uri, method;
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override {
    *out = co_text(uri);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Method(LPWSTR* out) override {
    *out = co_text(method);
    return S_OK;
  }
};

class RequestArgs final : public Object<ICoreWebView2WebResourceRequestedEventArgs> {
 public:
  ComPtr<Request> request;
  ComPtr<Response> response;
  HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** out) override {
    request->AddRef();
    *out = request.get();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Response(ICoreWebView2WebResourceResponse** out) override {
    *out = response.get();
    if (*out) (*out)->AddRef();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* r) override {
    if (r) r->AddRef();
    response = ComPtr<Response>(static_cast<Response*>(r));
    return S_OK;
  }
};

class MessageArgs final : public Object<ICoreWebView2WebMessageReceivedEventArgs> {
 public:
  std::wstring source, text;
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* out) override {
    *out = co_text(source);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* out) override {
    *out = co_text(widen(Json(narrow(text)).dump()));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* out) override {
    *out = co_text(text);
    return S_OK;
  }
};

class Settings final : public Object<ICoreWebView2Settings> {
 public:
  HRESULT STDMETHODCALLTYPE put_IsStatusBarEnabled(BOOL v) override { return set("statusBar", v); }
  HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL v) override { return set("devTools", v); }
  HRESULT STDMETHODCALLTYPE put_AreDefaultContextMenusEnabled(BOOL v) override { return set("contextMenus", v); }
  HRESULT STDMETHODCALLTYPE put_AreHostObjectsAllowed(BOOL v) override { return set("hostObjects", v); }
  HRESULT STDMETHODCALLTYPE put_IsZoomControlEnabled(BOOL v) override { return set("zoomControl", v); }

 private:
  HRESULT set(const char* name, BOOL v) {
    record({{"event", "setting"}, {"name", name}, {"value", v != FALSE}});
    return S_OK;
  }
};

class NavigationArgs final : public Object<ICoreWebView2NavigationStartingEventArgs> {
 public:
  std::wstring uri;
  BOOL user = FALSE, cancel = FALSE;
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override {
    *out = co_text(uri);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* out) override {
    *out = user;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL v) override {
    cancel = v;
    return S_OK;
  }
};

class NewWindowArgs final : public Object<ICoreWebView2NewWindowRequestedEventArgs> {
 public:
  std::wstring uri;
  BOOL user = FALSE, handled = FALSE;
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override {
    *out = co_text(uri);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL v) override {
    handled = v;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* out) override {
    *out = user;
    return S_OK;
  }
};

class PermissionArgs final : public Object<ICoreWebView2PermissionRequestedEventArgs> {
 public:
  std::wstring uri;
  int kind = 0, state = 0;  // COREWEBVIEW2_PERMISSION_STATE_DEFAULT
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override {
    *out = co_text(uri);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_PermissionKind(int* out) override {
    *out = kind;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_State(int v) override {
    state = v;
    return S_OK;
  }
};

class Environment;

class FailedArgs final : public Object<ICoreWebView2ProcessFailedEventArgs> {
 public:
  int kind = 0;
  HRESULT STDMETHODCALLTYPE get_ProcessFailedKind(int* out) override {
    *out = kind;
    return S_OK;
  }
};

// Where the script is, for whichever web view the shell has now.
size_t g_next_step = 0;
// Pages loaded so far, by Navigate or Reload of any web view.
int g_loads = 0;

class WebView final : public Object<ICoreWebView2> {
 public:
  explicit WebView(Environment* env) : env_(env) {}
  HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** out) override {
    settings_->AddRef();
    *out = settings_.get();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_NavigationStarting(ICoreWebView2NavigationStartingEventHandler* h,
                                                   EventRegistrationToken* t) override {
    return keep(navigation_, h, t, 4);
  }
  HRESULT STDMETHODCALLTYPE add_FrameNavigationStarting(ICoreWebView2NavigationStartingEventHandler* h,
                                                        EventRegistrationToken* t) override {
    return keep(frame_navigation_, h, t, 5);
  }
  HRESULT STDMETHODCALLTYPE add_NewWindowRequested(ICoreWebView2NewWindowRequestedEventHandler* h,
                                                   EventRegistrationToken* t) override {
    return keep(new_window_, h, t, 6);
  }
  HRESULT STDMETHODCALLTYPE add_PermissionRequested(ICoreWebView2PermissionRequestedEventHandler* h,
                                                    EventRegistrationToken* t) override {
    return keep(permission_, h, t, 7);
  }
  HRESULT STDMETHODCALLTYPE add_ProcessFailed(ICoreWebView2ProcessFailedEventHandler* h,
                                              EventRegistrationToken* t) override {
    return keep(failed_, h, t, 8);
  }
  HRESULT STDMETHODCALLTYPE Reload() override {
    if (closed_) return E_FAIL;
    record({{"event", "reload"}, {"uri", narrow(source_)}});
    ++g_loads;
    if (loading_) loading_->Invoke(this, nullptr);
    request(narrow(source_), "GET");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* out) override {
    *out = co_text(source_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override;
  HRESULT STDMETHODCALLTYPE add_ContentLoading(ICoreWebView2ContentLoadingEventHandler* h,
                                               EventRegistrationToken* t) override {
    return keep(loading_, h, t, 1);
  }
  HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
      LPCWSTR script, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* h) override {
    std::string s = narrow(script);
    // What the page's bridge holds in its closure once the script ran.
    std::smatch m;
    if (std::regex_search(s, m, std::regex("const key = \"([0-9a-f]{32})\"")) && m.size() > 1) key_ = m[1].str();
    record({{"event", "script_added"},
            {"bridge", s.find("__NIMBOLANE__") != std::string::npos},
            {"channel", s.find("chrome.webview") != std::string::npos},
            {"keyed", !key_.empty()}});
    if (h) h->Invoke(S_OK, L"1");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR script, ICoreWebView2ExecuteScriptCompletedHandler* h) override {
    record({{"event", "execute"}, {"script", narrow(script)}});
    if (h) h->Invoke(S_OK, L"null");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR json) override {
    Json m = Json::parse(narrow(json), nullptr, false);
    record({{"event", "reply"}, {"message", m}});
    if (m.is_object() && m.contains("id") && m["id"].is_number_integer()) {
      std::lock_guard lk(mu_);
      replied_.push_back(m["id"].get<long long>());
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_WebMessageReceived(ICoreWebView2WebMessageReceivedEventHandler* h,
                                                   EventRegistrationToken* t) override {
    return keep(message_, h, t, 2);
  }
  HRESULT STDMETHODCALLTYPE add_WebResourceRequested(ICoreWebView2WebResourceRequestedEventHandler* h,
                                                     EventRegistrationToken* t) override {
    return keep(resource_, h, t, 3);
  }
  HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilter(LPCWSTR uri, int context) override {
    record({{"event", "filter"}, {"uri", narrow(uri)}, {"context", context}});
    filters_.push_back(narrow(uri));
    return S_OK;
  }

  void request(const std::string& uri, const std::string& method, const Json& find = Json());
  void post(const std::string& text, const std::string& source);
  // NavigationStarting (or FrameNavigationStarting) as the page raises it; whether it may load.
  bool navigation(const std::string& uri, bool user, bool frame);
  void frame_message(const std::string& what) {
    Json m{{"frame", what}, {"key", key_}};
    record({{"event", "frame_posted"}, {"frame", what}});
    post(m.dump(), narrow(source_));
  }
  bool replied(long long id) {
    std::lock_guard lk(mu_);
    for (long long r : replied_)
      if (r == id) return true;
    return false;
  }
  void start_script();
  void step();

 private:
  // An event's registration: the view holds its one handler (a later one
  // replaces it) and answers the event's own token.
  template <typename Handler>
  static HRESULT keep(ComPtr<Handler>& slot, Handler* h, EventRegistrationToken* t, std::int64_t token) {
    slot = ComPtr<Handler>(h, true);
    t->value = token;
    return S_OK;
  }

  Environment* env_;
  std::wstring source_;
  std::vector<std::string> filters_;
  ComPtr<ICoreWebView2ContentLoadingEventHandler> loading_;
  ComPtr<ICoreWebView2WebMessageReceivedEventHandler> message_;
  ComPtr<ICoreWebView2WebResourceRequestedEventHandler> resource_;
  ComPtr<ICoreWebView2NavigationStartingEventHandler> navigation_, frame_navigation_;
  ComPtr<ICoreWebView2NewWindowRequestedEventHandler> new_window_;
  ComPtr<ICoreWebView2PermissionRequestedEventHandler> permission_;
  ComPtr<ICoreWebView2ProcessFailedEventHandler> failed_;
  // The browser process ended under this view: it answers nothing any more.
  bool closed_ = false;
  ComPtr<Settings> settings_{new Settings()};
  std::string key_;
  std::mutex mu_;
  std::vector<long long> replied_;
  Json steps_ = Json::array();
  DWORD waiting_since_ = 0;
};

LRESULT CALLBACK view_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam);
constexpr const wchar_t* kViewClass = L"Nimbolane.StandIn.WebView";

class Controller final : public Object<ICoreWebView2Controller> {
 public:
  Controller(HWND parent, WebView* wv) : parent_(parent), webview_(wv) {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.style = CS_DBLCLKS;
    wc.lpfnWndProc = &view_proc;
    wc.hInstance = ::GetModuleHandleW(nullptr);
    wc.hCursor = ::LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    wc.hbrBackground = static_cast<HBRUSH>(::GetStockObject(WHITE_BRUSH));
    wc.lpszClassName = kViewClass;
    ::RegisterClassExW(&wc);  // a second controller finds it registered
    window_ = ::CreateWindowExW(0, kViewClass, L"", WS_CHILD | WS_CLIPSIBLINGS, 0, 0, 0, 0, parent, nullptr,
                                ::GetModuleHandleW(nullptr), nullptr);
    ::SetWindowLongPtrW(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(wv));
    record({{"event", "view_window"}, {"made", window_ != nullptr}});
  }
  HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL* v) override {
    *v = visible_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL v) override {
    visible_ = v;
    ::ShowWindow(window_, v ? SW_SHOWNA : SW_HIDE);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Bounds(RECT* r) override {
    *r = bounds_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Bounds(RECT r) override {
    bounds_ = r;
    ::MoveWindow(window_, r.left, r.top, r.right - r.left, r.bottom - r.top, TRUE);
    record({{"event", "bounds"}, {"left", r.left}, {"top", r.top}, {"width", r.right - r.left},
            {"height", r.bottom - r.top}});
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE MoveFocus(int) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE get_ParentWindow(HWND* h) override {
    *h = parent_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_ParentWindow(HWND h) override {
    parent_ = h;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE Close() override {
    if (window_) ::DestroyWindow(window_);
    window_ = nullptr;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** out) override {
    webview_->AddRef();
    *out = webview_.get();
    return S_OK;
  }

 private:
  HWND parent_;
  HWND window_ = nullptr;
  ComPtr<WebView> webview_;
  BOOL visible_ = FALSE;
  RECT bounds_{};
};

class Environment final : public Object<ICoreWebView2Environment> {
 public:
  HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) override {
    wchar_t cls[128] = L"";
    ::GetClassNameW(parent, cls, 128);
    record({{"event", "controller"}, {"parentClass", narrow(cls)}});
    auto* controller = new Controller(parent, new WebView(this));
    handler->Invoke(S_OK, controller);
    controller->Release();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE CreateWebResourceResponse(IStream* content, int status, LPCWSTR, LPCWSTR headers,
                                                      ICoreWebView2WebResourceResponse** out) override {
    auto* r = new Response();
    r->status = status;
    r->headers = narrow(headers ? headers : L"");
    if (content != nullptr) {
      char buf[65536];
      ULONG got = 0;
      while (SUCCEEDED(content->Read(buf, sizeof buf, &got)) && got > 0) r->body.append(buf, got);
    }
    *out = r;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_BrowserVersionString(LPWSTR* v) override {
    *v = co_text(L"0.0.0.0 stand-in");
    return S_OK;
  }
};

WebView* running = nullptr;

// The page's title bar, as the bridge's drag region handles it: a press in
// it and a move with the button held is a drag, a double click maximises.
LRESULT CALLBACK view_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  static bool pressed = false;
  auto* wv = reinterpret_cast<WebView*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  int y = static_cast<short>((lparam >> 16) & 0xFFFF);
  switch (msg) {
    case WM_LBUTTONDOWN:
      pressed = y < kTitleBar;
      ::SetCapture(hwnd);  // the web view keeps the mouse while a button is held
      record({{"event", "mouse_down"}, {"x", static_cast<short>(lparam & 0xFFFF)}, {"y", y}});
      return 0;
    case WM_MOUSEMOVE:
      if (pressed && (wparam & MK_LBUTTON) != 0 && wv != nullptr) {
        pressed = false;
        wv->frame_message("drag");
      }
      return 0;
    case WM_LBUTTONUP:
      pressed = false;
      if (::GetCapture() == hwnd) ::ReleaseCapture();
      return 0;
    case WM_LBUTTONDBLCLK:
      if (y < kTitleBar && wv != nullptr) wv->frame_message("toggle-maximize");
      return 0;
    default:
      return ::DefWindowProcW(hwnd, msg, wparam, lparam);
  }
}

bool WebView::navigation(const std::string& uri, bool user, bool frame) {
  auto& handler = frame ? frame_navigation_ : navigation_;
  bool cancelled = false;
  if (handler) {
    auto* args = new NavigationArgs();
    args->uri = widen(uri);
    args->user = user ? TRUE : FALSE;
    handler->Invoke(this, args);
    cancelled = args->cancel != FALSE;
    args->Release();
  }
  record({{"event", "navigation"}, {"uri", uri}, {"user", user}, {"frame", frame}, {"cancelled", cancelled}});
  return !cancelled;
}

HRESULT WebView::Navigate(LPCWSTR uri) {
  // Not the page's doing: raised without a user gesture, and loaded only if not cancelled.
  if (!navigation(narrow(uri), false, false)) return S_OK;
  source_ = uri;
  record({{"event", "navigate"}, {"uri", narrow(uri)}});
  ++g_loads;
  if (loading_) loading_->Invoke(this, nullptr);
  request(narrow(uri), "GET");
  start_script();
  return S_OK;
}

void WebView::request(const std::string& uri, const std::string& method, const Json& find) {
  bool filtered = false;
  for (const std::string& f : filters_)
    if (!f.empty() && f.back() == '*' && uri.compare(0, f.size() - 1, f, 0, f.size() - 1) == 0) filtered = true;
  if (!filtered || !resource_) {
    record({{"event", "response"}, {"uri", uri}, {"handled", false}});
    return;
  }
  auto* args = new RequestArgs();
  args->request = ComPtr<Request>(new Request());
  args->request->uri = widen(uri);
  args->request->method = widen(method);
  resource_->Invoke(this, args);
  Json line{{"event", "response"}, {"uri", uri}, {"method", method}};
  if (args->response) {
    line["handled"] = true;
    line["status"] = args->response->status;
    line["headers"] = args->response->headers;
    line["bytes"] = args->response->body.size();
    line["head"] = args->response->body.substr(0, 200);
    // Whether each of the texts asked about is anywhere in the body.
    if (find.is_array())
      for (const Json& text : find)
        if (text.is_string())
          line["found"][text.get<std::string>()] = args->response->body.find(text.get<std::string>()) != std::string::npos;
  } else {
    line["handled"] = false;
  }
  record(line);
  args->Release();
}

void WebView::post(const std::string& text, const std::string& source) {
  if (!message_) return;
  auto* args = new MessageArgs();
  args->source = widen(source);
  args->text = widen(text);
  message_->Invoke(this, args);
  args->Release();
}

void CALLBACK on_timer(HWND, UINT, UINT_PTR, DWORD) {
  if (running) running->step();
}

void WebView::start_script() {
  std::string path = env("NIMBOLANE_STANDIN_WEBVIEW_SCRIPT");
  if (!path.empty()) {
    std::ifstream in(std::filesystem::path(widen(path)), std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Json parsed = Json::parse(text, nullptr, false);
    if (parsed.is_array()) steps_ = parsed;
  }
  running = this;
  AddRef();
  ::SetTimer(nullptr, 0, 20, &on_timer);
}

void WebView::step() {
  while (g_next_step < steps_.size()) {
    const Json& s = steps_[g_next_step];
    if (s.contains("await_reply")) {
      long long id = s["await_reply"].get<long long>();
      if (!replied(id)) {
        if (waiting_since_ == 0) waiting_since_ = ::GetTickCount();
        if (::GetTickCount() - waiting_since_ < 10000) return;
        record({{"event", "timeout"}, {"id", id}});
      }
      waiting_since_ = 0;
    } else if (s.contains("await_loads")) {
      if (g_loads < s["await_loads"].get<int>()) {
        if (waiting_since_ == 0) waiting_since_ = ::GetTickCount();
        if (::GetTickCount() - waiting_since_ < 10000) return;
        record({{"event", "timeout"}, {"loads", g_loads}});
      }
      waiting_since_ = 0;
    } else if (s.contains("request")) {
      request("app://localhost" + s["request"].get<std::string>(), s.value("method", std::string("GET")),
              s.value("find", Json()));
    } else if (s.contains("post")) {
      Json body = s["post"];
      if (!s.contains("key")) body["key"] = key_;
      else if (s["key"].is_string()) body["key"] = s["key"];
      Json envelope{{"id", s.value("id", 0)}, {"body", body.dump()}};
      post(envelope.dump(), s.value("source", std::string("app://localhost/index.html")));
    } else if (s.contains("navigate")) {
      std::string uri = s["navigate"].get<std::string>();
      if (navigation(uri, s.value("user", false), s.value("frame", false)) && !s.value("frame", false))
        source_ = widen(uri);
    } else if (s.contains("new_window")) {
      auto* args = new NewWindowArgs();
      args->uri = widen(s["new_window"].get<std::string>());
      args->user = s.value("user", false) ? TRUE : FALSE;
      if (new_window_) new_window_->Invoke(this, args);
      // Not handled: the runtime would open a window of its own with the page.
      record({{"event", "new_window"}, {"uri", narrow(args->uri)}, {"handled", args->handled != FALSE}});
      args->Release();
    } else if (s.contains("permission")) {
      auto* args = new PermissionArgs();
      args->kind = s["permission"].get<int>();
      args->uri = widen(s.value("uri", std::string("app://localhost/index.html")));
      if (permission_) permission_->Invoke(this, args);
      record({{"event", "permission"}, {"kind", args->kind}, {"uri", narrow(args->uri)}, {"state", args->state}});
      args->Release();
    } else if (s.contains("process_failed")) {
      auto* args = new FailedArgs();
      args->kind = s["process_failed"].get<int>();
      record({{"event", "process_failed"}, {"kind", args->kind}});
      if (args->kind == 0) closed_ = true;
      ++g_next_step;
      // The shell may make a new web view from inside its handler's work:
      // the step is counted first, and this view runs no further step.
      ComPtr<ICoreWebView2ProcessFailedEventHandler> handler = failed_;
      if (handler) handler->Invoke(this, args);
      args->Release();
      if (g_next_step == steps_.size()) record({{"event", "script_done"}});
      return;
    } else if (s.contains("post_text")) {
      post(s["post_text"].get<std::string>(), s.value("source", std::string("app://localhost/index.html")));
    }
    ++g_next_step;
    if (g_next_step == steps_.size()) record({{"event", "script_done"}});
  }
}

// What the runtime reads from the options the shell hands over.
Json read_options(IUnknown* options) {
  Json out = Json::object();
  if (options == nullptr) return out;
  ComPtr<ICoreWebView2EnvironmentOptions4> o4;
  if (SUCCEEDED(options->QueryInterface(IID_EnvironmentOptions4, reinterpret_cast<void**>(o4.put())))) {
    UINT32 count = 0;
    ICoreWebView2CustomSchemeRegistration** list = nullptr;
    out["schemes"] = Json::array();
    if (SUCCEEDED(o4->GetCustomSchemeRegistrations(&count, &list))) {
      for (UINT32 i = 0; i < count; ++i) {
        LPWSTR name = nullptr;
        BOOL secure = FALSE, authority = FALSE;
        list[i]->get_SchemeName(&name);
        list[i]->get_TreatAsSecure(&secure);
        list[i]->get_HasAuthorityComponent(&authority);
        out["schemes"].push_back({{"name", narrow(name ? name : L"")}, {"secure", secure != FALSE},
                                  {"authority", authority != FALSE}});
        ::CoTaskMemFree(name);
        list[i]->Release();
      }
      ::CoTaskMemFree(list);
    }
  }
  return out;
}

ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* pending_environment = nullptr;

void CALLBACK complete_environment(HWND, UINT, UINT_PTR timer, DWORD) {
  ::KillTimer(nullptr, timer);
  auto* handler = pending_environment;
  pending_environment = nullptr;
  if (handler == nullptr) return;
  auto* made = new Environment();
  handler->Invoke(S_OK, made);
  made->Release();
  handler->Release();
}

}  // namespace

extern "C" __declspec(dllexport) HRESULT STDMETHODCALLTYPE CreateWebViewEnvironmentWithOptionsInternal(
    bool check_running, int runtime_kind, PCWSTR data_folder, IUnknown* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  Json line{{"event", "environment"},
            {"checkRunning", check_running},
            {"runtimeKind", runtime_kind},
            {"userDataFolder", narrow(data_folder ? data_folder : L"")},
            {"options", read_options(options)}};
  record(line);
  if (handler == nullptr) return E_POINTER;
  // Like the runtime, answer later, from the caller's message loop.
  handler->AddRef();
  pending_environment = handler;
  ::SetTimer(nullptr, 0, 10, &complete_environment);
  return S_OK;
}
