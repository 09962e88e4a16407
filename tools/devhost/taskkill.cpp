// taskkill for the development host: ends real processes by id or by image
// name, the way the Windows tool does for the arguments the program uses.
//
//   taskkill [/F] [/T] /PID n [/PID n ...]     taskkill [/F] [/T] /IM name [/IM name ...]
//
// Without /F the real tool only asks a process's windows to close (a
// WM_CLOSE message); a console program started without a window, as the
// program starts its cores, has none, and the tool refuses:
//   ERROR: The process with PID 1234 could not be terminated.
//   Reason: This process can only be terminated forcefully (with /F option).
// No process here has a window the tool could close, so every stop without
// /F is refused that way, with exit code 1. With /F it ends the process
// (SIGKILL). /T takes the process's descendants along, deepest first. Options are case-insensitive and may start with "/" or "-". Success
// lines go to standard output, errors to standard error; the exit code is 0
// when every target was handled, 128 when one was not found, 1 for a refusal
// or a usage error.
//
// Written from Microsoft's public command reference for taskkill (Windows
// Commands, learn.microsoft.com).
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "devhost/output.hpp"
#include "os/posix/process.hpp"
#include "text/ascii.hpp"

namespace {

using nimbolane::os::posix::PosixProcesses;

constexpr int kNotFound = 128;
constexpr int kFailed = 1;

using devhost::err_line;
using devhost::out_line;

int usage_error(const std::string& text) {
  err_line("ERROR: " + text);
  err_line("Type \"TASKKILL /?\" for usage.");
  return kFailed;
}

std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

std::optional<std::uint32_t> parent_of(std::uint32_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // "pid (comm) state ppid ...": comm may hold spaces and parentheses.
  auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(text.substr(close + 1));
  std::string state;
  long ppid = 0;
  if (!(rest >> state >> ppid)) return std::nullopt;
  return static_cast<std::uint32_t>(ppid);
}

// `root` and its descendants, deepest first, each with its parent.
std::vector<std::pair<std::uint32_t, std::uint32_t>> tree_of(std::uint32_t root) {
  std::multimap<std::uint32_t, std::uint32_t> children;
  PosixProcesses procs;
  if (auto snap = procs.snapshot())
    for (auto& e : *snap)
      if (auto p = parent_of(e.pid)) children.emplace(*p, e.pid);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> order;
  auto visit = [&](auto& self, std::uint32_t pid, std::uint32_t parent) -> void {
    auto range = children.equal_range(pid);
    for (auto it = range.first; it != range.second; ++it)
      if (it->second != pid) self(self, it->second, pid);
    order.emplace_back(pid, parent);
  };
  visit(visit, root, parent_of(root).value_or(0));
  return order;
}

// Ends the process (with /F) or refuses, in the tool's words; answers the exit code.
int end_process(std::uint32_t pid, bool force, const std::string& label) {
  if (!force) {
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
      err_line("ERROR: The process \"" + std::to_string(pid) + "\" not found.");
      return kNotFound;
    }
    err_line("ERROR: The process " + label + " could not be terminated.");
    err_line("Reason: This process can only be terminated forcefully (with /F option).");
    return kFailed;
  }
  if (::kill(static_cast<pid_t>(pid), SIGKILL) != 0) {
    if (errno == ESRCH) {
      err_line("ERROR: The process \"" + std::to_string(pid) + "\" not found.");
      return kNotFound;
    }
    err_line("ERROR: The process with PID " + std::to_string(pid) + " could not be terminated.");
    err_line("Reason: Access is denied.");
    return kFailed;
  }
  out_line("SUCCESS: The process " + label + " has been terminated.");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  bool force = false, tree = false;
  std::vector<std::string> pids, images;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string opt = upper(arg);
    if (!opt.empty() && opt[0] == '-') opt[0] = '/';
    if (opt == "/F") {
      force = true;
    } else if (opt == "/T") {
      tree = true;
    } else if (opt == "/PID" || opt == "/IM") {
      if (i + 1 >= argc) return usage_error("Invalid syntax. Value expected for '" + arg + "'.");
      (opt == "/PID" ? pids : images).push_back(argv[++i]);
    } else {
      return usage_error("Invalid argument/option - '" + arg + "'.");
    }
  }
  if (pids.empty() && images.empty()) return usage_error("Invalid syntax. Neither /FI nor /PID nor /IM were specified.");

  PosixProcesses procs;
  const auto self = static_cast<std::uint32_t>(::getpid());
  int code = 0;
  auto note = [&](int rc) {
    if (rc != 0 && code == 0) code = rc;
  };

  for (const std::string& text : pids) {
    std::uint32_t pid = 0;
    bool numeric = !text.empty() && text.size() <= 10 && text.find_first_not_of("0123456789") == std::string::npos;
    if (numeric) pid = static_cast<std::uint32_t>(std::stoull(text));
    if (!numeric || pid == 0 || !procs.image_path(pid)) {
      err_line("ERROR: The process \"" + text + "\" not found.");
      note(kNotFound);
      continue;
    }
    if (!tree) {
      note(end_process(pid, force, "with PID " + std::to_string(pid)));
      continue;
    }
    for (auto [p, parent] : tree_of(pid))
      note(end_process(p, force, "with PID " + std::to_string(p) + " (child process of PID " + std::to_string(parent) + ")"));
  }

  for (const std::string& name : images) {
    bool found = false;
    if (auto snap = procs.snapshot()) {
      for (auto& e : *snap) {
        if (e.pid == self || !nimbolane::text::ascii_iequal(e.image_name, name)) continue;
        found = true;
        if (!tree) {
          note(end_process(e.pid, force, "\"" + e.image_name + "\" with PID " + std::to_string(e.pid)));
          continue;
        }
        for (auto [p, parent] : tree_of(e.pid))
          note(end_process(p, force, "with PID " + std::to_string(p) + " (child process of PID " + std::to_string(parent) + ")"));
      }
    }
    if (!found) {
      err_line("ERROR: The process \"" + name + "\" not found.");
      note(kNotFound);
    }
  }
  return code;
}
