// Builders for every HCI command the system sends, and the ACL data packet framing.
#pragma once

#include "stack/core/stack_buffer.h"

TStackBuffer* SetupHCIBuffer(u16 opcode, u8 parameterLength);
TStackBuffer* SetupHCIBufferWithBD_ADDR(u16 opcode, u8 parameterLength, const BD_ADDR* address);
TStackBuffer* SetupHCIBufferWithU16(u16 opcode, u8 parameterLength, u16 value);
// The first parameter octet of a command buffer built by SetupHCIBuffer.
u8* HciParameters(TStackBuffer* buffer);

void HCI_Inquiry(const u8 lap[3], u8 length, u8 responses);
void HCI_Inquiry_Cancel();
void HCI_Periodic_Inquiry(u8 length, u16 minimum, u16 maximum, u8 responses);
void HCI_Create_Connection_3(const BD_ADDR* address, u16 packetType, u8 pageScanRepetitionMode,
                             u8 pageScanMode, u16 clockOffset, u8 allowRoleSwitch, bool shortTimeout);
void HCI_Disconnect(u16 handle, u8 reason);
void HCI_Accept_Connection_Request(const BD_ADDR* address, u8 role);
void HCI_Reject_Connection_Request(const BD_ADDR* address, u8 reason);
void HCI_Link_Key_Request_Reply(const BD_ADDR* address, const u8 key[16]);
void HCI_Link_Key_Request_Neg_Reply(const BD_ADDR* address);
void HCI_PIN_Code_Request_Reply(const BD_ADDR* address, const char* pin);
void HCI_PIN_Code_Request_Neg_Reply(const BD_ADDR* address);
void HCI_Change_Packet_Type(u16 handle, u16 packetType);
void HCI_Authentication_Requested(u16 handle);
void HCI_SetConEncryption(u16 handle, bool on);
void HCI_Remote_Name_Request(const BD_ADDR* address, u8 pageScanRepetitionMode, u8 pageScanMode,
                             u16 clockOffset);
void HCI_Switch_Role(const BD_ADDR* address, u8 role);
void HCI_Read_Link_Policy_Settings(u16 handle);
void HCI_Write_Link_Policy_Settings(u16 handle, u16 settings);
void HCI_Reset();
void HCI_Set_Event_Filter();
void HCI_Write_PIN_Type(u8 type);
void HCI_Change_Local_Name(const char* name);
void HCI_Read_Local_Name();
void HCI_Write_Page_Timeout(u16 slots);
void HCI_Write_Scan_Enable(u8 mode);
void HCI_Read_Class_of_Device();
void HCI_Write_Class_of_Device(const u8 classOfDevice[3]);
void HCI_Read_Voice_Setting();
void HCI_Read_Local_Features();
void HCI_Read_Buffer_Size();
void HCI_Read_BD_ADDR();
void HCI_Get_Link_Quality(u16 handle);
void HCI_Write_BD_ADDR(const BD_ADDR* address);
void HCI_Read_Revision_Information();

// Prepends the 5-octet ACL header and queues the packet; flags 0x20 first, 0x10 continuation.
void HCI_DataPacket(TStackBuffer* buffer, u16 handle, u8 flags, u16 cookie);
// The lower transport's report that an ACL packet has been written.
void HcPacketDone(u16 handle, u16 cookie, u8 tag);
