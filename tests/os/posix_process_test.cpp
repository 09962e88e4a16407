// The development host's process facilities against real processes.
#include "os/posix/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "connection/core_process_support.hpp"

namespace nimbolane::os {
namespace {

using namespace nimbolane::testing_support;

posix::PosixProcesses procs;

struct Started {
  std::unique_ptr<ChildProcess> child;
  std::string error;
};

Started start(const std::string& program, std::vector<std::string> args, const OutputFile* out = nullptr,
              const OutputFile* err = nullptr) {
  SpawnRequest r;
  r.program = program;
  r.args = std::move(args);
  r.stdout_file = out;
  r.stderr_file = err;
  auto s = procs.spawn_hidden(r);
  if (!s) return {nullptr, s.error()};
  return {std::move(s.value()), ""};
}

std::unique_ptr<OutputFile> create(const std::string& path) {
  auto r = procs.create_output_file(path);
  if (!r) {
    ADD_FAILURE() << "create_output_file: " << r.error();
    return nullptr;
  }
  return std::move(r.value());
}

TEST(PosixProcesses, ARunningChildHasItsImageUntilItEnds) {
  TempDir dir;
  std::string exe = install_core(dir.path(), "xray.exe");
  auto s = start(exe, {"--lifetime-ms", "10000"});
  ASSERT_TRUE(s.child) << s.error;
  std::uint32_t pid = s.child->pid();

  EXPECT_EQ(procs.image_path(pid), exe);
  auto snap = procs.snapshot();
  ASSERT_TRUE(snap);
  bool listed = false;
  for (auto& e : *snap) listed |= e.pid == pid && e.image_name == "xray.exe";
  EXPECT_TRUE(listed);

  auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(procs.terminate(pid, 1, std::chrono::milliseconds(3000)));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  // Ended but not yet waited for: it has no image any more, like an exited Windows process.
  EXPECT_EQ(procs.image_path(pid), std::nullopt);
  EXPECT_EQ(s.child->wait(), -9);
  EXPECT_FALSE(procs.terminate(pid, 1, std::chrono::milliseconds(100)));
}

TEST(PosixProcesses, IdsThatAreNotProcessesHaveNoImage) {
  EXPECT_EQ(procs.image_path(0), std::nullopt);
  EXPECT_EQ(procs.image_path(0xFFFFFFFFu), std::nullopt);
  // A thread id of this very process answers under /proc but is no process.
  std::atomic<long> tid{0};
  std::atomic<bool> done{false};
  std::thread t([&] {
    tid = ::syscall(SYS_gettid);
    while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });
  while (tid == 0) std::this_thread::yield();
  EXPECT_EQ(procs.image_path(static_cast<std::uint32_t>(tid.load())), std::nullopt);
  EXPECT_TRUE(procs.image_path(static_cast<std::uint32_t>(::getpid())));
  done = true;
  t.join();
}

TEST(PosixProcesses, ImageNameStaysWhenTheFileIsRemovedWhileRunning) {
  TempDir dir;
  std::string exe = install_core(dir.path(), "sing-box.exe");
  auto s = start(exe, {"--lifetime-ms", "10000"});
  ASSERT_TRUE(s.child) << s.error;
  std::filesystem::remove(exe);
  EXPECT_EQ(procs.image_path(s.child->pid()), exe);
  procs.terminate(s.child->pid(), 1, std::chrono::milliseconds(3000));
  s.child->wait();
}

TEST(PosixProcesses, ImageNamesAreAlwaysText) {
  TempDir dir;
  // A file name that is no UTF-8: the name is answered with U+FFFD in its place.
  std::string exe = install_core(dir.path(), "core\xff\xfe.exe");
  auto s = start(exe, {"--lifetime-ms", "10000"});
  ASSERT_TRUE(s.child) << s.error;
  EXPECT_EQ(procs.image_path(s.child->pid()), dir.str() + "/core\uFFFD\uFFFD.exe");
  auto snap = procs.snapshot();
  ASSERT_TRUE(snap);
  bool listed = false;
  for (auto& e : *snap) listed |= e.pid == s.child->pid() && e.image_name == "core\uFFFD\uFFFD.exe";
  EXPECT_TRUE(listed);
  procs.terminate(s.child->pid(), 1, std::chrono::milliseconds(3000));
  s.child->wait();
}

TEST(PosixProcesses, BothStreamsShareOneFileInTheOrderWritten) {
  TempDir dir;
  std::string exe = install_core(dir.path(), "xray.exe");
  std::string log = (dir.path() / "core.log").string();
  write_file(log, "output of an earlier run that must go\n");
  auto out = create(log);
  ASSERT_TRUE(out);
  auto err = out->duplicate();
  ASSERT_TRUE(err);
  auto s = start(exe, {"--out", "one", "--err", "two", "--out", "three", "--exit", "0"}, out.get(), err.get());
  ASSERT_TRUE(s.child) << s.error;
  EXPECT_EQ(s.child->wait(), 0);
  EXPECT_EQ(read_file(log), "one\ntwo\nthree\n");
}

TEST(PosixProcesses, ChildGetsEnvironmentFolderAndOnlyItsOwnStreams) {
  TempDir dir;
  std::string exe = install_core(dir.path() / "bin", "xray.exe");
  std::string log = (dir.path() / "core.log").string();
  // A descriptor of ours that is inheritable must still not reach the core.
  int leak = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leak, 0);
  auto out = create(log);
  SpawnRequest r;
  r.program = exe;
  r.args = {"--print-env", "XRAY_LOCATION_ASSET", "--print-cwd", "--print-fds", "--exit", "0"};
  r.working_dir = (dir.path() / "bin").string();
  r.extra_env = {{"XRAY_LOCATION_ASSET", "/assets dir"}};
  r.stdout_file = out.get();
  auto s = procs.spawn_hidden(r);
  ::close(leak);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s.value()->wait(), 0);
  EXPECT_EQ(read_file(log), "env XRAY_LOCATION_ASSET=/assets dir\ncwd " + (dir.path() / "bin").string() +
                                "\nfds 0,1,2\n");
}

