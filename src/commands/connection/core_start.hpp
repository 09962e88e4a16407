#pragma once
// Bringing the cores up after write_config: Xray alone, or in tunnel mode
// Xray and then sing-box with its tunnel interface. Before anything starts,
// the cores recorded earlier are ended, stale tunnel adapters are cleared,
// the geo data is staged, each core tests its own configuration and the SOCKS
// port must not belong to another program. Success means the new Xray
// process itself listens on the SOCKS port and, in tunnel mode, the tunnel
// interface exists. A failure after a core started stops the cores again
// (except when sing-box cannot be launched at all), and the failure text
// carries the tail of the core's log or its own configuration-test output.
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "commands/connection/core_stop.hpp"
#include "commands/connection/geo_data.hpp"
#include "os/run.hpp"

namespace nimbolane::commands {
class Bodies;
}

namespace nimbolane::connection {

struct StartInputs {
  bool tun_mode = false;
  std::uint16_t socks_port = 0;
  std::optional<std::string> tun_interface_name;  // "tun" when absent
};

inline constexpr std::chrono::milliseconds kAdapterDrainWait{500};
inline constexpr std::chrono::milliseconds kSocksReadyLimit{8000};
inline constexpr std::chrono::milliseconds kSocksReadyPoll{50};
inline constexpr std::chrono::milliseconds kSingboxSettleWait{500};
inline constexpr std::chrono::milliseconds kTunReadyLimit{20000};
inline constexpr std::chrono::milliseconds kTunReadyPoll{200};

// The shell's resource folder: the folder of the running executable, where
// the installer puts the cores and their data. The resolver's words when the
// executable's path is unknown.
std::variant<std::string, commands::CommandError> resource_dir(os::Os& os);

// True when a child could not be started because the system refused access
// to its executable (Windows error 5; EACCES or EPERM on the development
// host), which in the field means an antivirus quarantined the core. Read
// from the system's code, never from its text, which is localised.
bool is_access_denied(const os::RunResult& result);

// A sing-box release as its "version" command names it on its first line,
// "sing-box version 1.12.4" (a "v" before the number, a pre-release after a
// "-" and build data after a "+" allowed).
struct CoreVersion {
  int major = 0, minor = 0, patch = 0;
  bool prerelease = false;
  std::string text;  // as printed
};

// The oldest sing-box that reads the configuration the front end writes: its
// DNS servers are in the form with "type" that 1.12.0 introduced, which 1.11
// refuses at "check".
inline const CoreVersion kMinSingboxVersion{1, 12, 0, false, "1.12.0"};

// The release the output of "sing-box version" names; nothing when its first
// line is not in that form.
std::optional<CoreVersion> parse_singbox_version(std::string_view output);

// True when `v` comes before `minimum` (a pre-release before its release).
bool older_version(const CoreVersion& v, const CoreVersion& minimum);

// The one sentence a tunnel start fails with when the core is too old.
std::string singbox_too_old_text(std::string_view found);

struct SingboxVersion {
  std::string shown;                 // the log's Ok("…") or Err(…)
  std::optional<CoreVersion> number;  // nothing when not started or not understood
};

// "sing-box version --disable-color", run once for each state of the file
// (its size and time stamp): a later start answers from what was read.
SingboxVersion singbox_version(os::Os& os, const std::string& singbox, const os::RunOptions& options);

// The start routine's body; the caller holds the core lock.
asio::awaitable<Fallible<void>> start_core_impl(CoreEnv env, StartInputs in, GeoSources geo = default_geo_sources());

// `start_core` and `stop_core`: each takes the core lock for the whole routine.
void register_core_routines(commands::Bodies& bodies);

}  // namespace nimbolane::connection
