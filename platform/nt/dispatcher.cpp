#include "platform/nt/dispatcher.h"

namespace nt {

Dispatcher::~Dispatcher() { Stop(); }

void Dispatcher::Start() {
  if (running_.load()) return;
  io_.restart();  // a stopped io_context runs nothing until restarted
  work_.emplace(io_.get_executor());
  running_.store(true);
  thread_ = std::thread([this] {
    threadId_.store(std::this_thread::get_id());
    io_.run();
    threadId_.store(std::thread::id{});
  });
}

void Dispatcher::Stop() {
  if (!running_.load()) return;
  work_.reset();
  io_.stop();
  thread_.join();
  running_.store(false);
}

void Dispatcher::Drain() {
  if (OnDispatcherThread() || !Running()) return;
  // A call queued from inside a running call reaches the queue only when that call returns,
  // possibly after a first marker; a second marker comes after it.
  Call([] {});
  Call([] {});
}

}  // namespace nt
