// Tasks spawned in order run one at a time, each to its end, in the order
// they were spawned, however often they suspend on the way: the kill switch's
// commands rely on it. Under the sanitizer builds this also guards against
// an executor that g++ 12's coroutines mishandle in Asio's co_spawn (the
// strand this once ran on: a use-after-free that corrupted the heap).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <numeric>
#include <vector>

#include "runtime/runtime.hpp"

namespace nimbolane::runtime {
namespace {

using namespace std::chrono_literals;

struct Seen {
  std::mutex mu;
  std::vector<int> started, ended;
  std::atomic<int> inside{0};
  std::atomic<int> most_inside{0};
};

asio::awaitable<void> ordered(int n, Runtime& rt, Seen& seen) {
  {
    std::lock_guard lk(seen.mu);
    seen.started.push_back(n);
  }
  int now = ++seen.inside;
  for (int was = seen.most_inside.load(); now > was && !seen.most_inside.compare_exchange_weak(was, now);) {
  }
  // Suspended on the blocking pool and on a timer: the next task must wait
  // for this one's end, not for its first suspension.
  int doubled = co_await rt.run_blocking([n] { return 2 * n; });
  EXPECT_EQ(doubled, 2 * n);
  co_await Runtime::sleep(n % 3 == 0 ? 1ms : 0ms);
  --seen.inside;
  std::lock_guard lk(seen.mu);
  seen.ended.push_back(n);
}

TEST(InOrder, TasksRunOneAtATimeToTheirEndInTheOrderTheyWereSpawned) {
  constexpr int kTasks = 400;
  Seen seen;
  {
    Runtime rt(4, 4);
    for (int i = 0; i < kTasks; ++i) rt.spawn_in_order(ordered(i, rt, seen));
  }
  std::vector<int> expected(kTasks);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(seen.started, expected);
  EXPECT_EQ(seen.ended, expected);
  EXPECT_EQ(seen.most_inside.load(), 1);
}

// Other tasks are not held up by the ordered ones, nor the ordered ones by them.
TEST(InOrder, PlainTasksRunBesideThem) {
  Seen seen;
  std::atomic<int> plain{0};
  {
    Runtime rt(4, 4);
    for (int i = 0; i < 100; ++i) {
      rt.spawn_in_order(ordered(i, rt, seen));
      rt.spawn([](Runtime& r, std::atomic<int>& count) -> asio::awaitable<void> {
        co_await r.run_blocking([] {});
        ++count;
      }(rt, plain));
    }
  }
  EXPECT_EQ(plain.load(), 100);
  EXPECT_EQ(seen.ended.size(), 100u);
  EXPECT_EQ(seen.most_inside.load(), 1);
}

}  // namespace
}  // namespace nimbolane::runtime
