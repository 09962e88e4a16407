// The places of the program's files against real folders.
#include "paths.hpp"

#include <gtest/gtest.h>

#include "connection/core_process_support.hpp"
#include "fakes/fake_os.hpp"

namespace nimbolane::paths {
namespace {

using namespace nimbolane::testing_support;
namespace fs = std::filesystem;

// The session file and the stop routine find the application folder through
// APPDATA, everything else through the shell's folders: with the usual
// environment both name the same folder.
TEST(Paths, BothRoutesToTheApplicationFolderAgree) {
  fakes::FakeOs f;
  f.folders.roaming = "/users/t/AppData/Roaming";
  f.env.vars["APPDATA"] = "/users/t/AppData/Roaming";
  EXPECT_EQ(std::get<std::string>(app_data_dir(f.os)), "/users/t/AppData/Roaming/com.nimbolane.client");
  EXPECT_EQ(app_data_dir_from_environment(f.os), std::get<std::string>(app_data_dir(f.os)));
  EXPECT_EQ(session_file(f.os), "/users/t/AppData/Roaming/com.nimbolane.client/session.pids");

  f.env.vars.clear();
  f.folders.roaming.reset();
  EXPECT_EQ(app_data_dir_from_environment(f.os), std::nullopt);
  EXPECT_EQ(session_file(f.os), std::nullopt);
  EXPECT_EQ(std::get<commands::CommandError>(app_data_dir(f.os)).text,
            "The roaming application-data folder could not be determined");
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
  EXPECT_EQ(into_folder.error(), "Is a directory");
  EXPECT_FALSE(fs::exists(dir.path() / "b.json.tmp"));
  // No folder at all.
  auto no_folder = replace_file((dir.path() / "missing" / "c.json").string(), "x");
  ASSERT_FALSE(no_folder.ok());
  EXPECT_EQ(no_folder.error(), "No such file or directory");
}

}  // namespace
}  // namespace nimbolane::paths
