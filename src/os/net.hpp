#pragma once
// IPv4 networking: the system's table of listening TCP sockets with the
// process that owns each (GetExtendedTcpTable with AF_INET and
// TCP_TABLE_OWNER_PID_LISTENER), and plain IPv4 TCP sockets that connect with
// a time-out (a non-blocking Winsock connect waited for with select). The
// program never uses IPv6 here: listeners bound only to IPv6 addresses are not
// in the table, and every socket is an AF_INET one.
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fallible.hpp"

namespace nimbolane::os {

// An IPv4 address as its four octets, first octet first (127.0.0.1 is {127, 0, 0, 1}).
using Ipv4Address = std::array<std::uint8_t, 4>;

inline constexpr Ipv4Address kIpv4Loopback = {127, 0, 0, 1};

// An IPv6 address as its sixteen octets in network order.
using Ipv6Address = std::array<std::uint8_t, 16>;

// One row of the listener table (MIB_TCPROW_OWNER_PID), with the port in host
// byte order: the Windows layer converts dwLocalPort with ntohs.
struct TcpListenerRow {
  Ipv4Address local_address{};
  std::uint16_t local_port = 0;
  std::uint32_t owning_pid = 0;  // 0 when the system does not say
};

// An IPv4 TCP stream socket that child processes do not inherit; closed when
// the object goes. Failures are the system's description of the error with
// its code, the way the platform words it ("... (os error 10061)").
class TcpSocket {
 public:
  virtual ~TcpSocket() = default;
  // Connects to `address`:`port`, waiting at most `timeout`. A connection
  // that does not complete in time fails with the platform's timed-out error.
  virtual Fallible<void> connect(const Ipv4Address& address, std::uint16_t port,
                                 std::chrono::milliseconds timeout) = 0;
  // Connects this IPv4 socket to an IPv6 address, the way Winsock is asked to
  // when a caller hands it whatever the resolver answered first: the system
  // refuses the address family, and that refusal is the answer.
  virtual Fallible<void> connect_ipv6(const Ipv6Address& address, std::uint16_t port,
                                      std::chrono::milliseconds timeout) {
    (void)address, (void)port, (void)timeout;
    return failure("An address incompatible with the requested protocol was used.");
  }
  // Sends the socket's unicast traffic out through the interface with this
  // index whatever the routing table says (IP_UNICAST_IF at IPPROTO_IP, the
  // index in network byte order). A failure is the system's error
  // description; a platform without the option reports a failure, which
  // every caller tolerates by connecting unbound.
  virtual Fallible<void> bind_to_interface(std::uint32_t index) {
    (void)index;
    return failure("binding to an interface is not available on this socket");
  }
};

using OpenSocketResult = Fallible<std::unique_ptr<TcpSocket>>;

// One row of the system's IPv4 interface table.
struct InterfaceRow {
  std::uint32_t index = 0;
  bool connected = false;  // the interface is up
  std::string name;        // its name as the user sees it (UTF-8)
};

class Net {
 public:
  virtual ~Net() = default;

  // The IPv4 listeners in the order the system lists them; nothing when the
  // table cannot be read.
  virtual std::optional<std::vector<TcpListenerRow>> tcp_listeners() = 0;

  // A new IPv4 TCP socket, or the system's error description.
  virtual OpenSocketResult open_tcp_socket() = 0;

  // The IPv4 interface table in the system's order, read through the system's
  // own interface (states as values, not as words of the user's language).
  // Nothing where there is no such table or it cannot be read: the caller then
  // reads the command-line tool's table.
  virtual std::optional<std::vector<InterfaceRow>> ipv4_interfaces() { return std::nullopt; }
};

}  // namespace nimbolane::os
