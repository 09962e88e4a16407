#include "text/unicode_lower.hpp"

#include <gtest/gtest.h>

#include <string>

namespace nimbolane::text {
namespace {

TEST(UnicodeLower, FullMappingsFinalSigmaAndBadBytes) {
  struct Case {
    std::string in, out;
  };
  for (const Case& c : {
           Case{"Wi-Fi ETHERNET", "wi-fi ethernet"},
           Case{"\xC3\x84THERNET", "\xC3\xA4thernet"},                    // Ä
           Case{"\xD0\xA1\xD0\x95\xD0\xA2\xD0\xAC", "\xD1\x81\xD0\xB5\xD1\x82\xD1\x8C"},  // СЕТЬ
           Case{"\xC4\xB0", "i\xCC\x87"},                                  // İ: i and a combining dot
           Case{"\xCE\x9F\xCE\xA3", "\xCE\xBF\xCF\x82"},                   // ΟΣ: final sigma at the end of a word
           Case{"\xCE\xA3\xCE\x9F", "\xCF\x83\xCE\xBF"},                   // ΣΟ: no cased letter before it
           Case{"\xCE\x9F\xCE\xA3'", "\xCE\xBF\xCF\x82'"},                 // a case-ignorable mark after it
           Case{"A\xFF" "B", "a\xEF\xBF\xBD" "b"},                          // a bad byte becomes U+FFFD
           Case{"", ""},
       }) {
    EXPECT_EQ(unicode_lower(c.in), c.out) << c.in;
  }
}

}  // namespace
}  // namespace nimbolane::text
