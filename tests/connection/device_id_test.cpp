#include "commands/connection/device_id.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <regex>

#include "fakes/fake_os.hpp"
#include "os/posix/posix.hpp"

namespace nimbolane::connection {
namespace {

using fakes::FakeOs;
using fakes::FakeRunner;

// Compared word for word with the recorded call, so a change in the arguments or their order shows
// up here.
const std::vector<std::string> kReg{"reg", "query", "HKLM\\SOFTWARE\\Microsoft\\Cryptography", "/v", "MachineGuid"};
const std::vector<std::string> kVol{"cmd", "/c", "vol c:"};

// Laid out like the real listing: a blank line, the key, then an indented line with name, type and
// value. The GUID mixes lower and upper case so that any change of case would be noticed.
const std::string kRegOutput =
    "\r\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Cryptography\r\n"
    "    MachineGuid    REG_SZ    4c4c4544-0042-3510-8052-B4C04F4A3332\r\n\r\n";
const std::string kVolOutput =
    " Volume in drive C has no label.\r\n Volume Serial Number is 1A2B-3C4D\r\n";

TEST(DeviceId, MachineGuidExactlyAsPrinted) {
  FakeOs f;
  f.runner.on({"reg"}, FakeRunner::exited(0, kRegOutput));
  f.runner.on({"cmd"}, FakeRunner::exited(0, kVolOutput));
  EXPECT_EQ(get_hwid(f.os), "4c4c4544-0042-3510-8052-B4C04F4A3332");
  // An ASSERT, because the next line reads the first call and would go out of bounds if nothing
  // had run.
  ASSERT_EQ(f.runner.calls.size(), 1u);  // the fallback is not asked
  EXPECT_EQ(f.runner.calls[0], kReg);
}

// One row of the table: what the two tools do, the computer name, and the identity that must come
// out. A run count of 1 means that the registry answer was enough, 2 that the volume serial was
// asked for as well.
struct HwidCase {
  const char* name;
  std::optional<os::RunResult> reg;  // nothing: reg cannot be started
  std::optional<os::RunResult> vol;  // nothing: cmd cannot be started
  // Nothing here leaves COMPUTERNAME unset, which is a different case from a name that is set but
  // is not valid text.
  std::optional<std::string> computer_name;
  std::string expected;
  size_t runs;
};

using R = os::RunResult;

class Hwid : public ::testing::TestWithParam<HwidCase> {};

// Sets up only the answers that the row provides; a tool without an answer behaves as one that
// cannot be started. The order of the calls is checked too: the registry first, the volume second.
TEST_P(Hwid, FromWhatTheToolsPrint) {
  const HwidCase& c = GetParam();
  FakeOs f;
  if (c.reg) f.runner.on({"reg"}, *c.reg);
  if (c.vol) f.runner.on({"cmd"}, *c.vol);
  if (c.computer_name) f.env.vars["COMPUTERNAME"] = *c.computer_name;
  EXPECT_EQ(get_hwid(f.os), c.expected);
  ASSERT_EQ(f.runner.calls.size(), c.runs);
  EXPECT_EQ(f.runner.calls[0], kReg);
  if (c.runs == 2) {
    EXPECT_EQ(f.runner.calls[1], kVol);
  }
}

// Builds the result of a tool that was cut off after it had printed something. The row that uses
// it expects the GUID to be taken from that output all the same.
R timed_out(std::string out) {
  R r;
  r.status = R::Status::TimedOut;
  r.out = std::move(out);
  return r;
}

// The fallback joins name and serial: PC1 and 1A2B-3C4D give PC1-1A2B-3C4D. An absent or invalid
// name becomes empty, hence "-unknown" when the serial is absent as well. A serial is a whole word
// of four hex digits, a dash and four more, so 12345-6789 and 0x1A2B-3C4D do not count, and a
// later line wins over a label such as BEEF-CAFE. An invalid byte in the GUID is replaced by
// U+FFFD instead of discarding the GUID.
INSTANTIATE_TEST_SUITE_P(
    Cases, Hwid,
    ::testing::Values(
        HwidCase{"no_reg_name_and_serial", std::nullopt, FakeRunner::exited(0, kVolOutput), "PC1", "PC1-1A2B-3C4D", 2},
        HwidCase{"no_name_no_serial_line", std::nullopt, FakeRunner::exited(0, " Volume in drive C has no label.\r\n"),
                 std::nullopt, "-unknown", 2},
        HwidCase{"cmd_not_started", std::nullopt, std::nullopt, "PC1", "PC1-unknown", 2},
        // The registry tool's exit status is not judged: only what it printed.
        HwidCase{"reg_failed_but_printed_guid", FakeRunner::exited(1, kRegOutput), std::nullopt, "PC1",
                 "4c4c4544-0042-3510-8052-B4C04F4A3332", 1},
        HwidCase{"reg_ran_without_the_value",
                 FakeRunner::exited(1, "", "ERROR: The system was unable to find the specified registry key or value."),
                 FakeRunner::exited(0, kVolOutput), "PC1", "PC1-1A2B-3C4D", 2},
        HwidCase{"marker_is_case_sensitive", FakeRunner::exited(0, "    machineguid    REG_SZ    abc\r\n"),
                 FakeRunner::exited(0, kVolOutput), "PC1", "PC1-1A2B-3C4D", 2},
        HwidCase{"first_matching_line_wins",
                 FakeRunner::exited(0, "MachineGuid first-guid\nMachineGuid second-guid\n"), std::nullopt, "PC1",
                 "first-guid", 1},
        // vol in the system's language (as cmd prints it on German and
        // Russian Windows, decoded from the console's code page): the serial
        // is found by its form, so the identity is the one English Windows gives.
        HwidCase{"german_listing", std::nullopt,
                 FakeRunner::exited(0, " Datenträger in Laufwerk C: ist System\r\n Volumeseriennummer: 1A2B-3C4D\r\n"),
                 "PC1", "PC1-1A2B-3C4D", 2},
        HwidCase{"russian_listing", std::nullopt,
                 FakeRunner::exited(0, " Том в устройстве C не имеет метки.\r\n Серийный номер тома: 1A2B-3C4D\r\n"),
                 "PC1", "PC1-1A2B-3C4D", 2},
        HwidCase{"a_label_of_the_same_form_comes_first", std::nullopt,
                 FakeRunner::exited(0, " Volume in drive C is BEEF-CAFE\r\n Volume Serial Number is 1A2B-3C4D\r\n"),
                 "PC1", "PC1-1A2B-3C4D", 2},
        HwidCase{"no_word_of_that_form_cannot_tell", std::nullopt,
                 FakeRunner::exited(0, " Volume Serial Number is 1A2B3C4D\r\n Serial 12345-6789 0x1A2B-3C4D\r\n"),
                 "PC1", "PC1-unknown", 2},
        HwidCase{"name_that_is_not_text", std::nullopt, FakeRunner::exited(0, kVolOutput), std::string("PC\xff", 3),
                 "-1A2B-3C4D", 2},
        HwidCase{"invalid_utf8_in_the_guid", FakeRunner::exited(0, std::string("  MachineGuid  REG_SZ  ab\xff\r\n")),
                 std::nullopt, "PC1", "ab\xEF\xBF\xBD", 1},
        HwidCase{"timed_out_tool_keeps_its_output", timed_out("  MachineGuid  REG_SZ  late-guid\r\n"), std::nullopt,
                 "PC1", "late-guid", 1}),
    [](const auto& p) { return std::string(p.param.name); });

// Goes the way a caller does: the body is registered, looked up by its command name and run with a
// context in which only the system is set. The answer has to be a plain JSON string.
TEST(DeviceId, CommandAnswersTheIdentityAsText) {
  FakeOs f;
  f.runner.on({"reg"}, FakeRunner::exited(0, kRegOutput));
  commands::Bodies bodies;
  register_device_id(bodies);
  const commands::SyncBody* body = bodies.find_sync("get_device_id");
  ASSERT_NE(body, nullptr);
  commands::Context ctx;
  ctx.os = &f.os;
  commands::Result r = (*body)(commands::Args(), ctx);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), commands::Json("4c4c4544-0042-3510-8052-B4C04F4A3332"));
}

