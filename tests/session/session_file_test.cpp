// The session file: its reader's line rules, the appender, and the start-up
// sweep, against the scripted process table and against real processes.
#include "session.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "connection/core_process_support.hpp"
#include "fakes/fake_os.hpp"
#include "support/fallible.hpp"

namespace nimbolane::session {
namespace {

using namespace nimbolane::testing_support;
using fakes::FakeOs;
using fakes::FakeRunner;

struct LineCase {
  // Becomes the test's name through the generator at the end of the table, so it must be unique
  // and hold only letters, digits or underscores.
  const char* name;
  std::string text;
  // Expected records in line order; empty when each line of `text` is refused.
  std::vector<SessionRecord> records;
};

class ReaderLines : public ::testing::TestWithParam<LineCase> {};

// Calls the parser on text alone, with no file involved. A bad line gives no record and does not
// disturb its neighbours.
TEST_P(ReaderLines, ReadsWhatWasWrittenAndSkipsTheRest) { EXPECT_EQ(parse_session_records(GetParam().text), GetParam().records); }

// A line is split at its first colon: "xray:a:100" leaves "a:100", which is no number. Both sides
// are trimmed, of Unicode white space too, but "12 ab" is refused because the space is inside. The
// number may have one plus sign and must lie between 1 and 4294967295; 4294967296 is dropped, not
// wrapped to 0. The kind is not checked, so an empty one or one with a space in it is kept, and
// repeated lines give repeated records.
INSTANTIATE_TEST_SUITE_P(
    Table, ReaderLines,
    ::testing::Values(
        LineCase{"LineFeeds", "xray:100\nsing-box:200\n", {{"xray", 100}, {"sing-box", 200}}},
        LineCase{"CarriageReturns", "xray:100\r\nsing-box:200\r\n", {{"xray", 100}, {"sing-box", 200}}},
        LineCase{"NoFinalLineFeed", "xray:100\nxray:101", {{"xray", 100}, {"xray", 101}}},
        LineCase{"WhiteSpaceAround", "  xray \t: 42 \n\u00A0sing-box\u3000:\u200A7\u2029\n", {{"xray", 42}, {"sing-box", 7}}},
        LineCase{"LeadingPlus", "xray:+42\n", {{"xray", 42}}},
        LineCase{"LargestU32", "core:4294967295\n", {{"core", 4294967295u}}},
        LineCase{"AboveU32", "xray:4294967296\n", {}},
        LineCase{"Zero", "xray:0\nxray:+0\n", {}},
        LineCase{"Negative", "xray:-5\nxray:-0\n", {}},
        LineCase{"TrailingLetters", "xray:12ab\nxray:12 ab\n", {}},
        LineCase{"LonePlusOrDoublePlus", "xray:+\nxray:++5\n", {}},
        LineCase{"NothingAfterColon", "xray:\nxray:   \n", {}},
        LineCase{"NoColon", "xray 100\n\n", {}},
        LineCase{"SecondColonBeforeNumber", "xray:a:100\nxray::100\n", {}},
        LineCase{"EmptyKind", ":100\n  :200\n", {{"", 100}, {"", 200}}},
        LineCase{"AnyKindKept", "other thing:9\n", {{"other thing", 9}}},
        LineCase{"DuplicatesKept", "xray:5\nxray:5\n", {{"xray", 5}, {"xray", 5}}},
        LineCase{"GoodLinesAmongBadOnes", "junk\nxray:1\nxray:x\nsing-box:2\n", {{"xray", 1}, {"sing-box", 2}}}),
    [](const auto& test) { return std::string(test.param.name); });

struct ImageCase {
  const char* name;
  // Whether the sweep may treat a process with this image name as one of the cores.
  bool core;
};

class CoreImageNames : public ::testing::TestWithParam<ImageCase> {};

TEST_P(CoreImageNames, FoldsOnlyAsciiLetters) { EXPECT_EQ(is_core_image_name(GetParam().name), GetParam().core); }

// A core is the plain name or the one with the target triple, in any ASCII case. The match covers
// the whole name: "myxray.exe" fails for its prefix, "xray.exe " for its trailing space and "xray"
// for its missing extension. This matters because a false match would let the sweep end a
// stranger's process.
INSTANTIATE_TEST_SUITE_P(Table, CoreImageNames,
                         ::testing::Values(ImageCase{"xray.exe", true}, ImageCase{"XRAY.EXE", true},
                                           ImageCase{"Sing-Box.exe", true},
                                           ImageCase{"xray-x86_64-pc-windows-msvc.exe", true},
                                           ImageCase{"SING-BOX-X86_64-PC-WINDOWS-MSVC.EXE", true},
                                           ImageCase{"myxray.exe", false}, ImageCase{"xray.exe ", false},
                                           ImageCase{"xray", false}, ImageCase{"notepad.exe", false},
                                           ImageCase{"", false}));

// A FakeOs with a private folder of its own, and the user's APPDATA elsewhere.
struct SessionFake {
  TempDir dir;
  FakeOs f;
  SessionFake() {
    // Points away from the private folder, so a path wrongly built from APPDATA would not equal
    // `file()`.
    f.env.vars["APPDATA"] = (dir.path() / "roaming").string();
    // Only named here, not created; tests that need the file write it, and the append test relies
    // on the folder being absent.
    f.folders.private_state = (dir.path() / "private").string();
  }
  std::filesystem::path file() const { return dir.path() / "private" / "session.pids"; }
};

TEST(SessionFile, LivesInThePrivateFolder) {
  SessionFake s;
  EXPECT_EQ(session_pidfile_path(s.f.os), s.file().string());
  // Without a private folder there is no path at all, and no falling back to APPDATA.
  s.f.folders.private_state.reset();
  EXPECT_EQ(session_pidfile_path(s.f.os), std::nullopt);
}

TEST(SessionFile, AppendCreatesTheFolderAndAddsOneLinePerRecord) {
  SessionFake s;
  append_session_record(s.f.os, "xray", 1234);
  append_session_record(s.f.os, "sing-box", 99);
  // Repeats the first record on purpose: the appender adds a line each time and does not look for
  // an existing one.
  append_session_record(s.f.os, "xray", 1234);
  EXPECT_EQ(read_file(s.file()), "xray:1234\nsing-box:99\nxray:1234\n");
  EXPECT_EQ(read_session_records(s.f.os),
            (std::vector<SessionRecord>{{"xray", 1234}, {"sing-box", 99}, {"xray", 1234}}));
}

TEST(SessionFile, WithoutThePrivateFolderNothingIsWrittenReadOrSwept) {
  SessionFake s;
  // Written while the folder is still known, so the last check can show that neither the append
  // nor the sweep touched it.
  write_file(s.file(), "xray:1\n");
  s.f.folders.private_state.reset();
  append_session_record(s.f.os, "xray", 5);
  EXPECT_TRUE(read_session_records(s.f.os).empty());
  // `failure_of` gives the error text, or nullopt on success. Having nowhere to look counts as a
  // successful sweep.
  EXPECT_EQ(failure_of(sweep_leftover_cores(s.f.os)), std::nullopt);
  EXPECT_TRUE(s.f.runner.calls.empty());
  EXPECT_EQ(read_file(s.file()), "xray:1\n");
}

TEST(SessionFile, UnreadableFilesReadAsNoRecords) {
  SessionFake s;
  EXPECT_TRUE(read_session_records(s.f.os).empty());  // missing
  // Makes a folder at the very path of the file, so the path exists but cannot be read as one.
  std::filesystem::create_directories(s.file());
  EXPECT_TRUE(read_session_records(s.f.os).empty());  // a folder
}

// One damaged line (a byte that is not UTF-8, a torn write) costs its own
// record only; the file is rewritten with the rest, so that the next reader,
// and the next start, meet the running cores' records and nothing else.
TEST(SessionFile, BadLinesAreDroppedLoggedAndTheFileRewritten) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<SessionRecord> kept;
    const char* rewritten;
    // Number of lines the log message must report as dropped.
    size_t dropped;
  };
  // "sing-\xc3" is cut before "box" because a hex escape would otherwise swallow the `b` as
  // another digit. In the third case both "junk" and the torn "xray:2x" are dropped, hence 2, and
  // the surviving line loses its carriage return because the rewrite ends lines with a line feed
  // alone.
  const Case cases[] = {
      {"not UTF-8 after the colon", "xray:1\nsing-box:\xff\xfe\nxray:3\n", {{"xray", 1}, {"xray", 3}}, "xray:1\nxray:3\n", 1},
      {"not UTF-8 in the kind", "sing-\xc3" "box:7\nxray:8\n", {{"xray", 8}}, "xray:8\n", 1},
      {"torn last line and junk", "junk\nsing-box:20\r\nxray:2x", {{"sing-box", 20}}, "sing-box:20\n", 2},
      {"nothing readable", "\xff\n", {}, "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionFake s;
    write_file(s.file(), c.text);
    ::testing::internal::CaptureStderr();
    // This read has a side effect: finding a bad line, it logs once and rewrites the file, which
    // the next checks depend on.
    EXPECT_EQ(read_session_records(s.f.os), c.kept);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, fmt::format("[Nimbolane] session: dropped {} unreadable line(s) of the session file, kept {} record(s)\n",
                               c.dropped, c.kept.size()));
    EXPECT_EQ(read_file(s.file()), c.rewritten);
    // Read again: nothing more to drop, nothing said.
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(read_session_records(s.f.os), c.kept);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    // A new record needs a line of its own. Had the torn "xray:2x" stayed without a line feed, the
    // append would have produced "xray:2xxray:99" and lost the new record as well.
    append_session_record(s.f.os, "xray", 99);
    EXPECT_EQ(read_session_records(s.f.os).back(), (SessionRecord{"xray", 99}));
  }
}

