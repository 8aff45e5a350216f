/*
 * Routes the stack's monitoring callbacks, which carry no context argument, through one file-wide
 * pointer into a test's log.
 */
#include "tests/support/started_stack.h"

namespace {

MonitorLog* gMonitorLog = nullptr;

// The log copies the octets from the event on, so the buffer is freed here whether or not a log is
// set.
void RecordForwardedEvent(TStackBuffer* event) {
  const u8* data = TlBufData(event);
  if (gMonitorLog != nullptr) gMonitorLog->forwarded.emplace_back(data, data + event->length);
  TlFreeBuf(event);
}
void RecordActivity(bool active) {
  if (gMonitorLog != nullptr) gMonitorLog->activity.push_back(active);
}
void RecordCommandFailed(u16 opcode, const BD_ADDR* address, u8 status) {
  if (gMonitorLog != nullptr) gMonitorLog->failures.push_back({opcode, *address, status});
}

}  // namespace

void RecordMonitoringInto(FakeHost& host, MonitorLog* log) {
  gMonitorLog = log;
  host.Enter([] {
    const TcbHciMonitoring callbacks{RecordForwardedEvent, RecordActivity, RecordCommandFailed};
    HcRegisterMonitoringCB(&callbacks);
  });
}

void StartedStackTest::SetUp() {
  host.Start();
  controller.Serve();
  RecordMonitoringInto(host, &monitor);
}

void StartedStackTest::TearDown() {
  host.Shutdown();
  EXPECT_EQ(host.LiveAllocations(), 0u) << "the stack leaked memory";
  // Cleared after the shutdown, so callbacks during it still reach the log, and before the
  // fixture's log is destroyed.
  RecordMonitoringInto(host, nullptr);
}
