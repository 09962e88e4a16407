#include "commands/connection/adapter_scripts.hpp"

#include "text/paths.hpp"

#include <chrono>
#include <string>
#include <vector>

#include "paths.hpp"

namespace nimbolane::connection {
namespace {

// PowerShell's start-up alone can take seconds on a loaded machine, and the
// clean-up waits up to 10 s for the adapters to go; past this bound it hangs.
constexpr auto kScriptTimeout = std::chrono::seconds(60);

// Every statement ends in a semicolon, so the text means the same whether
// PowerShell keeps its line breaks or not.

// The diagnostic snapshot: these lines, then the folder and file (named in
// paths.hpp), then the collection.
constexpr std::string_view kDiagnosticHead = R"ps($ErrorActionPreference = 'SilentlyContinue';
$utf8 = [System.Text.UTF8Encoding]::new($false);
[Console]::OutputEncoding = $utf8;
$OutputEncoding = $utf8;
$ts = Get-Date -Format 'yyyyMMdd_HHmmss';
)ps";

constexpr std::string_view kDiagnosticBody = R"ps($lines = New-Object System.Collections.Generic.List[string];
$lines.Add('=== TUN DIAGNOSTIC ' + (Get-Date).ToString() + ' ===');
$lines.Add('');
$lines.Add('--- ALL Network Adapters ---');
$lines.Add((Get-NetAdapter -IncludeHidden -ErrorAction SilentlyContinue | Format-List Name, Description, Status, ifIndex, MacAddress | Out-String).Trim());
$lines.Add('');
$lines.Add('--- PnP Devices (Net class) ---');
$lines.Add((Get-PnpDevice -Class Net -ErrorAction SilentlyContinue | Format-List FriendlyName, Description, InstanceId, Status | Out-String).Trim());
$lines.Add('');
$lines.Add('--- Running processes (sing-box / xray / nimbolane) ---');
$lines.Add((Get-Process -ErrorAction SilentlyContinue | Where-Object { $_.Name -match 'sing.box|xray|nimbolane' } | Format-List Name, Id, CPU, WorkingSet | Out-String).Trim());
$lines.Add('');
$lines.Add('--- netsh interface show interface ---');
$lines.Add((netsh interface show interface 2>&1 | Out-String).Trim());
$lines.Add('');
$lines.Add('--- WireGuard registry devices ---');
$wg = 'HKLM:\SYSTEM\CurrentControlSet\Services\WireGuard\Devices';
if (Test-Path $wg) { $lines.Add((Get-ChildItem -Path $wg -ErrorAction SilentlyContinue | Out-String).Trim()); } else { $lines.Add('(key not found)'); };
$lines.Add('');
[System.IO.File]::WriteAllLines($file, $lines, [System.Text.UTF8Encoding]::new($false));
Write-Output ('Diagnostic saved: ' + $file);
)ps";

// The two removal scripts begin with this, then assign $ours.
constexpr std::string_view kSilenced = "$ErrorActionPreference = 'SilentlyContinue';\n";

// Windows has no cmdlet that removes a network adapter (the NetAdapter
// module disables, enables, renames, restarts and sets them), so each of our
// adapters goes with its Plug and Play device: pnputil /remove-device with
// the adapter's own PnPDeviceID. The device is found through the adapter and
// never by its own name: a Wintun device is named after its tunnel type
// ("sing-tun Tunnel" for sing-box's), not after the adapter, and other
// programs' Wintun devices look the same. An adapter is reported removed
// only once it is gone; one still there is reported with pnputil's words.

// Addresses, routes and the device of every adapter of ours; $asked holds
// each adapter's name with what pnputil said.
constexpr std::string_view kRemoveEach = R"ps($asked = @();
foreach ($a in @(Get-NetAdapter -IncludeHidden -ErrorAction SilentlyContinue | Where-Object { $_.Name -cmatch $ours })) {
  Get-NetIPAddress -InterfaceIndex $a.ifIndex -ErrorAction SilentlyContinue | Remove-NetIPAddress -Confirm:$false -ErrorAction SilentlyContinue;
  Get-NetRoute -InterfaceIndex $a.ifIndex -ErrorAction SilentlyContinue | Remove-NetRoute -Confirm:$false -ErrorAction SilentlyContinue;
  $said = 'no Plug and Play device';
  if ($a.PnPDeviceID) { $said = ((& pnputil.exe /remove-device $a.PnPDeviceID 2>&1 | Out-String).Trim() -replace '\s+', ' '); };
  $asked += ,@($a.Name, $said);
};
)ps";

// Waits until none of our adapters is left or $limit seconds have passed.
constexpr std::string_view kWaitGone = R"ps($deadline = (Get-Date).AddSeconds($limit);
$left = @(Get-NetAdapter -IncludeHidden -ErrorAction SilentlyContinue | Where-Object { $_.Name -cmatch $ours });
while ($left.Count -gt 0 -and (Get-Date) -lt $deadline) {
  Start-Sleep -Milliseconds 400;
  $left = @(Get-NetAdapter -IncludeHidden -ErrorAction SilentlyContinue | Where-Object { $_.Name -cmatch $ours });
};
$still = @($left | ForEach-Object { $_.Name });
)ps";

