// The shell on Win32 and WebView2: one undecorated window "main" whose client
// area is the web view, the "app" scheme answered from the embedded assets
// through the web-resource-requested event, the IPC bridge over the web
// message channel, the tray, the single-instance guard, and the native acts
// behind the plug-ins (shell/plugins.cpp holds their bodies).
#include "shell/win32/win32_shell.hpp"

#include <fmt/format.h>
#include <windows.h>
#include <commdlg.h>
#include <exdisp.h>
#include <objbase.h>
#include <servprov.h>
#include <shldisp.h>
#include <shellapi.h>
#include <shlobj.h>
#include <shlwapi.h>
#include <shobjidl.h>
#include <wincrypt.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <deque>
#include <functional>
#include <mutex>
#include <set>

#include "host/assets.hpp"
#include "host/config.hpp"
#include "host/permissions.hpp"
#include "os/win32/win32.hpp"
#include "shell/bridge_script.hpp"
#include "shell/ipc_router.hpp"
#include "shell/plugins.hpp"
#include "shell/scheme.hpp"
#include "shell/web_view_crashes.hpp"
#include "shell/win32/com.hpp"
#include "shell/win32/private_folder.hpp"
#include "shell/win32/webview2_loader.hpp"

namespace nimbolane::shell {
namespace {

using os::win32::narrow;
using os::win32::widen;
using namespace webview2;

constexpr UINT kRunQueued = WM_APP + 2;
// Posted to the main window by the drag region: start the system's move loop.
constexpr UINT kStartDrag = WM_APP + 3;
constexpr UINT_PTR kTrayRetryTimer = 1;
// The Restart button of the message shown in place of a page that kept failing.
constexpr UINT kRestartButtonId = 0x4E52;
// A notification area that is not there yet (a start at log-on can come
// before it): tried once a second for this long, then only on TaskbarCreated.
constexpr int kTrayRetries = 120;
// The band of the window's own pixels around the web view where the edges
// resize it, in logical pixels: the web view's window would answer every hit
// test inside itself as client area.
constexpr int kResizeBand = 5;

// The web message channel carries no replies, so the page-side bridge's
// `postMessage(text) -> Promise` is made here from it: each message carries an
// id, and the shell answers with {id, ok, value | error}. The bridge script
// itself is the one every shell injects.
constexpr const char* kChannelScript = R"JS((() => {
  if (location.origin !== "app://localhost") return;
  const wv = window.chrome && window.chrome.webview;
  if (!wv || window.webkit) return;
  const pending = new Map();
  let seq = 0;
  wv.addEventListener("message", (e) => {
    const m = e.data;
    if (!m || typeof m.id !== "number" || !pending.has(m.id)) return;
    const p = pending.get(m.id);
    pending.delete(m.id);
    if (m.ok) p.resolve(m.value); else p.reject(new Error(m.error));
  });
  const ipc = Object.freeze({
    postMessage: (text) => new Promise((resolve, reject) => {
      const id = ++seq;
      pending.set(id, { resolve, reject });
      wv.postMessage(JSON.stringify({ id, body: text }));
    }),
  });
  // The title bar's drag region: "drag" and "toggle-maximize", no answer.
  const key = "__NIMBOLANE_BRIDGE_KEY__";
  const frame = Object.freeze({ postMessage: (what) => wv.postMessage(JSON.stringify({ frame: String(what), key })) });
  Object.defineProperty(window, "webkit", {
    value: Object.freeze({ messageHandlers: Object.freeze({ ipc, frame }) }), writable: false, configurable: false,
  });
})();
)JS";

std::wstring local_app_data() {
  PWSTR path = nullptr;
  std::wstring out;
  if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &path)) && path != nullptr) out = path;
  ::CoTaskMemFree(path);
  return out;
}

std::wstring module_path() {
  std::wstring buf(32768, L'\0');
  DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  buf.resize(n);
  return buf;
}