TEST(SessionFile, AGoodFileIsLeftAsItIs) {
  SessionFake s;
  // The mixed line ends show that reading rewrites only when a line was dropped; a needless
  // rewrite would turn the `\r\n` into `\n`.
  write_file(s.file(), "xray:1\r\nsing-box:2\n");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(read_session_records(s.f.os), (std::vector<SessionRecord>{{"xray", 1}, {"sing-box", 2}}));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(read_file(s.file()), "xray:1\r\nsing-box:2\n");
}

TEST(SessionFile, AppendFailureGoesToStandardErrorOnly) {
  SessionFake s;
  std::filesystem::create_directories(s.file());  // the file's place is taken by a folder
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  // Returns nothing, so the caller goes on even though the record was not stored; the line on
  // standard error is the sole trace.
  append_session_record(s.f.os, "xray", 7);
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(out, "");
  // The path appears twice: once from the session's own message and once from the error text it
  // passes on.
  EXPECT_EQ(err, "[Nimbolane] session: failed to open pidfile " + s.file().string() + ": " + s.file().string() +
                     " is not a regular file\n");
}

TEST(ProcessImageName, IsTheLastComponentInItsOwnCase) {
  FakeOs f;
  f.processes.table[10] = {"C:\\Program Files\\Nimbolane\\Xray.exe"};
  f.processes.table[11] = {"/opt/nimbolane/binaries/sing-box.exe"};
  f.processes.table[12] = {"xray.exe"};
  // Nothing follows the last separator here, so the whole path is the answer instead of an empty
  // name.
  f.processes.table[13] = {"C:\\odd\\"};
  EXPECT_EQ(process_image_name(f.os, 10), "Xray.exe");
  EXPECT_EQ(process_image_name(f.os, 11), "sing-box.exe");
  EXPECT_EQ(process_image_name(f.os, 12), "xray.exe");
  EXPECT_EQ(process_image_name(f.os, 13), "C:\\odd\\");
  // No process has id 14, and that gives nullopt, which the sweep can tell apart from a process
  // with some other image.
  EXPECT_EQ(process_image_name(f.os, 14), std::nullopt);
}

