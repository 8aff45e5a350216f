// The multiplexer control commands carried in UIH frames on DLCI 0: their type octets, the
// modem status bits, and the senders the other RFCOMM files use.
#pragma once

#include "stack/rfcomm/rfcomm_records.h"

// Command types as sent in a response (EA = 1, C/R = 0); a command adds kRfCommandCR.
inline constexpr u8 kRfCmdPN = 0x81;
inline constexpr u8 kRfCmdMSC = 0xE1;
inline constexpr u8 kRfCmdRPN = 0x91;
inline constexpr u8 kRfCmdRLS = 0x51;
inline constexpr u8 kRfCmdTest = 0x21;
inline constexpr u8 kRfCmdFCon = 0xA1;
inline constexpr u8 kRfCmdFCoff = 0x61;
inline constexpr u8 kRfCmdNSC = 0x11;
inline constexpr u8 kRfCommandCR = 0x02;
inline constexpr u8 kRfCommandEA = 0x01;
// The type octet with C/R and EA masked out: what a received command is classified by.
inline constexpr u8 kRfCommandKindMask = 0xFC;
static_assert(kRfCommandKindRPN == (kRfCmdRPN & kRfCommandKindMask));
static_assert(kRfCommandKindRLS == (kRfCmdRLS & kRfCommandKindMask));
static_assert((kRfCommandUnanswered & kRfCommandKindMask) == 0, "the mark stays out of every kind");

inline constexpr u8 kRfPnLength = 8;
inline constexpr u8 kRfMscLength = 2;
inline constexpr u8 kRfMscLengthWithBreak = 3;
inline constexpr u8 kRfRpnRequestLength = 1;
inline constexpr u8 kRfRpnLength = 8;
inline constexpr u8 kRfRlsLength = 2;

// PN convergence layer: credit flow offered (command) and accepted (response).
inline constexpr u8 kRfClCreditOffer = 0xF;
inline constexpr u8 kRfClCreditAccept = 0xE;

// Modem status signals.
inline constexpr u8 kRfSignalEA = 0x01;
inline constexpr u8 kRfSignalFC = 0x02;
inline constexpr u8 kRfSignalsFromUser = 0xCC;  // RTC, RTR, IC, DV

// Credits: what one received frame may claim of memory, and the bounds of a window.
inline constexpr u32 kRfMaxCreditSize = 32768;
inline constexpr u16 kRfMinWindow = 2;
inline constexpr u16 kRfMaxWindow = 255;
inline constexpr u16 kRfInitialCredits = 7;

// Sends a PN with the given values; a command is timed when `link` is given.
void RFC_PN(_TRfSM* mux, _TDLCI* link, bool isCommand, u8 dlci, u8 priority, u16 n1, u8 cl, u8 k, bool quiet);
void RFC_MSC(_TRfSM* mux, _TDLCI* link, bool isCommand, u8 addressValue, u8 signals, bool withBreak, u8 breakValue,
             bool quiet);
void RFC_RPN(_TDLCI* link, bool isCommand, bool requestOnly, const TRPS* settings);
// Sends the line status of `link`; a command is timed and its acknowledgement reported.
void RFC_RLS(_TDLCI* link, bool isCommand, u8 status);
void RFC_Test(_TRfSM* mux, bool isCommand, const u8* pattern, u16 length);
void RFC_FcOnOff(_TRfSM* mux, bool isCommand, bool on);
