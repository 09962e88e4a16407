/*
 * Stops the recorded cores in one coroutine that logs each stage and returns either success or the
 * text of the first failure. The session records drive it: they give the PIDs to end, and later
 * tell whether a port that is still held belongs to one of our cores or to a stranger. The stages
 * run in a fixed order, since ports and adapters can only be judged once the processes are gone. A
 * core that survives, or a port still held by a recorded PID, ends the routine before adapter
 * removal. All waiting goes through the clock in CoreEnv.
 */
#include "commands/connection/core_stop.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "commands/connection/adapter_scripts.hpp"
#include "commands/connection/config_files.hpp"
#include "text/paths.hpp"
#include "commands/connection/presence.hpp"
#include "commands/dispatch.hpp"
#include "paths.hpp"
#include "log.hpp"
#include "runtime/runtime.hpp"
#include "session.hpp"
#include "text/ascii.hpp"
#include "text/utf8.hpp"

namespace nimbolane::connection {
using text::to_path;
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// taskkill answers at once; a hung one must not hold the core lock for long.
constexpr auto kTaskkillTimeout = std::chrono::seconds(10);

class RuntimeClock final : public CoreClock {
 public:
  time_point now() override { return std::chrono::steady_clock::now(); }
  asio::awaitable<void> sleep(std::chrono::milliseconds d) override { co_await runtime::Runtime::sleep(d); }
};
void run_taskkill(os::Os& os, std::vector<std::string> args) {
  args.insert(args.begin(), "taskkill");
  os::RunOptions options;
  options.timeout = kTaskkillTimeout;
  os.runner->run(args, options);  // best effort: whether the process went is asked afterwards
}

// Polls every 100 ms until the process has no image name or `limit` has
// passed; true when it is gone.
asio::awaitable<bool> wait_gone(CoreEnv& env, std::uint32_t pid, std::chrono::milliseconds limit) {
  // The process is looked up before the deadline is tested, so even a zero limit gets one look,
  // and a process that went during the last sleep still counts as gone. With a limit of 2000 ms
  // the answer can come up to about one poll late.
  auto until = env.clock.now() + limit;
  while (true) {
    if (!session::process_image_name(env.os, pid)) co_return true;
    if (env.clock.now() >= until) co_return false;
    co_await env.clock.sleep(kStopPoll);
  }
}

// The Xray configuration in the private folder, where write_config puts
// it; nothing when it cannot be read as text.
std::optional<std::string> read_xray_config(os::Os& os) {
  auto dir = paths::app_data_dir_from_environment(os);
  if (!dir) return std::nullopt;
  auto text = paths::read_state_file(paths::in_app_data(*dir, paths::kXrayConfigFile));
  if (!text || !*text || !text::valid_utf8(**text)) return std::nullopt;
  return **text;
}

std::string running_line(os::Os& os, std::string_view lead) {
  return fmt::format("[Nimbolane] {}xray running: {}, sing-box running: {}", lead,
                     any_process_running(os, kXrayImageNames), any_process_running(os, kSingboxImageNames));
}

}  // namespace

CoreClock& runtime_clock() {
  // The one instance lives until the program ends, so the reference kept in a CoreEnv stays valid
  // while a coroutine is suspended.
  static RuntimeClock clock;
  return clock;
}

std::optional<std::vector<std::uint16_t>> configured_local_ports(const std::string& config_text) {
  // The last argument turns parse exceptions off, so bad text gives a discarded value. That is the
  // only case answered with nullopt; valid JSON without usable inbounds gives an empty list.
  Json doc = Json::parse(config_text, nullptr, false);
  if (doc.is_discarded()) return std::nullopt;
  std::vector<std::uint16_t> ports;
  if (!doc.is_object()) return ports;
  auto inbounds = doc.find("inbounds");
  if (inbounds == doc.end() || !inbounds->is_array()) return ports;
  for (const Json& inbound : *inbounds) {
    if (!inbound.is_object()) continue;
    auto port = inbound.find("port");
    auto listen = inbound.find("listen");
    if (port == inbound.end() || listen == inbound.end()) continue;
    // This test must come before get_ref below, which throws when the value is not a string.
    if (!listen->is_string()) continue;
    // nlohmann keeps non-negative integers as unsigned; a negative one is never a port.
    if (!port->is_number_unsigned()) continue;
    std::uint64_t value = port->get<std::uint64_t>();
    // Checked at 64 bits before the cast: 65536 would otherwise be narrowed to port 0.
    if (value < 1 || value > 65535) continue;
    const std::string& address = listen->get_ref<const std::string&>();
    if (address != "127.0.0.1" && address != "0.0.0.0") continue;
    ports.push_back(static_cast<std::uint16_t>(value));
  }
  return ports;
}

