#pragma once
// Whether traffic really flows. The tunnel probe fetches a connectivity-check
// address through the connection and, when that fails, tries the machine's own
// network directly, to tell a stalled connection ("stalled") from an offline
// machine ("offline"). The resource check fetches four outside resources
// through the local HTTP proxy and names the ones that cannot be reached.
#include <asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/command.hpp"
#include "os/os.hpp"

namespace nimbolane::commands {
class Bodies;
}
namespace nimbolane::runtime {
class Runtime;
}

namespace nimbolane::connection {

inline constexpr std::string_view kProbeOk = "ok";
inline constexpr std::string_view kProbeStalled = "stalled";
inline constexpr std::string_view kProbeOffline = "offline";

struct TcpEndpoint {
  os::Ipv4Address address{};
  std::uint16_t port = 0;
};

// "a.b.c.d:port"; none for anything else.
std::optional<TcpEndpoint> parse_endpoint(std::string_view text);

struct ProbeTargets {
  std::array<std::string, 2> probes;      // plain-HTTP GET addresses, in order
  std::array<TcpEndpoint, 2> fallbacks;   // direct TCP connections, in order
  std::chrono::milliseconds request_timeout{4000};
  std::chrono::milliseconds connect_timeout{3000};
};

struct ResourceTarget {
  std::string name;
  std::string url;
};
struct ResourceTargets {
  // "youtube", "youtube-images", "youtube-media", "general-internet".
  std::array<ResourceTarget, 4> targets;
  std::chrono::milliseconds request_timeout{8000};
};

// The build's endpoints.
const ProbeTargets& default_probe_targets();
const ResourceTargets& default_resource_targets();

// The verdict text, or "Failed to configure probe proxy: {}".
commands::Result run_tunnel_probe(os::Os& os, std::uint16_t http_port, bool tun_mode,
                                  const ProbeTargets& targets = default_probe_targets());

// Which targets failed, by the rule that the media host and the general
// internet must both answer and one of the two video hosts will do: the empty
// list when that holds, otherwise every failed name in table order.
std::vector<std::string> failed_resources(const ResourceTargets& targets, const std::array<bool, 4>& reachable);

// The list of failed names, or "Failed to configure VPN health proxy: {}".
commands::Result run_vpn_resource_check(os::Os& os, std::uint16_t http_port,
                                        const ResourceTargets& targets = default_resource_targets());

// The commands: each body runs as one task on the blocking pool.
asio::awaitable<commands::Result> probe_tunnel(runtime::Runtime& runtime, os::Os& os, std::uint16_t http_port,
                                               bool tun_mode);
asio::awaitable<commands::Result> check_vpn_resources(runtime::Runtime& runtime, os::Os& os,
                                                      std::uint16_t http_port);

// probe_tunnel and check_vpn_resources, and ping_server beside them.
void register_probe_commands(commands::Bodies& bodies);

}  // namespace nimbolane::connection
