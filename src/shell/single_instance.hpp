#pragma once
// One running instance per user: a lock file held for the life of the process
// and a local socket on which the running instance hears later launches.
// Works without a session bus; after a crash the next launch becomes primary.
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace nimbolane::shell {

class SingleInstance {
 public:
  using OnSecond = std::function<void(std::vector<std::string> argv, std::string cwd)>;

  // True when this process is the primary instance. Otherwise the launch has
  // been handed to the primary instance and the caller should exit.
  static std::optional<SingleInstance> acquire(const std::string& folder, const std::vector<std::string>& argv,
                                               std::string* error);
  SingleInstance(SingleInstance&& o) noexcept;
  SingleInstance& operator=(SingleInstance&&) = delete;
  ~SingleInstance();

  // Delivers each later launch to `cb` on the GLib main loop.
  void listen(OnSecond cb);
  bool primary() const { return primary_; }

 private:
  SingleInstance() = default;
  bool primary_ = false;
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  std::string socket_path_;
  unsigned watch_ = 0;
  OnSecond cb_;
};

}  // namespace nimbolane::shell
