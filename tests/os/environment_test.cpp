/*
 * Checks that prepare_environment derives missing Windows-style variables from HOME and the XDG
 * folders and keeps those already set, on a fake variable map.
 */
#include <gtest/gtest.h>

#include "fakes/fake_os.hpp"

namespace nimbolane::os {
namespace {

TEST(PrepareEnvironment, FillsOnlyWhatIsMissing) {
  fakes::FakeOs f;
  f.env.vars = {{"HOME", "/home/ann"}, {"TEMP", "/var/tmp/x"}, {"XDG_DATA_HOME", "/data"}};
  prepare_environment(f.os);
  EXPECT_EQ(f.env.vars["APPDATA"], "/home/ann/.config");
  EXPECT_EQ(f.env.vars["LOCALAPPDATA"], "/data");
  EXPECT_EQ(f.env.vars["TEMP"], "/var/tmp/x");  // already set: kept
  const std::string& name = f.env.vars["COMPUTERNAME"];
  ASSERT_FALSE(name.empty());
  // The name itself is left open; it must only be non-empty and free of ASCII lower-case letters.
  for (char c : name) EXPECT_FALSE(c >= 'a' && c <= 'z') << name;
}

TEST(PrepareEnvironment, EmptyValuesCountAsMissing) {
  fakes::FakeOs f;
  // The empty APPDATA is replaced from HOME, giving /h/.config.
  f.env.vars = {{"HOME", "/h"}, {"APPDATA", ""}, {"COMPUTERNAME", "DESK-1"}};
  prepare_environment(f.os);
  EXPECT_EQ(f.env.vars["APPDATA"], "/h/.config");
  EXPECT_EQ(f.env.vars["TEMP"], "/tmp");
  EXPECT_EQ(f.env.vars["COMPUTERNAME"], "DESK-1");
}

}  // namespace
}  // namespace nimbolane::os