// We run elevated with the user's environment: a variable that makes the
// core read more configuration (or PowerShell more modules) stays with us.
TEST(PosixProcesses, TheCoreGetsOnlyTheVariablesItNeeds) {
  TempDir dir;
  std::string exe = install_core(dir.path() / "bin", "xray.exe");
  std::string log = (dir.path() / "core.log").string();
  ::setenv("XRAY_LOCATION_CONFDIR", (dir.path() / "planted").c_str(), 1);
  ::setenv("PSModulePath", "/home/user/Modules", 1);
  auto out = create(log);
  SpawnRequest r;
  r.program = exe;
  r.args = {"--print-env", "XRAY_LOCATION_CONFDIR", "--print-env", "PSModulePath", "--print-env", "PATH",
            "--print-env", "XRAY_LOCATION_ASSET", "--exit", "0"};
  r.extra_env = {{"XRAY_LOCATION_ASSET", "/assets"}};
  r.stdout_file = out.get();
  auto s = procs.spawn_hidden(r);
  ::unsetenv("XRAY_LOCATION_CONFDIR");
  ::unsetenv("PSModulePath");
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s.value()->wait(), 0);
  EXPECT_EQ(read_file(log), "env XRAY_LOCATION_CONFDIR unset\nenv PSModulePath unset\nenv PATH=" +
                                std::string(std::getenv("PATH")) + "\nenv XRAY_LOCATION_ASSET=/assets\n");
}

TEST(PosixProcesses, ChildRunsInASessionOfItsOwn) {
  TempDir dir;
  auto s = start(install_core(dir.path(), "xray.exe"), {"--lifetime-ms", "10000"});
  ASSERT_TRUE(s.child) << s.error;
  // No controlling terminal: a Ctrl+C aimed at us does not reach the core.
  EXPECT_EQ(::getsid(static_cast<pid_t>(s.child->pid())), static_cast<pid_t>(s.child->pid()));
  procs.terminate(s.child->pid(), 1, std::chrono::milliseconds(3000));
  s.child->wait();
}

