#pragma once
// Development host: the listener table from /proc/net/tcp joined with the
// socket inodes in /proc/PID/fd, and real IPv4 sockets.
#include "os/net.hpp"

namespace nimbolane::os::posix {

class PosixNet final : public Net {
 public:
  std::optional<std::vector<TcpListenerRow>> tcp_listeners() override;
  OpenSocketResult open_tcp_socket() override;
};

// The rows of a /proc/net/tcp text that are in the listening state, in the
// text's order, with their socket inodes; the owners are not filled in.
struct ProcTcpRow {
  TcpListenerRow row;
  unsigned long long inode = 0;
};
std::vector<ProcTcpRow> parse_proc_net_tcp_listeners(const std::string& text);

}  // namespace nimbolane::os::posix
