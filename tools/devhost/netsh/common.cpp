#include "common.hpp"

#include <cctype>
#include <cstdio>

namespace netsh {

bool iequal(std::string_view a, std::string_view b) { return lower(a) == lower(b); }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

void print(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

int syntax_error() {
  print("The syntax supplied for this command is not valid. Check help for the correct syntax.\r\n\r\n");
  return 1;
}

}  // namespace netsh
