// The development host's process entry: the Windows user environment is
// filled in first so that every path rule of the program holds unchanged.
#include <iostream>
#include <string>
#include <vector>

#include "app.hpp"
#include "os/os.hpp"
#include "shell/gtk/gtk_shell.hpp"

namespace nimbolane::app {

int process_main(int argc, char** argv) {
  os::Os& os = os::system();
  os::prepare_environment(os);
  shell::GtkShellOptions options;
  for (int i = 1; i < argc; ++i) options.argv.emplace_back(argv[i]);
  options.automation = automation_requested(options.argv);
  auto shell = shell::make_gtk_shell(std::move(options));
  // Tasks may still be running on the runtime: end at once rather than join them.
  int code = run(os, *shell, std::cerr);
  os.self->exit_process(code);
  return code;
}

}  // namespace nimbolane::app
