// sing-box for the development host: the program's view of it, without any
// packets. The build installs it as binaries/sing-box.exe beside the program.
//
//   version            sing-box's version lines, naming 1.12.4, whose
//                      configuration format (DNS servers with "type") is the
//                      one config.hpp accepts
//   check -c FILE      validates FILE (config.hpp); exit 1 with a FATAL line
//   run -c FILE        validates FILE, adds the tunnel adapter (the
//                      configuration's interface name and IPv4 address) with
//                      its Wintun device to the emulated state in the host root,
//                      and runs until asked to stop: a polite stop (SIGINT, the
//                      interrupt a Windows console program gets from
//                      CTRL_BREAK_EVENT, or SIGTERM) removes both again, a kill
//                      leaves them behind the way a killed core leaves its adapter
//
// The Wintun device is named as Wintun names it, after the tunnel type the
// core asks for ("sing-tun") and the word "Tunnel": "sing-tun Tunnel", then
// "sing-tun Tunnel #2" beside another; never after the adapter.
//
// The global flag --disable-color (anywhere on the command line) turns the
// log's colours off. Without it each level name is coloured the way
// sing-box's log formatter colours it, with ANSI escapes: red for FATAL and
// ERROR, yellow for WARN, cyan for INFO, white for DEBUG and TRACE
// ("\x1b[31mFATAL\x1b[0m[0000] ...").
//
// Fault switches, words of NIMBOLANE_SINGBOX_FAULT separated by spaces:
//   reject-config        check and run refuse every configuration
//   exit-at-once         run fails to open the tunnel and exits with 1
//   no-adapter           run never creates its adapter
//   address-only         the adapter appears under another name, only its address tells
//   adapter-stuck        the adapter is marked stuck: no removal takes it away
//   ignore-term          the polite stop (SIGINT and SIGTERM) is ignored
//   adapter-delay-ms=N   the adapter appears N ms after the start
//   exit-after-ms=N      run exits with 1 after N ms, leaving its adapter behind
// NIMBOLANE_SINGBOX_VERSION makes "version" name another release (the
// program's tests of an old core). NIMBOLANE_SINGBOX_LIFETIME_MS bounds a run
// that nobody stops (tests set it).
//
// Written from sing-box's public documentation of its command line and
// configuration (sing-box.sagernet.org) and its public source: cmd/sing-box
// (the global flags, the version command), log/format.go (the level colours),
// the tun inbound's Windows code (tunnel type "sing-tun"), and Wintun's
// documentation of WintunCreateAdapter (the device named from the tunnel type).
#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "devhost/net_state.hpp"
#include "devhost/output.hpp"
#include "config.hpp"

