// Stand-in for the Xray core on the development host, installed by the build
// as binaries/xray.exe beside the program. Debian's v2ray is a real core with
// Xray's configuration format for what the program uses (see modes.hpp):
// run mode becomes a copy of it named xray.exe, so the process id, image name
// and port owner are the core's own; the configuration test and the API
// client are translated, their output put in Xray's form.
//
// Written from Xray's public documentation of its command line, configuration
// and API (xtls.github.io).
#include <string>

#include "modes.hpp"

int main(int argc, char** argv) {
  xray::Args args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "api") return xray::api({args.begin() + 1, args.end()});
  if (!args.empty() && (args[0] == "version" || args[0] == "-version" || args[0] == "--version")) return xray::version();
  for (const std::string& a : args)
    if (a == "-test" || a == "--test" || a == "-test=true" || a == "--test=true") return xray::config_test(args);
  return xray::run_core(args);
}
