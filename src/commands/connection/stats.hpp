#pragma once
// Traffic counters of the running Xray core, read through the core
// executable's own API client against the core's statistics inbound and
// added up over the proxied outbounds.
#include <cstdint>
#include <string_view>

#include "commands/command.hpp"
#include "os/os.hpp"

namespace nimbolane::commands {
class Bodies;
}

namespace nimbolane::connection {

// The uplink and downlink bytes of every counted outbound, as the JSON array
// [uplink, downlink]; fails only when the API client cannot be started.
commands::Result get_xray_stats(os::Os& os, std::uint16_t api_port);

// The value in the output of one single-counter query; 0 when there is none.
std::uint64_t stat_value(std::string_view output);

void register_stats_commands(commands::Bodies& bodies);

}  // namespace nimbolane::connection
