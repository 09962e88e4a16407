#pragma once
// What the core-process tests share: private folders, the test core installed
// under a core's file name, the real process facilities with a private
// APPDATA and TEMP, and an application handle that records events.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_os.hpp"
#include "os/os.hpp"
#include "shell/shell.hpp"

namespace nimbolane::testing_support {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "nimbolane-h3-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

 private:
  fs::path path_;
};

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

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

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The lines of `text` that begin with `prefix`, in order.
inline std::vector<std::string> lines_starting(const std::string& text, const std::string& prefix) {
  std::vector<std::string> out;
  for (auto& l : lines_of(text))
    if (l.rfind(prefix, 0) == 0) out.push_back(l);
  return out;
}

// Polls until `pred` holds or `limit` passes.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

}  // namespace nimbolane::testing_support
