// Running a program hidden to completion with CreateProcessW.
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support.hpp"

namespace nimbolane::os::win32 {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;
using testing::fixture_text;
using testing::ScratchDir;

Win32Runner runner;

// The fixture writes UTF-8, as the cores do.
RunResult child(std::vector<std::string> actions, RunOptions o = {}) {
  actions.insert(actions.begin(), fixture_text("child"));
  o.output = OutputEncoding::Utf8;
  return runner.run(actions, o);
}

// The fixture run the way a Windows tool is: its output in the console's code page.
RunResult tool(std::vector<std::string> actions) {
  actions.insert(actions.begin(), fixture_text("child"));
  return runner.run(actions, RunOptions{});
}

TEST(Win32Runner, CapturesBothStreamsAndTheExitCode) {
  RunResult r = child({"out:to out", "err:to err", "exit:3"});
  ASSERT_EQ(r.status, RunResult::Status::Exited) << r.error;
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.out, "to out");
  EXPECT_EQ(r.err, "to err");
  EXPECT_FALSE(r.succeeded());
}

// netsh on a Russian Windows, not elevated, writes its error in the console's
// OEM code page, 866 (ERROR_ELEVATION_REQUIRED in the system's language):
//   Запрошенная операция требует повышения прав (запуск от имени администратора).
const std::string kRussianNetshError = "87A0AFE0AEE8A5ADADA0EF20AEAFA5E0A0E6A8EF20E2E0A5A1E3A5E220AFAEA2EBE8A5ADA8EF20AFE0A0A22028A7A0AFE3E1AA20AEE220A8ACA5ADA820A0A4ACA8ADA8E1E2E0A0E2AEE0A0292E";
const std::string kRussianNetshErrorBytes = [] {
  std::string b;
  for (size_t i = 0; i < kRussianNetshError.size(); i += 2)
    b += static_cast<char>(std::stoul(kRussianNetshError.substr(i, 2), nullptr, 16));
  return b;
}();

TEST(Win32Text, CodePageTextBecomesUtf8) {
  EXPECT_EQ(from_code_page(kRussianNetshErrorBytes, 866),
            "Запрошенная операция требует повышения прав (запуск от имени администратора).");
  EXPECT_EQ(from_code_page("\x80\x81 ok", 437), "Çü ok");
  EXPECT_EQ(from_code_page("plain", 65001), "plain");
  EXPECT_EQ(from_code_page("", 866), "");
}

// A Windows tool's output is decoded from the OEM code page; a program that
// prints UTF-8 (the cores, our PowerShell scripts) is passed on as it is.
TEST(Win32Runner, ToolOutputIsReadInTheOemCodePageAndUtf8OnlyWhenAskedFor) {
  RunResult netsh = tool({"bytes:" + kRussianNetshError, "exit:1"});
  ASSERT_EQ(netsh.status, RunResult::Status::Exited) << netsh.error;
  EXPECT_EQ(netsh.out, from_code_page(kRussianNetshErrorBytes, ::GetOEMCP()));
  if (::GetOEMCP() == 866) {
    EXPECT_EQ(netsh.out.rfind("Запрошенная операция", 0), 0u);
  }
  EXPECT_EQ(RunOptions{}.output, OutputEncoding::ConsoleCodePage) << "a tool's code page unless told otherwise";

  RunResult core = child({"out:Отказано в доступе 中文"});
  EXPECT_EQ(core.out, "Отказано в доступе 中文");
  RunResult raw = child({"bytes:" + kRussianNetshError});
  EXPECT_EQ(raw.out, kRussianNetshErrorBytes);
}

TEST(Win32Runner, LargeOutputOnBothStreamsDoesNotDeadlock) {
  // Far more than a pipe buffer on each stream: a reader that drains one
  // stream at a time would wait forever on the other.
  RunOptions o;
  o.timeout = std::chrono::seconds(30);
  RunResult r = child({"big:3000000"}, o);
  ASSERT_EQ(r.status, RunResult::Status::Exited) << r.error;
  EXPECT_EQ(r.out.size(), 3000000u);
  EXPECT_EQ(r.err.size(), 3000000u);
}

TEST(Win32Runner, StandardInputIsEmpty) {
  RunResult r = child({"stdin"});
  ASSERT_TRUE(r.succeeded()) << r.error;
  EXPECT_EQ(r.out, "0");
}

