/*
 * Lets one process per folder be the primary and passes later launches on to it. An exclusive file
 * lock decides who is primary; the loser sends its arguments and working directory as one line of
 * JSON over a Unix socket and gets back a non-primary object. The primary binds that socket while
 * acquiring, and a background thread started by listen() accepts connections, gathers each line
 * and calls the callback. Destruction wakes and joins that thread before it releases the socket
 * and finally the lock.
 */
#include "os/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

namespace nimbolane::os {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kMaxMessage = 1u << 20;
// Launches that have connected and not yet spoken; more wait in the backlog.
constexpr size_t kMaxPending = 16;

bool make_address(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  // The terminating zero must fit as well, so a path as long as sun_path is already refused.
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
}

bool write_all(int fd, const std::string& s) {
  size_t off = 0;
  // write may take only part of the data, so the loop resumes at the first unsent byte.
  while (off < s.size()) {
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// Makes a single attempt and reports nothing, so the caller cannot tell whether the message
// arrived.
void hand_over(const sockaddr_un& addr, const std::vector<std::string>& argv) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
    char cwd[4096] = {};
    if (::getcwd(cwd, sizeof cwd - 1) == nullptr) cwd[0] = '\0';
    nlohmann::json msg{{"argv", argv}, {"cwd", cwd}};
    // Arguments are whatever bytes the launch was given.
    write_all(fd, msg.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
  }
  ::close(fd);
}

// Parsing does not throw, and input that is not an object still reaches the callback, with empty
// arguments and folder.
void deliver(const std::string& line, const SingleInstance::OnSecond& cb) {
  auto msg = nlohmann::json::parse(line, nullptr, false);
  std::vector<std::string> argv;
  std::string cwd;
  if (msg.is_object()) {
    if (msg.contains("argv") && msg["argv"].is_array())
      for (auto& a : msg["argv"])
        if (a.is_string()) argv.push_back(a.get<std::string>());
    if (msg.contains("cwd") && msg["cwd"].is_string()) cwd = msg["cwd"].get<std::string>();
  }
  if (cb) cb(std::move(argv), std::move(cwd));
}

}  // namespace

struct SingleInstance::Listener {
  // A byte written to this pipe ends run(), which may otherwise sleep in poll without limit.
  int wake_read = -1, wake_write = -1;
  std::thread thread;

  struct Pending {
    int fd;
    Clock::time_point deadline;
    std::string line;
  };

  // Reads every connection at once, each against its own deadline, so that
  // one that never speaks holds up neither the others nor anybody's loop.
  void run(int listen_fd, std::chrono::milliseconds timeout, const OnSecond& cb) {
    std::vector<Pending> pending;
    while (true) {
      std::vector<pollfd> fds{{wake_read, POLLIN, 0}, {listen_fd, POLLIN, 0}};
      // The listening entry stays in place with no events requested, so pending[i] is at fds[i +
      // 2] whether or not there is room.
      if (pending.size() >= kMaxPending) fds[1].events = 0;
      for (auto& p : pending) fds.push_back({p.fd, POLLIN, 0});
      // With nothing pending, poll waits indefinitely. Otherwise the nearest deadline decides:
      // with 1500 ms and 400 ms left, it waits 400 ms.
      int wait_ms = -1;
      auto now = Clock::now();
      for (auto& p : pending) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(p.deadline - now).count();
        int ms = static_cast<int>(std::max<long long>(0, std::min<long long>(left, 60000)));
        wait_ms = wait_ms < 0 ? ms : std::min(wait_ms, ms);
      }
      bool failed = ::poll(fds.data(), fds.size(), wait_ms) < 0 && errno != EINTR;
      if (failed || fds[0].revents != 0) {
        for (auto& p : pending) ::close(p.fd);
        return;
      }
      now = Clock::now();
      // Runs backwards so that erasing an entry shifts only those already handled, and the lower
      // indices still match fds.
      for (size_t i = pending.size(); i-- > 0;) {
        Pending& p = pending[i];
        bool done = false;
        if (fds[i + 2].revents != 0) {
          char buf[4096];
          ssize_t n = ::read(p.fd, buf, sizeof buf);
          if (n <= 0) {
            done = true;
          } else {
            p.line.append(buf, static_cast<size_t>(n));
            // A message ends at its newline, at the size limit or, above, when the sender closes.
            done = p.line.find('\n') != std::string::npos || p.line.size() >= kMaxMessage;
          }
        }
        if (done) {
          ::close(p.fd);
          // The line is moved out first because erase invalidates `p`. The callback then runs on
          // this thread, and no connection is served until it returns.
          std::string line = std::move(p.line);
          pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(i));
          deliver(line, cb);
        } else if (now >= p.deadline) {
          ::close(p.fd);
          pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(i));
        }
      }
      // Accepting comes after the loop above, since a new connection has no entry in fds until the
      // next round.
      if (fds[1].revents & POLLIN) {
        int c = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (c >= 0) pending.push_back({c, Clock::now() + timeout, {}});
      }
    }
  }
};

