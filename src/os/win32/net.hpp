#pragma once
// Windows networking facility: GetExtendedTcpTable and Winsock sockets.
#include <winsock2.h>

#include "os/net.hpp"

namespace nimbolane::os::win32 {

class Win32TcpSocket final : public TcpSocket {
 public:
  explicit Win32TcpSocket(SOCKET s) : s_(s) {}
  ~Win32TcpSocket() override;
  Win32TcpSocket(const Win32TcpSocket&) = delete;
  Win32TcpSocket& operator=(const Win32TcpSocket&) = delete;

  std::optional<std::string> connect(const Ipv4Address& address, std::uint16_t port,
                                     std::chrono::milliseconds timeout) override;
  SOCKET native() const { return s_; }

 private:
  SOCKET s_;
};

class Win32Net final : public Net {
 public:
  std::optional<std::vector<TcpListenerRow>> tcp_listeners() override;
  OpenSocketResult open_tcp_socket() override;
};

}  // namespace nimbolane::os::win32
