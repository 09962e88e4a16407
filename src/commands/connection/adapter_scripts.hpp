#pragma once
// sing-box makes its tunnel interface through the Wintun driver under the
// name the front end gives it, and a sing-box that crashed or was killed
// leaves that adapter behind. Three PowerShell scripts deal with it: a diagnostic
// snapshot of the network state before a tunnel start, the clean-up of stale
// adapters before one, and the removal of leftovers on every stop.
//
// The scripts silence their own errors, so they report only through what they
// print and, for the clean-up, through the exit code. Each prints in UTF-8,
// whatever the console's code page. An adapter is removed with its Plug and
// Play device (pnputil /remove-device with the adapter's PnPDeviceID) and
// reported removed only once it is gone. They hold no double
// quote: the command line quoting of the child's arguments then cannot change
// what PowerShell reads.
#include <optional>
#include <string>
#include <string_view>

#include "os/run.hpp"
#include "os/os.hpp"

namespace nimbolane::connection {

// The names the front end gives its tunnel interfaces: "tun" and four lower-case
// letters or digits, fresh for every connect. Only adapters and devices named
// so are ours to remove; other VPN programs' adapters ("tun0", a WireGuard
// tunnel, any Wintun device) are theirs. A regular expression for PowerShell's
// -cmatch, which compares letter case.
inline constexpr std::string_view kOwnTunnelNamePattern = "^tun[0-9a-z]{4}$";

enum class AdapterScript {
  DiagnosticSnapshot,  // writes %TEMP%\Nimbolane\diagnostics\tun-diag-{stamp}.txt, prints its path
                       // (%TEMP% of the scripts is the private folder)
  StaleCleanup,        // removes our tunnel adapters with their devices, prints "NetAdapter removed: {name}"
                       // or "NetAdapter not removed: {name} -> {pnputil's words}" for each, exit 1 when one
                       // survives 10 s
  RemoveOnDisconnect,  // the same removal, waiting up to 2 s: "Removed TUN adapter: {name}" or
                       // "TUN adapter not removed: {name} -> {pnputil's words}"
};

// The script's PowerShell text.
std::string_view adapter_script_text(AdapterScript script);

// Windows PowerShell in the system folder, and the one folder it may load
// modules from: the system's own. It runs as administrator, and the user's
// module folder comes first in the PSModulePath a user session has, so a
// module there exporting Get-NetAdapter would run with our rights.
std::optional<std::string> powershell_path(os::Os& os);
std::optional<std::string> system_module_path(os::Os& os);

// Runs the script as "powershell -NoProfile -NonInteractive -Command {text}",
// PowerShell by its full path with PSModulePath set to the system's modules,
// hidden, output captured, and waits for it (bounded: a PowerShell that hangs
// is killed and answered as timed out). Not started when the system folder is
// unknown.
os::RunResult run_adapter_script(os::Os& os, AdapterScript script);

}  // namespace nimbolane::connection
