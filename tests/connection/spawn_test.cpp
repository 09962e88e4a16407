// Core spawning and the exit watcher against real child processes (the test
// core under the cores' file names), real log files and the real session file.
#include "commands/connection/spawn.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>

#include "connection/core_process_support.hpp"
#include "fakes/fake_os.hpp"
#include "session.hpp"

namespace nimbolane::connection {
namespace {

using namespace nimbolane::testing_support;
namespace fs = std::filesystem;

// Wall-clock milliseconds since the epoch, because the result is compared with the event's "ts"; a
// steady clock has another starting point.
std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Tests start cores through spawn, which notes each one in `started`; TearDown uses that list to
// end what still runs and to know how many exit events to wait for. A test that calls spawn_hidden
// itself and succeeds must add the core to the list.
class SpawnTest : public ::testing::Test {
 protected:
  // Declared ahead of `real`, whose initializer builds its paths from it, and therefore destroyed
  // after it.
  TempDir dir;
  RealOs real{dir.path() / "appdata", dir.path() / "temp"};
  RecordingApp app;
  std::vector<SpawnedCore> started;

  fs::path bin() const { return dir.path() / "bin"; }
  fs::path logs() const { return dir.path() / "temp" / "Nimbolane" / "logs"; }
  // Spelled out here and not asked of the session code, so a change of place or file name shows up
  // as a failure.
  fs::path pidfile() const { return dir.path() / "Private" / "session.pids"; }

  // Puts the test core into bin() under the given file name and starts it from there. A failed
  // start is recorded as a test failure and left out of `started`, otherwise TearDown would wait
  // for an event that cannot come.
  SpawnedCore spawn(const std::string& name, const std::vector<std::string>& args,
                    const std::optional<std::string>& assets = std::nullopt) {
    auto r = spawn_hidden(real.os, install_core(bin(), name), args, assets, &app);
    if (auto* e = std::get_if<commands::CommandError>(&r)) {
      ADD_FAILURE() << e->text;
      return {};
    }
    // The flag is reached through a pointer, so the copy kept in the list and the one returned see
    // the same change.
    auto core = std::get<SpawnedCore>(r);
    started.push_back(core);
    return core;
  }

  // Counts from one over the whole test: await_exit(2) waits until two events have arrived and
  // returns events[1]. If too few came, the failure is recorded and an empty event returned, which
  // keeps the index in range.
  Event await_exit(size_t nth = 1) {
    EXPECT_TRUE(app.wait_for(nth)) << "no core-exited event";
    auto events = app.events();
    return events.size() >= nth ? events[nth - 1] : Event{};
  }

