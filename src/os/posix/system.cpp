// Development-host implementation of the os layer. Root counts as elevated; the
// Windows user environment is filled in from the XDG folders when missing.
#include <fmt/format.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "os/os.hpp"
#include "os/private_files.hpp"
#include "os/posix/http_curl.hpp"
#include "os/posix/net.hpp"
#include "os/posix/posix.hpp"
#include "os/posix/process.hpp"
#include "os/posix/registry.hpp"

namespace nimbolane::os {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

// Searches PATH the way execvp would, so that a missing elevation tool is
// known before we fork.
std::optional<std::string> find_program(const std::string& name) {
  auto path = env_value("PATH");
  if (!path) return std::nullopt;
  size_t start = 0;
  while (start <= path->size()) {
    size_t end = path->find(':', start);
    if (end == std::string::npos) end = path->size();
    fs::path candidate = fs::path(path->substr(start, end - start)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    start = end + 1;
  }
  return std::nullopt;
}

static std::optional<std::string> user_name(uid_t uid) {
  struct passwd entry {};
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return std::nullopt;
  return std::string(found->pw_name);
}

class PosixElevation final : public Elevation {
 public:
  bool is_elevated() override { return ::geteuid() == 0; }

  // The desktop's user is the one who asked pkexec or sudo for the elevation.
  std::optional<std::string> session_account() override {
    for (const char* asked : {"PKEXEC_UID", "SUDO_UID"}) {
      const char* value = std::getenv(asked);
      if (value == nullptr || *value == '\0') continue;
      char* end = nullptr;
      unsigned long uid = std::strtoul(value, &end, 10);
      if (*end != '\0') return std::nullopt;
      return user_name(static_cast<uid_t>(uid));
    }
    return process_account();
  }
  std::optional<std::string> process_account() override { return user_name(::geteuid()); }

  bool shell_execute_runas(const std::string& file, const std::string& parameters) override {
    // pkexec is the desktop's elevation prompt; sudo is the fallback on hosts without polkit.
    std::optional<std::string> tool = find_program("pkexec");
    if (!tool) tool = find_program("sudo");
    if (!tool) return false;
    pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
      std::vector<char*> argv{const_cast<char*>(tool->c_str()), const_cast<char*>(file.c_str()),
                              const_cast<char*>(parameters.c_str()), nullptr};
      ::execv(tool->c_str(), argv.data());
      ::_exit(127);
    }
    // Like the Windows call, success means a process was started; it is not waited for.
    return true;
  }
};

class PosixSelf final : public Self {
 public:
  std::optional<std::string> executable_path() override {
    std::error_code ec;
    fs::path p = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return p.string();
  }
  [[noreturn]] void exit_process(int code) override {
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(code);
  }
  void sleep_ms(unsigned ms) override { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
};

class PosixEnvironment final : public Environment {
 public:
  std::optional<std::string> get(const std::string& name) override { return env_value(name.c_str()); }
  void set(const std::string& name, const std::string& value) override {
    ::setenv(name.c_str(), value.c_str(), 1);
  }
};

class PosixKnownFolders final : public KnownFolders {
 public:
  std::optional<std::string> roaming_app_data() override { return env_value("APPDATA"); }
  std::optional<std::string> local_app_data() override { return env_value("LOCALAPPDATA"); }
  std::optional<std::string> temp_dir() override { return env_value("TEMP"); }
  // Never from the environment: on Windows the user cannot move it either.
  std::optional<std::string> system_dir() override { return std::string(NIMBOLANE_SYSTEM_DIR); }
  Fallible<std::string> private_state_dir() override {
    // The machine's folder: /var/lib, or the program-data folder of the
    // emulated machine when a host root is named (tests, a second host), or
    // the one NIMBOLANE_PROGRAM_DATA names. Whichever it is, every folder on
    // the way must be root's alone. The user is the one who asked for the
    // elevation, whose id sudo and pkexec pass on.
    std::string base = "/var/lib";
    if (auto given = env_value("NIMBOLANE_PROGRAM_DATA"))
      base = *given;
    else if (auto host = env_value("NIMBOLANE_HOST_ROOT"))
      base = *host + "/ProgramData";
    std::string user = std::to_string(::getuid());
    if (::geteuid() == 0)
      for (const char* name : {"PKEXEC_UID", "SUDO_UID"})
        if (auto id = env_value(name); id && id->find_first_not_of("0123456789") == std::string::npos) {
          user = *id;
          break;
        }
    return open_private_state_folder(base, user);
  }
};

}  // namespace

Os& system() {
  static PosixElevation elevation;
  static PosixSelf self;
  static PosixEnvironment env;
  static PosixKnownFolders folders;
  static posix::PosixRunner runner;
  static posix::PosixProcesses processes;
  static posix::CurlHttpClient http;
  static posix::PosixRegistry registry;
  static posix::PosixNet net;
  static Os os{&elevation, &self, &env, &folders, &runner, &processes, &http, &registry, &net};
  return os;
}

void prepare_environment(Os& os) {
  Environment& env = *os.env;
  auto home = env.get("HOME").value_or("/root");
  auto fill = [&](const char* name, const std::string& value) {
    if (!env.get(name)) env.set(name, value);
  };
  fill("APPDATA", env.get("XDG_CONFIG_HOME").value_or(home + "/.config"));
  fill("LOCALAPPDATA", env.get("XDG_DATA_HOME").value_or(home + "/.local/share"));
  fill("TEMP", env.get("TMPDIR").value_or("/tmp"));
  if (!env.get("COMPUTERNAME")) {
    char host[256] = {};
    std::string name = ::gethostname(host, sizeof host - 1) == 0 && host[0] ? host : "LOCALHOST";
    // Windows reports NetBIOS names in upper case, and the identity rules rely on that.
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    env.set("COMPUTERNAME", name);
  }
}

}  // namespace nimbolane::os
