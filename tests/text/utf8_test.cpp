#include "text/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace nimbolane::text {
namespace {

constexpr const char* kFffd = "\xEF\xBF\xBD";

struct BytesCase {
  const char* name;
  std::string bytes;
  bool valid;
  std::string lossy;  // what the bytes read as text
};

class Utf8Bytes : public ::testing::TestWithParam<BytesCase> {};

// Well-formedness and the lossy reading must agree on every sequence: a text
// that passes the check comes through the conversion unchanged, and each
// maximal bad subpart becomes exactly one U+FFFD.
TEST_P(Utf8Bytes, CheckAndLossyReadingAgree) {
  const BytesCase& c = GetParam();
  EXPECT_EQ(valid_utf8(c.bytes), c.valid);
  std::string got = lossy_utf8(c.bytes);
  EXPECT_EQ(got, c.lossy);
  EXPECT_TRUE(valid_utf8(got));
  if (c.valid) {
    EXPECT_EQ(got, c.bytes);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, Utf8Bytes,
    ::testing::Values(
        BytesCase{"empty", "", true, ""},
        BytesCase{"every_length", "a\u00E9\u20AC\U0001F600", true, "a\u00E9\u20AC\U0001F600"},
        BytesCase{"highest_code_point", "\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"},
        BytesCase{"stray_continuation", "a\x80z", false, std::string("a") + kFffd + "z"},
        BytesCase{"bad_lead_bytes", "\xC0\xFF", false, std::string(kFffd) + kFffd},
        BytesCase{"overlong_three_bytes", "\xE0\x80\x80", false, std::string(kFffd) + kFffd + kFffd},
        BytesCase{"surrogate", "\xED\xA0\x80", false, std::string(kFffd) + kFffd + kFffd},
        BytesCase{"above_the_last_code_point", "\xF4\x90\x80\x80", false,
                  std::string(kFffd) + kFffd + kFffd + kFffd},
        // A sequence cut short is one bad subpart, whether at the end or not.
        BytesCase{"cut_short_at_the_end", "z\xE2\x82", false, std::string("z") + kFffd},
        BytesCase{"cut_short_before_ascii", "\xF0\x9F\x98z", false, std::string(kFffd) + "z"}),
    [](const ::testing::TestParamInfo<BytesCase>& p) { return std::string(p.param.name); });

TEST(Utf8Utf16, RoundTripsAndReplacesWhatCannotBeRepresented) {
  std::string s = "a\u00E9\u20AC\U0001F600";
  std::u16string wide = utf8_to_utf16(s);
  EXPECT_EQ(wide, u"a\u00E9\u20AC\U0001F600");
  EXPECT_EQ(utf16_to_utf8(wide), s);
  // A lone surrogate either way round becomes U+FFFD, a pair stays a pair.
  EXPECT_EQ(utf16_to_utf8(std::u16string{u'x', char16_t(0xD83D), u'y', char16_t(0xDE00)}),
            std::string("x") + kFffd + "y" + kFffd);
  EXPECT_EQ(utf8_to_utf16("\xE2\x82"), std::u16string(1, char16_t(0xFFFD)));
}

TEST(Utf8Trim, RemovesUnicodeWhiteSpaceAtBothEndsOnly) {
  struct Case {
    std::string in, out;
  };
  for (const Case& c : {
           Case{"", ""},
           Case{" \t\r\n", ""},
           Case{"\u3000\u00A0value\u2029 ", "value"},
           Case{"  two  words\u2003", "two  words"},
           // U+00E0 ends in the byte 0xA0, the value of the no-break space: the
           // trim reads characters, never bytes.
           Case{"\u00E0 ", "\u00E0"},
           Case{"\u0085x\u0085", "x"},
           Case{" \U0001F600", "\U0001F600"},
       }) {
    EXPECT_EQ(trim_unicode(c.in), c.out) << c.in;
  }
}

TEST(Utf8Tail, NeverStartsInsideACharacter) {
  std::string s = "ab\u20AC\u20AC";  // 2 + 3 + 3 bytes
  EXPECT_EQ(utf8_tail(s, 100), s);
  EXPECT_EQ(utf8_tail(s, 3), "\u20AC");
  EXPECT_EQ(utf8_tail(s, 5), "\u20AC");  // the cut falls inside the first euro
  EXPECT_EQ(utf8_tail(s, 6), "\u20AC\u20AC");
  EXPECT_EQ(utf8_tail(s, 2), "");
}

}  // namespace
}  // namespace nimbolane::text
