#pragma once
// Cutting a tool's output or a file's text into lines.
#include <string_view>
#include <vector>

namespace nimbolane::text {

// The lines of `text`, cut at '\n'. A '\r' before the break stays with its
// line, for the caller to judge; a final break ends the last line rather than
// starting an empty one, so "" and "\n" differ ("\n" is one empty line).
inline std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

}  // namespace nimbolane::text
