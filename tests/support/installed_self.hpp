#pragma once
// The program's own facts as if it were installed at a given path: the
// executable path the routines resolve its folder and cores from is `exe`;
// sleeps and the exit are the real program's. Shared by the tests that drive
// an installation and the bench drivers (single-file programs that include it
// by relative path).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "os/os.hpp"

namespace nimbolane::testing_support {

class InstalledSelf : public os::Self {
 public:
  explicit InstalledSelf(std::string exe) : exe_(std::move(exe)) {}
  std::optional<std::string> executable_path() override { return exe_; }
  [[noreturn]] void exit_process(int code) override {
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(code);
  }
  void sleep_ms(unsigned ms) override { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

 private:
  std::string exe_;
};

}  // namespace nimbolane::testing_support
