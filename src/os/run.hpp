#pragma once
// Running an outside program hidden to completion and capturing its output
// (netsh, reg, taskkill, powershell, cmd and the cores' own test modes). The
// argument vector is passed as is: never a shell command line.
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace nimbolane::os {

// What a child's output is written in. Windows' own tools (netsh, reg,
// schtasks, taskkill, cmd, pnputil) print in their console's code page, the
// OEM one (437 on English Windows, 866 on Russian), in the system's language;
// the cores and our PowerShell scripts print UTF-8. The runner hands back
// UTF-8 either way. On the development host every program prints in the
// locale's encoding, which is UTF-8, so there the two are the same.
enum class OutputEncoding {
  ConsoleCodePage,  // decoded from the OEM code page (GetOEMCP) on Windows
  Utf8,             // passed on as it is
};

struct RunOptions {
  // Every child has a bound on its time; past it the child is killed.
  std::chrono::milliseconds timeout{std::chrono::seconds(60)};
  std::vector<std::pair<std::string, std::string>> extra_env;
  std::optional<std::string> working_dir;
  OutputEncoding output = OutputEncoding::ConsoleCodePage;
};

struct RunResult {
  enum class Status {
    Exited,      // ran; exit_code holds its code
    NotStarted,  // could not be started at all; error holds why
    TimedOut,    // killed after the time-out; output so far is kept
  };
  Status status = Status::NotStarted;
  // A process ended by a crash (Windows) or a signal (posix, as minus the
  // signal number) gives a negative code.
  int exit_code = -1;
  std::string out;
  std::string err;
  std::string error;
  // NotStarted: the system's code for why (GetLastError on Windows, errno on
  // posix); 0 when the refusal was ours (no program, a NUL in an argument).
  int error_code = 0;

  bool exited() const { return status == Status::Exited; }
  bool succeeded() const { return status == Status::Exited && exit_code == 0; }
};

// True when `code` (a RunResult's error_code) is the system refusing access to
// the program: ERROR_ACCESS_DENIED on Windows; EACCES or EPERM on posix.
inline bool is_access_denied_code(int code) {
#ifdef _WIN32
  return code == 5;
#else
  return code == EACCES || code == EPERM;
#endif
}

class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  // argv[0] names the program: a path, or a name looked up the way the system does.
  virtual RunResult run(const std::vector<std::string>& argv, const RunOptions& options = {}) = 0;
};

}  // namespace nimbolane::os
