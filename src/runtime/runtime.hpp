#pragma once
// The task runtime: a worker pool for command tasks, a separate pool for
// blocking work, steady timers for the sleeps, and the core lock.
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace nimbolane::runtime {

// A fault that escapes a task is an internal fault: the process ends.
[[noreturn]] void internal_fault(std::exception_ptr e);

class Runtime {
 public:
  explicit Runtime(unsigned workers = 4, unsigned blocking = 16);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::thread_pool::executor_type executor() { return workers_.get_executor(); }

  // Runs `task` on the worker pool; nothing waits for it.
  void spawn(asio::awaitable<void> task) {
    asio::co_spawn(workers_, std::move(task), [](std::exception_ptr e) {
      if (e) internal_fault(e);
    });
  }

  // Suspends the calling task without holding a worker thread.
  static asio::awaitable<void> sleep(std::chrono::milliseconds d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
  }

  // Runs `fn` on the blocking pool and resumes the caller on its own executor
  // with the result (or the exception `fn` threw).
  template <typename F>
  asio::awaitable<std::invoke_result_t<F>> run_blocking(F fn) {
    using R = std::invoke_result_t<F>;
    auto exec = co_await asio::this_coro::executor;
    if constexpr (std::is_void_v<R>) {
      co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(
          [this, exec, fn = std::move(fn)](auto handler) mutable {
            asio::post(blocking_, [exec, fn = std::move(fn), handler = std::move(handler)]() mutable {
              std::exception_ptr error;
              try {
                fn();
              } catch (...) {
                error = std::current_exception();
              }
              asio::post(exec, [handler = std::move(handler), error]() mutable { std::move(handler)(error); });
            });
          },
          asio::use_awaitable);
    } else {
      std::optional<R> out;
      co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(
          [this, exec, &out, fn = std::move(fn)](auto handler) mutable {
            asio::post(blocking_, [exec, &out, fn = std::move(fn), handler = std::move(handler)]() mutable {
              std::exception_ptr error;
              try {
                out.emplace(fn());
              } catch (...) {
                error = std::current_exception();
              }
              asio::post(exec, [handler = std::move(handler), error]() mutable { std::move(handler)(error); });
            });
          },
          asio::use_awaitable);
      co_return std::move(*out);
    }
  }

 private:
  asio::thread_pool workers_;
  asio::thread_pool blocking_;
};

// A mutual-exclusion lock that suspends waiting tasks instead of blocking
// worker threads: a start can hold the core lock for tens of seconds.
class AsyncMutex {
 public:
  class Guard {
   public:
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    ~Guard() {
      if (m_) m_->unlock();
    }

   private:
    AsyncMutex* m_;
  };

  asio::awaitable<Guard> lock();
  bool try_lock_for_test();
  bool is_locked();

 private:
  void unlock();
  std::mutex mu_;
  bool locked_ = false;
  std::deque<std::function<void()>> waiters_;
};

// Serialises core start and stop for their whole length; nothing else takes it.
AsyncMutex& core_lock();

}  // namespace nimbolane::runtime
