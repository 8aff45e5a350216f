// The HCI command queue. The controller takes one command at a time: a queued command goes out
// when the queue is idle (CQueueStatus 0) and makes it wait (1) until the controller answers
// that command by its opcode (Command Status or Command Complete), or its answer time-out
// passes: then it counts as failed and the queue goes on. Commands that must reach the
// controller whatever the queue holds (reset, inquiry cancel, link key and PIN answers) bypass
// it; a reset still holds the queue until it is answered, since a controller that is resetting
// may drop whatever it receives. Inquiry, Create Connection and Remote Name Request also run a
// timer for their final event; its expiry resets the controller.
#include "stack/hci/hci_command_queue.h"

#include <cstring>

#include "stack/core/address_helpers.h"
#include "stack/core/byte_reader.h"
#include "stack/core/stack_frame.h"
#include "stack/hci/acl_links.h"
#include "stack/hci/hci_commands.h"
#include "stack/hci/hci_events.h"
#include "stack/hci/lower_transport.h"
#include "stack/l2cap/l2cap.h"
#include "stack/stack_instance.h"

namespace {

// Offsets in a command packet: indicator, opcode (2), parameter length, parameters.
constexpr u16 kOpcodeOffset = 1;
constexpr u16 kParameterLengthOffset = 3;
constexpr u16 kParametersOffset = 4;
// Create Connection parameters: address, packet type (2), page scan repetition mode, page scan
// mode, clock offset (2), then Allow_Role_Switch in the full form only.
constexpr std::size_t kCreateConnectionRoleSwitchOffset = 12;

u16 CommandOpcode(const TStackBuffer* buffer) {
  if (buffer->length < kParametersOffset) return 0;
  return ReadLE16(TlBufData(buffer) + kOpcodeOffset);
}

// A reader over the parameters of one of our command buffers, bounded by both the packet's
// parameter length and the buffer.
TByteReader CommandParameters(const TStackBuffer* buffer) {
  if (buffer->length < kParametersOffset) return TByteReader(TlBufData(buffer), 0);
  const u8* data = TlBufData(buffer);
  std::size_t length = data[kParameterLengthOffset];
  const std::size_t available = buffer->length - kParametersOffset;
  if (length > available) length = available;
  return TByteReader(data + kParametersOffset, length);
}

BD_ADDR CommandAddress(const TStackBuffer* buffer) {
  TByteReader reader = CommandParameters(buffer);
  return reader.Address();  // invalid when the packet is too short to carry one
}

void RemoveEntry(int index) {
  THciState& hci = Hci();
  for (int i = index; i + 1 < hci.CQueueLen; ++i) hci.CQueue[i] = hci.CQueue[i + 1];
  hci.CQueueLen -= 1;
  hci.CQueue[hci.CQueueLen] = TCQueue{};
}

int FirstUndelayedEntry() {
  const THciState& hci = Hci();
  for (int i = 0; i < hci.CQueueLen; ++i) {
    if (!hci.CQueue[i].delayed) return i;
  }
  return -1;
}

// A controller without the switch feature cannot page a second device while a connection or
// name request is under way; such a Create Connection waits until the delays are cleared.
bool MustDelayCreateConnection() {
  if (MultiPointSupported()) return false;
  return CreateConPendingWithShortTO() || L2ConActiveWithShortTO() || HavePendingCommand(kOpRemoteNameRequest);
}

TTimerHandleListStruct& PendingTimers() {
  TTimerHandleListStruct& list = Hci().PendingTimerHandle;
  // A list that ResetCommandQueue has not set up yet is set up here rather than followed
  // through an empty `last`.
  if (list.last == nullptr) InitTimerList(&list, HcTimerExpired);
  return list;
}

TTimerHandleListStruct& AnswerTimers() {
  TTimerHandleListStruct& list = Hci().AnswerTimerHandle;
  if (list.last == nullptr) InitTimerList(&list, HcAnswerTimerExpired);
  return list;
}

// Starts the answer time-out; `opcode` 0 stands for the controller's go-ahead.
void StartAnswerTimer(u16 opcode) {
  TTimerHandleStruct* timer = NewTimer(&AnswerTimers(), kCommandAnswerSeconds);
  if (timer != nullptr) timer->id = opcode;
}

// The queue waits for the controller's answer to `opcode`; for a few seconds at most when
// `timeAnswer` is set (other commands have a final-event timer of their own). Whatever was
// waiting before (a reset overtakes a queued command) will not be answered any more.
void HoldQueueFor(u16 opcode, bool timeAnswer) {
  THciState& hci = Hci();
  TimerClearList(&AnswerTimers());
  hci.CQueueStatus = 1;
  hci.PendingOpcode = opcode;
  if (timeAnswer) StartAnswerTimer(opcode);
}

// The queue no longer waits for anything.
void ReleaseQueue() {
  THciState& hci = Hci();
  TimerClearList(&AnswerTimers());
  hci.CQueueStatus = 0;
  hci.PendingOpcode = 0;
}

void FreeQueuedCommands() {
  THciState& hci = Hci();
  for (int i = 0; i < hci.CQueueLen; ++i) TlFreeBuf(hci.CQueue[i].buffer);
  for (TCQueue& entry : hci.CQueue) entry = TCQueue{};
  hci.CQueueLen = 0;
  hci.CQueueStatus = 0;
  hci.PendingOpcode = 0;
}

void ClearTimerListIfSetUp(TTimerHandleListStruct& list) {
  if (list.last != nullptr) TimerClearList(&list);
}



// After a command's final event never came: reset the controller and run the initialisation
// again. The reset's completion clears the links and the channels.
void ResetController() {
  HCI_Reset();
  HcInitBMAfterReset();
}

}  // namespace

