// The listener table and connecting with a time-out, against real sockets on
// loopback.
#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h: iphlpapi.h needs the socket types.
#include <iphlpapi.h>

#include <chrono>
#include <vector>

#include "os/win32/net.hpp"
#include "support.hpp"
#include "../support/fallible.hpp"

namespace nimbolane::os::win32 {
namespace {

using testing_support::failure_of;

using std::chrono::milliseconds;
using std::chrono::steady_clock;

Win32Net net;

// A listening socket of our own on an address, with the port the system gave it.
class Listener {
 public:
  explicit Listener(std::uint32_t address = INADDR_LOOPBACK, int backlog = SOMAXCONN) {
    // open_tcp_socket starts Winsock; the listener itself is plain Winsock.
    (void)net.open_tcp_socket();
    s_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = ::htonl(address);
    a.sin_port = 0;
    ::bind(s_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(s_, backlog);
    int len = sizeof a;
    ::getsockname(s_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ::ntohs(a.sin_port);
  }
  ~Listener() { close(); }
  // Resetting the handle makes a second call harmless, which matters because the destructor calls
  // this again after a test has closed the listener itself. The port number stays readable.
  void close() {
    if (s_ != INVALID_SOCKET) ::closesocket(s_);
    s_ = INVALID_SOCKET;
  }
  std::uint16_t port() const { return port_; }

 private:
  SOCKET s_ = INVALID_SOCKET;
  std::uint16_t port_ = 0;
};

// Inside this namespace the name hides Winsock's own function, which is why that one is written
// with a leading ::. ADD_FAILURE does not stop the test, so callers must check for null before
// using the result.
std::unique_ptr<TcpSocket> socket() {
  auto r = net.open_tcp_socket();
  if (!r) {
    ADD_FAILURE() << r.error();
    return nullptr;
  }
  return std::move(r.value());
}

// The pointer leads into the given vector and is valid only until that vector changes. The test
// below therefore finishes with both rows before it assigns a new table to the same variable.
const TcpListenerRow* find(const std::vector<TcpListenerRow>& rows, std::uint16_t port) {
  for (const auto& r : rows)
    if (r.local_port == port) return &r;
  return nullptr;
}

TEST(Win32Net, TheListenerTableShowsOurListenersWithAddressAndPortUntilTheyClose) {
  Listener loop(INADDR_LOOPBACK), any(INADDR_ANY);
  auto rows = net.tcp_listeners();
  ASSERT_TRUE(rows);
  const TcpListenerRow* a = find(*rows, loop.port());
  const TcpListenerRow* b = find(*rows, any.port());
  ASSERT_NE(a, nullptr) << "port " << loop.port();
  ASSERT_NE(b, nullptr) << "port " << any.port();
  EXPECT_EQ(a->local_address, (Ipv4Address{127, 0, 0, 1}));
  EXPECT_EQ(b->local_address, (Ipv4Address{0, 0, 0, 0}));

  std::uint16_t closed = loop.port();
  loop.close();
  rows = net.tcp_listeners();
  ASSERT_TRUE(rows);
  EXPECT_EQ(find(*rows, closed), nullptr);
}

TEST(Win32Net, TheListenerTableNamesTheOwningProcess) {
  NIMBOLANE_SKIP_UNDER_WINE("GetExtendedTcpTable lists every listener with owning pid 0");
  Listener l;
  auto rows = net.tcp_listeners();
  ASSERT_TRUE(rows);
  const TcpListenerRow* r = find(*rows, l.port());
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->owning_pid, ::GetCurrentProcessId());
}

TEST(Win32Net, ConnectReachesAListenerAndFailsFastOnAClosedPort) {
  Listener l;
  auto s = socket();
  ASSERT_TRUE(s);
  EXPECT_EQ(failure_of(s->connect(kIpv4Loopback, l.port(), milliseconds(5000))), std::nullopt);

  // The port is noted while the listener is open and tried again after it closes, so the second
  // attempt goes to an address that has just been shown to work.
  std::uint16_t closed = l.port();
  l.close();
  auto t = socket();
  ASSERT_TRUE(t);
  auto begin = steady_clock::now();
  auto refused = failure_of(t->connect(kIpv4Loopback, closed, milliseconds(5000)));
  ASSERT_TRUE(refused);
  // Windows itself retries a refused loopback connection for about two seconds.
  EXPECT_LT(steady_clock::now() - begin, std::chrono::seconds(4));
  EXPECT_NE(refused->find("(os error 10061)"), std::string::npos) << *refused;
}

TEST(Win32Net, AConnectionThatNeverCompletesTimesOutOnTime) {
  // A listener that never accepts: once its queue is full, further connection
  // attempts get no answer at all.
  Listener l(INADDR_LOOPBACK, 1);
  // Each connected socket is kept here because destroying it would give up its place, and the
  // queue might never fill.
  std::vector<std::unique_ptr<TcpSocket>> fillers;
  std::optional<std::string> outcome;
  milliseconds took{0};
  // The loop stops at the first attempt that fails, so outcome and took describe that attempt
  // alone. The number that succeed before it depends on the system, and 16 is the most that are
  // tried.
  for (int i = 0; i < 16; ++i) {
    auto s = socket();
    ASSERT_TRUE(s);
    auto begin = steady_clock::now();
    outcome = failure_of(s->connect(kIpv4Loopback, l.port(), milliseconds(300)));
    took = std::chrono::duration_cast<milliseconds>(steady_clock::now() - begin);
    fillers.push_back(std::move(s));
    if (outcome) break;
  }
  ASSERT_TRUE(outcome) << "the queue never filled";
  if (outcome->find("(os error 10061)") != std::string::npos)
    GTEST_SKIP() << "this system refuses connections to a full queue instead of ignoring them";
  EXPECT_NE(outcome->find("(os error 10060)"), std::string::npos) << *outcome;
  // The time-out is 300 ms. The lower bound shows that the attempt really waited, with 50 ms
  // allowed for timer inaccuracy, and the upper one that the system's own, much longer limit did
  // not apply.
  EXPECT_GE(took.count(), 250);
  EXPECT_LT(took.count(), 3000);
}

TEST(Win32Net, SocketsAreNotInheritedByChildren) {
  auto s = socket();
  ASSERT_TRUE(s);
  DWORD flags = 0;
  // The interface does not expose the handle, so the test needs the concrete type. A Winsock
  // socket can be queried like other kernel handles, hence the cast in the call below.
  auto* native = dynamic_cast<Win32TcpSocket*>(s.get());
  ASSERT_NE(native, nullptr);
  ASSERT_TRUE(::GetHandleInformation(reinterpret_cast<HANDLE>(native->native()), &flags));
  EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u);
}

// The index of an interface that is up: the loopback one, or the first other.
std::optional<std::uint32_t> interface_index(bool loopback) {
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buf(size);
  auto* list = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data());
  // Any error gives nullopt, including a list that does not fit into the 16 KiB buffer, and
  // callers treat that as having no such interface.
  if (::GetAdaptersAddresses(AF_INET, 0, nullptr, list, &size) != NO_ERROR) return std::nullopt;
  for (auto* a = list; a != nullptr; a = a->Next) {
    if (a->OperStatus != IfOperStatusUp) continue;
    bool is_loopback = a->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
    // An index of 0 names no IPv4 interface, so such an entry is passed over even when its type
    // fits.
    if (is_loopback == loopback && a->IfIndex != 0) return a->IfIndex;
  }
  return std::nullopt;
}

TEST(Win32Net, SocketsBindToARealInterfaceByItsIndex) {
  Listener l;
  auto lo = interface_index(true);
  if (!lo) GTEST_SKIP() << "no loopback interface listed";
  auto on_loopback = socket();
  ASSERT_TRUE(on_loopback);
  EXPECT_EQ(failure_of(on_loopback->bind_to_interface(*lo)), std::nullopt);
  // Binding alone could succeed with a wrong index, so a connection through the bound socket
  // confirms that the loopback interface was really chosen.
  EXPECT_EQ(failure_of(on_loopback->connect(kIpv4Loopback, l.port(), milliseconds(3000))), std::nullopt);

  // The index goes in network byte order; in any other the system would
  // not know the interface.
  if (auto other = interface_index(false)) {
    auto s = socket();
    ASSERT_TRUE(s);
    EXPECT_EQ(failure_of(s->bind_to_interface(*other)), std::nullopt);
  }
  auto bogus = socket();
  ASSERT_TRUE(bogus);
  auto refused = failure_of(bogus->bind_to_interface(0x7FFFFFF0u));
  if (!refused) NIMBOLANE_SKIP_UNDER_WINE("IP_UNICAST_IF accepts an index that names no interface");
  ASSERT_TRUE(refused);
  EXPECT_NE(refused->find("(os error"), std::string::npos) << *refused;
}

TEST(Win32Net, AnIpv6TargetIsRefusedByTheIpv4SocketAtOnce) {
  auto s = socket();
  ASSERT_TRUE(s);
  // All bytes zero except a last one of 1 is ::1, the IPv6 loopback address.
  Ipv6Address loop6{};
  loop6[15] = 1;
  auto begin = steady_clock::now();
  auto refused = failure_of(s->connect_ipv6(loop6, 443, milliseconds(5000)));
  ASSERT_TRUE(refused);
  EXPECT_LT(steady_clock::now() - begin, milliseconds(1000));
  // The text has no closing bracket, so it matches any code that begins with 100, such as 10047 or
  // 10061. The test requires a system error but does not fix which one.
  EXPECT_NE(refused->find("(os error 100"), std::string::npos) << *refused;
}

}  // namespace
}  // namespace nimbolane::os::win32