TEST(Win32Runner, CrashCodesAreNegative) {
  // STATUS_ACCESS_VIOLATION, as a crashed core reports it.
  RunResult r = child({"exit:3221225477"});
  ASSERT_EQ(r.status, RunResult::Status::Exited);
  EXPECT_EQ(r.exit_code, -1073741819);
}

TEST(Win32Runner, MissingProgramIsNotStartedWithTheSystemsReason) {
  RunResult r = runner.run({"nimbolane-no-such-tool", "x"});
  EXPECT_EQ(r.status, RunResult::Status::NotStarted);
  EXPECT_NE(r.error.find("(os error 2)"), std::string::npos) << r.error;
  EXPECT_EQ(r.error_code, static_cast<int>(ERROR_FILE_NOT_FOUND));
  EXPECT_FALSE(is_access_denied_code(r.error_code));
  EXPECT_TRUE(is_access_denied_code(static_cast<int>(ERROR_ACCESS_DENIED)));
  EXPECT_EQ(runner.run({}).status, RunResult::Status::NotStarted);
  EXPECT_EQ(runner.run({}).error_code, 0) << "a refusal of ours has no system code";
  EXPECT_EQ(runner.run({"bad\"name"}).status, RunResult::Status::NotStarted);
}

TEST(Win32Runner, BareNamesAreFoundOnTheSystemPathButNeverInTheCurrentFolder) {
  RunResult r = runner.run({"cmd", "/c", "echo found"});
  ASSERT_TRUE(r.succeeded()) << r.error;
  EXPECT_NE(r.out.find("found"), std::string::npos);

  ScratchDir dir("cwd");
  auto planted = dir.path() / "nimbolane-planted.exe";
  ASSERT_TRUE(::CopyFileW(widen(fixture_text("child")).c_str(), planted.wstring().c_str(), FALSE));
  wchar_t before[MAX_PATH];
  ::GetCurrentDirectoryW(MAX_PATH, before);
  ASSERT_TRUE(::SetCurrentDirectoryW(dir.path().wstring().c_str()));
  RunResult bare = runner.run({"nimbolane-planted", "out:ran"});
  RunResult relative = runner.run({".\\nimbolane-planted", "out:ran"});
  ::SetCurrentDirectoryW(before);
  EXPECT_EQ(bare.status, RunResult::Status::NotStarted);
  // Named with its folder, the same program runs: only the implicit search is refused.
  EXPECT_TRUE(relative.succeeded()) << relative.error;
  EXPECT_EQ(relative.out, "ran");
}

// A process start under Wine can take seconds on a busy machine, so the
// time-outs below leave the child room to write before they strike; what
// tells a bounded run from one that waits for the grandchild is the gap
// between the time-out and the grandchild's far longer life.
TEST(Win32Runner, TimeOutEndsTheChildAndWhatItStartedAndKeepsTheOutput) {
  RunOptions o;
  o.timeout = milliseconds(8000);
  auto start = steady_clock::now();
  // The grandchild holds the output pipe open long after the child is killed.
  RunResult r = child({"out:started", "grandchild:180000", "sleep:180000"}, o);
  auto took = steady_clock::now() - start;
  EXPECT_EQ(r.status, RunResult::Status::TimedOut);
  EXPECT_EQ(r.out, "started");
  EXPECT_LT(took, std::chrono::seconds(60));
}

TEST(Win32Runner, AGrandchildThatKeepsThePipeIsBoundedByTheTimeOut) {
  RunOptions o;
  o.timeout = milliseconds(8000);
  auto start = steady_clock::now();
  RunResult r = child({"out:done", "grandchild:180000", "exit:0"}, o);
  auto took = steady_clock::now() - start;
  // The child itself ended at once; the run still may not hang on its heir.
  EXPECT_EQ(r.status, RunResult::Status::TimedOut);
  EXPECT_EQ(r.out, "done");
  EXPECT_LT(took, std::chrono::seconds(60));
}

