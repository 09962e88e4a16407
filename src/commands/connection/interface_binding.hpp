#pragma once
// The machine's own network interface, so that latency figures and the
// direct fallback of the tunnel probe measure the physical path: while the
// tunnel is up the default route leads into it, and an ordinary socket would
// travel through it too. The index comes from the system's IPv4 interface
// table where it can be read (Windows), else from netsh's; the binding is the
// socket option that pins unicast traffic to it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fallible.hpp"
#include "os/os.hpp"

namespace nimbolane::connection {

// The first row of a "netsh interface ipv4 show interfaces" table that is a
// connected interface other than the loopback pseudo-interface (Idx 1) and
// other than a tunnel (a name beginning with "tun" in any case); none when
// no row qualifies. `output` is the tool's raw standard output.
std::optional<std::uint32_t> parse_physical_interface_index(std::string_view output);

// Reads the system's table, or runs the tool, afresh each time (nothing is
// cached); none when neither gives a qualifying interface. Never fails.
std::optional<std::uint32_t> find_physical_interface_index(os::Os& os);

// The first interface of the system's table that is connected and physical by
// the same rules as a row of netsh's table.
std::optional<std::uint32_t> physical_interface_of(const std::vector<os::InterfaceRow>& rows);

// Fails with "IP_UNICAST_IF failed: {}" and the system's error.
Fallible<void> bind_socket_to_interface(os::TcpSocket& socket, std::uint32_t index);

}  // namespace nimbolane::connection