namespace {

namespace devnet = devhost::net;

using devnet::Json;
using Clock = std::chrono::steady_clock;

volatile std::sig_atomic_t g_stop = 0;
void on_stop(int) { g_stop = 1; }

bool g_color = true;

// A log line "LEVEL[0000] text" with the level coloured unless --disable-color.
void log_line(std::string_view level, std::string_view rest) {
  std::string shown(level);
  if (g_color) {
    const char* code = level == "FATAL" || level == "ERROR" || level == "PANIC" ? "31"
                       : level == "WARN"                                       ? "33"
                       : level == "INFO"                                       ? "36"
                                                                               : "37";
    shown = fmt::format("\x1b[{}m{}\x1b[0m", code, level);
  }
  devhost::write_line(stderr, shown + std::string(rest));
}

using devhost::write_line;

struct Faults {
  bool reject_config = false, exit_at_once = false, no_adapter = false, address_only = false, stuck = false,
       ignore_term = false;
  long adapter_delay_ms = 0;
  std::optional<long> exit_after_ms;
};

Faults faults() {
  Faults f;
  const char* env = std::getenv("NIMBOLANE_SINGBOX_FAULT");
  if (!env) return f;
  std::istringstream words(env);
  for (std::string w; words >> w;) {
    auto number = [&](std::string_view key) -> std::optional<long> {
      if (w.rfind(key, 0) != 0) return std::nullopt;
      return std::atol(w.c_str() + key.size());
    };
    if (w == "reject-config") f.reject_config = true;
    if (w == "exit-at-once") f.exit_at_once = true;
    if (w == "no-adapter") f.no_adapter = true;
    if (w == "address-only") f.address_only = true;
    if (w == "adapter-stuck") f.stuck = true;
    if (w == "ignore-term") f.ignore_term = true;
    if (auto n = number("adapter-delay-ms=")) f.adapter_delay_ms = *n;
    if (auto n = number("exit-after-ms=")) f.exit_after_ms = *n;
  }
  return f;
}

std::optional<std::string> config_path(const std::vector<std::string>& args) {
  for (size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == "-c" || args[i] == "--config") return args[i + 1];
  return std::nullopt;
}

int version() {
  const char* v = std::getenv("NIMBOLANE_SINGBOX_VERSION");
  write_line(stdout, fmt::format("sing-box version {}\n\nEnvironment: go1.24.6 windows/amd64\n"
                                 "Tags: with_gvisor,with_quic,with_dhcp,with_wireguard,with_utls,with_acme,with_clash_api\n"
                                 "Revision: 6ba4ee9e6ff2e4b5a9c4fa5f4ab7c1b1c2c07a4e\nCGO: disabled",
                                 v && *v ? v : "1.12.4"));
  return 0;
}

std::variant<singbox::TunSettings, std::string> load_checked(const std::vector<std::string>& args, const Faults& f) {
  auto path = config_path(args);
  if (!path) return std::string("missing configuration file: -c is required");
  auto loaded = singbox::load(*path);
  if (std::holds_alternative<std::string>(loaded)) return loaded;
  if (f.reject_config) return fmt::format("decode config at {}: rejected (fault switch)", *path);
  return loaded;
}

int check(const std::vector<std::string>& args) {
  auto loaded = load_checked(args, faults());
  if (auto* e = std::get_if<std::string>(&loaded)) {
    log_line("FATAL", "[0000] " + *e);
    return 1;
  }
  return 0;
}

std::string new_instance_id() {
  std::random_device rd;
  std::mt19937_64 gen(rd());
  std::uint64_t a = gen(), b = gen();
  return fmt::format("SWD\\Wintun\\{{{:08X}-{:04X}-{:04X}-{:04X}-{:012X}}}", a >> 32, (a >> 16) & 0xFFFF, a & 0xFFFF,
                     b >> 48, b & 0xFFFFFFFFFFFFull);
}

// Adds the adapter and its device; the complaint when the name is taken (an
// adapter that an earlier run left behind) or the state cannot be changed.
std::optional<std::string> add_adapter(const singbox::TunSettings& tun, const Faults& f, const std::string& instance) {
  std::string name = f.address_only ? "Local Area Connection* 9" : tun.interface_name;
  std::optional<std::string> taken;
  auto e = devnet::update([&](Json& adapters, Json& devices) {
    std::int64_t index = 40;
    for (const Json& a : adapters) {
      if (devnet::text_of(a, "name") == name) taken = name;
      index = std::max<std::int64_t>(index, a.value("index", std::int64_t{0}) + 1);
    }
    if (taken) return false;
    // Windows numbers a device whose name another one already has.
    std::string device_name = "sing-tun Tunnel";
    for (int n = 2;; ++n) {
      bool used = false;
      for (const Json& d : devices) used = used || devnet::text_of(d, "friendly_name") == device_name;
      if (!used) break;
      device_name = fmt::format("sing-tun Tunnel #{}", n);
    }
    adapters.push_back(Json{{"index", index},
                            {"name", name},
                            {"type", "dedicated"},
                            {"enabled", true},
                            {"connected", true},
                            {"metric", 5},
                            {"mtu", tun.mtu},
                            {"dhcp", false},
                            {"addresses", Json::array({Json{{"address", tun.address}, {"prefix", tun.prefix}}})},
                            {"gateway", nullptr},
                            {"description", device_name},
                            {"hidden", false},
                            {"stuck", f.stuck},
                            {"owner_pid", ::getpid()},
                            {"pnp_instance", instance}});
    devices.push_back(Json{{"instance_id", instance},
                           {"friendly_name", device_name},
                           {"description", "Wintun Userspace Tunnel"},
                           {"class", "Net"},
                           {"status", "OK"}});
    return true;
  });
  if (e) return *e;
  if (taken) return fmt::format("Cannot create a file when that file already exists: adapter {}", *taken);
  return std::nullopt;
}

void remove_adapter(const std::string& instance) {
  devnet::update([&](Json& adapters, Json& devices) {
    bool changed = false;
    for (size_t i = 0; i < adapters.size(); ++i)
      if (devnet::text_of(adapters[i], "pnp_instance") == instance) {
        if (adapters[i].value("stuck", false)) return false;  // the driver keeps it, and its device
        adapters.erase(i);
        changed = true;
        break;
      }
    for (size_t i = 0; i < devices.size(); ++i)
      if (devnet::text_of(devices[i], "instance_id") == instance) {
        devices.erase(i);
        changed = true;
        break;
      }
    return changed;
  });
}

int run(const std::vector<std::string>& args) {
  Faults f = faults();
  // Go delivers both as the stop signal sing-box waits for.
  std::signal(SIGTERM, f.ignore_term ? SIG_IGN : on_stop);
  std::signal(SIGINT, f.ignore_term ? SIG_IGN : on_stop);
  auto started = Clock::now();

  auto loaded = load_checked(args, f);
  if (auto* e = std::get_if<std::string>(&loaded)) {
    log_line("FATAL", "[0000] " + *e);
    return 1;
  }
  const auto& tun = std::get<singbox::TunSettings>(loaded);
  log_line("INFO", "[0000] network: updated default interface Ethernet, index 12");
  if (f.exit_at_once) {
    log_line("FATAL", fmt::format("[0000] start service: start inbound/tun[tun-in]: configure tun interface: "
                            "Access is denied."));
    return 1;
  }

  std::optional<long> lifetime;
  if (const char* l = std::getenv("NIMBOLANE_SINGBOX_LIFETIME_MS")) lifetime = std::atol(l);
  std::string instance = new_instance_id();
  bool adapter_added = f.no_adapter;  // "added" once it exists, or never to be
  while (!g_stop) {
    long ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
    if (!adapter_added && ms >= f.adapter_delay_ms) {
      if (auto e = add_adapter(tun, f, instance)) {
        log_line("FATAL", "[0000] start service: start inbound/tun[tun-in]: configure tun interface: " + *e);
        return 1;
      }
      adapter_added = true;
      log_line("INFO", fmt::format("[0000] inbound/tun[tun-in]: started at {}", tun.interface_name));
      log_line("INFO", "[0000] sing-box started");
    }
    if (f.exit_after_ms && ms >= *f.exit_after_ms) {
      log_line("FATAL", "[0001] tun: device lost");
      return 1;  // no clean-up: the adapter stays, as after a crash
    }
    if (lifetime && ms >= *lifetime) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  log_line("INFO", "[0001] sing-box exiting...");
  if (!f.no_adapter) remove_adapter(instance);
  log_line("INFO", "[0001] sing-box exited");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--disable-color") {
      g_color = false;
      continue;
    }
    args.push_back(argv[i]);
  }
  if (args.empty()) {
    write_line(stderr, "Usage:\n  sing-box [command]\n\nAvailable Commands:\n  check\n  run\n  version");
    return 1;
  }
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (args[0] == "version") return version();
  if (args[0] == "check") return check(rest);
  if (args[0] == "run") return run(rest);
  write_line(stderr, fmt::format("Error: unknown command \"{}\" for \"sing-box\"", args[0]));
  return 1;
}
