#pragma once
// sing-box makes its tunnel interface through the Wintun driver under a name
// beginning with "tun", and a sing-box that crashed or was killed leaves that
// adapter behind. Three PowerShell scripts deal with it: a diagnostic
// snapshot of the network state before a tunnel start, the clean-up of stale
// adapters before one, and the removal of leftovers on every stop.
//
// The scripts silence their own errors, so they report only through what they
// print and, for the clean-up, through the exit code. They hold no double
// quote: the command line quoting of the child's arguments then cannot change
// what PowerShell reads.
#include <string_view>

#include "os/run.hpp"
#include "os/os.hpp"

namespace nimbolane::connection {

enum class AdapterScript {
  DiagnosticSnapshot,  // writes %TEMP%\Nimbolane\diagnostics\tun-diag-{stamp}.txt, prints its path
  StaleCleanup,        // removes tun* adapters and tunnel devices, exit 1 when one survives 10 s
  RemoveOnDisconnect,  // removes tun* adapters, prints one line for each
};

// The script's PowerShell text.
std::string_view adapter_script_text(AdapterScript script);

// Runs the script as "powershell -NoProfile -NonInteractive -Command {text}",
// hidden, output captured, and waits for it (bounded: a PowerShell that hangs
// is killed and answered as timed out).
os::RunResult run_adapter_script(os::Os& os, AdapterScript script);

}  // namespace nimbolane::connection
