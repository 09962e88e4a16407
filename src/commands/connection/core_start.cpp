/*
 * Starts the cores in a fixed order: stop what runs, clear old adapters for a tunnel, stage the
 * geo files, test the Xray configuration, start Xray and wait for its SOCKS port, then, for a
 * tunnel, check and start sing-box and wait for its interface. start_core_impl drives the steps,
 * and the first one that fails ends the start with a text for the user. Once Xray is spawned, a
 * failure also runs stop_core_impl, except when sing-box cannot be spawned. The start_core command
 * holds the core lock throughout. Version probes of sing-box are remembered between starts.
 */
#include "commands/connection/core_start.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <map>
#include <mutex>
#include <filesystem>
#include <system_error>
#include <vector>

#include "commands/connection/adapter_scripts.hpp"
#include "commands/connection/config_files.hpp"
#include "commands/connection/core_paths.hpp"
#include "text/paths.hpp"
#include "commands/connection/presence.hpp"
#include "commands/connection/spawn.hpp"
#include "commands/dispatch.hpp"
#include "log.hpp"
#include "paths.hpp"
#include "runtime/runtime.hpp"
#include "text/ascii.hpp"
#include "text/terminal.hpp"
#include "text/utf8.hpp"

namespace nimbolane::connection {
using text::path_text;
using text::to_path;
using text::strip_extended_prefix;
namespace {

namespace fs = std::filesystem;
using commands::CommandError;
using std::chrono::milliseconds;

// A configuration test or a version probe reads a file and answers; one that
// hangs is killed rather than left holding the core lock.
constexpr auto kCoreToolTimeout = std::chrono::seconds(60);
// Bounds a listing that is used for the log alone; no start fails because of it.
constexpr auto kNetshTimeout = std::chrono::seconds(15);

// The short name comes first, so xray.exe in a "binaries" folder wins over a suffixed file
// directly beside the executable.
constexpr std::array<std::string_view, 2> kXrayNames = {"xray.exe", "xray-x86_64-pc-windows-msvc.exe"};
constexpr std::array<std::string_view, 2> kSingboxNames = {"sing-box.exe", "sing-box-x86_64-pc-windows-msvc.exe"};
long long elapsed_ms(CoreClock& clock, CoreClock::time_point since) {
  return std::chrono::duration_cast<milliseconds>(clock.now() - since).count();
}

// For each name in turn: beside the executable, in the resource folder, and
// in the "binaries" folder of each; the first file that exists.
std::optional<fs::path> find_core(const fs::path& exe_dir, const fs::path& res_dir,
                                  const std::array<std::string_view, 2>& names) {
  for (std::string_view name : names) {
    fs::path n = to_path(name);
    for (const fs::path& candidate : {exe_dir / n, res_dir / n, exe_dir / "binaries" / n, res_dir / "binaries" / n}) {
      // A path that cannot be examined counts as absent, and the search goes on to the next
      // candidate.
      std::error_code ec;
      if (fs::exists(candidate, ec)) return candidate;
    }
  }
  return std::nullopt;
}

std::string access_denied_text(const std::string& xray) {
  return fmt::format(
      "Cannot launch xray.exe (access denied). This is usually antivirus/Windows Defender blocking the VPN core. "
      "Open Windows Security \xE2\x86\x92 Protection history, restore xray.exe, and add the install folder to "
      "exclusions, then retry. (path: {})",
      xray);
}

// A core's own output as the log and the page show it: UTF-8, and without
// the escape sequences it colours a console with.
std::string core_text(const std::string& bytes) { return text::strip_terminal_escapes(text::lossy_utf8(bytes)); }

// The local inbounds of the Xray configuration other than the SOCKS one,
// each with the words that name it for the user ("HTTP port 10809").
struct LocalInbound {
  std::uint16_t port = 0;
  std::string label;
};

// Best effort: a configuration that cannot be read or parsed gives an empty list, and the start
// then goes on without the check of these ports.
std::vector<LocalInbound> other_local_inbounds(const fs::path& config, std::uint16_t socks_port) {
  std::vector<LocalInbound> out;
  auto text = paths::read_state_file(path_text(config));
  if (!text || !*text) return out;
  auto ports = configured_local_ports(**text);
  // With exceptions off, a bad text becomes a discarded value, which is_object() below answers
  // with false. A missing "inbounds" reads as null, and the loop then has nothing to walk.
  auto doc = nlohmann::json::parse(**text, nullptr, false);
  if (!ports || !doc.is_object()) return out;
  // The same inbounds the stop routine checks (a numeric port on loopback or
  // on every address), in array order; each one's protocol names it.
  for (const auto& inbound : doc["inbounds"]) {
    if (!inbound.is_object() || !inbound.contains("port") || !inbound["port"].is_number_unsigned()) continue;
    auto port = inbound["port"].get<std::uint64_t>();
    // value() with a null default keeps a missing member from being read as a string. An inbound
    // whose address is missing or no string gets "" and is passed over by the test below.
    auto listen = inbound.value("listen", nlohmann::json()).is_string() ? inbound["listen"].get<std::string>() : "";
    bool local = listen == "127.0.0.1" || listen == "0.0.0.0";
    // The range is tested on the 64-bit number, before the cast: 70000 would otherwise turn into
    // port 4464. The SOCKS port is left out because start_core_impl checks it separately with its
    // own text.
    if (!local || port < 1 || port > 65535 || port == socks_port) continue;
    std::string protocol = inbound.value("protocol", nlohmann::json()).is_string() ? inbound["protocol"].get<std::string>() : "";
    LocalInbound in;
    in.port = static_cast<std::uint16_t>(port);
    in.label = protocol == "http" ? "HTTP" : protocol == "socks" ? "SOCKS" : "Local";
    out.push_back(std::move(in));
  }
  return out;
}

// "HTTP port 10809 is already occupied by PID 4242. ..." for the first of
// `inbounds` that another process than `ours` holds.
std::optional<std::string> occupied_text(os::Os& os, const std::vector<LocalInbound>& inbounds,
                                         std::optional<std::uint32_t> ours = std::nullopt) {
  // Without `ours` any owner counts, because a found PID never equals an empty optional; that is
  // the check before Xray is spawned. Afterwards the core's own PID is passed, so the ports it
  // holds itself are not reported. The first taken port in array order is the one named.
  for (const LocalInbound& in : inbounds)
    if (auto owner = find_port_owner(os, in.port); owner && owner != ours)
      return fmt::format("{} port {} is already occupied by PID {}. Close the application using that port, then reconnect.",
                         in.label, in.port, *owner);
  return std::nullopt;
}

// The fallback replaces a log that could not be read. A log that was read but is empty is returned
// as it is.
std::string log_tail_or(os::Os& os, std::string_view core, std::string fallback) {
  auto log = read_core_log(os, core);
  if (auto* text = std::get_if<std::string>(&log)) return std::move(*text);
  return fallback;
}

// Writes the interface list to the log and, when a tunnel name is given, whether that name is in
// it. It returns nothing, so a netsh that does not start or runs out of time cannot change the
// outcome of a start.
void log_interfaces(os::Os& os, const std::optional<std::string>& tun_name) {
  os::RunOptions options;
  options.timeout = kNetshTimeout;
  os::RunResult r = os.runner->run({"netsh", "interface", "show", "interface"}, options);
  if (r.status == os::RunResult::Status::NotStarted) return;
  std::string out = text::lossy_utf8(r.out);
  if (tun_name) {
    log::out(fmt::format("[Nimbolane] TUN interface exists: {}", interface_list_names(out, *tun_name)));
    log::out("[Nimbolane] Interfaces after TUN init:\n" + out);
  } else {
    log::out("[Nimbolane] Current interfaces:\n" + out);
  }
}

// Steps 3 and 4 of a tunnel start: the snapshot, then the clean-up that
// must succeed before any core is started.
Fallible<void> clear_stale_adapters(os::Os& os) {
  log::out("[Nimbolane] Running pre-cleanup diagnostic snapshot...");
  // The snapshot only informs: whether it fails, hangs until killed or prints nothing, the
  // clean-up still runs.
  os::RunResult diag = run_adapter_script(os, AdapterScript::DiagnosticSnapshot);
  if (diag.status != os::RunResult::Status::NotStarted) {
    std::string out = text::ascii_trimmed(text::lossy_utf8(diag.out));
    if (out.empty()) out = "diagnostic PS returned no output";
    log::out("[Nimbolane] " + out);
  }

  log::out("[Nimbolane] Attempting to remove old TUN adapter...");
  os::RunResult clean = run_adapter_script(os, AdapterScript::StaleCleanup);
  if (clean.status == os::RunResult::Status::NotStarted)
    return failure(fmt::format("Failed to run stale TUN cleanup: {}", clean.error));
  std::string out = text::ascii_trimmed(text::lossy_utf8(clean.out));
  std::string err = text::ascii_trimmed(text::lossy_utf8(clean.err));
  // The exit code counts only for a process that ended by itself, so a clean-up killed at its time
  // limit is a failure whatever that field holds.
  bool success = clean.status == os::RunResult::Status::Exited && clean.exit_code == 0;
  log::out(fmt::format("[Nimbolane] Stale TUN cleanup success: {}, stdout: {}, stderr: {}", success, out, err));
  if (!success) {
    // The most telling source wins: stderr, then stdout, then the time-out, then the bare exit
    // code. The script silences its own errors and exits 1 when an adapter survives, so the
    // "NetAdapter not removed" line on stdout is what the user usually gets to see.
    std::string detail = !err.empty()   ? err
                         : !out.empty() ? out
                         : clean.status == os::RunResult::Status::TimedOut
                             ? fmt::format("PowerShell {}", clean.error)
                             : fmt::format("PowerShell exited with status exit code: {}", clean.exit_code);
    return failure(fmt::format("Failed to clean stale TUN interface: {}", detail));
  }
  log_interfaces(os, std::nullopt);
  return {};
}

}  // namespace

// Reads the first line only and answers nothing unless it has the expected form. "sing-box version
// 1.12.0-beta.1" gives the text "1.12.0-beta.1", the numbers 1, 12 and 0, and the pre-release
// mark. A leading "v" is skipped for the numbers but stays in the text.
std::optional<CoreVersion> parse_singbox_version(std::string_view output) {
  constexpr std::string_view kLead = "sing-box version ";
  std::string text = text::lossy_utf8(output);
  std::string_view first = text;
  first = first.substr(0, first.find('\n'));
  if (!first.empty() && first.back() == '\r') first.remove_suffix(1);
  if (first.substr(0, kLead.size()) != kLead) return std::nullopt;
  std::string word = text::ascii_trimmed(first.substr(kLead.size()));
  CoreVersion v;
  v.text = std::string(word);
  std::string_view rest(word);
  if (!rest.empty() && rest.front() == 'v') rest.remove_prefix(1);
  // Pointers to the three fields let one loop fill them in order; a dot is required after the
  // first two numbers and not after the third.
  int* parts[3] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    size_t n = 0;
    while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') ++n;
    // An empty number, as in "1..2", is refused, and the limit of six digits keeps std::stoi
    // within an int.
    if (n == 0 || n > 6) return std::nullopt;
    *parts[i] = std::stoi(std::string(rest.substr(0, n)));
    rest.remove_prefix(n);
    if (i < 2) {
      if (rest.empty() || rest.front() != '.') return std::nullopt;
      rest.remove_prefix(1);
    }
  }
  if (!rest.empty() && rest.front() != '-' && rest.front() != '+') return std::nullopt;
  v.prerelease = !rest.empty() && rest.front() == '-';
  return v;
}

