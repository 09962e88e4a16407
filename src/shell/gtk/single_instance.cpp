/*
 * Lets one process per folder act as the primary and passes later launches to it over a Unix
 * socket. acquire takes a file lock to choose the primary: the winner binds the socket, and a
 * loser sends its arguments and working directory there as one line of JSON and comes back as
 * non-primary. On the primary, listen must follow, since it adds the GLib watch that accepts those
 * connections and hands each launch to the callback. Until then connections wait in the socket's
 * backlog. The destructor undoes all of this.
 */
#include "shell/single_instance.hpp"

#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>

namespace nimbolane::shell {
namespace {

bool make_address(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  // The terminating zero must fit as well: sun_path holds 108 bytes on Linux, so a path of 107
  // bytes passes and one of 108 is refused instead of truncated.
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
}

bool write_all(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::optional<SingleInstance> SingleInstance::acquire(const std::string& folder, const std::vector<std::string>& argv,
                                                      std::string* error) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  SingleInstance si;
  std::string lock_path = folder + "/instance.lock";
  si.socket_path_ = folder + "/instance.sock";
  si.lock_fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (si.lock_fd_ < 0) {
    *error = "cannot open " + lock_path + ": " + std::strerror(errno);
    return std::nullopt;
  }
  sockaddr_un addr{};
  if (!make_address(si.socket_path_, addr)) {
    *error = "instance socket path too long: " + si.socket_path_;
    return std::nullopt;
  }
  // The lock belongs to the open file, so the kernel drops it when the process dies. A lock file
  // left on disk therefore blocks nobody.
  if (::flock(si.lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    // Another instance runs: hand it our launch and step aside.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      char cwd[4096] = {};
      if (::getcwd(cwd, sizeof cwd - 1) == nullptr) cwd[0] = '\0';
      nlohmann::json msg{{"argv", argv}, {"cwd", cwd}};
      write_all(fd, msg.dump() + "\n");
    }
    if (fd >= 0) ::close(fd);
    si.primary_ = false;
    return si;
  }
  si.primary_ = true;
  ::unlink(si.socket_path_.c_str());  // left over from a process that was killed
  si.listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (si.listen_fd_ < 0 || ::bind(si.listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(si.listen_fd_, 8) != 0) {
    *error = "cannot listen on " + si.socket_path_ + ": " + std::strerror(errno);
    return std::nullopt;
  }
  return si;
}

SingleInstance::SingleInstance(SingleInstance&& o) noexcept
    : primary_(o.primary_),
      lock_fd_(std::exchange(o.lock_fd_, -1)),
      listen_fd_(std::exchange(o.listen_fd_, -1)),
      socket_path_(std::move(o.socket_path_)),
      watch_(std::exchange(o.watch_, 0u)),
      cb_(std::move(o.cb_)) {}

SingleInstance::~SingleInstance() {
  if (watch_) g_source_remove(watch_);
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    ::unlink(socket_path_.c_str());
  }
  // Released last: once the lock is free, another process may bind a new socket at the same path,
  // and a later unlink would remove that one.
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

void SingleInstance::listen(OnSecond cb) {
  cb_ = std::move(cb);
  // The watch keeps the raw address of this object, so the object must stay where it is from here
  // on.
  watch_ = g_unix_fd_add(
      listen_fd_, G_IO_IN,
      [](gint fd, GIOCondition, gpointer self_ptr) -> gboolean {
        auto* self = static_cast<SingleInstance*>(self_ptr);
        int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return G_SOURCE_CONTINUE;
        // The launching process writes one short line and closes; bound the wait anyway.
        timeval tv{1, 0};
        ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::string line;
        char buf[4096];
        while (line.size() < (1u << 20)) {
          ssize_t n = ::read(c, buf, sizeof buf);
          if (n <= 0) break;
          line.append(buf, static_cast<size_t>(n));
          if (line.find('\n') != std::string::npos) break;
        }
        ::close(c);
        // With exceptions off, bad or cut-off JSON gives a discarded value that is not an object,
        // so the callback still runs, with empty argv and cwd.
        auto msg = nlohmann::json::parse(line, nullptr, false);
        std::vector<std::string> argv;
        std::string cwd;
        if (msg.is_object()) {
          if (msg.contains("argv") && msg["argv"].is_array())
            for (auto& a : msg["argv"])
              if (a.is_string()) argv.push_back(a.get<std::string>());
          if (msg.contains("cwd") && msg["cwd"].is_string()) cwd = msg["cwd"].get<std::string>();
        }
        if (self->cb_) self->cb_(std::move(argv), std::move(cwd));
        return G_SOURCE_CONTINUE;
      },
      this);
}

}  // namespace nimbolane::shell
