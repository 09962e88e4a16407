/*
 * Pins down text rules that work on plain ASCII and leave other bytes alone: reading unsigned
 * numbers, comparing and lowering without regard to case, and trimming. Numbers run through a
 * table, each string being read at two widths, while the other rules are checked one call at a
 * time. Non-ASCII input is mostly spelled as byte escapes, so the exact UTF-8 bytes under test are
 * visible.
 */
#include "text/ascii.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace nimbolane::text {
namespace {

TEST(ParseUnsigned, DigitsWithOneOptionalPlusAndNoOverflow) {
  struct Case {
    std::string in;
    std::optional<std::uint32_t> u32;
    std::optional<std::uint64_t> u64;
  };
  for (const Case& c : {
           Case{"0", 0u, 0u},
           Case{"+7", 7u, 7u},
           Case{"00012", 12u, 12u},
           Case{"4294967295", 4294967295u, 4294967295u},
           Case{"4294967296", std::nullopt, 4294967296u},
           Case{"18446744073709551615", std::nullopt, 18446744073709551615u},
           Case{"18446744073709551616", std::nullopt, std::nullopt},
           Case{"99999999999999999999999", std::nullopt, std::nullopt},
           Case{"", std::nullopt, std::nullopt},
           Case{"+", std::nullopt, std::nullopt},
           Case{"++1", std::nullopt, std::nullopt},
           Case{"-1", std::nullopt, std::nullopt},
           Case{" 1", std::nullopt, std::nullopt},
           Case{"1 ", std::nullopt, std::nullopt},
           Case{"1e3", std::nullopt, std::nullopt},
           Case{"\xD9\xA1", std::nullopt, std::nullopt},  // an Arabic-Indic one is no digit here
       }) {
    // Both widths read the same text, which shows that the limit follows the type: 4294967296 is
    // one past the 32-bit maximum, so the first call gives nothing and the second the number. An
    // empty optional never equals one holding 0, so a refusal cannot pass for a zero.
    EXPECT_EQ(parse_unsigned<std::uint32_t>(c.in), c.u32) << c.in;
    EXPECT_EQ(parse_unsigned<std::uint64_t>(c.in), c.u64) << c.in;
  }
}

TEST(AsciiRules, OnlyAToZFoldAndOnlyCSpaceTrims) {
  EXPECT_TRUE(ascii_iequal("HKEY_Current_USER", "hkey_current_user"));
  EXPECT_FALSE(ascii_iequal("Accept", "Accepts"));
  EXPECT_FALSE(ascii_iequal("[", "{"));  // 0x5B and 0x7B are 0x20 apart but not letters
  // Bytes above 0x7F are themselves whatever the locale: no Latin-1 folding.
  EXPECT_FALSE(ascii_iequal("\xC0", "\xE0"));
  // Only the t differs in case here; the accented letters are the same bytes on both sides.
  EXPECT_TRUE(ascii_iequal("\xC3\x89t\xC3\xA9", "\xC3\x89T\xC3\xA9"));
  EXPECT_EQ(ascii_lowered("/C VOL C:\xC3\x89"), "/c vol c:\xC3\x89");

  EXPECT_EQ(ascii_trimmed(" \t\r\n\v\fdone\f\v\n\r\t "), "done");
  EXPECT_EQ(ascii_trimmed("a b"), "a b");
  EXPECT_EQ(ascii_trimmed(" \n "), "");
  EXPECT_EQ(ascii_trimmed("\u00A0x\u00A0"), "\u00A0x\u00A0");  // no-break space is not C space
}

}  // namespace
}  // namespace nimbolane::text