bool older_version(const CoreVersion& v, const CoreVersion& minimum) {
  if (v.major != minimum.major) return v.major < minimum.major;
  if (v.minor != minimum.minor) return v.minor < minimum.minor;
  if (v.patch != minimum.patch) return v.patch < minimum.patch;
  // A pre-release comes before its release.
  return v.prerelease && !minimum.prerelease;
}

std::string singbox_too_old_text(std::string_view found) {
  return fmt::format("The sing-box core beside the program is version {}, but tunnel mode needs sing-box {} or later.",
                     found, kMinSingboxVersion.text);
}

// Answers with the words for the log in `shown` and, when the output could be read, the parsed
// version in `number`. An empty `number` is not an error to start_core_impl, which then skips the
// age test and leaves the verdict to "sing-box check".
SingboxVersion singbox_version(os::Os& os, const std::string& singbox, const os::RunOptions& options) {
  // Read once for each file: a core is replaced only by an update of the
  // program, and then its size or time stamp changes.
  struct Stamp {
    std::uintmax_t size = 0;
    fs::file_time_type written{};
    bool operator==(const Stamp& o) const { return size == o.size && written == o.written; }
  };
  // Shared by all calls and guarded by `mu`, which is held only while the map is used and not
  // while the process runs. Two callers at once may both probe the file, and the later result
  // replaces the earlier one.
  static std::mutex mu;
  static std::map<std::string, std::pair<Stamp, SingboxVersion>> seen;
  std::error_code ec1, ec2;
  // Taken before the probe: if the file is replaced while it runs, the result is stored under the
  // old stamp and the next call probes again.
  Stamp stamp{fs::file_size(to_path(singbox), ec1), fs::last_write_time(to_path(singbox), ec2)};
  // Without both values the map is neither read nor written, as two failed stamps could look alike
  // for different files.
  bool stamped = !ec1 && !ec2;
  if (stamped) {
    std::lock_guard lk(mu);
    auto it = seen.find(singbox);
    if (it != seen.end() && it->second.first == stamp) return it->second.second;
  }

  std::vector<std::string> argv = {singbox, "version", "--disable-color"};
  os::RunResult r = os.runner->run(argv, options);
  SingboxVersion out;
  if (r.status == os::RunResult::Status::NotStarted) {
    out.shown = fmt::format("Err({})", r.error);
    return out;
  }
  std::string printed = core_text(r.out);
  out.shown = fmt::format("Ok({})", debug_quoted(printed));
  out.number = parse_singbox_version(printed);
  // Only a readable version is remembered. A probe that failed or printed something else is
  // repeated on the next call, so a passing trouble does not stick.
  if (stamped && out.number) {
    std::lock_guard lk(mu);
    seen[singbox] = {stamp, out};
  }
  return out;
}

