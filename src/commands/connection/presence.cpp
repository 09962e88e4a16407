#include "commands/connection/presence.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "text/unicode_lower.hpp"
#include "commands/dispatch.hpp"
#include "log.hpp"
#include "session.hpp"
#include "text/ascii.hpp"
#include "text/lines.hpp"
#include "text/utf8.hpp"

namespace nimbolane::connection {
using text::unicode_lower;
namespace {

// netsh answers in well under a second; a hung one must not hold the caller.
constexpr auto kNetshTimeout = std::chrono::seconds(15);

constexpr int kHealthAttempts = 8;
constexpr unsigned kHealthPauseMs = 250;
// The time the check gives the port in all: as long as eight 500 ms attempts
// and their seven pauses. A loaded machine can take longer than 500 ms to
// carry a loopback handshake (the kernel's network work waits its turn like
// any thread); an attempt cut off at 500 ms and made anew never completes
// then, and a live core was taken for a dead one. So each attempt may wait
// for whatever is left of the whole: a refusal still answers at once and is
// tried again after a pause, a silent port still fails within the same bound.
constexpr auto kHealthBudget = std::chrono::milliseconds(8 * 500 + 7 * kHealthPauseMs);
constexpr auto kStartupConnectTimeout = std::chrono::milliseconds(300);

// Names a process list never offers: the system's own entries, this program
// and the two cores under their short names.
constexpr std::array<std::string_view, 5> kHiddenProcessNames = {"System", "[System Process]", "nimbolane.exe",
                                                                 "xray.exe", "sing-box.exe"};

// szExeFile is a zero-terminated array of MAX_PATH characters.
std::string_view exe_file_text(const std::string& name) {
  std::string_view v(name);
  if (auto nul = v.find('\0'); nul != std::string_view::npos) v = v.substr(0, nul);
  return v;
}

// netsh's standard output, whatever its exit code; nothing when it did not start.
std::optional<std::string> netsh_output(os::Os& os, std::vector<std::string> args) {
  args.insert(args.begin(), "netsh");
  os::RunOptions options;
  options.timeout = kNetshTimeout;
  os::RunResult r = os.runner->run(args, options);
  if (r.status == os::RunResult::Status::NotStarted) return std::nullopt;
  return text::lossy_utf8(r.out);
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The line's text after its first `fields` blank-separated fields, without
// blanks at either end.
std::string_view after_fields(std::string_view line, int fields) {
  size_t at = 0;
  for (int i = 0; i < fields; ++i) {
    while (at < line.size() && is_blank(line[at])) ++at;
    if (at == line.size()) return {};
    while (at < line.size() && !is_blank(line[at])) ++at;
  }
  while (at < line.size() && is_blank(line[at])) ++at;
  size_t end = line.size();
  while (end > at && is_blank(line[end - 1])) --end;
  return line.substr(at, end - at);
}

std::string pid_option(const std::optional<std::uint32_t>& pid) {
  return pid ? fmt::format("Some({})", *pid) : std::string("None");
}

}  // namespace

bool any_process_running(os::Os& os, std::span<const std::string_view> names) {
  for (std::string_view name : names) {
    auto entries = os.processes->snapshot();
    if (!entries) continue;
    bool found = std::any_of(entries->begin(), entries->end(), [&](const os::ProcessEntry& e) {
      return text::ascii_iequal(exe_file_text(e.image_name), name);
    });
    if (found) return true;
  }
  return false;
}

std::vector<std::uint32_t> own_core_pids(os::Os& os, CoreKind kind) {
  std::span<const std::string_view> images = kind == CoreKind::Xray ? std::span<const std::string_view>(kXrayImageNames)
                                                                    : std::span<const std::string_view>(kSingboxImageNames);
  std::string_view recorded_kind = kind == CoreKind::Xray ? "xray" : "sing-box";
  std::vector<std::uint32_t> out;
  for (const session::SessionRecord& r : session::read_session_records(os)) {
    if (r.kind != recorded_kind && r.kind != "core") continue;
    if (std::find(out.begin(), out.end(), r.pid) != out.end()) continue;
    // An ended process names no image; a reused id names another program's.
    auto image = session::process_image_name(os, r.pid);
    if (!image) continue;
    std::string_view name = exe_file_text(*image);
    if (std::any_of(images.begin(), images.end(), [&](std::string_view n) { return text::ascii_iequal(name, n); }))
      out.push_back(r.pid);
  }
  return out;
}

bool own_core_running(os::Os& os, CoreKind kind) { return !own_core_pids(os, kind).empty(); }

bool interface_list_names(std::string_view listing, std::string_view name) {
  // Rows are "Admin State, State, Type, Interface Name"; the first three are
  // single words in every language, and the name, blanks and all, is the rest.
  if (name.empty()) return false;
  for (std::string_view line : text::lines_of(listing))
    if (text::ascii_iequal(after_fields(line, 3), name)) return true;
  return false;
}

bool address_list_holds(std::string_view listing, std::string_view address) {
  for (std::string_view line : text::lines_of(listing)) {
    for (size_t at = 0; at < line.size();) {
      while (at < line.size() && is_blank(line[at])) ++at;
      size_t end = at;
      while (end < line.size() && !is_blank(line[end])) ++end;
      if (line.substr(at, end - at) == address) return true;
      at = end;
    }
  }
  return false;
}

bool tun_address_present(os::Os& os, std::string_view interface_name) {
  auto list = netsh_output(os, {"interface", "show", "interface"});
  if (list && interface_list_names(*list, interface_name)) return true;
  auto addresses = netsh_output(os, {"interface", "ipv4", "show", "addresses"});
  return addresses && address_list_holds(*addresses, kTunAddress);
}

std::optional<std::uint32_t> find_port_owner(os::Os& os, std::uint16_t port) {
  auto rows = os.net->tcp_listeners();
  if (!rows) return std::nullopt;
  for (const os::TcpListenerRow& row : *rows) {
    if (row.local_port != port) continue;
    const os::Ipv4Address& a = row.local_address;
    bool any = a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0;
    if (any || a[0] == 127) return row.owning_pid;
  }
  return std::nullopt;
}

bool local_port_accepts(os::Os& os, std::uint16_t port, std::chrono::milliseconds timeout) {
  auto socket = os.net->open_tcp_socket();
  if (!socket) return false;
  return (*socket)->connect(os::kIpv4Loopback, port, timeout).ok();
}

bool get_core_status(os::Os& os) { return own_core_running(os, CoreKind::Xray); }

std::string check_connection_health(os::Os& os, bool tun_mode, const std::optional<std::string>& tun_interface_name,
                                    std::uint16_t socks_port) {
  if (!own_core_running(os, CoreKind::Xray)) {
    log::out("[Nimbolane] Health check: xray not running");
    return "xray process crashed";
  }

  bool answered = false;
  int tried = 0;
  std::string last_error;
  auto started = std::chrono::steady_clock::now();
  std::chrono::milliseconds paused{0};
  for (int attempt = 1; attempt <= kHealthAttempts; ++attempt) {
    // The time spent so far: the clock's, or the pauses' where sleeping does
    // not move the clock (a scripted os layer).
    auto elapsed = std::max(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started), paused);
    if (elapsed >= kHealthBudget) break;
    auto attempt_started = std::chrono::steady_clock::now();
    Fallible<void> reached = failure("no socket");
    if (auto socket = os.net->open_tcp_socket())
      reached = (*socket)->connect(os::kIpv4Loopback, socks_port, kHealthBudget - elapsed);
    else
      reached = failure(socket.error());
    auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - attempt_started);
    if (reached) {
      // An answer slower than the old 500 ms bound is what a loaded machine
      // gives; the log shows how often and how slow.
      if (took.count() > 500 || attempt > 1)
        log::out(fmt::format("[Nimbolane] Health check: SOCKS port {} answered on attempt {} after {} ms", socks_port,
                             attempt, took.count()));
      answered = true;
      break;
    }
    tried = attempt;
    last_error = reached.error();
    if (attempt < kHealthAttempts) {
      os.self->sleep_ms(kHealthPauseMs);
      paused += std::chrono::milliseconds(kHealthPauseMs);
    }
  }
  if (!answered) {
    // How it failed tells a dead core (refused at once) from a port that
    // never answered in the check's time (timed out).
    auto spent = std::max(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started), paused);
    log::out(fmt::format("[Nimbolane] Health check: xray SOCKS port {} not listening ({} attempts in {} ms, the last: {})",
                         socks_port, tried, spent.count(), last_error));
    return fmt::format("xray SOCKS port {} not responding", socks_port);
  }

  if (!tun_mode) return "ok";

  if (!own_core_running(os, CoreKind::Singbox)) {
    log::out("[Nimbolane] Health check: sing-box not running");
    return "sing-box process crashed";
  }
  std::string name = tun_interface_name.value_or("tun");
  if (!tun_address_present(os, name)) {
    log::out(fmt::format("[Nimbolane] Health check: TUN interface '{}' missing", name));
    return "TUN interface removed";
  }
  return "ok";
}