// The environment options the runtime reads: the "app" scheme with an
// authority ("localhost"), treated as a secure origin like the other shell's.
class SchemeRegistration final : public Object<ICoreWebView2CustomSchemeRegistration> {
 public:
  HRESULT STDMETHODCALLTYPE get_SchemeName(LPWSTR* name) override { return copy(L"app", name); }
  HRESULT STDMETHODCALLTYPE get_TreatAsSecure(BOOL* v) override { return put_bool(TRUE, v); }
  HRESULT STDMETHODCALLTYPE put_TreatAsSecure(BOOL) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE GetAllowedOrigins(UINT32* count, LPWSTR** origins) override {
    if (count == nullptr || origins == nullptr) return E_POINTER;
    *count = 0;
    *origins = nullptr;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetAllowedOrigins(UINT32, LPCWSTR*) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE get_HasAuthorityComponent(BOOL* v) override { return put_bool(TRUE, v); }
  HRESULT STDMETHODCALLTYPE put_HasAuthorityComponent(BOOL) override { return S_OK; }

  static HRESULT copy(const wchar_t* text, LPWSTR* out) {
    if (out == nullptr) return E_POINTER;
    size_t bytes = (std::wcslen(text) + 1) * sizeof(wchar_t);
    *out = static_cast<LPWSTR>(::CoTaskMemAlloc(bytes));
    if (*out == nullptr) return E_OUTOFMEMORY;
    std::memcpy(*out, text, bytes);
    return S_OK;
  }
  static HRESULT put_bool(BOOL value, BOOL* out) {
    if (out == nullptr) return E_POINTER;
    *out = value;
    return S_OK;
  }
};

class EnvironmentOptions final : public ICoreWebView2EnvironmentOptions, public ICoreWebView2EnvironmentOptions4 {
 public:
  EnvironmentOptions() : scheme_(new SchemeRegistration()) {}
  ~EnvironmentOptions() { scheme_->Release(); }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (same_guid(riid, IID_IUnknown) || same_guid(riid, IID_EnvironmentOptions)) {
      *out = static_cast<ICoreWebView2EnvironmentOptions*>(this);
    } else if (same_guid(riid, IID_EnvironmentOptions4)) {
      *out = static_cast<ICoreWebView2EnvironmentOptions4*>(this);
    } else {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE get_AdditionalBrowserArguments(LPWSTR* v) override { return SchemeRegistration::copy(L"", v); }
  HRESULT STDMETHODCALLTYPE put_AdditionalBrowserArguments(LPCWSTR) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE get_Language(LPWSTR* v) override { return SchemeRegistration::copy(L"", v); }
  HRESULT STDMETHODCALLTYPE put_Language(LPCWSTR) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE get_TargetCompatibleBrowserVersion(LPWSTR* v) override {
    // The oldest runtime with everything asked for here: custom scheme registration.
    return SchemeRegistration::copy(kMinimumRuntime, v);
  }
  HRESULT STDMETHODCALLTYPE put_TargetCompatibleBrowserVersion(LPCWSTR) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE get_AllowSingleSignOnUsingOSPrimaryAccount(BOOL* v) override {
    return SchemeRegistration::put_bool(FALSE, v);
  }
  HRESULT STDMETHODCALLTYPE put_AllowSingleSignOnUsingOSPrimaryAccount(BOOL) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE GetCustomSchemeRegistrations(UINT32* count,
                                                         ICoreWebView2CustomSchemeRegistration*** list) override {
    if (count == nullptr || list == nullptr) return E_POINTER;
    auto* array = static_cast<ICoreWebView2CustomSchemeRegistration**>(
        ::CoTaskMemAlloc(sizeof(ICoreWebView2CustomSchemeRegistration*)));
    if (array == nullptr) return E_OUTOFMEMORY;
    scheme_->AddRef();
    array[0] = scheme_;
    *list = array;
    *count = 1;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetCustomSchemeRegistrations(UINT32, ICoreWebView2CustomSchemeRegistration**) override {
    return S_OK;
  }

 private:
  std::atomic<ULONG> refs_{1};
  SchemeRegistration* scheme_;
};

// A straight RGBA image as an icon: a 32-bit top-down colour bitmap and an
// all-opaque mask (the alpha channel decides).
HICON icon_from_rgba(const Icon& icon) {
  if (icon.width <= 0 || icon.height <= 0 ||
      icon.rgba.size() != static_cast<size_t>(icon.width) * static_cast<size_t>(icon.height) * 4)
    return nullptr;
  BITMAPV5HEADER h{};
  h.bV5Size = sizeof h;
  h.bV5Width = icon.width;
  h.bV5Height = -icon.height;
  h.bV5Planes = 1;
  h.bV5BitCount = 32;
  h.bV5Compression = BI_BITFIELDS;
  h.bV5RedMask = 0x00FF0000;
  h.bV5GreenMask = 0x0000FF00;
  h.bV5BlueMask = 0x000000FF;
  h.bV5AlphaMask = 0xFF000000;
  void* bits = nullptr;
  HDC dc = ::GetDC(nullptr);
  HBITMAP color =
      ::CreateDIBSection(dc, reinterpret_cast<BITMAPINFO*>(&h), DIB_RGB_COLORS, &bits, nullptr, 0);
  ::ReleaseDC(nullptr, dc);
  if (color == nullptr || bits == nullptr) return nullptr;
  auto* out = static_cast<std::uint8_t*>(bits);
  for (size_t i = 0; i + 3 < icon.rgba.size(); i += 4) {
    out[i + 0] = icon.rgba[i + 2];
    out[i + 1] = icon.rgba[i + 1];
    out[i + 2] = icon.rgba[i + 0];
    out[i + 3] = icon.rgba[i + 3];
  }
  HBITMAP mask = ::CreateBitmap(icon.width, icon.height, 1, 1, nullptr);
  ICONINFO info{};
  info.fIcon = TRUE;
  info.hbmColor = color;
  info.hbmMask = mask;
  HICON made = ::CreateIconIndirect(&info);
  ::DeleteObject(color);
  ::DeleteObject(mask);
  return made;
}

// Into a fixed field of the system's structures, cut to fit.
template <size_t N>
void copy_wide(wchar_t (&field)[N], const std::wstring& text) {
  size_t n = std::min(text.size(), N - 1);
  std::wmemcpy(field, text.data(), n);
  field[n] = L'\0';
}

class Win32Shell;

class Win32Tray final : public TrayIcon {
 public:
  Win32Tray(Win32Shell& shell, HWND owner, UINT uid, TrayIconSpec spec)
      : shell_(shell), owner_(owner), uid_(uid), spec_(std::move(spec)) {}
  ~Win32Tray() override {
    if (icon_) ::DestroyIcon(icon_);
  }

  Fallible<void> add() {
    icon_ = icon_from_rgba(spec_.icon);
    if (icon_ == nullptr) return failure("the tray icon's image is not a valid RGBA image");
    NOTIFYICONDATAW d = base();
    d.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP;
    d.uCallbackMessage = kTrayCallbackMessage;
    d.hIcon = icon_;
    copy_tip(d, spec_.tooltip);
    if (::Shell_NotifyIconW(NIM_ADD, &d)) {
      shown_ = true;
      d.uVersion = NOTIFYICON_VERSION_4;
      ::Shell_NotifyIconW(NIM_SETVERSION, &d);
    }
    return {};
  }
  // Whether the notification area holds the icon now.
  bool shown() const { return shown_; }
  // After Explorer restarted, the notification area has forgotten us.
  void re_add() {
    NOTIFYICONDATAW d = base();
    d.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP;
    d.uCallbackMessage = kTrayCallbackMessage;
    d.hIcon = icon_;
    {
      std::lock_guard lk(mu_);
      copy_tip(d, spec_.tooltip);
    }
    if (::Shell_NotifyIconW(NIM_ADD, &d)) {
      shown_ = true;
      d.uVersion = NOTIFYICON_VERSION_4;
      ::Shell_NotifyIconW(NIM_SETVERSION, &d);
    }
  }
  void remove() {
    NOTIFYICONDATAW d = base();
    ::Shell_NotifyIconW(NIM_DELETE, &d);
  }
  // A balloon from the notification area: the toasts of the program.
  bool balloon(const std::string& title, const std::string& body) {
    if (!shown_) return false;
    NOTIFYICONDATAW d = base();
    d.uFlags = NIF_INFO;
    d.dwInfoFlags = NIIF_INFO;
    std::wstring t = widen(title), b = widen(body);
    copy_wide(d.szInfoTitle, t);
    copy_wide(d.szInfo, b);
    return ::Shell_NotifyIconW(NIM_MODIFY, &d) != FALSE;
  }

  std::string id() const override { return std::to_string(uid_); }
  Fallible<void> set_tooltip(const std::string& text) override {
    NOTIFYICONDATAW d = base();
    d.uFlags = NIF_TIP | NIF_SHOWTIP;
    {
      std::lock_guard lk(mu_);
      spec_.tooltip = text;
      copy_tip(d, text);
    }
    // Without the icon the text waits for it: re_add shows the latest.
    if (!shown_) return {};
    if (!::Shell_NotifyIconW(NIM_MODIFY, &d)) return failure("failed to set the tray tooltip");
    return {};
  }
  Fallible<void> set_menu(const Menu& menu) override {
    std::lock_guard lk(mu_);
    spec_.menu = menu;
    return {};
  }

  // The callback message, on the main loop.
  void on_callback(WPARAM, LPARAM lparam);
  // A menu command (from the popup or sent to the window), on the main loop.
  void on_command(UINT id);

 private:
  NOTIFYICONDATAW base() const {
    NOTIFYICONDATAW d{};
    d.cbSize = sizeof d;
    d.hWnd = owner_;
    d.uID = uid_;
    return d;
  }
  static void copy_tip(NOTIFYICONDATAW& d, const std::string& text) {
    std::wstring w = widen(text);
    copy_wide(d.szTip, w);
  }
  void popup_menu();

  Win32Shell& shell_;
  HWND owner_;
  UINT uid_;
  std::mutex mu_;  // guards spec_'s menu and tooltip, which other threads set
  TrayIconSpec spec_;
  HICON icon_ = nullptr;
  std::atomic<bool> shown_{false};
};

struct View {
  std::string label;
  std::string page;
  HWND hwnd = nullptr;
  ComPtr<ICoreWebView2Environment> env;
  ComPtr<ICoreWebView2Controller> controller;
  ComPtr<ICoreWebView2> webview;
};

class Win32Shell final : public Shell, public AppHandle, public PluginHost {
 public:
  explicit Win32Shell(Win32ShellOptions options) : options_(std::move(options)) {}

  Fallible<void> run(ShellSpec spec, const AppContext& ctx) override;

  // AppHandle
  void emit(const std::string& event, const Json& payload) override {
    std::string script = event_script(event, payload);
    run_on_main([this, event, script] {
      if (view_.webview && listeners_.listens(view_.page, event))
        view_.webview->ExecuteScript(widen(script).c_str(), nullptr);
    });
  }
  bool show_window(const std::string& label) override {
    return on_window(label, [](View& v) { ::ShowWindow(v.hwnd, SW_SHOW); });
  }
  bool hide_window(const std::string& label) override {
    return on_window(label, [](View& v) { ::ShowWindow(v.hwnd, SW_HIDE); });
  }
  bool focus_window(const std::string& label) override {
    return on_window(label, [](View& v) {
      ::SetForegroundWindow(v.hwnd);
      if (v.controller) v.controller->MoveFocus(0);
    });
  }
  bool unminimize_window(const std::string& label) override {
    return on_window(label, [](View& v) {
      if (::IsIconic(v.hwnd)) ::ShowWindow(v.hwnd, SW_RESTORE);
    });
  }
  [[noreturn]] void exit(int code) override {
    std::fflush(stdout);
    std::fflush(stderr);
    // A tray icon left behind stays in the notification area until the pointer crosses it.
    {
      std::lock_guard lk(handles_mu_);
      for (auto& t : trays_) t->remove();
    }
    ::ExitProcess(static_cast<UINT>(code));
  }
  bool has_window(const std::string& label) override {
    std::lock_guard lk(handles_mu_);
    return live_windows_.count(label) > 0;
  }
  std::vector<std::string> args() const override {
    std::vector<std::string> out{narrow(module_path())};
    out.insert(out.end(), options_.argv.begin(), options_.argv.end());
    return out;
  }
  ManagedTrayState* tray_state() override { return spec_.tray_state; }
  Fallible<TrayIcon*> create_tray_icon(TrayIconSpec spec) override {
    if (!view_.hwnd) return failure("the tray needs the main window");
    UINT uid = 0;
    {
      std::lock_guard lk(handles_mu_);
      uid = static_cast<UINT>(trays_.size() + 1);
    }
    auto tray = std::make_unique<Win32Tray>(*this, view_.hwnd, uid, std::move(spec));
    if (auto added = tray->add(); !added) return added.failure();
    if (!tray->shown()) {
      tray_retries_ = kTrayRetries;
      ::SetTimer(view_.hwnd, kTrayRetryTimer, 1000, nullptr);
    }
    std::lock_guard lk(handles_mu_);
    trays_.push_back(std::move(tray));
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
    return label == view_.label && view_.hwnd && ::IsZoomed(view_.hwnd);
  }
  void minimize(const std::string& label) override {
    if (label == view_.label && view_.hwnd) ::ShowWindow(view_.hwnd, SW_MINIMIZE);
  }
  void toggle_maximize(const std::string& label) override {
    if (label != view_.label || !view_.hwnd) return;
    ::ShowWindow(view_.hwnd, ::IsZoomed(view_.hwnd) ? SW_RESTORE : SW_MAXIMIZE);
  }
  void request_close(const std::string& label) override {
    if (label == view_.label && view_.hwnd) close_requested();
  }
  Fallible<void> open_in_browser(const std::string& uri) override;
  void show_message(const std::string& window, const MessageDialog& dialog,
                    std::function<void(bool accepted)> done) override;
  void show_file_dialog(const std::string& window, const FileDialog& dialog,
                        std::function<void(std::optional<std::vector<std::string>>)> done) override;
  Fallible<void> notify(const Notification& notification) override;
  Fallible<void> relaunch() override;

  // The main-thread hand-over: safe from any thread.
  void run_on_main(std::function<void()> fn) {
    {
      std::lock_guard lk(queue_mu_);
      queue_.push_back(std::move(fn));
    }
    ::PostMessageW(instance_hwnd_, kRunQueued, 0, 0);
  }
  bool on_main_loop() const { return ::GetCurrentThreadId() == main_thread_; }

  static LRESULT CALLBACK main_proc(HWND, UINT, WPARAM, LPARAM);
  // On the system's own thread for the event; ends the process.
  void session_ending_from_console() { session_ending(); }
  static LRESULT CALLBACK instance_proc(HWND, UINT, WPARAM, LPARAM);

 private:
  bool on_window(const std::string& label, std::function<void(View&)> fn) {
    if (on_main_loop()) {
      if (label != view_.label || !view_.hwnd) return false;
      fn(view_);
      return true;
    }
    if (!has_window(label)) return false;
    run_on_main([this, label, fn] {
      if (label == view_.label && view_.hwnd) fn(view_);
    });
    return true;
  }

  Fallible<void> acquire_instance();
  Fallible<void> create_main_window();
  Fallible<void> start_webview();
  void webview_ready(ICoreWebView2Controller* controller);
  void serve(ICoreWebView2WebResourceRequestedEventArgs* args);
  void handle_message(ICoreWebView2WebMessageReceivedEventArgs* args);
  void reply(long long id, bool ok, const std::string& text);
  void close_requested();
  void second_launch(const COPYDATASTRUCT* data);
  void drain_queue();
  void resize_view();
  LRESULT hit_test(HWND hwnd, LPARAM lparam);
  int resize_band() const;
  UINT window_dpi() const;
  void frame_message(const std::string& what);
  void retry_tray();
  void navigation_starting(ICoreWebView2NavigationStartingEventArgs* args);
  void new_window_requested(ICoreWebView2NewWindowRequestedEventArgs* args);
  void permission_requested(ICoreWebView2PermissionRequestedEventArgs* args);
  void process_failed(ICoreWebView2ProcessFailedEventArgs* args);
  void recreate_webview();
  void show_page_failed();
  void restart_page();
  void layout_page_failed();
  void session_ending();
  [[noreturn]] void fatal(const std::string& text);
  Fallible<void> install_update(const updater::VerifiedPackage& package);

  Win32ShellOptions options_;
  ShellSpec spec_;
  AppContext ctx_{};
  DWORD main_thread_ = 0;
  HWND instance_hwnd_ = nullptr;
  HANDLE instance_mutex_ = nullptr;
  UINT taskbar_created_ = 0;
  std::wstring data_dir_;
  View view_;
  std::unique_ptr<IpcRouter> router_;
  EventListeners listeners_;
  std::mutex queue_mu_;
  std::deque<std::function<void()>> queue_;
  std::mutex handles_mu_;  // guards the two below, which other threads look up
  std::multiset<std::string> live_windows_;
  std::vector<std::unique_ptr<Win32Tray>> trays_;
  HICON window_icon_ = nullptr;
  HBRUSH band_brush_ = nullptr;
  int tray_retries_ = 0;
  // The ends of the web view's processes under the page, and the message with
  // Restart that replaces a page which kept failing while it is shown.
  WebViewCrashes crashes_;
  HWND failed_text_ = nullptr;
  HWND failed_button_ = nullptr;
  HFONT failed_font_ = nullptr;
  // A web view made again after its browser process ended: a failure to make
  // it shows the message instead of ending the program.
  bool remaking_ = false;
  // Known only to the bridge injected into our own pages.
  std::string bridge_key_ = new_bridge_key();
};

void Win32Tray::on_callback(WPARAM, LPARAM lparam) {
  // With NOTIFYICON_VERSION_4 the event is the low word of lparam.
  UINT event = static_cast<UINT>(lparam & 0xFFFF);
  TrayIconEvent e;
  bool known = true;
  switch (event) {
    case WM_LBUTTONDOWN: e = {TrayIconEvent::Kind::Click, TrayIconEvent::Button::Left, TrayIconEvent::ButtonState::Down}; break;
    case WM_LBUTTONUP: e = {TrayIconEvent::Kind::Click, TrayIconEvent::Button::Left, TrayIconEvent::ButtonState::Up}; break;
    case WM_LBUTTONDBLCLK: e = {TrayIconEvent::Kind::DoubleClick, TrayIconEvent::Button::Left, TrayIconEvent::ButtonState::Up}; break;
    case WM_RBUTTONDOWN: e = {TrayIconEvent::Kind::Click, TrayIconEvent::Button::Right, TrayIconEvent::ButtonState::Down}; break;
    case WM_RBUTTONUP: e = {TrayIconEvent::Kind::Click, TrayIconEvent::Button::Right, TrayIconEvent::ButtonState::Up}; break;
    case WM_MBUTTONDOWN: e = {TrayIconEvent::Kind::Click, TrayIconEvent::Button::Middle, TrayIconEvent::ButtonState::Down}; break;
    case WM_MBUTTONUP: e = {TrayIconEvent::Kind::Click, TrayIconEvent::Button::Middle, TrayIconEvent::ButtonState::Up}; break;
    case WM_MOUSEMOVE: e = {TrayIconEvent::Kind::Move, TrayIconEvent::Button::Left, TrayIconEvent::ButtonState::Up}; break;
    default: known = false;
  }
  if (known && spec_.on_icon_event) spec_.on_icon_event(shell_, e);
  bool left_up = event == WM_LBUTTONUP;
  if (event == WM_CONTEXTMENU || (left_up && spec_.menu_on_left_click)) popup_menu();
}

void Win32Tray::popup_menu() {
  Menu menu;
  {
    std::lock_guard lk(mu_);
    menu = spec_.menu;
  }
  HMENU popup = ::CreatePopupMenu();
  if (popup == nullptr) return;
  for (size_t i = 0; i < menu.size(); ++i) {
    const MenuEntry& m = menu[i];
    if (m.kind == MenuEntry::Kind::Separator) {
      ::AppendMenuW(popup, MF_SEPARATOR, 0, nullptr);
    } else {
      UINT flags = static_cast<UINT>(MF_STRING) | static_cast<UINT>(m.enabled ? MF_ENABLED : MF_GRAYED);
      ::AppendMenuW(popup, flags, kTrayMenuFirstId + i, widen(m.text).c_str());
    }
  }
  POINT at{};
  ::GetCursorPos(&at);
  // Without the foreground the menu would not close when the user clicks elsewhere.
  ::SetForegroundWindow(owner_);
  UINT chosen = static_cast<UINT>(
      ::TrackPopupMenuEx(popup, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON, at.x, at.y, owner_, nullptr));
  ::PostMessageW(owner_, WM_NULL, 0, 0);
  ::DestroyMenu(popup);
  if (chosen != 0) on_command(chosen);
}

void Win32Tray::on_command(UINT id) {
  if (id < kTrayMenuFirstId) return;
  std::string item;
  {
    std::lock_guard lk(mu_);
    size_t index = id - kTrayMenuFirstId;
    if (index >= spec_.menu.size()) return;
    const MenuEntry& m = spec_.menu[index];
    if (m.kind != MenuEntry::Kind::Item || !m.enabled) return;
    item = m.id;
  }
  if (spec_.on_menu_event) spec_.on_menu_event(shell_, item);
}

// The dialogs run their own modal loops, so the program's loop (and with it
// the queue of work handed to the main thread) keeps going while one is open.
// Each is started from the queue rather than from inside the plug-in call, so
// that the call answers first and `done` runs on the main loop as promised.
void Win32Shell::show_message(const std::string& window, const MessageDialog& dialog,
                              std::function<void(bool accepted)> done) {
  run_on_main([this, window, dialog, done = std::move(done)] {
    HWND owner = window == view_.label ? view_.hwnd : nullptr;
    UINT flags = dialog.confirm ? MB_OKCANCEL : MB_OK;
    switch (dialog.kind) {
      case MessageDialog::Kind::Info:
        flags |= MB_ICONINFORMATION;
        break;
      case MessageDialog::Kind::Warning:
        flags |= MB_ICONWARNING;
        break;
      case MessageDialog::Kind::Error:
        flags |= MB_ICONERROR;
        break;
    }
    std::wstring title = widen(dialog.title.empty() ? std::string(ctx_.config->product_name) : dialog.title);
    int answer = ::MessageBoxW(owner, widen(dialog.message).c_str(), title.c_str(), flags | MB_SETFOREGROUND);
    done(answer == IDOK);
  });
}

namespace {

// "Name\0*.a;*.b\0...\0\0", the filter form of the common dialogs.
std::wstring filter_text(const std::vector<FileFilter>& filters) {
  std::wstring out;
  for (const auto& f : filters) {
    std::wstring patterns;
    for (const auto& e : f.extensions) {
      if (!patterns.empty()) patterns += L';';
      patterns += L"*." + widen(e);
    }
    if (patterns.empty()) continue;
    out += widen(f.name);
    out.push_back(L'\0');
    out += patterns;
    out.push_back(L'\0');
  }
  if (!out.empty()) out.push_back(L'\0');
  return out;
}

// The paths a multiple-selection open dialog answers: the folder, then each
// file name, separated by NULs; a single path when only one was picked.
std::vector<std::string> picked_paths(const wchar_t* buffer) {
  std::vector<std::wstring> parts;
  for (const wchar_t* p = buffer; *p; p += std::wcslen(p) + 1) parts.emplace_back(p);
  std::vector<std::string> out;
  if (parts.size() == 1) {
    out.push_back(narrow(parts[0]));
    return out;
  }
  for (size_t i = 1; i < parts.size(); ++i) out.push_back(narrow(parts[0] + L"\\" + parts[i]));
  return out;
}


// A handler of one of the web view's events: `fn` takes the event's arguments
// and the answer is always S_OK, since the runtime does nothing with another.
template <typename Handler, typename EventArgs, typename Fn>
ComPtr<Handler> view_event(Fn fn) {
  return make_handler<Handler, ICoreWebView2*, EventArgs*>([fn = std::move(fn)](ICoreWebView2*, EventArgs* args) {
    fn(args);
    return S_OK;
  });
}

}  // namespace

void Win32Shell::show_file_dialog(const std::string& window, const FileDialog& dialog,
                                  std::function<void(std::optional<std::vector<std::string>>)> done) {
  run_on_main([this, window, dialog, done = std::move(done)] {
    HWND owner = window == view_.label ? view_.hwnd : nullptr;
    std::wstring title = widen(dialog.title);
    if (dialog.directory) {
      BROWSEINFOW info{};
      info.hwndOwner = owner;
      info.lpszTitle = title.empty() ? nullptr : title.c_str();
      info.ulFlags = BIF_RETURNONLYFSDIRS | BIF_NEWDIALOGSTYLE;
      PIDLIST_ABSOLUTE list = ::SHBrowseForFolderW(&info);
      if (!list) return done(std::nullopt);
      wchar_t path[MAX_PATH] = {};
      bool ok = ::SHGetPathFromIDListW(list, path) != FALSE;
      ::CoTaskMemFree(list);
      if (!ok) return done(std::nullopt);
      return done(std::vector<std::string>{narrow(path)});
    }
    // Room for many picked names; the dialog says when it was not enough.
    std::vector<wchar_t> buffer(64 * 1024, L'\0');
    std::wstring initial = widen(dialog.default_path);
    std::wstring dir;
    if (!initial.empty()) {
      size_t slash = initial.find_last_of(L"\\/");
      if (slash != std::wstring::npos) {
        dir = initial.substr(0, slash);
        initial = initial.substr(slash + 1);
      }
      initial.copy(buffer.data(), std::min(initial.size(), buffer.size() - 1));
    }
    std::wstring filters = filter_text(dialog.filters);
    OPENFILENAMEW ofn{};
    ofn.lStructSize = sizeof ofn;
    ofn.hwndOwner = owner;
    ofn.lpstrFilter = filters.empty() ? nullptr : filters.c_str();
    ofn.lpstrFile = buffer.data();
    ofn.nMaxFile = static_cast<DWORD>(buffer.size());
    ofn.lpstrInitialDir = dir.empty() ? nullptr : dir.c_str();
    ofn.lpstrTitle = title.empty() ? nullptr : title.c_str();
    ofn.Flags = OFN_EXPLORER | OFN_NOCHANGEDIR;
    BOOL picked;
    if (dialog.save) {
      ofn.Flags |= OFN_OVERWRITEPROMPT | OFN_PATHMUSTEXIST;
      picked = ::GetSaveFileNameW(&ofn);
    } else {
      ofn.Flags |= OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST | (dialog.multiple ? OFN_ALLOWMULTISELECT : 0);
      picked = ::GetOpenFileNameW(&ofn);
    }
    if (!picked) return done(std::nullopt);
    done(picked_paths(buffer.data()));
  });
}

Fallible<void> Win32Shell::notify(const Notification& notification) {
  std::lock_guard lk(handles_mu_);
  if (trays_.empty()) return failure("no notification area icon to show it from");
  if (!trays_.front()->balloon(notification.title, notification.body))
    return failure("the notification area refused the balloon");
  return {};
}

Fallible<void> Win32Shell::relaunch() {
  std::vector<std::wstring> argv;
  for (const auto& a : options_.argv) argv.push_back(widen(a));
  // The guard is still ours until this process ends: the new one waits for it.
  std::wstring flag = widen(spec_.relaunch_arg);
  if (!flag.empty() && std::find(argv.begin(), argv.end(), flag) == argv.end()) argv.push_back(flag);
  std::wstring program = module_path();
  auto line = os::win32::build_command_line(program, argv);
  if (!line) return failure("an argument of this launch cannot be passed on");
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(program.c_str(), line->data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
    return failure(fmt::format("the program could not be started again: error {}", ::GetLastError()));
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return {};
}

Fallible<void> Win32Shell::open_in_browser(const std::string& uri) {
  // An elevated program would start the browser elevated: the address goes to
  // the desktop's own shell, which runs with the user's ordinary rights.
  ComPtr<IShellWindows> windows;
  if (FAILED(::CoCreateInstance(CLSID_ShellWindows, nullptr, CLSCTX_LOCAL_SERVER, IID_IShellWindows,
                                reinterpret_cast<void**>(windows.put()))))
    return failure("the desktop shell is not available");
  VARIANT empty{};
  ::VariantInit(&empty);
  long hwnd = 0;
  ComPtr<IDispatch> desktop;
  if (windows->FindWindowSW(&empty, &empty, SWC_DESKTOP, &hwnd, SWFO_NEEDDISPATCH, desktop.put()) != S_OK ||
      !desktop)
    return failure("the desktop shell is not available");
  ComPtr<IServiceProvider> provider;
  if (FAILED(desktop->QueryInterface(IID_IServiceProvider, reinterpret_cast<void**>(provider.put()))))
    return failure("the desktop shell is not available");
  ComPtr<IShellBrowser> browser;
  if (FAILED(provider->QueryService(SID_STopLevelBrowser, IID_IShellBrowser, reinterpret_cast<void**>(browser.put()))))
    return failure("the desktop shell is not available");
  ComPtr<IShellView> view;
  if (FAILED(browser->QueryActiveShellView(view.put()))) return failure("the desktop shell is not available");
  ComPtr<IDispatch> background;
  if (FAILED(view->GetItemObject(SVGIO_BACKGROUND, IID_IDispatch, reinterpret_cast<void**>(background.put()))))
    return failure("the desktop shell is not available");
  ComPtr<IShellFolderViewDual> folder_view;
  if (FAILED(background->QueryInterface(IID_IShellFolderViewDual, reinterpret_cast<void**>(folder_view.put()))))
    return failure("the desktop shell is not available");
  ComPtr<IDispatch> app;
  if (FAILED(folder_view->get_Application(app.put()))) return failure("the desktop shell is not available");
  ComPtr<IShellDispatch2> dispatch;
  if (FAILED(app->QueryInterface(IID_IShellDispatch2, reinterpret_cast<void**>(dispatch.put()))))
    return failure("the desktop shell is not available");
  BSTR file = ::SysAllocString(widen(uri).c_str());
  VARIANT none{};
  ::VariantInit(&none);
#pragma push_macro("ShellExecute")
#undef ShellExecute
  HRESULT hr = dispatch->ShellExecute(file, none, none, none, none);
#pragma pop_macro("ShellExecute")
  ::SysFreeString(file);
  if (FAILED(hr)) return failure(os::win32::error_text(static_cast<DWORD>(hr)));
  return {};
}

// A GUI program's standard error reaches nobody: the reason goes to a box the
// user sees and to the log in the program's private folder as well.
void Win32Shell::fatal(const std::string& text) {
  std::string line = fmt::format("error while running the application: {}", text);
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
  win32::append_private_log(line);
  std::string shown = text;
  if (text.find("for this user only") != std::string::npos)
    shown += "\n\nInstall the Microsoft Edge WebView2 Runtime (Evergreen) for all users: run its installer as "
             "administrator, from https://developer.microsoft.com/microsoft-edge/webview2/, and start the program "
             "again.";
  else if (text.find("WebView2 runtime") != std::string::npos)
    shown += "\n\nInstall the Microsoft Edge WebView2 Runtime (Evergreen) from "
             "https://developer.microsoft.com/microsoft-edge/webview2/ and start the program again.";
  std::wstring title = widen(std::string(ctx_.config ? ctx_.config->product_name : std::string_view("Nimbolane")));
  if (view_.hwnd) ::ShowWindow(view_.hwnd, SW_HIDE);
  ::MessageBoxW(nullptr, widen(shown).c_str(), title.c_str(), MB_OK | MB_ICONERROR | MB_SETFOREGROUND | MB_TOPMOST);
  exit(1);
}

void Win32Shell::navigation_starting(ICoreWebView2NavigationStartingEventArgs* args) {
  CoText uri_text;
  args->get_Uri(uri_text.put());
  BOOL user = FALSE;
  args->get_IsUserInitiated(&user);
  std::string uri = narrow(uri_text.get());
  Navigation verdict = navigation_verdict(uri, user != FALSE);
  if (verdict == Navigation::Load) return;
  args->put_Cancel(TRUE);
  if (verdict == Navigation::OpenInBrowser) (void)open_in_browser(uri);
}

void Win32Shell::new_window_requested(ICoreWebView2NewWindowRequestedEventArgs* args) {
  // A new window is never made: ours load in place, web links go to the browser.
  args->put_Handled(TRUE);
  CoText uri_text;
  args->get_Uri(uri_text.put());
  BOOL user = FALSE;
  args->get_IsUserInitiated(&user);
  std::string uri = narrow(uri_text.get());
  Navigation verdict = navigation_verdict(uri, user != FALSE);
  if (verdict == Navigation::OpenInBrowser) (void)open_in_browser(uri);
}

void Win32Shell::permission_requested(ICoreWebView2PermissionRequestedEventArgs* args) {
  // Our page's paste reads the clipboard; no other page may, and nothing else is granted here.
  int kind = 0;
  args->get_PermissionKind(&kind);
  if (kind != kPermissionClipboardRead) return;
  CoText uri_text;
  args->get_Uri(uri_text.put());
  args->put_State(is_local_origin(narrow(uri_text.get())) ? kPermissionAllow : kPermissionDeny);
}

// The installer of a newer version, run silently from the program's private
// folder: it ends this program and its cores, replaces the files and starts
// the installed program again, so this process ends as soon as it runs.
// The package is the updater's private copy of the checked bytes: it is run
// from that path exactly, never copied elsewhere first.
// The installer unpacks its plug-in DLLs into its TEMP and loads them from
// there, elevated: the user's TEMP would let any unelevated program of the
// same user swap them in between. It gets the package's own folder, the
// program's private one, as TEMP and TMP; the rest of our environment as it is.
static std::vector<wchar_t> update_environment(const std::wstring& temp) {
  std::vector<wchar_t> block;
  auto add = [&block](const std::wstring& entry) {
    block.insert(block.end(), entry.begin(), entry.end());
    block.push_back(L'\0');
  };
  if (LPWCH env = ::GetEnvironmentStringsW()) {
    for (const wchar_t* p = env; *p != L'\0'; p += std::wcslen(p) + 1) {
      std::wstring entry(p);
      std::wstring name = entry.substr(0, entry.find(L'=', 1));
      if (::_wcsicmp(name.c_str(), L"TEMP") == 0 || ::_wcsicmp(name.c_str(), L"TMP") == 0) continue;
      add(entry);
    }
    ::FreeEnvironmentStringsW(env);
  }
  add(L"TEMP=" + temp);
  add(L"TMP=" + temp);
  block.push_back(L'\0');
  return block;
}

Fallible<void> Win32Shell::install_update(const updater::VerifiedPackage& package) {
  std::wstring installer = widen(package.path);
  std::wstring line = L"\"" + installer + L"\" /S /restart";
  std::wstring folder = installer.substr(0, installer.find_last_of(L"\\/"));
  std::vector<wchar_t> environment = update_environment(folder);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(installer.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT,
                        environment.data(), nullptr, &si, &pi))
    return failure(fmt::format("the update's installer could not be started: {}", os::win32::last_error_text()));
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  std::fflush(stdout);
  exit(0);
}

Fallible<void> Win32Shell::acquire_instance() {
  std::wstring name = L"Local\\" + widen(ctx_.config->identifier) + L".instance";
  bool relaunch = !spec_.relaunch_arg.empty() &&
                  std::find(options_.argv.begin(), options_.argv.end(), spec_.relaunch_arg) != options_.argv.end();
  DWORD waited_until = ::GetTickCount() + static_cast<DWORD>(relaunch ? spec_.relaunch_wait.count() : 0);
  for (;;) {
    HANDLE m = ::CreateMutexW(nullptr, TRUE, name.c_str());
    if (m == nullptr) return failure(fmt::format("failed to create the single-instance guard: {}", os::win32::last_error_text()));
    if (::GetLastError() != ERROR_ALREADY_EXISTS) {
      instance_mutex_ = m;
      return {};
    }
    ::CloseHandle(m);
    if (static_cast<LONG>(waited_until - ::GetTickCount()) <= 0) break;
    ::Sleep(100);
  }
  // Hand this launch to the running instance, whose window may still be coming up.
  Json launch{{"argv", options_.argv}, {"cwd", ""}};
  {
    std::wstring cwd(32768, L'\0');
    cwd.resize(::GetCurrentDirectoryW(static_cast<DWORD>(cwd.size()), cwd.data()));
    launch["cwd"] = narrow(cwd);
  }
  std::string text = to_page_json(launch);
  COPYDATASTRUCT data{};
  data.dwData = kSecondLaunchTag;
  data.cbData = static_cast<DWORD>(text.size());
  data.lpData = text.data();
  for (int attempt = 0; attempt < 50; ++attempt) {
    HWND target = ::FindWindowExW(HWND_MESSAGE, nullptr, kInstanceWindowClass, nullptr);
    // This launch holds the foreground right (the user just started it): the
    // running instance may raise its window only if we hand that right over.
    if (target != nullptr) {
      DWORD owner = 0;
      ::GetWindowThreadProcessId(target, &owner);
      if (owner != 0) ::AllowSetForegroundWindow(owner);
    }
    DWORD_PTR result = 0;
    if (target != nullptr &&
        ::SendMessageTimeoutW(target, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data), SMTO_ABORTIFHUNG, 5000,
                              &result) != 0)
      break;
    ::Sleep(100);
  }
  exit(0);
}

void Win32Shell::second_launch(const COPYDATASTRUCT* data) {
  if (data == nullptr || data->dwData != kSecondLaunchTag || data->lpData == nullptr) return;
  std::string text(static_cast<const char*>(data->lpData), data->cbData);
  Json msg = Json::parse(text, nullptr, false);
  if (!msg.is_object() || !msg.contains("argv") || !msg["argv"].is_array()) return;
  std::vector<std::string> argv;
  for (const auto& a : msg["argv"])
    if (a.is_string()) argv.push_back(a.get<std::string>());
  std::string cwd = msg.contains("cwd") && msg["cwd"].is_string() ? msg["cwd"].get<std::string>() : std::string();
  // The sender waits for this message: answer it first, act from the loop.
  run_on_main([this, argv = std::move(argv), cwd = std::move(cwd)] {
    if (spec_.on_second_instance) spec_.on_second_instance(*this, argv, cwd);
  });
}

void Win32Shell::drain_queue() {
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lk(queue_mu_);
      if (queue_.empty()) return;
      fn = std::move(queue_.front());
      queue_.pop_front();
    }
    fn();
  }
}

