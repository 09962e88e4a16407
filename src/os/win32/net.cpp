// IPv4 listeners through GetExtendedTcpTable (AF_INET,
// TCP_TABLE_OWNER_PID_LISTENER) and Winsock sockets that connect with a
// time-out: non-blocking connect, then select on writability and errors.
#include "os/win32/net.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h: iphlpapi.h needs the socket types.
#include <iphlpapi.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "os/win32/win32.hpp"

namespace nimbolane::os::win32 {
namespace {

// Winsock is started once for the process and never cleaned up: sockets are
// used until the very end.
bool winsock_ready() {
  static bool ready = [] {
    WSADATA data{};
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ready;
}

std::string wsa_error(int code) { return error_text(static_cast<DWORD>(code)); }

// The header spells the request as an unsigned value; ioctlsocket takes a long.
const long kSetNonBlocking = static_cast<long>(FIONBIO);

// IP_UNICAST_IF at level IPPROTO_IP (ws2ipdef.h).
constexpr int kIpUnicastIf = 31;

}  // namespace

Win32TcpSocket::~Win32TcpSocket() { ::closesocket(s_); }

Fallible<void> Win32TcpSocket::connect(const Ipv4Address& address, std::uint16_t port,
                                                   std::chrono::milliseconds timeout) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = ::htons(port);
  std::memcpy(&to.sin_addr.s_addr, address.data(), address.size());
  return connect_to(reinterpret_cast<const sockaddr*>(&to), sizeof to, timeout);
}

Fallible<void> Win32TcpSocket::connect_ipv6(const Ipv6Address& address, std::uint16_t port,
                                                        std::chrono::milliseconds timeout) {
  // Asked of an IPv4 socket on purpose: Winsock's refusal is the answer.
  sockaddr_in6 to{};
  to.sin6_family = AF_INET6;
  to.sin6_port = ::htons(port);
  std::memcpy(&to.sin6_addr, address.data(), address.size());
  return connect_to(reinterpret_cast<const sockaddr*>(&to), sizeof to, timeout);
}

Fallible<void> Win32TcpSocket::bind_to_interface(std::uint32_t index) {
  // IP_UNICAST_IF takes the index in network byte order for IPv4 sockets.
  DWORD value = ::htonl(index);
  if (::setsockopt(s_, IPPROTO_IP, kIpUnicastIf, reinterpret_cast<const char*>(&value), sizeof value) != 0)
    return failure(wsa_error(::WSAGetLastError()));
  return {};
}

Fallible<void> Win32TcpSocket::connect_to(const sockaddr* to, int size, std::chrono::milliseconds timeout) {
  u_long nonblocking = 1;
  if (::ioctlsocket(s_, kSetNonBlocking, &nonblocking) != 0) return failure(wsa_error(::WSAGetLastError()));
  Fallible<void> result;
  if (::connect(s_, to, size) != 0) {
    int e = ::WSAGetLastError();
    if (e != WSAEWOULDBLOCK) {
      result = failure(wsa_error(e));
    } else {
      // A refused connection shows in the error set, a made one in the write set.
      fd_set writable, failed;
      FD_ZERO(&writable);
      FD_ZERO(&failed);
      FD_SET(s_, &writable);
      FD_SET(s_, &failed);
      long long ms = std::max<long long>(timeout.count(), 0);
      timeval tv{static_cast<long>(ms / 1000), static_cast<long>((ms % 1000) * 1000)};
      int ready = ::select(0, nullptr, &writable, &failed, &tv);
      if (ready == SOCKET_ERROR) {
        result = failure(wsa_error(::WSAGetLastError()));
      } else if (ready == 0) {
        result = failure(wsa_error(WSAETIMEDOUT));
      } else {
        int error = 0;
        int len = sizeof error;
        if (::getsockopt(s_, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &len) != 0)
          result = failure(wsa_error(::WSAGetLastError()));
        else if (error != 0)
          result = failure(wsa_error(error));
        else if (FD_ISSET(s_, &failed))
          result = failure(wsa_error(WSAECONNREFUSED));
      }
    }
  }
  // Back to blocking, as a caller expects of a freshly connected socket.
  u_long blocking = 0;
  ::ioctlsocket(s_, kSetNonBlocking, &blocking);
  return result;
}

std::optional<std::vector<InterfaceRow>> Win32Net::ipv4_interfaces() {
  const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buf;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  // The table can grow between the two calls: a few tries, then give up.
  for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buf.assign(size, 0);
    rc = ::GetAdaptersAddresses(AF_INET, flags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  if (rc == ERROR_NO_DATA) return std::vector<InterfaceRow>{};
  if (rc != NO_ERROR) return std::nullopt;
  std::vector<InterfaceRow> rows;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a != nullptr; a = a->Next) {
    InterfaceRow row;
    row.index = a->IfIndex;
    row.connected = a->OperStatus == IfOperStatusUp;
    row.name = a->FriendlyName ? narrow(a->FriendlyName) : std::string();
    rows.push_back(std::move(row));
  }
  return rows;
}

std::optional<std::vector<TcpListenerRow>> Win32Net::tcp_listeners() {
  std::vector<unsigned char> buf;
  DWORD size = 0;
  DWORD rc = ERROR_INSUFFICIENT_BUFFER;
  // The table can grow between the size query and the read; a few rounds settle it.
  for (int attempt = 0; attempt < 8 && rc == ERROR_INSUFFICIENT_BUFFER; ++attempt) {
    buf.resize(std::max<DWORD>(size, sizeof(MIB_TCPTABLE_OWNER_PID)));
    size = static_cast<DWORD>(buf.size());
    rc = ::GetExtendedTcpTable(buf.data(), &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_LISTENER, 0);
  }
  if (rc != NO_ERROR) return std::nullopt;
  const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buf.data());
  std::vector<TcpListenerRow> rows;
  rows.reserve(table->dwNumEntries);
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    const MIB_TCPROW_OWNER_PID& r = table->table[i];
    TcpListenerRow row;
    // dwLocalAddr is in network byte order: its bytes in memory are the octets.
    std::memcpy(row.local_address.data(), &r.dwLocalAddr, row.local_address.size());
    // The port is the low 16 bits of dwLocalPort, in network byte order.
    row.local_port = ::ntohs(static_cast<u_short>(r.dwLocalPort & 0xFFFF));
    row.owning_pid = r.dwOwningPid;
    rows.push_back(row);
  }
  return rows;
}

OpenSocketResult Win32Net::open_tcp_socket() {
  if (!winsock_ready()) return failure(wsa_error(::WSAGetLastError()));
  // Not inheritable: a core started meanwhile must not keep our probe open.
  SOCKET s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return failure(wsa_error(::WSAGetLastError()));
  return std::unique_ptr<TcpSocket>(std::make_unique<Win32TcpSocket>(s));
}

}  // namespace nimbolane::os::win32
