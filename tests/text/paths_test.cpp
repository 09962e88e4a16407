/*
 * Checks that UTF-8 names pass through a filesystem path unchanged and that extended-length
 * prefixes are cut out of text, wherever in it they stand.
 */
#include "text/paths.hpp"

#include <gtest/gtest.h>

#include <string>

namespace nimbolane::text {
namespace {

TEST(Paths, Utf8TextSurvivesTheRoundTrip) {
  const std::string name = "C:/Users/\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD/AppData/\xE2\x9C\x93.json";
  EXPECT_EQ(path_text(to_path(name)), name);
  EXPECT_EQ(path_text(to_path(name).filename()), "\xE2\x9C\x93.json");
}

TEST(Paths, EveryExtendedLengthPrefixIsRemovedOnce) {
  struct Case {
    std::string in, out;
  };
  for (const Case& c : {
           Case{"\\\\?\\C:\\Program Files\\x.exe", "C:\\Program Files\\x.exe"},
           Case{"C:\\plain", "C:\\plain"},
           Case{"-c \\\\?\\C:\\a \\\\?\\D:\\b", "-c C:\\a D:\\b"},
           // What two removals join together is not removed again.
           Case{"\\\\\\\\?\\?\\x", "\\\\?\\x"},
           Case{"", ""},
       }) {
    // In the joined case the prefix starts at the third backslash; cutting its four characters
    // leaves two backslashes before "?\x", which looks like a new prefix and must stay.
    EXPECT_EQ(strip_extended_prefix(c.in), c.out) << c.in;
  }
}

}  // namespace
}  // namespace nimbolane::text
