// StackHost: life cycle, the stack lock, memory and timers.
#include "platform/host/stack_host.h"

#include <cstdio>
#include <cstdlib>

#include "platform/host/packet_capture.h"
#include "platform/nt/dispatcher.h"
#include "stack/core/stack_frame.h"
#include "stack/core/timer_list.h"
#include "stack/hci/lower_transport.h"

namespace host {

namespace {

std::unique_lock<std::mutex> LockForEntry(std::mutex& mutex, const std::atomic<std::thread::id>& holder) {
  if (holder.load() == std::this_thread::get_id()) {
    // Entering again from inside the stack would wait for ourselves forever.
    std::fprintf(stderr, "StackHost: the stack was entered from inside the stack\n");
    std::abort();
  }
  return std::unique_lock<std::mutex>(mutex);
}

}  // namespace

StackHost::Entry::Entry(StackHost& host)
    : host_(host), lock_(LockForEntry(host.mutex_, host.holder_)), scope_(&host.instance_) {
  host_.holder_.store(std::this_thread::get_id());
}

StackHost::Entry::~Entry() { host_.holder_.store(std::thread::id{}); }

StackHost::StackHost(nt::Dispatcher& dispatcher)
    : dispatcher_(dispatcher),
      timers_(dispatcher, mutex_, [this](void* context) { TimerExpired(context); }),
      port_(dispatcher),
      readBuffer_(std::make_unique<u8[]>(kReadBufferSize)) {}

StackHost::~StackHost() {
  Stop();
  dispatcher_.Drain();  // nothing of ours may still be queued when the members go
}

std::error_code StackHost::Open(const std::string& endpoint, const nt::SerialLineSettings& settings) {
  const std::error_code error = port_.Open(endpoint, settings);
  if (!error) {
    Entry entry(*this);
    ForgetBufferedOctets();
    if (capture_) capture_->LineRestarted();
  }
  return error;
}

nt::NTSTATUS StackHost::OpenByName(registry::Store& store, std::string_view ntName, std::string* reason) {
  const nt::NTSTATUS status = port_.OpenByName(store, ntName, reason);
  if (nt::NT_SUCCESS(status)) {
    Entry entry(*this);
    ForgetBufferedOctets();
    if (capture_) capture_->LineRestarted();
  }
  return status;
}

void StackHost::Start() {
  Entry entry(*this);
  if (started_.load()) return;
  started_.store(true);
  BT_Startup(&kTable);
}

void StackHost::Stop() {
  bool wasStarted = false;
  {
    Entry entry(*this);
    wasStarted = started_.exchange(false);
    if (wasStarted) LtStop();
  }
  // The port closes before the stack shuts down: an outstanding write still reads from the
  // stack's buffer, which the shutdown frees. Completions that end now see a stopped stack and
  // leave it alone.
  port_.Close();
  if (!wasStarted) return;
  Entry entry(*this);
  BT_Shutdown();
  timers_.CancelAll();  // a layer that left a timer running must not be called after shutdown
}

bool StackHost::StackRunning() const { return started_.load() && instance_.frame.StackInitialized; }

void* StackHost::AllocateMemory(std::size_t size) { return std::malloc(size); }

void StackHost::FreeMemory(void* block) { std::free(block); }

THostTimer StackHost::AddTimerEvent(int seconds, void* context) { return timers_.Add(seconds, context); }

void StackHost::ClearTimerEvent(THostTimer timer) { timers_.Clear(timer); }

// Runs on the dispatcher with the lock held (HostTimers takes it). No expiry arrives after Stop:
// the shutdown clears the stack's timers and Stop cancels any left over.
void StackHost::TimerExpired(void* context) {
  holder_.store(std::this_thread::get_id());
  {
    TStackScope scope(&instance_);
    HtTimerExpired(context);
  }
  holder_.store(std::thread::id{});
}

}  // namespace host
