#pragma once
// Full Unicode lower-casing, the way the system's own string functions do it:
// every code point by its lower-case mapping ("İ" becomes "i" with a combining
// dot), and the capital sigma as final sigma at the end of a word.
#include <string>
#include <string_view>

namespace nimbolane::text {

// `s` in lower case; malformed UTF-8 comes out as U+FFFD.
std::string unicode_lower(std::string_view s);

}  // namespace nimbolane::text
