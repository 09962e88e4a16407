#pragma once
// UTF-8 inside the program, UTF-16 at the Win32 boundary. The one set of
// UTF-8 rules every layer shares: what well-formed means, how bytes that are
// not become text (lossy the way the system's own conversion is: what cannot
// be represented becomes U+FFFD, so a text never fails to convert), and the
// Unicode white space the tools' outputs are cut at.
#include <cstdint>
#include <string>
#include <string_view>

namespace nimbolane::text {

namespace detail {

// What a lead byte promises: the length of its sequence (0 when it leads
// none), the payload bits it carries, and the allowed range of the second
// byte, which is where overlong forms, surrogates and code points above
// U+10FFFF are ruled out.
struct Lead {
  size_t len = 0;
  char32_t bits = 0;
  std::uint8_t lo = 0x80, hi = 0xBF;
};

inline Lead lead(std::uint8_t b) {
  Lead l;
  if (b < 0x80) {
    l.len = 1;
    l.bits = b;
  } else if (b >= 0xC2 && b <= 0xDF) {
    l.len = 2;
    l.bits = b & 0x1Fu;
  } else if (b >= 0xE0 && b <= 0xEF) {
    l.len = 3;
    l.bits = b & 0x0Fu;
    if (b == 0xE0) l.lo = 0xA0;  // overlong
    if (b == 0xED) l.hi = 0x9F;  // surrogates
  } else if (b >= 0xF0 && b <= 0xF4) {
    l.len = 4;
    l.bits = b & 0x07u;
    if (b == 0xF0) l.lo = 0x90;  // overlong
    if (b == 0xF4) l.hi = 0x8F;  // above U+10FFFF
  }
  return l;
}

}  // namespace detail

inline bool is_continuation_byte(char c) { return (static_cast<std::uint8_t>(c) & 0xC0) == 0x80; }

// Length of the well-formed sequence starting at `i`, or 0 when there is none
// (stray continuation byte, bad lead byte, overlong form, surrogate, beyond
// U+10FFFF, a sequence cut short).
inline size_t sequence_length(std::string_view s, size_t i) {
  detail::Lead l = detail::lead(static_cast<std::uint8_t>(s[i]));
  if (l.len == 0 || i + l.len > s.size()) return 0;
  if (l.len == 1) return 1;
  auto second = static_cast<std::uint8_t>(s[i + 1]);
  if (second < l.lo || second > l.hi) return 0;
  for (size_t k = 2; k < l.len; ++k)
    if (!is_continuation_byte(s[i + k])) return 0;
  return l.len;
}

inline bool valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t len = sequence_length(s, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

// Decodes the code point at `i` and advances past it. A malformed sequence
// yields U+FFFD and advances by its longest valid-looking prefix, one
// replacement per maximal bad subpart as the Unicode standard recommends.
inline char32_t next_code_point(std::string_view s, size_t& i) {
  detail::Lead l = detail::lead(static_cast<std::uint8_t>(s[i]));
  ++i;
  if (l.len == 0) return 0xFFFD;
  char32_t cp = l.bits;
  for (size_t k = 1; k < l.len; ++k) {
    if (i >= s.size()) return 0xFFFD;
    auto b = static_cast<std::uint8_t>(s[i]);
    std::uint8_t min = k == 1 ? l.lo : 0x80, max = k == 1 ? l.hi : 0xBF;
    if (b < min || b > max) return 0xFFFD;
    cp = (cp << 6) | (b & 0x3Fu);
    ++i;
  }
  return cp;
}

// The code point starting at `i` of valid UTF-8 and the length of its sequence.
inline char32_t decode_at(std::string_view s, size_t i, size_t& len) {
  size_t next = i;
  char32_t cp = next_code_point(s, next);
  len = next - i;
  return cp;
}

inline void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Bytes as UTF-8 text, as a child's output, a file name or a lossy path
// conversion needs them: they reach JSON and log lines, so they must be text.
inline std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) append_utf8(out, next_code_point(bytes, i));
  return out;
}

inline std::u16string utf8_to_utf16(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t cp = next_code_point(s, i);
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

// Unpaired surrogates (which Windows file names may hold) become U+FFFD.
inline std::string utf16_to_utf8(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char32_t u = s[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      u = 0x10000 + ((u - 0xD800) << 10) + (static_cast<char32_t>(s[i + 1]) - 0xDC00);
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      u = 0xFFFD;
    }
    append_utf8(out, u);
  }
  return out;
}

// The last `max_bytes` bytes of valid UTF-8 text, moved forward past any
// partial character at the cut so that the tail is valid text too.
inline std::string_view utf8_tail(std::string_view s, size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  size_t start = s.size() - max_bytes;
  while (start < s.size() && is_continuation_byte(s[start])) ++start;
  return s.substr(start);
}

// The Unicode White_Space property.
inline bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// `s` (valid UTF-8) without Unicode white space at either end.
inline std::string_view trim_unicode(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    size_t len = 0;
    if (!is_unicode_space(decode_at(s, begin, len))) break;
    begin += len;
  }
  size_t end = s.size();
  while (end > begin) {
    size_t start = end - 1;
    while (start > begin && is_continuation_byte(s[start])) --start;
    size_t len = 0;
    if (!is_unicode_space(decode_at(s, start, len))) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

}  // namespace nimbolane::text