std::array<bool, 2> check_running_state(os::Os& os, std::uint16_t socks_port) {
  // Another program's Xray is looked at no further than its port's owner,
  // which then says why it is not adopted.
  auto ours_now = own_core_pids(os, CoreKind::Xray);
  if (ours_now.empty() && !any_process_running(os, kXrayImageNames)) {
    log::out("[Nimbolane] Startup check: no xray image visible");
    return {false, false};
  }
  if (!local_port_accepts(os, socks_port, kStartupConnectTimeout)) {
    log::out(fmt::format("[Nimbolane] Startup check: SOCKS port {} not accepting connections", socks_port));
    return {false, false};
  }

  // Only a listener we started ourselves is our connection: an Xray of some
  // other program on the same port must not be adopted.
  auto owner = find_port_owner(os, socks_port);
  bool ours = owner && std::find(ours_now.begin(), ours_now.end(), *owner) != ours_now.end();
  if (ours) {
    bool singbox = own_core_running(os, CoreKind::Singbox);
    log::out(fmt::format("[Nimbolane] Startup check: xray=true (verified owner PID {}), sing-box={}",
                         pid_option(owner), singbox));
    return {true, singbox};
  }
  log::out(fmt::format(
      "[Nimbolane] Startup check: SOCKS port {} owned by PID {}, not in our pidfile \xE2\x80\x94 treating as disconnected",
      socks_port, pid_option(owner)));
  return {false, false};
}

