// Network exchanges run off the runtime's workers and only so many at once:
// stalled requests never keep a start or a stop of the core from beginning.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "commands/connection/core_start.hpp"
#include "commands/connection/subscription.hpp"
#include "commands/service/account.hpp"
#include "commands/service/billing.hpp"
#include "runtime/runtime.hpp"
#include "service/service_support.hpp"

namespace nimbolane::runtime {
namespace {

using namespace std::chrono_literals;
using commands::Json;
using nimbolane::testing::LocalServer;
using nimbolane::testing::route;
using testing_support::ServiceRig;

// A gate the blocking functions wait at until the test opens it.
class Gate {
 public:
  void pass() {
    std::unique_lock lk(mu_);
    ++inside_;
    most_ = std::max(most_, inside_);
    cv_.notify_all();
    cv_.wait(lk, [&] { return open_; });
    --inside_;
  }
  void open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool wait_inside(int n, std::chrono::milliseconds limit) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return inside_ >= n; });
  }
  int inside() {
    std::lock_guard lk(mu_);
    return inside_;
  }
  int most() {
    std::lock_guard lk(mu_);
    return most_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int inside_ = 0, most_ = 0;
  bool open_ = false;
};

asio::awaitable<void> pass_gate(Runtime& rt, Gate& gate, std::atomic<int>& done, std::string lane = "a") {
  int v = co_await rt.run_exchange(lane, [&] {
    gate.pass();
    return 1;
  });
  done += v;
}

asio::awaitable<void> fail_then_run(Runtime& rt, std::promise<std::string>& out) {
  std::string seen;
  try {
    co_await rt.run_exchange("a", []() -> int { throw std::runtime_error("broken"); });
  } catch (const std::runtime_error& e) {
    seen = e.what();
  }
  // Only one permit: this would wait for ever had the failure kept it.
  co_await rt.run_exchange("a", [] {});
  out.set_value(seen);
}

TEST(ExchangePermits, BoundHowManyRunAndLetTheWorkersRunEverythingElse) {
  Gate gate;
  std::atomic<int> done{0};
  std::promise<void> other;
  {
    Runtime rt(/*workers=*/1, /*blocking=*/6, /*exchanges=*/3);
    EXPECT_EQ(rt.exchange_permits(), 3u);
    for (int i = 0; i < 7; ++i)
      rt.spawn(pass_gate(rt, gate, done));
    ASSERT_TRUE(gate.wait_inside(3, 10s));
    // The one worker is free for any other task while all permits are held.
    rt.spawn([](std::promise<void>& p) -> asio::awaitable<void> {
      p.set_value();
      co_return;
    }(other));
    EXPECT_EQ(other.get_future().wait_for(10s), std::future_status::ready);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(gate.inside(), 3) << "the others wait for a permit without taking a thread";
    gate.open();
  }
  EXPECT_EQ(done.load(), 7);
  EXPECT_EQ(gate.most(), 3);
}

// A lane whose permits are all held by stalled exchanges delays only its own
// exchanges: another lane's, and blocking work, run at once, even with more
// stalled exchanges than the blocking pool has threads.
TEST(ExchangePermits, AStalledLaneDelaysNoOtherLane) {
  Gate stalled;
  std::atomic<int> done{0};
  std::promise<void> other, blocking;
  {
    Runtime rt(/*workers=*/1, /*blocking=*/2, /*exchanges=*/2);
    for (const char* lane : {"support", "support", "support", "subscription a", "subscription a"})
      rt.spawn(pass_gate(rt, stalled, done, lane));
    ASSERT_TRUE(stalled.wait_inside(4, 10s));
    EXPECT_EQ(rt.exchanges_waiting("support"), 1u);
    rt.spawn([](Runtime& r, std::promise<void>& p) -> asio::awaitable<void> {
      co_await r.run_exchange("GET http://127.0.0.1/api/v1/payments/plans", [] {});
      p.set_value();
    }(rt, other));
    rt.spawn([](Runtime& r, std::promise<void>& p) -> asio::awaitable<void> {
      co_await r.run_blocking([] {});
      p.set_value();
    }(rt, blocking));
    EXPECT_EQ(other.get_future().wait_for(10s), std::future_status::ready) << "an unrelated exchange waited";
    EXPECT_EQ(blocking.get_future().wait_for(10s), std::future_status::ready) << "blocking work waited";
    EXPECT_EQ(stalled.inside(), 4);
    stalled.open();
  }
  EXPECT_EQ(done.load(), 5);
}

TEST(ExchangePermits, AnExceptionGivesThePermitBack) {
  std::promise<std::string> result;
  {
    Runtime rt(1, 2, 1);
    rt.spawn(fail_then_run(rt, result));
    auto f = result.get_future();
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(f.get(), "broken");
  }
}

void register_for_the_rig(commands::Bodies& bodies) {
  service::register_account_commands(bodies);
  service::register_billing_commands(bodies);
  connection::register_subscription_commands(bodies);
  connection::register_core_routines(bodies);
}

