#pragma once
// The one way a long-running core is started: hidden, with standard output and
// standard error in its own log file, recorded in the session file, and
// watched by a thread of its own that reports its end as `core-exited`.
#include <asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "commands/command.hpp"
#include "os/os.hpp"
#include "paths.hpp"

namespace nimbolane::shell {
class AppHandle;
}

namespace nimbolane::connection {

// True from the start of a core until its watcher has seen it end; shared by
// the start routine, which polls it, and the watcher, which clears it.
using AliveFlag = std::shared_ptr<std::atomic<bool>>;

struct SpawnedCore {
  AliveFlag alive;
  std::uint32_t pid = 0;
};

inline constexpr size_t kCoreLogTailBytes = 4000;

using paths::core_log_dir;

// The file stem of the executable path ("xray" for "...\xray.exe"), or "core"
// when the path has none.
std::string core_log_name(std::string_view executable);

// The session-file kind of a log name: "sing-box", "xray" or "core".
std::string core_kind(std::string_view log_name);

// A text as a quoted literal with backslashes, quotes and control characters
// escaped, the form the log lines show argument lists and optional texts in.
std::string debug_quoted(std::string_view text);

// Starts `executable` hidden with `args`, its output in "{log name}.log" in
// core_log_dir, XRAY_LOCATION_ASSET set to `asset_dir` when given, records it
// and starts its watcher. `app` may be null (nothing is emitted then); it and
// `os` must outlive the watcher.
std::variant<SpawnedCore, commands::CommandError> spawn_hidden(os::Os& os, std::string_view executable,
                                                                const std::vector<std::string>& args,
                                                                const std::optional<std::string>& asset_dir,
                                                                shell::AppHandle* app);

// The watcher's body: waits for the child, clears the flag, and logs and emits
// `core-exited`.
void watch_core(os::Os& os, std::unique_ptr<os::ChildProcess> child, AliveFlag alive, std::uint32_t pid,
                const std::string& log_name, shell::AppHandle* app);

// The text of a core's log, at most its last 4,000 bytes with terminal escape
// sequences left out, or "Failed to read {}: {}".
std::variant<std::string, commands::CommandError> read_core_log(os::Os& os, std::string_view core);

// The command `read_core_log` (argument `core`), a task: the file is read on
// the blocking pool.
asio::awaitable<commands::Result> read_core_log_command(commands::Args args, commands::Context& ctx);

}  // namespace nimbolane::connection
