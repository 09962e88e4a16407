// Server ping: resolution, three timed connects on the blocking pool, the
// median, and the failure texts; against real listeners on loopback and a
// scripted socket layer where a fault must be placed on one sample.
#include <gtest/gtest.h>


#include <atomic>
#include <future>
#include <thread>
#include <string>

#include "commands/connection/ping.hpp"
#include "commands/connection/probes.hpp"
#include "commands/dispatch.hpp"
#include "connection/loopback_support.hpp"
#include "fakes/fake_os.hpp"
#include "os/posix/net.hpp"
#include "runtime/runtime.hpp"
#include "support/dispatch.hpp"

namespace nimbolane::connection {
namespace {

using commands::Json;
using commands::Result;

// The middle is taken by value, not by position: {5000, 1, 4999} must give 4999 although 1 stands
// second. A middle of 0 is raised to 1, as {0, 0, 1} shows, and equal samples, as in {40, 3, 3},
// count separately.
TEST(PingMedian, TheMiddleSampleAndNeverZero) {
  struct Case {
    std::array<std::uint64_t, 3> samples;
    std::uint64_t median;
  };
  for (const Case& c : {Case{{3, 40, 12}, 12}, Case{{0, 0, 1}, 1}, Case{{0, 0, 0}, 1}, Case{{40, 3, 3}, 3},
                        Case{{5000, 1, 4999}, 4999}})
    EXPECT_EQ(median_latency(c.samples), c.median) << c.samples[0] << "," << c.samples[1] << "," << c.samples[2];
}

// Turns the coroutine into a blocking call. The lambda captures nothing and takes its values as
// parameters, because those are kept in the coroutine's frame while captures would die with the
// lambda object at the end of the statement. The runtime and the os layer go by reference, so both
// must outlive the ping.
Result run_ping(runtime::Runtime& rt, os::Os& os, const std::string& address, std::uint16_t port) {
  auto promise = std::make_shared<std::promise<Result>>();
  rt.spawn([](runtime::Runtime& r, os::Os& o, std::string a, std::uint16_t p,
              std::shared_ptr<std::promise<Result>> out) -> asio::awaitable<void> {
    out->set_value(co_await ping_server(r, o, a, p));
  }(rt, os, address, port, promise));
  // Both sides share the promise, so it stays alive while the coroutine is still inside set_value
  // and this thread already returns.
  auto f = promise->get_future();
  EXPECT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  return f.get();
}

// The real socket layer with a fake process runner, so that the interface
// lookup is scripted and nothing else is.
struct RealNet {
  // The copy takes over all fakes, then the socket layer alone is replaced. The pointer leads to
  // this object's own member, so a RealNet must stay where it was built.
  RealNet() {
    os = fake.os;
    os.net = &net;
  }
  fakes::FakeOs fake;
  os::posix::PosixNet net;
  os::Os os;
};

TEST(Ping, MeasuresAListenerOnLoopbackAsAtLeastOneMillisecond) {
  // Nothing ever accepts here: the kernel completes each handshake and queues the connection, and
  // three samples fit well into the backlog of 16.
  testing_support::Listener listener;
  RealNet real;
  runtime::Runtime rt(2, 2);
  auto start = std::chrono::steady_clock::now();
  Result r = run_ping(rt, real.os, "127.0.0.1", listener.port());
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_GE(r.value().get<std::uint64_t>(), 1u);
  EXPECT_LT(r.value().get<std::uint64_t>(), 1000u);
  // Three pauses of 50 ms, the last one included.
  EXPECT_GE(took, std::chrono::milliseconds(150));
  // One interface lookup for the whole ping.
  ASSERT_EQ(real.fake.runner.calls.size(), 1u);
  EXPECT_EQ(real.fake.runner.calls[0], (std::vector<std::string>{"netsh", "interface", "ipv4", "show", "interfaces"}));
}

TEST(Ping, AHostNameThatResolvesToIpv4FirstIsMeasured) {
  testing_support::Listener listener;
  RealNet real;
  runtime::Runtime rt(2, 2);
  // Resolved beforehand with the same function, because a host that yields IPv6 first ends in a
  // connect error and would fail the test for a reason of the machine.
  auto target = resolve_target("localhost", listener.port());
  ASSERT_TRUE(target.ok()) << target.error();
  if (target->ipv6) GTEST_SKIP() << "this machine resolves localhost to IPv6 first";
  Result r = run_ping(rt, real.os, "localhost", listener.port());
  EXPECT_TRUE(r.ok()) << r.error();
}

TEST(Ping, ARefusedPortFailsOnTheFirstSampleWithTheRefusal) {
  // The listener that probed this port is closed again, so a real connect to it is refused; the
  // scripted and the real half use the same number.
  std::uint16_t port = testing_support::free_port();
  fakes::FakeOs fake;
  // One entry per connect. The two successes after the failure would show up as further attempts
  // if the ping went on.
  fake.net.scripts[port] = {false, true, true};
  runtime::Runtime rt(2, 2);
  Result r = run_ping(rt, fake.os, "127.0.0.1", port);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(),
            "Connect error: No connection could be made because the target machine actively refused it. (os error "
            "10061)");
  EXPECT_EQ(fake.net.attempts().size(), 1u) << "no further samples after a failed one";

