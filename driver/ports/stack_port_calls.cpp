#include "driver/ports/stack_port_calls.h"

#include "driver/host/driver_host.h"
#include "stack/core/stack_frame.h"
#include "stack/rfcomm/rfcomm.h"
#include "stack/rfcomm/rfcomm_records.h"
#include "stack/sdp/sdp_database.h"
#include "stack/sdp/sdp_profile_records.h"
#include "stack/stack_instance.h"
#include "stack/vcomm/vcomm.h"

namespace driver {

namespace {

// The test command's pattern: the peer sends it back.
constexpr u8 kPingPattern[4] = {'h', 'u', 'h', 'u'};

void PingCallback(u16 /*length*/, const u8* /*pattern*/) {
  auto* host = dynamic_cast<DriverHost*>(CurrentStack().host);
  if (host != nullptr && host->onPingAnswered) host->onPingAnswered();
}

// The verbose account of the driver's stack, when there is one.
StackEventReport* EventsOfRunningStack() {
  auto* host = dynamic_cast<DriverHost*>(CurrentStack().host);
  return host != nullptr && host->Events().Wanted() ? &host->Events() : nullptr;
}

}  // namespace

bool StackPortCalls::CreateCon(u8 identity, const ConnectRequest& r) {
  return HtCreateCon(identity, &r.address, r.psm, r.serverChannel, r.packetType, r.pageScanRepetitionMode,
                     r.pageScanMode, r.allowRoleSwitch, r.authentication, r.encryption);
}

void StackPortCalls::SetMinimumConnectionDuration(u8 identity, u32 milliseconds) {
  HtSetMinimumConnectionDuration(identity, milliseconds);
}

bool StackPortCalls::CloseCon(u8 identity) { return HtCloseCon(identity); }

bool StackPortCalls::RegisterResponder(u8 identity, u16 psm, u8 serverChannel) {
  return HtRegisterResponder(identity, psm, serverChannel);
}

bool StackPortCalls::UnregisterResponder(u8 identity) { return HtUnregisterResponder(identity); }

u16 StackPortCalls::Write(u8 identity, const u8* data, u16 length, int& error) {
  const u16 taken = HtWrite(identity, length, data);
  error = taken == 0 ? MiGetLastError() : 0;
  return taken;
}

u16 StackPortCalls::Read(u8 identity, u8* destination, u16 maximum) { return HtRead(identity, maximum, destination); }

u32 StackPortCalls::BytesWaiting(u8 identity) { return HtNbrOfBytesInReceiveQ(identity); }

void StackPortCalls::FlushReceived(u8 identity) { HtFlushReceiveQ(identity); }

void StackPortCalls::SetModemStatus(u8 identity, u8 signals, u8 breakSignal) {
  StackEventReport* events = EventsOfRunningStack();
  // Without a data link the status goes nowhere, and there is nothing to tell.
  const bool sent = events != nullptr && HtGetRFCOMMHandle(identity) != nullptr;
  HtSetMSC(identity, signals, breakSignal);
  if (sent) events->ModemStatusSent(identity, signals, breakSignal);
}

bool StackPortCalls::SetPortNegotiation(u8 identity, const TRPS& settings) {
  const bool sent = HtSetRPN(identity, &settings);
  if (StackEventReport* events = sent ? EventsOfRunningStack() : nullptr) events->PortSettingsSent(identity, settings);
  return sent;
}

bool StackPortCalls::HasDataLink(u8 identity) { return HtGetRFCOMMHandle(identity) != nullptr; }

bool StackPortCalls::Ping(u8 identity) {
  _TDLCI* link = HtGetRFCOMMHandle(identity);
  return link != nullptr && RfPingDLCI(link, sizeof kPingPattern, kPingPattern, &PingCallback);
}

// A multiplexer keeps the callback of its outstanding test until the answer comes; with the
// link or its multiplexer gone, no answer can come any more.
bool StackPortCalls::PingAnswered(u8 identity) {
  _TDLCI* link = HtGetRFCOMMHandle(identity);
  return link == nullptr || link->mux == nullptr || link->mux->pingCallback == nullptr;
}

u32 StackPortCalls::AddServiceRecord(const std::vector<std::uint8_t>& uuid, u8 serverChannel, const char* name) {
  // A UUID is one only with its sixteen octets; anything else counts as none (the serial port
  // service).
  return AddSDPbyUUID(uuid.size() == 16 ? uuid.data() : nullptr, serverChannel, name);
}

void StackPortCalls::DeleteServiceRecord(u32 handle) { SdDeleteSR(handle); }

void StackPortCalls::SetServiceRecordValid(u32 handle, bool valid) {
  if (valid) {
    SdSetValid(handle);
  } else {
    SdSetInvalid(handle);
  }
}

}  // namespace driver
