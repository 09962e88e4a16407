#pragma once
// Shared by the netsh stand-in's sub-commands: output in the real tool's
// layout (CR LF line ends, messages on standard output, by devhost::out) and
// its argument rules.
#include <string>
#include <string_view>
#include <vector>

#include "devhost/output.hpp"
#include "text/ascii.hpp"

namespace netsh {

using Args = std::vector<std::string>;

// netsh matches keywords without regard to case.
using nimbolane::text::ascii_iequal;
using nimbolane::text::ascii_lowered;

inline void print(std::string_view text) { devhost::out(text); }

// The real tool's answer to arguments it does not understand.
int syntax_error();

}  // namespace netsh
