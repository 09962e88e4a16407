/*
 * Lower-cases UTF-8 by decoding the whole text into code points first, because a capital sigma's
 * result depends on the characters around it. Each code point is then mapped and encoded again:
 * two are handled specially, the others go through a binary search of sorted runs, and those
 * outside a run stay unchanged.
 */
#include "text/unicode_lower.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "text/utf8.hpp"

namespace nimbolane::text {
namespace {

// With first 0x100, stride 2 and delta 1, 0x102 becomes 0x103, while 0x103 falls between steps and
// stays.
struct LowerRun {
  char32_t first, last;
  std::int32_t delta;
  std::uint32_t stride;
};
struct CodeRange {
  char32_t first, last;
};

#include "text/unicode_lower_table.inc"

template <size_t N>
bool in_ranges(const CodeRange (&table)[N], char32_t c) {
  // Only the last range starting at or before `c` is checked, so the table must be ascending and
  // free of overlaps.
  auto it = std::upper_bound(std::begin(table), std::end(table), c,
                             [](char32_t v, const CodeRange& r) { return v < r.first; });
  return it != std::begin(table) && c <= std::prev(it)->last;
}

char32_t simple_lower(char32_t c) {
  auto it = std::upper_bound(std::begin(kLowerRuns), std::end(kLowerRuns), c,
                             [](char32_t v, const LowerRun& r) { return v < r.first; });
  if (it == std::begin(kLowerRuns)) return c;
  const LowerRun& r = *std::prev(it);
  if (c > r.last || (c - r.first) % r.stride != 0) return c;
  return static_cast<char32_t>(static_cast<std::int64_t>(c) + r.delta);
}

bool cased(char32_t c) { return in_ranges(kCased, c); }
bool case_ignorable(char32_t c) { return in_ranges(kCaseIgnorable, c); }

// Final_Sigma: a cased letter before it and none after it, skipping
// case-ignorable characters on both sides.
bool final_sigma(const std::vector<char32_t>& cps, size_t i) {
  bool before = false;
  // At index 0 the loop never runs, so a sigma standing alone is not final.
  for (size_t k = i; k-- > 0;) {
    if (case_ignorable(cps[k])) continue;
    before = cased(cps[k]);
    break;
  }
  if (!before) return false;
  for (size_t k = i + 1; k < cps.size(); ++k) {
    if (case_ignorable(cps[k])) continue;
    return !cased(cps[k]);
  }
  // Only ignorable characters, or none, follow: the word ends with the text.
  return true;
}

}  // namespace

std::string unicode_lower(std::string_view s) {
  std::vector<char32_t> cps;
  cps.reserve(s.size());
  for (size_t i = 0; i < s.size();) cps.push_back(next_code_point(s, i));

  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < cps.size(); ++i) {
    char32_t c = cps[i];
    if (c == 0x130) {  // LATIN CAPITAL LETTER I WITH DOT ABOVE: "i" and COMBINING DOT ABOVE
      append_utf8(out, U'i');
      append_utf8(out, 0x307);
    } else if (c == 0x3A3) {
      append_utf8(out, final_sigma(cps, i) ? 0x3C2 : 0x3C3);
    } else {
      append_utf8(out, simple_lower(c));
    }
  }
  return out;
}

}  // namespace nimbolane::text
