/*
 * Sends test requests through the running connection and boils the results down to a verdict word
 * or a list of names. The two blocking routines share the same 2xx test, and both return a
 * CommandError before any request when the proxy address is refused. Thin coroutines move them
 * onto the runtime's blocking pool and turn exceptions into command errors, and the registration
 * at the end ties these coroutines to command names. The targets come from build settings unless a
 * caller passes its own.
 */
#include "commands/connection/probes.hpp"

#include <build_settings.hpp>
#include <fmt/format.h>

#include <exception>

#include "commands/connection/interface_binding.hpp"
#include "commands/connection/ping.hpp"
#include "commands/dispatch.hpp"
#include "commands/service/frame.hpp"
#include "runtime/runtime.hpp"

namespace nimbolane::connection {
namespace {

constexpr int kProbeRedirects = 5;
constexpr int kResourceRedirects = 3;

std::string local_proxy(std::uint16_t port) { return fmt::format("http://127.0.0.1:{}", port); }

// The proxy address as the HTTP client will use it: http, a host and a port.
// Always true for the loopback address built above; kept as the one place a
// refused proxy would surface.
Fallible<void> proxy_checked(const std::string& proxy) {
  constexpr std::string_view kScheme = "http://";
  if (proxy.rfind(kScheme, 0) != 0 || proxy.find(':', kScheme.size()) == std::string::npos)
    return failure(fmt::format("invalid proxy address {}", proxy));
  return {};
}

// A GET that counts only when a 2xx status arrives.
bool answered_2xx(os::HttpClient& http, const std::string& url, std::string_view user_agent,
                  const std::optional<std::string>& proxy, std::chrono::milliseconds timeout, int redirects) {
  os::HttpRequest request;
  request.url = url;
  request.headers = {{"User-Agent", std::string(user_agent)}, {"Cache-Control", "no-cache"}};
  request.proxy = proxy;
  service::FetchSettings settings;
  // The connect phase gets the same limit as the whole request, so a slow connect can use up all
  // the time there is.
  settings.connect_timeout = timeout;
  settings.timeout = timeout;
  settings.max_redirects = redirects;
  service::Fetched f = service::fetch(http, std::move(request), settings);
  // A 204 with no body passes; a 404, or a redirect still unresolved when the fetch returns, does
  // not.
  return f.kind == service::Fetched::Kind::Answered && f.status >= 200 && f.status <= 299;
}

bool direct_connect(os::Os& os, const TcpEndpoint& to, std::optional<std::uint32_t> index,
                    std::chrono::milliseconds timeout) {
  auto socket = os.net->open_tcp_socket();
  if (!socket) return false;
  // Binding is best effort: its result is dropped, and the connect goes ahead without an index or
  // after a failed bind.
  if (index) (void)bind_socket_to_interface(**socket, *index);
  return (*socket)->connect(to.address, to.port, timeout).ok();
}

TcpEndpoint endpoint_setting(const char* text) {
  // The build refuses a malformed setting, so this never falls back in practice.
  return parse_endpoint(text).value_or(TcpEndpoint{});
}

}  // namespace

std::optional<TcpEndpoint> parse_endpoint(std::string_view text) {
  TcpEndpoint out;
  size_t pos = 0;
  auto number = [&](unsigned max, char end) -> std::optional<unsigned> {
    unsigned value = 0;
    size_t digits = 0;
    // Six digits at most keep the value within 999999, so it cannot overflow. A longer run leaves
    // a digit behind, which then fails the separator or end-of-text check.
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && digits < 6) {
      value = value * 10 + static_cast<unsigned>(text[pos] - '0');
      ++pos;
      ++digits;
    }
    if (digits == 0 || value > max) return std::nullopt;
    if (end != '\0') {
      if (pos >= text.size() || text[pos] != end) return std::nullopt;
      ++pos;
    }
    return value;
  };
  for (size_t i = 0; i < 4; ++i) {
    auto octet = number(255, i < 3 ? '.' : ':');
    if (!octet) return std::nullopt;
    out.address[i] = static_cast<std::uint8_t>(*octet);
  }
  auto port = number(65535, '\0');
  if (!port || pos != text.size()) return std::nullopt;
  out.port = static_cast<std::uint16_t>(*port);
  return out;
}

const ProbeTargets& default_probe_targets() {
  // Built on the first call and kept until the program ends, so the reference stays valid; the
  // language makes that first call safe from several pool threads at once.
  static const ProbeTargets targets{
      {build::kProbeUrl1, build::kProbeUrl2},
      {endpoint_setting(build::kProbeFallback1), endpoint_setting(build::kProbeFallback2)},
  };
  return targets;
}

const ResourceTargets& default_resource_targets() {
  // The order is fixed: failed_resources reads the results by position, not by name.
  static const ResourceTargets targets{{{
      {"youtube", build::kResourceYoutube},
      {"youtube-images", build::kResourceYoutubeImages},
      {"youtube-media", build::kResourceYoutubeMedia},
      {"general-internet", build::kResourceGeneral},
  }}};
  return targets;
}

