/*
 * Turns the virtual COMM layer's callbacks into logs a test can inspect, and answers its questions
 * from values the test set beforehand. Reports arrive inside the stack while the test reads from
 * its own thread, so both sides go through the notifier: Record for changes, Read for lookups.
 */
#include "tests/btvirt/port_host_stack.h"

PortHostStack::PortHostStack(nt::Dispatcher& dispatcher, const std::string& localName)
    : SecurityHostStack(dispatcher, localName) {}

PortHostStack::~PortHostStack() { Stop(); }

// Returns a copy in order of arrival, so the caller can examine it after the mutex is released.
std::vector<PortHostStack::PortEvent> PortHostStack::EventsOf(u8 port) {
  return notifier.Read([&] {
    std::vector<PortEvent> events;
    for (const PortEvent& e : portEvents) {
      if (e.port == port) events.push_back(e);
    }
    return events;
  });
}

int PortHostStack::WritesDone(u8 port) {
  // Indexing the map inserts a zero count for a port that has had no write reported, so even this
  // lookup changes the map and needs the mutex.
  return notifier.Read([&] { return writesDone[port]; });
}

void PortHostStack::HsConCompleted(u8 port) {
  notifier.Record([&] { portEvents.push_back({port, LinkEvent::kCompleted, 0}); });
}

void PortHostStack::HsConFailed(u8 port, int reason) {
  notifier.Record([&] { portEvents.push_back({port, LinkEvent::kFailed, reason}); });
}

void PortHostStack::HsDisconnection(u8 port, int reason, const BD_ADDR* /*address*/) {
  notifier.Record([&] { portEvents.push_back({port, LinkEvent::kDisconnected, reason}); });
}

void PortHostStack::HsWriteDone(u8 port) {
  notifier.Record([&] { writesDone[port] += 1; });
}

bool PortHostStack::HsReadAvailable(u8 port, const u8* /*data*/, u16 /*length*/) {
  notifier.Record([&] { dataOffers[port] += 1; });
  return true;
}

void PortHostStack::HsSetMSC(u8 port, u8 status, u8 breakSignal) {
  notifier.Record([&] { modemStatus.push_back({port, status, breakSignal}); });
}

void PortHostStack::HsSetRPN(u8 port, const TRPS* requested, TRPS* reply) {
  notifier.Record([&] {
    negotiations.push_back({port, *requested});
    // Without a prepared answer the reply is left exactly as the layer passed it in.
    if (negotiatedReply) *reply = *negotiatedReply;
  });
}

u8 PortHostStack::HsGetLineStatus(u8 /*port*/) {
  return notifier.Read([&] { return lineStatus; });
}

void PortHostStack::HsSetRLS(u8 port, u8 status) {
  notifier.Record([&] { lineStatusReports.push_back({port, status}); });
}

void PortHostStack::HsGetRPS(u8 /*port*/, TRPS* settings) {
  notifier.Read([&] { *settings = portSettings; });
}

void PortHostStack::HsRFCOMMCommandAcknowledged(u8 port, u8 command) {
  notifier.Record([&] { acknowledgements.push_back({port, command}); });
}
