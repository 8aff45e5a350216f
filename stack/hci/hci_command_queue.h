// The HCI command queue: commands go to the controller one at a time, released by its Command
// Status and Command Complete events; inquiry, connection and name requests are timed.
#pragma once

#include "stack/hci/hci_state.h"

void AddCommandQueue(TStackBuffer* buffer, int timeout);
void ProcessCommandQueue();
void ProcessCommand(TCQueue* entry);

bool HavePendingCommand(u16 opcode);
bool CreateConPendingWithShortTO();
bool HcCreateConInQueue(const BD_ADDR* address);
void NewCommandTimer(u32 seconds, u16 opcode);
void ClearPendingCommandTimeout(u16 opcode);
void ResetDelaysInCommandQueue();
bool HaveDelayedCommands();
void ClearCommandQueue0();
int HcGetCommandQueueLen();
void HcTimerExpired(TTimerHandleStruct* timer);

// Empties the queue and clears the pending timers (the command half of ResetHCI/ShutdownHCI).
void ResetCommandQueue();
void ShutdownHCI();