LRESULT CALLBACK Win32Shell::instance_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  auto* self = reinterpret_cast<Win32Shell*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (msg == WM_NCCREATE) {
    auto* cs = reinterpret_cast<CREATESTRUCTW*>(lparam);
    ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
  } else if (self != nullptr && msg == kRunQueued) {
    self->drain_queue();
    return 0;
  } else if (self != nullptr && msg == WM_COPYDATA) {
    self->second_launch(reinterpret_cast<const COPYDATASTRUCT*>(lparam));
    return TRUE;
  }
  return ::DefWindowProcW(hwnd, msg, wparam, lparam);
}

UINT Win32Shell::window_dpi() const {
  // Per-monitor aware: the window's own monitor decides (Windows 10 1607 and
  // later; earlier systems answer the system's scale).
  using GetDpiForWindowFn = UINT(WINAPI*)(HWND);
  static const auto get_dpi = reinterpret_cast<GetDpiForWindowFn>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"user32.dll"), "GetDpiForWindow")));
  if (view_.hwnd && get_dpi != nullptr)
    if (UINT dpi = get_dpi(view_.hwnd); dpi != 0) return dpi;
  UINT dpi = 96;
  if (HDC dc = ::GetDC(nullptr)) {
    dpi = static_cast<UINT>(::GetDeviceCaps(dc, LOGPIXELSX));
    ::ReleaseDC(nullptr, dc);
  }
  return dpi;
}

