#pragma once
// The back end's diagnostic lines. Each line is written whole in one call so
// that lines from different threads never interleave. Callers pass the full
// text, "[Nimbolane] " prefix included, and never a secret.
#include <cstdio>
#include <string>
#include <string_view>

namespace nimbolane::log {

inline void line(std::FILE* stream, std::string_view text) {
  std::string buf;
  buf.reserve(text.size() + 1);
  buf.append(text);
  buf.push_back('\n');
  std::fwrite(buf.data(), 1, buf.size(), stream);
  std::fflush(stream);
}

inline void out(std::string_view text) { line(stdout, text); }
inline void err(std::string_view text) { line(stderr, text); }

}  // namespace nimbolane::log