TEST(ProcessImageName, OfThisProcessIsTheTestProgram) {
  RealOs r("/nonexistent", "/tmp");
  // The kernel's own link to the running program gives the expected name, so the test does not
  // depend on what the binary is called.
  EXPECT_EQ(process_image_name(r.os, static_cast<std::uint32_t>(::getpid())),
            std::filesystem::read_symlink("/proc/self/exe").filename().string());
}

// The exact command line expected for each core: /F forces the end and /T includes the child
// processes.
std::vector<std::string> taskkill(std::uint32_t pid) { return {"taskkill", "/F", "/T", "/PID", std::to_string(pid)}; }

TEST(Sweep, EndsSingBoxRecordsFirstThenTheRestInFileOrder) {
  SessionFake s;
  // Xray A, sing-box B, "core" C, sing-box D.
  write_file(s.file(), "xray:101\nsing-box:102\ncore:103\nsing-box:104\n");
  // Gives all four the xray image first; the next statement changes 102 and 104. Process 103 keeps
  // xray.exe although it is recorded as "core", which shows that the image decides whether a
  // process is ended, while the recorded kind sets the order and the wording.
  for (std::uint32_t pid : {101u, 102u, 103u, 104u}) s.f.processes.table[pid] = {"C:\\n\\xray.exe"};
  s.f.processes.table[102].image_path = s.f.processes.table[104].image_path = "C:\\n\\sing-box.exe";
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(failure_of(sweep_leftover_cores(s.f.os)), std::nullopt);
  std::string out = ::testing::internal::GetCapturedStdout();

  // The file order 101, 102, 103, 104 becomes 102, 104, 101, 103: the sing-box records move to the
  // front, and each group keeps its order.
  EXPECT_EQ(s.f.runner.calls, (std::vector<std::vector<std::string>>{taskkill(102), taskkill(104), taskkill(101),
                                                                      taskkill(103)}));
  // The same order again: taskkill is followed by a direct termination, since the fake runner's
  // taskkill leaves the process table as it was.
  EXPECT_EQ(s.f.processes.terminations, (std::vector<std::uint32_t>{102, 104, 101, 103}));
  // Each taskkill run must be bounded, or one that hangs would hold up the start.
  for (auto& o : s.f.runner.options) EXPECT_LE(o.timeout, std::chrono::seconds(30));
  EXPECT_EQ(lines_starting(out, "[Nimbolane] session:"),
            (std::vector<std::string>{
                "[Nimbolane] session: startup sweep \u2014 4 recorded PIDs",
                "[Nimbolane] session: terminating orphan sing-box PID 102 (image sing-box.exe)",
                "[Nimbolane] session: terminating orphan sing-box PID 104 (image sing-box.exe)",
                "[Nimbolane] session: terminating orphan xray PID 101 (image xray.exe)",
                "[Nimbolane] session: terminating orphan core PID 103 (image xray.exe)",
            }));
  // The file goes once its records have been dealt with, so a later start does not test the same
  // ids again.
  EXPECT_FALSE(std::filesystem::exists(s.file()));
}