int Win32Shell::resize_band() const {
  if (!view_.hwnd || ::IsZoomed(view_.hwnd) || !ctx_.config->window.resizable) return 0;
  return ::MulDiv(kResizeBand, static_cast<int>(window_dpi()), 96);
}

LRESULT Win32Shell::hit_test(HWND hwnd, LPARAM lparam) {
  // No native frame: the band of our own pixels around the web view resizes
  // the window (inside the web view, its window answers for itself).
  POINT p{static_cast<short>(lparam & 0xFFFF), static_cast<short>((lparam >> 16) & 0xFFFF)};
  RECT r{};
  ::GetWindowRect(hwnd, &r);
  const int edge = resize_band();
  if (edge == 0) return HTCLIENT;
  bool left = p.x < r.left + edge, right = p.x >= r.right - edge;
  bool top = p.y < r.top + edge, bottom = p.y >= r.bottom - edge;
  if (top && left) return HTTOPLEFT;
  if (top && right) return HTTOPRIGHT;
  if (bottom && left) return HTBOTTOMLEFT;
  if (bottom && right) return HTBOTTOMRIGHT;
  if (left) return HTLEFT;
  if (right) return HTRIGHT;
  if (top) return HTTOP;
  if (bottom) return HTBOTTOM;
  return HTCLIENT;
}