asio::awaitable<Fallible<void>> stop_core_impl(CoreEnv env) {
  os::Os& os = env.os;
  log::out("[Nimbolane] ========== STOP_CORE BEGIN ==========");
  log::out(running_line(os, ""));

  auto records = session::read_session_records(os);
  // Two passes put every sing-box PID ahead of every xray PID, whatever order the records have.
  // Records of another kind are not stopped here, but still count as ours in the port check.
  std::vector<std::uint32_t> order;
  for (const auto& r : records)
    if (r.kind == "sing-box") order.push_back(r.pid);
  for (const auto& r : records)
    if (r.kind == "xray") order.push_back(r.pid);

  for (std::uint32_t pid : order) {
    // A recorded PID may have been given to another process since, so the image name is read again
    // just before anything is sent to it.
    auto name = session::process_image_name(os, pid);
    if (!name) continue;  // already gone
    if (!session::is_core_image_name(*name)) {
      log::out(fmt::format("[Nimbolane] stop_core: PID {} recycled as {}; skipping", pid, *name));
      continue;
    }
    // The cores are console programs without a window, which taskkill
    // without /F cannot close ("This process can only be terminated
    // forcefully"); the interrupt reaches them, and sing-box then removes its
    // adapter and routes itself. One that cannot be reached is forced at once.
    if (auto asked = os.processes->interrupt(pid); asked) {
      // Only a core that goes within the grace period skips the forced stop; one that ignores the
      // interrupt falls through to it.
      if (co_await wait_gone(env, pid, kGracefulStopWait)) continue;
    } else {
      log::out(fmt::format("[Nimbolane] stop_core: PID {} could not be asked to stop ({}); ending it", pid,
                           asked.error()));
    }
    // /T also ends the core's child processes. The direct termination follows whatever taskkill
    // did, as its result is not looked at.
    run_taskkill(os, {"/F", "/T", "/PID", std::to_string(pid)});
    session::terminate_pid(os, pid);
    if (!co_await wait_gone(env, pid, kForcedStopWait))
      co_return failure(fmt::format("Failed to stop VPN core PID {} ({})", pid, *name));
  }

  log::out("[Nimbolane] Waiting 1000ms for wintun release...");
  // This wait happens even when no core was recorded. The log line above spells out its length, so
  // change both together.
  co_await env.clock.sleep(kReleaseWait);
  log::out(running_line(os, "Final state - "));

  // When the configuration cannot be read or parsed, the port check is skipped and the stop
  // carries on.
  if (auto text = read_xray_config(os)) {
    if (auto ports = configured_local_ports(*text)) {
      for (std::uint16_t port : *ports) {
        auto owner = find_port_owner(os, port);
        if (!owner) continue;
        // The owner is compared with the recorded PIDs, not by image name, so an unrelated program
        // on the same port is only logged and does not fail the stop.
        bool ours = std::any_of(records.begin(), records.end(), [&](const auto& r) { return r.pid == *owner; });
        if (ours)
          co_return failure(fmt::format("VPN port {} is still owned by our recorded core PID {}", port, *owner));
        log::out(fmt::format("[Nimbolane] Port {} remains occupied by unrelated PID {}; leaving it untouched", port,
                             *owner));
      }
    }
  }

  log::out("[Nimbolane] Removing stale TUN adapters on disconnect...");
  // A failed removal is logged and nothing more: the cores are already down, so the routine still
  // reports success.
  os::RunResult removal = run_adapter_script(os, AdapterScript::RemoveOnDisconnect);
  if (removal.status == os::RunResult::Status::Exited) {
    std::string out = text::ascii_trimmed(text::lossy_utf8(removal.out));
    if (out.empty()) out = "no tun* adapters found";
    log::out(fmt::format("[Nimbolane] TUN adapter removal on disconnect: {}", out));
  } else {
    log::out(fmt::format("[Nimbolane] TUN adapter removal on disconnect failed: {}", removal.error));
  }

  log::out("[Nimbolane] ========== STOP_CORE END ==========");
  co_return Fallible<void>{};
}

void register_core_stop(commands::Bodies& bodies) {
  bodies.task("stop_core", [](commands::Args, commands::Context& ctx) -> asio::awaitable<commands::Result> {
    // The guard stays in the coroutine's frame across every suspension, which keeps the lock held
    // until the result is returned. stop_core_impl does not take the lock itself, so a routine
    // that already holds it can call it directly.
    auto guard = co_await runtime::core_lock().lock();
    auto stopped = co_await stop_core_impl(CoreEnv{*ctx.os, ctx.app, runtime_clock()});
    if (!stopped) co_return commands::CommandError{stopped.error()};
    co_return commands::Result::none();
  });
}

}  // namespace nimbolane::connection
