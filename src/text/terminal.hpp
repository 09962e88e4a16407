#pragma once
// Terminal escape sequences in text a program wrote for a console: sing-box
// colours its log's level names ("\x1b[31mFATAL\x1b[0m"), and what the user
// reads, the log lines and the analytics tails must carry the words only.
#include <string>
#include <string_view>

namespace nimbolane::text {

// `s` without its ECMA-48 escape sequences: CSI ("ESC [" parameters,
// intermediates, a final byte; also the one-character CSI U+009B), OSC and
// the other string controls up to their terminator (BEL or "ESC \"), and the
// two-byte escapes ("ESC (" B, "ESC =" ...). An escape cut short at the end
// of the text goes as well. Everything else, line breaks and tabs included,
// stays as it is.
inline std::string strip_terminal_escapes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  constexpr char kEsc = '\x1b';
  size_t i = 0;
  auto skip_csi = [&](size_t from) {
    size_t j = from;
    while (j < s.size() && static_cast<unsigned char>(s[j]) >= 0x30 && static_cast<unsigned char>(s[j]) <= 0x3F) ++j;
    while (j < s.size() && static_cast<unsigned char>(s[j]) >= 0x20 && static_cast<unsigned char>(s[j]) <= 0x2F) ++j;
    if (j < s.size() && static_cast<unsigned char>(s[j]) >= 0x40 && static_cast<unsigned char>(s[j]) <= 0x7E) ++j;
    return j;
  };
  while (i < s.size()) {
    char c = s[i];
    if (c == '\xC2' && i + 1 < s.size() && s[i + 1] == '\x9B') {  // U+009B, CSI in one character
      i = skip_csi(i + 2);
      continue;
    }
    if (c != kEsc) {
      out += c;
      ++i;
      continue;
    }
    if (i + 1 >= s.size()) break;
    char kind = s[i + 1];
    if (kind == '[') {
      i = skip_csi(i + 2);
    } else if (kind == ']' || kind == 'P' || kind == 'X' || kind == '^' || kind == '_') {
      // A string control: up to BEL or ESC backslash, or the end.
      size_t j = i + 2;
      while (j < s.size() && s[j] != '\a' && !(s[j] == kEsc && j + 1 < s.size() && s[j + 1] == '\\')) ++j;
      i = j >= s.size() ? j : (s[j] == '\a' ? j + 1 : j + 2);
    } else {
      size_t j = i + 1;
      while (j < s.size() && static_cast<unsigned char>(s[j]) >= 0x20 && static_cast<unsigned char>(s[j]) <= 0x2F) ++j;
      if (j < s.size() && static_cast<unsigned char>(s[j]) >= 0x30 && static_cast<unsigned char>(s[j]) <= 0x7E) ++j;
      i = j;
    }
  }
  return out;
}

}  // namespace nimbolane::text