void Win32Shell::resize_view() {
  layout_page_failed();
  if (!view_.controller) return;
  RECT r{};
  ::GetClientRect(view_.hwnd, &r);
  int band = resize_band();
  ::InflateRect(&r, -band, -band);
  if (r.right < r.left) r.right = r.left;
  if (r.bottom < r.top) r.bottom = r.top;
  view_.controller->put_Bounds(r);
}

void Win32Shell::frame_message(const std::string& what) {
  if (!view_.hwnd) return;
  if (what == "toggle-maximize") {
    if (ctx_.config->window.maximizable) toggle_maximize(view_.label);
  } else if (what == "drag") {
    // Out of the web view's event first: the move loop is modal.
    ::PostMessageW(view_.hwnd, kStartDrag, 0, 0);
  }
}

void Win32Shell::retry_tray() {
  bool missing = false;
  {
    std::lock_guard lk(handles_mu_);
    for (auto& t : trays_) {
      if (!t->shown()) t->re_add();
      missing = missing || !t->shown();
    }
  }
  if (!missing || --tray_retries_ <= 0) ::KillTimer(view_.hwnd, kTrayRetryTimer);
}

LRESULT CALLBACK Win32Shell::main_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  auto* self = reinterpret_cast<Win32Shell*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (msg == WM_NCCREATE) {
    auto* cs = reinterpret_cast<CREATESTRUCTW*>(lparam);
    ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
    return ::DefWindowProcW(hwnd, msg, wparam, lparam);
  }
  if (self == nullptr) return ::DefWindowProcW(hwnd, msg, wparam, lparam);
  if (msg == self->taskbar_created_ && msg != 0) {
    std::lock_guard lk(self->handles_mu_);
    for (auto& t : self->trays_) t->re_add();
    return 0;
  }
  switch (msg) {
    case WM_NCCALCSIZE:
      // The whole window is client area: the page draws its own title bar.
      // Maximised, the proposed rectangle reaches past the monitor by the
      // frame's width on every side: the client area is the work area instead.
      if (wparam == TRUE) {
        auto* calc = reinterpret_cast<NCCALCSIZE_PARAMS*>(lparam);
        if (::IsZoomed(hwnd)) {
          MONITORINFO mi{};
          mi.cbSize = sizeof mi;
          if (::GetMonitorInfoW(::MonitorFromWindow(hwnd, MONITOR_DEFAULTTONEAREST), &mi)) calc->rgrc[0] = mi.rcWork;
        }
        return 0;
      }
      break;
    case WM_NCHITTEST:
      return self->hit_test(hwnd, lparam);
    case WM_GETMINMAXINFO: {
      auto* info = reinterpret_cast<MINMAXINFO*>(lparam);
      int dpi = static_cast<int>(self->window_dpi());
      info->ptMinTrackSize.x = ::MulDiv(self->ctx_.config->window.min_width, dpi, 96);
      info->ptMinTrackSize.y = ::MulDiv(self->ctx_.config->window.min_height, dpi, 96);
      // Maximised means the work area of the window's monitor, taskbar left free.
      MONITORINFO mi{};
      mi.cbSize = sizeof mi;
      if (::GetMonitorInfoW(::MonitorFromWindow(hwnd, MONITOR_DEFAULTTONEAREST), &mi)) {
        info->ptMaxPosition.x = mi.rcWork.left - mi.rcMonitor.left;
        info->ptMaxPosition.y = mi.rcWork.top - mi.rcMonitor.top;
        info->ptMaxSize.x = mi.rcWork.right - mi.rcWork.left;
        info->ptMaxSize.y = mi.rcWork.bottom - mi.rcWork.top;
        info->ptMaxTrackSize.x = std::max<LONG>(info->ptMaxTrackSize.x, info->ptMaxSize.x);
        info->ptMaxTrackSize.y = std::max<LONG>(info->ptMaxTrackSize.y, info->ptMaxSize.y);
      }
      return 0;
    }
    case WM_DPICHANGED: {
      // Moved to a monitor of another scale: the system's suggested rectangle.
      const auto* suggested = reinterpret_cast<const RECT*>(lparam);
      ::SetWindowPos(hwnd, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                     suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    case kStartDrag: {
      if (::IsZoomed(hwnd)) return 0;
      // The web view holds the mouse; the system's move loop takes it from here.
      POINT at{};
      ::GetCursorPos(&at);
      ::ReleaseCapture();
      ::DefWindowProcW(hwnd, WM_NCLBUTTONDOWN, HTCAPTION, MAKELPARAM(at.x, at.y));
      return 0;
    }
    case WM_TIMER:
      if (wparam == kTrayRetryTimer) {
        self->retry_tray();
        return 0;
      }
      break;
    case WM_SIZE: {
      self->resize_view();
      int w = static_cast<int>(lparam & 0xFFFF), h = static_cast<int>((lparam >> 16) & 0xFFFF);
      if (wparam != SIZE_MINIMIZED) self->emit("window://resize", Json{{"width", w}, {"height", h}});
      return 0;
    }
    case WM_MOVE:
      if (self->view_.controller) self->view_.controller->NotifyParentWindowPositionChanged();
      return 0;
    case WM_CLOSE:
      self->close_requested();
      return 0;
    case WM_QUERYENDSESSION:
      // A log-off, shutdown or restart for an update is the user's to make:
      // never refused. The clean-up comes with WM_ENDSESSION.
      return TRUE;
    case WM_ENDSESSION:
      if (wparam != FALSE) self->session_ending();
      return 0;
    case WM_COMMAND: {
      UINT id = static_cast<UINT>(wparam & 0xFFFF);
      if (lparam != 0 && reinterpret_cast<HWND>(lparam) == self->failed_button_ && id == kRestartButtonId) {
        self->restart_page();
        return 0;
      }
      Win32Tray* tray = nullptr;
      {
        std::lock_guard lk(self->handles_mu_);
        if (!self->trays_.empty()) tray = self->trays_.front().get();
      }
      if (tray != nullptr) tray->on_command(id);
      return 0;
    }
    case kTrayCallbackMessage: {
      UINT uid = static_cast<UINT>((lparam >> 16) & 0xFFFF);
      Win32Tray* tray = nullptr;
      {
        std::lock_guard lk(self->handles_mu_);
        for (auto& t : self->trays_)
          if (t->id() == std::to_string(uid)) tray = t.get();
      }
      if (tray != nullptr) tray->on_callback(wparam, lparam);
      return 0;
    }
    case WM_DESTROY: {
      {
        std::lock_guard lk(self->handles_mu_);
        auto it = self->live_windows_.find(self->view_.label);
        if (it != self->live_windows_.end()) self->live_windows_.erase(it);
      }
      if (self->view_.controller) self->view_.controller->Close();
      self->view_.hwnd = nullptr;
      WindowEvent ev{WindowEvent::Kind::Destroyed, self->view_.label};
      if (self->spec_.on_window_event) self->spec_.on_window_event(*self, ev);
      // With its last window gone the loop ends, and with it the process.
      ::PostQuitMessage(0);
      return 0;
    }
    case WM_ACTIVATE:
      if ((wparam & 0xFFFF) != WA_INACTIVE) {
        WindowEvent ev{WindowEvent::Kind::Focused, self->view_.label};
        if (self->spec_.on_window_event) self->spec_.on_window_event(*self, ev);
      }
      break;
    default:
      break;
  }
  return ::DefWindowProcW(hwnd, msg, wparam, lparam);
}

void Win32Shell::close_requested() {
  WindowEvent ev{WindowEvent::Kind::CloseRequested, view_.label};
  if (spec_.on_window_event) spec_.on_window_event(*this, ev);
  if (!ev.prevent_close && view_.hwnd) ::DestroyWindow(view_.hwnd);
}

Fallible<void> Win32Shell::create_main_window() {
  HINSTANCE inst = ::GetModuleHandleW(nullptr);
  window_icon_ = icon_from_rgba(Icon{std::vector<std::uint8_t>(host::default_icon_rgba().begin(),
                                                               host::default_icon_rgba().end()),
                                     32, 32});
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = &Win32Shell::instance_proc;
  wc.hInstance = inst;
  wc.lpszClassName = kInstanceWindowClass;
  if (!::RegisterClassExW(&wc)) return failure(fmt::format("failed to register a window class: {}", os::win32::last_error_text()));
  instance_hwnd_ = ::CreateWindowExW(0, kInstanceWindowClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, inst, this);
  if (instance_hwnd_ == nullptr) return failure(fmt::format("failed to create a window: {}", os::win32::last_error_text()));

  WNDCLASSEXW mc{};
  mc.cbSize = sizeof mc;
  mc.style = CS_HREDRAW | CS_VREDRAW;
  mc.lpfnWndProc = &Win32Shell::main_proc;
  mc.hInstance = inst;
  mc.hCursor = ::LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
  mc.hIcon = window_icon_;
  mc.hIconSm = window_icon_;
  // The resize band around the web view.
  band_brush_ = ::CreateSolidBrush(RGB(0x3c, 0x3c, 0x3c));
  mc.hbrBackground = band_brush_;
  mc.lpszClassName = kMainWindowClass;
  if (!::RegisterClassExW(&mc)) return failure(fmt::format("failed to register a window class: {}", os::win32::last_error_text()));
  taskbar_created_ = ::RegisterWindowMessageW(L"TaskbarCreated");

  const host::WindowConfig& w = ctx_.config->window;
  int dpi = 96;
  if (HDC dc = ::GetDC(nullptr)) {
    dpi = ::GetDeviceCaps(dc, LOGPIXELSX);
    ::ReleaseDC(nullptr, dc);
  }
  int width = ::MulDiv(w.width, dpi, 96), height = ::MulDiv(w.height, dpi, 96);
  RECT work{};
  ::SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
  int x = CW_USEDEFAULT, y = CW_USEDEFAULT;
  if (w.center) {
    x = work.left + (work.right - work.left - width) / 2;
    y = work.top + (work.bottom - work.top - height) / 2;
  }
  DWORD style = WS_POPUP | WS_SYSMENU | WS_CLIPCHILDREN;
  if (w.resizable) style |= WS_THICKFRAME;
  if (w.minimizable) style |= WS_MINIMIZEBOX;
  if (w.maximizable) style |= WS_MAXIMIZEBOX;
  if (w.decorations) style = WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN;
  view_.label = std::string(w.label);
  view_.page = view_.label + "#1";
  view_.hwnd = ::CreateWindowExW(0, kMainWindowClass, widen(w.title).c_str(), style, x, y, width, height, nullptr,
                                 nullptr, inst, this);
  if (view_.hwnd == nullptr) return failure(fmt::format("failed to create the window: {}", os::win32::last_error_text()));
  // An elevated window hears nothing from Explorer unless it lets the
  // message through: without it the icon would not come back after Explorer restarts.
  if (taskbar_created_ != 0) ::ChangeWindowMessageFilterEx(view_.hwnd, taskbar_created_, MSGFLT_ALLOW, nullptr);
  {
    std::lock_guard lk(handles_mu_);
    live_windows_.insert(view_.label);
  }
  if (w.visible) ::ShowWindow(view_.hwnd, SW_SHOWNORMAL);
  if (w.focus) ::SetForegroundWindow(view_.hwnd);
  return {};
}

Fallible<void> Win32Shell::start_webview() {
  auto client = find_runtime_client();
  if (!client) return client.failure();
  auto* options = new EnvironmentOptions();
  auto handler = make_handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT,
                              ICoreWebView2Environment*>([this](HRESULT hr, ICoreWebView2Environment* env) -> HRESULT {
    if ((FAILED(hr) || env == nullptr) && remaking_) {
      win32::append_private_log(fmt::format("the web view could not be made again ({:#010x})", static_cast<unsigned long>(hr)));
      show_page_failed();
      return S_OK;
    }
    if (FAILED(hr) || env == nullptr)
      fatal(fmt::format("the web view could not start ({:#010x})", static_cast<unsigned long>(hr)));
    view_.env = ComPtr<ICoreWebView2Environment>(env, true);
    auto made = make_handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT,
                             ICoreWebView2Controller*>([this](HRESULT chr, ICoreWebView2Controller* c) -> HRESULT {
      if ((FAILED(chr) || c == nullptr) && remaking_) {
        win32::append_private_log(fmt::format("the web view could not be made again ({:#010x})", static_cast<unsigned long>(chr)));
        show_page_failed();
        return S_OK;
      }
      if (FAILED(chr) || c == nullptr)
        fatal(fmt::format("the web view could not start ({:#010x})", static_cast<unsigned long>(chr)));
      webview_ready(c);
      return S_OK;
    });
    return env->CreateCoreWebView2Controller(view_.hwnd, made.get());
  });
  auto created = create_environment(client->dll, data_dir_, static_cast<ICoreWebView2EnvironmentOptions*>(options),
                                    handler.get());
  options->Release();
  return created;
}

void Win32Shell::webview_ready(ICoreWebView2Controller* controller) {
  remaking_ = false;
  view_.controller = ComPtr<ICoreWebView2Controller>(controller, true);
  if (FAILED(controller->get_CoreWebView2(view_.webview.put())) || !view_.webview)
    fatal("the web view has no browser");
  resize_view();
  controller->put_IsVisible(TRUE);
  ICoreWebView2* wv = view_.webview.get();
  EventRegistrationToken token{};
  // The page is the program's whole interface: no browser furniture, and the
  // developer tools only in the test build.
  ComPtr<ICoreWebView2Settings> settings;
  if (SUCCEEDED(wv->get_Settings(settings.put())) && settings) {
    settings->put_AreDevToolsEnabled(NIMBOLANE_IS_TEST_BUILD ? TRUE : FALSE);
    settings->put_AreDefaultContextMenusEnabled(FALSE);
    settings->put_AreHostObjectsAllowed(FALSE);
    settings->put_IsStatusBarEnabled(FALSE);
    settings->put_IsZoomControlEnabled(FALSE);
  }
  // Nothing but the program's own pages loads, in the main frame or in any
  // other; a web link the user follows goes to the browser.
  auto on_navigation = view_event<ICoreWebView2NavigationStartingEventHandler, ICoreWebView2NavigationStartingEventArgs>(
      [this](ICoreWebView2NavigationStartingEventArgs* args) { navigation_starting(args); });
  wv->add_NavigationStarting(on_navigation.get(), &token);
  wv->add_FrameNavigationStarting(on_navigation.get(), &token);
  auto on_new_window = view_event<ICoreWebView2NewWindowRequestedEventHandler, ICoreWebView2NewWindowRequestedEventArgs>(
      [this](ICoreWebView2NewWindowRequestedEventArgs* args) { new_window_requested(args); });
  wv->add_NewWindowRequested(on_new_window.get(), &token);
  auto on_permission = view_event<ICoreWebView2PermissionRequestedEventHandler, ICoreWebView2PermissionRequestedEventArgs>(
      [this](ICoreWebView2PermissionRequestedEventArgs* args) { permission_requested(args); });
  wv->add_PermissionRequested(on_permission.get(), &token);
  // A page whose process ended is a frozen picture: nothing the user clicks
  // reaches anything. It is loaded again and adopts the connection as at start.
  auto on_failed = view_event<ICoreWebView2ProcessFailedEventHandler, ICoreWebView2ProcessFailedEventArgs>(
      [this](ICoreWebView2ProcessFailedEventArgs* args) { process_failed(args); });
  wv->add_ProcessFailed(on_failed.get(), &token);
  std::wstring filter = widen(kLocalOrigin) + L"/*";
  wv->AddWebResourceRequestedFilter(filter.c_str(), kResourceContextAll);
  auto on_request = view_event<ICoreWebView2WebResourceRequestedEventHandler, ICoreWebView2WebResourceRequestedEventArgs>(
      [this](ICoreWebView2WebResourceRequestedEventArgs* args) { serve(args); });
  wv->add_WebResourceRequested(on_request.get(), &token);
  auto on_message = view_event<ICoreWebView2WebMessageReceivedEventHandler, ICoreWebView2WebMessageReceivedEventArgs>(
      [this](ICoreWebView2WebMessageReceivedEventArgs* args) { handle_message(args); });
  wv->add_WebMessageReceived(on_message.get(), &token);
  auto on_loading =
      view_event<ICoreWebView2ContentLoadingEventHandler, IUnknown>([this](IUnknown*) { listeners_.page_loaded(view_.page); });
  wv->add_ContentLoading(on_loading.get(), &token);
  std::string channel(kChannelScript);
  std::string_view placeholder(kBridgeKeyPlaceholder);
  if (auto at = channel.find(placeholder); at != std::string::npos) channel.replace(at, placeholder.size(), bridge_key_);
  std::wstring scripts = widen(channel + bridge_script_with_key(bridge_key_));
  // The first page loads once the bridge is sure to be in it.
  auto added = make_handler<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler, HRESULT, LPCWSTR>(
      [this](HRESULT, LPCWSTR) -> HRESULT {
        std::string url = fmt::format("{}/{}", kLocalOrigin, ctx_.config->window.url);
        view_.webview->Navigate(widen(url).c_str());
        return S_OK;
      });
  wv->AddScriptToExecuteOnDocumentCreated(scripts.c_str(), added.get());
}

// What the runtime's reference says of ProcessFailed: with the browser
// process gone the web view is closed for good and a new environment and
// controller are needed; with the page's renderer gone (or hung) Reload brings
// it back; a failed frame, GPU or utility process the runtime recovers by itself.
void Win32Shell::process_failed(ICoreWebView2ProcessFailedEventArgs* args) {
  int kind = -1;
  if (FAILED(args->get_ProcessFailedKind(&kind))) return;
  if (kind != kBrowserProcessExited && kind != kRenderProcessExited && kind != kRenderProcessUnresponsive) return;
  const char* what = kind == kBrowserProcessExited ? "browser process ended"
                     : kind == kRenderProcessExited ? "page's process ended"
                                                    : "page's process stopped answering";
  // The page and its listeners are gone with it.
  listeners_.page_loaded(view_.page);
  if (crashes_.ended(std::chrono::steady_clock::now()) == WebViewCrashes::Answer::ShowRestart) {
    win32::append_private_log(fmt::format("the web view's {} again: showing Restart", what));
    if (kind == kBrowserProcessExited) {
      if (view_.controller) view_.controller->Close();
      view_.webview = {};
      view_.controller = {};
      view_.env = {};
    }
    show_page_failed();
    return;
  }
  win32::append_private_log(fmt::format("the web view's {}: loading the page again", what));
  if (kind == kBrowserProcessExited) {
    recreate_webview();
  } else if (view_.webview) {
    view_.webview->Reload();
  }
}

void Win32Shell::recreate_webview() {
  // Posted rather than done inside the runtime's own event.
  run_on_main([this] {
    if (view_.controller) view_.controller->Close();
    view_.webview = {};
    view_.controller = {};
    view_.env = {};
    remaking_ = true;
    if (auto started = start_webview(); !started) {
      win32::append_private_log(fmt::format("the web view could not be made again: {}", started.error()));
      show_page_failed();
    }
  });
}

void Win32Shell::show_page_failed() {
  if (failed_text_ != nullptr || !view_.hwnd) return;
  if (view_.controller) view_.controller->put_IsVisible(FALSE);
  HINSTANCE inst = ::GetModuleHandleW(nullptr);
  failed_text_ = ::CreateWindowExW(0, L"STATIC", widen(kWebViewFailedText).c_str(),
                                   WS_CHILD | WS_VISIBLE | SS_CENTER, 0, 0, 0, 0, view_.hwnd, nullptr, inst, nullptr);
  failed_button_ = ::CreateWindowExW(0, L"BUTTON", widen(kWebViewRestartLabel).c_str(),
                                     WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON, 0, 0, 0, 0, view_.hwnd,
                                     reinterpret_cast<HMENU>(static_cast<UINT_PTR>(kRestartButtonId)), inst, nullptr);
  NONCLIENTMETRICSW metrics{};
  metrics.cbSize = sizeof metrics;
  if (failed_font_ == nullptr && ::SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0))
    failed_font_ = ::CreateFontIndirectW(&metrics.lfMessageFont);
  for (HWND w : {failed_text_, failed_button_})
    if (w && failed_font_) ::SendMessageW(w, WM_SETFONT, reinterpret_cast<WPARAM>(failed_font_), TRUE);
  layout_page_failed();
  if (failed_button_) ::SetFocus(failed_button_);
}

