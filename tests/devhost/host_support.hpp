#pragma once
// What the tests of the emulated Windows state share: a private host root per
// test with the stand-ins first on PATH, and reading the emulated firewall back.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "os/posix/host_root.hpp"
#include "support/basics.hpp"

namespace nimbolane::host_support {

namespace fs = std::filesystem;

using testing_support::eventually;
using testing_support::read_file;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::write_file;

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
