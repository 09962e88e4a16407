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

// A counting semaphore whose waiters are suspended tasks, never blocked
// threads: the first waiter is resumed, on its own executor, when a permit
// comes back.
class AsyncSemaphore {
 public:
  // Hands its permit back when it goes out of scope.
  class Permit {
   public:
    explicit Permit(AsyncSemaphore* s) : s_(s) {}
    Permit(Permit&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
    Permit& operator=(Permit&&) = delete;
    Permit(const Permit&) = delete;
    ~Permit() {
      if (s_) s_->release();
    }

   private:
    AsyncSemaphore* s_;
  };

  explicit AsyncSemaphore(std::size_t permits) : free_(permits) {}
  AsyncSemaphore(const AsyncSemaphore&) = delete;
  AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;

  asio::awaitable<Permit> acquire();
  std::size_t available();
  std::size_t waiting();

 private:
  void release();
  std::mutex mu_;
  std::size_t free_;
  std::deque<std::function<void()>> waiters_;
};

class Runtime {
 public:
  // `exchanges` bounds how many network exchanges may hold blocking threads
  // at once (see run_exchange); 0 gives them half of the blocking pool.
  explicit Runtime(unsigned workers = 4, unsigned blocking = 16, unsigned exchanges = 0);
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
              // Handed over, not copied: the failure is then let go on the
              // thread that reads it, never here while it is being read.
              asio::post(exec, [handler = std::move(handler), error = std::move(error)]() mutable {
                std::move(handler)(std::move(error));
              });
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
              // Handed over, not copied: the failure is then let go on the
              // thread that reads it, never here while it is being read.
              asio::post(exec, [handler = std::move(handler), error = std::move(error)]() mutable {
                std::move(handler)(std::move(error));
              });
            });
          },
          asio::use_awaitable);
      co_return std::move(*out);
    }
  }

  // Runs `fn`, a blocking network exchange, on the blocking pool once one of
  // the exchange permits is free; until then the caller waits suspended. A
  // request may stall for as long as its time bounds allow, so it must not
  // run on a worker: a few stalled ones would hold every worker, and no other
  // command (a start or stop of the core among them) could even begin. The
  // permits keep stalled exchanges from taking the whole blocking pool too.
  template <typename F>
  asio::awaitable<std::invoke_result_t<F>> run_exchange(F fn) {
    auto permit = co_await exchanges_.acquire();
    if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
      co_await run_blocking(std::move(fn));
    } else {
      co_return co_await run_blocking(std::move(fn));
    }
  }

  unsigned exchange_permits() const { return exchange_permits_; }

 private:
  asio::thread_pool workers_;
  asio::thread_pool blocking_;
  unsigned exchange_permits_;
  // Destroyed before the pools, so that a waiter dropped with it still finds
  // its executor alive.
  AsyncSemaphore exchanges_;
};

// A mutual-exclusion lock that suspends waiting tasks instead of blocking
// worker threads: a start can hold the core lock for tens of seconds.
class AsyncMutex {
 public:
  using Guard = AsyncSemaphore::Permit;
  asio::awaitable<Guard> lock() { return sem_.acquire(); }
  bool is_locked() { return sem_.available() == 0; }

 private:
  AsyncSemaphore sem_{1};
};

// Serialises core start and stop for their whole length; nothing else takes it.
AsyncMutex& core_lock();

}  // namespace nimbolane::runtime