  // Every watcher holds references into this fixture: none may outlive it.
  void TearDown() override {
    // Only what still runs: the id of a core that ended may belong to someone else now.
    for (auto& core : started)
      if (core.alive->load()) real.os.processes->terminate(core.pid, 1, std::chrono::milliseconds(3000));
    // One exit event is due for each started core, so a test with two cores waits for two, and a
    // test with none waits for zero.
    EXPECT_TRUE(app.wait_for(started.size()));
  }
};

// log_name is the file name without its extension, used for the log file and in the event; kind is
// the shorter word that opens the session record.
struct NameCase {
  const char* executable;
  const char* log_name;
  const char* kind;
};

// The fixture is already a Test, so the parameter comes from WithParamInterface; TestWithParam
// would bring in a second Test base.
class SpawnNames : public SpawnTest, public ::testing::WithParamInterface<NameCase> {};

// Follows one core from start to exit and checks that the log file, the session record, the event
// and the printed line agree on its name.
TEST_P(SpawnNames, LogRecordAndExitEventFollowTheExecutableName) {
  const NameCase& c = GetParam();
  // Taken before the start and again after the event, these two times bracket the event's own. A
  // missing "ts" reads as 0 and fails the lower bound.
  std::int64_t before = now_ms();
  ::testing::internal::CaptureStdout();
  SpawnedCore core = spawn(c.executable, {"--out", "hello", "--err", "warn", "--exit", "1"});
  Event e = await_exit();
  // The capture has to last until the exit event, because the watcher prints its line only once
  // the core has ended.
  std::string out = ::testing::internal::GetCapturedStdout();
  std::int64_t after = now_ms();

  EXPECT_EQ(e.name, "core-exited");
  ASSERT_TRUE(e.payload.is_object());
  std::int64_t ts = e.payload.value("ts", std::int64_t{0});
  EXPECT_GE(ts, before);
  EXPECT_LE(ts, after);
  // Comparing the whole text also catches an extra, missing or renamed field. The time cannot be
  // foreseen, so it is taken from the event itself.
  EXPECT_EQ(e.payload.dump(),
            fmt::format(R"({{"core":"{}","exit_code":1,"expected":false,"ts":{}}})", c.log_name, ts));
  EXPECT_FALSE(core.alive->load());

  // Standard output and standard error share one file, in the order the child wrote them.
  EXPECT_EQ(read_file(logs() / (std::string(c.log_name) + ".log")), "hello\nwarn\n");
  // The record is still there after the exit has been reported. That goes with "expected" being
  // false: the tests below that leave no record get true for the same kind of exit.
  EXPECT_EQ(read_file(pidfile()), fmt::format("{}:{}\n", c.kind, core.pid));
  EXPECT_EQ(lines_starting(out, "[Nimbolane] Core '"),
            (std::vector<std::string>{fmt::format("[Nimbolane] Core '{}' exited: code=Some(1), expected=false", c.log_name)}));
}

// A long name keeps its full stem for the log but is reduced to "sing-box" or "xray" for the
// record; a name containing neither is recorded as "core".
INSTANTIATE_TEST_SUITE_P(Table, SpawnNames,
                         ::testing::Values(NameCase{"xray.exe", "xray", "xray"},
                                           NameCase{"sing-box-x86_64-pc-windows-msvc.exe",
                                                    "sing-box-x86_64-pc-windows-msvc", "sing-box"},
                                           NameCase{"xray-x86_64-pc-windows-msvc.exe", "xray-x86_64-pc-windows-msvc",
                                                    "xray"},
                                           NameCase{"tunnel-helper.exe", "tunnel-helper", "core"}));

TEST_F(SpawnTest, LogsTheLaunchAndHandsTheAssetFolderAndWorkingFolderToTheChild) {
  // The blank in the folder name shows that the value reaches the child in one piece.
  std::string assets = (dir.path() / "assets dir").string();
  std::string exe = (bin() / "xray.exe").string();
  std::string log = (logs() / "xray.log").string();
  ::testing::internal::CaptureStdout();
  spawn("xray.exe", {"--print-env", "XRAY_LOCATION_ASSET", "--print-cwd", "--exit", "0"}, assets);
  await_exit();
  std::string out = ::testing::internal::GetCapturedStdout();

  // The list is compared as a whole, so the order counts too: launch, variable, log path, and the
  // exit last.
  EXPECT_EQ(lines_starting(out, "[Nimbolane] "),
            (std::vector<std::string>{
                fmt::format(R"([Nimbolane] Spawning: {} ["--print-env", "XRAY_LOCATION_ASSET", "--print-cwd", "--exit", "0"] in Some("{}"))",
                            exe, bin().string()),
                "[Nimbolane] Set XRAY_LOCATION_ASSET=" + assets,
                "[Nimbolane] Core stdio -> " + log,
                "[Nimbolane] Core 'xray' exited: code=Some(0), expected=false",
            }));
  // The child reports bin() as its working folder, which is the folder of its executable and not
  // that of the test.
  EXPECT_EQ(read_file(log), "env XRAY_LOCATION_ASSET=" + assets + "\ncwd " + bin().string() + "\n");
}

TEST_F(SpawnTest, WithoutAnAssetFolderTheVariableIsNotSet) {
  // A precondition: a value inherited from the test's own environment would make the child's
  // answer meaningless.
  ASSERT_EQ(std::getenv("XRAY_LOCATION_ASSET"), nullptr);
  ::testing::internal::CaptureStdout();
  spawn("sing-box.exe", {"--print-env", "XRAY_LOCATION_ASSET", "--exit", "0"});
  await_exit();
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(lines_starting(out, "[Nimbolane] Set ").empty());
  EXPECT_EQ(read_file(logs() / "sing-box.log"), "env XRAY_LOCATION_ASSET unset\n");
}

TEST_F(SpawnTest, EachStartTruncatesTheLogAndAddsARecord) {
  ::testing::internal::CaptureStdout();
  // Far longer than the second run's output, so a log that was overwritten without being truncated
  // would still end in a run of x.
  SpawnedCore first = spawn("xray.exe", {"--out", std::string(5000, 'x'), "--exit", "0"});
  // The first core must be gone before the second starts, since both write to the same log file.
  await_exit(1);
  SpawnedCore second = spawn("xray.exe", {"--out", "second run", "--exit", "0"});
  await_exit(2);
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(read_file(logs() / "xray.log"), "second run\n");
  // Unlike the log, the session file grows: the ended core's record stays ahead of the new one.
  EXPECT_EQ(read_file(pidfile()), fmt::format("xray:{}\nxray:{}\n", first.pid, second.pid));
}

TEST_F(SpawnTest, ACrashIsANegativeExitCode) {
  ::testing::internal::CaptureStdout();
  spawn("xray.exe", {"--crash"});
  Event e = await_exit();
  std::string out = ::testing::internal::GetCapturedStdout();
  // Death by a signal is reported as the negated signal number; SIGSEGV is 11 on Linux.
  EXPECT_EQ(e.payload["exit_code"], -11);
  EXPECT_EQ(e.payload["expected"], false);
  EXPECT_EQ(lines_starting(out, "[Nimbolane] Core '"),
            (std::vector<std::string>{"[Nimbolane] Core 'xray' exited: code=Some(-11), expected=false"}));
}

TEST_F(SpawnTest, TheFlagStaysUpWhileTheCoreRunsAndDropsWhenItIsEnded) {
  ::testing::internal::CaptureStdout();
  // A core that ignores SIGTERM stays up until it is killed outright, which makes the exit code
  // below predictable.
  SpawnedCore core = spawn("xray.exe", {"--ignore-term"});
  // Time for a watcher that drops the flag or reports too early to do so before the checks that
  // nothing has happened.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(core.alive->load());
  EXPECT_EQ(session::process_image_name(real.os, core.pid), "xray.exe");
  EXPECT_TRUE(app.events().empty());

  session::terminate_pid(real.os, core.pid);
  Event e = await_exit();
  ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(core.alive->load());
  // SIGKILL is signal 9. The child ignored the gentler signal, so this code shows that
  // terminate_pid went as far as killing it.
  EXPECT_EQ(e.payload["exit_code"], -9);
  // Ending the process through terminate_pid does not by itself make the exit expected; spawning
  // had left a record for this core.
  EXPECT_EQ(e.payload["expected"], false);
}

TEST_F(SpawnTest, AnExitIsExpectedWhenTheRecordCouldNotBeWritten) {
  fs::create_directories(pidfile());  // the file's place is taken by a folder
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  spawn("xray.exe", {"--exit", "0"});
  Event e = await_exit();
  ::testing::internal::GetCapturedStdout();
  // The session code complains on standard error, while the spawn and exit lines go to standard
  // output, hence the two captures.
  std::string err = ::testing::internal::GetCapturedStderr();
  // The core ended by itself just as in the other tests. With no record to find, the watcher takes
  // the exit for an intended one.
  EXPECT_EQ(e.payload["expected"], true);
  EXPECT_EQ(lines_starting(err, "[Nimbolane] session:"),
            (std::vector<std::string>{"[Nimbolane] session: failed to open pidfile " + pidfile().string() + ": " +
                                      pidfile().string() + " is not a regular file"}));
}

TEST_F(SpawnTest, AnExitIsExpectedWithoutThePrivateFolder) {
  // Without this folder there is no place for a session file at all; the core must still start and
  // its exit still be reported.
  real.folders.private_state.reset();
  ::testing::internal::CaptureStdout();
  spawn("xray.exe", {"--exit", "0"});
  Event e = await_exit();
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(e.payload["expected"], true);
  EXPECT_FALSE(fs::exists(pidfile()));
  EXPECT_EQ(lines_starting(out, "[Nimbolane] Core '"),
            (std::vector<std::string>{"[Nimbolane] Core 'xray' exited: code=Some(0), expected=true"}));
}

TEST_F(SpawnTest, AProgramThatCannotStartIsAFailureWithNothingRecorded) {
  std::string exe = (bin() / "xray.exe").string();
  ::testing::internal::CaptureStdout();
  // Called directly because the helper would install the core first. Here the file does not exist,
  // so the system's own text ends up in the error.
  auto r = spawn_hidden(real.os, exe, {"-config", "c.json"}, std::nullopt, &app);
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(std::holds_alternative<commands::CommandError>(r));
  EXPECT_EQ(std::get<commands::CommandError>(r).text, "Failed to spawn " + exe + ": No such file or directory");
  EXPECT_FALSE(fs::exists(pidfile()));
  // A watcher started by mistake would get time to send its event; an immediate check would pass
  // too early.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(app.events().empty());
}

TEST_F(SpawnTest, ACoreWhoseLogCannotBeCreatedStillRuns) {
  // A folder in the log's place makes opening it for writing fail, even for an administrator, whom
  // file permissions might not stop.
  fs::create_directories(logs() / "xray.log");
  ::testing::internal::CaptureStdout();
  SpawnedCore core = spawn("xray.exe", {"--exit", "3"});
  Event e = await_exit();
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(core.pid, 0u);
  EXPECT_EQ(e.payload["exit_code"], 3);
  EXPECT_EQ(lines_starting(out, "[Nimbolane] Failed to create core log "),
            (std::vector<std::string>{"[Nimbolane] Failed to create core log " + (logs() / "xray.log").string() +
                                      ": Is a directory"}));
  // The line naming the log would be untrue here, so it must be absent; exit code 3 shows that the
  // core ran to its end all the same.
  EXPECT_TRUE(lines_starting(out, "[Nimbolane] Core stdio").empty());
}

TEST_F(SpawnTest, ExtendedLengthPrefixesAreRemovedFromPathAndArguments) {
  std::string exe = install_core(bin(), "xray.exe");
  ::testing::internal::CaptureStdout();
  // The installed file has an ordinary path, so the start can succeed only if the prefix is cut
  // off first. The argument loses its prefix too: the child prints C:\data\geo, while the launch
  // line shows the same text with its backslashes doubled.
  auto r = spawn_hidden(real.os, "\\\\?\\" + exe, {"--out", "\\\\?\\C:\\data\\geo", "--exit", "0"}, std::nullopt, &app);
  ASSERT_TRUE(std::holds_alternative<SpawnedCore>(r));
  // The helper was bypassed, so the core is listed by hand; otherwise TearDown would not wait for
  // its watcher.
  started.push_back(std::get<SpawnedCore>(r));
  await_exit();
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(lines_starting(out, "[Nimbolane] Spawning: "),
            (std::vector<std::string>{fmt::format(R"([Nimbolane] Spawning: {} ["--out", "C:\\data\\geo", "--exit", "0"] in Some("{}"))",
                                                  exe, bin().string())}));
  EXPECT_EQ(read_file(logs() / "xray.log"), "C:\\data\\geo\n");
}

// Faults that real processes cannot be made to show, through the scripted table.
class SpawnFaults : public ::testing::Test {
 protected:
  TempDir dir;
  fakes::FakeOs f;
  // There is no TearDown here that waits, so each test has to end its child and see the watcher
  // react before the fixture goes away.
  RecordingApp app;
  SpawnFaults() {
    // The scripted system's folders point into the temporary directory, so what is written for a
    // core lands there.
    f.env.vars["APPDATA"] = (dir.path() / "appdata").string();
    f.folders.private_state = (dir.path() / "Private").string();
    f.folders.temp = (dir.path() / "temp").string();
  }
};

TEST_F(SpawnFaults, WithoutADuplicateHandleOnlyStandardOutputGoesToTheLog) {
  // Standard error needs a second handle to the same log file. When it cannot be had, the launch
  // goes on and only standard output is redirected.
  f.processes.duplicate_fails = true;
  ::testing::internal::CaptureStdout();
  auto r = spawn_hidden(f.os, "C:\\n\\xray.exe", {"-config", "C:\\c.json"}, std::nullopt, &app);
  ASSERT_TRUE(std::holds_alternative<SpawnedCore>(r));
  std::string log = (dir.path() / "temp" / "Nimbolane" / "logs" / "xray.log").string();
  ASSERT_EQ(f.processes.spawns.size(), 1u);
  EXPECT_EQ(f.processes.spawns[0].stdout_path, log);
  EXPECT_EQ(f.processes.spawns[0].stderr_path, std::nullopt);
  // Windows paths are split at the backslash even though the test runs on a POSIX host.
  EXPECT_EQ(f.processes.spawns[0].request.working_dir, "C:\\n");
  EXPECT_EQ(f.processes.spawns[0].request.args, (std::vector<std::string>{"-config", "C:\\c.json"}));

  // A wait that fails still clears the flag and reports, without a code.
  auto core = std::get<SpawnedCore>(r);
  // No value stands for a wait that failed. It becomes null in the event and None in the printed
  // line, which keeps it apart from exit code 0.
  f.processes.end_child(core.pid, std::nullopt);
  ASSERT_TRUE(app.wait_for(1));
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(core.alive->load());
  EXPECT_TRUE(app.events()[0].payload["exit_code"].is_null());
  EXPECT_EQ(lines_starting(out, "[Nimbolane] "),
            (std::vector<std::string>{
                R"([Nimbolane] Spawning: C:\n\xray.exe ["-config", "C:\\c.json"] in Some("C:\\n"))",
                "[Nimbolane] Core stdio -> " + log,
                "[Nimbolane] Core 'xray' exited: code=None, expected=false",
            }));
}

TEST_F(SpawnFaults, WithoutAnApplicationTheWatcherOnlyLogs) {
  ::testing::internal::CaptureStdout();
  auto r = spawn_hidden(f.os, "C:\\n\\sing-box.exe", {"run"}, std::nullopt, nullptr);
  ASSERT_TRUE(std::holds_alternative<SpawnedCore>(r));
  auto core = std::get<SpawnedCore>(r);
  f.processes.end_child(core.pid, 0);
  // Without an application there is no event to wait for, so the flag is the first sign that the
  // watcher has noticed the end.
  EXPECT_TRUE(eventually([&] { return !core.alive->load(); }));
  // The line follows the flag; give the watcher its moment to finish.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(lines_starting(out, "[Nimbolane] Core '"),
            (std::vector<std::string>{"[Nimbolane] Core 'sing-box' exited: code=Some(0), expected=false"}));
}

struct LogNameCase {
  const char* path;
  const char* name;
  const char* kind;
};

class LogNames : public ::testing::TestWithParam<LogNameCase> {};

TEST_P(LogNames, StemAndKind) {
  EXPECT_EQ(core_log_name(GetParam().path), GetParam().name);
  // The kind is worked out from the log name and not from the path, so a folder called "xray"
  // would have no say in it.
  EXPECT_EQ(core_kind(core_log_name(GetParam().path)), GetParam().kind);
}

// The rows pin down the order of the rules. "sing-box-xray" contains both words and counts as
// sing-box, so that word is looked for first. "XRAY" gives "core" because case matters. Just the
// last extension is cut, which leaves "my.xray", and a leading dot does not begin an extension. An
// empty path and ".." have no usable stem, so the name itself falls back to "core".
INSTANTIATE_TEST_SUITE_P(Table, LogNames,
                         ::testing::Values(LogNameCase{"C:\\Program Files\\Nimbolane\\xray.exe", "xray", "xray"},
                                           LogNameCase{"/opt/n/binaries/sing-box.exe", "sing-box", "sing-box"},
                                           LogNameCase{"sing-box-xray.exe", "sing-box-xray", "sing-box"},
                                           LogNameCase{"C:\\n\\XRAY.EXE", "XRAY", "core"},
                                           LogNameCase{"C:\\n\\xray", "xray", "xray"},
                                           LogNameCase{"C:\\n\\my.xray.exe", "my.xray", "xray"},
                                           LogNameCase{"C:\\n\\.hidden", ".hidden", "core"},
                                           LogNameCase{"", "core", "core"}, LogNameCase{"C:\\n\\..", "core", "core"}));

}  // namespace
}  // namespace nimbolane::connection
