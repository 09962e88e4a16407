#pragma once
// Every file and folder the program writes, by name and place, in one table,
// so that the modules that write them and those that read them back cannot
// drift apart:
//
//   app_data_dir: the private folder (os KnownFolders::private_state_dir),
//   which only the administrators and the system can change
//     session.pids            cores started, one "kind:pid" line each (session)
//     xray-config.json        the Xray configuration (write_config)
//     singbox-config.json     the sing-box configuration (write_config)
//     killswitch-state.json   whether the firewall block is engaged (kill switch)
//     binaries\               geoip.dat and geosite.dat for Xray (geo data)
//     updates\                packages being checked and installed (updater)
//     nimbolane-logon-task.xml  the log-on task's definition for schtasks
//     Nimbolane\diagnostics\tun-diag-{stamp}.txt   network state before a
//                             tunnel start (written by the diagnostic script,
//                             whose temporary folder is this one)
//   the temporary folder \ Nimbolane
//     logs\{core}.log         each core's standard output and error (spawn),
//                             opened with the private-folder checks of the os layer
//
// Earlier versions kept the first group in the roaming folder \ bundle
// identifier; what they left there is dealt with once, at start-up
// (take_over_legacy_files).
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "commands/command.hpp"
#include "fallible.hpp"
#include "os/os.hpp"

namespace nimbolane::paths {

inline constexpr std::string_view kSessionFile = "session.pids";
inline constexpr std::string_view kXrayConfigFile = "xray-config.json";
inline constexpr std::string_view kSingboxConfigFile = "singbox-config.json";
inline constexpr std::string_view kKillSwitchStateFile = "killswitch-state.json";
inline constexpr std::string_view kAssetFolder = "binaries";
inline constexpr std::string_view kTempFolder = "Nimbolane";
inline constexpr std::string_view kCoreLogFolder = "logs";
inline constexpr std::string_view kDiagnosticsFolder = "diagnostics";
inline constexpr std::string_view kDiagnosticFilePrefix = "tun-diag-";
inline constexpr std::string_view kUpdatesFolder = "updates";
inline constexpr std::string_view kLogonTaskFile = "nimbolane-logon-task.xml";
// The largest state file read back (session, kill-switch state, configurations).
inline constexpr std::size_t kMaxStateFile = 16u * 1024u * 1024u;

// The private folder, checked; or why it cannot be used.
std::variant<std::string, commands::CommandError> app_data_dir(os::Os& os);

// The same folder, for the session file and the stop routine, which carry on
// without it; nothing when it cannot be used.
std::optional<std::string> app_data_dir_from_environment(os::Os& os);

// A start-up step, run once in the process before the sweep of leftover
// cores: what an earlier version left in the roaming folder is removed from
// there. The firewall block it recorded is honoured (when this version has
// recorded none); its session file is dropped without acting on a record,
// since anybody could have written it; its configurations are dropped too.
// Files that fail the os layer's checks (a link, a pipe) are left alone.
void take_over_legacy_files(os::Os& os);

// Where an earlier version kept the same files: the roaming folder joined
// with the bundle identifier. Nothing when that folder is unknown.
std::optional<std::string> legacy_app_data_dir(os::Os& os);

// A folder inside the private one (`name`), created and checked.
std::variant<std::string, commands::CommandError> private_subfolder(os::Os& os, std::string_view name);

// `dir` (an application-data folder) joined with `name`.
std::string in_app_data(const std::string& dir, std::string_view name);

// The session file in app_data_dir_from_environment; nothing without APPDATA.
std::optional<std::string> session_file(os::Os& os);

// The temporary folder joined with "Nimbolane" and "logs". Not created here.
std::string core_log_dir(os::Os& os);
// The same as the temporary folder and the names below it, for the os
// layer's private files.
std::string temp_base(os::Os& os);
std::vector<std::string> core_log_folders();

// Replaces the file at `path` with `bytes` through a new file beside it,
// created exclusively without following links, and a rename, so that a reader
// sees the old content or the new one, never a torn one, whatever happens
// meanwhile. Fails with the operating system's description of the failed step.
Fallible<void> replace_file(const std::string& path, std::string_view bytes);

// A state file read back without following a link or waiting on a pipe; a
// regular file with one name, at most kMaxStateFile. Nothing when there is none.
Fallible<std::optional<std::string>> read_state_file(const std::string& path);

}  // namespace nimbolane::paths