void Win32Shell::layout_page_failed() {
  if (failed_text_ == nullptr || !view_.hwnd) return;
  RECT r{};
  ::GetClientRect(view_.hwnd, &r);
  int dpi = static_cast<int>(window_dpi());
  int width = std::min<int>(r.right - r.left - 2 * resize_band(), ::MulDiv(420, dpi, 96));
  int text_h = ::MulDiv(48, dpi, 96), button_w = ::MulDiv(120, dpi, 96), button_h = ::MulDiv(32, dpi, 96);
  int gap = ::MulDiv(16, dpi, 96);
  int top = (r.bottom - r.top - text_h - gap - button_h) / 2;
  int left = (r.right - r.left - width) / 2;
  ::MoveWindow(failed_text_, left, top, width, text_h, TRUE);
  ::MoveWindow(failed_button_, (r.right - r.left - button_w) / 2, top + text_h + gap, button_w, button_h, TRUE);
}

void Win32Shell::restart_page() {
  if (failed_text_ != nullptr) ::DestroyWindow(failed_text_);
  if (failed_button_ != nullptr) ::DestroyWindow(failed_button_);
  failed_text_ = failed_button_ = nullptr;
  crashes_.restarted();
  win32::append_private_log("Restart chosen: loading the page again");
  if (view_.controller && view_.webview) {
    view_.controller->put_IsVisible(TRUE);
    std::string url = fmt::format("{}/{}", kLocalOrigin, ctx_.config->window.url);
    view_.webview->Navigate(widen(url).c_str());
  } else {
    recreate_webview();
  }
}