void HcMonitorBBActivity(bool active) {
  const TcbHciMonitoring& cb = Hci().MonCB;
  if (cb.BBActivity != nullptr) cb.BBActivity(active);
}

void HcMonitorCommandFailed(u16 opcode, const BD_ADDR* address, u8 status) {
  const TcbHciMonitoring& cb = Hci().MonCB;
  if (cb.CommandFailed != nullptr) cb.CommandFailed(opcode, address, status);
}

bool HcCommandQueueHasRoom() { return Hci().CQueueLen < kCommandQueueSize; }

bool AddCommandQueue(TStackBuffer* buffer, int timeout) {
  if (buffer == nullptr) return false;
  THciState& hci = Hci();
  const u16 opcode = CommandOpcode(buffer);

  // Commands that bypass the queue are never refused for a full queue: a reset or the answer to
  // a PIN or link key request must reach the controller.
  if (timeout == kTimeoutSendNow) {
    TCQueue entry{buffer, timeout, opcode, false};
    return ProcessCommand(&entry);
  }
  if (!HcCommandQueueHasRoom()) {
    TlFreeBuf(buffer);  // full: the command is refused, and the caller told
    return false;
  }
  TCQueue& entry = hci.CQueue[hci.CQueueLen];
  entry.buffer = buffer;
  entry.timeout = timeout;
  entry.opcode = opcode;
  entry.delayed = opcode == kOpCreateConnection && MustDelayCreateConnection();
  hci.CQueueLen += 1;
  ProcessCommandQueue();
  return true;
}

void ProcessCommandQueue() {
  THciState& hci = Hci();
  while (hci.CQueueStatus == 0 && hci.CQueueLen > 0) {
    // Paging during an inquiry fails; a Create Connection at the front holds everything until
    // the inquiry has ended.
    if (hci.InquiryActive && hci.CQueue[0].opcode == kOpCreateConnection) return;
    const int index = FirstUndelayedEntry();
    if (index < 0) return;
    TCQueue entry = hci.CQueue[index];
    if (entry.opcode == kOpCreateConnection) {
      const BD_ADDR address = CommandAddress(entry.buffer);
      const int state = GetACL_LinkState(&address);
      // The old link to this device must be gone before a new one is asked for.
      if (state == LinkDisconnecting) return;
      if (state == LinkOpen) {
        // The device connected to us while the request waited. Sending it would only earn
        // "connection already exists", whose failure handling would remove the live link.
        RemoveEntry(index);
        TlFreeBuf(entry.buffer);
        continue;
      }
    }
    RemoveEntry(index);
    ProcessCommand(&entry);
    return;
  }
}

