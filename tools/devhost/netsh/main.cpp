// Stand-in for Windows' netsh over the host root's emulated state. Each
// context the program uses is a file of its own (advfirewall.cpp,
// interface.cpp); this file only counts the call, applies
// the fault switches (fault.hpp) and hands over by the first argument.
//
// Written from Microsoft's public command reference for netsh advfirewall and
// netsh interface (Windows Commands, learn.microsoft.com).
#include <fmt/format.h>

#include "advfirewall.hpp"
#include "common.hpp"
#include "fault.hpp"
#include "interface.hpp"

int main(int argc, char** argv) {
  netsh::Args args(argv + 1, argv + argc);
  if (auto failure = netsh::injected_failure()) {
    netsh::print(*failure + "\r\n\r\n");
    return 1;
  }
  netsh::injected_hang();
  if (!args.empty() && netsh::ascii_iequal(args[0], "advfirewall"))
    return netsh::advfirewall({args.begin() + 1, args.end()});
  if (!args.empty() && netsh::ascii_iequal(args[0], "interface")) return netsh::interface({args.begin() + 1, args.end()});
  std::string joined;
  for (auto& a : args) joined += (joined.empty() ? "" : " ") + a;
  netsh::print(fmt::format("The following command was not found: {}.\r\n", joined));
  return 1;
}