// The polite stop: the interrupt a Go core takes as its signal to shut down
// in order, so it exits on its own with 0; one that ignores it keeps running;
// an id that is no process any more is refused with the system's words.
TEST(PosixProcesses, TheInterruptStopsACoreThatListensAndOnlyAsksOneThatDoesNot) {
  TempDir dir;
  auto polite = start(install_core(dir.path(), "sing-box.exe"), {"--lifetime-ms", "20000"});
  auto stubborn = start(install_core(dir.path(), "xray.exe"), {"--ignore-term", "--lifetime-ms", "20000"});
  ASSERT_TRUE(polite.child && stubborn.child);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let both install their handlers
  EXPECT_TRUE(procs.interrupt(polite.child->pid()).ok());
  EXPECT_EQ(polite.child->wait(), 0);
  EXPECT_TRUE(procs.interrupt(stubborn.child->pid()).ok());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(procs.image_path(stubborn.child->pid()).has_value()) << "it was only asked";
  procs.terminate(stubborn.child->pid(), 1, std::chrono::milliseconds(3000));
  stubborn.child->wait();
  auto gone = procs.interrupt(polite.child->pid());
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error(), "No such process");
}

struct ExitCase {
  std::vector<std::string> args;
  int code;
};

class ExitCodes : public ::testing::TestWithParam<ExitCase> {};

TEST_P(ExitCodes, WaitAnswersTheCodeAndSignalDeathIsNegative) {
  TempDir dir;
  auto s = start(install_core(dir.path(), "xray.exe"), GetParam().args);
  ASSERT_TRUE(s.child) << s.error;
  EXPECT_EQ(s.child->wait(), GetParam().code);
}

INSTANTIATE_TEST_SUITE_P(Table, ExitCodes,
                         ::testing::Values(ExitCase{{"--exit", "0"}, 0}, ExitCase{{"--exit", "1"}, 1},
                                           ExitCase{{"--exit", "23"}, 23}, ExitCase{{"--crash"}, -11}));

TEST(PosixProcesses, ProgramsThatCannotStartSayWhy) {
  TempDir dir;
  auto missing = start((dir.path() / "missing.exe").string(), {});
  EXPECT_FALSE(missing.child);
  EXPECT_EQ(missing.error, "No such file or directory");

  write_file(dir.path() / "plain.exe", "not a program");
  auto plain = start((dir.path() / "plain.exe").string(), {});
  EXPECT_FALSE(plain.child);
  EXPECT_EQ(plain.error, "Permission denied");

  SpawnRequest r;
  r.program = install_core(dir.path(), "xray.exe");
  r.working_dir = (dir.path() / "no-such-folder").string();
  EXPECT_FALSE(procs.spawn_hidden(r).ok());
}

TEST(PosixProcesses, OutputFileIsTruncatedAndRefusesWhatItCannotCreate) {
  TempDir dir;
  std::string log = (dir.path() / "x.log").string();
  write_file(log, "old content");
  ASSERT_TRUE(create(log));
  EXPECT_EQ(read_file(log), "");

  auto missing_dir = procs.create_output_file((dir.path() / "nope" / "x.log").string());
  ASSERT_FALSE(missing_dir.ok());
  EXPECT_EQ(missing_dir.error(), "No such file or directory");

  std::filesystem::create_directory(dir.path() / "d.log");
  auto is_dir = procs.create_output_file((dir.path() / "d.log").string());
  ASSERT_FALSE(is_dir.ok());
  EXPECT_EQ(is_dir.error(), "Is a directory");

  // A link planted in a shared temporary folder is not followed into another file.
  write_file(dir.path() / "victim", "keep me");
  std::filesystem::create_symlink(dir.path() / "victim", dir.path() / "planted.log");
  EXPECT_FALSE((procs.create_output_file((dir.path() / "planted.log").string())).ok());
  EXPECT_EQ(read_file(dir.path() / "victim"), "keep me");
}

