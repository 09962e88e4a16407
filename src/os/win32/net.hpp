/*
 * Lists IPv4 listeners and interfaces and hands out TCP sockets that close themselves; Winsock is
 * started by the first request for a socket, and both kinds of connect end in one routine that
 * waits with select.
 */
#pragma once
// Windows networking facility: GetExtendedTcpTable and Winsock sockets.
#include <winsock2.h>

#include "os/net.hpp"

namespace nimbolane::os::win32 {

class Win32TcpSocket final : public TcpSocket {
 public:
  // Takes ownership of `s`: the destructor closes it, so a copy would close it twice.
  explicit Win32TcpSocket(SOCKET s) : s_(s) {}
  ~Win32TcpSocket() override;
  Win32TcpSocket(const Win32TcpSocket&) = delete;
  Win32TcpSocket& operator=(const Win32TcpSocket&) = delete;

  Fallible<void> connect(const Ipv4Address& address, std::uint16_t port,
                                     std::chrono::milliseconds timeout) override;
  Fallible<void> connect_ipv6(const Ipv6Address& address, std::uint16_t port,
                                          std::chrono::milliseconds timeout) override;
  Fallible<void> bind_to_interface(std::uint32_t index) override;
  SOCKET native() const { return s_; }

 private:
  // A negative timeout counts as zero; 1500 ms becomes 1 s and 500000 us for select. The socket is
  // blocking again once the attempt ends, failed or not.
  Fallible<void> connect_to(const sockaddr* to, int size, std::chrono::milliseconds timeout);
  SOCKET s_;
};

class Win32Net final : public Net {
 public:
  // No value means the table could not be read; an empty list means nothing listens.
  std::optional<std::vector<TcpListenerRow>> tcp_listeners() override;
  OpenSocketResult open_tcp_socket() override;
  // GetAdaptersAddresses: an interface is connected when its operational status is up.
  std::optional<std::vector<InterfaceRow>> ipv4_interfaces() override;
};

}  // namespace nimbolane::os::win32
