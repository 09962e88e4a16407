#pragma once
// What the tests of the emulated Windows state share: a private host root per
// test, environment variables set for one test only, the stand-ins first on
// PATH, and reading the emulated firewall back.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

#include "os/posix/host_root.hpp"

namespace nimbolane::host_support {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "nimbolane-h6-XXXXXX").string();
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

// Sets environment variables and puts the old values back when it goes.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (auto& [name, old] : saved_) {
      if (old) {
        ::setenv(name.c_str(), old->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  void set(const std::string& name, const std::string& value) {
    remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& name) {
    remember(name);
    ::unsetenv(name.c_str());
  }

 private:
  void remember(const std::string& name) {
    if (saved_.count(name)) return;
    const char* v = std::getenv(name.c_str());
    saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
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

// A fresh host root for the test, with the stand-ins first on PATH. Set up
// before the test starts any thread.
class HostRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("NIMBOLANE_HOST_ROOT", (root.path() / "host").string());
    const char* path = std::getenv("PATH");
    env.set("PATH", std::string(NIMBOLANE_DEVHOST_DIR) + ":" + (path ? path : ""));
    env.unset("NIMBOLANE_NETSH_FAIL");
    env.unset("NIMBOLANE_NETSH_FAIL_TEXT");
    env.unset("NIMBOLANE_REG_FAULT");
  }
  std::string host_root() const { return os::posix::host_root(); }
  std::string devhost(const std::string& tool) const { return std::string(NIMBOLANE_DEVHOST_DIR) + "/" + tool; }

  // The emulated firewall as the netsh stand-in left it; null before its first run.
  nlohmann::json firewall() const {
    std::string text = read_file(fs::path(host_root()) / "firewall.json");
    if (text.empty()) return nullptr;
    return nlohmann::json::parse(text);
  }

  TempDir root;
  ScopedEnv env;
};

}  // namespace nimbolane::host_support