// Backslashes already in the text are not doubled. An input of backslash and quote therefore
// becomes two backslashes and a quote, which is one added character for the one quote.
TEST(EscapeJsonQuotes, OneBackslashPerQuoteAndNothingElse) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"say \"hi\"", "say \\\"hi\\\""},
      {"no quotes here", "no quotes here"},
      {"back\\slash", "back\\slash"},
      {"\\\"", "\\\\\""},
      {"", ""},
      {"\"", "\\\""},
  };
  for (auto& c : cases) EXPECT_EQ(escape_json_quotes(c.in), c.out) << c.in;
  // Two quotes in the text, so exactly two more characters.
  EXPECT_EQ(escape_json_quotes("a\"b\"c").size(), std::string("a\"b\"c").size() + 2);
}

// The identity through the real cmd stand-in on the development host.
class DeviceIdOnDevHost : public ::testing::Test {
 protected:
  // Builds a private folder with its own bin and points PATH and the host root at it. The process
  // id in the name keeps test processes that run at the same time apart, and whatever an earlier
  // process with the same id left behind is removed first.
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() / ("nimbolane-hwid-" + std::to_string(::getpid()));
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_ / "bin");
    // Only cmd on the search path: reg is missing, so the fallback runs.
    std::filesystem::create_symlink(std::string(NIMBOLANE_DEVHOST_DIR) + "/cmd", root_ / "bin" / "cmd");
    // Copied into a string before setenv runs, because the pointer that getenv returns may not
    // outlive a change of the variable.
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    const char* hr = std::getenv("NIMBOLANE_HOST_ROOT");
    // Remembers whether the variable was set at all, so that TearDown can tell an empty value from
    // an absent one.
    old_root_ = hr ? std::optional<std::string>(hr) : std::nullopt;
    ::setenv("PATH", (root_ / "bin").c_str(), 1);
    ::setenv("NIMBOLANE_HOST_ROOT", (root_ / "host").c_str(), 1);
  }
  // The variables belong to the whole process, so they are restored here; otherwise later tests
  // would look for programs in a folder that no longer exists.
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    if (old_root_)
      ::setenv("NIMBOLANE_HOST_ROOT", old_root_->c_str(), 1);
    else
      ::unsetenv("NIMBOLANE_HOST_ROOT");
    std::filesystem::remove_all(root_);
  }
  std::filesystem::path root_;
  std::string old_path_;
  std::optional<std::string> old_root_;
};

