#pragma once
// Paths are UTF-8 text inside the program; std::filesystem only at the edges,
// converted explicitly so that Windows never goes through the ANSI code page.
#include <filesystem>
#include <string>
#include <string_view>

namespace nimbolane::text {

inline std::filesystem::path to_path(std::string_view utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

inline std::string path_text(const std::filesystem::path& p) {
  std::u8string u = p.u8string();
  return std::string(u.begin(), u.end());
}

// Children are handed paths without the extended-length prefix "\\?\": the
// cores and the system tools read such paths differently or not at all.
inline std::string strip_extended_prefix(const std::string& text) {
  constexpr std::string_view kPrefix = "\\\\?\\";
  // One pass from left to right: what two removals join together stays.
  std::string out;
  out.reserve(text.size());
  size_t from = 0;
  for (size_t pos; (pos = text.find(kPrefix, from)) != std::string::npos; from = pos + kPrefix.size())
    out.append(text, from, pos - from);
  out.append(text, from, std::string::npos);
  return out;
}

}  // namespace nimbolane::text
