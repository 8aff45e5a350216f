// The multiplexer control commands: building and sending them, the response timers of commands
// sent for a data link, and the answers to the remote's commands. Every received command is
// read within its information field; a command whose value length does not fit its type, or
// runs past the field, is dropped.
#include "stack/rfcomm/rfcomm_commands.h"

#include <algorithm>

#include "stack/core/byte_reader.h"
#include "stack/core/stack_frame.h"
#include "stack/l2cap/l2cap.h"
#include "stack/stack_instance.h"

bool RfHasDefaultPortNegotiation(const RFCOMMCallbacks* c);

namespace {

constexpr u32 kResponseTimeoutSeconds = 20;
// A frame in an L2CAP payload leaves room for its header (at most 5 octets) and FCS.
constexpr u16 kFrameOverhead = 6;

u16 LongestInformation(const _TRfSM* mux) {
  const u16 payload = L2GetPayloadSize(mux->lcid);
  const u16 room = payload > kFrameOverhead ? static_cast<u16>(payload - kFrameOverhead) : 0;
  return std::min(room, kRfLongestInformation);
}

// A UIH frame on DLCI 0 with the command's type, its value length and room for `n` values;
// `values` points at that room. Null when no buffer could be had.
TStackBuffer* SetupCommand(u16 n, u8 type, bool isCommand, u8** values) {
  const u16 lengthOctets = n <= kRfShortLengthLimit ? 1 : 2;
  const u16 information = static_cast<u16>(1 + lengthOctets + n);
  TStackBuffer* buffer = TlAllocBuf(kStartRfcommFrame + information + 2u, kStartRfcommFrame, information);
  if (buffer == nullptr) return nullptr;
  u8* p = TlBufData(buffer);
  *p++ = static_cast<u8>(type | kRfCommandEA | (isCommand ? kRfCommandCR : 0));
  if (lengthOctets == 1) {
    *p++ = static_cast<u8>(n << 1 | 1);
  } else {
    *p++ = static_cast<u8>((n & 0x7F) << 1);
    *p++ = static_cast<u8>(n >> 7);
  }
  *values = p;
  return buffer;
}

void SendCommand(_TRfSM* mux, _TDLCI* link, TStackBuffer* buffer, u8 type, bool isCommand, bool quiet) {
  if (buffer == nullptr) return;
  if (isCommand && link != nullptr) {
    if (TTimerHandleStruct* t = NewTimer(&link->responseTimers, kResponseTimeoutSeconds)) {
      t->ptr = link;
      t->id = type & kRfCommandKindMask;
      t->value = quiet ? 1 : 0;
    }
  }
  if (!SendCommandFrame(mux, 0, kFrameUIH, 0, buffer)) TlFreeBuf(buffer);
}

void RfClearResponseTimer(_TDLCI* link, u8 type) {
  const u8 kind = type & kRfCommandKindMask;
  for (TTimerHandleStruct* t = link->responseTimers.First(); t != nullptr; t = t->next) {
    if (t->id != kind) continue;
    const bool quiet = t->value != 0;
    TimerClear(t);
    if (!quiet && link->callbacks->CommandAcknowledged != nullptr) link->callbacks->CommandAcknowledged(link->port, kind);
    return;
  }
}

int PendingResponses(const _TDLCI* link, u8 type) {
  int count = 0;
  for (const TTimerHandleStruct* t = link->responseTimers.First(); t != nullptr; t = t->next) {
    count += t->id == (type & kRfCommandKindMask) ? 1 : 0;
  }
  return count;
}

// The smallest N1 a link can work with: a frame must carry at least one octet of data, and on a
// credit-flow link this stack counts the credit octet against N1 as well.
u16 SmallestN1(bool creditFlow) { return creditFlow ? 2 : 1; }

u16 CappedN1(const _TRfSM* mux, u16 received, u16 ceiling, bool creditFlow) {
  u16 n1 = std::min<u16>(received, 0xFFF0);
  if ((Rf().Flags4Quali & kRfQualiSmallFrames) != 0) n1 = std::min(n1, kRfShortLengthLimit);
  n1 = std::min({n1, ceiling, LongestInformation(mux)});
  return std::max(n1, SmallestN1(creditFlow));
}

void OnPN(_TRfSM* mux, bool isCommand, TByteReader& v) {
  const u8 dlci = v.U8() & 0x3F;
  const u8 cl = static_cast<u8>(v.U8() >> 4);
  const u8 priority = v.U8();
  v.U8();  // T1
  const u16 n1 = v.U16();
  v.U8();  // N2
  const u8 k = v.U8();
  if (!v.ok || dlci > kRfHighestDlci) return;
  const bool creditFlow = cl == kRfClCreditOffer;
  // A responder may lower the N1 proposed, never raise it: a proposal below what a link can work
  // with is refused, not answered with more.
  const bool tooSmall = n1 < SmallestN1(dlci != 0 && creditFlow);
  if (dlci == 0) {
    // The multiplexer's own channel never runs credit flow; its frame size is not negotiable here.
    // A refusal there would read as the multiplexer being down, so a useless proposal goes
    // unanswered.
    if (isCommand && !tooSmall) {
      RFC_PN(mux, nullptr, false, 0, priority, CappedN1(mux, n1, kRfShortLengthLimit, false), 0, 0, true);
    }
    return;
  }
  if (isCommand) {
    _TDLCI* existing = FindDLCI(mux, dlci);
    if (existing != nullptr && existing->state != kDlciIdle) {
      // Parameters are settled before a link opens; afterwards the answer restates them.
      RFC_PN(mux, nullptr, false, dlci, existing->priority, existing->frameSize,
             existing->creditFlow ? kRfClCreditAccept : 0, 0, true);
      return;
    }
    if (tooSmall) {
      SendResponseFrame(mux, dlci, kFrameDM, 1, nullptr);
      return;
    }
    _TDLCI* link = NewDLCI(mux, dlci, false);
    if (link == nullptr) return;
    link->creditFlow = creditFlow ? 1 : 0;
    if (creditFlow) mux->cfcAgreed = 1;
    link->priority = priority;
    const u16 agreed = CappedN1(mux, n1, kRfLongestInformation, creditFlow);
    u8 answerK = 0;
    if (creditFlow) {
      link->txCredits = k;
      link->frameSize = static_cast<u16>(agreed - 1);  // the credit octet travels in each frame
      link->rxWindow = MaxInCredits(link->frameSize);
      link->rxCreditsOut = std::min(link->rxWindow, kRfInitialCredits);
      answerK = static_cast<u8>(link->rxCreditsOut);
    } else {
      link->frameSize = agreed;
      link->txCredits = link->rxWindow = link->rxCreditsOut = 0;
    }
    RFC_PN(mux, nullptr, false, dlci, priority, agreed, creditFlow ? kRfClCreditAccept : 0, answerK, true);
    return;
  }
  _TDLCI* link = FindDLCI(mux, dlci);
  if (link == nullptr) return;
  if ((Rf().Flags4Quali & kRfQualiSecondPn) != 0) {
    Rf().Flags4Quali &= ~kRfQualiSecondPn;
    RfClearResponseTimer(link, kRfCmdPN);
    RFC_PN(mux, link, true, dlci, link->priority, static_cast<u16>(std::max<u16>(n1, 2) - 1), cl, 0,
           link->state != kDlciOpen);
    return;
  }
  // Credit flow only when we offered it and the remote took it.
  const bool accepted = link->creditFlow != 0 && cl == kRfClCreditAccept;
  link->creditFlow = accepted ? 1 : 0;
  link->priority = priority;
  // The remote may lower our proposal, never raise it.
  link->frameSize = CappedN1(mux, n1, link->frameSize, false);
  if (accepted) {
    link->txCredits = k;
  } else {
    link->txCredits = link->rxWindow = link->rxCreditsOut = 0;
  }
  RfClearResponseTimer(link, kRfCmdPN);
  const TNextStep* head = HeadStep(mux);
  if (head != nullptr && head->tag == kStepNegotiate && head->dlci == dlci && head->started != 0) CompleteStep(mux);
}

void OnMSC(_TRfSM* mux, bool isCommand, u16 n, TByteReader& v) {
  const u8 address = v.U8();
  const u8 signals = v.U8();
  const u8 breakValue = n == kRfMscLengthWithBreak ? v.U8() : 0;
  if (!v.ok || (n != kRfMscLength && n != kRfMscLengthWithBreak)) return;
  _TDLCI* link = FindDLCI(mux, static_cast<u8>(address >> 2));
  if (link == nullptr || link->state != kDlciOpen || link->dlci == 0) return;
  if (!isCommand) {
    RfClearResponseTimer(link, kRfCmdMSC);
    return;
  }
  RFC_MSC(mux, nullptr, false, address, signals, n == kRfMscLengthWithBreak, breakValue, true);
  if (link->creditFlow == 0) {
    const bool stop = (signals & kRfSignalFC) != 0;
    link->remoteAllowsSend = stop ? 0 : 1;
    link->callbacks->Suspend(link->port, stop);
  }
  link->callbacks->ModemStatus(link->port, signals, breakValue);
}

TRPS ReadSettings(TByteReader& v) {
  TRPS s{};
  s.baudRate = v.U8();
  s.dataFormat = v.U8();
  s.flowControl = v.U8();
  s.xon = v.U8();
  s.xoff = v.U8();
  s.parameterMask = v.U16();
  return s;
}

void OnRPN(_TRfSM* mux, bool isCommand, u16 n, TByteReader& v) {
  const u8 dlci = static_cast<u8>(v.U8() >> 2);
  const TRPS requested = n == kRfRpnLength ? ReadSettings(v) : TRPS{};
  if (!v.ok || dlci == 0 || dlci > kRfHighestDlci || (n != kRfRpnLength && n != kRfRpnRequestLength)) return;
  if (!isCommand) {
    _TDLCI* link = FindDLCI(mux, dlci);
    if (link == nullptr || n != kRfRpnLength) return;
    link->settingsIgnored = 0;
    // Agreed only when this answers the last settings we sent: with a later RPN still out, the
    // peer may yet take other values.
    if (PendingResponses(link, kRfCmdRPN) <= 1) {
      link->settingsAgreed = 1;
      link->agreedSettings = requested;
    }
    link->callbacks->PortSettingsReported(link->port, &requested);
    RfClearResponseTimer(link, kRfCmdRPN);
    return;
  }
  _TDLCI* link = NewDLCI(mux, dlci, false);
  if (link == nullptr) return;
  TRPS reply = requested;
  if (n == kRfRpnRequestLength) {
    link->callbacks->PortSettingsWanted(link->port, &reply);
  } else if (!RfHasDefaultPortNegotiation(link->callbacks)) {
    link->callbacks->PortNegotiation(link->port, &requested, &reply);
  } else if (const TRfReg* reg = GetRegisteredResponder(static_cast<u8>(dlci >> 1))) {
    reg->callbacks->PortNegotiation(reg->port, &requested, &reply);
  }
  link->settingsIgnored = 0;
  if (n == kRfRpnLength) {
    link->settingsAgreed = 1;
    link->agreedSettings = reply;
  }
  RFC_RPN(link, false, false, &reply);
}

void OnRLS(_TRfSM* mux, bool isCommand, u16 n, TByteReader& v) {
  const u8 dlci = static_cast<u8>(v.U8() >> 2);
  const u8 status = v.U8();
  if (!v.ok || n != kRfRlsLength || dlci == 0 || dlci > kRfHighestDlci) return;
  _TDLCI* link = FindDLCI(mux, dlci);
  if (link == nullptr) {
    SendResponseFrame(mux, dlci, kFrameDM, 1, nullptr);
    return;
  }
  if (!isCommand) {
    RfClearResponseTimer(link, kRfCmdRLS);
    return;
  }
  link->callbacks->RemoteLineStatus(link->port, status);
  RFC_RLS(link, false, status);
}

void OnFlow(_TRfSM* mux, bool on) {
  mux->mayTransmit = on ? 1 : 0;
  RFC_FcOnOff(mux, false, on);
  for (u8 dlci = 1; dlci < kRfDlciSlots; ++dlci) {
    _TDLCI* link = mux->dlcis[dlci];
    if (link != nullptr && link->state == kDlciOpen) link->callbacks->Suspend(link->port, !on);
  }
}

void AnswerNotSupported(_TRfSM* mux, u8 typeOctet) {
  u8* values = nullptr;
  TStackBuffer* buffer = SetupCommand(1, kRfCmdNSC, false, &values);
  if (buffer == nullptr) return;
  values[0] = typeOctet;
  SendCommand(mux, nullptr, buffer, kRfCmdNSC, false, true);
}

}  // namespace

