// The process facilities against real processes: snapshots, image names,
// forced ends, and cores started hidden with their output on a log file.
#include <fstream>
#include <sstream>
#include <thread>

#include "os/win32/process.hpp"
#include "support.hpp"

namespace nimbolane::os::win32 {
namespace {

using std::chrono::milliseconds;
using testing::fixture_text;
using testing::ScratchDir;

Win32Processes processes;

std::string read_file(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Wine releases an ended process's handles and id a moment after the wait
// returns, so what follows an end is waited for, briefly.
template <class Pred>
bool eventually(Pred pred) {
  for (int i = 0; i < 40; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(milliseconds(50));
  }
  return pred();
}

// A request for `program` with `args`; the streams and the rest as given.
SpawnRequest request(std::string program, std::vector<std::string> args, const OutputFile* out = nullptr,
                     const OutputFile* err = nullptr) {
  SpawnRequest r;
  r.program = std::move(program);
  r.args = std::move(args);
  r.stdout_file = out;
  r.stderr_file = err;
  return r;
}

std::unique_ptr<ChildProcess> start(const SpawnRequest& request) {
  SpawnResult r = processes.spawn_hidden(request);
  if (!r) {
    ADD_FAILURE() << "spawn failed: " << r.error();
    return nullptr;
  }
  return std::move(r.value());
}

std::unique_ptr<OutputFile> create(const std::filesystem::path& p) {
  CreateFileResult r = processes.create_output_file(narrow(p.wstring()));
  if (!r) {
    ADD_FAILURE() << "create failed: " << r.error();
    return nullptr;
  }
  return std::move(r.value());
}

// A copy of the child fixture under a core-like name in its own letter case.
std::filesystem::path copy_child(const ScratchDir& dir, const std::string& name) {
  auto to = dir.path() / widen(name);
  EXPECT_TRUE(::CopyFileW(widen(fixture_text("child")).c_str(), to.wstring().c_str(), FALSE));
  return to;
}

TEST(Win32Processes, SnapshotAndImagePathFindAHiddenChildInItsOwnLetterCase) {
  ScratchDir dir("snap");
  auto exe = copy_child(dir, "Xray-Probe.EXE");
  auto child = start(request(narrow(exe.wstring()), {"sleep:20000"}));
  ASSERT_TRUE(child);
  auto snap = processes.snapshot();
  ASSERT_TRUE(snap);
  std::string listed;
  for (const auto& e : *snap)
    if (e.pid == child->pid()) listed = e.image_name;
  // The name as the file system spells it: folding case is the caller's rule.
  EXPECT_EQ(listed, "Xray-Probe.EXE");

  auto path = processes.image_path(child->pid());
  ASSERT_TRUE(path);
  EXPECT_TRUE(std::filesystem::equivalent(widen(*path), exe)) << *path;

  ASSERT_TRUE(processes.terminate(child->pid(), 1, milliseconds(3000)));
  child->wait();
}

// The polite stop: the core was started in a group of its own, and
// CTRL_BREAK_EVENT reaches it through its console; it shuts down by itself.
// taskkill without /F could not: the core has no window to close.
TEST(Win32Processes, TheInterruptReachesAWindowlessChildWhichEndsOnItsOwn) {
  ScratchDir dir("break");
  auto file = create(dir.path() / L"break.log");
  ASSERT_TRUE(file);
  auto child = start(request(fixture_text("child"), {"onbreak:42", "out:ready", "sleep:30000"}, file.get()));
  ASSERT_TRUE(child);
  ASSERT_TRUE(eventually([&] { return read_file(dir.path() / L"break.log") == "ready"; }));
  auto asked = processes.interrupt(child->pid());
  if (!asked.ok() && wine_version() && asked.error().rfind("CTRL_BREAK_EVENT cannot be sent", 0) == 0) {
    // Wine attaches to the child's console (its own group and console are
    // there) but does not deliver the event to the group; Windows does.
    processes.terminate(child->pid(), 1, milliseconds(3000));
    child->wait();
    GTEST_SKIP() << "Wine does not deliver CTRL_BREAK_EVENT to a process group: " << asked.error();
  }
  ASSERT_TRUE(asked.ok()) << asked.error();
  EXPECT_EQ(child->wait(), 42);
  EXPECT_EQ(read_file(dir.path() / L"break.log"), "readybreak");

  EXPECT_TRUE(eventually([&] { return !processes.image_path(child->pid()); }));
  EXPECT_FALSE(processes.interrupt(child->pid()).ok()) << "an ended process cannot be asked";
}

TEST(Win32Processes, TerminateEndsTheProcessWithTheCodeAndWaitsForIt) {
  auto child = start(request(fixture_text("child"), {"sleep:60000"}));
  ASSERT_TRUE(child);
  std::uint32_t pid = child->pid();
  auto begin = std::chrono::steady_clock::now();
  EXPECT_TRUE(processes.terminate(pid, 1, milliseconds(3000)));
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(3));
  EXPECT_EQ(child->wait(), 1);
  // Ended, though our handle still holds it open: it names no image any more.
  EXPECT_EQ(processes.image_path(pid), std::nullopt);
  child.reset();
  EXPECT_EQ(processes.image_path(pid), std::nullopt);
}

TEST(Win32Processes, IdsThatNameNoProcessAreRefused) {
  for (std::uint32_t pid : {0u, 0xFFFFFFF0u}) {
    EXPECT_EQ(processes.image_path(pid), std::nullopt) << pid;
    EXPECT_FALSE(processes.terminate(pid, 1, milliseconds(10))) << pid;
  }
}

TEST(Win32Processes, ChildOutputAndErrorLandInItsLogAndItsExitCodeComesBack) {
  ScratchDir dir("log");
  auto log = dir.path() / "xray.log";
  {
    std::ofstream old(log);
    old << "output of an earlier run that must not survive the truncation";
  }
  auto file = create(log);
  ASSERT_TRUE(file);
  auto dup = file->duplicate();
  ASSERT_TRUE(dup);
  EXPECT_NE(dup->native_handle(), file->native_handle());
  auto child = start(request(fixture_text("child"), {"out:to stdout|", "err:to stderr|", "exit:5"}, file.get(),
                             dup.get()));
  ASSERT_TRUE(child);
  EXPECT_EQ(child->wait(), 5);
  EXPECT_EQ(read_file(log), "to stdout|to stderr|");
}

TEST(Win32Processes, TheLogCanBeReadWhileTheCoreWritesIt) {
  ScratchDir dir("live");
  auto log = dir.path() / "sing-box.log";
  auto file = create(log);
  ASSERT_TRUE(file);
  auto child = start(request(fixture_text("child"), {"out:ready", "sleep:20000"}, file.get()));
  ASSERT_TRUE(child);
  std::string seen;
  for (int i = 0; i < 100 && seen.empty(); ++i) {
    std::this_thread::sleep_for(milliseconds(50));
    seen = read_file(log);
  }
  EXPECT_EQ(seen, "ready");
  processes.terminate(child->pid(), 1, milliseconds(3000));
  child->wait();
}

TEST(Win32Processes, CrashCodesComeBackNegative) {
  auto child = start(request(fixture_text("child"), {"exit:3221225477"}));
  ASSERT_TRUE(child);
  EXPECT_EQ(child->wait(), -1073741819);
}

TEST(Win32Processes, SpawnPassesArgumentsEnvironmentAndWorkingFolder) {
  ScratchDir dir("spawn");
  auto log = dir.path() / "out.log";
  auto file = create(log);
  ASSERT_TRUE(file);
  SpawnRequest req = request(fixture_text("child"),
                             {"env:XRAY_LOCATION_ASSET", "out:|", "cwd", "out:|two words \"quoted\" end\\"}, file.get());
  req.working_dir = dir.text();
  req.extra_env = {{"XRAY_LOCATION_ASSET", "C:\\Program Files\\Nimbolane\\binaries"}};
  auto child = start(req);
  ASSERT_TRUE(child);
  EXPECT_EQ(child->wait(), 0);
  std::string text = read_file(log);
  size_t a = text.find('|'), b = text.find('|', a + 1);
  ASSERT_NE(b, std::string::npos) << text;
  EXPECT_EQ(text.substr(0, a), "C:\\Program Files\\Nimbolane\\binaries");
  EXPECT_TRUE(std::filesystem::equivalent(widen(text.substr(a + 1, b - a - 1)), dir.path())) << text;
  EXPECT_EQ(text.substr(b + 1), "two words \"quoted\" end\\");
}

TEST(Win32Processes, FailuresAreTheSystemsDescriptions) {
  ScratchDir dir("fail");
  SpawnResult missing = processes.spawn_hidden(request(dir.text() + "\\xray.exe", {}));
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().find("(os error 2)"), std::string::npos) << missing.error();

