// Development host: IPv4 listeners with their owners and IPv4 sockets, made to
// answer the way GetExtendedTcpTable and a Winsock connect with a time-out do.
#include "os/posix/net.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

namespace nimbolane::os::posix {
namespace {

std::string os_error_text(int code) { return fmt::format("{} (os error {})", std::strerror(code), code); }

bool parse_hex(const std::string& s, unsigned long long& out) {
  if (s.empty() || s.size() > 16) return false;
  out = 0;
  for (char c : s) {
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else {
      return false;
    }
    out = out * 16 + digit;
  }
  return true;
}

bool parse_decimal(const std::string& s, unsigned long long& out) {
  if (s.empty() || s.size() > 19) return false;
  out = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + static_cast<unsigned long long>(c - '0');
  }
  return true;
}

// Inode of a descriptor's link text "socket:[12345]".
bool socket_inode(const char* link, unsigned long long& inode) {
  constexpr std::string_view kPrefix = "socket:[";
  std::string_view text(link);
  if (text.size() <= kPrefix.size() + 1 || text.substr(0, kPrefix.size()) != kPrefix || text.back() != ']') return false;
  return parse_decimal(std::string(text.substr(kPrefix.size(), text.size() - kPrefix.size() - 1)), inode);
}

// For every wanted inode, the lowest process id holding a descriptor on it.
// A listening socket inherited across fork is held by several processes;
// Windows names the one that created it, which is as a rule the oldest.
void find_owners(std::map<unsigned long long, std::uint32_t>& owners) {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return;
  while (dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || pid <= 0) continue;
    std::string fd_dir = fmt::format("/proc/{}/fd", pid);
    DIR* fds = ::opendir(fd_dir.c_str());
    if (fds == nullptr) continue;  // gone, or not ours to look at
    int dir_fd = ::dirfd(fds);
    while (dirent* fd = ::readdir(fds)) {
      if (fd->d_name[0] == '.') continue;
      char link[64];
      ssize_t n = ::readlinkat(dir_fd, fd->d_name, link, sizeof link - 1);
      if (n <= 0) continue;
      link[n] = '\0';
      unsigned long long inode = 0;
      if (!socket_inode(link, inode)) continue;
      auto it = owners.find(inode);
      if (it == owners.end()) continue;
      auto id = static_cast<std::uint32_t>(pid);
      if (it->second == 0 || id < it->second) it->second = id;
    }
    ::closedir(fds);
  }
  ::closedir(proc);
}

class PosixTcpSocket final : public TcpSocket {
 public:
  explicit PosixTcpSocket(int fd) : fd_(fd) {}
  ~PosixTcpSocket() override { ::close(fd_); }
  PosixTcpSocket(const PosixTcpSocket&) = delete;
  PosixTcpSocket& operator=(const PosixTcpSocket&) = delete;

