// The dispatcher: one thread that stands for dispatch level. Deferred calls, kernel timer
// expiries and lower port completions all run on it, one at a time, in the order queued.
#pragma once

#include <asio/io_context.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>

#include <atomic>
#include <functional>
#include <future>
#include <optional>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>

namespace nt {

class Dispatcher {
 public:
  Dispatcher() = default;
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Starts the dispatcher thread; does nothing when it runs already.
  void Start();
  // Stops the thread and waits for it. Calls still queued stay queued: they run after the next
  // Start, or are dropped with the dispatcher. Must not be called on the dispatcher thread.
  void Stop();
  bool Running() const { return running_.load(); }
  bool OnDispatcherThread() const { return std::this_thread::get_id() == threadId_.load(); }

  asio::io_context& Context() { return io_; }

  // Queues a deferred call.
  void Post(std::function<void()> call) { asio::post(io_, std::move(call)); }

  // Runs `f` on the dispatcher and returns its result (or rethrows its exception). On the
  // dispatcher thread itself `f` runs at once, since waiting for a later turn would never end.
  template <class F>
  auto Call(F&& f) -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    if (OnDispatcherThread()) return f();
    if (!Running()) throw std::logic_error("dispatcher not running");
    std::packaged_task<R()> task(std::forward<F>(f));
    std::future<R> result = task.get_future();
    asio::post(io_, [&task] { task(); });
    return result.get();
  }

  // Waits until the call running now and every call queued before has run, including those it
  // queued itself. Does nothing on the dispatcher thread or when the dispatcher is not running.
  void Drain();

 private:
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::thread thread_;
  std::atomic<bool> running_{false};
  std::atomic<std::thread::id> threadId_{};
};

}  // namespace nt
