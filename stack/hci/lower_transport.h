// Lower transport: frames outgoing HCI commands and ACL packets onto the serial byte stream,
// one packet at a time, holding ACL data while the controller has no free buffer; and cuts the
// incoming stream into events and ACL packets, each in a stack buffer of its own.
#pragma once

#include "stack/core/stack_buffer.h"

struct _TQueueMember {
  _TQueueMember* next;
  TStackBuffer* buffer;
  u8 kind;      // 1 command, 2 ACL data
  u16 handle;   // connection handle of an ACL packet, 0 for a command
  u16 cookie;   // sender's value for ACL packets (L2CAP: the local channel id), 0 for a command
};

inline constexpr u8 kQueueKindCommand = 1;
inline constexpr u8 kQueueKindAcl = 2;

// Reader states.
enum TReaderState : int {
  kReaderHeader = 0,       // collecting header octets into ReadBuffer
  kReaderIndicator = 1,    // the first 3 header octets are complete: decide by the indicator
  kReaderAcl = 2,          // ACL packet: the 2 remaining header octets, then the data
  kReaderEvent = 3,        // event: the parameters
  kReaderResync = 4,       // unknown indicator: drop one octet and search on
  kReaderDiscard = 5,      // skipping the data of a packet we will not deliver
};

struct TLowerTransportState {
  // Writer.
  _TQueueMember* Queue0 = nullptr;
  _TQueueMember* QueueLast = nullptr;
  bool ACLFullHold = false;
  bool LtStopped = false;
  // Reader.
  u8 ReadBuffer[5] = {};
  u16 ToRead = 0;
  int State = kReaderHeader;
  TStackBuffer* OriBuf = nullptr;
  u8* Buf = nullptr;
  bool LtBM2BTVirgin = true;
  u8 DiscardBuffer[64] = {};  // where the octets of a discarded packet are read to
};

void ResetLTL();
void StartLTL();
void ShutdownLTL();
void LtStop();
void LtAddLsOutQueue(TStackBuffer* buffer, u16 cookie);
void LtWriteDone(u16 written);
void LtACLBuffersFreed();
void LtFlush(u16 handle);
void LtReadDataAvailable();

// The largest ACL data length the reader accepts; longer packets are read and discarded.
u16 LtMaxAclDataLength();