  Fallible<void> connect(const Ipv4Address& address, std::uint16_t port,
                                     std::chrono::milliseconds timeout) override {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    std::memcpy(&to.sin_addr.s_addr, address.data(), address.size());

    int flags = ::fcntl(fd_, F_GETFL);
    if (flags < 0 || ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK) < 0) return failure(os_error_text(errno));
    auto result = connect_nonblocking(to, timeout);
    // Back to blocking, as the caller would expect of a freshly connected socket.
    ::fcntl(fd_, F_SETFL, flags);
    return result;
  }

  Fallible<void> connect_ipv6(const Ipv6Address& address, std::uint16_t port,
                                          std::chrono::milliseconds timeout) override {
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(port);
    std::memcpy(&to.sin6_addr, address.data(), address.size());
    int flags = ::fcntl(fd_, F_GETFL);
    if (flags < 0 || ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK) < 0) return failure(os_error_text(errno));
    auto result = connect_nonblocking(&to, sizeof to, timeout);
    ::fcntl(fd_, F_SETFL, flags);
    return result;
  }

  // Linux has no IP_UNICAST_IF; SO_BINDTOIFINDEX is its nearest kin: it takes
  // an interface index too (in host byte order) and makes the socket's
  // traffic leave through that interface whatever the routes say. Indexes
  // come from the emulated adapter table, so on this host they rarely name a
  // real interface: the binding then fails with ENODEV, which the callers
  // tolerate by connecting unbound, as they do on Windows. The kernel takes
  // an index that names nothing and only fails the later connect, so the
  // index is checked first and an unknown one refused here.
  Fallible<void> bind_to_interface(std::uint32_t index) override {
    char name[IF_NAMESIZE] = {};
    if (index > static_cast<std::uint32_t>(INT32_MAX) || ::if_indextoname(index, name) == nullptr)
      return failure(os_error_text(ENODEV));
    int value = static_cast<int>(index);
    if (::setsockopt(fd_, SOL_SOCKET, SO_BINDTOIFINDEX, &value, sizeof value) != 0) return failure(os_error_text(errno));
    return {};
  }

 private:
  Fallible<void> connect_nonblocking(const sockaddr_in& to, std::chrono::milliseconds timeout) {
    return connect_nonblocking(&to, sizeof to, timeout);
  }
  template <typename Address>
  Fallible<void> connect_nonblocking(const Address* to, socklen_t size, std::chrono::milliseconds timeout) {
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(to), size) == 0) return {};
    if (errno != EINPROGRESS && errno != EINTR) return failure(os_error_text(errno));

    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() < 0) left = std::chrono::milliseconds(0);
      pollfd p{fd_, POLLOUT, 0};
      int ready = ::poll(&p, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return failure(os_error_text(errno));
      if (ready == 0) return failure(os_error_text(ETIMEDOUT));
      break;
    }
    int error = 0;
    socklen_t len = sizeof error;
    if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &len) != 0) return failure(os_error_text(errno));
    if (error != 0) return failure(os_error_text(error));
    return {};
  }

  int fd_;
};

}  // namespace

std::vector<ProcTcpRow> parse_proc_net_tcp_listeners(const std::string& text) {
  constexpr const char* kListenState = "0A";
  std::vector<ProcTcpRow> rows;
  std::istringstream lines(text);
  std::string line;
  std::getline(lines, line);  // the heading
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::vector<std::string> f{std::istream_iterator<std::string>(fields), std::istream_iterator<std::string>()};
    // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode ...
    if (f.size() < 10 || f[3] != kListenState) continue;
    auto colon = f[1].find(':');
    if (colon != 8) continue;
    unsigned long long address = 0, port = 0, inode = 0;
    if (!parse_hex(f[1].substr(0, colon), address) || !parse_hex(f[1].substr(colon + 1), port) || port > 0xFFFF ||
        !parse_decimal(f[9], inode))
      continue;
    ProcTcpRow r;
    // The kernel prints the address as the 32-bit number in this machine's
    // byte order; its bytes in memory are the octets in network order.
    auto raw = static_cast<std::uint32_t>(address);
    std::memcpy(r.row.local_address.data(), &raw, sizeof raw);
    r.row.local_port = static_cast<std::uint16_t>(port);
    r.inode = inode;
    rows.push_back(r);
  }
  return rows;
}

std::optional<std::vector<TcpListenerRow>> PosixNet::tcp_listeners() {
  std::ifstream in("/proc/net/tcp", std::ios::binary);
  if (!in) return std::nullopt;
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return std::nullopt;

  std::vector<ProcTcpRow> rows = parse_proc_net_tcp_listeners(text);
  std::map<unsigned long long, std::uint32_t> owners;
  for (auto& r : rows) owners[r.inode] = 0;
  if (!owners.empty()) find_owners(owners);

  std::vector<TcpListenerRow> out;
  out.reserve(rows.size());
  for (auto& r : rows) {
    r.row.owning_pid = owners[r.inode];
    out.push_back(r.row);
  }
  return out;
}

OpenSocketResult PosixNet::open_tcp_socket() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return failure(os_error_text(errno));
  return std::unique_ptr<TcpSocket>(std::make_unique<PosixTcpSocket>(fd));
}

}  // namespace nimbolane::os::posix
