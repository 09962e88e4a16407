// The Windows program itself under Wine: nimbolane.exe with its real
// dispatcher, tray and single-instance guard, around the stand-in web view
// runtime (tests/win32/standin_webview), installed and registered here as the
// published material describes the installed runtime. The stand-in loads the
// page's requests through the shell's scheme handler, posts the page's
// messages and covers the window's client area with a window of its own like
// the real web view; its record is what these tests read, with the window's
// rectangle after real mouse input.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "os/win32/win32.hpp"
// after windows.h
#include <sddl.h>
#include <shlobj.h>

#include "shell/win32/webview2_abi.hpp"
#include "shell/win32/win32_shell.hpp"

namespace nimbolane::shell {
namespace {

using Json = nlohmann::json;
using os::win32::narrow;
using os::win32::widen;
namespace fs = std::filesystem;

fs::path bin_dir() {
  wchar_t self[MAX_PATH];
  DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  return fs::path(std::wstring(self, n)).parent_path();
}

fs::path program() { return bin_dir() / "nimbolane.exe"; }

// The evergreen runtime as it is installed: one folder per version under
// EdgeWebView\Application, the client DLL at EBWebView\x64 inside it, and
// the updater's registration, machine-wide in the 32-bit registry view:
// Clients\{F3017226-…} "pv" is the version (what Microsoft documents for
// detecting the runtime), ClientState\{F3017226-…} "EBWebView" the version
// folder (what the SDK's loader reads). Spelled out here from that material,
// not taken from the program.
constexpr const wchar_t* kEdgeUpdate = L"SOFTWARE\\Microsoft\\EdgeUpdate\\";
constexpr const wchar_t* kRuntimeId = L"{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
fs::path runtime_root() { return bin_dir().parent_path() / "fixtures" / "webview-runtime" / "EdgeWebView" / "Application"; }
fs::path version_folder() { return runtime_root() / STANDIN_WEBVIEW_VERSION; }

class RuntimeRegistration {
 public:
  explicit RuntimeRegistration(const fs::path& folder = version_folder(), HKEY root = HKEY_LOCAL_MACHINE) {
    remove();
    std::wstring version = folder.filename().wstring(), path = folder.wstring();
    set(root, L"Clients\\", L"pv", version);
    set(root, L"ClientState\\", L"EBWebView", path);
  }
  ~RuntimeRegistration() { remove(); }
  static void remove() {
    for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER})
      for (const wchar_t* sub : {L"Clients\\", L"ClientState\\"}) {
        std::wstring key = std::wstring(kEdgeUpdate) + sub + kRuntimeId;
        ::RegDeleteKeyExW(root, key.c_str(), KEY_WOW64_32KEY, 0);
      }
  }

