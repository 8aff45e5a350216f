// One running stack: the state of every layer and the host it runs on.
//
// The layers are plain functions over their state records. The records of one stack live
// together in a TStackInstance, and the layers reach them through CurrentStack(): the instance
// the host selected when it entered the stack (TStackScope). A process normally runs one stack;
// the stack-to-stack tests run two, each entered under its own scope.
#pragma once

#include "stack/core/host_interface.h"
#include "stack/core/stack_frame.h"
#include "stack/core/timer_list.h"
#include "stack/hci/acl_links.h"
#include "stack/hci/hci_state.h"
#include "stack/hci/lower_transport.h"
#include "stack/l2cap/l2cap.h"
#include "stack/rfcomm/rfcomm.h"
#include "stack/sdp/sdp.h"
#include "stack/sdp/sdp_client.h"
#include "stack/vcomm/vcomm.h"

struct TStackInstance {
  explicit TStackInstance(TStackHost* hostOperations) : host(hostOperations) {}
  TStackInstance(const TStackInstance&) = delete;
  TStackInstance& operator=(const TStackInstance&) = delete;

  TStackHost* host;
  TFrameState frame;
  TTimerModuleState timers;
  TLowerTransportState lt;
  THciState hci;
  TAclLinkState acl;
  TL2capState l2;
  TRfcommState rf;
  THtlState htl;
  TSdpState sdp;
  TSdpClientState sdpClient;
};

// The instance the calling thread has entered. Entering is the host's job (TStackScope).
TStackInstance& CurrentStack();
bool HaveCurrentStack();

// Selects `instance` for the calling thread for the scope's lifetime and restores the previous
// selection afterwards. It does not lock: the host serialises entries into one instance.
class TStackScope {
 public:
  explicit TStackScope(TStackInstance* instance);
  ~TStackScope();
  TStackScope(const TStackScope&) = delete;
  TStackScope& operator=(const TStackScope&) = delete;

 private:
  TStackInstance* previous_;
};

inline TFrameState& Frame() { return CurrentStack().frame; }
inline TTimerModuleState& Timers() { return CurrentStack().timers; }
inline TLowerTransportState& Lt() { return CurrentStack().lt; }
inline THciState& Hci() { return CurrentStack().hci; }
inline TAclLinkState& Acl() { return CurrentStack().acl; }
inline TL2capState& L2() { return CurrentStack().l2; }
inline TRfcommState& Rf() { return CurrentStack().rf; }
inline TSdpState& Sdp() { return CurrentStack().sdp; }
inline TSdpClientState& SdpClient() { return CurrentStack().sdpClient; }