commands::Result run_tunnel_probe(os::Os& os, std::uint16_t http_port, bool tun_mode, const ProbeTargets& targets) {
  // In tunnel mode the requests take the system's routes, which lead into the tunnel.
  std::optional<std::string> proxy;
  if (!tun_mode) {
    proxy = local_proxy(http_port);
    if (auto checked = proxy_checked(*proxy); !checked)
      return commands::CommandError{fmt::format("Failed to configure probe proxy: {}", checked.error())};
  }
  // The first success settles the verdict. With the default limits, two failed requests may take 4
  // s each and two failed connects 3 s each, 14 s in all, which the caller has to allow for.
  for (const std::string& url : targets.probes)
    if (answered_2xx(*os.http, url, "Nimbolane tunnel probe", proxy, targets.request_timeout, kProbeRedirects))
      return commands::Json(std::string(kProbeOk));

  const std::optional<std::uint32_t> index = find_physical_interface_index(os);
  for (const TcpEndpoint& to : targets.fallbacks)
    if (direct_connect(os, to, index, targets.connect_timeout)) return commands::Json(std::string(kProbeStalled));
  return commands::Json(std::string(kProbeOffline));
}

std::vector<std::string> failed_resources(const ResourceTargets& targets, const std::array<bool, 4>& reachable) {
  const bool youtube = reachable[0], images = reachable[1], media = reachable[2], general = reachable[3];
  std::vector<std::string> failed;
  // One missing video host is forgiven only while everything else answers. {false, true, true,
  // true} gives an empty list, but {false, true, true, false} names both "youtube" and
  // "general-internet".
  if (media && general && (youtube || images)) return failed;
  for (size_t i = 0; i < targets.targets.size(); ++i)
    if (!reachable[i]) failed.push_back(targets.targets[i].name);
  return failed;
}

commands::Result run_vpn_resource_check(os::Os& os, std::uint16_t http_port, const ResourceTargets& targets) {
  // Always through the local proxy, in tunnel mode too: the question is what the server reaches.
  std::string proxy = local_proxy(http_port);
  if (auto checked = proxy_checked(proxy); !checked)
    return commands::CommandError{fmt::format("Failed to configure VPN health proxy: {}", checked.error())};
  std::array<bool, 4> reachable{};
  // All four are fetched one after another, even after a failure, because the rule needs every
  // result. At the default 8 s each that can add up to 32 s.
  for (size_t i = 0; i < targets.targets.size(); ++i)
    reachable[i] = answered_2xx(*os.http, targets.targets[i].url, "Nimbolane VPN health check", proxy,
                                targets.request_timeout, kResourceRedirects);
  commands::Json list = commands::Json::array();
  for (std::string& name : failed_resources(targets, reachable)) list.push_back(std::move(name));
  return list;
}

asio::awaitable<commands::Result> probe_tunnel(runtime::Runtime& runtime, os::Os& os, std::uint16_t http_port,
                                               bool tun_mode) {
  try {
    // Capturing by reference works because the port and the flag live in this coroutine's frame,
    // which stays suspended until the work is done. The os object belongs to the caller and must
    // outlive the task.
    co_return co_await runtime.run_blocking([&] { return run_tunnel_probe(os, http_port, tun_mode); });
  } catch (const std::exception& e) {
    co_return commands::CommandError{fmt::format("Tunnel probe task failed: {}", e.what())};
  } catch (...) {
    co_return commands::CommandError{"Tunnel probe task failed: the blocking task failed"};
  }
}

asio::awaitable<commands::Result> check_vpn_resources(runtime::Runtime& runtime, os::Os& os,
                                                      std::uint16_t http_port) {
  try {
    co_return co_await runtime.run_blocking([&] { return run_vpn_resource_check(os, http_port); });
  } catch (const std::exception& e) {
    co_return commands::CommandError{fmt::format("VPN resource check task failed: {}", e.what())};
  } catch (...) {
    co_return commands::CommandError{"VPN resource check task failed: the blocking task failed"};
  }
}

void register_probe_commands(commands::Bodies& bodies) {
  register_ping_commands(bodies);
  // The arguments are taken by value so that they stay in the coroutine's frame; the context is
  // only referenced and must last as long as the task.
  bodies.task("probe_tunnel", [](commands::Args args, commands::Context& ctx) -> asio::awaitable<commands::Result> {
    co_return co_await probe_tunnel(*ctx.runtime, *ctx.os, args.u16(0), args.boolean(1));
  });
  bodies.task("check_vpn_resources",
              [](commands::Args args, commands::Context& ctx) -> asio::awaitable<commands::Result> {
                co_return co_await check_vpn_resources(*ctx.runtime, *ctx.os, args.u16(0));
              });
}

}  // namespace nimbolane::connection
