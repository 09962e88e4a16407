#pragma once
// Text helpers for bytes that come from outside the program (HTTP bodies, the
// output of Windows tools): the program works in UTF-8 throughout and never
// fails on a malformed sequence.
#include <string>
#include <string_view>

namespace nimbolane::text {

// `bytes` as UTF-8: each maximal ill-formed subsequence becomes U+FFFD, the
// way the Unicode standard recommends; valid input comes back unchanged.
std::string lossy_utf8(std::string_view bytes);

// White space as Unicode defines it (the White_Space property).
bool is_space(char32_t c);

// `s` (valid UTF-8) without its leading and trailing white space.
std::string_view trim(std::string_view s);

// The last white-space-separated word of `s` (valid UTF-8), or empty.
std::string_view last_word(std::string_view s);

}  // namespace nimbolane::text