bool ProcessCommand(TCQueue* entry) {
  THciState& hci = Hci();
  // The queue is busy before anything below calls out (AddConDevice shows activity to the
  // monitor), so a command submitted from such a callback waits its turn. A command with a
  // final-event timer is covered by that timer (and its controller reset); every other one by
  // the answer time-out.
  const bool holdsQueue = entry->timeout != kTimeoutSendNow || entry->opcode == kOpReset;
  if (holdsQueue) {
    HoldQueueFor(entry->opcode, entry->timeout <= 0);
    if (entry->timeout > 0) NewCommandTimer(static_cast<u32>(entry->timeout), entry->opcode);
  }
  switch (entry->opcode) {
    case kOpInquiry:
      hci.InquiryStartedTime = StackTimeStamp();
      hci.InquiryActive = true;
      break;
    case kOpInquiryCancel:
      ClearPendingCommandTimeout(kOpInquiry);
      hci.InquiryStartedTime = 0;
      break;
    case kOpCreateConnection: {
      TByteReader reader = CommandParameters(entry->buffer);
      const BD_ADDR address = reader.Address();
      // The older 12-octet form has no Allow_Role_Switch: the remote may not switch.
      bool roleSwitch = false;
      if (reader.Octets(kCreateConnectionRoleSwitchOffset - sizeof(BD_ADDR::octet)) != nullptr) {
        roleSwitch = reader.U8() != 0;
      }
      hci.LastCreateConBD_ADDR = address;
      AddConDevice(&address, true, roleSwitch, kRoleMaster);
      break;
    }
    case kOpReadLinkPolicySettings:
    case kOpWriteLinkPolicySettings: {
      TByteReader reader = CommandParameters(entry->buffer);
      hci.LinkPolicyHandle = reader.U16();
      break;
    }
    case kOpDisconnect: {
      TByteReader reader = CommandParameters(entry->buffer);
      hci.DisconnectHandle = reader.U16();
      break;
    }
    case kOpAuthenticationRequested: {
      // Recorded now, not when the command was built: a refusal answers the command sent.
      TByteReader reader = CommandParameters(entry->buffer);
      hci.AuthenCH = static_cast<u16>(reader.U16() & kAclHandleMask);
      break;
    }
    default:
      break;
  }
  if (LtAddLsOutQueue(entry->buffer, 0)) return true;
  // Never sent: whatever the bookkeeping above claimed is undone by the failure handling, and a
  // queue held for it goes on.
  if (holdsQueue && hci.PendingOpcode == entry->opcode) {
    ReleaseQueue();
    if (entry->opcode != kOpReset) HcCommandFailed(entry->opcode, kStatusCommandTimedOut, true);
    ProcessCommandQueue();
  }
  return false;
}

bool HcCommandAnswered(u16 opcode, u8 numPackets) {
  THciState& hci = Hci();
  if (hci.PendingOpcode != 0) {
    if (opcode != hci.PendingOpcode) return false;  // answers a command that bypassed the queue
    TimerClearList(&AnswerTimers());
    hci.PendingOpcode = 0;
  }
  // Num_HCI_Command_Packets 0: answered, but the controller takes no command yet; a later event
  // (often with opcode 0) gives the go-ahead, or the answer time-out does.
  if (numPackets == 0) {
    if (hci.CQueueStatus != 0 && AnswerTimers().First() == nullptr) StartAnswerTimer(0);
    return false;
  }
  return true;
}

void HcCommandFinished(u16 opcode) {
  if (Hci().PendingOpcode == opcode) ReleaseQueue();
  ProcessCommandQueue();
}

bool HcCommandWaiting(u16 opcode) {
  const THciState& hci = Hci();
  if (hci.PendingOpcode == opcode) return true;
  for (int i = 0; i < hci.CQueueLen; ++i) {
    if (hci.CQueue[i].opcode == opcode) return true;
  }
  return false;
}

void HcAnswerTimerExpired(TTimerHandleStruct* timer) {
  THciState& hci = Hci();
  const u16 opcode = static_cast<u16>(timer->id);
  const bool unanswered = opcode != 0 && hci.PendingOpcode == opcode;
  ReleaseQueue();
  if (unanswered) {
    StackError(kStackErrorCommandTimeout);
    if (opcode == kOpReset) {
      HcMonitorCommandFailed(opcode, &InvalidBD_ADDR, kStatusCommandTimedOut);
      // Carry on as after a reset: whatever the controller did, the stack starts afresh.
      HcResetCompleted();
    } else {
      HcCommandFailed(opcode, kStatusCommandTimedOut, true);
    }
  }
  ProcessCommandQueue();
}

