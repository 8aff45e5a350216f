// Builders for every HCI command the system sends, and the ACL data packet framing. Each
// builder returns false when its command was refused (no memory, the command queue or the
// lower transport's out queue full); a refused command has changed nothing.
#pragma once

#include "stack/core/stack_buffer.h"

TStackBuffer* SetupHCIBuffer(u16 opcode, u8 parameterLength);
TStackBuffer* SetupHCIBufferWithBD_ADDR(u16 opcode, u8 parameterLength, const BD_ADDR* address);
TStackBuffer* SetupHCIBufferWithU16(u16 opcode, u8 parameterLength, u16 value);
// The first parameter octet of a command buffer built by SetupHCIBuffer.
u8* HciParameters(TStackBuffer* buffer);

bool HCI_Inquiry(const u8 lap[3], u8 length, u8 responses);
bool HCI_Inquiry_Cancel();
bool HCI_Periodic_Inquiry(u8 length, u16 minimum, u16 maximum, u8 responses);
bool HCI_Create_Connection_3(const BD_ADDR* address, u16 packetType, u8 pageScanRepetitionMode,
                             u8 pageScanMode, u16 clockOffset, u8 allowRoleSwitch, bool shortTimeout);
bool HCI_Disconnect(u16 handle, u8 reason);
bool HCI_Accept_Connection_Request(const BD_ADDR* address, u8 role);
bool HCI_Reject_Connection_Request(const BD_ADDR* address, u8 reason);
bool HCI_Link_Key_Request_Reply(const BD_ADDR* address, const u8 key[16]);
bool HCI_Link_Key_Request_Neg_Reply(const BD_ADDR* address);
bool HCI_PIN_Code_Request_Reply(const BD_ADDR* address, const char* pin);
bool HCI_PIN_Code_Request_Neg_Reply(const BD_ADDR* address);
bool HCI_Change_Packet_Type(u16 handle, u16 packetType);
bool HCI_Authentication_Requested(u16 handle);
bool HCI_SetConEncryption(u16 handle, bool on);
bool HCI_Remote_Name_Request(const BD_ADDR* address, u8 pageScanRepetitionMode, u8 pageScanMode,
                             u16 clockOffset);
bool HCI_Switch_Role(const BD_ADDR* address, u8 role);
bool HCI_Read_Link_Policy_Settings(u16 handle);
bool HCI_Write_Link_Policy_Settings(u16 handle, u16 settings);
bool HCI_Reset();
bool HCI_Set_Event_Filter();
bool HCI_Write_PIN_Type(u8 type);
bool HCI_Change_Local_Name(const char* name);
bool HCI_Read_Local_Name();
bool HCI_Write_Page_Timeout(u16 slots);
bool HCI_Write_Scan_Enable(u8 mode);
bool HCI_Read_Class_of_Device();
bool HCI_Write_Class_of_Device(const u8 classOfDevice[3]);
bool HCI_Read_Voice_Setting();
bool HCI_Read_Local_Features();
bool HCI_Read_Buffer_Size();
bool HCI_Read_BD_ADDR();
bool HCI_Get_Link_Quality(u16 handle);
bool HCI_Write_BD_ADDR(const BD_ADDR* address);
bool HCI_Read_Revision_Information();

// Prepends the 5-octet ACL header and queues the packet; flags 0x20 first, 0x10 continuation.
bool HCI_DataPacket(TStackBuffer* buffer, u16 handle, u8 flags, u16 cookie);
// The lower transport's report that an ACL packet has been written.
void HcPacketDone(u16 handle, u16 cookie, u8 tag);
