// Device address, UUID and byte-order helpers shared by every layer.
#pragma once

#include "stack/core/bt_types.h"

void MiInvalidateBD_ADDR(BD_ADDR* address);
bool MiIsBD_ADDRvalid(const BD_ADDR* address);
void MiBD_ADDRcpy(BD_ADDR* destination, const BD_ADDR* source);
// 1 when either is null; otherwise 0 when equal, else -1 or 1 by the first differing octet.
int MiBD_ADDRcmp(const BD_ADDR* a, const BD_ADDR* b);

// The stack's own byte swap (SDP and the control channel are big-endian).
u32 htonl(u32 value);
u16 htons(u16 value);
