// PowerShell for the development host. It does not interpret PowerShell: it
// recognises the program's three adapter scripts by what they call and
// applies their effect to the emulated adapters and devices in the host root
// (see devhost/net_state.hpp), printing what the scripts print:
//
//   diagnostic snapshot   (writes tun-diag-*)    %TEMP%/Nimbolane/diagnostics/tun-diag-{stamp}.txt,
//                                                 then "Diagnostic saved: {path}"
//   stale-adapter clean-up (calls pnputil)        removes the adapters and devices whose names
//                                                 match the script's $ours, waits up to 10 s
//                                                 for those adapters to go, exit 1 naming the
//                                                 survivors on standard error
//   removal on disconnect (Remove-NetAdapter)     removes the adapters whose names match $ours
//
// $ours is the regular expression the script assigns ($ours = '...';) and
// compares names with through -cmatch, letter case included.
//
// Arguments are "-NoProfile", "-NonInteractive", "-Command" and the text,
// the way the program passes them. Anything else is refused with exit 1.
//
// Written from Microsoft's public cmdlet reference for the cmdlets the scripts
// call (the PowerShell module documentation, learn.microsoft.com).
#include <unistd.h>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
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

// pnputil's words for a removal; it also takes the device's adapter along.
std::string pnputil_remove(const std::string& instance_id) {
  return fmt::format("Microsoft PnP Utility\r\n\r\nRemoving device:    {}\r\nDevice removed successfully.", instance_id);
}

// Removes the adapter's addresses and, unless it is stuck, the adapter
// itself with its device. True when the adapter is gone.
bool remove_adapter(Json& adapters, Json& devices, size_t index) {
  Json& a = adapters[index];
  a["addresses"] = Json::array();
  if (a.value("stuck", false)) return false;
  std::string instance = devnet::text_of(a, "pnp_instance");
  adapters.erase(index);
  if (!instance.empty())
    for (size_t i = 0; i < devices.size(); ++i)
      if (devnet::text_of(devices[i], "instance_id") == instance) {
        devices.erase(i);
        break;
      }
  return true;
}

// Our adapters: each loses its addresses, routes and itself; the names in
// the order found.
std::vector<std::string> remove_tun_adapters() {
  std::vector<std::string> names;
  auto e = devnet::update([&](Json& adapters, Json& devices) {
    for (size_t i = 0; i < adapters.size();) {
      if (!ours_adapter(adapters[i])) {
        ++i;
        continue;
      }
      names.push_back(devnet::text_of(adapters[i], "name"));
      if (!remove_adapter(adapters, devices, i)) ++i;
    }
    return !names.empty();
  });
  state_error(e);
  return names;
}

std::vector<std::string> remaining_tun_adapters() {
  std::vector<std::string> left;
  auto state = devnet::read();
  if (auto* e = std::get_if<std::string>(&state)) {
    err(fmt::format("The emulated network state cannot be read: {}\r\n", *e));
    return left;
  }
  for (const Json& a : std::get<devnet::State>(state).adapters)
    if (ours_adapter(a))
      left.push_back(fmt::format("{} (status:{})", devnet::text_of(a, "name"), devnet::adapter_status(a)));
  return left;
}

int cleanup() {
  std::string printed;
  for (const std::string& name : remove_tun_adapters()) printed += "NetAdapter removed: " + name + "\r\n";

  std::vector<std::pair<std::string, std::string>> removed;  // friendly name, pnputil output
  auto e = devnet::update([&](Json& adapters, Json& devices) {
    for (size_t i = 0; i < devices.size();) {
      const Json& d = devices[i];
      if (devnet::text_of(d, "class", "Net") != "Net" || !is_ours(devnet::text_of(d, "friendly_name"))) {
        ++i;
        continue;
      }
      std::string instance = devnet::text_of(d, "instance_id");
      removed.emplace_back(devnet::text_of(d, "friendly_name"), pnputil_remove(instance));
      devices.erase(i);
      for (size_t k = 0; k < adapters.size(); ++k)
        if (devnet::text_of(adapters[k], "pnp_instance") == instance && !adapters[k].value("stuck", false)) {
          adapters.erase(k);
          break;
        }
    }
    return !removed.empty();
  });
  state_error(e);
  for (auto& [name, output] : removed) printed += "PnpDevice removed: " + name + " -> " + output + "\r\n";
  out(printed);

  auto deadline = std::chrono::steady_clock::now() + kCleanupWait;
  std::vector<std::string> left = remaining_tun_adapters();
  while (!left.empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(kCleanupPoll);
    left = remaining_tun_adapters();
  }
  if (left.empty()) return 0;
  std::string joined;
  for (size_t i = 0; i < left.size(); ++i) joined += (i ? ", " : "") + left[i];
  err("TUN adapter still present after 10s: " + joined + "\r\n");
  return 1;
}

int remove_on_disconnect() {
  std::string printed;
  for (const std::string& name : remove_tun_adapters()) printed += "Removed TUN adapter: " + name + "\r\n";
  out(printed);
  return 0;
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
  if (contains(script, "tun-diag-") && contains(script, "Get-PnpDevice")) return diagnostic_snapshot();
  bool is_cleanup = contains(script, "pnputil.exe /remove-device") && contains(script, "still present after 10s");
  bool is_removal = contains(script, "Remove-NetAdapter") && contains(script, "Removed TUN adapter: ");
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