 private:
  static void set(HKEY root, const wchar_t* sub, const wchar_t* name, const std::wstring& value) {
    std::wstring key = std::wstring(kEdgeUpdate) + sub + kRuntimeId;
    HKEY k = nullptr;
    if (::RegCreateKeyExW(root, key.c_str(), 0, nullptr, 0, KEY_SET_VALUE | KEY_WOW64_32KEY, nullptr, &k, nullptr) !=
        ERROR_SUCCESS)
      return;
    ::RegSetValueExW(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                     static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    ::RegCloseKey(k);
  }
};

// One run of the program with a script for the stand-in's page.
class Program {
 public:
  Program(const Json& steps, const std::vector<std::wstring>& args = {}) {
    wchar_t tmp[MAX_PATH];
    ::GetTempPathW(MAX_PATH, tmp);
    dir_ = fs::path(tmp) / ("nimbolane-shell-" + std::to_string(::GetCurrentProcessId()));
    fs::create_directories(dir_);
    log_ = dir_ / "record.jsonl";
    fs::remove(log_);
    std::ofstream(dir_ / "script.json") << steps.dump();
    ::SetEnvironmentVariableW(L"NIMBOLANE_STANDIN_WEBVIEW_SCRIPT", (dir_ / "script.json").wstring().c_str());
    ::SetEnvironmentVariableW(L"NIMBOLANE_STANDIN_WEBVIEW_LOG", log_.wstring().c_str());
    process_ = start(args);
  }
  ~Program() {
    if (process_) {
      ::TerminateProcess(process_, 9);
      ::WaitForSingleObject(process_, 10000);
      ::CloseHandle(process_);
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  static HANDLE start(const std::vector<std::wstring>& args) {
    std::wstring line = L"\"" + program().wstring() + L"\"";
    for (const auto& a : args) line += L" " + a;
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
      return nullptr;
    ::CloseHandle(pi.hThread);
    return pi.hProcess;
  }

  HANDLE process() const { return process_; }
  bool running() const { return process_ && ::WaitForSingleObject(process_, 0) == WAIT_TIMEOUT; }
  // The exit code once the process ended within `ms`; nothing otherwise.
  std::optional<DWORD> wait_exit(DWORD ms) {
    if (::WaitForSingleObject(process_, ms) != WAIT_OBJECT_0) return std::nullopt;
    DWORD code = 0;
    ::GetExitCodeProcess(process_, &code);
    return code;
  }

  std::vector<Json> record() const {
    std::vector<Json> out;
    std::ifstream in(log_, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
      Json j = Json::parse(line, nullptr, false);
      if (!j.is_discarded()) out.push_back(j);
    }
    return out;
  }
  std::vector<Json> events(const std::string& name) const {
    std::vector<Json> out;
    for (auto& j : record())
      if (j.value("event", "") == name) out.push_back(j);
    return out;
  }
  // Waits until `pred` holds for the record, or the program ended.
  bool wait_for(const std::function<bool(const Program&)>& pred, int seconds = 30) const {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
      if (pred(*this)) return true;
      if (!running()) return pred(*this);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  bool script_done(int seconds = 30) const {
    return wait_for([](const Program& p) { return !p.events("script_done").empty(); }, seconds);
  }
  Json reply(long long id) const {
    for (auto& r : events("reply"))
      if (r["message"].value("id", -1LL) == id) return r["message"];
    return Json();
  }
  Json response(const std::string& uri, const std::string& method = "GET") const {
    for (auto& r : events("response"))
      if (r.value("uri", "") == uri && r.value("method", "GET") == method) return r;
    return Json();
  }
  size_t executed_containing(const std::string& text) const {
    size_t n = 0;
    for (auto& e : events("execute"))
      if (e.value("script", "").find(text) != std::string::npos) ++n;
    return n;
  }

 private:
  fs::path dir_, log_;
  HANDLE process_ = nullptr;
};

HWND main_window() { return ::FindWindowExW(nullptr, nullptr, kMainWindowClass, nullptr); }

bool eventually(const std::function<bool()>& pred, int seconds = 20) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return pred();
}

Json post(long long id, const std::string& cmd, Json args = Json::object(),
          const std::string& source = "app://localhost/index.html") {
  return Json{{"post", {{"cmd", cmd}, {"args", args}}}, {"id", id}, {"source", source}};
}

constexpr const char* kLocal = "app://localhost";

TEST(Win32Shell, ServesThePagesAssetsThroughTheSchemeHandler) {
  RuntimeRegistration reg;
  Json steps = Json::array({
      Json{{"request", "/"}},
      Json{{"request", "/servers"}},
      Json{{"request", "/favicon.png"}},
      Json{{"request", "/assets/gone-0000.js"}},
      Json{{"request", "/index.html"}, {"method", "POST"}},
  });
  Program p(steps);
  ASSERT_TRUE(p.script_done()) << "the stand-in's page never finished its script";

  // What the runtime was asked for: the data folder, the scheme, the window, the page.
  auto env = p.events("environment");
  ASSERT_EQ(env.size(), 1u);
  std::string data = env[0]["userDataFolder"];
  EXPECT_TRUE(data.size() > 21 && data.substr(data.size() - 21) == "\\com.nimbolane.client") << data;
  EXPECT_EQ(env[0]["options"]["schemes"],
            Json::parse(R"([{"name":"app","secure":true,"authority":true}])"));
  ASSERT_EQ(p.events("controller").size(), 1u);
  EXPECT_EQ(p.events("controller")[0]["parentClass"], "Nimbolane.Main");
  ASSERT_EQ(p.events("filter").size(), 1u);
  EXPECT_EQ(p.events("filter")[0]["uri"], "app://localhost/*");
  auto scripts = p.events("script_added");
  ASSERT_EQ(scripts.size(), 1u);
  EXPECT_TRUE(scripts[0]["bridge"].get<bool>() && scripts[0]["channel"].get<bool>());
  ASSERT_FALSE(p.events("navigate").empty());
  EXPECT_EQ(p.events("navigate")[0]["uri"], "app://localhost/index.html");

  struct Case {
    std::string path, method;
    int status;
    std::string type;
    bool is_index;
  } cases[] = {
      {"/index.html", "GET", 200, "text/html", true},
      {"/", "GET", 200, "text/html", true},
      {"/servers", "GET", 200, "text/html", true},  // a route of the front end
      {"/assets/gone-0000.js", "GET", 200, "text/html", true},
      {"/favicon.png", "GET", 200, "image/png", false},
      {"/index.html", "POST", 405, "text/plain", false},
  };
  Json index = p.response(std::string(kLocal) + "/index.html");
  ASSERT_TRUE(index.is_object());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    Json r = p.response(kLocal + c.path, c.method);
    ASSERT_TRUE(r.is_object());
    ASSERT_TRUE(r.value("handled", false));
    EXPECT_EQ(r["status"], c.status);
    std::string headers = r.value("headers", "");
    EXPECT_EQ(headers.substr(0, headers.find("\r\n")), "Content-Type: " + c.type);
    EXPECT_NE(headers.find("\r\nContent-Security-Policy: default-src 'self';"), std::string::npos) << headers;
    if (c.is_index) {
      EXPECT_EQ(r["bytes"], index["bytes"]);
      EXPECT_NE(r.value("head", "").find("<html"), std::string::npos);
    }
  }
  EXPECT_GT(p.response(std::string(kLocal) + "/favicon.png")["bytes"].get<size_t>(), 100u);
}

TEST(Win32Shell, CarriesCommandsToTheDispatcherAndChecksEachMessagesSender) {
  RuntimeRegistration reg;
  Json steps = Json::array({
      post(1, "check_admin_privileges"),
      post(2, "plugin:app|version"),
      post(3, "plugin:window|set_title", Json{{"title", "x"}}),
      post(4, "check_admin_privileges", Json::object(), "https://example.com/index.html"),
      post(5, "plugin:app|version", Json::object(), "app://localhost.example.com/"),
      post(6, "no_such_command"),
      post(7, "update_tray", Json{{"isConnected", "yes"}}),
      Json{{"post_text", R"({"id":8,"body":"not a message"})"}},
      Json{{"await_reply", 1}}, Json{{"await_reply", 2}}, Json{{"await_reply", 3}}, Json{{"await_reply", 4}},
      Json{{"await_reply", 5}}, Json{{"await_reply", 6}}, Json{{"await_reply", 7}}, Json{{"await_reply", 8}},
  });
  Program p(steps);
  ASSERT_TRUE(p.script_done());
  EXPECT_TRUE(p.events("timeout").empty()) << "a message went unanswered";

  struct Case {
    long long id;
    bool ok;
    std::string text;
  } cases[] = {
      {1, true, "true"},  // Wine's token is always elevated
      {2, true, "\"0.6.7\""},
      {3, false, "Command plugin:window|set_title not allowed by ACL"},
      {4, false, "Command check_admin_privileges not allowed by ACL"},
      {5, false, "Command plugin:app|version not allowed by ACL"},
      {6, false, "Command no_such_command not found"},
      {8, false, "malformed IPC message"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    Json r = p.reply(c.id);
    ASSERT_TRUE(r.is_object());
    EXPECT_EQ(r["ok"], c.ok);
    EXPECT_EQ(r.value(c.ok ? "value" : "error", ""), c.text);
  }
  // The dispatcher's own argument check, whatever its wording.
  EXPECT_EQ(p.reply(7)["ok"], false);
  EXPECT_NE(p.reply(7).value("error", "").find("isConnected"), std::string::npos);
  EXPECT_TRUE(p.running());
}

TEST(Win32Shell, LivesInTheTrayKeepsOneInstanceAndExitsFromTheMenu) {
  RuntimeRegistration reg;
  Program p(Json::array({post(1, "plugin:event|listen", Json{{"event", "window-shown"}, {"handler", 1}}),
                         Json{{"await_reply", 1}}}));
  ASSERT_TRUE(p.script_done());
  ASSERT_EQ(p.reply(1)["ok"], true);
  HWND w = main_window();
  ASSERT_NE(w, nullptr);

  // Undecorated, 900 x 600 at 96 dpi, shown.
  LONG style = ::GetWindowLongW(w, GWL_STYLE);
  EXPECT_EQ(style & WS_CAPTION, 0);
  RECT r{};
  ::GetWindowRect(w, &r);
  EXPECT_EQ(r.right - r.left, 900);
  EXPECT_EQ(r.bottom - r.top, 600);
  EXPECT_TRUE(eventually([&] { return ::IsWindowVisible(w) != FALSE; }));

  // Closing hides: the program stays in the tray.
  ::PostMessageW(w, WM_CLOSE, 0, 0);
  EXPECT_TRUE(eventually([&] { return ::IsWindowVisible(w) == FALSE; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(p.running());
  EXPECT_EQ(main_window(), w);

  // A left click on the icon (press and release) shows it and tells the page.
  ::PostMessageW(w, kTrayCallbackMessage, 0, MAKELPARAM(WM_LBUTTONDOWN, 1));
  ::PostMessageW(w, kTrayCallbackMessage, 0, MAKELPARAM(WM_LBUTTONUP, 1));
  EXPECT_TRUE(eventually([&] { return ::IsWindowVisible(w) != FALSE; }));
  EXPECT_TRUE(p.wait_for([](const Program& q) { return q.executed_containing("\"window-shown\"") == 1; }));

  // A second launch hands over to this one and ends; this one comes forward.
  ::PostMessageW(w, WM_CLOSE, 0, 0);
  ASSERT_TRUE(eventually([&] { return ::IsWindowVisible(w) == FALSE; }));
  HANDLE second = Program::start({L"--minimized"});
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(::WaitForSingleObject(second, 20000), WAIT_OBJECT_0);
  DWORD code = 99;
  ::GetExitCodeProcess(second, &code);
  ::CloseHandle(second);
  EXPECT_EQ(code, 0u);
  EXPECT_TRUE(eventually([&] { return ::IsWindowVisible(w) != FALSE; }));
  EXPECT_TRUE(p.wait_for([](const Program& q) { return q.executed_containing("\"window-shown\"") == 2; }));
  EXPECT_TRUE(p.running());

  // Exit, the menu's last item, ends the program with code 0.
  ::PostMessageW(w, WM_COMMAND, kTrayMenuFirstId + 6, 0);
  auto exited = p.wait_exit(60000);
  ASSERT_TRUE(exited.has_value()) << "Exit did not end the program";
  EXPECT_EQ(*exited, 0u);
}

TEST(Win32Shell, StartsHiddenWhenLaunchedAtLogOn) {
  RuntimeRegistration reg;
  Program p(Json::array({post(1, "check_admin_privileges"), Json{{"await_reply", 1}}}), {L"--minimized"});
  ASSERT_TRUE(p.script_done());
  HWND w = main_window();
  ASSERT_NE(w, nullptr);
  EXPECT_TRUE(eventually([&] { return ::IsWindowVisible(w) == FALSE; }));
  EXPECT_TRUE(p.running());
}

// The text of a message box that process `pid` shows, once one is up; the box
// is answered with OK.
std::string answer_message_box(DWORD pid, int seconds = 60) {
  struct Find {
    DWORD pid;
    HWND box = nullptr;
  } find{pid};
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end && find.box == nullptr) {
    ::EnumWindows(
        [](HWND w, LPARAM p) -> BOOL {
          auto* f = reinterpret_cast<Find*>(p);
          DWORD owner = 0;
          ::GetWindowThreadProcessId(w, &owner);
          wchar_t cls[32] = L"";
          ::GetClassNameW(w, cls, 32);
          if (owner == f->pid && std::wstring(cls) == L"#32770" && ::IsWindowVisible(w)) {
            f->box = w;
            return FALSE;
          }
          return TRUE;
        },
        reinterpret_cast<LPARAM>(&find));
    if (find.box == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (find.box == nullptr) return {};
  wchar_t text[2048] = L"";
  ::GetDlgItemTextW(find.box, 0xFFFF, text, 2048);  // the box's message
  ::PostMessageW(find.box, WM_COMMAND, IDOK, 0);
  return narrow(text);
}

std::wstring user_sid() {
  HANDLE token = nullptr;
  ::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token);
  DWORD bytes = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &bytes);
  std::string buf(bytes, '\0');
  std::wstring out;
  LPWSTR text = nullptr;
  if (::GetTokenInformation(token, TokenUser, buf.data(), bytes, &bytes) &&
      ::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &text)) {
    out = text;
    ::LocalFree(text);
  }
  ::CloseHandle(token);
  return out;
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A runtime that cannot be used ends the start with the reason in a box the
// user sees, on standard error and in the log of the program's private folder.
TEST(Win32Shell, EndsWithAnErrorTheUserSeesWhenNoUsableWebViewRuntimeIsInstalled) {
  wchar_t tmp[MAX_PATH];
  ::GetTempPathW(MAX_PATH, tmp);
  fs::path scratch = fs::path(tmp) / ("nimbolane-runtime-" + std::to_string(::GetCurrentProcessId()));
  fs::path old_version = scratch / "EdgeWebView" / "Application" / "100.0.1185.36";
  fs::create_directories(old_version / "EBWebView" / "x64");
  fs::copy_file(version_folder() / "EBWebView" / "x64" / "EmbeddedBrowserWebView.dll",
                old_version / "EBWebView" / "x64" / "EmbeddedBrowserWebView.dll", fs::copy_options::overwrite_existing);
  PWSTR data = nullptr;
  ::SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &data);
  fs::path log = fs::path(data) / "Nimbolane" / user_sid() / "nimbolane.log";
  ::CoTaskMemFree(data);

  struct Case {
    const char* what;
    std::function<std::unique_ptr<RuntimeRegistration>()> install;
    std::string reason;
  } cases[] = {
      {"no runtime", [] { RuntimeRegistration::remove(); return nullptr; },
       "the WebView2 runtime is not installed"},
      // The user's own registration is writable without elevation: never
      // used, but named as the reason.
      {"a runtime registered for the user only",
       [] { return std::make_unique<RuntimeRegistration>(version_folder(), HKEY_CURRENT_USER); },
       "the WebView2 runtime is installed for this user only; this program runs as administrator and uses only "
       "the runtime installed for all users"},
      {"a runtime older than custom schemes", [&] { return std::make_unique<RuntimeRegistration>(old_version); },
       "the WebView2 runtime 100.0.1185.36 is older than 110.0.1587.40, the oldest this program runs on"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto reg = c.install();
    std::error_code ec;
    fs::remove(log, ec);
    fs::path err = scratch / "stderr.txt";
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE out = ::CreateFileW(err.wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(out, INVALID_HANDLE_VALUE);
    std::wstring line = L"\"" + program().wstring() + L"\"";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdError = out;
    si.hStdOutput = out;
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi));
    ::CloseHandle(out);
    ::CloseHandle(pi.hThread);
    std::string shown = answer_message_box(pi.dwProcessId);
    EXPECT_NE(shown.find(c.reason), std::string::npos) << shown;
    EXPECT_NE(shown.find("WebView2 Runtime"), std::string::npos) << "the box says what to install: " << shown;
    ASSERT_EQ(::WaitForSingleObject(pi.hProcess, 60000), WAIT_OBJECT_0) << "the program did not end";
    DWORD code = 99;
    ::GetExitCodeProcess(pi.hProcess, &code);
    ::CloseHandle(pi.hProcess);
    EXPECT_EQ(code, 1u);
    std::string expected = "error while running the application: " + c.reason;
    EXPECT_NE(read_text(err).find(expected), std::string::npos) << read_text(err);
    EXPECT_NE(read_text(log).find(expected), std::string::npos) << log.string();
  }
  RuntimeRegistration::remove();
  std::error_code ec;
  fs::remove_all(scratch, ec);
}

// Real mouse input, as the system delivers it to whatever window is under the pointer.
void mouse(DWORD flags, POINT at) {
  ::SetCursorPos(at.x, at.y);
  INPUT in{};
  in.type = INPUT_MOUSE;
  in.mi.dx = static_cast<LONG>(::MulDiv(at.x, 65535, ::GetSystemMetrics(SM_CXSCREEN) - 1));
  in.mi.dy = static_cast<LONG>(::MulDiv(at.y, 65535, ::GetSystemMetrics(SM_CYSCREEN) - 1));
  in.mi.dwFlags = flags | MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE;
  ::SendInput(1, &in, sizeof in);
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
}
// Press at `from`, a first small move (the page starts a drag on it), then to `to`, release.
void drag(POINT from, POINT to) {
  mouse(0, from);
  mouse(MOUSEEVENTF_LEFTDOWN, from);
  mouse(0, POINT{from.x + 4, from.y});
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  POINT mid{(from.x + 4 + to.x) / 2, (from.y + to.y) / 2};
  mouse(0, mid);
  mouse(0, to);
  mouse(MOUSEEVENTF_LEFTUP, to);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
}

RECT window_rect(HWND w) {
  RECT r{};
  ::GetWindowRect(w, &r);
  return r;
}
HWND web_view_window(HWND main) { return ::FindWindowExW(main, nullptr, L"Nimbolane.StandIn.WebView", nullptr); }

TEST(Win32Shell, MovesByTheTitleBarResizesByItsEdgesAndMaximisesInsideTheWorkArea) {
  RuntimeRegistration reg;
  Program p(Json::array({post(1, "check_admin_privileges"), Json{{"await_reply", 1}}}));
  ASSERT_TRUE(p.script_done());
  HWND w = main_window();
  ASSERT_NE(w, nullptr);
  ASSERT_TRUE(eventually([&] { return ::IsWindowVisible(w) != FALSE; }));
  HWND view = web_view_window(w);
  ASSERT_NE(view, nullptr) << "the stand-in's web view window";

  // The web view covers the client area but for the band of the window's own
  // pixels that the edges resize it by.
  RECT client{}, inner{};
  ::GetClientRect(w, &client);
  ::GetWindowRect(view, &inner);
  ::MapWindowPoints(nullptr, w, reinterpret_cast<POINT*>(&inner), 2);
  const int band = 5;
  EXPECT_EQ(inner.left, band);
  EXPECT_EQ(inner.top, band);
  EXPECT_EQ(client.right - inner.right, band);
  EXPECT_EQ(client.bottom - inner.bottom, band);

  // A drag on the page's title bar moves the window with the pointer.
  RECT before = window_rect(w);
  POINT grab{before.left + 200, before.top + band + 12};
  drag(grab, POINT{grab.x + 4 + 120, grab.y + 80});
  EXPECT_FALSE(p.events("frame_posted").empty()) << "the page never started a drag";
  EXPECT_TRUE(eventually([&] { return window_rect(w).left == before.left + 120; }, 5));
  RECT moved = window_rect(w);
  EXPECT_EQ(moved.left, before.left + 120);
  EXPECT_EQ(moved.top, before.top + 80);
  EXPECT_EQ(moved.right - moved.left, before.right - before.left);
  EXPECT_EQ(moved.bottom - moved.top, before.bottom - before.top);

  // The right edge, in the band, resizes (here narrower, the screen ends close by).
  POINT edge{moved.right - 2, (moved.top + moved.bottom) / 2};
  mouse(0, edge);
  mouse(MOUSEEVENTF_LEFTDOWN, edge);
  mouse(0, POINT{edge.x - 60, edge.y});
  mouse(0, POINT{edge.x - 100, edge.y});
  mouse(MOUSEEVENTF_LEFTUP, POINT{edge.x - 100, edge.y});
  EXPECT_TRUE(eventually([&] { return window_rect(w).right == moved.right - 100; }, 5));
  RECT wider = window_rect(w);
  EXPECT_EQ(wider.left, moved.left);
  EXPECT_EQ(wider.right, moved.right - 100);
  EXPECT_EQ(wider.bottom - wider.top, moved.bottom - moved.top);
  // Not below the least size: 700 logical pixels wide.
  edge = POINT{wider.right - 2, (wider.top + wider.bottom) / 2};
  mouse(0, edge);
  mouse(MOUSEEVENTF_LEFTDOWN, edge);
  mouse(0, POINT{edge.x - 200, edge.y});
  mouse(0, POINT{edge.x - 400, edge.y});
  mouse(MOUSEEVENTF_LEFTUP, POINT{edge.x - 400, edge.y});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(window_rect(w).right - window_rect(w).left, 700);
  wider = window_rect(w);

  // A double click on the title bar maximises: the work area exactly, the
  // web view over all of it; another restores.
  RECT work{};
  ::SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
  POINT bar{wider.left + 200, wider.top + band + 12};
  mouse(0, bar);
  for (int i = 0; i < 2; ++i) {
    INPUT in[2]{};
    in[0].type = in[1].type = INPUT_MOUSE;
    in[0].mi.dwFlags = MOUSEEVENTF_LEFTDOWN;
    in[1].mi.dwFlags = MOUSEEVENTF_LEFTUP;
    ::SendInput(2, in, sizeof(INPUT));
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
  }
  ASSERT_TRUE(eventually([&] { return ::IsZoomed(w) != FALSE; }, 5)) << "a double click on the title bar";
  eventually([&] { return window_rect(w).right - window_rect(w).left == work.right - work.left; }, 5);
  RECT max = window_rect(w);
  EXPECT_EQ(max.left, work.left);
  EXPECT_EQ(max.top, work.top);
  EXPECT_EQ(max.right, work.right);
  EXPECT_EQ(max.bottom, work.bottom);
  // The web view follows its parent's new size when the shell hands the
  // bounds on, which a loaded machine may deliver a moment later.
  eventually([&] {
    ::GetWindowRect(view, &inner);
    return inner.left == work.left && inner.top == work.top && inner.right == work.right && inner.bottom == work.bottom;
  }, 5);
  ::GetWindowRect(view, &inner);
  EXPECT_EQ(inner.left, work.left);
  EXPECT_EQ(inner.top, work.top);
  EXPECT_EQ(inner.right, work.right);
  EXPECT_EQ(inner.bottom, work.bottom);
  // Maximised, nothing resizes or drags it from the edge.
  ::ShowWindow(w, SW_RESTORE);
  EXPECT_TRUE(eventually([&] { return ::IsZoomed(w) == FALSE; }, 5));
  EXPECT_EQ(window_rect(w).right - window_rect(w).left, wider.right - wider.left);
  EXPECT_TRUE(p.running());
}

// The rules of the other shell: only our pages load, web links the user
// follows go to the browser, no new windows, the page's policy on every
// answer, messages count only with the bridge's key, the clipboard only for
// our page, and no browser furniture.
TEST(Win32Shell, KeepsThePageToTheProgramsOwnContent) {
  RuntimeRegistration reg;
  Json steps = Json::array({
      Json{{"navigate", "https://example.com/"}, {"user", true}},
      Json{{"navigate", "https://example.com/"}, {"user", false}},
      Json{{"navigate", "file:///C:/windows/win.ini"}, {"user", true}},
      Json{{"navigate", "https://example.com/frame"}, {"user", false}, {"frame", true}},
      Json{{"navigate", "app://localhost/settings"}, {"user", true}},
      Json{{"new_window", "https://example.com/popup"}, {"user", true}},
      Json{{"new_window", "app://localhost/index.html"}, {"user", false}},
      Json{{"permission", 6}, {"uri", "app://localhost/index.html"}},
      Json{{"permission", 6}, {"uri", "https://example.com/"}},
      Json{{"permission", 2}, {"uri", "app://localhost/index.html"}},
      post(1, "check_admin_privileges"),
      Json{{"post", {{"cmd", "check_admin_privileges"}}}, {"id", 2}, {"key", false}},
      Json{{"post", {{"cmd", "check_admin_privileges"}}}, {"id", 3}, {"key", "0123456789abcdef0123456789abcdef"}},
      Json{{"request", "/index.html"}},
      Json{{"await_reply", 1}}, Json{{"await_reply", 2}}, Json{{"await_reply", 3}},
  });
  Program p(steps);
  ASSERT_TRUE(p.script_done());

  auto navigations = p.events("navigation");
  // The shell's own first navigation, then the page's.
  ASSERT_EQ(navigations.size(), 6u);
  EXPECT_EQ(navigations[0]["uri"], "app://localhost/index.html");
  EXPECT_EQ(navigations[0]["cancelled"], false);
  struct Nav {
    std::string uri;
    bool frame, cancelled;
  } navs[] = {
      {"https://example.com/", false, true},  // followed by the user: the browser's, not ours
      {"https://example.com/", false, true},
      {"file:///C:/windows/win.ini", false, true},
      {"https://example.com/frame", true, true},
      {"app://localhost/settings", false, false},
  };
  for (size_t i = 0; i < std::size(navs); ++i) {
    SCOPED_TRACE(navs[i].uri);
    EXPECT_EQ(navigations[i + 1]["uri"], navs[i].uri);
    EXPECT_EQ(navigations[i + 1]["frame"], navs[i].frame);
    EXPECT_EQ(navigations[i + 1]["cancelled"], navs[i].cancelled);
  }
  for (auto& nw : p.events("new_window")) EXPECT_EQ(nw["handled"], true) << nw.dump();
  auto permissions = p.events("permission");
  ASSERT_EQ(permissions.size(), 3u);
  EXPECT_EQ(permissions[0]["state"], 1);  // allowed: our page's paste
  EXPECT_EQ(permissions[1]["state"], 2);  // denied
  EXPECT_EQ(permissions[2]["state"], 0);  // the camera: left to the runtime's default

  EXPECT_EQ(p.reply(1)["ok"], true);
  EXPECT_EQ(p.reply(2).value("error", ""), "Command check_admin_privileges not allowed by ACL");
  EXPECT_EQ(p.reply(3).value("error", ""), "Command check_admin_privileges not allowed by ACL");

  std::string headers = p.response("app://localhost/index.html").value("headers", "");
  EXPECT_NE(headers.find("Content-Security-Policy: default-src 'self'; script-src 'self';"), std::string::npos)
      << headers;
  EXPECT_NE(headers.find("frame-ancestors 'none'"), std::string::npos) << headers;

  std::map<std::string, bool> settings;
  for (auto& e : p.events("setting")) settings[e["name"]] = e["value"];
  EXPECT_EQ(settings["contextMenus"], false);
  EXPECT_EQ(settings["hostObjects"], false);
  // The developer tools are the test build's only; this is the test build.
  EXPECT_EQ(settings["devTools"], true);
  EXPECT_EQ(p.events("script_added").at(0)["keyed"], true);
}

TEST(Win32Shell, LoadsThePageAgainWhenItsProcessEndsAndShowsRestartWhenItKeepsEnding) {
  RuntimeRegistration reg;
  // As the runtime's reference describes them: a renderer gone or hung is
  // reloaded, a failed frame process is the runtime's own to recover, the
  // browser process gone needs a new environment and controller.
  Json steps = Json::array({
      Json{{"await_loads", 1}},
      Json{{"process_failed", 3}},
      Json{{"process_failed", 1}},
      Json{{"await_loads", 2}},
      Json{{"process_failed", 2}},
      Json{{"await_loads", 3}},
      Json{{"process_failed", 0}},
      Json{{"await_loads", 4}},
      // The fourth end within a minute.
      Json{{"process_failed", 1}},
  });
  Program p(steps);
  ASSERT_TRUE(p.script_done());
  HWND button = nullptr;
  ASSERT_TRUE(eventually([&] {
    button = ::FindWindowExW(main_window(), nullptr, L"BUTTON", L"Restart");
    return button != nullptr;
  }));
  EXPECT_TRUE(p.running());
  EXPECT_EQ(p.events("reload").size(), 2u);
  EXPECT_EQ(p.events("environment").size(), 2u) << "a new environment once the browser process was gone";
  EXPECT_EQ(p.events("navigate").size(), 2u);
  EXPECT_EQ(p.events("reload").size() + p.events("navigate").size(), 4u) << "no reload after the fourth end";

  ::SendMessageW(button, BM_CLICK, 0, 0);
  EXPECT_TRUE(p.wait_for([](const Program& q) { return q.events("navigate").size() == 3; }));
  EXPECT_TRUE(eventually([&] { return ::FindWindowExW(main_window(), nullptr, L"BUTTON", L"Restart") == nullptr; }));
  EXPECT_EQ(p.events("navigate").back()["uri"], "app://localhost/index.html");
}

TEST(Win32Shell, TheEndOfTheSessionSwitchesTheProxyOffAndEndsTheProgram) {
  RuntimeRegistration reg;
  Program p(Json::array({post(1, "check_admin_privileges"), Json{{"await_reply", 1}}}));
  ASSERT_TRUE(p.script_done());
  HWND window = main_window();
  ASSERT_NE(window, nullptr);
  // The proxy as a connection leaves it, pointing at the program's HTTP port.
  HKEY key = nullptr;
  ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings", 0,
                              nullptr, 0, KEY_SET_VALUE | KEY_QUERY_VALUE, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  DWORD on = 1;
  ::RegSetValueExW(key, L"ProxyEnable", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&on), sizeof on);
  std::wstring server = L"127.0.0.1:10809";
  ::RegSetValueExW(key, L"ProxyServer", 0, REG_SZ, reinterpret_cast<const BYTE*>(server.c_str()),
                   static_cast<DWORD>((server.size() + 1) * sizeof(wchar_t)));

  DWORD_PTR allowed = 0;
  ASSERT_NE(::SendMessageTimeoutW(window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_ABORTIFHUNG, 5000, &allowed), 0);
  EXPECT_EQ(allowed, static_cast<DWORD_PTR>(TRUE)) << "a log-off is never refused";
  EXPECT_TRUE(p.running());
  auto sent = std::chrono::steady_clock::now();
  ::PostMessageW(window, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF);
  auto code = p.wait_exit(5000);
  ASSERT_TRUE(code) << "still running five seconds after WM_ENDSESSION";
  EXPECT_EQ(*code, 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(5));
  DWORD value = 7, size = sizeof value, type = 0;
  ASSERT_EQ(::RegQueryValueExW(key, L"ProxyEnable", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(value, 0u) << "the proxy must not point at a port nobody serves";
  ::RegCloseKey(key);
}

}  // namespace
}  // namespace nimbolane::shell
