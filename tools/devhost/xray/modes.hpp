#pragma once
#include "core.hpp"

namespace xray {

// "-test" among the arguments: v2ray's configuration test, its output and
// exit code in Xray's form ("Configuration OK." and 0; "Failed to start: ..."
// and 23 for a configuration the core refuses or cannot read).
int config_test(const Args& args);

// Anything else that is not a subcommand: the core itself, by exec, so that
// this very process becomes it. Returns only when the exec failed.
int run_core(const Args& args);

// "version" or "-version": Xray's version lines.
int version();

// "api statsquery ..." and "api stats ...": answered through v2ctl, printed
// as Xray prints them. `args` follow "api".
int api(const Args& args);

}  // namespace xray