// The core logs live below a temporary folder that other users share on this
// host (and on Windows the unelevated side of the user can plant junctions
// in %TEMP%): what root writes or reads there must be its own.
TEST(PosixProcesses, PrivateFilesAreMadeAndReadOnlyThroughFoldersAndFilesOfOurOwn) {
  namespace fs = std::filesystem;
  const std::vector<std::string> folders = {"Nimbolane", "logs"};
  TempDir dir;
  std::string base = dir.path().string();
  auto text_of = [](const CreateFileResult& r) {
    return !r.ok() ? r.error() : std::string("created");
  };

  // Made where missing, closed to others; written through, and read back as its tail.
  {
    CreateFileResult made = procs.create_private_output_file(base, folders, "xray.log");
    ASSERT_EQ(text_of(made), "created");
    auto fd = static_cast<int>(made.value()->native_handle());
    ASSERT_EQ(::write(fd, "0123456789", 10), 10);
  }
  EXPECT_EQ(fs::status(dir.path() / "Nimbolane").permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(dir.path() / "Nimbolane" / "logs").permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(dir.path() / "Nimbolane" / "logs" / "xray.log").permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
  auto tail = procs.read_private_file_tail(base, folders, "xray.log", 4);
  ASSERT_TRUE(tail) << tail.error();
  EXPECT_EQ(*tail, "6789");
  // A second start truncates it again.
  ASSERT_EQ(text_of(procs.create_private_output_file(base, folders, "xray.log")), "created");
  EXPECT_EQ(read_file(dir.path() / "Nimbolane" / "logs" / "xray.log"), "");

  // A link planted in the file's place: neither written through nor read through.
  write_file(dir.path() / "victim", "keep me");
  fs::create_symlink(dir.path() / "victim", dir.path() / "Nimbolane" / "logs" / "sing-box.log");
  EXPECT_EQ(text_of(procs.create_private_output_file(base, folders, "sing-box.log")), "sing-box.log is a link");
  auto read_link = procs.read_private_file_tail(base, folders, "sing-box.log", 4000);
  ASSERT_FALSE(read_link);
  EXPECT_EQ(read_link.error(), "sing-box.log is a link");
  EXPECT_EQ(read_file(dir.path() / "victim"), "keep me");

  // A hard link to another file in its place is not ours to truncate either.
  fs::create_hard_link(dir.path() / "victim", dir.path() / "Nimbolane" / "logs" / "core.log");
  EXPECT_EQ(text_of(procs.create_private_output_file(base, folders, "core.log")),
            "core.log: the file has other names (hard links)");
  EXPECT_EQ(read_file(dir.path() / "victim"), "keep me");

  // A link in place of one of the folders, planted before the first start.
  TempDir shared;
  fs::create_directories(shared.path() / "elsewhere");
  fs::create_directory_symlink(shared.path() / "elsewhere", shared.path() / "Nimbolane");
  EXPECT_EQ(text_of(procs.create_private_output_file(shared.path().string(), folders, "xray.log")),
            (shared.path() / "Nimbolane").string() + " is a link");
  EXPECT_TRUE(fs::is_empty(shared.path() / "elsewhere"));
  EXPECT_FALSE(procs.read_private_file_tail(shared.path().string(), folders, "xray.log", 10));

  // A folder that another user made (and can change) is not used.
  TempDir foreign;
  fs::create_directories(foreign.path() / "Nimbolane" / "logs");
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown((foreign.path() / "Nimbolane").c_str(), 65534, 65534), 0);
    EXPECT_EQ(text_of(procs.create_private_output_file(foreign.path().string(), folders, "xray.log")),
              (foreign.path() / "Nimbolane").string() + ": owned by another user");
    EXPECT_FALSE(fs::exists(foreign.path() / "Nimbolane" / "logs" / "xray.log"));
  }
  // One of ours that a lax umask left open to others is closed again.
  fs::permissions(dir.path() / "Nimbolane", fs::perms::all);
  ASSERT_EQ(text_of(procs.create_private_output_file(base, folders, "xray.log")), "created");
  EXPECT_EQ(fs::status(dir.path() / "Nimbolane").permissions(), fs::perms::owner_all);
}

}  // namespace
}  // namespace nimbolane::os
