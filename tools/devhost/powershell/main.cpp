// PowerShell for the development host. It does not interpret PowerShell: it
// recognises the program's three adapter scripts by what they call and
// applies their effect to the emulated adapters and devices in the host root
// (see devhost/net_state.hpp), printing what the scripts print:
//
//   diagnostic snapshot   (writes tun-diag-*)    %TEMP%/Nimbolane/diagnostics/tun-diag-{stamp}.txt,
//                                                 then "Diagnostic saved: {path}"
//   stale-adapter clean-up ("still present")      for each adapter whose name matches the script's
//   removal on disconnect ("Removed TUN adapter") $ours: its addresses go, then pnputil
//                                                 /remove-device with its PnPDeviceID takes the
//                                                 device and the adapter with it; a wait of up to
//                                                 10 s (clean-up) or 2 s (disconnect) for them to
//                                                 go; a line per adapter, removed or not; the
//                                                 clean-up exits 1 naming the survivors
//
// $ours is the regular expression the script assigns ($ours = '...';) and
// compares names with through -cmatch, letter case included.
//
// A script that calls a cmdlet Windows does not have is refused with the
// words PowerShell uses for a command it cannot find ("The term '…' is not
// recognized as the name of a cmdlet, …") and exit code 1. A real PowerShell
// with errors silenced would skip that statement and run the rest, printing
// as if it had worked; the stand-in cannot run the rest faithfully without
// it, so it refuses the whole script, loudly.
//
// Arguments are "-NoProfile", "-NonInteractive", "-Command" and the text,
// the way the program passes them. Anything else is refused with exit 1.
//
// Written from Microsoft's public PowerShell reference (learn.microsoft.com):
// the NetAdapter module (Get-NetAdapter and its PnPDeviceID; the module has
// no Remove-NetAdapter), NetTCPIP (Get-/Remove-NetIPAddress, Get-/Remove-
// NetRoute), PnpDevice (Get-PnpDevice), about_Command_Precedence for the
// not-found error, and the PnPUtil command syntax for /remove-device.
#include <unistd.h>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "devhost/net_state.hpp"
#include "devhost/output.hpp"
#include "os/posix/emulated_registry.hpp"
#include "os/posix/posix.hpp"
#include "os/posix/process.hpp"

