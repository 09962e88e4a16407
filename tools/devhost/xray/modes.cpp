// The core's run, test and version modes over Debian's v2ray.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "modes.hpp"
#include "os/posix/posix.hpp"
#include "text/lines.hpp"

extern char** environ;

namespace xray {
namespace {

// A configuration test reads a file and returns; a hung core must not hang its caller.
constexpr auto kTestTimeout = std::chrono::seconds(30);

// The search resumes after the inserted text, so a replacement that contains `from` is not
// replaced again. `from` must not be empty, or the loop would not end.
void replace_all(std::string& s, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) s.replace(at, from.size(), to);
}

// v2ray's words for the same events, and its package paths, in Xray's form.
std::string translate_line(std::string line, bool first) {
  if (first && line.rfind("V2Ray ", 0) == 0) return xray_version_line(line);
  const std::string reading = "[Info] v2ray.com/core/main/jsonem: Reading config: ";
  // Handled before the general prefix removal, because the searched text itself holds
  // "v2ray.com/core/". What precedes it, such as a time stamp, is kept, and "Reading config:
  // /a.json" ends as "Reading config: &{Name:/a.json Format:json}".
  if (auto at = line.find(reading); at != std::string::npos) {
    std::string name = line.substr(at + reading.size());
    return line.substr(0, at) + "[Info] infra/conf/serial: Reading config: &{Name:" + name + " Format:json}";
  }
  const std::string failed = "main: failed to read config files: ";
  // No return here: the rest of the message may still hold package paths, which the next step
  // removes.
  if (line.rfind(failed, 0) == 0) line = "Failed to start: main: failed to load config files: " + line.substr(failed.size());
  replace_all(line, "v2ray.com/core/", "");
  return line;
}

// The files named by -c/-config, in order, the way the core lists them.
std::string config_list(const Args& args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string a = args[i];
    // Dropping one dash lets "--config" and "-config" share the comparisons below.
    if (a.rfind("--", 0) == 0) a = a.substr(1);
    std::string value;
    if (a == "-c" || a == "-config") {
      if (i + 1 < args.size()) value = args[++i];
    } else if (a.rfind("-c=", 0) == 0) {
      value = a.substr(3);
    } else if (a.rfind("-config=", 0) == 0) {
      value = a.substr(8);
    } else {
      continue;
    }
    // Joined by blanks: "-c a.json --config=b.json" gives "a.json b.json".
    out += (out.empty() ? "" : " ") + value;
  }
  return out;
}

// Only a leading "run" is dropped; the same word further on, perhaps a file name, stays.
Args without_run(const Args& args) {
  if (!args.empty() && args[0] == "run") return Args(args.begin() + 1, args.end());
  return args;
}

}  // namespace

// Runs v2ray with the caller's own arguments, "-test" among them, and picks the result in order:
// not started, timed out, panicked, then an ordinary exit whose code is passed on.
int config_test(const Args& given) {
  Args args = without_run(given);
  auto v2ray = find_v2ray();
  if (!v2ray) {
    devhost::err("xray: v2ray is not installed (Debian package v2ray)\n");
    return 1;
  }
  std::vector<std::string> argv{*v2ray};
  argv.insert(argv.end(), args.begin(), args.end());
  nimbolane::os::RunOptions options;
  options.timeout = kTestTimeout;
  options.extra_env = core_environment();
  nimbolane::os::posix::PosixRunner runner;
  nimbolane::os::RunResult r = runner.run(argv, options);
  if (r.status == nimbolane::os::RunResult::Status::NotStarted) {
    devhost::err("xray: cannot start v2ray: " + r.error + "\n");
    return 1;
  }

  std::string out;
  auto lines = nimbolane::text::lines_of(r.out);
  for (size_t i = 0; i < lines.size(); ++i) out += translate_line(std::string(lines[i]), i == 0) + "\n";

  // Whatever the core printed before the limit is still shown, ahead of the failure line.
  if (r.status == nimbolane::os::RunResult::Status::TimedOut) {
    devhost::out(out + "Failed to start: main: the configuration test did not finish\n");
    return 23;
  }
  // v2ray panics on a file it cannot open or parse; Xray reports those like
  // any other configuration it cannot load.
  if (auto at = r.err.find("panic: "); at != std::string::npos) {
    std::string message = r.err.substr(at + 7);
    // Only the panic's first line is the message; the goroutine trace that Go prints after it is
    // left out.
    message = message.substr(0, message.find('\n'));
    replace_all(message, "v2ray.com/core/", "");
    devhost::out(out + "Failed to start: main: failed to load config files: [" + config_list(args) + "] > " + message +
              "\n");
    return 23;
  }
  devhost::out(out);
  devhost::err(r.err);
  return r.exit_code;
}

// Prepares the copy, the environment and the arguments in this process, since execve keeps the
// process id and replaces everything else the program holds.
int run_core(const Args& given) {
  Args args = without_run(given);
  std::string error;
  std::string core = core_copy(error);
  if (core.empty()) {
    devhost::out("Failed to start: " + error + "\n");
    return 23;
  }
  // Set before the exec, which hands `environ` to the core; the 1 overwrites a
  // V2RAY_LOCATION_ASSET that is already there.
  for (auto& [name, value] : core_environment()) ::setenv(name.c_str(), value.c_str(), 1);
  // These pointers lead into `core` and `args`, so neither may change or go out of scope before
  // execve. The list starts with the program's own path and must end with a null pointer.
  std::vector<char*> argv{core.data()};
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execve(core.c_str(), argv.data(), environ);
  // Reached only when execve failed, because on success it does not return.
  devhost::out("Failed to start: cannot run " + core + ": " + std::strerror(errno) + "\n");
  return 23;
}

int version() {
  auto v2ray = find_v2ray();
  if (!v2ray) {
    devhost::err("xray: v2ray is not installed (Debian package v2ray)\n");
    return 1;
  }
  nimbolane::os::RunOptions options;
  options.timeout = std::chrono::seconds(10);
  nimbolane::os::posix::PosixRunner runner;
  auto r = runner.run({*v2ray, "-version"}, options);
  if (!r.exited()) {
    devhost::err("xray: cannot start v2ray: " + r.error + "\n");
    return 1;
  }
  std::string out;
  auto lines = nimbolane::text::lines_of(r.out);
  // Only the first line can be the version line that gets rewritten; the others go through the
  // same general translation as the test's output.
  for (size_t i = 0; i < lines.size(); ++i) out += translate_line(std::string(lines[i]), i == 0) + "\n";
  devhost::out(out);
  return r.exit_code;
}

}  // namespace xray