  // And against the real system: its own refusal text.
  RealNet real;
  Result real_r = run_ping(rt, real.os, "127.0.0.1", port);
  ASSERT_FALSE(real_r.ok());
  EXPECT_EQ(real_r.error(), "Connect error: Connection refused (os error 111)");
}

TEST(Ping, ALaterSampleThatFailsFailsTheWholePing) {
  fakes::FakeOs fake;
  fake.net.scripts[4433] = {true, false, true};
  runtime::Runtime rt(2, 2);
  Result r = run_ping(rt, fake.os, "127.0.0.1", 4433);
  ASSERT_FALSE(r.ok());
  // Searching backwards from position 0 can match only at position 0, so this asks whether the
  // text starts with the prefix.
  EXPECT_EQ(r.error().rfind("Connect error: ", 0), 0u);
  auto attempts = fake.net.attempts();
  // The script would let a third connect succeed; two attempts prove that the ping gave up after
  // the second and took no median of what it had.
  ASSERT_EQ(attempts.size(), 2u);
  for (auto& a : attempts) {
    EXPECT_EQ(a.address, os::kIpv4Loopback);
    EXPECT_EQ(a.timeout, std::chrono::milliseconds(5000));
  }
}

TEST(Ping, ASecondSampleThatTimesOutFailsThePing) {
  // A listener whose backlog is full leaves further connects unanswered.
  testing_support::Listener full(INADDR_LOOPBACK, 0, 0);
  os::posix::PosixNet net;
  // The sockets are kept because a closed one would no longer stand for a waiting client. The loop
  // stops at the first connect that gets no answer within 200 ms, the sign that the queue is full.
  std::vector<std::unique_ptr<os::TcpSocket>> fillers;
  for (int i = 0; i < 8; ++i) {
    auto s = net.open_tcp_socket();
    auto sock = std::move(s.value());
    if (!sock->connect(os::kIpv4Loopback, full.port(), std::chrono::milliseconds(200))) break;
    fillers.push_back(std::move(sock));
  }
  SocketTarget target;
  target.v4 = os::kIpv4Loopback;
  target.port = full.port();
  // Calls the single timed connect directly, with 300 ms, so that the test need not sit through
  // the 5000 ms a whole ping allows each sample.
  auto connected = timed_connect(net, target, std::nullopt, std::chrono::milliseconds(300));
  ASSERT_FALSE(connected.ok()) << "the backlog did not fill";
  EXPECT_EQ(connected.error(), "Connect error: Connection timed out (os error 110)");
}

TEST(Ping, AnIpv6FirstHostFailsWithAConnectError) {
  RealNet real;
  runtime::Runtime rt(2, 2);
  // Both the bare and the bracketed form must get past resolution: the error is that of the
  // connect, not of the name lookup.
  for (const char* address : {"::1", "[::1]"}) {
    Result r = run_ping(rt, real.os, address, 443);
    ASSERT_FALSE(r.ok()) << address;
    EXPECT_EQ(r.error().rfind("Connect error: ", 0), 0u) << address << ": " << r.error();
  }
}

TEST(Ping, AnUnknownNameFailsResolution) {
  RealNet real;
  runtime::Runtime rt(2, 2);
  // The top-level name "invalid" is reserved and never resolves, whatever network the test runs
  // in.
  Result r = run_ping(rt, real.os, "no-such-host.invalid", 443);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("DNS resolution failed: ", 0), 0u) << r.error();
  EXPECT_TRUE(real.fake.runner.calls.empty()) << "no interface lookup before the address is known";
}

TEST(Ping, AnIpLiteralGoesThroughResolutionAndYieldsItself) {
  auto t = resolve_target("127.0.0.2", 8443);
  ASSERT_TRUE(t.ok()) << t.error();
  auto& target = t.value();
  EXPECT_FALSE(target.ipv6);
  EXPECT_EQ(target.v4, (os::Ipv4Address{127, 0, 0, 2}));
  EXPECT_EQ(target.port, 8443);
}

TEST(Ping, SocketsAreBoundToTheFoundInterfaceAndABindingFailureIsIgnored) {
  testing_support::Listener listener;
  RealNet real;
  // The emulated machine's wired adapter, index 12, names no interface here:
  // each binding fails and the samples connect unbound.
  real.fake.runner.on({"netsh"}, fakes::FakeRunner::exited(
                                     0, " 12  25  1500  connected  Ethernet\r\n"));
  runtime::Runtime rt(2, 2);
  Result r = run_ping(rt, real.os, "127.0.0.1", listener.port());
  EXPECT_TRUE(r.ok()) << r.error();
}

