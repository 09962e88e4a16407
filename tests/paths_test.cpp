// The places of the program's files against real folders.
#include "paths.hpp"

#include <gtest/gtest.h>

#include "connection/core_process_support.hpp"
#include "fakes/fake_os.hpp"

namespace nimbolane::paths {
namespace {

using namespace nimbolane::testing_support;
namespace fs = std::filesystem;

// Every route to the program's own folder ends in the private one, whatever
// the user's environment says; without it there is no folder at all.
TEST(Paths, TheProgramsFilesLiveInThePrivateFolder) {
  TempDir dir;
  fakes::FakeOs f;
  f.folders.private_state = (dir.path() / "private").string();
  f.folders.roaming = (dir.path() / "Roaming").string();
  f.env.vars["APPDATA"] = (dir.path() / "elsewhere").string();
  EXPECT_EQ(std::get<std::string>(app_data_dir(f.os)), *f.folders.private_state);
  EXPECT_EQ(app_data_dir_from_environment(f.os), *f.folders.private_state);
  EXPECT_EQ(session_file(f.os), (dir.path() / "private" / "session.pids").string());
  EXPECT_EQ(legacy_app_data_dir(f.os), (dir.path() / "Roaming" / "com.nimbolane.client").string());

  f.folders.private_state.reset();
  EXPECT_EQ(app_data_dir_from_environment(f.os), std::nullopt);
  EXPECT_EQ(session_file(f.os), std::nullopt);
  EXPECT_EQ(std::get<commands::CommandError>(app_data_dir(f.os)).text,
            "The program's private folder cannot be used: no private folder in this test");
}

// What an earlier version left in the roaming folder is dealt with once, as a
// step of its own, and removed: the block it engaged comes along; its session
// file, which anybody could have written, and its configurations, which the
// user could have edited, are only removed; a link in the old place is not
// followed and stays where it is. Asking for the private folder takes nothing.
TEST(Paths, AnEarlierVersionsFilesAreTakenOverOnceAndRemoved) {
  TempDir dir;
  fakes::FakeOs f;
  f.folders.private_state = (dir.path() / "private").string();
  f.folders.roaming = (dir.path() / "Roaming").string();
  fs::path old = dir.path() / "Roaming" / "com.nimbolane.client";
  fs::create_directories(old);
  write_file(old / "session.pids", "xray:41\n");
  write_file(old / "killswitch-state.json", R"({"active":true})");
  write_file(old / "xray-config.json", R"({"inbounds":[]})");
  write_file(dir.path() / "secret", "not ours to read");
  fs::create_symlink(dir.path() / "secret", old / "singbox-config.json");
  fs::create_directories(dir.path() / "private");
  write_file(dir.path() / "private" / "session.pids", "sing-box:42\n");

  std::string got = std::get<std::string>(app_data_dir(f.os));
  EXPECT_TRUE(fs::exists(old / "session.pids"));
  take_over_legacy_files(f.os);
  EXPECT_EQ(read_file(fs::path(got) / "session.pids"), "sing-box:42\n");
  EXPECT_EQ(read_file(fs::path(got) / "killswitch-state.json"), R"({"active":true})");
  EXPECT_FALSE(fs::exists(fs::path(got) / "xray-config.json"));
  EXPECT_FALSE(fs::exists(fs::path(got) / "singbox-config.json"));
  for (const char* gone : {"session.pids", "killswitch-state.json", "xray-config.json"})
    EXPECT_FALSE(fs::exists(old / gone)) << gone;
  EXPECT_TRUE(fs::is_symlink(old / "singbox-config.json"));
  EXPECT_EQ(read_file(dir.path() / "secret"), "not ours to read");

  // Once per process: a file put back later is not taken again.
  write_file(old / "killswitch-state.json", R"({"active":false})");
  write_file(old / "session.pids", "xray:43\n");
  take_over_legacy_files(f.os);
  EXPECT_TRUE(fs::exists(old / "killswitch-state.json"));
  EXPECT_EQ(read_file(fs::path(got) / "killswitch-state.json"), R"({"active":true})");
  EXPECT_EQ(read_file(fs::path(got) / "session.pids"), "sing-box:42\n");
}

TEST(Paths, ReplacingAFileLeavesNothingBesideItAndFailsWithTheSystemsWords) {
  TempDir dir;
  std::string file = (dir.path() / "a.json").string();
  ASSERT_TRUE(replace_file(file, "one").ok());
  ASSERT_TRUE(replace_file(file, "").ok());
  EXPECT_EQ(read_file(file), "");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

  // A folder in the file's place: the rename fails and the written copy goes.
  fs::create_directories(dir.path() / "b.json" / "inside");
  auto into_folder = replace_file((dir.path() / "b.json").string(), "x");
  ASSERT_FALSE(into_folder.ok());
  EXPECT_EQ(into_folder.error(), (dir.path() / "b.json").string() + ": Is a directory");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
  // No folder at all.
  auto no_folder = replace_file((dir.path() / "missing" / "c.json").string(), "x");
  ASSERT_FALSE(no_folder.ok());
  EXPECT_EQ(no_folder.error(), (dir.path() / "missing").string() + ": No such file or directory");
}

}  // namespace
}  // namespace nimbolane::paths