namespace {

namespace devnet = devhost::net;

namespace fs = std::filesystem;
using devnet::Json;

constexpr auto kCleanupWait = std::chrono::seconds(10);
constexpr auto kDisconnectWait = std::chrono::seconds(2);
constexpr auto kCleanupPoll = std::chrono::milliseconds(400);

using devhost::err;
using devhost::out;

bool contains(const std::string& text, std::string_view what) { return text.find(what) != std::string::npos; }

// The script's $ours; a removal script without one is refused in main.
std::optional<std::regex> g_ours;

std::optional<std::regex> ours_of(const std::string& script) {
  static const std::regex assignment(R"(\$ours = '([^']*)';)");
  std::smatch m;
  if (!std::regex_search(script, m, assignment)) return std::nullopt;
  return std::regex(m[1].str());
}

bool is_ours(const std::string& name) { return g_ours && std::regex_search(name, *g_ours); }
bool ours_adapter(const Json& adapter) { return is_ours(devnet::text_of(adapter, "name")); }

bool state_error(const std::optional<std::string>& e) {
  if (!e) return false;
  err(fmt::format("The emulated network state cannot be changed: {}\r\n", *e));
  return true;
}

// pnputil's words for a removal, the form its command reference shows.
std::string pnputil_removed(const std::string& instance_id) {
  return fmt::format("Microsoft PnP Utility\r\n\r\nRemoving device:    {}\r\nDevice removed successfully.", instance_id);
}
// A device whose driver does not let go: pnputil leaves it for a restart.
std::string pnputil_pending(const std::string& instance_id) {
  return fmt::format("Microsoft PnP Utility\r\n\r\nRemoving device:    {}\r\nDevice is pending system reboot to complete removal.",
                     instance_id);
}
std::string pnputil_not_found(const std::string& instance_id) {
  return fmt::format("Microsoft PnP Utility\r\n\r\nRemoving device:    {}\r\nFailed to remove device:    {}\r\nNo such device instance.",
                     instance_id, instance_id);
}

// The script's -replace '\s+', ' ' over pnputil's output.
std::string one_line(const std::string& text) {
  std::string out;
  bool blank = false;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      blank = true;
      continue;
    }
    if (blank && !out.empty()) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

// Each adapter of ours loses its addresses and routes, then pnputil removes
// the device its PnPDeviceID names, which takes the adapter along unless it
// is stuck. The adapters' names in the order found, with pnputil's words.
std::vector<std::pair<std::string, std::string>> remove_our_adapters() {
  std::vector<std::pair<std::string, std::string>> asked;
  auto e = devnet::update([&](Json& adapters, Json& devices) {
    for (size_t i = 0; i < adapters.size();) {
      Json& a = adapters[i];
      if (!ours_adapter(a)) {
        ++i;
        continue;
      }
      std::string name = devnet::text_of(a, "name");
      a["addresses"] = Json::array();
      std::string instance = devnet::text_of(a, "pnp_instance");
      if (instance.empty()) {
        asked.emplace_back(name, "no Plug and Play device");
        ++i;
        continue;
      }
      size_t device = devices.size();
      for (size_t k = 0; k < devices.size(); ++k)
        if (devnet::text_of(devices[k], "instance_id") == instance) device = k;
      if (device == devices.size()) {
        asked.emplace_back(name, one_line(pnputil_not_found(instance)));
        ++i;
      } else if (a.value("stuck", false)) {
        asked.emplace_back(name, one_line(pnputil_pending(instance)));
        ++i;
      } else {
        asked.emplace_back(name, one_line(pnputil_removed(instance)));
        devices.erase(device);
        adapters.erase(i);
      }
    }
    return !asked.empty();
  });
  state_error(e);
  return asked;
}

struct Remaining {
  std::vector<std::string> names;    // as Get-NetAdapter gives them
  std::vector<std::string> described;  // "name (status:Up)"
};

Remaining remaining_tun_adapters() {
  Remaining left;
  auto state = devnet::read();
  if (auto* e = std::get_if<std::string>(&state)) {
    err(fmt::format("The emulated network state cannot be read: {}\r\n", *e));
    return left;
  }
  for (const Json& a : std::get<devnet::State>(state).adapters)
    if (ours_adapter(a)) {
      left.names.push_back(devnet::text_of(a, "name"));
      left.described.push_back(fmt::format("{} (status:{})", devnet::text_of(a, "name"), devnet::adapter_status(a)));
    }
  return left;
}

Remaining wait_gone(std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  Remaining left = remaining_tun_adapters();
  while (!left.names.empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(kCleanupPoll);
    left = remaining_tun_adapters();
  }
  return left;
}

std::string report(const std::vector<std::pair<std::string, std::string>>& asked, const Remaining& left,
                   std::string_view removed, std::string_view not_removed) {
  std::string printed;
  for (auto& [name, said] : asked) {
    bool still = std::find(left.names.begin(), left.names.end(), name) != left.names.end();
    printed += still ? fmt::format("{}{} -> {}\r\n", not_removed, name, said) : fmt::format("{}{}\r\n", removed, name);
  }
  return printed;
}

int cleanup() {
  auto asked = remove_our_adapters();
  Remaining left = wait_gone(kCleanupWait);
  out(report(asked, left, "NetAdapter removed: ", "NetAdapter not removed: "));
  if (left.names.empty()) return 0;
  std::string joined;
  for (size_t i = 0; i < left.described.size(); ++i) joined += (i ? ", " : "") + left.described[i];
  err("TUN adapter still present after 10s: " + joined + "\r\n");
  return 1;
}

int remove_on_disconnect() {
  auto asked = remove_our_adapters();
  Remaining left = wait_gone(kDisconnectWait);
  out(report(asked, left, "Removed TUN adapter: ", "TUN adapter not removed: "));
  return 0;
}

// The cmdlets the program's scripts may call, each one Windows has (its
// PowerShell reference); a Verb-Noun word of a script outside this list is
// a command PowerShell would not find.
const std::vector<std::string_view> kKnownCmdlets = {
    "Get-Date", "New-Item", "Join-Path", "Test-Path", "Get-ChildItem", "New-Object", "Write-Output", "Out-String",
    "Out-Null", "Format-List", "Where-Object", "ForEach-Object", "Start-Sleep", "Get-Process", "Get-PnpDevice",
    "Get-NetIPAddress", "Remove-NetIPAddress", "Get-NetRoute", "Remove-NetRoute", "Get-NetAdapter",
    "Disable-NetAdapter", "Enable-NetAdapter", "Rename-NetAdapter", "Restart-NetAdapter", "Set-NetAdapter",
    "Disable-PnpDevice", "Enable-PnpDevice"};

struct UnknownCommand {
  std::string name;
  size_t line = 0, column = 0;  // from 1
  std::string line_text;
};

// The first Verb-Noun word outside quotes that Windows has no cmdlet for.
std::optional<UnknownCommand> unknown_cmdlet(const std::string& script) {
  static const std::regex word(R"(([A-Z][a-z]+)-([A-Z][A-Za-z]+))");
  size_t line_no = 1, line_start = 0;
  bool quoted = false;
  for (size_t i = 0; i < script.size(); ++i) {
    char c = script[i];
    if (c == '\n') {
      ++line_no;
      line_start = i + 1;
      continue;
    }
    if (c == '\'') {
      quoted = !quoted;
      continue;
    }
    if (quoted) continue;
    bool starts_word = (c >= 'A' && c <= 'Z') && (i == 0 || !(std::isalnum(static_cast<unsigned char>(script[i - 1])) ||
                                                            script[i - 1] == '-' || script[i - 1] == '$' ||
                                                            script[i - 1] == '.' || script[i - 1] == '['));
    if (!starts_word) continue;
    std::smatch m;
    std::string rest = script.substr(i, 64);
    if (!std::regex_search(rest, m, word, std::regex_constants::match_continuous)) continue;
    std::string name = m[0].str();
    if (std::find(kKnownCmdlets.begin(), kKnownCmdlets.end(), name) == kKnownCmdlets.end()) {
      size_t end = script.find('\n', line_start);
      std::string text = script.substr(line_start, end == std::string::npos ? std::string::npos : end - line_start);
      return UnknownCommand{name, line_no, i - line_start + 1, text};
    }
    i += name.size() - 1;
  }
  return std::nullopt;
}

// PowerShell's error record for a command it cannot find, as the console
// host writes it.
std::string not_recognized(const UnknownCommand& u) {
  std::string shown = u.line_text.size() > 70 ? u.line_text.substr(0, 67) + " ..." : u.line_text;
  return fmt::format(
      "{0} : The term '{0}' is not recognized as the name of a cmdlet, function, script file, or operable program. "
      "Check the spelling of the name, or if a path was included, verify that the path is correct and try again.\r\n"
      "At line:{1} char:{2}\r\n+ {3}\r\n+ {4}{5}\r\n"
      "    + CategoryInfo          : ObjectNotFound: ({0}:String) [], CommandNotFoundException\r\n"
      "    + FullyQualifiedErrorId : CommandNotFoundException\r\n \r\n",
      u.name, u.line, u.column, shown, std::string(u.column - 1, ' '), std::string(u.name.size(), '~'));
}

std::tm local_now() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  return tm;
}