u16 MaxInCredits(u16 frameSize) {
  const u32 frames = kRfMaxCreditSize / std::max<u16>(frameSize, 1);
  return static_cast<u16>(std::clamp<u32>(frames, kRfMinWindow, kRfMaxWindow));
}

void RFC_PN(_TRfSM* mux, _TDLCI* link, bool isCommand, u8 dlci, u8 priority, u16 n1, u8 cl, u8 k, bool quiet) {
  u8* v = nullptr;
  TStackBuffer* buffer = SetupCommand(kRfPnLength, kRfCmdPN, isCommand, &v);
  if (buffer == nullptr) return;
  v[0] = dlci;
  v[1] = static_cast<u8>(cl << 4);
  v[2] = priority;
  v[3] = 0;
  v[4] = static_cast<u8>(n1 & 0xFF);
  v[5] = static_cast<u8>(n1 >> 8);
  v[6] = 0;
  v[7] = k;
  SendCommand(mux, link, buffer, kRfCmdPN, isCommand, quiet);
}

void RFC_MSC(_TRfSM* mux, _TDLCI* link, bool isCommand, u8 addressValue, u8 signals, bool withBreak, u8 breakValue,
             bool quiet) {
  u8* v = nullptr;
  TStackBuffer* buffer = SetupCommand(withBreak ? kRfMscLengthWithBreak : kRfMscLength, kRfCmdMSC, isCommand, &v);
  if (buffer == nullptr) return;
  v[0] = addressValue;
  // EA of the signals octet says whether a break octet follows.
  v[1] = withBreak ? static_cast<u8>(signals & ~kRfSignalEA) : static_cast<u8>(signals | kRfSignalEA);
  if (withBreak) v[2] = static_cast<u8>(breakValue | 1);
  SendCommand(mux, link, buffer, kRfCmdMSC, isCommand, quiet);
}

