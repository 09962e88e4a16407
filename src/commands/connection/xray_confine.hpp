#pragma once
// The Xray configuration the elevated core runs, whoever wrote it. A
// subscription may deliver a complete configuration that reaches
// `write_config` nearly as the provider wrote it, and the page that hands it
// over is no authority either. So the configuration the core runs is built
// anew from the one received, member by member, from a list of what each
// object of the client's side may hold: what the provider's servers need
// passes (the known outbound protocols with their transports, TLS and
// REALITY, routing with its balancers, DNS, the observatories); a member that
// is not on the list, or is spelled otherwise, never reaches the core. What
// would let a configuration act on this machine is ours: the log fixed (errors
// at "warning" to the core's standard output, no access log), no key-log, certificate or asset file, every
// inbound on loopback, our own API and statistics only, no reverse proxy.
#include <string>
#include <string_view>

#include "fallible.hpp"

namespace nimbolane::connection {

// The tag of the statistics inbound the program reads its counters through.
inline constexpr std::string_view kApiInboundTag = "api-in";

// `config` made safe to run, members in their original order; the program's
// own configurations come out as they went in. A text that is not one JSON
// object (comments allowed, as the core allows them), or that
// parse_core_config refuses, is refused.
Fallible<std::string> confine_xray_config(std::string_view config);

}  // namespace nimbolane::connection
