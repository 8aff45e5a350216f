// HCI event interpretation, the controller start-up and initialisation sequences, and the role
// policy.
#pragma once

#include "stack/hci/hci_state.h"

void ResetHCI();
void InterpretHCIEvent(TStackBuffer* buffer);
// `event` points at the event code (the octet after the indicator); `length` counts from there.
bool InterpretCommandCompleteEvent(const u8* event, u16 length);
void HcResetBM();
void HcInitBMAfterReset();

void HcSetForceBeingMaster(bool force);
void HcSetTryBeingMaster(bool tryMaster);
bool HcGetTryBeingMaster();
bool RoleSwitchSupported();
bool MultiPointSupported();
bool HcGetLocalBD_ADDR(BD_ADDR* address);
bool HcBBActive();
void HcRegisterMonitoringCB(const TcbHciMonitoring* callbacks);
