// A stand-in for the WebView2 runtime's client DLL, for the shell's tests
// under Wine, where no WebView2 exists. It implements the interfaces the shell
// declares, answers the environment's creation the way the runtime does, and
// plays the page's part from a script: it loads the page and its requests
// through the shell's web-resource handler and posts the script's web
// messages, recording every answer, reply and executed script as one JSON
// line each in a log file.
//
//   NIMBOLANE_STANDIN_WEBVIEW_SCRIPT  a JSON array of steps (below)
//   NIMBOLANE_STANDIN_WEBVIEW_LOG     the record, appended to
//
// Steps, run one after another from the shell's own message loop:
//   {"request": "/path", "method": "GET"}             a request through the handler
//   {"post": {...}, "id": N, "source": "app://..."}    a message as the bridge sends it
//   {"post_text": "...", "source": "..."}             a message with any text
//   {"await_reply": N}                                 until the reply to N (10 s)
#include <nlohmann/json.hpp>
#include <shlwapi.h>
#include <windows.h>

#include <atomic>
#include <cstdio>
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

// IUnknown for one interface.
template <typename I>
class Object : public I {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (same_guid(riid, IID_IUnknown) || same_guid(riid, Iid<I>::value)) {
      *out = static_cast<I*>(this);
      this->AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  virtual ~Object() = default;

 private:
  std::atomic<ULONG> refs_{1};
};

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

class Environment;

class WebView final : public Object<ICoreWebView2> {
 public:
  explicit WebView(Environment* env) : env_(env) {}
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* out) override {
    *out = co_text(source_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override;
  HRESULT STDMETHODCALLTYPE add_ContentLoading(ICoreWebView2ContentLoadingEventHandler* h,
                                               EventRegistrationToken* t) override {
    loading_ = ComPtr<ICoreWebView2ContentLoadingEventHandler>(h, true);
    t->value = 1;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
      LPCWSTR script, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* h) override {
    std::string s = narrow(script);
    record({{"event", "script_added"},
            {"bridge", s.find("__NIMBOLANE__") != std::string::npos},
            {"channel", s.find("chrome.webview") != std::string::npos}});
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
    message_ = ComPtr<ICoreWebView2WebMessageReceivedEventHandler>(h, true);
    t->value = 2;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_WebResourceRequested(ICoreWebView2WebResourceRequestedEventHandler* h,
                                                     EventRegistrationToken* t) override {
    resource_ = ComPtr<ICoreWebView2WebResourceRequestedEventHandler>(h, true);
    t->value = 3;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilter(LPCWSTR uri, int context) override {
    record({{"event", "filter"}, {"uri", narrow(uri)}, {"context", context}});
    filters_.push_back(narrow(uri));
    return S_OK;
  }

  void request(const std::string& uri, const std::string& method);
  void post(const std::string& text, const std::string& source);
  bool replied(long long id) {
    std::lock_guard lk(mu_);
    for (long long r : replied_)
      if (r == id) return true;
    return false;
  }
  void start_script();
  void step();

 private:
  Environment* env_;
  std::wstring source_;
  std::vector<std::string> filters_;
  ComPtr<ICoreWebView2ContentLoadingEventHandler> loading_;
  ComPtr<ICoreWebView2WebMessageReceivedEventHandler> message_;
  ComPtr<ICoreWebView2WebResourceRequestedEventHandler> resource_;
  std::mutex mu_;
  std::vector<long long> replied_;
  Json steps_ = Json::array();
  size_t next_ = 0;
  DWORD waiting_since_ = 0;
};

class Controller final : public Object<ICoreWebView2Controller> {
 public:
  Controller(HWND parent, WebView* wv) : parent_(parent), webview_(wv) {}
  HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL* v) override {
    *v = visible_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL v) override {
    visible_ = v;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Bounds(RECT* r) override {
    *r = bounds_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Bounds(RECT r) override {
    bounds_ = r;
    record({{"event", "bounds"}, {"width", r.right - r.left}, {"height", r.bottom - r.top}});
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
  HRESULT STDMETHODCALLTYPE Close() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** out) override {
    webview_->AddRef();
    *out = webview_.get();
    return S_OK;
  }

 private:
  HWND parent_;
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

HRESULT WebView::Navigate(LPCWSTR uri) {
  source_ = uri;
  record({{"event", "navigate"}, {"uri", narrow(uri)}});
  if (loading_) loading_->Invoke(this, nullptr);
  request(narrow(uri), "GET");
  start_script();
  return S_OK;
}

void WebView::request(const std::string& uri, const std::string& method) {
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
  while (next_ < steps_.size()) {
    const Json& s = steps_[next_];
    if (s.contains("await_reply")) {
      long long id = s["await_reply"].get<long long>();
      if (!replied(id)) {
        if (waiting_since_ == 0) waiting_since_ = ::GetTickCount();
        if (::GetTickCount() - waiting_since_ < 10000) return;
        record({{"event", "timeout"}, {"id", id}});
      }
      waiting_since_ = 0;
    } else if (s.contains("request")) {
      request("app://localhost" + s["request"].get<std::string>(), s.value("method", std::string("GET")));
    } else if (s.contains("post")) {
      Json envelope{{"id", s.value("id", 0)}, {"body", s["post"].dump()}};
      post(envelope.dump(), s.value("source", std::string("app://localhost/index.html")));
    } else if (s.contains("post_text")) {
      post(s["post_text"].get<std::string>(), s.value("source", std::string("app://localhost/index.html")));
    }
    ++next_;
    if (next_ == steps_.size()) record({{"event", "script_done"}});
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
