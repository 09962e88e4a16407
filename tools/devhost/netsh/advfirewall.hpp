#pragma once
#include "common.hpp"

namespace netsh {

// "advfirewall set <profile> firewallpolicy <in>,<out>",
// "advfirewall show <profile> firewallpolicy",
// "advfirewall firewall add rule name=... dir=... action=... [key=value ...]" and
// "advfirewall firewall delete rule name=... [key=value ...]". `args` follow "advfirewall".
int advfirewall(const Args& args);

}  // namespace netsh
