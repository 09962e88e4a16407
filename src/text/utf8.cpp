#include "text/utf8.hpp"

#include <cstdint>

namespace nimbolane::text {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

std::uint8_t byte_at(std::string_view s, size_t i) { return static_cast<std::uint8_t>(s[i]); }

// Decodes the code point that starts at `i` of valid UTF-8 and moves `i` past it.
char32_t decode_forward(std::string_view s, size_t& i) {
  std::uint8_t b = byte_at(s, i++);
  if (b < 0x80) return b;
  int extra = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : 1;
  char32_t c = b & (0x3F >> extra);
  for (int k = 0; k < extra && i < s.size(); ++k) c = (c << 6) | (byte_at(s, i++) & 0x3F);
  return c;
}

// Start of the code point that ends just before `end`.
size_t start_before(std::string_view s, size_t end) {
  size_t i = end - 1;
  while (i > 0 && (byte_at(s, i) & 0xC0) == 0x80) --i;
  return i;
}

}  // namespace

std::string lossy_utf8(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  size_t i = 0;
  const size_t n = in.size();
  while (i < n) {
    std::uint8_t c = byte_at(in, i);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    // The lead byte fixes how many continuation bytes follow and the range of
    // the first one (which rules out overlong forms, surrogates and values
    // above U+10FFFF).
    int need = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c == 0xE0) {
      need = 2, lo = 0xA0;
    } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
      need = 2;
    } else if (c == 0xED) {
      need = 2, hi = 0x9F;
    } else if (c == 0xF0) {
      need = 3, lo = 0x90;
    } else if (c >= 0xF1 && c <= 0xF3) {
      need = 3;
    } else if (c == 0xF4) {
      need = 3, hi = 0x8F;
    } else {
      out.append(kReplacement);
      ++i;
      continue;
    }
    size_t j = i + 1;
    bool whole = true;
    for (int k = 0; k < need; ++k, ++j) {
      if (j >= n || byte_at(in, j) < lo || byte_at(in, j) > hi) {
        whole = false;
        break;
      }
      lo = 0x80, hi = 0xBF;
    }
    if (whole)
      out.append(in.substr(i, j - i));
    else
      out.append(kReplacement);
    i = j;
  }
  return out;
}

bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    size_t next = begin;
    if (!is_space(decode_forward(s, next))) break;
    begin = next;
  }
  size_t end = s.size();
  while (end > begin) {
    size_t start = start_before(s, end);
    size_t probe = start;
    if (!is_space(decode_forward(s, probe))) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::string_view last_word(std::string_view s) {
  size_t end = s.size();
  // Skip the trailing white space, then take everything back to the previous one.
  while (end > 0) {
    size_t start = start_before(s, end);
    size_t probe = start;
    if (!is_space(decode_forward(s, probe))) break;
    end = start;
  }
  size_t begin = end;
  while (begin > 0) {
    size_t start = start_before(s, begin);
    size_t probe = start;
    if (is_space(decode_forward(s, probe))) break;
    begin = start;
  }
  return s.substr(begin, end - begin);
}

}  // namespace nimbolane::text
