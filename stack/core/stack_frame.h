// The frame that holds the stack together: start, reset and shutdown, the host function table,
// and the last-error register.
#pragma once

#include "stack/core/host_interface.h"

struct TFrameState {
  bool StackInitialized = false;
  TTcbSystemFunctions table{};               // the stack's own copy of the host's table
  const TTcbSystemFunctions* SysFuncs = nullptr;
  int LastError = 0;
};

void BT_Startup(const TTcbSystemFunctions* functions);
void BT_Reset();
void BT_Shutdown();

void TlSetLastError(int code);
int MiGetLastError();

// Calls into the host's table, so layers need not reach through SysFuncs themselves.
u32 StackTimeStamp();
const char* StackLocalName();
void StackError(int code);
void StackRemoteNameKnown(const BD_ADDR* address, const char* name);
void StackBasebandDown();

// Connection-policy helpers used by L2CAP.
int MiAskAcceptCon(const BD_ADDR* address, u16 psm);
void MiAuthorizationResult(const BD_ADDR* address, u16 psm, bool granted, bool flag);