// The resource folder is the executable's own folder, so find_core gets two folders that come from
// the same path.
std::variant<std::string, CommandError> resource_dir(os::Os& os) {
  auto exe = os.self->executable_path();
  if (!exe) return CommandError{"resource_dir: the path of the running executable is unknown"};
  return path_text(folder_of(*exe));
}

// Tells apart a program that the system refused to start. A process that ran and met a denied
// access itself does not count.
bool is_access_denied(const os::RunResult& result) {
  return result.status == os::RunResult::Status::NotStarted && os::is_access_denied_code(result.error_code);
}

// The caller must hold the core lock, since the steps read configuration files and judge ports and
// processes that another start or stop would change. The parameters are taken by value so that
// they live in the coroutine's frame across its suspensions.
asio::awaitable<Fallible<void>> start_core_impl(CoreEnv env, StartInputs in, GeoSources geo) {
  os::Os& os = env.os;
  CoreClock& clock = env.clock;

  log::out("[Nimbolane] ========== START_CORE BEGIN ==========");
  log::out(fmt::format("[Nimbolane] tun_mode: {}, socks_port: {}", in.tun_mode, in.socks_port));
  log::out(fmt::format("[Nimbolane] Initial state - xray running: {}, sing-box running: {}",
                       any_process_running(os, kXrayImageNames), any_process_running(os, kSingboxImageNames)));
  log::out("[Nimbolane] Calling stop_core...");
  // A core left from an earlier start would still hold the SOCKS port and be reported below as a
  // foreign owner, so the stop comes first, and a failed stop ends the start.
  if (auto stopped = co_await stop_core_impl(env); !stopped) co_return stopped;
  log::out("[Nimbolane] stop_core completed");

  if (in.tun_mode)
    if (auto cleared = clear_stale_adapters(os); !cleared) co_return cleared;

  log::out("[Nimbolane] Waiting 500ms for kernel wintun object drain...");
  // This wait is made in both modes, with or without a tunnel.
  co_await clock.sleep(kAdapterDrainWait);

  auto app_dir = app_data_dir(os);
  if (auto* e = std::get_if<CommandError>(&app_dir)) co_return failure(e->text);
  auto res = resource_dir(os);
  if (auto* e = std::get_if<CommandError>(&res)) co_return failure(e->text);
  const std::string& app_dir_text = std::get<std::string>(app_dir);
  fs::path res_dir = to_path(std::get<std::string>(res));
  fs::path exe_dir = res_dir;
  // An unknown path, or one without a folder, leaves the resource folder in place.
  if (auto exe = os.self->executable_path(); exe && !folder_of(*exe).empty()) exe_dir = folder_of(*exe);

  fs::path xray_config = to_path(app_dir_text) / to_path(kXrayConfigFile);
  std::error_code ec;
  if (!fs::exists(xray_config, ec)) co_return failure("Xray config file not found. Write config first.");

  // When no file is found the usual path is kept, so the test run below fails to start and the log
  // shows where the core was expected.
  std::string xray = child_path_text(find_core(exe_dir, res_dir, kXrayNames).value_or(exe_dir / "xray.exe"));
  std::string xray_config_text = child_path_text(xray_config);

  auto staged_at = clock.now();
  // The staging must precede the test, which already loads the geo files the configuration refers
  // to. It answers with the folder they lie in, used below for both the test and the real run.
  auto staged = stage_xray_assets(os, app_dir_text, path_text(res_dir), path_text(exe_dir), geo);
  if (auto* e = std::get_if<CommandError>(&staged)) co_return failure(e->text);
  log::out(fmt::format("[Nimbolane] Stage core assets/download: {} ms", elapsed_ms(clock, staged_at)));
  std::string assets = strip_extended_prefix(std::get<std::string>(staged));
  // What the staging could not provide is left out before the core sees the
  // configuration: it would refuse all of it for one category it cannot load.
  auto left_out = leave_out_unavailable_geo(path_text(xray_config), assets);
  if (!left_out) co_return left_out.failure();
  for (const std::string& line : *left_out) log::out(line);

  log::out("[Nimbolane] Testing xray config...");
  log::out(fmt::format("[Nimbolane] xray path: {}", xray));
  log::out(fmt::format("[Nimbolane] config path: {}", xray_config_text));
  log::out(fmt::format("[Nimbolane] asset dir: {}", assets));

  os::RunOptions test_options;
  test_options.timeout = kCoreToolTimeout;
  test_options.output = os::OutputEncoding::Utf8;  // the cores print UTF-8, not in the console's code page
  // Xray looks for its geo files in the folder this variable names, so the test has to get the
  // same one as the core started later.
  test_options.extra_env = {{"XRAY_LOCATION_ASSET", assets}};
  test_options.working_dir = assets;
  os::RunResult test = os.runner->run({xray, "-test", "-config", xray_config_text}, test_options);
  // Covers both a test that did not start and one killed at its time limit; only the first can be
  // an access denial.
  if (test.status != os::RunResult::Status::Exited) {
    log::out(fmt::format("[Nimbolane] Failed to run xray -test: {}", test.error));
    if (is_access_denied(test)) co_return failure(access_denied_text(xray));
    co_return failure(fmt::format("Failed to test xray config: {}", test.error));
  }
  std::string test_out = core_text(test.out);
  std::string test_err = core_text(test.err);
  log::out(fmt::format("[Nimbolane] xray -test stdout: {}", test_out));
  log::out(fmt::format("[Nimbolane] xray -test stderr: {}", test_err));
  log::out(fmt::format("[Nimbolane] xray -test exit code: Some({})", test.exit_code));
  // The whole output of both streams goes into the failure, because the core's reason may be on
  // either.
  if (test.exit_code != 0) co_return failure(fmt::format("Xray config validation failed: {}\n{}", test_out, test_err));

  if (auto owner = find_port_owner(os, in.socks_port))
    co_return failure(fmt::format(
        "SOCKS port {} is already occupied by PID {}. Close the application using that port, then reconnect.",
        in.socks_port, *owner));
  // Xray ends at once when any of its inbounds cannot listen, and then the
  // SOCKS port is merely "not listening": the port that is taken is named
  // instead, before anything starts.
  std::vector<LocalInbound> others = other_local_inbounds(xray_config, in.socks_port);
  if (auto taken = occupied_text(os, others)) co_return failure(*taken);

  auto spawned_at = clock.now();
  auto spawned = spawn_hidden(os, xray, {"-config", xray_config_text}, assets, env.app);
  if (auto* e = std::get_if<CommandError>(&spawned)) co_return failure(e->text);
  SpawnedCore core = std::get<SpawnedCore>(spawned);
  log::out(fmt::format("[Nimbolane] Stage xray spawn: {} ms", elapsed_ms(clock, spawned_at)));

  log::out(fmt::format("[Nimbolane] Waiting for xray SOCKS port {}...", in.socks_port));
  auto waited_at = clock.now();
  bool ready = false;
  while (true) {
    // The loop ends at the limit or as soon as the process is gone, so a core that dies at once
    // does not cost the full wait. In both cases `ready` stays false.
    if (clock.now() - waited_at >= kSocksReadyLimit || !core.alive->load()) break;
    // The owner must be the process we just started: a listener that some
    // other process put up meanwhile is not our core.
    if (find_port_owner(os, in.socks_port) == core.pid) {
      ready = true;
      break;
    }
    co_await clock.sleep(kSocksReadyPoll);
  }
  log::out(fmt::format("[Nimbolane] Stage xray port readiness: {} ms", elapsed_ms(clock, waited_at)));

  if (!ready) {
    log::out("[Nimbolane] Xray SOCKS port not listening after 8s");
    log::out("[Nimbolane] Checking if xray process is running...");
    // Sampled before the stop below, after which the core would be gone in every case. The search
    // for a taken port comes before the stop for the same reason.
    bool running = any_process_running(os, kXrayImageNames);
    log::out(fmt::format("[Nimbolane] xray.exe running: {}", running));
    // A port that another program took meanwhile is the cause to name first.
    std::optional<std::string> taken = occupied_text(os, others, core.pid);
    // The result of the stop is dropped so that the user gets the cause of the failed start and
    // not a second error from the clearing up. The later failure paths do the same.
    static_cast<void>(co_await stop_core_impl(env));
    std::string log = log_tail_or(os, "xray", "");
    std::string text = fmt::format("Xray failed to start - SOCKS port {} not listening (process running: {})\n{}",
                                   in.socks_port, running, log);
    co_return failure(taken ? *taken + "\n" + text : text);
  }
  log::out(fmt::format("[Nimbolane] Xray SOCKS port {} is ready", in.socks_port));
  // Without a tunnel the start is complete here, and neither the sing-box configuration nor its
  // program is looked at.
  if (!in.tun_mode) co_return Fallible<void>{};

  // This must be the name the sing-box configuration gives its interface, or the wait further down
  // never finds it and the start fails at the limit.
  std::string tun_name = in.tun_interface_name.value_or("tun");
  fs::path singbox_config = to_path(app_dir_text) / to_path(kSingboxConfigFile);
  std::string singbox_config_text = child_path_text(singbox_config);
  bool config_exists = fs::exists(singbox_config, ec);
  log::out(fmt::format("[Nimbolane] Checking singbox config at: {}", singbox_config_text));
  log::out(fmt::format("[Nimbolane] Config exists: {}", config_exists));
  if (!config_exists) {
    // The listing goes to the log alone. Both the opening and the stepping report through `ec`, so
    // a folder that cannot be read only shortens the log.
    fs::directory_iterator it(to_path(app_dir_text), ec);
    if (!ec) {
      log::out("[Nimbolane] Config dir contents:");
      for (fs::directory_iterator end; !ec && it != end; it.increment(ec))
        log::out(fmt::format("[Nimbolane]   - {}", path_text(it->path())));
    }
    static_cast<void>(co_await stop_core_impl(env));
    co_return failure(fmt::format("Sing-box config file not found at {}. Write config first.", singbox_config_text));
  }

  fs::path singbox_path = find_core(exe_dir, res_dir, kSingboxNames).value_or(res_dir / "sing-box.exe");
  std::string singbox = child_path_text(singbox_path);
  log::out(fmt::format("[Nimbolane] Spawning sing-box: {}", singbox));
  log::out(fmt::format("[Nimbolane] Config path: {}", singbox_config_text));

  os::RunOptions tool_options;
  tool_options.timeout = kCoreToolTimeout;
  tool_options.output = os::OutputEncoding::Utf8;
  // A path without a folder part would give an empty working directory, so "." stands in for it.
  tool_options.working_dir = singbox_path.has_parent_path() ? child_path_text(singbox_path.parent_path()) : ".";
  auto version = singbox_version(os, singbox, tool_options);
  log::out(fmt::format("[Nimbolane] sing-box version check: {}", version.shown));
  // Tested before "sing-box check", so a core that is too old is named as such instead of the
  // check complaining about the configuration.
  if (version.number && older_version(*version.number, kMinSingboxVersion)) {
    static_cast<void>(co_await stop_core_impl(env));
    co_return failure(singbox_too_old_text(version.number->text));
  }

  os::RunResult check = os.runner->run({singbox, "check", "-c", singbox_config_text, "--disable-color"}, tool_options);
  if (check.status == os::RunResult::Status::NotStarted) {
    // The launch below reports the same cause in its own words.
    log::out(fmt::format("[Nimbolane] Failed to run sing-box check: {}", check.error));
  } else {
    std::string check_out = core_text(check.out);
    std::string check_err = core_text(check.err);
    // Unlike a check that did not start, one that ran into its time limit fails the start.
    bool passed = check.status == os::RunResult::Status::Exited && check.exit_code == 0;
    log::out(fmt::format("[Nimbolane] sing-box config check stdout: {}", check_out));
    log::out(fmt::format("[Nimbolane] sing-box config check stderr: {}", check_err));
    log::out(fmt::format("[Nimbolane] sing-box config check status: {}", passed));
    if (!passed) {
      static_cast<void>(co_await stop_core_impl(env));
      co_return failure(fmt::format("Sing-box config validation failed: {}\n{}", check_out, check_err));
    }
  }

  auto sb_spawned_at = clock.now();
  auto sb_spawned = spawn_hidden(os, singbox, {"run", "-c", singbox_config_text, "--disable-color"}, std::nullopt, env.app);
  // Xray stays up here: the front end runs stop_core after every failed start.
  if (auto* e = std::get_if<CommandError>(&sb_spawned)) co_return failure(e->text);
  SpawnedCore sb = std::get<SpawnedCore>(sb_spawned);
  log::out(fmt::format("[Nimbolane] Stage sing-box spawn: {} ms", elapsed_ms(clock, sb_spawned_at)));
  log::out("[Nimbolane] spawn_hidden returned OK");
  std::string sb_log = singbox_path.stem().empty() ? std::string("sing-box") : core_log_name(singbox);

  log::out("[Nimbolane] Waiting for sing-box process...");
  // Gives a core that fails at once the time to end, so the test below can report that directly.
  co_await clock.sleep(kSingboxSettleWait);
  if (!sb.alive->load()) {
    std::string log = log_tail_or(os, sb_log, "No sing-box output was captured");
    static_cast<void>(co_await stop_core_impl(env));
    co_return failure("Sing-box exited during startup:\n" + log);
  }

  log::out("[Nimbolane] Sing-box process is running");
  log::out("[Nimbolane] Waiting for TUN interface initialization...");
  auto tun_wait_at = clock.now();
  bool tun_ready = false;
  while (true) {
    // As with Xray, the end of the process cuts the wait short, and the code after the loop tells
    // that case from a plain time-out.
    if (clock.now() - tun_wait_at >= kTunReadyLimit || !sb.alive->load()) break;
    if (tun_address_present(os, tun_name)) {
      tun_ready = true;
      break;
    }
    co_await clock.sleep(kTunReadyPoll);
  }
  log::out(fmt::format("[Nimbolane] Stage TUN readiness: {} ms", elapsed_ms(clock, tun_wait_at)));

  if (!tun_ready) {
    // Read before the stop, which ends the process: read afterwards, a tunnel that merely took too
    // long would be reported as an exited core.
    bool exited = !sb.alive->load();
    std::string log = log_tail_or(os, sb_log, "No sing-box output was captured");
    static_cast<void>(co_await stop_core_impl(env));
    if (exited) co_return failure("Sing-box exited before TUN was ready:\n" + log);
    co_return failure(fmt::format("Sing-box did not create TUN interface '{}':\n{}", tun_name, log));
  }

  log_interfaces(os, tun_name);
  // A last look, because the interface listing just before may take up to 15 seconds and the core
  // can end in that time.
  bool still_running = sb.alive->load();
  log::out(fmt::format("[Nimbolane] sing-box still running: {}", still_running));
  if (!still_running) {
    static_cast<void>(co_await stop_core_impl(env));
    co_return failure("Sing-box crashed during TUN initialization - run as admin");
  }
  log::out("[Nimbolane] Sing-box TUN mode ready");
  log::out("[Nimbolane] ========== START_CORE SUCCESS ==========");
  co_return Fallible<void>{};
}

void register_core_routines(commands::Bodies& bodies) {
  // The lambda captures nothing on purpose: parameters are kept in the coroutine's frame, whereas
  // captures would stay in the lambda object and be reached through it after each suspension.
  bodies.task("start_core", [](commands::Args args, commands::Context& ctx) -> asio::awaitable<commands::Result> {
    // Argument errors were answered by the dispatcher before we got here.
    StartInputs in{args.boolean(0), args.u16(1), args.opt_text(2)};
    // The guard lives in the coroutine's frame until it returns, so the lock also covers the waits
    // inside start_core_impl. write_config takes the same lock and cannot replace a file between
    // its test and its use.
    auto guard = co_await runtime::core_lock().lock();
    auto started = co_await start_core_impl(CoreEnv{*ctx.os, ctx.app, runtime_clock()}, std::move(in));
    if (!started) co_return commands::CommandError{started.error()};
    co_return commands::Result::none();
  });
  register_core_stop(bodies);
}

}  // namespace nimbolane::connection
