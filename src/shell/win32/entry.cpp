// The Windows program's process entry: the arguments as the system holds
// them (UTF-16), handed on as UTF-8 like every text of the program.
#include <windows.h>
#include <shellapi.h>

#include <iostream>
#include <string>
#include <vector>

#include "app.hpp"
#include "os/os.hpp"
#include "os/win32/win32.hpp"
#include "shell/win32/win32_shell.hpp"

namespace nimbolane::app {

int process_main(int, char**) {
  os::Os& os = os::system();
  shell::Win32ShellOptions options;
  int argc = 0;
  LPWSTR* argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  for (int i = 1; argv != nullptr && i < argc; ++i) options.argv.push_back(os::win32::narrow(argv[i]));
  if (argv != nullptr) ::LocalFree(argv);
  auto shell = shell::make_win32_shell(std::move(options));
  // Tasks may still be running on the runtime: end at once rather than join them.
  int code = run(os, *shell, std::cerr);
  os.self->exit_process(code);
  return code;
}

}  // namespace nimbolane::app
