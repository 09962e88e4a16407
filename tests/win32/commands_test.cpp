// The program's own command logic on the Windows os layer, against the real
// system: Windows' reg, cmd and taskkill, real processes, real files.
#include "autostart.hpp"
#include "commands/connection/device_id.hpp"
#include "commands/connection/interface_binding.hpp"
#include "commands/connection/spawn.hpp"
#include "session.hpp"
#include "shell/shell.hpp"
#include "support.hpp"

#include <winsock2.h>
// After winsock2.h: iphlpapi.h needs the socket types.
#include <iphlpapi.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "os/os.hpp"

namespace nimbolane::os::win32 {
namespace {

using std::chrono::milliseconds;
using testing::fixture_text;
using testing::ScratchDir;

Os& os_layer() { return system(); }

// Sets environment variables for one test and puts the old values back.
class EnvOverride {
 public:
  void set(const std::string& name, const std::string& value) {
    if (!saved_.count(name)) saved_[name] = os_layer().env->get(name);
    os_layer().env->set(name, value);
  }
  ~EnvOverride() {
    for (auto& [name, value] : saved_)
      ::SetEnvironmentVariableW(widen(name).c_str(), value ? widen(*value).c_str() : nullptr);
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

std::optional<std::wstring> registry_text(HKEY root, const wchar_t* key, const wchar_t* value) {
  wchar_t buf[2048];
  DWORD size = sizeof buf;
  if (::RegGetValueW(root, key, value, RRF_RT_REG_SZ, nullptr, buf, &size) != ERROR_SUCCESS) return std::nullopt;
  return std::wstring(buf);
}

std::filesystem::path copy_child(const ScratchDir& dir, const std::string& name) {
  auto to = dir.path() / widen(name);
  EXPECT_TRUE(::CopyFileW(widen(fixture_text("child")).c_str(), to.wstring().c_str(), FALSE));
  return to;
}

template <class Pred>
bool eventually(Pred pred, milliseconds limit = milliseconds(5000)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(milliseconds(50));
  }
  return pred();
}

TEST(WindowsCommands, TheDeviceIdentityIsTheMachineGuidTheRegToolPrints) {
  auto guid = registry_text(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Cryptography", L"MachineGuid");
  if (!guid) GTEST_SKIP() << "this system has no machine GUID";
  EXPECT_EQ(connection::get_hwid(os_layer()), narrow(*guid));
}

TEST(WindowsCommands, AutostartRegistersTheLogOnTaskAndDropsTheOldRunValue) {
  // Measured: Wine 8's schtasks refuses a task file that names a principal
  // (exit 1) and answers every query with success; the contract is the
  // development host's test, against its schtasks stand-in.
  NIMBOLANE_SKIP_UNDER_WINE("schtasks is a stub: it refuses task files with a principal and every query succeeds");
  const wchar_t* run = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";
  std::wstring old = L"\"C:\\old\\nimbolane.exe\" --minimized";
  ASSERT_EQ(::RegSetKeyValueW(HKEY_CURRENT_USER, run, L"Nimbolane", REG_SZ, old.c_str(),
                              static_cast<DWORD>((old.size() + 1) * sizeof(wchar_t))),
            ERROR_SUCCESS);
  auto on = autostart::set_autostart(os_layer(), true);
  ASSERT_TRUE(on.ok()) << on.error();
  EXPECT_EQ(autostart::get_autostart(os_layer()).value(), true);
  EXPECT_EQ(registry_text(HKEY_CURRENT_USER, run, L"Nimbolane"), std::nullopt);
  ASSERT_TRUE(autostart::set_autostart(os_layer(), false).ok());
  ASSERT_TRUE(autostart::set_autostart(os_layer(), false).ok());  // deleting what is gone succeeds
  EXPECT_EQ(autostart::get_autostart(os_layer()).value(), false);
}

// The session file is the machine's one private file, and ctest runs the tests
// that write it in processes side by side: they take turns through a mutex
// every process of the prefix sees.
class SessionFileTurn {
 public:
  SessionFileTurn() : mutex_(::CreateMutexW(nullptr, FALSE, L"Local\\nimbolane-tests-session-file")) {
    // An abandoned mutex (its last holder died) is ours all the same.
    if (mutex_ != nullptr) ::WaitForSingleObject(mutex_, 120000);
  }
  ~SessionFileTurn() {
    if (mutex_ == nullptr) return;
    ::ReleaseMutex(mutex_);
    ::CloseHandle(mutex_);
  }
  SessionFileTurn(const SessionFileTurn&) = delete;
  SessionFileTurn& operator=(const SessionFileTurn&) = delete;

 private:
  HANDLE mutex_;
};

TEST(WindowsCommands, TheStartUpSweepEndsARecordedCoreAndSparesARecycledId) {
  SessionFileTurn turn;
  ScratchDir dir("sweep");
  EnvOverride env;
  env.set("APPDATA", dir.text());
  Processes& processes = *os_layer().processes;
  auto start = [&](const std::filesystem::path& exe) {
    SpawnRequest r;
    r.program = narrow(exe.wstring());
    r.args = {"sleep:60000"};
    auto s = processes.spawn_hidden(r);
    EXPECT_TRUE(s.ok()) << (s.ok() ? std::string() : s.error());
    return std::move(s.value());
  };
  auto core = start(copy_child(dir, "xray.exe"));
  auto other = start(copy_child(dir, "Notepad.exe"));
  session::append_session_record(os_layer(), "xray", core->pid());
  session::append_session_record(os_layer(), "core", other->pid());
  auto file = session::session_pidfile_path(os_layer());
  ASSERT_TRUE(file);
  ASSERT_TRUE(std::filesystem::exists(widen(*file)));

  EXPECT_TRUE(session::sweep_leftover_cores(os_layer()).ok());
  EXPECT_EQ(core->wait().has_value(), true);
  EXPECT_TRUE(processes.image_path(other->pid())) << "a program that is not a core was ended";
  EXPECT_FALSE(std::filesystem::exists(widen(*file)));
  processes.terminate(other->pid(), 1, milliseconds(3000));
  other->wait();
}

// Records what the watcher emits.
class RecordingApp : public shell::AppHandle {
 public:
  void emit(const std::string& event, const shell::Json& payload) override {
    std::lock_guard<std::mutex> lock(mu);
    events.emplace_back(event, payload);
    cv.notify_all();
  }
  bool show_window(const std::string&) override { return true; }
  bool hide_window(const std::string&) override { return true; }
  bool focus_window(const std::string&) override { return true; }
  bool unminimize_window(const std::string&) override { return true; }
  [[noreturn]] void exit(int code) override { ::ExitProcess(static_cast<UINT>(code)); }

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, shell::Json>> events;
};

TEST(WindowsCommands, ACoreRunsHiddenWithItsOutputInItsLogAndItsExitIsReported) {
  SessionFileTurn turn;
  ScratchDir dir("core");
  EnvOverride env;
  // GetTempPathW reads TMP before TEMP.
  env.set("TMP", dir.text());
  env.set("TEMP", dir.text());
  env.set("APPDATA", dir.text());
  auto exe = copy_child(dir, "xray.exe");
  auto recorded_before = session::read_session_records(os_layer()).size();
  // The watcher outlives the call: the handle lives as long as the process.
  static RecordingApp app;
  auto spawned = connection::spawn_hidden(os_layer(), narrow(exe.wstring()),
                                          {"out:started|", "env:XRAY_LOCATION_ASSET", "err:|warned", "exit:1"},
                                          std::string("C:\\Nimbolane assets"), &app);
  ASSERT_TRUE(std::holds_alternative<connection::SpawnedCore>(spawned))
      << std::get<commands::CommandError>(spawned).text;
  auto core = std::get<connection::SpawnedCore>(spawned);
  {
    std::unique_lock<std::mutex> lock(app.mu);
    ASSERT_TRUE(app.cv.wait_for(lock, std::chrono::seconds(10), [] { return !app.events.empty(); }));
  }
  EXPECT_FALSE(core.alive->load());
  auto [event, payload] = app.events.front();
  EXPECT_EQ(event, "core-exited");
  EXPECT_EQ(payload["core"], "xray");
  EXPECT_EQ(payload["exit_code"], 1);
  EXPECT_EQ(payload["expected"], false);  // still recorded in the session file
  auto records = session::read_session_records(os_layer());
  ASSERT_EQ(records.size(), recorded_before + 1);
  EXPECT_EQ(records.back(), (session::SessionRecord{"xray", core.pid}));

  auto log = connection::read_core_log(os_layer(), "xray");
  ASSERT_TRUE(std::holds_alternative<std::string>(log)) << std::get<commands::CommandError>(log).text;
  EXPECT_EQ(std::get<std::string>(log), "started|C:\\Nimbolane assets|warned");
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "Nimbolane" / "logs" / "xray.log"));
}

TEST(WindowsCommands, ThePhysicalInterfaceIsAnUpInterfaceThatIsNotLoopback) {
  // Read through the IP Helper interface, so Wine (whose netsh is a stub) answers too.
  auto table = os_layer().net->ipv4_interfaces();
  ASSERT_TRUE(table.has_value()) << "the interface table could not be read";
  auto index = connection::find_physical_interface_index(os_layer());
  if (!index) GTEST_SKIP() << "no connected physical interface on this machine";
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buf(size);
  auto* list = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data());
  ASSERT_EQ(::GetAdaptersAddresses(AF_INET, 0, nullptr, list, &size), static_cast<ULONG>(NO_ERROR));
  const IP_ADAPTER_ADDRESSES* found = nullptr;
  for (auto* a = list; a != nullptr; a = a->Next)
    if (a->IfIndex == *index) found = a;
  ASSERT_NE(found, nullptr) << "netsh named index " << *index;
  EXPECT_EQ(found->OperStatus, IfOperStatusUp);
  EXPECT_NE(found->IfType, static_cast<IFTYPE>(IF_TYPE_SOFTWARE_LOOPBACK));
}

}  // namespace
}  // namespace nimbolane::os::win32