TEST(ExchangePermits, StalledRequestsLeaveTheCoreCommandsFreeToStart) {
  constexpr int kStalled = 16;
  auto server = std::make_unique<LocalServer>();
  // Far longer than the test may take: nothing stalled ends by itself meanwhile.
  server->routes({route({}, {{"stall", 90}, {"body", "{}"}})});
  // The runtime the program runs with.
  ServiceRig rig{server->origin(), register_for_the_rig, 4, 16};
  // Whatever happens below, the server goes before the runtime, which waits for every task.
  struct EndsFirst {
    std::unique_ptr<LocalServer>& server;
    ~EndsFirst() { server.reset(); }
  } ends_first{server};
  std::vector<std::future<testing_support::CommandReply>> stalled;
  const char* names[] = {"api_get_me", "api_app_auth_status", "api_get_plans", "fetch_subscription"};
  for (int i = 0; i < kStalled; ++i) {
    std::string name = names[i % 4];
    Json args{{"token", "t"}, {"sessionId", "sess-" + std::to_string(i)}, {"url", server->url("/sub/" + std::to_string(i))}};
    stalled.push_back(rig.call_async(name, args));
  }
  // Every permit is held by a request the server is sitting on.
  const size_t permits = rig.runtime().exchange_permits();
  auto until = std::chrono::steady_clock::now() + 30s;
  while (server->received().size() < permits && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
  ASSERT_GE(server->received().size(), permits);

  ::testing::internal::CaptureStdout();
  auto stop = rig.call_async("stop_core");
  auto start = rig.call_async("start_core", Json{{"tunMode", false}, {"socksPort", 10808}});
  bool stopped = stop.wait_for(20s) == std::future_status::ready;
  bool started = start.wait_for(20s) == std::future_status::ready;
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(stopped) << "stop_core waited behind the requests";
  EXPECT_TRUE(started) << "start_core waited behind the requests";
  EXPECT_NE(out.find("[Nimbolane] ========== START_CORE BEGIN =========="), std::string::npos) << out;
  // The service commands among them are still held by the server (the probes of a
  // subscription fetch give up on their own after a few seconds each).
  for (size_t i = 0; i < stalled.size(); ++i)
    if (i % 4 != 3) {
      EXPECT_NE(stalled[i].wait_for(0s), std::future_status::ready) << "request " << i;
    }

  // The server goes away: every request ends with a failure, none is left hanging.
  server.reset();
  for (auto& f : stalled) {
    ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
    EXPECT_FALSE(f.get().first);
  }
}

// Each sign-in session is a lane of its own: the status questions about a
// session the service sits on never hold back those about a new one.
TEST(ExchangePermits, ASilentSignInSessionHoldsBackNoOtherSession) {
  auto server = std::make_unique<LocalServer>();
  server->routes({route({{"path", "/api/v1/app/auth/status/old-session"}}, {{"stall", 90}, {"body", "{}"}}),
                  route({}, {{"body", R"({"status":"ok","data":{"status":"confirmed"}})"}})});
  ServiceRig rig{server->origin(), register_for_the_rig, 4, 16};
  struct EndsFirst {
    std::unique_ptr<LocalServer>& server;
    ~EndsFirst() { server.reset(); }
  } ends_first{server};
  std::vector<std::future<testing_support::CommandReply>> stalled;
  // More questions about the old session than a lane has permits.
  const size_t permits = rig.runtime().exchange_permits();
  for (size_t i = 0; i < permits + 2; ++i)
    stalled.push_back(rig.call_async("api_app_auth_status", Json{{"sessionId", "old-session"}}));
  auto until = std::chrono::steady_clock::now() + 30s;
  while (server->received().size() < permits && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
  ASSERT_GE(server->received().size(), permits);

  auto fresh = rig.call_async("api_app_auth_status", Json{{"sessionId", "new-session"}});
  ASSERT_EQ(fresh.wait_for(10s), std::future_status::ready) << "the new session waited behind the old one";
  auto [ok, value] = fresh.get();
  EXPECT_TRUE(ok) << value;
  EXPECT_NE(value.get<std::string>().find("confirmed"), std::string::npos);

  server.reset();
  for (auto& f : stalled) ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
}

TEST(ExchangeLane, OneLanePerSecretWithoutTheSecretInItsName) {
  service::ServiceRequest a;
  a.url = "http://127.0.0.1:1/api/v1/app/auth/status/sess-A";
  a.secret = "sess-A";
  service::ServiceRequest b = a;
  b.url = "http://127.0.0.1:1/api/v1/app/auth/status/sess-B";
  b.secret = "sess-B";
  service::ServiceRequest plain;
  plain.url = "http://127.0.0.1:1/api/v1/account/me?x=1";
  EXPECT_NE(service::exchange_lane(a), service::exchange_lane(b));
  EXPECT_EQ(service::exchange_lane(a), service::exchange_lane(a));
  EXPECT_EQ(service::exchange_lane(a).find("sess-A"), std::string::npos);
  EXPECT_EQ(service::exchange_lane(a).rfind("GET http://127.0.0.1:1/api/v1/app/auth/status/ #", 0), 0u);
  EXPECT_EQ(service::exchange_lane(plain), "GET http://127.0.0.1:1/api/v1/account/me");
}

}  // namespace
}  // namespace nimbolane::runtime