constexpr std::string_view kStaleCleanup = R"ps($utf8 = [System.Text.UTF8Encoding]::new($false);
[Console]::OutputEncoding = $utf8;
$OutputEncoding = $utf8;
$limit = 10;
)ps";

constexpr std::string_view kStaleCleanupReport = R"ps(foreach ($n in $asked) {
  if ($still -ccontains $n[0]) { Write-Output ('NetAdapter not removed: ' + $n[0] + ' -> ' + $n[1]); } else { Write-Output ('NetAdapter removed: ' + $n[0]); };
};
if ($left.Count -gt 0) {
  $names = ($left | ForEach-Object { $_.Name + ' (status:' + $_.Status + ')' }) -join ', ';
  [Console]::Error.WriteLine('TUN adapter still present after 10s: ' + $names);
  exit 1;
};
exit 0;
)ps";

// On disconnect sing-box has just been stopped and takes its own adapter
// away; the wait is only long enough for a removal to show.
constexpr std::string_view kRemoveOnDisconnect = R"ps($utf8 = [System.Text.UTF8Encoding]::new($false);
[Console]::OutputEncoding = $utf8;
$OutputEncoding = $utf8;
$limit = 2;
)ps";

constexpr std::string_view kRemoveOnDisconnectReport = R"ps(foreach ($n in $asked) {
  if ($still -ccontains $n[0]) { Write-Output ('TUN adapter not removed: ' + $n[0] + ' -> ' + $n[1]); } else { Write-Output ('Removed TUN adapter: ' + $n[0]); };
};
)ps";

std::string diagnostic_script() {
  std::string t(kDiagnosticHead);
  t += "$dir = Join-Path (Join-Path $env:TEMP '" + std::string(paths::kTempFolder) + "') '" +
       std::string(paths::kDiagnosticsFolder) + "';\n";
  t += "New-Item -ItemType Directory -Path $dir -Force -ErrorAction SilentlyContinue | Out-Null;\n";
  t += "$file = Join-Path $dir ('" + std::string(paths::kDiagnosticFilePrefix) + "' + $ts + '.txt');\n";
  return t + std::string(kDiagnosticBody);
}

// A removal script: silenced errors, $ours, its head, the removals, the wait
// and its report.
std::string removal_script(std::string_view head, std::string_view report) {
  return std::string(kSilenced) + "$ours = '" + std::string(kOwnTunnelNamePattern) + "';\n" + std::string(head) +
         std::string(kRemoveEach) + std::string(kWaitGone) + std::string(report);
}

}  // namespace

std::string_view adapter_script_text(AdapterScript script) {
  static const std::string diagnostic = diagnostic_script();
  static const std::string cleanup = removal_script(kStaleCleanup, kStaleCleanupReport);
  static const std::string removal = removal_script(kRemoveOnDisconnect, kRemoveOnDisconnectReport);
  switch (script) {
    case AdapterScript::DiagnosticSnapshot:
      return diagnostic;
    case AdapterScript::StaleCleanup:
      return cleanup;
    case AdapterScript::RemoveOnDisconnect:
      return removal;
  }
  return {};
}

std::optional<std::string> powershell_path(os::Os& os) {
  auto system = os.folders->system_dir();
  if (!system) return std::nullopt;
  return text::path_text(text::to_path(*system) / "WindowsPowerShell" / "v1.0" / "powershell.exe");
}

std::optional<std::string> system_module_path(os::Os& os) {
  auto system = os.folders->system_dir();
  if (!system) return std::nullopt;
  return text::path_text(text::to_path(*system) / "WindowsPowerShell" / "v1.0" / "Modules");
}

os::RunResult run_adapter_script(os::Os& os, AdapterScript script) {
  auto program = powershell_path(os);
  auto modules = system_module_path(os);
  if (!program || !modules) {
    os::RunResult r;
    r.status = os::RunResult::Status::NotStarted;
    r.error = "The system folder could not be determined";
    return r;
  }
  // The scripts run as administrator: their temporary folder, where the
  // diagnostic snapshot is written, is the private one, not the user's.
  auto temp = paths::app_data_dir(os);
  if (auto* e = std::get_if<commands::CommandError>(&temp)) {
    os::RunResult r;
    r.status = os::RunResult::Status::NotStarted;
    r.error = e->text;
    return r;
  }
  os::RunOptions options;
  options.timeout = kScriptTimeout;
  // Each script makes its console's output UTF-8 before it prints.
  options.output = os::OutputEncoding::Utf8;
  const std::string& private_dir = std::get<std::string>(temp);
  options.extra_env = {{"PSModulePath", *modules}, {"TEMP", private_dir}, {"TMP", private_dir}};
  return os.runner->run(
      {*program, "-NoProfile", "-NonInteractive", "-Command", std::string(adapter_script_text(script))}, options);
}

}  // namespace nimbolane::connection
