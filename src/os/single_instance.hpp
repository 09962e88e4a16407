#pragma once
// One running instance per user. On the development host: a lock file held
// for the life of the process and a local socket on which the running
// instance hears later launches; it works without a session bus, and after a
// crash the next launch becomes primary. (Windows: a named mutex and a
// message window, in its shell.)
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fallible.hpp"

namespace nimbolane::os {

class SingleInstance {
 public:
  using OnSecond = std::function<void(std::vector<std::string> argv, std::string cwd)>;

  struct Options {
    // While another instance holds the guard, keep trying this long before
    // handing the launch over to it.
    std::chrono::milliseconds wait_for_guard{0};
    // How long a later launch may take to say what it wants; a connection
    // that says nothing in that time is dropped.
    std::chrono::milliseconds read_timeout{5000};
  };

  // The guard in `folder`. When another instance holds it (after the wait),
  // the launch has been handed to that instance, `primary()` is false and
  // the caller should exit.
  static Fallible<std::unique_ptr<SingleInstance>> acquire(const std::string& folder,
                                                           const std::vector<std::string>& argv, Options options);
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  bool primary() const { return primary_; }

  // Hears each later launch on a thread of its own and hands it to `cb` on
  // that thread, so that no caller's loop waits for a launch to speak. Call once.
  void listen(OnSecond cb);

  struct Listener;

 private:
  SingleInstance() = default;
  bool primary_ = false;
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  std::string socket_path_;
  Options options_;
  std::unique_ptr<Listener> listener_;
};

}  // namespace nimbolane::os
