// The development host's listener table and sockets against real sockets and
// real processes on loopback.
#include "os/posix/net.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <chrono>

#include "connection/loopback_support.hpp"
#include "support/fallible.hpp"

namespace nimbolane::os {
namespace {

using namespace nimbolane::testing_support;
using std::chrono::milliseconds;

// Shared by the helpers and the cases below.
posix::PosixNet net;

// The table covers the whole machine, so the cases look only at the port they opened; other
// programs' listeners would upset their counts.
std::vector<TcpListenerRow> rows_on(std::uint16_t port) {
  auto rows = net.tcp_listeners();
  // EXPECT rather than ASSERT, which cannot be used in a function that returns a value. After a
  // failed read the result is empty and the case is already marked as failed.
  EXPECT_TRUE(rows.has_value());
  std::vector<TcpListenerRow> out;
  if (rows)
    std::copy_if(rows->begin(), rows->end(), std::back_inserter(out),
                 [&](const TcpListenerRow& r) { return r.local_port == port; });
  return out;
}

// nullopt means connected, otherwise the error text. The "socket: " prefix tells a socket that
// could not be opened from a connection that failed.
std::optional<std::string> connect_to(std::uint16_t port, milliseconds timeout,
                                      const Ipv4Address& address = kIpv4Loopback) {
  auto s = net.open_tcp_socket();
  if (!s) return "socket: " + s.error();
  return failure_of(s.value()->connect(address, port, timeout));
}

TEST(ProcNetTcp, ListeningRowsWithTheirOctetsPortsAndInodes) {
  // Addresses as the kernel prints them on this machine: the 32-bit number in
  // host byte order, so the bytes of 127.0.0.1 read backwards on little-endian.
  std::uint32_t loop = 0, any = 0, lan = 0;
  const std::uint8_t loop_octets[4] = {127, 0, 0, 1}, lan_octets[4] = {192, 168, 1, 20};
  std::memcpy(&loop, loop_octets, 4);
  std::memcpy(&lan, lan_octets, 4);
  auto hex = [](std::uint32_t v) { return fmt::format("{:08X}", v); };
  // Ports are plain hexadecimal, not byte-swapped: 2A38 is 10808, 0050 is 80 and 1F91 is 8081.
  // State 0A is listening. The last two lines cannot be parsed and must be skipped without costing
  // the rows before them.
  std::string text =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n" +
      fmt::format("   0: {}:2A38 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 51234 1 "
                  "0000000000000000 100 0 0 10 0\n",
                  hex(loop)) +
      fmt::format("   1: {}:0050 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 777 1\n",
                  hex(any)) +
      // An established connection and a closing one are not listeners.
      fmt::format("   2: {}:2A38 {}:D431 01 00000000:00000000 00:00000000 00000000     0        0 999 1\n", hex(loop),
                  hex(loop)) +
      fmt::format("   3: {}:1F90 00000000:0000 06 00000000:00000000 00:00000000 00000000     0        0 0 1\n",
                  hex(lan)) +
      fmt::format("   4: {}:1F91 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 4242 1\n",
                  hex(lan)) +
      "   5: garbage\n"
      "   6: 0100007F:ZZZZ 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1 1\n";

  auto rows = posix::parse_proc_net_tcp_listeners(text);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].row.local_address, (Ipv4Address{127, 0, 0, 1}));
  EXPECT_EQ(rows[0].row.local_port, 10808);
  EXPECT_EQ(rows[0].inode, 51234u);
  EXPECT_EQ(rows[1].row.local_address, (Ipv4Address{0, 0, 0, 0}));
  EXPECT_EQ(rows[1].row.local_port, 80);
  EXPECT_EQ(rows[2].row.local_address, (Ipv4Address{192, 168, 1, 20}));
  EXPECT_EQ(rows[2].row.local_port, 8081);
  EXPECT_EQ(rows[2].inode, 4242u);
}

