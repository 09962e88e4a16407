#include "runtime/runtime.hpp"

#include <cstdio>
#include <cstdlib>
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

Runtime::Runtime(unsigned workers, unsigned blocking) : workers_(workers), blocking_(blocking) {}

Runtime::~Runtime() {
  workers_.join();
  blocking_.join();
}

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  auto exec = co_await asio::this_coro::executor;
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [this, exec](auto handler) {
        std::unique_lock lk(mu_);
        if (!locked_) {
          locked_ = true;
          lk.unlock();
          asio::post(exec, std::move(handler));
          return;
        }
        // std::function needs a copyable target; the handler is move-only.
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        waiters_.push_back([exec, shared]() { asio::post(exec, std::move(*shared)); });
      },
      asio::use_awaitable);
  co_return Guard(this);
}

bool AsyncMutex::try_lock_for_test() {
  std::lock_guard lk(mu_);
  if (locked_) return false;
  locked_ = true;
  return true;
}

bool AsyncMutex::is_locked() {
  std::lock_guard lk(mu_);
  return locked_;
}

void AsyncMutex::unlock() {
  std::function<void()> next;
  {
    std::lock_guard lk(mu_);
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    // Ownership passes straight to the next waiter; the lock never looks free in between.
    next = std::move(waiters_.front());
    waiters_.pop_front();
  }
  next();
}

AsyncMutex& core_lock() {
  static AsyncMutex lock;
  return lock;
}

}  // namespace nimbolane::runtime
