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

// Bounds of the out queue, per kind, so that a controller (or a peer) that keeps the writer
// waiting cannot make it grow without end. Commands have a bound of their own: ACL data can
// never take the room of a reset or of a PIN or link key answer. Only one queued HCI command
// is sent at a time, so the command bound is room for the answers that bypass that queue.
inline constexpr int kOutQueueMaxCommands = 64;
inline constexpr int kOutQueueMaxAcl = 256;

// Reader states.
enum TReaderState : int {
  kReaderHeader = 0,       // collecting header octets into ReadBuffer
  kReaderIndicator = 1,    // the first 3 header octets are complete: decide by the indicator
  kReaderAcl = 2,          // ACL packet: the 2 remaining header octets, then the data
  kReaderEvent = 3,        // event: the parameters
  kReaderResync = 4,       // unknown indicator: drop one octet and search on
  kReaderDiscard = 5,      // skipping the data of a packet we will not deliver
};

// Header sizes on the wire, indicator included.
inline constexpr u16 kLtFirstHeaderOctets = 3;  // indicator + two octets: enough to tell the kind
inline constexpr u16 kLtEventHeaderOctets = 3;  // indicator, event code, parameter length
inline constexpr u16 kLtAclHeaderOctets = 5;    // indicator, handle and flags, data length

// Where the reader hands complete packets; each receiver owns the buffer it is given. A null
// slot means the stack's own receiver: InterpretHCIEvent for events, L2CAP_IncomingPacket for
// ACL data. The transport's tests, fuzz target and benchmark put their own receivers here to
// see exactly what the reader delivers. Reset leaves the table alone: it belongs to whoever set
// up the instance.
struct TLtPacketSinks {
  void (*Event)(TStackBuffer* buffer);
  void (*Acl)(TStackBuffer* buffer);
};

struct TLowerTransportState {
  // Writer.
  _TQueueMember* Queue0 = nullptr;
  _TQueueMember* QueueLast = nullptr;
  bool ACLFullHold = false;
  bool LtStopped = false;
  int QueuedCommands = 0;  // members of each kind in the queue, for the bounds above
  int QueuedAcl = 0;
  // Reader.
  u8 ReadBuffer[5] = {};
  u16 ToRead = 0;
  int State = kReaderHeader;
  TStackBuffer* OriBuf = nullptr;
  u8* Buf = nullptr;
  bool LtBM2BTVirgin = true;
  // Where the octets of a packet we skip (too long, or no memory for it) are read to, a chunk
  // at a time; ToRead counts what is left of it.
  u8 DiscardBuffer[256] = {};
  TLtPacketSinks Sinks{};
};

void ResetLTL();
void StartLTL();
void ShutdownLTL();
void LtStop();
// True while the out queue has room for `packets` more ACL packets.
bool LtAclRoomFor(int packets);
// Takes the buffer in every case. False when the packet was refused (empty, out queue full for
// its kind, no memory); a full queue and a lack of memory are reported through StackError.
bool LtAddLsOutQueue(TStackBuffer* buffer, u16 cookie);
void LtWriteDone(u16 written);
void LtACLBuffersFreed();
void LtFlush(u16 handle);
// Drops every queued ACL packet whatever its link (the one being written excepted): after a
// controller reset no handle of before is valid, and the controller may give the same number
// to a new link.
void LtFlushAllAcl();
void LtReadDataAvailable();

// Replaces the reader's receivers (null slots, or a null table: the stack's own).
void LtSetPacketSinks(const TLtPacketSinks* sinks);

// The largest ACL data length the reader accepts: the controller's announced ACL buffer size,
// but at least the largest baseband payload, and never so large that the buffer's u16 length
// (data + header) or its allocation size could wrap. Longer packets are read and discarded.
u16 LtMaxAclDataLength();
