#include "commands/connection/ping.hpp"

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <future>
#include <map>
#include <mutex>

#include "commands/connection/interface_binding.hpp"
#include "commands/dispatch.hpp"
#include "runtime/runtime.hpp"

namespace nimbolane::connection {

Fallible<SocketTarget> resolve_target(const std::string& address, std::uint16_t port) {
  // The address and port are read back from one "host:port" text, split at
  // its last colon, so that a bare IPv6 literal ("::1") stays one host and a
  // bracketed one ("[::1]") names the same address.
  std::string text = fmt::format("{}:{}", address, port);
  std::string host = text.substr(0, text.rfind(':'));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

  asio::io_context io;
  asio::ip::tcp::resolver resolver(io);
  asio::error_code ec;
  // No flags: every address the system has for the name, in its own order,
  // IPv6 ones included even where no IPv6 address is configured.
  auto results = resolver.resolve(host, std::to_string(port), asio::ip::resolver_base::flags(), ec);
  if (ec) return failure(fmt::format("DNS resolution failed: {}", ec.message()));
  if (results.empty()) return failure("No address found");

  asio::ip::address first = results.begin()->endpoint().address();
  SocketTarget target;
  target.port = port;
  if (first.is_v6()) {
    target.ipv6 = true;
    target.v6 = first.to_v6().to_bytes();
  } else {
    target.v4 = first.to_v4().to_bytes();
  }
  return target;
}

Fallible<void> timed_connect(os::Net& net, const SocketTarget& target, std::optional<std::uint32_t> interface_index,
                             std::chrono::milliseconds timeout) {
  auto opened = net.open_tcp_socket();
  if (!opened) return failure(fmt::format("Socket error: {}", opened.error()));
  auto& socket = **opened;
  // Unbound, the figure is still a figure: only less exact while a tunnel runs.
  if (interface_index) (void)bind_socket_to_interface(socket, *interface_index);
  auto connected = target.ipv6 ? socket.connect_ipv6(target.v6, target.port, timeout)
                               : socket.connect(target.v4, target.port, timeout);
  if (!connected) return failure(fmt::format("Connect error: {}", connected.error()));
  return {};
}

std::uint64_t median_latency(std::array<std::uint64_t, 3> samples) {
  std::sort(samples.begin(), samples.end());
  return std::max<std::uint64_t>(samples[1], 1);
}

std::optional<std::uint32_t> shared_interface_lookup(os::Os& os) {
  // Pings started together share the one lookup that is running when they
  // ask; a ping that asks after it ended starts a fresh one. Without this a
  // burst of hundreds of pings runs netsh hundreds of times over, seconds of
  // process start-ups for one and the same table.
  struct Inflight {
    std::mutex mu;
    std::map<os::Os*, std::shared_future<std::optional<std::uint32_t>>> running;
  };
  static Inflight inflight;
  std::promise<std::optional<std::uint32_t>> mine;
  {
    std::unique_lock lk(inflight.mu);
    if (auto it = inflight.running.find(&os); it != inflight.running.end()) {
      auto shared = it->second;
      lk.unlock();
      return shared.get();
    }
    inflight.running.emplace(&os, mine.get_future().share());
  }
  std::optional<std::uint32_t> index;
  try {
    index = find_physical_interface_index(os);
  } catch (...) {
    std::lock_guard lk(inflight.mu);
    inflight.running.erase(&os);
    mine.set_exception(std::current_exception());
    throw;
  }
  std::lock_guard lk(inflight.mu);
  inflight.running.erase(&os);
  mine.set_value(index);
  return index;
}

namespace {
runtime::AsyncSemaphore& ping_permits() {
  static runtime::AsyncSemaphore permits(kPingsAtOnce);
  return permits;
}
}  // namespace

asio::awaitable<commands::Result> ping_server(runtime::Runtime& runtime, os::Os& os, std::string address,
                                              std::uint16_t port) {
  // A list's servers are pinged many at a time, and a tenth of a provider's
  // list may never answer: each such connect waits out its bound. On the
  // blocking pool a handful of those would hold every thread, and the live
  // servers' pings queued behind them would count the wait as latency. So
  // each wait runs on a thread of its own, under a permit taken before its
  // clock starts; the pauses between samples hold none.
  std::optional<Fallible<SocketTarget>> resolved;
  try {
    auto permit = co_await ping_permits().acquire();
    resolved.emplace(co_await runtime.run_on_own_thread([&] { return resolve_target(address, port); }));
  } catch (const std::exception& e) {
    co_return commands::CommandError{fmt::format("DNS resolution failed: {}", e.what())};
  }
  if (!resolved->ok()) co_return commands::CommandError{resolved->error()};
  const SocketTarget target = resolved->value();


  // The lookup waits for a child process. Run on one of the few workers, a
  // burst of pings (the server list pings every server at once) would hold
  // them all for seconds and stall every other command; the blocking pool is
  // there for such waits. Outside the measured intervals either way.
  std::optional<std::uint32_t> index;
  try {
    index = co_await runtime.run_blocking([&] { return shared_interface_lookup(os); });
  } catch (const std::exception& e) {
    co_return commands::CommandError{fmt::format("Task error: {}", e.what())};
  }

  std::array<std::uint64_t, 3> samples{};
  for (auto& sample : samples) {
    std::optional<Fallible<void>> connected;
    std::chrono::steady_clock::duration elapsed{};
    {
      auto permit = co_await ping_permits().acquire();
      auto start = std::chrono::steady_clock::now();
      try {
        connected.emplace(co_await runtime.run_on_own_thread([&] { return timed_connect(*os.net, target, index); }));
      } catch (const std::exception& e) {
        co_return commands::CommandError{fmt::format("Task error: {}", e.what())};
      } catch (...) {
        co_return commands::CommandError{"Task error: the blocking task failed"};
      }
      elapsed = std::chrono::steady_clock::now() - start;
    }
    if (!connected->ok()) co_return commands::CommandError{connected->error()};
    sample = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    co_await runtime::Runtime::sleep(kPingPause);
  }
  co_return commands::Json(median_latency(samples));
}

void register_ping_commands(commands::Bodies& bodies) {
  bodies.task("ping_server", [](commands::Args args, commands::Context& ctx) -> asio::awaitable<commands::Result> {
    co_return co_await ping_server(*ctx.runtime, *ctx.os, args.text(0), args.u16(1));
  });
}

}  // namespace nimbolane::connection