TEST(Sweep, LeavesRecycledIdsAloneAndCountsUpperCaseCoreImages) {
  SessionFake s;
  write_file(s.file(), "xray:201\nxray:202\nxray:203\nsing-box:204\n");
  // The system can hand an ended core's id to a new program. The image name is therefore checked
  // before anything is ended: 201 and 202 are spared, and only 203 matches, in upper case.
  s.f.processes.table[201] = {"C:\\Windows\\notepad.exe"};
  s.f.processes.table[202] = {"C:\\tools\\myxray.exe"};
  s.f.processes.table[203] = {"C:\\n\\XRAY.EXE"};
  // 204 is gone: passed over without a word.
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(failure_of(sweep_leftover_cores(s.f.os)), std::nullopt);
  std::string out = ::testing::internal::GetCapturedStdout();

  EXPECT_EQ(s.f.runner.calls, (std::vector<std::vector<std::string>>{taskkill(203)}));
  EXPECT_EQ(s.f.processes.terminations, (std::vector<std::uint32_t>{203}));
  EXPECT_TRUE(s.f.processes.table.count(201) && s.f.processes.table.count(202));
  // The first line counts the records in the file, not the running processes, so it says 4
  // although 204 is gone.
  EXPECT_EQ(lines_starting(out, "[Nimbolane] session:"),
            (std::vector<std::string>{
                "[Nimbolane] session: startup sweep \u2014 4 recorded PIDs",
                "[Nimbolane] session: PID 201 recorded as xray is now notepad.exe \u2014 skipping (PID recycled)",
                "[Nimbolane] session: PID 202 recorded as xray is now myxray.exe \u2014 skipping (PID recycled)",
                "[Nimbolane] session: terminating orphan xray PID 203 (image XRAY.EXE)",
            }));
  // Skipped and vanished records do not keep the file alive; only a core that could not be stopped
  // does.
  EXPECT_FALSE(std::filesystem::exists(s.file()));
}

TEST(Sweep, ACoreThatSurvivesBothKillsFailsTheSweepAndKeepsTheFile) {
  SessionFake s;
  write_file(s.file(), "sing-box:301\nxray:302\nxray:303\n");
  s.f.processes.table[301] = {"C:\\n\\sing-box.exe"};
  // The second field makes this process outlast a termination, so it is still in the table after
  // both attempts.
  s.f.processes.table[302] = {"C:\\n\\xray.exe", true};
  s.f.processes.table[303] = {"C:\\n\\xray.exe"};
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(failure_of(sweep_leftover_cores(s.f.os)), "Could not stop previous xray process PID 302");
  ::testing::internal::GetCapturedStdout();
  // The sweep stops at the first survivor: 301 was ended, 302 was tried, and 303 was not reached.
  EXPECT_EQ(s.f.processes.terminations, (std::vector<std::uint32_t>{301, 302}));
  EXPECT_TRUE(s.f.processes.table.count(303));  // never looked at
  // The file stays whole, with the already ended 301 still in it. That does no harm: a later sweep
  // passes over an id that is gone and tries 302 and 303 again.
  EXPECT_EQ(read_file(s.file()), "sing-box:301\nxray:302\nxray:303\n");
}