// The end of the user's session, from WM_ENDSESSION or a console control
// event (log-off, shutdown): the system ends the process once this returns, or
// after a few seconds; the tray's Exit path does its work in that time.
void Win32Shell::session_ending() {
  win32::append_private_log("the session is ending: ending the cores and switching the proxy off");
  if (spec_.on_session_end) spec_.on_session_end(*this);
  exit(0);
}

void Win32Shell::serve(ICoreWebView2WebResourceRequestedEventArgs* args) {
  ComPtr<ICoreWebView2WebResourceRequest> request;
  if (FAILED(args->get_Request(request.put())) || !request) return;
  CoText uri_text, method_text;
  request->get_Uri(uri_text.put());
  request->get_Method(method_text.put());
  std::string uri = narrow(uri_text.get());
  // Only the program's own origin is answered; anything else goes its own way.
  if (!is_local_origin(uri)) return;
  std::string_view rest = std::string_view(uri).substr(kLocalOrigin.size());
  rest = rest.substr(0, rest.find_first_of("?#"));
  std::string path = rest.empty() ? std::string("/") : std::string(rest);
  std::string method = narrow(method_text.get());
  host::AssetResponse res = serve_scheme_request(*ctx_.assets, method.empty() ? "GET" : method, path);
  IStream* stream = ::SHCreateMemStream(res.body.data(), static_cast<UINT>(res.body.size()));
  std::wstring headers = widen(
      fmt::format("Content-Type: {}\r\nContent-Security-Policy: {}", res.content_type, content_security_policy()));
  const wchar_t* reason = res.status == 200 ? L"OK" : res.status == 405 ? L"Method Not Allowed" : L"Error";
  ComPtr<ICoreWebView2WebResourceResponse> response;
  if (SUCCEEDED(view_.env->CreateWebResourceResponse(stream, res.status, reason, headers.c_str(), response.put())))
    args->put_Response(response.get());
  if (stream) stream->Release();
}

