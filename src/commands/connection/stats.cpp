#include "commands/connection/stats.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "commands/connection/core_paths.hpp"
#include "text/paths.hpp"
#include "commands/dispatch.hpp"
#include "log.hpp"
#include "runtime/runtime.hpp"
#include "text/ascii.hpp"
#include "text/lines.hpp"
#include "text/utf8.hpp"

namespace nimbolane::connection {
namespace {

using Json = nlohmann::json;

// The API client gives up on an unreachable core after 3 s by itself; this
// only bounds a client that hangs.
constexpr auto kQueryTimeout = std::chrono::seconds(10);

// Tags of outbounds that carry no proxied traffic.
constexpr std::array<std::string_view, 5> kUncountedTags = {"api", "dns", "block", "direct", "dns_out"};

// A counter's value. Xray's API client printed its answers through protobuf's
// JSON mapping up to 1.8.23, where an int64 is a decimal string ("1234"), and
// prints plain numbers from 1.8.24 on; both mean the same count. Only digits
// are a count: a sign, blanks or an exponent in the text are not what either
// printer writes.
std::optional<std::uint64_t> non_negative_integer(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    return text::parse_unsigned<std::uint64_t>(s);
  }
  return std::nullopt;
}

std::vector<std::string_view> split(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  size_t from = 0;
  while (true) {
    size_t at = s.find(sep, from);
    if (at == std::string_view::npos) {
      out.push_back(s.substr(from));
      return out;
    }
    out.push_back(s.substr(from, at - from));
    from = at + sep.size();
  }
}

struct Sums {
  std::uint64_t uplink = 0, downlink = 0;
};

Sums sum_outbound_counters(const std::string& output) {
  Sums sums;
  Json doc = Json::parse(output, nullptr, false);
  if (!doc.is_object()) return sums;
  auto stat = doc.find("stat");
  if (stat == doc.end() || !stat->is_array()) return sums;
  for (const Json& counter : *stat) {
    if (!counter.is_object()) continue;
    auto name = counter.find("name");
    if (name == counter.end() || !name->is_string()) continue;
    const std::string& text = name->get_ref<const std::string&>();
    auto pieces = split(text, ">>>");
    if (pieces.size() != 4 || pieces[0] != "outbound" || pieces[2] != "traffic") continue;
    if (std::find(kUncountedTags.begin(), kUncountedTags.end(), pieces[1]) != kUncountedTags.end()) continue;
    // The JSON mapping leaves a zero counter without "value".
    std::uint64_t value = 0;
    if (auto v = counter.find("value"); v != counter.end()) value = non_negative_integer(*v).value_or(0);
    if (pieces[3] == "uplink") {
      sums.uplink += value;
    } else if (pieces[3] == "downlink") {
      sums.downlink += value;
    }
  }
  return sums;
}

os::RunResult run_api_client(os::Os& os, const std::string& xray, std::vector<std::string> args) {
  args.insert(args.begin(), xray);
  os::RunOptions options;
  options.timeout = kQueryTimeout;
  options.output = os::OutputEncoding::Utf8;  // a Go program: its bytes are UTF-8 whatever the console
  return os.runner->run(args, options);
}

}  // namespace

std::uint64_t stat_value(std::string_view output) {
  std::string text = text::lossy_utf8(output);

  Json doc = Json::parse(text, nullptr, false);
  if (doc.is_object()) {
    auto stat = doc.find("stat");
    if (stat != doc.end() && stat->is_object()) {
      auto v = stat->find("value");
      if (v != stat->end())
        if (auto n = non_negative_integer(*v)) return *n;
    }
  }

  constexpr std::string_view kKey = "value:";
  for (std::string_view line : text::lines_of(text)) {
    if (line.substr(0, kKey.size()) != kKey) continue;
    if (auto n = text::parse_unsigned<std::uint64_t>(text::trim_unicode(line.substr(kKey.size())))) return *n;
  }
  return 0;
}

commands::Result get_xray_stats(os::Os& os, std::uint16_t api_port) {
  auto exe = os.self->executable_path();
  if (!exe) return commands::CommandError{"resource_dir: the path of the running executable is unknown"};
  std::filesystem::path folder = folder_of(*exe);
  // The build puts the core in the "binaries" subfolder, where the start
  // routine finds it too; a core beside the executable comes first.
  std::filesystem::path core = find_core_file(folder, "xray.exe").value_or(folder / "xray.exe");
  std::string xray = child_path_text(core);
  std::string server = fmt::format("127.0.0.1:{}", api_port);

  os::RunResult all = run_api_client(os, xray, {"api", "statsquery", "--server", server, "-pattern", "outbound>>>"});
  if (all.status == os::RunResult::Status::NotStarted)
    return commands::CommandError{fmt::format("Failed to query stats: {}", all.error)};
  Sums sums = sum_outbound_counters(text::lossy_utf8(all.out));

  if (sums.uplink == 0 && sums.downlink == 0) {
    // Cores that answer no pattern query still answer for the single
    // outbound a plain configuration has.
    os::RunResult up =
        run_api_client(os, xray, {"api", "stats", "--server", server, "-name", "outbound>>>proxy>>>traffic>>>uplink"});
    if (up.status == os::RunResult::Status::NotStarted)
      return commands::CommandError{fmt::format("Failed to query uplink stats: {}", up.error)};
    os::RunResult down = run_api_client(
        os, xray, {"api", "stats", "--server", server, "-name", "outbound>>>proxy>>>traffic>>>downlink"});
    if (down.status == os::RunResult::Status::NotStarted)
      return commands::CommandError{fmt::format("Failed to query downlink stats: {}", down.error)};
    sums.uplink = stat_value(up.out);
    sums.downlink = stat_value(down.out);
  }

  log::out(fmt::format("[Nimbolane] Parsed stats: uplink={}, downlink={}", sums.uplink, sums.downlink));
  return commands::Json::array({sums.uplink, sums.downlink});
}

void register_stats_commands(commands::Bodies& bodies) {
  bodies.task("get_xray_stats", [](commands::Args args, commands::Context& ctx) -> asio::awaitable<commands::Result> {
    // Up to three API client runs; with the core gone they take seconds, and
    // the poll asks every second. On a worker they would soon hold all four,
    // and stop_core or start_core (the reconnect itself) could not begin.
    std::uint16_t port = args.u16(0);
    os::Os& os = *ctx.os;
    co_return co_await ctx.runtime->run_blocking([&os, port] { return get_xray_stats(os, port); });
  });
}

}  // namespace nimbolane::connection
