#pragma once
// The operating-system layer: one small interface per facility, shaped after the
// Win32 calls the program makes, so that the callers read like the Windows logic
// they are. os/win32 and os/posix implement them; tests/fakes scripts them.
#include <optional>
#include <string>

#include "fallible.hpp"
#include "os/process.hpp"
#include "os/registry.hpp"
#include "os/http.hpp"
#include "os/net.hpp"
#include "os/run.hpp"

namespace nimbolane::os {

// Process token and shell elevation (OpenProcessToken/TokenElevation, ShellExecuteExW "runas").
class Elevation {
 public:
  virtual ~Elevation() = default;
  virtual bool is_elevated() = 0;
  // Starts `file` with the elevation verb and `parameters` as its command-line tail.
  // True only when a new process was started (its handle is closed at once).
  virtual bool shell_execute_runas(const std::string& file, const std::string& parameters) = 0;
  // Who is signed in to the desktop session this process runs in, and the
  // account the process runs as ("DOMAIN\name" on Windows); nothing where it
  // cannot be told. They differ when a standard user elevated with an
  // administrator's password.
  virtual std::optional<std::string> session_account() = 0;
  virtual std::optional<std::string> process_account() = 0;
};

// Facts about the running process itself.
class Self {
 public:
  virtual ~Self() = default;
  // Full path of the running executable as UTF-8 (lossy where the native form
  // cannot be represented), or nothing when it cannot be determined.
  virtual std::optional<std::string> executable_path() = 0;
  // Ends the process at once with `code`; no destructors of live objects run.
  [[noreturn]] virtual void exit_process(int code) = 0;
  virtual void sleep_ms(unsigned ms) = 0;
};

class Environment {
 public:
  virtual ~Environment() = default;
  virtual std::optional<std::string> get(const std::string& name) = 0;
  virtual void set(const std::string& name, const std::string& value) = 0;
};

// Per-user folders (SHGetKnownFolderPath and GetTempPathW on Windows).
class KnownFolders {
 public:
  virtual ~KnownFolders() = default;
  virtual std::optional<std::string> roaming_app_data() = 0;
  virtual std::optional<std::string> local_app_data() = 0;
  virtual std::optional<std::string> temp_dir() = 0;
  // The system folder (GetSystemDirectoryW), where the tools we run as
  // administrator are taken from; on the development host the folder of the
  // build's stand-ins for them.
  virtual std::optional<std::string> system_dir() = 0;
  // The elevated program's own state folder for the user it runs for, which
  // only the administrators and the system can change (os/private_files):
  // under the machine's program-data folder, named by the user's SID on
  // Windows; on the development host under NIMBOLANE_PROGRAM_DATA or
  // /var/lib, named by the user's id. Created and checked on every call.
  virtual Fallible<std::string> private_state_dir() = 0;
};

// The facilities a caller needs, handed down explicitly so that tests can swap
// any of them for a fake.
struct Os {
  Elevation* elevation = nullptr;
  Self* self = nullptr;
  Environment* env = nullptr;
  KnownFolders* folders = nullptr;
  ProcessRunner* runner = nullptr;
  Processes* processes = nullptr;
  HttpClient* http = nullptr;
  Registry* registry = nullptr;
  Net* net = nullptr;
};

// The platform's real implementation, alive for the whole process.
Os& system();

// Gives a host that is not Windows the Windows user environment that the
// program's path rules read (APPDATA, LOCALAPPDATA, TEMP, COMPUTERNAME) when it
// is missing. Does nothing on Windows.
void prepare_environment(Os& os);

}  // namespace nimbolane::os
