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
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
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
  // `exchanges` bounds how many network exchanges of one lane may run at once
  // (see run_exchange); 0 is kDefaultLanePermits.
  static constexpr unsigned kDefaultLanePermits = 4;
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

  // Runs `task` on the worker pool once every task spawned here before it has
  // ended: tasks spawned here run one at a time, each to its end, in the
  // order they were spawned (calls dispatched in an order keep it). The
  // order is taken here, on the calling thread. A plain queue rather than a
  // strand: built by g++ 12, a task co_spawned on a strand with Asio 1.22
  // releases the strand's shared copy inside any_io_executor once too often
  // when a completion is posted back to it (a use-after-free that corrupts
  // the heap; clang's build is clean, and so is the pool's own executor,
  // which any_io_executor holds in place).
  void spawn_in_order(asio::awaitable<void> task);

  // Suspends the calling task without holding a worker thread.
  static asio::awaitable<void> sleep(std::chrono::milliseconds d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
  }

  // Runs `fn` on the blocking pool and resumes the caller on its own executor
  // with the result (or the exception `fn` threw).
  template <typename F>
  asio::awaitable<std::invoke_result_t<F>> run_blocking(F fn) {
    co_return co_await run_posted(false, std::move(fn));
  }

  // Runs `fn` on a thread of its own: a blocking wait that may be long and
  // come in hundreds at once (a connect to a server that never answers) would
  // hold the blocking pool's few threads, and every other blocking task would
  // queue behind it. The caller bounds how many run at once.
  template <typename F>
  asio::awaitable<std::invoke_result_t<F>> run_on_own_thread(F fn) {
    co_return co_await run_posted(true, std::move(fn));
  }

  // Runs `fn`, a blocking network exchange, once one of its lane's permits is
  // free; until then the caller waits suspended. A lane is what the exchange
  // talks to (a service endpoint, a subscription's host): a silent endpoint
  // holds the permits of its own lane only, never those of another. Each
  // exchange runs on a thread of its own, not on a worker (a few stalled
  // ones would hold every worker, and no other command, a start or stop of
  // the core among them, could even begin) nor on the blocking pool (stalled
  // exchanges of many lanes would fill it). Their number is bounded by the
  // lanes' permits, their length by the exchange's own time bounds.
  template <typename F>
  asio::awaitable<std::invoke_result_t<F>> run_exchange(std::string_view lane, F fn) {
    auto permit = co_await lane_permits(lane).acquire();
    co_return co_await run_posted(true, std::move(fn));
  }

  unsigned exchange_permits() const { return exchange_permits_; }
  // How many exchanges of `lane` wait for a permit now.
  std::size_t exchanges_waiting(std::string_view lane) { return lane_permits(lane).waiting(); }

 private:
  // The exchanges' threads, counted so that the runtime outlives none of them.
  struct Threads {
    std::mutex mu;
    std::condition_variable idle;
    std::size_t running = 0;
  };

  // `job` on a thread of its own (`own_thread`) or on the blocking pool.
  template <typename Job>
  void post_job(bool own_thread, Job job) {
    if (!own_thread) {
      asio::post(blocking_, std::move(job));
      return;
    }
    {
      std::lock_guard lk(threads_->mu);
      ++threads_->running;
    }
    std::thread([t = threads_, job = std::move(job)]() mutable {
      job();
      std::lock_guard lk(t->mu);
      if (--t->running == 0) t->idle.notify_all();
    }).detach();
  }

  template <typename F>
  asio::awaitable<std::invoke_result_t<F>> run_posted(bool own_thread, F fn) {
    using R = std::invoke_result_t<F>;
    auto exec = co_await asio::this_coro::executor;
    if constexpr (std::is_void_v<R>) {
      co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(
          [this, own_thread, exec, fn = std::move(fn)](auto handler) mutable {
            this->post_job(own_thread, [exec, fn = std::move(fn), handler = std::move(handler)]() mutable {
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
          [this, own_thread, exec, &out, fn = std::move(fn)](auto handler) mutable {
            this->post_job(own_thread, [exec, &out, fn = std::move(fn), handler = std::move(handler)]() mutable {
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

  AsyncSemaphore& lane_permits(std::string_view lane);
  // Runs `first`, then each task spawn_in_order queued meanwhile, one by one.
  asio::awaitable<void> run_in_order(asio::awaitable<void> first);

  asio::thread_pool workers_;
  asio::thread_pool blocking_;
  unsigned exchange_permits_;
  std::shared_ptr<Threads> threads_ = std::make_shared<Threads>();
  std::mutex lanes_mu_;
  // The tasks spawn_in_order queued behind the one that runs, and whether one
  // runs.
  std::mutex in_order_mu_;
  std::deque<asio::awaitable<void>> in_order_;
  bool in_order_running_ = false;
  // Destroyed before the pools, so that a waiter dropped with it still finds
  // its executor alive.
  std::map<std::string, std::unique_ptr<AsyncSemaphore>, std::less<>> lanes_;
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