TEST(PosixNet, ListenersOfThisProcessCarryItsIdAndAddress) {
  Listener loop;
  Listener any(INADDR_ANY);
  auto own = static_cast<std::uint32_t>(::getpid());

  // Exactly one row: a listener must not be reported twice, or the port would seem to have two
  // owners.
  auto l = rows_on(loop.port());
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0].local_address, kIpv4Loopback);
  EXPECT_EQ(l[0].owning_pid, own);

  auto a = rows_on(any.port());
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].local_address, (Ipv4Address{0, 0, 0, 0}));
  EXPECT_EQ(a[0].owning_pid, own);
}

TEST(PosixNet, AListenerOfAChildProcessIsOwnedByTheChild) {
  TempDir dir;
  std::uint16_t port = free_port();
  auto core = listening_core(dir.path(), "xray.exe", port);
  auto rows = rows_on(port);
  ASSERT_EQ(rows.size(), 1u);
  // The owner is the process that holds the socket, not the one that started it.
  EXPECT_EQ(rows[0].owning_pid, core->pid());
}

TEST(PosixNet, ConnectionsAndIpv6ListenersAreNotInTheTable) {
  Listener server;
  ASSERT_EQ(connect_to(server.port(), milliseconds(500)), std::nullopt);
  // The accepted connection shares the port but is not listening.
  EXPECT_EQ(rows_on(server.port()).size(), 1u);

  int v6 = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(v6, 0);
  // Keeps the socket from also taking IPv4 traffic, so it is a pure IPv6 listener.
  int only = 1;
  ::setsockopt(v6, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  ASSERT_EQ(::bind(v6, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(v6, 4), 0);
  // The port was left at zero for the kernel to choose, so it has to be read back before the table
  // can be searched for it.
  socklen_t len = sizeof a;
  ::getsockname(v6, reinterpret_cast<sockaddr*>(&a), &len);
  EXPECT_TRUE(rows_on(ntohs(a.sin6_port)).empty());
  ::close(v6);
}

TEST(PosixNet, ConnectSucceedsOnAListenerAndIsRefusedAtOnceOnAClosedPort) {
  Listener server;
  EXPECT_EQ(connect_to(server.port(), milliseconds(500)), std::nullopt);

  std::uint16_t closed = free_port();
  // The limit below is half the timeout, so a connect that sat out its 2000 ms instead of
  // reporting the refusal would fail.
  auto start = std::chrono::steady_clock::now();
  auto refused = connect_to(closed, milliseconds(2000));
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(1000));
  EXPECT_EQ(refused, "Connection refused (os error 111)");
}

TEST(PosixNet, ConnectGivesUpAfterItsTimeout) {
  // A listener that never accepts, with a full queue, drops further handshakes.
  Listener full(INADDR_LOOPBACK, 0, 0);
  // Holds the connected sockets open, so that they keep their places in the queue while the timed
  // attempt runs.
  std::vector<std::unique_ptr<TcpSocket>> queued;
  // How many connections fit despite a backlog of 0 is up to the kernel, so the loop goes on until
  // one attempt fails, which shows that the queue is full, or until four are in.
  for (int i = 0; i < 4; ++i) {
    auto s = net.open_tcp_socket();
    auto& sock = s.value();
    if (!sock->connect(kIpv4Loopback, full.port(), milliseconds(200))) break;
    queued.push_back(std::move(sock));
  }
  auto start = std::chrono::steady_clock::now();
  auto r = connect_to(full.port(), milliseconds(300));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r, "Connection timed out (os error 110)");
  // The lower bound allows 10 ms for timer rounding and shows that the full wait was used. The
  // upper one shows that the caller's 300 ms ended it, not the kernel's own, much longer,
  // handshake retries.
  EXPECT_GE(took, milliseconds(290));
  EXPECT_LT(took, milliseconds(1500));
}

}  // namespace
}  // namespace nimbolane::os
