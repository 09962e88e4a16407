/*
 * Runs real command-line tools through PosixRunner and checks the RunResult that comes back. The
 * status says whether the program exited, timed out or never started; the exit code, the two
 * captured streams and the error fields fill in the rest. RunOptions adds the timeout, extra
 * environment and working folder. The tests need a POSIX shell and the usual small tools on the
 * PATH.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "os/posix/posix.hpp"
#include "support/basics.hpp"

namespace nimbolane::os {
namespace {

posix::PosixRunner runner;

TEST(PosixRunner, CapturesBothStreamsAndTheExitCode) {
  RunResult r = runner.run({"sh", "-c", "printf out; printf err >&2; exit 3"});
  ASSERT_EQ(r.status, RunResult::Status::Exited);
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.out, "out");
  EXPECT_EQ(r.err, "err");
  // Exited only means that the program ran to its end; success also needs exit code 0.
  EXPECT_FALSE(r.succeeded());
}

TEST(PosixRunner, ArgumentsArriveUnsplitAndUninterpreted) {
  // printf repeats its format for each remaining argument, so every argument ends in one bar.
  // Splitting "two words" would add a bar, and a shell in between would expand $HOME.
  RunResult r = runner.run({"printf", "%s|", "two words", "$HOME", "a\"b", "C:\\Program Files\\x y"});
  EXPECT_TRUE(r.succeeded());
  EXPECT_EQ(r.out, "two words|$HOME|a\"b|C:\\Program Files\\x y|");
}

TEST(PosixRunner, StandardInputIsEmpty) {
  // cat copies until end of input, so it would hang here if it inherited an open terminal.
  RunResult r = runner.run({"cat"});
  EXPECT_TRUE(r.succeeded());
  EXPECT_EQ(r.out, "");
}

TEST(PosixRunner, MissingProgramIsNotStarted) {
  RunResult r = runner.run({"nimbolane-no-such-tool"});
  EXPECT_EQ(r.status, RunResult::Status::NotStarted);
  EXPECT_FALSE(r.error.empty());
}

// A refusal carries the system's code beside its words; only the code says
// "access denied", and an executable without execute permission is one.
TEST(PosixRunner, RefusalsCarryTheSystemsCode) {
  testing_support::TempDir dir;
  std::string quarantined = (dir.path() / "xray.exe").string();
  testing_support::write_file(quarantined, "quarantined");
  std::filesystem::permissions(quarantined, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  struct Case {
    const char* what;
    std::vector<std::string> argv;
    int code;
    bool denied;
  };
  // An empty command is refused with code 0, the same code a successful run carries, so callers
  // must look at the status first.
  for (const Case& c : {
           Case{"missing", {"nimbolane-no-such-tool"}, ENOENT, false},
           Case{"not executable", {quarantined}, EACCES, true},
           Case{"nothing to run", {}, 0, false},
       }) {
    RunResult r = runner.run(c.argv);
    EXPECT_EQ(r.status, RunResult::Status::NotStarted) << c.what;
    EXPECT_EQ(r.error_code, c.code) << c.what << ": " << r.error;
    EXPECT_EQ(is_access_denied_code(r.error_code), c.denied) << c.what;
  }
  EXPECT_TRUE(is_access_denied_code(EPERM));
  EXPECT_EQ(runner.run({"true"}).error_code, 0);
}

TEST(PosixRunner, SignalDeathIsANegativeCode) {
  // The shell sends the signal to itself; SIGSEGV is 11, hence -11.
  RunResult r = runner.run({"sh", "-c", "kill -SEGV $$"});
  ASSERT_EQ(r.status, RunResult::Status::Exited);
  EXPECT_EQ(r.exit_code, -11);
}

TEST(PosixRunner, TimeOutKillsTheChildAndItsChildren) {
  RunOptions o;
  o.timeout = std::chrono::milliseconds(300);
  auto start = std::chrono::steady_clock::now();
  // The grandchild keeps the pipe open; the whole group must go.
  RunResult r = runner.run({"sh", "-c", "echo started; sleep 30 & sleep 30"}, o);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.status, RunResult::Status::TimedOut);
  // What was written before the timeout is kept.
  EXPECT_EQ(r.out, "started\n");
  // Far below the 30 seconds of the sleeps: waiting for the pipe to close by itself would exceed
  // it.
  EXPECT_LT(took, std::chrono::seconds(5));
}

TEST(PosixRunner, ToolsGetTheSystemsVariablesAndTheirOwnOnly) {
  struct Var {
    const char* name;
    bool passes;
  };
  const Var vars[] = {{"XRAY_LOCATION_CONFDIR", false}, {"PSModulePath", false}, {"LD_PRELOAD_X", false},
                      {"TEMP", true}, {"SystemRoot", true}, {"NIMBOLANE_HOST_ROOT", true}};
  std::string script;
  // setenv changes this test process itself, so earlier values are kept and put back; nullopt
  // marks a variable that was not set and must be removed again.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  for (const Var& v : vars) {
    const char* old = std::getenv(v.name);
    saved.emplace_back(v.name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(v.name, "set", 1);
    // Each variable adds one word to the output, its value or "unset", in table order: three times
    // "unset," and then three times "set,".
    script += std::string("printf '%s,' \"${") + v.name + ":-unset}\";";
  }
  RunResult r = runner.run({"sh", "-c", script});
  for (auto& [name, old] : saved) old ? (void)::setenv(name.c_str(), old->c_str(), 1) : (void)::unsetenv(name.c_str());
  std::string expected;
  for (const Var& v : vars) expected += v.passes ? "set," : "unset,";
  EXPECT_EQ(r.out, expected);
}

TEST(PosixRunner, ExtraEnvironmentAndWorkingFolder) {
  RunOptions o;
  // HOME already has a value in most environments, so this also shows that an extra entry wins
  // over an inherited one.
  o.extra_env = {{"NIMBOLANE_X", "1 2"}, {"HOME", "/nowhere"}};
  o.working_dir = "/tmp";
  RunResult r = runner.run({"sh", "-c", "printf '%s,%s,%s' \"$NIMBOLANE_X\" \"$HOME\" \"$(pwd)\""}, o);
  EXPECT_EQ(r.out, "1 2,/nowhere,/tmp");
}

}  // namespace
}  // namespace nimbolane::os
