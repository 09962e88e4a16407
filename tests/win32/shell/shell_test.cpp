// The Windows program itself under Wine: nimbolane.exe with its real
// dispatcher, tray and single-instance guard, around the stand-in web view
// runtime (tests/win32/standin_webview), which it finds through the runtime's
// registration like the real one. The stand-in loads the page's requests
// through the shell's scheme handler and posts the page's messages; its
// record is what these tests read.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "os/win32/win32.hpp"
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
fs::path runtime_folder() { return bin_dir().parent_path() / "fixtures" / "webview-runtime"; }

// The runtime's registration, for the current user, as its updater writes it.
class RuntimeRegistration {
 public:
  RuntimeRegistration() {
    std::wstring key = std::wstring(webview2::kClientStateKey) + webview2::kRuntimeClientGuid;
    std::wstring folder = runtime_folder().wstring();
    ::RegSetKeyValueW(HKEY_CURRENT_USER, key.c_str(), L"EBWebView", REG_SZ, folder.c_str(),
                      static_cast<DWORD>((folder.size() + 1) * sizeof(wchar_t)));
  }
  ~RuntimeRegistration() { remove(); }
  static void remove() {
    std::wstring key = std::wstring(webview2::kClientStateKey) + webview2::kRuntimeClientGuid;
    ::RegDeleteKeyW(HKEY_CURRENT_USER, key.c_str());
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
    EXPECT_EQ(r["headers"], "Content-Type: " + c.type);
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

TEST(Win32Shell, EndsWithAnErrorWhenNoWebViewRuntimeIsInstalled) {
  RuntimeRegistration::remove();
  os::win32::Win32Runner runner;
  os::RunOptions options;
  options.timeout = std::chrono::seconds(60);
  auto result = runner.run({narrow(program().wstring())}, options);
  ASSERT_TRUE(result.exited()) << result.error;
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_NE(result.err.find("error while running the application: the WebView2 runtime is not installed"),
            std::string::npos)
      << result.err;
}

}  // namespace
}  // namespace nimbolane::shell
