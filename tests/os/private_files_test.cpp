// The elevated program's private folder and files on the development host,
// against real folders, links, pipes and (as root) another account's folders.
#include "os/private_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/basics.hpp"

namespace nimbolane::os {
namespace {

using namespace nimbolane::testing_support;
namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(PrivateFolder, IsMadeClosedAndFoundAgain) {
  TempDir dir;
  auto made = open_private_state_folder((dir.path() / "ProgramData").string(), "1000");
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(*made, (dir.path() / "ProgramData" / "nimbolane" / "1000").string());
  EXPECT_EQ(mode_of(*made), 0700u);
  EXPECT_EQ(mode_of(dir.path() / "ProgramData" / "nimbolane"), 0700u);
  // Readable by others (an older umask): closed again, since the files hold secrets.
  ::chmod(made->c_str(), 0755);
  auto again = open_private_state_folder((dir.path() / "ProgramData").string(), "1000");
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(mode_of(*made), 0700u);
}

// Each way the user could have the folder be theirs is refused, before
// anything is read from or written into it.
TEST(PrivateFolder, WhatAnotherAccountCouldChangeIsRefused) {
  TempDir dir;
  fs::path base = dir.path() / "ProgramData";
  fs::create_directories(base / "nimbolane");
  fs::create_directories(dir.path() / "theirs");
  struct Case {
    const char* name;
    std::function<void()> plant;
    std::string expected;
    bool needs_root;
  } cases[] = {
      {"a link in the folder's place", [&] { fs::create_directory_symlink(dir.path() / "theirs", base / "nimbolane" / "1"); },
       (base / "nimbolane" / "1").string() + " is a link", false},
      {"open to others", [&] { fs::create_directory(base / "nimbolane" / "2"); ::chmod((base / "nimbolane" / "2").c_str(), 0777); },
       (base / "nimbolane" / "2").string() + ": writable by other users", false},
      {"another account's", [&] {
         fs::create_directory(base / "nimbolane" / "3");
         ASSERT_EQ(::chown((base / "nimbolane" / "3").c_str(), kNobody, kNobody), 0);
       },
       (base / "nimbolane" / "3").string() + ": owned by another user", true},
      {"a name that is not plain", [] {}, "the user's name is not a plain folder name", false},
  };
  const char* users[] = {"1", "2", "3", ".."};
  for (size_t i = 0; i < std::size(cases); ++i) {
    if (cases[i].needs_root && ::geteuid() != 0) continue;
    cases[i].plant();
    auto r = open_private_state_folder(base.string(), users[i]);
    ASSERT_FALSE(r) << cases[i].name;
    EXPECT_EQ(r.error(), cases[i].expected) << cases[i].name;
  }
  EXPECT_TRUE(fs::is_empty(dir.path() / "theirs"));
}

// A folder above ours that another account may change (it could rename ours
// away and put its own in its place) makes the whole place unusable.
TEST(PrivateFolder, AFolderOnTheWayThatOthersMayChangeIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a folder of another account";
  TempDir dir;
  fs::path theirs = dir.path() / "home-of-someone";
  fs::create_directories(theirs);
  ASSERT_EQ(::chown(theirs.c_str(), kNobody, kNobody), 0);
  auto r = open_private_state_folder((theirs / "ProgramData").string(), "0");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), theirs.string() + ": owned by another user");
  // Sticky and open to all (as /tmp is) is fine: nobody may rename what is ours there.
  fs::path sticky = dir.path() / "sticky";
  fs::create_directories(sticky);
  ::chmod(sticky.c_str(), 01777);
  EXPECT_TRUE(open_private_state_folder((sticky / "ProgramData").string(), "0"));
}

TEST(PrivateFiles, ReadingRefusesLinksPipesAndSecondNames) {
  TempDir dir;
  write_file(dir.path() / "secret", "root only");
  fs::create_symlink(dir.path() / "secret", dir.path() / "link");
  ASSERT_EQ(::mkfifo((dir.path() / "pipe").c_str(), 0600), 0);
  fs::create_hard_link(dir.path() / "secret", dir.path() / "second");
  write_file(dir.path() / "plain", "ok");
  auto plain = read_private_file((dir.path() / "plain").string(), 100);
  ASSERT_TRUE(plain && *plain);
  EXPECT_EQ(**plain, "ok");
  auto missing = read_private_file((dir.path() / "none").string(), 100);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  for (const char* name : {"link", "pipe", "second"}) EXPECT_FALSE(read_private_file((dir.path() / name).string(), 100)) << name;
  auto big = read_private_file((dir.path() / "plain").string(), 1);
  ASSERT_FALSE(big);
  EXPECT_TRUE(std::string_view(big.error()).ends_with(kLargerThanExpected));
}

TEST(PrivateFiles, ACreatedFileIsNewAndReadBackThroughItsHandle) {
  TempDir dir;
  write_file(dir.path() / "outside", "untouched");
  fs::create_symlink(dir.path() / "outside", dir.path() / "download.part");
  EXPECT_FALSE(create_private_file((dir.path() / "download.part").string()));
  auto f = create_private_file((dir.path() / "fresh.part").string());
  ASSERT_TRUE(f) << f.error();
  ASSERT_TRUE((*f)->write("one "));
  ASSERT_TRUE((*f)->write("two"));
  // The name may be changed under us; what we check is what our handle holds.
  fs::remove(dir.path() / "fresh.part");
  write_file(dir.path() / "fresh.part", "swapped");
  auto back = (*f)->read_all(100);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, "one two");
  EXPECT_EQ(read_file(dir.path() / "outside"), "untouched");
}

TEST(PrivateFiles, AnEarlierVersionsFileIsTakenOnceAndALinkIsLeftAlone) {
  TempDir dir;
  fs::path old = dir.path() / "old";
  fs::create_directories(old);
  write_file(old / "state.json", "{}");
  write_file(dir.path() / "secret", "x");
  fs::create_symlink(dir.path() / "secret", old / "link.json");
  auto taken = take_legacy_file(old.string(), "state.json", 100);
  ASSERT_TRUE(taken && *taken);
  EXPECT_EQ(**taken, "{}");
  EXPECT_FALSE(fs::exists(old / "state.json"));
  auto none = take_legacy_file(old.string(), "state.json", 100);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto link = take_legacy_file(old.string(), "link.json", 100);
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error(), (old / "link.json").string() + " is a link");
  EXPECT_TRUE(fs::is_symlink(old / "link.json"));
  // The old folder itself a link: not followed.
  fs::create_directory_symlink(old, dir.path() / "old-link");
  EXPECT_FALSE(take_legacy_file((dir.path() / "old-link").string(), "link.json", 100));
}

}  // namespace
}  // namespace nimbolane::os
