// The taskkill stand-in that the sweep and the stop routine run, against real
// processes: the refused polite stop, the forced end, whole trees, image names, and
// the tool's messages and exit codes.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "connection/core_process_support.hpp"
#include "os/posix/posix.hpp"
#include "os/posix/process.hpp"

namespace nimbolane::session {
namespace {

using namespace nimbolane::testing_support;

// Shared by the tests below: procs starts and inspects the processes directly, while runner runs
// the tool to its end and collects exit code, stdout and stderr.
os::posix::PosixProcesses procs;
os::posix::PosixRunner runner;

os::RunResult taskkill(std::vector<std::string> args) {
  // The program path goes in front here, so callers pass the switches alone, as in {"/F", "/PID",
  // "1234"}.
  args.insert(args.begin(), std::string(NIMBOLANE_DEVHOST_DIR) + "/taskkill");
  os::RunOptions o;
  o.timeout = std::chrono::seconds(10);
  return runner.run(args, o);
}

// A failed spawn is recorded as a test failure and gives back null, so each caller asserts the
// pointer before using it. The output file is borrowed: whoever passes it keeps it open.
std::unique_ptr<os::ChildProcess> start(const std::string& exe, std::vector<std::string> args,
                                        const os::OutputFile* out = nullptr) {
  os::SpawnRequest r;
  r.program = exe;
  r.args = std::move(args);
  r.stdout_file = out;
  auto s = procs.spawn_hidden(r);
  if (!s) {
    ADD_FAILURE() << s.error();
    return nullptr;
  }
  // The handle is a unique_ptr inside a named result, so it has to be moved out; it cannot be
  // copied.
  return std::move(s.value());
}

// Without /F taskkill only asks a process's windows to close. For a console
// program started without a window, as the cores are, the real tool answers
// (exit code 1):
//   ERROR: The process with PID 1234 could not be terminated.
//   Reason: This process can only be terminated forcefully (with /F option).
TEST(TaskkillStandIn, APoliteStopOfAWindowlessProcessIsRefusedAndTheForcedEndEnds) {
  TempDir dir;
  std::string exe = install_core(dir.path(), "xray.exe");
  auto core = start(exe, {});
  ASSERT_TRUE(core);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let it install its handlers

  auto asked = taskkill({"/PID", std::to_string(core->pid())});
  EXPECT_EQ(asked.exit_code, 1);
  EXPECT_EQ(asked.out, "");
  EXPECT_EQ(asked.err, fmt::format("ERROR: The process with PID {} could not be terminated.\n"
                                   "Reason: This process can only be terminated forcefully (with /F option).\n",
                                   core->pid()));
  // A signal sent by mistake would need a moment to act. Checking at once could pass while the
  // process is already dying.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(procs.image_path(core->pid()), exe) << "nothing reached it";

  // The lower case and the dash are deliberate: switches work in either letter case and with
  // either prefix.
  auto forced = taskkill({"/f", "-pid", std::to_string(core->pid())});
  EXPECT_EQ(forced.exit_code, 0);
  EXPECT_EQ(forced.out, fmt::format("SUCCESS: The process with PID {} has been terminated.\n", core->pid()));
  // A death by signal comes back as the negated signal number, and -9 is SIGKILL, which the
  // process cannot handle or ignore.
  EXPECT_EQ(core->wait(), -9);
}

TEST(TaskkillStandIn, TreeEndsTheDescendantsToo) {
  TempDir dir;
  std::string exe = install_core(dir.path(), "sing-box.exe");
  // The core's stdout goes to a file because the line it prints there is how the test learns the
  // child's PID.
  std::string log = (dir.path() / "tree.log").string();
  auto file = procs.create_output_file(log);
  ASSERT_TRUE(file.ok());
  auto core = start(exe, {"--child"}, file.value().get());
  ASSERT_TRUE(core);
  std::uint32_t child = 0;
  ASSERT_TRUE(eventually([&] { return read_file(log).rfind("child ", 0) == 0; }));
  // For "child 4321" the first six characters are skipped and stoul stops at the line's end,
  // giving 4321.
  child = static_cast<std::uint32_t>(std::stoul(read_file(log).substr(6)));
  ASSERT_TRUE(eventually([&] { return procs.image_path(child) == exe; }));

  auto r = taskkill({"/F", "/T", "/PID", std::to_string(core->pid())});
  EXPECT_EQ(r.exit_code, 0);
  // The child's line comes before its parent's. With test 400, core 500 and child 501 it reads
  // "501 (child process of PID 500)", then "500 (child process of PID 400)".
  EXPECT_EQ(r.out, fmt::format("SUCCESS: The process with PID {} (child process of PID {}) has been terminated.\n"
                               "SUCCESS: The process with PID {} (child process of PID {}) has been terminated.\n",
                               child, core->pid(), core->pid(), ::getpid()));
  EXPECT_EQ(core->wait(), -9);
  // The child is not this test's own to wait on, so its end is seen by polling until the PID has
  // no image.
  EXPECT_TRUE(eventually([&] { return !procs.image_path(child); }));
}

TEST(TaskkillStandIn, ByImageNameInAnyLetterCase) {
  TempDir dir;
  // A name no other test uses: /IM reaches every process on the machine.
  std::string name = fmt::format("h3-taskkill-{}.exe", ::getpid());
  std::string exe = install_core(dir.path(), name);
  auto a = start(exe, {});
  auto b = start(exe, {});
  ASSERT_TRUE(a && b);

  std::string upper = name;
  // toupper is undefined for negative values, hence the cast to unsigned char first.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto r = taskkill({"/F", "/IM", upper});
  EXPECT_EQ(r.exit_code, 0);
  // The message spells the name as installed, not as typed. Both lines are searched for because
  // their order is not fixed.
  EXPECT_NE(r.out.find(fmt::format("SUCCESS: The process \"{}\" with PID {} has been terminated.", name, a->pid())),
            std::string::npos);
  EXPECT_NE(r.out.find(fmt::format("SUCCESS: The process \"{}\" with PID {} has been terminated.", name, b->pid())),
            std::string::npos);
  // Both are reaped before the second call, which must find no process of that name.
  EXPECT_EQ(a->wait(), -9);
  EXPECT_EQ(b->wait(), -9);

  auto none = taskkill({"/F", "/IM", name});
  EXPECT_EQ(none.exit_code, 128);
  EXPECT_EQ(none.err, fmt::format("ERROR: The process \"{}\" not found.\n", name));
}

struct UsageCase {
  std::vector<std::string> args;
  int code;
  std::string err;
};

class TaskkillErrors : public ::testing::TestWithParam<UsageCase> {};

TEST_P(TaskkillErrors, MessagesAndExitCodesAreTheTool) {
  auto r = taskkill(GetParam().args);
  EXPECT_EQ(r.exit_code, GetParam().code);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, GetParam().err);
}

// Code 128 means the request was well formed but its target does not exist, and "abc" counts as
// such a target. Code 1 is a syntax error. The first row has no /F, yet the missing process is
// reported rather than the refusal. In the last row the unknown switch wins over a valid /PID, so
// PID 1 is not touched.
INSTANTIATE_TEST_SUITE_P(
    Table, TaskkillErrors,
    ::testing::Values(
        UsageCase{{"/PID", "4294967295"}, 128, "ERROR: The process \"4294967295\" not found.\n"},
        UsageCase{{"/F", "/PID", "abc"}, 128, "ERROR: The process \"abc\" not found.\n"},
        UsageCase{{"/F"}, 1,
                  "ERROR: Invalid syntax. Neither /FI nor /PID nor /IM were specified.\nType \"TASKKILL /?\" for usage.\n"},
        UsageCase{{"/F", "/PID"}, 1, "ERROR: Invalid syntax. Value expected for '/PID'.\nType \"TASKKILL /?\" for usage.\n"},
        UsageCase{{"/X", "/PID", "1"}, 1, "ERROR: Invalid argument/option - '/X'.\nType \"TASKKILL /?\" for usage.\n"}));

}  // namespace
}  // namespace nimbolane::session
