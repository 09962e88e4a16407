#pragma once
// Real sockets on loopback for the tests: free ports, listeners held by the
// test process itself, and real child processes (the test core) that listen
// under a core's image name.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "connection/core_process_support.hpp"
#include "os/posix/net.hpp"
#include "os/posix/process.hpp"

namespace nimbolane::testing_support {

// A listening IPv4 socket of this process; closed when it goes.
class Listener {
 public:
  explicit Listener(std::uint32_t address = INADDR_LOOPBACK, std::uint16_t port = 0, int backlog = 16) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(address);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, backlog) != 0) {
      if (fd_ >= 0) ::close(fd_);
      throw std::runtime_error("cannot listen");
    }
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd_); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// A port nothing listens on right now, taken from below the system's range of
// ephemeral ports (32768 and up): a port of that range, the system's choice
// for port 0, can be taken between the pick and the program's own bind by the
// local end of any outgoing connection of the tests running beside this one.
// Each test process walks the range from its own place, so that two processes
// seldom try the same port; the fixed ports of the build (18xxx) lie below it.
inline std::uint16_t free_port() {
  constexpr unsigned kFirst = 20001, kCount = 12000;
  static std::atomic<unsigned> next{static_cast<unsigned>(::getpid()) * 7919u};
  for (unsigned tries = 0; tries < kCount; ++tries) {
    auto port = static_cast<std::uint16_t>(kFirst + next.fetch_add(1) % kCount);
    try {
      return Listener(INADDR_LOOPBACK, port).port();
    } catch (const std::runtime_error&) {
      // Taken: the next one.
    }
  }
  return Listener().port();
}

// A real child process, ended when the object goes; its output goes to
// `log` when given, to the test's own streams otherwise.
class ChildProgram {
 public:
  ChildProgram(const std::string& program, std::vector<std::string> args,
               std::vector<std::pair<std::string, std::string>> env = {}, const std::string& log = "") {
    os::SpawnRequest r;
    r.program = program;
    r.args = std::move(args);
    r.extra_env = std::move(env);
    if (!log.empty()) {
      auto f = procs_.create_output_file(log);
      if (!f) throw std::runtime_error(log + ": " + f.error());
      log_ = std::move(f.value());
      r.stdout_file = r.stderr_file = log_.get();
    }
    auto s = procs_.spawn_hidden(r);
    if (!s) throw std::runtime_error(program + ": " + s.error());
    child_ = std::move(s.value());
  }
  ~ChildProgram() {
    procs_.terminate(child_->pid(), 1, std::chrono::milliseconds(3000));
    child_->wait();
  }
  ChildProgram(const ChildProgram&) = delete;
  ChildProgram& operator=(const ChildProgram&) = delete;
  std::uint32_t pid() const { return child_->pid(); }

 private:
  os::posix::PosixProcesses procs_;
  std::unique_ptr<os::OutputFile> log_;
  std::unique_ptr<os::ChildProcess> child_;
};

// The test core under `name` in `dir`, with `args`.
class ChildCore : public ChildProgram {
 public:
  ChildCore(const fs::path& dir, const std::string& name, std::vector<std::string> args)
      : ChildProgram(install_core(dir, name), std::move(args)) {}
};

// Waits until `port` has an IPv4 listener owned by `pid`.
inline bool owned_by(std::uint16_t port, std::uint32_t pid, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  os::posix::PosixNet net;
  return eventually(
      [&] {
        auto rows = net.tcp_listeners();
        if (!rows) return false;
        for (auto& r : *rows)
          if (r.local_port == port && r.owning_pid == pid) return true;
        return false;
      },
      limit);
}

// A core listening on `port` under `name`: the test core with --listen.
inline std::unique_ptr<ChildCore> listening_core(const fs::path& dir, const std::string& name, std::uint16_t port) {
  auto core = std::make_unique<ChildCore>(dir, name, std::vector<std::string>{"--listen", std::to_string(port)});
  EXPECT_TRUE(owned_by(port, core->pid())) << name << " never listened on " << port;
  return core;
}

}  // namespace nimbolane::testing_support