bool HavePendingCommand(u16 opcode) { return TimerFindPtrID(&PendingTimers(), nullptr, opcode) != nullptr; }

bool CreateConPendingWithShortTO() {
  for (TTimerHandleStruct* t = PendingTimers().First(); t != nullptr; t = t->next) {
    if (t->id == kOpCreateConnection && t->value == static_cast<u32>(kCreateConnectionShortSeconds)) return true;
  }
  return false;
}

bool HcCreateConInQueue(const BD_ADDR* address) {
  const THciState& hci = Hci();
  for (int i = 0; i < hci.CQueueLen; ++i) {
    if (hci.CQueue[i].opcode != kOpCreateConnection) continue;
    const BD_ADDR queued = CommandAddress(hci.CQueue[i].buffer);
    if (MiBD_ADDRcmp(&queued, address) == 0) return true;
  }
  return false;
}

void NewCommandTimer(u32 seconds, u16 opcode) {
  TTimerHandleStruct* timer = NewTimer(&PendingTimers(), seconds);
  if (timer == nullptr) return;  // no memory: the command runs untimed
  timer->id = opcode;
  timer->value = seconds;
}

void ClearPendingCommandTimeout(u16 opcode) { TimerClearID(&PendingTimers(), opcode); }

void ResetDelaysInCommandQueue() {
  THciState& hci = Hci();
  for (int i = 0; i < hci.CQueueLen; ++i) hci.CQueue[i].delayed = false;
}

bool HaveDelayedCommands() {
  const THciState& hci = Hci();
  for (int i = 0; i < hci.CQueueLen; ++i) {
    if (hci.CQueue[i].delayed) return true;
  }
  return false;
}

void ClearCommandQueue0() {
  ReleaseQueue();
  ProcessCommandQueue();
}

int HcGetCommandQueueLen() { return Hci().CQueueLen; }

void HcTimerExpired(TTimerHandleStruct* timer) {
  THciState& hci = Hci();
  const u16 opcode = static_cast<u16>(timer->id);
  // A command whose answer never came holds the queue no longer; the controller reset below
  // holds it instead, until the reset is answered.
  if (hci.PendingOpcode == opcode) ReleaseQueue();
  switch (opcode) {
    case kOpInquiry:
    case kOpRemoteNameRequest:
      ResetController();
      HcMonitorCommandFailed(opcode, &InvalidBD_ADDR, kStatusLmpResponseTimeout);
      break;
    case kOpCreateConnection: {
      const BD_ADDR address = hci.LastCreateConBD_ADDR;
      L2NoConnection(&address, kReasonConnectTimeout);
      HcMonitorCommandFailed(kOpCreateConnection, &address, kStatusPageTimeout);
      MiInvalidateBD_ADDR(&hci.LastCreateConBD_ADDR);
      ResetController();
      break;
    }
    case kOpDisconnect:
      // The link never went down: as after a failed disconnection, only a reset gets the
      // controller back in step; the initialisation follows when the reset has completed.
      HcMonitorCommandFailed(kOpDisconnect, &InvalidBD_ADDR, kStatusCommandTimedOut);
      hci.Flag_InitializeBM = true;
      HCI_Reset();
      break;
    default:
      break;
  }
  ProcessCommandQueue();
}

void ResetCommandQueue() {
  FreeQueuedCommands();
  THciState& hci = Hci();
  ClearTimerListIfSetUp(hci.PendingTimerHandle);
  InitTimerList(&hci.PendingTimerHandle, HcTimerExpired);
  ClearTimerListIfSetUp(hci.AnswerTimerHandle);
  InitTimerList(&hci.AnswerTimerHandle, HcAnswerTimerExpired);
}

void ShutdownHCI() {
  FreeQueuedCommands();
  THciState& hci = Hci();
  ClearTimerListIfSetUp(hci.PendingTimerHandle);
  ClearTimerListIfSetUp(hci.AnswerTimerHandle);
}
