// The HCI level's state: the command queue, the pending command timers, the controller facts
// the stack has learnt, and the monitoring callbacks.
#pragma once

#include "stack/core/stack_buffer.h"
#include "stack/core/timer_list.h"
#include "stack/hci/hci_constants.h"

struct TCQueue {
  TStackBuffer* buffer;
  int timeout;   // -1 send now, 0 queue, n > 0 queue and time the final event for n seconds
  u16 opcode;
  bool delayed;  // a Create Connection held back (see the command queue)
};

// Lets the control channel see HCI traffic. Null slots are replaced by defaults on registration.
struct TcbHciMonitoring {
  void (*ForwardHCIEvent)(TStackBuffer* event);  // owns the buffer
  void (*BBActivity)(bool active);
  void (*CommandFailed)(u16 opcode, const BD_ADDR* address, u8 status);
};

struct THciState {
  TCQueue CQueue[kCommandQueueSize] = {};
  int CQueueLen = 0;
  int CQueueStatus = 0;  // 1 while a queued command (or the reset) waits for the controller
  TTimerHandleListStruct PendingTimerHandle{};
  // The command that holds the queue until the controller answers it by opcode: the queued
  // command last sent, or a reset. 0 when none is unanswered (CQueueStatus may still be 1 when
  // the controller answered but said it can take no command yet).
  u16 PendingOpcode = 0;
  // The time-out of that answer (one element at most), separate from the final-event timers.
  TTimerHandleListStruct AnswerTimerHandle{};

  bool InquiryActive = false;
  u32 InquiryStartedTime = 0;
  u32 ExpectedInquiryLength = 1000;
  BD_ADDR LastCreateConBD_ADDR = InvalidBD_ADDR;
  u16 AuthenCH = 0;
  bool ForceBeingMaster = false;
  bool TryBeingMaster = false;
  int EBM_Version = 1;
  bool Flag_InitializeBM = false;
  u8 LocalSupportedFeatures[8] = {};
  BD_ADDR LocalBdAddr = InvalidBD_ADDR;
  TcbHciMonitoring MonCB{};

  // The handle named by the last link policy command sent: a failed Command Status carries no
  // handle, and the channels delayed on that link must still be opened.
  u16 LinkPolicyHandle = kNoHandle;
  // The handle named by the last Disconnect sent, for the same reason.
  u16 DisconnectHandle = kNoHandle;

  // A Role Change about a device without a link record: kept here (one device) rather than in
  // the link table, so that the Connection Complete that may follow takes the role over.
  BD_ADDR RoleChangeAddress = InvalidBD_ADDR;
  u8 RoleChangeRole = 0;
};

// Calls the monitoring callbacks of the running stack. Before ResetHCI has installed the
// defaults the slots may still be empty; an empty slot is skipped, never called.
void HcMonitorBBActivity(bool active);
void HcMonitorCommandFailed(u16 opcode, const BD_ADDR* address, u8 status);