void RFC_RPN(_TDLCI* link, bool isCommand, bool requestOnly, const TRPS* s) {
  u8* v = nullptr;
  TStackBuffer* buffer = SetupCommand(requestOnly ? kRfRpnRequestLength : kRfRpnLength, kRfCmdRPN, isCommand, &v);
  if (buffer == nullptr) return;
  v[0] = static_cast<u8>(link->dlci << 2 | 3);
  if (!requestOnly) {
    v[1] = s->baudRate;
    v[2] = s->dataFormat;
    v[3] = s->flowControl;
    v[4] = s->xon;
    v[5] = s->xoff;
    v[6] = static_cast<u8>(s->parameterMask & 0xFF);
    v[7] = static_cast<u8>(s->parameterMask >> 8);
  }
  SendCommand(link->mux, isCommand ? link : nullptr, buffer, kRfCmdRPN, isCommand, false);
}

void RFC_RLS(_TDLCI* link, bool isCommand, u8 status) {
  u8* v = nullptr;
  TStackBuffer* buffer = SetupCommand(kRfRlsLength, kRfCmdRLS, isCommand, &v);
  if (buffer == nullptr) return;
  v[0] = static_cast<u8>(link->dlci << 2 | 3);
  v[1] = status;
  SendCommand(link->mux, isCommand ? link : nullptr, buffer, kRfCmdRLS, isCommand, !isCommand);
}

