#pragma once
#include "common.hpp"

namespace netsh {

// "advfirewall set <profile> firewallpolicy <in>,<out>",
// "advfirewall show <profile> firewallpolicy",
// "advfirewall firewall add rule name=... dir=... action=... [key=value ...]" and
// "advfirewall firewall delete rule name=... [key=value ...]" and
// "advfirewall firewall show rule name=<name>|all", as Microsoft's netsh
// advfirewall firewall reference describes them. `args` follow "advfirewall".
int advfirewall(const Args& args);

}  // namespace netsh
