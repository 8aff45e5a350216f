// The HCI command queue: commands go to the controller one at a time, released by its Command
// Status and Command Complete events; inquiry, connection and name requests are timed.
#pragma once

#include "stack/hci/hci_state.h"

// Takes the buffer in every case. False when the command was refused: the queue is full, or
// the lower transport could not take it. A refused command has changed nothing.
bool AddCommandQueue(TStackBuffer* buffer, int timeout);
// True while a command submitted to the queue would be taken (commands that bypass the queue
// are always taken). Builders whose command changes state before it is submitted ask first.
bool HcCommandQueueHasRoom();
void ProcessCommandQueue();
bool ProcessCommand(TCQueue* entry);
// A Command Complete or Command Status for `opcode` arrived with `numPackets`: true when it
// frees the queue for the next command. Only the answer to the command that holds the queue
// does; an answer to a command that bypassed the queue does not. An event with opcode 0 says
// only that the controller can take commands again; it frees a queue whose command has been
// answered already.
bool HcCommandAnswered(u16 opcode, u8 numPackets);
// The final event of `opcode` arrived. Should the command still hold the queue (its Command
// Status was lost), the final event answers it too; then the queue goes on if it can.
void HcCommandFinished(u16 opcode);
// A command with this opcode is waiting in the queue, or has been sent and is not answered yet.
bool HcCommandWaiting(u16 opcode);
void HcAnswerTimerExpired(TTimerHandleStruct* timer);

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
