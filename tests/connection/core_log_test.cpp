// read_core_log against real files in the core log folder.
#include <gtest/gtest.h>

#include "commands/connection/config_files.hpp"
#include "commands/connection/spawn.hpp"
#include "commands/dispatch.hpp"
#include "connection/core_process_support.hpp"
#include "fakes/fake_os.hpp"
#include "runtime/runtime.hpp"
#include "support/dispatch.hpp"
#include "text/utf8.hpp"

namespace nimbolane::connection {
namespace {

using namespace nimbolane::testing_support;
namespace fs = std::filesystem;

// Each test gets its own temporary directory, and the constructor makes it the fake system's
// temporary folder, so what a test writes under logs() is what the reader finds. ok() and
// failure() unwrap the two outcomes, text or CommandError, and record a test failure when the
// other one arrives. Most tests call the reader directly on the fake os; one swaps in the system's
// process facilities, and the last goes through the command dispatcher. No log exists until a test
// writes it.
class CoreLog : public ::testing::Test {
 protected:
  TempDir dir;
  fakes::FakeOs f;
  CoreLog() { f.folders.temp = dir.str(); }
  // Spelled out here instead of asking core_log_dir, so that the first test can compare the two.
  fs::path logs() const { return dir.path() / "Nimbolane" / "logs"; }