TEST(Ping, ASocketThatCannotBeOpenedFailsWithASocketError) {
  fakes::FakeOs fake;
  // The system's text is passed on unchanged, and the prefix tells this failure from one of the
  // connect.
  fake.net.socket_error = "An invalid argument was supplied. (os error 10022)";
  runtime::Runtime rt(2, 2);
  Result r = run_ping(rt, fake.os, "127.0.0.1", 80);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Socket error: An invalid argument was supplied. (os error 10022)");
}

// A netsh that takes its time, counting its runs.
class SlowNetsh : public os::ProcessRunner {
 public:
  // The 300 ms keep one lookup running long enough for pings started at about the same time to
  // find it. The counter is atomic because several lookups may run at once on different threads.
  os::RunResult run(const std::vector<std::string>&, const os::RunOptions&) override {
    runs.fetch_add(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return fakes::FakeRunner::exited(0, " 12  25  1500  connected  Ethernet\r\n");
  }
  std::atomic<int> runs{0};
};

TEST(Ping, PingsStartedTogetherShareTheRunningLookupAndLaterOnesRunItAfresh) {
  // Nothing accepts: room in the queue for every connection of every ping.
  testing_support::Listener listener(INADDR_LOOPBACK, 0, 256);
  RealNet real;
  SlowNetsh netsh;
  real.os.runner = &netsh;
  runtime::Runtime rt(2, 16);
  constexpr int kPings = 12;
  std::vector<std::future<Result>> answers;
  for (int i = 0; i < kPings; ++i)
    answers.push_back(std::async(std::launch::async, [&] { return run_ping(rt, real.os, "127.0.0.1", listener.port()); }));
  for (auto& a : answers) {
    Result r = a.get();
    EXPECT_TRUE(r.ok()) << r.error();
  }
  // Only bounds are checked: a thread that starts late may miss the first lookup and rightly begin
  // another.
  EXPECT_GE(netsh.runs.load(), 1);
  EXPECT_LT(netsh.runs.load(), kPings) << "every ping ran its own lookup";

  // All pings have ended by now, so no lookup is running and the next ping has to add exactly one
  // run.
  int before = netsh.runs.load();
  EXPECT_TRUE(run_ping(rt, real.os, "127.0.0.1", listener.port()).ok());
  EXPECT_EQ(netsh.runs.load(), before + 1) << "a lookup that ended is not reused";
}

TEST(Ping, ServersThatNeverAnswerHoldUpNeitherTheBlockingPoolNorALiveServersFigure) {
  // A listener whose backlog is full leaves every further connect unanswered
  // until the connect's own bound.
  testing_support::Listener silent(INADDR_LOOPBACK, 0, 0);
  os::posix::PosixNet net;
  std::vector<std::unique_ptr<os::TcpSocket>> fillers;
  for (int i = 0; i < 8; ++i) {
    auto sock = std::move(net.open_tcp_socket().value());
    if (!sock->connect(os::kIpv4Loopback, silent.port(), std::chrono::milliseconds(200))) break;
    fillers.push_back(std::move(sock));
  }
  testing_support::Listener live;
  RealNet real;
  runtime::Runtime rt(2, 2);
  // Declared after the runtime and the listeners on purpose of lifetime: a future from std::async
  // waits for its thread when destroyed, so even an early return leaves the references valid until
  // each ping is done.
  std::vector<std::future<Result>> silent_pings;
  for (int i = 0; i < 6; ++i)
    silent_pings.push_back(std::async(std::launch::async, [&] { return run_ping(rt, real.os, "127.0.0.1", silent.port()); }));
  // Gives the silent pings time to reach their connects before the live one starts.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  // Three times as many silent pings as blocking threads: the live server is
  // still measured at once, and the pool still serves other work.
  Result r = run_ping(rt, real.os, "127.0.0.1", live.port());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_LT(r.value().get<std::uint64_t>(), 1000u);
  // A wait of zero only asks for the state. The pings must still be pending, otherwise the live
  // one was not measured beside them.
  for (auto& p : silent_pings)
    EXPECT_EQ(p.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "a silent ping ended early";
  for (auto& p : silent_pings) {
    Result s = p.get();
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), "Connect error: Connection timed out (os error 110)");
  }
}

TEST(Ping, AnswersThroughTheDispatcher) {
  testing_support::Listener listener;
  RealNet real;
  runtime::Runtime rt(2, 2);
  commands::Bodies bodies;
  // The command bodies have to be registered before they are moved into the dispatcher.
  register_probe_commands(bodies);
  commands::Context ctx;
  ctx.runtime = &rt;
  ctx.os = &real.os;
  commands::Dispatcher d(ctx, std::move(bodies));
  auto [ok, value] = testing_support::dispatch_and_wait(
      d, "ping_server", Json{{"address", "127.0.0.1"}, {"port", listener.port()}}, std::chrono::seconds(10));
  EXPECT_TRUE(ok) << value;
  // The answer is the bare number of milliseconds, not an object around it.
  EXPECT_TRUE(value.is_number_unsigned()) << value;
}

}  // namespace
}  // namespace nimbolane::connection