std::string list_entry(const std::vector<std::pair<std::string, std::string>>& fields) {
  size_t width = 0;
  for (auto& f : fields) width = std::max(width, f.first.size());
  std::string text;
  for (auto& [k, v] : fields) text += fmt::format("{:<{}} : {}\r\n", k, width, v);
  return text;
}

std::string process_section() {
  static const std::regex pattern("sing.box|xray|nimbolane", std::regex::icase);
  std::string text;
  nimbolane::os::posix::PosixProcesses procs;
  auto snap = procs.snapshot();
  if (!snap) return text;
  long ticks = ::sysconf(_SC_CLK_TCK);
  long page = ::sysconf(_SC_PAGESIZE);
  for (const auto& e : *snap) {
    // Get-Process names a process without its extension.
    std::string name = e.image_name;
    if (auto dot = name.rfind('.'); dot != std::string::npos && dot > 0) name = name.substr(0, dot);
    if (!std::regex_search(name, pattern)) continue;
    double cpu = 0;
    long rss_pages = 0;
    if (std::ifstream stat("/proc/" + std::to_string(e.pid) + "/stat"); stat) {
      std::string line((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
      if (auto close = line.rfind(')'); close != std::string::npos) {
        std::istringstream rest(line.substr(close + 2));
        std::vector<std::string> f;
        for (std::string w; rest >> w;) f.push_back(w);
        // Fields 14 and 15 of stat are user and system time; here they are 11 and 12 after the state.
        if (f.size() > 12 && ticks > 0)
          cpu = static_cast<double>(std::stol(f[11]) + std::stol(f[12])) / static_cast<double>(ticks);
      }
    }
    if (std::ifstream statm("/proc/" + std::to_string(e.pid) + "/statm"); statm) {
      long size = 0;
      statm >> size >> rss_pages;
    }
    text += list_entry({{"Name", name},
                        {"Id", std::to_string(e.pid)},
                        {"CPU", fmt::format("{:.6f}", cpu)},
                        {"WorkingSet", std::to_string(rss_pages * page)}}) +
            "\r\n";
  }
  return text;
}

int diagnostic_snapshot() {
  const char* temp = std::getenv("TEMP");
  fs::path dir = fs::path(temp && *temp ? temp : "/tmp") / "Nimbolane" / "diagnostics";
  std::error_code ec;
  fs::create_directories(dir, ec);
  std::tm now = local_now();
  fs::path file = dir / fmt::format("tun-diag-{:%Y%m%d_%H%M%S}.txt", now);

  std::vector<std::string> lines;
  lines.push_back(fmt::format("=== TUN DIAGNOSTIC {:%d.%m.%Y %H:%M:%S} ===", now));
  lines.push_back("");

  std::string adapters_text, devices_text;
  auto state = devnet::read();
  if (auto* s = std::get_if<devnet::State>(&state)) {
    int n = 0;
    for (const Json& a : s->adapters) {
      if (a.value("type", std::string("dedicated")) == "loopback") continue;
      adapters_text += list_entry({{"Name", devnet::text_of(a, "name")},
                                   {"Description", devnet::text_of(a, "description", devnet::text_of(a, "name"))},
                                   {"Status", devnet::adapter_status(a)},
                                   {"ifIndex", std::to_string(a.value("index", 0))},
                                   {"MacAddress", devnet::text_of(a, "mac", fmt::format("00-15-5D-00-00-{:02X}", n++))}}) +
                       "\r\n";
    }
    for (const Json& d : s->devices) {
      if (devnet::text_of(d, "class", "Net") != "Net") continue;
      devices_text += list_entry({{"FriendlyName", devnet::text_of(d, "friendly_name")},
                                  {"Description", devnet::text_of(d, "description")},
                                  {"InstanceId", devnet::text_of(d, "instance_id")},
                                  {"Status", devnet::text_of(d, "status", "OK")}}) +
                      "\r\n";
    }
  }
  auto trim = [](std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    return s;
  };
  lines.push_back("--- ALL Network Adapters ---");
  lines.push_back(trim(adapters_text));
  lines.push_back("");
  lines.push_back("--- PnP Devices (Net class) ---");
  lines.push_back(trim(devices_text));
  lines.push_back("");
  lines.push_back("--- Running processes (sing-box / xray / nimbolane) ---");
  lines.push_back(trim(process_section()));
  lines.push_back("");
  lines.push_back("--- netsh interface show interface ---");
  nimbolane::os::posix::PosixRunner runner;
  nimbolane::os::RunOptions options;
  options.timeout = std::chrono::seconds(15);
  auto netsh = runner.run({"netsh", "interface", "show", "interface"}, options);
  lines.push_back(trim(netsh.exited() ? netsh.out + netsh.err : netsh.error));
  lines.push_back("");
  lines.push_back("--- WireGuard registry devices ---");
  constexpr std::string_view kWireGuard = "SYSTEM\\CurrentControlSet\\Services\\WireGuard\\Devices";
  namespace reg = nimbolane::os::posix::emulated_registry;
  if (reg::check_key(nimbolane::os::RegRoot::LocalMachine, kWireGuard)) {
    lines.push_back(fmt::format("    Hive: HKEY_LOCAL_MACHINE\\{}", kWireGuard));
  } else {
    lines.push_back("(key not found)");
  }
  lines.push_back("");

  std::ofstream f(file, std::ios::binary | std::ios::trunc);
  for (const std::string& l : lines) f << l << "\r\n";
  f.close();
  if (!f) {
    err(fmt::format("cannot write {}\r\n", file.string()));
    return 1;
  }
  out("Diagnostic saved: " + file.string() + "\r\n");
  return 0;
}

bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (devnet::fold(a[i]) != devnet::fold(b[i])) return false;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::optional<std::string> command;
  for (size_t i = 0; i < args.size(); ++i) {
    if (iequal(args[i], "-NoProfile") || iequal(args[i], "-NonInteractive")) continue;
    if (iequal(args[i], "-Command") && i + 1 < args.size()) {
      command = args[i + 1];
      ++i;
      continue;
    }
    err(fmt::format("powershell stand-in: unexpected argument '{}'\r\n", args[i]));
    return 1;
  }
  if (!command) {
    err("powershell stand-in: no -Command given\r\n");
    return 1;
  }
  const std::string& script = *command;
  if (auto unknown = unknown_cmdlet(script)) {
    err(not_recognized(*unknown));
    return 1;
  }
  if (contains(script, "tun-diag-") && contains(script, "Get-PnpDevice")) return diagnostic_snapshot();
  bool removes = contains(script, "pnputil.exe /remove-device $a.PnPDeviceID");
  bool is_cleanup = removes && contains(script, "still present after 10s");
  bool is_removal = removes && contains(script, "Removed TUN adapter: ");
  if (is_cleanup || is_removal) {
    g_ours = ours_of(script);
    if (!g_ours) {
      err("powershell stand-in: the script names no $ours pattern\r\n");
      return 1;
    }
    return is_cleanup ? cleanup() : remove_on_disconnect();
  }
  err("powershell stand-in: this is not one of the program's adapter scripts\r\n");
  return 1;
}