  std::string ok(std::string_view core) {
    auto r = read_core_log(f.os, core);
    if (auto* e = std::get_if<commands::CommandError>(&r)) {
      ADD_FAILURE() << e->text;
      // ADD_FAILURE does not end the test, so something must be returned. An empty log also gives
      // "", and the recorded failure is what tells the two apart.
      return "";
    }
    return std::get<std::string>(r);
  }
  std::string failure(std::string_view core) {
    auto r = read_core_log(f.os, core);
    if (auto* e = std::get_if<commands::CommandError>(&r)) return e->text;
    ADD_FAILURE() << "read unexpectedly: " << std::get<std::string>(r);
    return "";
  }
};

TEST_F(CoreLog, FolderIsNimbolaneLogsInTheTemporaryFolder) {
  EXPECT_EQ(core_log_dir(f.os), logs().string());
  EXPECT_FALSE(fs::exists(logs()));  // not created by asking
}

TEST_F(CoreLog, ShortNameFindsTheLogOfTheLongNamedExecutable) {
  write_file(logs() / "xray-x86_64-pc-windows-msvc.log", "long-named xray\n");
  // Shares the prefix "xray" but has no hyphen after it, so a bare prefix match would wrongly
  // accept it.
  write_file(logs() / "xrayish.log", "not this one\n");
  EXPECT_EQ(ok("xray"), "long-named xray\n");
  EXPECT_EQ(ok("xray-x86_64-pc-windows-msvc"), "long-named xray\n");

  // With both files present the exact name wins over the longer one.
  write_file(logs() / "xray.log", "short-named xray\n");
  EXPECT_EQ(ok("xray"), "short-named xray\n");
}

TEST_F(CoreLog, NoMatchingFileNamesTheShortLog) {
  // Right prefix, wrong extension: it must not count as a log of xray.
  write_file(logs() / "xray-notes.txt", "not a log");
  write_file(logs() / "sing-box.log", "other core");
  EXPECT_EQ(failure("xray"), "Failed to read " + (logs() / "xray.log").string() + ": No such file or directory");
  // A missing folder has to give the same text as a missing file, still naming the short log.
  fs::remove_all(logs());
  EXPECT_EQ(failure("xray"), "Failed to read " + (logs() / "xray.log").string() + ": No such file or directory");
}

TEST_F(CoreLog, AnswersAtMostTheLast4000Bytes) {
  for (size_t size : {size_t{0}, size_t{1}, size_t{3999}, size_t{4000}, size_t{4001}, size_t{10000}}) {
    std::string text;
    // The repeating alphabet makes a shifted window visible: at size 4001 the answer must start
    // with 'b', the second byte.
    for (size_t i = 0; i < size; ++i) text += static_cast<char>('a' + i % 26);
    write_file(logs() / "xray.log", text);
    std::string got = ok("xray");
    std::string want = size <= 4000 ? text : text.substr(size - 4000);
    EXPECT_EQ(got, want) << "size " << size;
  }
}

TEST_F(CoreLog, ACutInsideACharacterStillGivesWellFormedText) {
  // 2,000 three-byte characters: byte 2,000 from the start of the last 4,000 is mid-character.
  std::string text;
  // 6,000 bytes in all, so the tail starts at byte 2,000, the last byte of a character that began
  // at 1,998. Dropping that byte leaves 3,999.
  for (int i = 0; i < 2000; ++i) text += "\u20AC";
  write_file(logs() / "sing-box.log", text);
  std::string got = ok("sing-box");
  EXPECT_TRUE(text::valid_utf8(got));
  EXPECT_LE(got.size(), 4000u);
  EXPECT_GE(got.size(), 3997u);
  EXPECT_EQ(got, text.substr(text.size() - got.size()));

  // Four-byte characters, cut at each of their inner bytes by what follows them.
  for (size_t pad = 0; pad < 4; ++pad) {
    // The tail starts at byte 2,000 + pad. Pad 0 falls on a boundary and keeps 4,000 bytes; pads
    // 1, 2 and 3 drop 3, 2 and 1 leftover bytes, giving 3,997, 3,998 and 3,999.
    std::string t;
    for (int i = 0; i < 1500; ++i) t += "\U0001F600";
    t += std::string(pad, 'x');
    write_file(logs() / "sing-box.log", t);
    std::string g = ok("sing-box");
    EXPECT_TRUE(text::valid_utf8(g)) << "pad " << pad;
    EXPECT_EQ(g, t.substr(t.size() - g.size()));
    EXPECT_GT(g.size(), 3996u);
  }
}

// sing-box colours its level names when it writes to a console; the log's
// text reaches the page, the error texts and the analytics without them.
TEST_F(CoreLog, TerminalEscapesAreLeftOut) {
  write_file(logs() / "sing-box.log",
             "\x1b[36mINFO\x1b[0m[0000] network: updated default interface Ethernet, index 12\n"
             "\x1b[31mFATAL\x1b[0m[0000] start service: start inbound/tun[tun-in]: configure tun interface: "
             "Отказано в доступе.\n");
  // The bracketed "[0000]" and "[tun-in]" stay, because no escape byte precedes them; the Cyrillic
  // text must come through unchanged too.
  EXPECT_EQ(ok("sing-box"), "INFO[0000] network: updated default interface Ethernet, index 12\n"
                            "FATAL[0000] start service: start inbound/tun[tun-in]: configure tun interface: "
                            "Отказано в доступе.\n");
}

TEST_F(CoreLog, TextThatIsNotUtf8IsRefused) {
  // 0xC3 opens a two-byte character, but 0x28 is a plain "(" and cannot continue it.
  write_file(logs() / "xray.log", "fine line\n\xC3\x28 broken\n");
  EXPECT_EQ(failure("xray"), "Failed to read " + (logs() / "xray.log").string() + ": stream did not contain valid UTF-8");
  // The bad byte is the last of 5,001, well inside the tail, so the allowance for a character cut
  // at the start must not excuse it.
  write_file(logs() / "xray.log", std::string(5000, 'a') + "\xFF");
  EXPECT_EQ(failure("xray"), "Failed to read " + (logs() / "xray.log").string() + ": stream did not contain valid UTF-8");
}

// The tunnel core's debug log grows for the whole connection; only its tail is read.
TEST_F(CoreLog, OnlyTheTailIsRead) {
  std::string tail(4000, 't');
  // The invalid bytes lie more than 100,000 bytes before the tail; checking the whole file would
  // turn this into a refusal.
  write_file(logs() / "sing-box.log", "\xFF\xFE not text, and never read\n" + std::string(100000, 'x') + tail);
  EXPECT_EQ(ok("sing-box"), tail);
  // A character cut by the start of the tail is dropped, not refused.
  write_file(logs() / "sing-box.log", "\xE2\x82\xAC" + std::string(3998, 'y'));
  // The file has 4,001 bytes, so the tail opens with 0x82 0xAC, the rest of a character whose
  // first byte was left behind. Both go, leaving 3,998.
  EXPECT_EQ(ok("sing-box"), std::string(3998, 'y'));
}

TEST_F(CoreLog, NamesThatReachOutsideTheFolderAreRefused) {
  // This is where "../secret" plus ".log" leads from the log folder, so an unchecked join would
  // find a readable file.
  write_file(dir.path() / "Nimbolane" / "secret.log", "not a core log");
  for (std::string name : {"../secret", "..\\secret", "/etc/hostname", "C:secret"}) {
    std::string text = failure(name);
    // Just the opening is compared, leaving the reason free to differ between names.
    EXPECT_EQ(text.rfind("Failed to read ", 0), 0u) << name;
    EXPECT_EQ(text.find("not a core log"), std::string::npos);
  }
}

// Through the real os layer: a link planted in the shared temporary folder
// does not hand another file's content to the page.
TEST_F(CoreLog, APlantedLinkIsNotReadThrough) {
  // The fixture's fake process facilities are replaced for this test; the folders still come from
  // the fake, so the paths stay inside the temporary directory.
  f.os.processes = os::system().processes;
  write_file(dir.path() / "private.txt", "root's secret");
  fs::create_directories(logs());
  fs::permissions(dir.path() / "Nimbolane", fs::perms::owner_all);
  fs::permissions(logs(), fs::perms::owner_all);
  fs::create_symlink(dir.path() / "private.txt", logs() / "xray.log");
  EXPECT_EQ(failure("xray"), "Failed to read " + (logs() / "xray.log").string() + ": xray.log is a link");
  // The link goes first, since opening it for writing would normally follow it to private.txt. The
  // same name then reads well as a regular file, which shows that the link caused the refusal.
  fs::remove(logs() / "xray.log");
  write_file(logs() / "xray.log", "the core's own\n");
  EXPECT_EQ(ok("xray"), "the core's own\n");
}

// A task, so that the file is read off the main loop.
TEST_F(CoreLog, TheCommandAnswersTheTextOrRejectsWithIt) {
  write_file(logs() / "xray.log", "from the command\n");
  runtime::Runtime rt(1, 1);
  commands::Bodies bodies;
  register_core_file_commands(bodies);
  // Must come before the dispatcher is built, because bodies is moved into it.
  EXPECT_EQ(bodies.find_sync("read_core_log"), nullptr);
  // The context holds plain pointers to rt and f.os, so both have to outlive the dispatcher;
  // declaring rt earlier ensures that it is destroyed later.
  commands::Dispatcher d(commands::Context{&rt, &f.os, nullptr, nullptr}, std::move(bodies));

  auto [found, text] = dispatch_and_wait(d, "read_core_log", commands::Json{{"core", "xray"}}, std::chrono::seconds(10));
  ASSERT_TRUE(found);
  EXPECT_EQ(text, "from the command\n");
  // No sing-box log was written, so the reader's error text must arrive unchanged as the
  // rejection.
  auto [read, why] = dispatch_and_wait(d, "read_core_log", commands::Json{{"core", "sing-box"}}, std::chrono::seconds(10));
  ASSERT_FALSE(read);
  EXPECT_EQ(why, "Failed to read " + (logs() / "sing-box.log").string() + ": No such file or directory");
}

}  // namespace
}  // namespace nimbolane::connection
