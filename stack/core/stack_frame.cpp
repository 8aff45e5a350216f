#include "stack/core/stack_frame.h"

#include "stack/core/timer_list.h"
#include "stack/hci/hci_command_queue.h"
#include "stack/hci/hci_events.h"
#include "stack/hci/lower_transport.h"
#include "stack/l2cap/l2cap.h"
#include "stack/rfcomm/rfcomm.h"
#include "stack/sdp/sdp.h"
#include "stack/vcomm/vcomm.h"
#include "stack/stack_instance.h"

namespace {
void DoNothingRemoteNameKnown(const BD_ADDR*, const char*) {}
void DummyBasebandDown() {}
void ResetMisc() { Frame().LastError = 0; }
}  // namespace

void BT_Startup(const TTcbSystemFunctions* functions) {
  TFrameState& frame = Frame();
  if (frame.StackInitialized) return;  // a second start without shutdown keeps the first table
  frame.StackInitialized = true;
  frame.table = functions != nullptr ? *functions : TTcbSystemFunctions{};
  if (frame.table.RemoteNameKnown == nullptr) frame.table.RemoteNameKnown = DoNothingRemoteNameKnown;
  if (frame.table.BasebandDown == nullptr) frame.table.BasebandDown = DummyBasebandDown;
  frame.SysFuncs = &frame.table;
  BT_Reset();
}

void BT_Reset() {
  // Order matters: the control channel registers its HCI monitoring callbacks after HCI has
  // installed its defaults, and upper layers register with L2CAP after it emptied its lists.
  ResetBTTimers();
  ResetLTL();
  ResetMisc();
  ResetHCI();
  ResetL2CAP();
  ResetRFCOMM();
  ResetHTL();
  ResetSDP();
  ResetC99();
}

void BT_Shutdown() {
  TFrameState& frame = Frame();
  if (!frame.StackInitialized) return;
  frame.StackInitialized = false;
  ShutdownHCI();
  ShutdownSDP();
  ShutdownHTL();
  ShutdownRFCOMM();
  ShutdownL2CAP();
  ShutdownLTL();
  ShutdownBTTimers();
}

void TlSetLastError(int code) { Frame().LastError = code; }

int MiGetLastError() {
  int code = Frame().LastError;
  Frame().LastError = 0;
  return code;
}

// The host must supply slots 0 to 2; a host that left one empty gets a neutral answer rather
// than a call through null.
u32 StackTimeStamp() {
  const TTcbSystemFunctions* f = Frame().SysFuncs;
  return (f != nullptr && f->GetTimeStamp != nullptr) ? f->GetTimeStamp() : 0;
}

const char* StackLocalName() {
  const TTcbSystemFunctions* f = Frame().SysFuncs;
  const char* name = (f != nullptr && f->GetLocalName != nullptr) ? f->GetLocalName() : nullptr;
  return name != nullptr ? name : "";
}

void StackError(int code) {
  const TTcbSystemFunctions* f = Frame().SysFuncs;
  if (f != nullptr && f->StackError != nullptr) f->StackError(code);
}

void StackRemoteNameKnown(const BD_ADDR* address, const char* name) {
  const TTcbSystemFunctions* f = Frame().SysFuncs;
  if (f != nullptr) f->RemoteNameKnown(address, name);
}

void StackBasebandDown() {
  const TTcbSystemFunctions* f = Frame().SysFuncs;
  if (f != nullptr) f->BasebandDown();
}

int MiAskAcceptCon(const BD_ADDR* address, u16 psm) {
  constexpr u16 kPsmSdp = 1;
  if (psm == kPsmSdp) return kHostAnswerNow;  // service discovery is always allowed
  return HsAcceptCon(address, psm);
}

void MiAuthorizationResult(const BD_ADDR* address, u16 /*psm*/, bool /*granted*/, bool flag) {
  HsAuthorizationResult(address, flag);
}
