#pragma once
#include <memory>
#include <string>
#include <vector>

#include "shell/shell.hpp"

namespace nimbolane::shell {

struct GtkShellOptions {
  std::vector<std::string> argv;
  bool automation = false;  // allow WebKitWebDriver to drive the window
};

std::unique_ptr<Shell> make_gtk_shell(GtkShellOptions options);

}  // namespace nimbolane::shell
