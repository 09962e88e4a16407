#pragma once
// Every file and folder the program writes, by name and place, in one table,
// so that the modules that write them and those that read them back cannot
// drift apart:
//
//   app_data_dir (roaming application data \ bundle identifier)
//     session.pids            cores started, one "kind:pid" line each (session)
//     xray-config.json        the Xray configuration (write_config)
//     singbox-config.json     the sing-box configuration (write_config)
//     killswitch-state.json   whether the firewall block is engaged (kill switch)
//     binaries\               geoip.dat and geosite.dat for Xray (geo data)
//   the temporary folder \ Nimbolane
//     logs\{core}.log         each core's standard output and error (spawn)
//     diagnostics\tun-diag-{stamp}.txt   network state before a tunnel start
//                                        (written by the diagnostic script)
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

// The roaming application-data folder joined with the bundle identifier, or
// the reason the folder is unknown.
std::variant<std::string, commands::CommandError> app_data_dir(os::Os& os);

// The same folder built from the environment variable APPDATA, which the
// session file and the stop routine use so that they work before, and
// without, the shell's folders; nothing when APPDATA is not set.
std::optional<std::string> app_data_dir_from_environment(os::Os& os);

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

// Replaces the file at `path` with `bytes` through a file beside it and a
// rename, so that a reader sees the old content or the new one, never a torn
// one, whatever happens meanwhile. Fails with the operating system's
// description of the failed step.
Fallible<void> replace_file(const std::string& path, std::string_view bytes);

}  // namespace nimbolane::paths