TEST_F(DeviceIdOnDevHost, SerialIsSeededOnceAndStaysTheSame) {
  // Only the runner is real. The computer name still comes from the fake environment, which makes
  // the first part of the identity predictable.
  os::posix::PosixRunner runner;
  FakeOs f;
  f.os.runner = &runner;
  f.env.vars["COMPUTERNAME"] = "DEVBOX";
  std::string first = get_hwid(f.os);
  EXPECT_TRUE(std::regex_match(first, std::regex("DEVBOX-[0-9A-F]{4}-[0-9A-F]{4}"))) << first;
  EXPECT_EQ(get_hwid(f.os), first);

  // Another host root is another machine.
  ::setenv("NIMBOLANE_HOST_ROOT", (root_ / "other-host").c_str(), 1);
  std::string other = get_hwid(f.os);
  EXPECT_TRUE(std::regex_match(other, std::regex("DEVBOX-[0-9A-F]{4}-[0-9A-F]{4}"))) << other;
}

TEST_F(DeviceIdOnDevHost, MachineGuidThroughTheRegistryStandIn) {
  // Added next to the cmd link from SetUp, so both tools can be started and the GUID has to win
  // over the serial.
  std::filesystem::create_symlink(std::string(NIMBOLANE_DEVHOST_DIR) + "/reg", root_ / "bin" / "reg");
  os::posix::PosixRunner runner;
  const std::string guid = "a1b2c3d4-E5F6-4711-8899-00aabbccddee";
  os::RunResult added = runner.run({"reg", "add", "HKLM\\SOFTWARE\\Microsoft\\Cryptography", "/v", "MachineGuid",
                                    "/t", "REG_SZ", "/d", guid, "/f"});
  ASSERT_TRUE(added.succeeded()) << added.err;
  FakeOs f;
  f.os.runner = &runner;
  f.env.vars["COMPUTERNAME"] = "DEVBOX";
  EXPECT_EQ(get_hwid(f.os), guid);
}

TEST_F(DeviceIdOnDevHost, StandInAnswersOnlyWhatItKnows) {
  os::posix::PosixRunner runner;
  os::RunResult ok = runner.run({"cmd", "/c", "vol c:"});
  ASSERT_TRUE(ok.succeeded()) << ok.err;
  // Only the text up to the serial is compared, since the serial itself is made up for each host
  // root.
  EXPECT_TRUE(ok.out.starts_with(" Volume in drive C has no label.\r\n Volume Serial Number is ")) << ok.out;
  os::RunResult other_drive = runner.run({"cmd", "/c", "vol z:"});
  // An unknown drive or command has to fail visibly; a made-up answer would let a wrong call by
  // the program pass unnoticed.
  EXPECT_EQ(other_drive.exit_code, 1);
  EXPECT_EQ(other_drive.out, "");
  os::RunResult other_command = runner.run({"cmd", "/c", "dir"});
  EXPECT_EQ(other_command.exit_code, 1);
  EXPECT_NE(other_command.err.find("'dir' is not recognized"), std::string::npos);
}

}  // namespace
}  // namespace nimbolane::connection