TEST(Win32Runner, ExtraEnvironmentReplacesWithoutRegardToCaseAndWorkingFolderApplies) {
  ::SetEnvironmentVariableW(L"NIMBOLANE_CASE", L"outer");
  ScratchDir dir("wd");
  RunOptions o;
  o.extra_env = {{"nimbolane_case", "inner"}, {"NIMBOLANE_NEW", "\xc3\xa9t\xc3\xa9 2"}};
  o.working_dir = dir.text();
  RunResult r = child({"env:NIMBOLANE_CASE", "out:|", "env:NIMBOLANE_NEW", "out:|", "cwd", "out:|", "env:PATH"}, o);
  ::SetEnvironmentVariableW(L"NIMBOLANE_CASE", nullptr);
  ASSERT_TRUE(r.succeeded()) << r.error;
  std::vector<std::string> parts;
  for (size_t pos = 0, bar; (bar = r.out.find('|', pos)), true; pos = bar + 1) {
    parts.push_back(r.out.substr(pos, bar == std::string::npos ? std::string::npos : bar - pos));
    if (bar == std::string::npos) break;
  }
  ASSERT_EQ(parts.size(), 4u) << r.out;
  EXPECT_EQ(parts[0], "inner");
  EXPECT_EQ(parts[1], "\xc3\xa9t\xc3\xa9 2");
  EXPECT_TRUE(std::filesystem::equivalent(widen(parts[2]), dir.path())) << parts[2];
  EXPECT_NE(parts[3], "<unset>");  // the rest of the environment is inherited

  RunOptions bad;
  bad.extra_env = {{"A=B", "x"}};
  EXPECT_EQ(child({}, bad).status, RunResult::Status::NotStarted);
}

// We run elevated with the user's environment: the folders a child trusts
// come from the system whatever that environment says; a caller's own
// setting still wins.
TEST(Win32Runner, TheSystemFoldersOfAChildAreTheSystemsNotOurEnvironments) {
  struct Saved {
    std::wstring name;
    std::optional<std::wstring> value;
  };
  std::vector<Saved> saved;
  for (const wchar_t* name : {L"TEMP", L"TMP", L"ComSpec", L"windir", L"SystemRoot"}) {
    wchar_t buf[2048];
    DWORD n = ::GetEnvironmentVariableW(name, buf, 2048);
    saved.push_back({name, n ? std::optional<std::wstring>(std::wstring(buf, n)) : std::nullopt});
    ::SetEnvironmentVariableW(name, L"C:\\planted");
  }
  wchar_t windows[MAX_PATH + 1], system32[MAX_PATH + 1];
  ASSERT_NE(::GetSystemWindowsDirectoryW(windows, MAX_PATH + 1), 0u);
  ASSERT_NE(::GetSystemDirectoryW(system32, MAX_PATH + 1), 0u);
  RunResult r = child({"env:TEMP", "out:|", "env:TMP", "out:|", "env:ComSpec", "out:|", "env:windir", "out:|",
                       "env:SystemRoot", "out:|", "env:PATH"});
  RunOptions own;
  own.extra_env = {{"TEMP", "C:\\ours"}};
  RunResult mine = child({"env:TEMP"}, own);
  for (const auto& s : saved) ::SetEnvironmentVariableW(s.name.c_str(), s.value ? s.value->c_str() : nullptr);
  ASSERT_TRUE(r.succeeded()) << r.error;
  std::string win = narrow(windows), sys = narrow(system32);
  std::string expected = win + "\\Temp|" + win + "\\Temp|" + sys + "\\cmd.exe|" + win + "|" + win + "|" + sys + ";";
  EXPECT_EQ(r.out.substr(0, expected.size()), expected) << r.out;
  EXPECT_EQ(mine.out, "C:\\ours");
}

TEST(Win32Runner, ConcurrentRunsDoNotWaitForEachOthersChildren) {
  // Other threads keep starting children that live until the test lets them
  // go. If one of them inherited a quick run's pipe ends, that run could only
  // finish when that child ends, and would run into its time-out instead.
  std::wstring name = L"nimbolane-release-" + std::to_wstring(::GetCurrentProcessId());
  HANDLE release = ::CreateEventW(nullptr, TRUE, FALSE, name.c_str());
  ASSERT_NE(release, nullptr);
  std::atomic<bool> stop{false};
  std::vector<std::thread> long_runs;
  for (int i = 0; i < 8; ++i)
    long_runs.emplace_back([&] {
      while (!stop) child({"wait:" + narrow(name)});
    });
  std::this_thread::sleep_for(milliseconds(200));
  RunOptions quick;
  quick.timeout = std::chrono::seconds(10);
  for (int i = 0; i < 12; ++i) {
    RunResult r = child({"out:quick"}, quick);
    EXPECT_EQ(r.status, RunResult::Status::Exited) << "run " << i << " waited for another thread's child";
    EXPECT_EQ(r.out, "quick");
    if (r.status != RunResult::Status::Exited) break;
  }
  stop = true;
  ::SetEvent(release);
  for (auto& t : long_runs) t.join();
  ::CloseHandle(release);
}

}  // namespace
}  // namespace nimbolane::os::win32
