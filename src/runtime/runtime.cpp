/*
 * Runs, orders and drains the tasks of the process, and hands out counted permits without blocking
 * a thread that waits for one. Tasks given to spawn_in_order share one runner task, which lives as
 * long as its queue has entries. A network exchange takes a permit from the semaphore of its lane,
 * made on first use, and a permit that comes back goes straight to the longest waiter. The
 * destructor joins the workers first, then the blocking pool, then waits for the exchanges' own
 * threads.
 */
#include "runtime/runtime.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>

namespace nimbolane::runtime {

void internal_fault(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    std::fprintf(stderr, "[Nimbolane] internal fault: %s\n", ex.what());
  } catch (...) {
    std::fprintf(stderr, "[Nimbolane] internal fault\n");
  }
  std::abort();
}

Runtime::Runtime(unsigned workers, unsigned blocking, unsigned exchanges)
    : workers_(workers),
      blocking_(blocking),
      exchange_permits_(exchanges != 0 ? exchanges : kDefaultLanePermits) {}

Runtime::~Runtime() {
  workers_.join();
  blocking_.join();
  // Every task has ended, so every exchange has handed back its answer; its
  // thread is at most about to end.
  std::unique_lock lk(threads_->mu);
  threads_->idle.wait(lk, [&] { return threads_->running == 0; });
}

void Runtime::spawn_in_order(asio::awaitable<void> task) {
  {
    std::lock_guard lk(in_order_mu_);
    // The flag, not the queue, tells whether a runner exists: the first task leaves the queue
    // empty, and a second call made while it runs must still queue.
    if (in_order_running_) {
      in_order_.push_back(std::move(task));
      return;
    }
    in_order_running_ = true;
  }
  spawn(run_in_order(std::move(task)));
}

asio::awaitable<void> Runtime::run_in_order(asio::awaitable<void> first) {
  std::optional<asio::awaitable<void>> next(std::move(first));
  while (next) {
    co_await std::move(*next);
    // Taken after the await, so the lock is not held while a task runs. The empty check and the
    // clearing of the flag share it: a task spawned at that moment is either found here or starts
    // a new runner.
    std::lock_guard lk(in_order_mu_);
    if (in_order_.empty()) {
      next.reset();
      in_order_running_ = false;
    } else {
      next.emplace(std::move(in_order_.front()));
      in_order_.pop_front();
    }
  }
}

AsyncSemaphore& Runtime::lane_permits(std::string_view lane) {
  std::lock_guard lk(lanes_mu_);
  auto it = lanes_.find(lane);
  if (it == lanes_.end())
    it = lanes_.emplace(std::string(lane), std::make_unique<AsyncSemaphore>(exchange_permits_)).first;
  return *it->second;
}

asio::awaitable<AsyncSemaphore::Permit> AsyncSemaphore::acquire() {
  auto exec = co_await asio::this_coro::executor;
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [this, exec](auto handler) {
        std::unique_lock lk(mu_);
        if (free_ > 0) {
          --free_;
          lk.unlock();
          asio::post(exec, std::move(handler));
          return;
        }
        // std::function needs a copyable target; the handler is move-only.
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        waiters_.push_back([exec, shared]() { asio::post(exec, std::move(*shared)); });
      },
      asio::use_awaitable);
  co_return Permit(this);
}

std::size_t AsyncSemaphore::available() {
  std::lock_guard lk(mu_);
  return free_;
}

std::size_t AsyncSemaphore::waiting() {
  std::lock_guard lk(mu_);
  return waiters_.size();
}

void AsyncSemaphore::release() {
  std::function<void()> next;
  {
    std::lock_guard lk(mu_);
    if (waiters_.empty()) {
      ++free_;
      return;
    }
    // The permit passes straight to the next waiter; it never looks free in between.
    next = std::move(waiters_.front());
    waiters_.pop_front();
  }
  // Called outside the lock; free_ stays as it was, since the permit is still in use.
  next();
}

AsyncMutex& core_lock() {
  static AsyncMutex lock;
  return lock;
}

}  // namespace nimbolane::runtime