void RFC_Test(_TRfSM* mux, bool isCommand, const u8* pattern, u16 length) {
  u8* v = nullptr;
  TStackBuffer* buffer = SetupCommand(length, kRfCmdTest, isCommand, &v);
  if (buffer == nullptr) return;
  for (u16 i = 0; i < length; ++i) v[i] = pattern[i];
  SendCommand(mux, nullptr, buffer, kRfCmdTest, isCommand, true);
}

void RFC_FcOnOff(_TRfSM* mux, bool isCommand, bool on) {
  u8* v = nullptr;
  SendCommand(mux, nullptr, SetupCommand(0, on ? kRfCmdFCon : kRfCmdFCoff, isCommand, &v), kRfCmdFCon, isCommand, true);
}

void RfSendPN(_TDLCI* link, u16 n1) {
  n1 = std::min(n1, kRfLongestInformation);
  link->frameSize = n1;
  const bool creditFlow = (Rf().Flags4Quali & kRfQualiNoCreditOffer) == 0;
  link->creditFlow = creditFlow ? 1 : 0;
  link->rxWindow = MaxInCredits(n1);
  link->rxCreditsOut = std::min(link->rxWindow, kRfInitialCredits);
  RFC_PN(link->mux, link, true, link->dlci, link->priority, n1, creditFlow ? kRfClCreditOffer : 0,
         creditFlow ? static_cast<u8>(link->rxCreditsOut) : 0, link->state != kDlciOpen);
}

