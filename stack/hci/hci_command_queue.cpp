// The HCI command queue. The controller takes one command at a time: a queued command goes out
// when the queue is idle (CQueueStatus 0) and makes it wait (1) until the controller's Command
// Status or Command Complete releases it, or a command time-out does. Commands that must reach
// the controller whatever the queue holds (reset, inquiry cancel, link key and PIN answers)
// bypass it. Inquiry, Create Connection and Remote Name Request also run a timer for their
// final event; its expiry resets the controller.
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

void FreeQueuedCommands() {
  THciState& hci = Hci();
  for (int i = 0; i < hci.CQueueLen; ++i) TlFreeBuf(hci.CQueue[i].buffer);
  for (TCQueue& entry : hci.CQueue) entry = TCQueue{};
  hci.CQueueLen = 0;
  hci.CQueueStatus = 0;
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

void AddCommandQueue(TStackBuffer* buffer, int timeout) {
  if (buffer == nullptr) return;
  THciState& hci = Hci();
  const u16 opcode = CommandOpcode(buffer);

  // Commands that bypass the queue are never refused for a full queue: a reset or the answer to
  // a PIN or link key request must reach the controller.
  if (timeout == kTimeoutSendNow) {
    TCQueue entry{buffer, timeout, opcode, false};
    ProcessCommand(&entry);
    return;
  }
  if (hci.CQueueLen >= kCommandQueueSize) {
    TlFreeBuf(buffer);  // full: the command is dropped, as a controller would drop it
    return;
  }
  TCQueue& entry = hci.CQueue[hci.CQueueLen];
  entry.buffer = buffer;
  entry.timeout = timeout;
  entry.opcode = opcode;
  entry.delayed = opcode == kOpCreateConnection && MustDelayCreateConnection();
  hci.CQueueLen += 1;
  ProcessCommandQueue();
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

void ProcessCommand(TCQueue* entry) {
  THciState& hci = Hci();
  // The queue is busy before anything below calls out (AddConDevice shows activity to the
  // monitor), so a command submitted from such a callback waits its turn.
  if (entry->timeout != kTimeoutSendNow) {
    hci.CQueueStatus = 1;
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
    default:
      break;
  }
  LtAddLsOutQueue(entry->buffer, 0);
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
  Hci().CQueueStatus = 0;
  ProcessCommandQueue();
}

int HcGetCommandQueueLen() { return Hci().CQueueLen; }

void HcTimerExpired(TTimerHandleStruct* timer) {
  THciState& hci = Hci();
  // The controller never answered: whatever it was doing, the queue may go on.
  hci.CQueueStatus = 0;
  const u16 opcode = static_cast<u16>(timer->id);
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
    default:
      break;
  }
  ProcessCommandQueue();
}

void ResetCommandQueue() {
  FreeQueuedCommands();
  TTimerHandleListStruct& list = Hci().PendingTimerHandle;
  if (list.last != nullptr) TimerClearList(&list);
  InitTimerList(&list, HcTimerExpired);
}

void ShutdownHCI() {
  FreeQueuedCommands();
  TTimerHandleListStruct& list = Hci().PendingTimerHandle;
  if (list.last != nullptr) TimerClearList(&list);
}
