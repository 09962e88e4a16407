#pragma once
// Shared by the netsh stand-in's sub-commands: output in the real tool's
// layout (CR LF line ends, messages on standard output) and its argument rules.
#include <string>
#include <string_view>
#include <vector>

namespace netsh {

using Args = std::vector<std::string>;

// netsh matches keywords without regard to case.
bool iequal(std::string_view a, std::string_view b);
std::string lower(std::string_view s);

void print(std::string_view text);

// The real tool's answer to arguments it does not understand.
int syntax_error();

}  // namespace netsh