Fallible<std::unique_ptr<SingleInstance>> SingleInstance::acquire(const std::string& folder,
                                                                  const std::vector<std::string>& argv,
                                                                  Options options) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  std::unique_ptr<SingleInstance> si(new SingleInstance());
  si->options_ = options;
  std::string lock_path = folder + "/instance.lock";
  si->socket_path_ = folder + "/instance.sock";
  // A flock belongs to the open file, so a child that inherited the descriptor would keep the lock
  // after this process ended; close-on-exec prevents that.
  si->lock_fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (si->lock_fd_ < 0) return failure("cannot open " + lock_path + ": " + std::strerror(errno));
  sockaddr_un addr{};
  if (!make_address(si->socket_path_, addr)) return failure("instance socket path too long: " + si->socket_path_);
  auto deadline = Clock::now() + options.wait_for_guard;
  // The kernel drops the lock when its holder dies, so a leftover lock file blocks nobody. A
  // wait_for_guard of zero means a single attempt.
  while (::flock(si->lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    if (Clock::now() >= deadline) {
      // Another instance runs: hand it our launch and step aside.
      hand_over(addr, argv);
      si->primary_ = false;
      return si;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Only the lock's holder may remove the socket file; without the lock this could cut off a
  // running primary.
  si->primary_ = true;
  ::unlink(si->socket_path_.c_str());  // left over from a process that was killed
  si->listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (si->listen_fd_ < 0 || ::bind(si->listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(si->listen_fd_, 8) != 0)
    return failure("cannot listen on " + si->socket_path_ + ": " + std::strerror(errno));
  return si;
}

// Must not run on the listener's own thread, for instance from the callback, because a thread
// cannot join itself.
SingleInstance::~SingleInstance() {
  if (listener_) {
    char b = 0;
    while (::write(listener_->wake_write, &b, 1) < 0 && errno == EINTR) {
    }
    if (listener_->thread.joinable()) listener_->thread.join();
    ::close(listener_->wake_read);
    ::close(listener_->wake_write);
  }
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    ::unlink(socket_path_.c_str());
  }
  // The lock goes last: released earlier, it would let a new primary bind its socket, which the
  // unlink above would then delete.
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

void SingleInstance::listen(OnSecond cb) {
  // Does nothing without a listening socket or on a second call. Launches that connect before the
  // first call wait in the socket's backlog.
  if (listen_fd_ < 0 || listener_) return;
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return;
  listener_ = std::make_unique<Listener>();
  listener_->wake_read = pipe_fds[0];
  listener_->wake_write = pipe_fds[1];
  Listener* l = listener_.get();
  int fd = listen_fd_;
  auto timeout = options_.read_timeout;
  // The thread gets copies and the Listener pointer, not `this`; the pointer stays valid because
  // the destructor joins before the Listener is freed.
  l->thread = std::thread([l, fd, timeout, cb = std::move(cb)] { l->run(fd, timeout, cb); });
}

}  // namespace nimbolane::os