  CreateFileResult nowhere = processes.create_output_file(dir.text() + "\\no-such-folder\\xray.log");
  ASSERT_FALSE(nowhere.ok());
  EXPECT_NE(nowhere.error().find("(os error 3)"), std::string::npos) << nowhere.error();
}

// The core logs below %TEMP%, which the unelevated side of the same user can
// write to: the folders are made for the administrators alone, and nothing
// that is not a plain file or folder of ours is written or read through.
TEST(Win32Processes, PrivateFilesGoOnlyThroughPlainFoldersAndFilesOfOurOwn) {
  ScratchDir dir("private");
  const std::vector<std::string> folders = {"Nimbolane", "logs"};
  CreateFileResult made = processes.create_private_output_file(dir.text(), folders, "xray.log");
  ASSERT_TRUE(made.ok()) << (made.ok() ? std::string() : made.error());
  {
    auto file = std::move(made.value());
    DWORD written = 0;
    ASSERT_TRUE(::WriteFile(reinterpret_cast<HANDLE>(file->native_handle()), "0123456789", 10, &written, nullptr));
  }
  auto tail = processes.read_private_file_tail(dir.text(), folders, "xray.log", 4);
  ASSERT_TRUE(tail) << tail.error();
  EXPECT_EQ(*tail, "6789");
  // The next start truncates it.
  ASSERT_TRUE(processes.create_private_output_file(dir.text(), folders, "xray.log").ok());
  EXPECT_EQ(std::filesystem::file_size(dir.path() / "Nimbolane" / "logs" / "xray.log"), 0u);

  // A second name of another file in the log's place is not truncated.
  auto victim = dir.path() / "victim.txt";
  { std::ofstream(victim) << "keep me"; }
  ASSERT_TRUE(::CreateHardLinkW((dir.path() / "Nimbolane" / "logs" / "core.log").wstring().c_str(),
                                victim.wstring().c_str(), nullptr));
  CreateFileResult linked = processes.create_private_output_file(dir.text(), folders, "core.log");
  ASSERT_FALSE(linked.ok());
  EXPECT_EQ(linked.error(), "core.log: the file has other names (hard links)");
  EXPECT_EQ(std::filesystem::file_size(victim), 7u);

  // Something else in a folder's place.
  ScratchDir other("private-file");
  { std::ofstream(other.path() / "Nimbolane") << "x"; }
  CreateFileResult blocked = processes.create_private_output_file(other.text(), folders, "xray.log");
  ASSERT_FALSE(blocked.ok());
  EXPECT_NE(blocked.error().find("Nimbolane"), std::string::npos) << blocked.error();
  EXPECT_FALSE(processes.read_private_file_tail(other.text(), folders, "xray.log", 10));
}

TEST(Win32Processes, TheLogHandleReachesOnlyTheCoreItWasMeantFor) {
  // A second, unrelated child started while the first core's log is open
  // must not hold the log: once the core and our handles are gone, the file
  // can be opened exclusively again.
  ScratchDir dir("leak");
  auto log = dir.path() / "xray.log";
  auto file = create(log);
  ASSERT_TRUE(file);
  auto core = start(request(fixture_text("child"), {"out:x"}, file.get()));
  auto bystander = start(request(fixture_text("child"), {"sleep:20000"}));
  ASSERT_TRUE(core && bystander);
  core->wait();
  file.reset();
  bool free = eventually([&] {
    HANDLE h = ::CreateFileW(log.wstring().c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    ::CloseHandle(h);
    return true;
  });
  EXPECT_TRUE(free) << "the log is still held open by the bystander";
  processes.terminate(bystander->pid(), 1, milliseconds(3000));
  bystander->wait();
}

}  // namespace
}  // namespace nimbolane::os::win32