void Win32Shell::reply(long long id, bool ok, const std::string& text) {
  if (!view_.webview) return;
  Json msg{{"id", id}, {"ok", ok}};
  msg[ok ? "value" : "error"] = text;
  view_.webview->PostWebMessageAsJson(widen(to_page_json(msg)).c_str());
}

void Win32Shell::handle_message(ICoreWebView2WebMessageReceivedEventArgs* args) {
  CoText source_text, body_text;
  args->get_Source(source_text.put());
  std::string source = narrow(source_text.get());
  if (FAILED(args->TryGetWebMessageAsString(body_text.put()))) return;
  Json envelope = Json::parse(narrow(body_text.get()), nullptr, false);
  auto keyed = [this](const Json& m) {
    return m.is_object() && m.contains("key") && m["key"].is_string() &&
           carries_bridge_key(m["key"].get_ref<const std::string&>(), bridge_key_);
  };
  // The drag region's messages: no answer, and only from our own page's bridge.
  if (envelope.is_object() && envelope.contains("frame") && envelope["frame"].is_string()) {
    if (keyed(envelope) && is_local_origin(source)) frame_message(envelope["frame"].get<std::string>());
    return;
  }
  if (!envelope.is_object() || !envelope.contains("id") || !envelope["id"].is_number_integer()) return;
  long long id = envelope["id"].get<long long>();
  // Every answer, from whichever thread, is delivered once on the main loop.
  commands::Reply answer([this, id](bool ok, Json v) {
    std::string text = ok ? to_page_json(v) : rejection_text(v);
    run_on_main([this, id, ok, text] { reply(id, ok, text); });
  });
  Json msg = envelope.contains("body") && envelope["body"].is_string()
                 ? Json::parse(envelope["body"].get<std::string>(), nullptr, false)
                 : Json();
  if (!msg.is_object() || !msg.contains("cmd") || !msg["cmd"].is_string()) {
    answer.reject(Json("malformed IPC message"));
    return;
  }
  IpcRequest req;
  req.window_label = view_.label;
  req.webview_label = view_.label;
  req.page = view_.page;
  // The document that sent this message, not whatever the window shows now,
  // and the key that only the bridge injected into our pages holds.
  req.origin = keyed(msg) && is_local_origin(source) ? host::Origin::Local : host::Origin::Remote;
  req.cmd = msg["cmd"].get<std::string>();
  if (msg.contains("bytes") && msg["bytes"].is_string()) {
    const std::string& b64 = msg["bytes"].get_ref<const std::string&>();
    DWORD n = 0;
    std::vector<BYTE> data;
    if (!b64.empty() && ::CryptStringToBinaryA(b64.c_str(), static_cast<DWORD>(b64.size()), CRYPT_STRING_BASE64,
                                               nullptr, &n, nullptr, nullptr)) {
      data.resize(n);
      ::CryptStringToBinaryA(b64.c_str(), static_cast<DWORD>(b64.size()), CRYPT_STRING_BASE64, data.data(), &n,
                             nullptr, nullptr);
      data.resize(n);
    } else if (!b64.empty()) {
      answer.reject(Json("malformed IPC message"));
      return;
    }
    req.payload = commands::Bytes(data.begin(), data.end());
  } else {
    req.payload = msg.contains("args") ? msg["args"] : Json::object();
  }
  router_->handle(std::move(req), std::move(answer));
}

// The console's own word for the end of the session; a program with windows
// is told by WM_ENDSESSION, and this catches a console it may be attached to.
Win32Shell* g_session_shell = nullptr;
BOOL WINAPI console_control(DWORD event) {
  if ((event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) && g_session_shell != nullptr) {
    g_session_shell->session_ending_from_console();
    return TRUE;
  }
  return FALSE;
}

Fallible<void> Win32Shell::run(ShellSpec spec, const AppContext& ctx) {
  spec_ = std::move(spec);
  ctx_ = ctx;
  main_thread_ = ::GetCurrentThreadId();
  if (spec_.app_slot) *spec_.app_slot = this;
  // The web view and the shell's dialogs want a single-threaded apartment.
  ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);

  std::wstring local = local_app_data();
  if (local.empty()) return failure("the local application-data folder is unknown");
  data_dir_ = local + L"\\" + widen(ctx_.config->identifier);

  // The single-instance guard comes before any window exists.
  if (auto guard = acquire_instance(); !guard) fatal(guard.error());
  g_session_shell = this;
  ::SetConsoleCtrlHandler(console_control, TRUE);
  if (auto made = create_main_window(); !made) fatal(made.error());

  router_ = std::make_unique<IpcRouter>(*ctx_.permissions, spec_.invoke_handler);
  // A verified update is the signed installer of a newer version.
  if (!spec_.updater.install)
    spec_.updater.install = [this](const updater::VerifiedPackage& package) { return install_update(package); };
  install_plugins(*router_, *ctx_.config, *this, *this, listeners_,
                  PluginSetup{spec_.plugins, spec_.autostart, spec_.updater});

  if (auto started = start_webview(); !started) fatal(started.error());

  // The setup hook runs once, from inside the loop; a failure it reports is fatal.
  run_on_main([this] {
    if (spec_.setup) {
      if (auto started = spec_.setup(*this); !started) fatal(started.error());
    }
  });

  MSG msg;
  while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&msg);
    ::DispatchMessageW(&msg);
  }
  return {};
}

}  // namespace

std::unique_ptr<Shell> make_win32_shell(Win32ShellOptions options) {
  return std::make_unique<Win32Shell>(std::move(options));
}

}  // namespace nimbolane::shell
