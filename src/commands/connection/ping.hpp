#pragma once
// Server latency: the time a TCP connection to the server takes to open,
// three times in a row from the machine's physical interface, and the median
// of the three. A running tunnel must not carry these connections, or every
// figure would be the tunnel's own.
#include <asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "commands/command.hpp"
#include "fallible.hpp"
#include "os/os.hpp"

namespace nimbolane::commands {
class Bodies;
}
namespace nimbolane::runtime {
class Runtime;
}

namespace nimbolane::connection {

inline constexpr std::chrono::milliseconds kPingConnectTimeout{5000};
inline constexpr std::chrono::milliseconds kPingPause{50};
// Resolutions and connects of pings at once. Each runs on a thread of its
// own; one beyond the bound waits before its clock starts, so that the wait
// is never part of a figure.
inline constexpr std::size_t kPingsAtOnce = 128;

// A resolved socket address: what the resolver answered, of either family.
struct SocketTarget {
  bool ipv6 = false;
  os::Ipv4Address v4{};
  os::Ipv6Address v6{};
  std::uint16_t port = 0;
};

// The first address the system resolver gives for "{address}:{port}", or the
// failure ("DNS resolution failed: {}", "No address found"). Blocks.
Fallible<SocketTarget> resolve_target(const std::string& address, std::uint16_t port);

// One connection attempt on an IPv4 socket whatever the target's family,
// bound to `interface_index` when there is one (a binding failure is
// ignored). Fails with "Socket error: {}" or "Connect error: {}".
Fallible<void> timed_connect(os::Net& net, const SocketTarget& target, std::optional<std::uint32_t> interface_index,
                             std::chrono::milliseconds timeout = kPingConnectTimeout);

// The physical interface for a ping: pings that ask while a lookup is
// running share its answer; otherwise the tool runs afresh.
std::optional<std::uint32_t> shared_interface_lookup(os::Os& os);

// The middle of the three samples in milliseconds; never below 1.
std::uint64_t median_latency(std::array<std::uint64_t, 3> samples);

// The whole command: the latency in milliseconds or the failure text.
asio::awaitable<commands::Result> ping_server(runtime::Runtime& runtime, os::Os& os, std::string address,
                                              std::uint16_t port);

void register_ping_commands(commands::Bodies& bodies);

}  // namespace nimbolane::connection
