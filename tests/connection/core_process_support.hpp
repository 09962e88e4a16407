#pragma once
// What the core-process tests share: the test core installed under a core's
// file name, the real process facilities with a private APPDATA and TEMP, and
// an application handle that records events.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "fakes/fake_os.hpp"
#include "os/os.hpp"
#include "shell/shell.hpp"
#include "support/basics.hpp"

namespace nimbolane::testing_support {

namespace fs = std::filesystem;

// The test core copied as `dir/name`: a copy, not a link, so that the image
// name the system reports is `name`.
inline std::string install_core(const fs::path& dir, const std::string& name) {
  fs::create_directories(dir);
  fs::path target = dir / name;
  // A copy that runs cannot be overwritten; it is the same program anyway.
  if (fs::exists(target)) return target.string();
  fs::copy_file(fs::path(NIMBOLANE_FIXTURES_DIR) / "testcore", target);
  fs::permissions(target, fs::perms::owner_all);
  return target.string();
}

// Windows tools are found by name on PATH; the stand-ins go first. Call before
// starting any thread of the test.
inline void devhost_first_on_path() {
  std::string dir = NIMBOLANE_DEVHOST_DIR;
  const char* path = std::getenv("PATH");
  std::string current = path ? path : "";
  if (current.rfind(dir + ":", 0) == 0) return;
  ::setenv("PATH", (dir + ":" + current).c_str(), 1);
}

// The real process facilities and runner, with APPDATA and TEMP of our own.
struct RealOs {
  fakes::FakeEnvironment env;
  fakes::FakeKnownFolders folders;
  os::Os os;
  RealOs(const fs::path& appdata, const fs::path& temp) : os(os::system()) {
    env.vars["APPDATA"] = appdata.string();
    folders.roaming = appdata.string();
    // The private folder beside the roaming one, in the test's own space.
    folders.private_state = (appdata.parent_path() / "Private").string();
    folders.temp = temp.string();
    os.env = &env;
    os.folders = &folders;
  }
};

struct Event {
  std::string name;
  shell::Json payload;
};

class RecordingApp : public shell::AppHandle {
 public:
  void emit(const std::string& event, const shell::Json& payload) override {
    std::lock_guard lk(mu_);
    events_.push_back({event, payload});
    cv_.notify_all();
  }
  bool show_window(const std::string&) override { return true; }
  bool hide_window(const std::string&) override { return true; }
  bool focus_window(const std::string&) override { return true; }
  bool unminimize_window(const std::string&) override { return true; }
  [[noreturn]] void exit(int) override { std::abort(); }

  // Waits until `count` events have arrived; false on time-out.
  bool wait_for(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return events_.size() >= count; });
  }
  std::vector<Event> events() {
    std::lock_guard lk(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
};

}  // namespace nimbolane::testing_support
