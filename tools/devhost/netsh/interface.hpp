#pragma once
#include "common.hpp"

namespace netsh {

// "interface show interface" and "interface ipv4 show addresses" over the
// emulated adapters (adapters.hpp), in the real tool's layout. `args` follow
// "interface".
int interface(const Args& args);

}  // namespace netsh