commands::Result get_running_processes(os::Os& os) {
  auto entries = os.processes->snapshot();
  if (!entries) return commands::CommandError{"Failed to create process snapshot"};

  std::set<std::string> distinct;
  for (const os::ProcessEntry& e : *entries) {
    std::string_view name = exe_file_text(e.image_name);
    if (name.empty()) continue;
    bool hidden = std::any_of(kHiddenProcessNames.begin(), kHiddenProcessNames.end(),
                              [&](std::string_view h) { return text::ascii_iequal(name, h); });
    if (!hidden) distinct.emplace(name);
  }

  struct Keyed {
    std::string key, name;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(distinct.size());
  for (const std::string& name : distinct) keyed.push_back({unicode_lower(name), name});
  // Names equal once lower-cased stay in the set's order, which puts them side by side.
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) { return a.key < b.key; });

  commands::Json list = commands::Json::array();
  for (Keyed& k : keyed) list.push_back(std::move(k.name));
  return list;
}

void register_presence_commands(commands::Bodies& bodies) {
  bodies.sync("get_core_status", [](const commands::Args&, commands::Context& ctx) -> commands::Result {
    return commands::Json(get_core_status(*ctx.os));
  });
  bodies.sync("check_connection_health", [](const commands::Args& args, commands::Context& ctx) -> commands::Result {
    return commands::Json(check_connection_health(*ctx.os, args.boolean(0), args.opt_text(1), args.u16(2)));
  });
  bodies.sync("check_running_state", [](const commands::Args& args, commands::Context& ctx) -> commands::Result {
    auto pair = check_running_state(*ctx.os, args.u16(0));
    return commands::Json::array({pair[0], pair[1]});
  });
  bodies.sync("get_running_processes", [](const commands::Args&, commands::Context& ctx) -> commands::Result {
    return get_running_processes(*ctx.os);
  });
}

}  // namespace nimbolane::connection