void SendLinkModemStatus(_TDLCI* link, bool quiet) {
  u8 signals = static_cast<u8>(link->callbacks->LineStatus(link->port) & kRfSignalsFromUser);
  if (link->localFlowStopped != 0) signals |= kRfSignalFC;
  RFC_MSC(link->mux, link, true, static_cast<u8>(link->dlci << 2 | 3), signals, false, 0, quiet);
}

void RfResponseTimerExpired(TTimerHandleStruct* element) {
  auto* link = static_cast<_TDLCI*>(element->ptr);
  const u8 kind = static_cast<u8>(element->id);
  // Port settings and line status are optional to a peer, and widely left unimplemented: such a
  // command ends as unanswered and the link carries on as it was.
  const bool optional = kind == kRfCommandKindRPN || kind == kRfCommandKindRLS;
  if (element->value == 0 && link->callbacks->CommandAcknowledged != nullptr) {
    link->callbacks->CommandAcknowledged(link->port, optional ? static_cast<u8>(kind | kRfCommandUnanswered) : kind);
  }
  if (kind == kRfCommandKindRPN) link->settingsIgnored = 1;
  if (optional) return;
  // A remote that does not answer is not to be trusted with the channel any longer.
  if (MuxAlive(link->mux) && link->mux->lcid != 0) L2CA_DisconnectReq(link->mux->lcid);
}

void RfClearAllResponseTimers(_TDLCI* link) {
  while (TTimerHandleStruct* t = link->responseTimers.First()) {
    const bool quiet = t->value != 0;
    const u8 kind = static_cast<u8>(t->id);
    TimerClear(t);
    if (!quiet && link->callbacks->CommandAcknowledged != nullptr) link->callbacks->CommandAcknowledged(link->port, kind);
  }
}

void IncomingCommand(_TRfSM* mux, const u8* information, u16 length) {
  TByteReader r(information, length);
  const u8 typeOctet = r.U8();
  const u8 firstLength = r.U8();
  u16 n = static_cast<u16>(firstLength >> 1);
  // EA = 0: the value length goes on in a second octet.
  if ((firstLength & 1) == 0) n = static_cast<u16>(n | r.U8() << 7);
  const u8* values = r.Octets(n);
  if (!r.ok || (typeOctet & kRfCommandEA) == 0) return;
  TByteReader v(values, n);
  const bool isCommand = (typeOctet & kRfCommandCR) != 0;
  switch (typeOctet & kRfCommandKindMask) {
    case kRfCmdPN & kRfCommandKindMask:
      if (n == kRfPnLength) OnPN(mux, isCommand, v);
      return;
    case kRfCmdMSC & kRfCommandKindMask:
      OnMSC(mux, isCommand, n, v);
      return;
    case kRfCmdRPN & kRfCommandKindMask:
      OnRPN(mux, isCommand, n, v);
      return;
    case kRfCmdRLS & kRfCommandKindMask:
      OnRLS(mux, isCommand, n, v);
      return;
    case kRfCmdTest & kRfCommandKindMask:
      if (isCommand) {
        // The echo carries exactly the octets received, and only when it fits one frame.
        const u16 echo = static_cast<u16>(1 + (n <= kRfShortLengthLimit ? 1 : 2) + n);
        if (echo <= LongestInformation(mux)) RFC_Test(mux, false, values, n);
      } else if (mux->pingCallback != nullptr) {
        const TRfPingCallback callback = mux->pingCallback;
        mux->pingCallback = nullptr;
        callback(n, values);
      }
      return;
    case kRfCmdFCon & kRfCommandKindMask:
      if (isCommand) OnFlow(mux, true);
      return;
    case kRfCmdFCoff & kRfCommandKindMask:
      if (isCommand) OnFlow(mux, false);
      return;
    case kRfCmdNSC & kRfCommandKindMask:
      return;
    default:
      if (isCommand) AnswerNotSupported(mux, typeOctet);
      return;
  }
}
