// HCI event interpretation, the controller start-up and initialisation sequences, and the role
// policy.
#pragma once

#include "stack/hci/hci_state.h"

void ResetHCI();
// Takes ownership of the buffer (indicator, code, parameter length, parameters): frees it, or
// passes it on to the monitoring callbacks. An event whose length fields disagree with the
// buffer, or that is too short for what its handling reads, is freed without any other effect.
void InterpretHCIEvent(TStackBuffer* buffer);
// `event` points at the event code (the octet after the indicator); `length` counts from there.
// Returns true when the event must be passed on; a malformed event changes nothing and is not.
bool InterpretCommandCompleteEvent(const u8* event, u16 length);
// A command the controller refused (a failed Command Status) or never answered (`unanswered`;
// also a command the lower transport could not take): ends what waited for its final event,
// and tells the monitor of an unanswered one.
void HcCommandFailed(u16 opcode, u8 status, bool unanswered);
// What follows a controller reset, answered or not: links and channels are gone, the
// initialisation runs again when a failed disconnection asked for it, and the buffer size is
// read again while it is not known.
void HcResetCompleted();

void HcResetBM();
void HcInitBMAfterReset();

void HcSetForceBeingMaster(bool force);
void HcSetTryBeingMaster(bool tryMaster);
bool HcGetTryBeingMaster();
bool RoleSwitchSupported();
bool MultiPointSupported();
bool HcGetLocalBD_ADDR(BD_ADDR* address);
bool HcBBActive();
// Copies the table; null slots (or a null table) get the defaults below.
void HcRegisterMonitoringCB(const TcbHciMonitoring* callbacks);

// The monitoring defaults, in place while no control channel has registered.
void InvalidCiForwardHCIEvent(TStackBuffer* event);  // frees the event
void InvalidCiBBActivity(bool active);               // nothing
void InvalidCiCommandFailed(u16 opcode, const BD_ADDR* address, u8 status);  // nothing
