#pragma once
#include "common.hpp"

namespace netsh {

// "interface ipv4 show interfaces": the IPv4 interface table (Idx, Met, MTU,
// State, Name) over the emulated adapters, the loopback pseudo-interface
// included, in the real tool's layout.
int show_ipv4_interfaces();

}  // namespace netsh