TEST(Sweep, TaskkillThatCannotRunIsNoFailure) {
  SessionFake s;
  write_file(s.file(), "xray:401\n");
  s.f.processes.table[401] = {"C:\\n\\xray.exe"};
  // The runner answers "not started" for everything: the forced end still does it.
  ::testing::internal::CaptureStdout();
  // The sweep's success depends on whether the process is gone, not on whether taskkill could be
  // started.
  EXPECT_EQ(failure_of(sweep_leftover_cores(s.f.os)), std::nullopt);
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(s.f.processes.terminations, (std::vector<std::uint32_t>{401}));
}

TEST(Sweep, AFileOfOnlyGoneProcessesIsRemovedAndOneWithoutRecordsStays) {
  SessionFake s;
  // Neither id is in the process table, so there is nothing to end, yet the records were read and
  // the file is removed.
  write_file(s.file(), "xray:501\nsing-box:502\n");
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(failure_of(sweep_leftover_cores(s.f.os)), std::nullopt);
  ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(std::filesystem::exists(s.file()));
  EXPECT_TRUE(s.f.runner.calls.empty());

  // Its unreadable lines are dropped on reading; what stays is an empty file.
  write_file(s.file(), "garbage\nxray:0\n");
  ::testing::internal::CaptureStderr();
  // "garbage" has no colon and "xray:0" has a forbidden id, so no record is left. The sweep then
  // ends early without deleting the file, which is why it is found empty and not missing.
  EXPECT_EQ(failure_of(sweep_leftover_cores(s.f.os)), std::nullopt);
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(read_file(s.file()), "");
  EXPECT_TRUE(s.f.runner.calls.empty());
}

// The same sweep against real processes, the taskkill stand-in and real files.
TEST(SweepRealProcesses, EndsRecordedCoresAndSparesARecycledId) {
  devhost_first_on_path();
  TempDir dir;
  RealOs r(dir.path() / "appdata", dir.path() / "temp");
  // Installs the helper program under the given name and starts it, so that the system reports
  // that name as its image. The caller owns the returned process and waits for it.
  auto start = [&](const std::string& name, std::vector<std::string> args) {
    os::SpawnRequest req;
    req.program = install_core(dir.path() / "bin", name);
    req.args = std::move(args);
    auto s = r.os.processes->spawn_hidden(req);
    EXPECT_TRUE(s.ok());
    return std::move(s.value());
  };
  // Ignores a polite request to stop, so only a forced end can finish it.
  auto xray = start("xray.exe", {"--ignore-term"});
  auto singbox = start("sing-box-x86_64-pc-windows-msvc.exe", {});
  auto other = start("notepad.exe", {});
  auto gone = start("xray.exe", {"--exit", "0"});
  // Waiting makes sure the process has exited and been collected; until then its id could still be
  // found in the process table.
  gone->wait();

  std::filesystem::path file = dir.path() / "Private" / "session.pids";
  // One record for each outcome, in this order: already gone, core, core, recycled id. Sing-box
  // stands third in the file but must come first in the output.
  write_file(file, fmt::format("xray:{}\nxray:{}\nsing-box:{}\nxray:{}\n", gone->pid(), xray->pid(), singbox->pid(),
                               other->pid()));
  ::testing::internal::CaptureStdout();
  auto result = sweep_leftover_cores(r.os);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(result.ok()) << result.error();

  // -9 means ended by signal 9, SIGKILL. These waits also collect both children.
  EXPECT_EQ(singbox->wait(), -9);
  EXPECT_EQ(xray->wait(), -9);
  // Still having an image name shows that the spared process is running.
  EXPECT_EQ(process_image_name(r.os, other->pid()), "notepad.exe");
  EXPECT_EQ(lines_starting(out, "[Nimbolane] session:"),
            (std::vector<std::string>{
                "[Nimbolane] session: startup sweep \u2014 4 recorded PIDs",
                fmt::format("[Nimbolane] session: terminating orphan sing-box PID {} (image "
                            "sing-box-x86_64-pc-windows-msvc.exe)",
                            singbox->pid()),
                fmt::format("[Nimbolane] session: terminating orphan xray PID {} (image xray.exe)", xray->pid()),
                fmt::format("[Nimbolane] session: PID {} recorded as xray is now notepad.exe \u2014 skipping (PID "
                            "recycled)",
                            other->pid()),
            }));
  EXPECT_FALSE(std::filesystem::exists(file));

  // The sweep left this one alone on purpose, so the test ends it and waits for it; otherwise it
  // would outlive the test.
  r.os.processes->terminate(other->pid(), 1, std::chrono::milliseconds(3000));
  other->wait();
}

}  // namespace
}  // namespace nimbolane::session
