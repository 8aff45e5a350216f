// Names for every HCI number the stack uses: packet indicators, opcodes, event codes, statuses.
#pragma once

#include "stack/core/bt_types.h"

// UART transport packet indicators (the first octet of every packet on the serial line).
inline constexpr u8 kIndicatorCommand = 0x01;
inline constexpr u8 kIndicatorAcl = 0x02;
inline constexpr u8 kIndicatorEvent = 0x04;

// ACL header: handle in bits 0-11 of the handle field, boundary flags in bits 12-13.
inline constexpr u16 kAclHandleMask = 0x0FFF;
inline constexpr u8 kAclFlagsFirst = 0x20;
inline constexpr u8 kAclFlagsContinuation = 0x10;
inline constexpr u16 kNoHandle = 0xFFFF;

// Command opcodes.
inline constexpr u16 kOpInquiry = 0x0401;
inline constexpr u16 kOpInquiryCancel = 0x0402;
inline constexpr u16 kOpPeriodicInquiry = 0x0403;
inline constexpr u16 kOpCreateConnection = 0x0405;
inline constexpr u16 kOpDisconnect = 0x0406;
inline constexpr u16 kOpAcceptConnectionRequest = 0x0409;
inline constexpr u16 kOpRejectConnectionRequest = 0x040A;
inline constexpr u16 kOpLinkKeyRequestReply = 0x040B;
inline constexpr u16 kOpLinkKeyRequestNegReply = 0x040C;
inline constexpr u16 kOpPinCodeRequestReply = 0x040D;
inline constexpr u16 kOpPinCodeRequestNegReply = 0x040E;
inline constexpr u16 kOpChangePacketType = 0x040F;
inline constexpr u16 kOpAuthenticationRequested = 0x0411;
inline constexpr u16 kOpSetConnectionEncryption = 0x0413;
inline constexpr u16 kOpRemoteNameRequest = 0x0419;
inline constexpr u16 kOpSwitchRole = 0x080B;
inline constexpr u16 kOpReadLinkPolicySettings = 0x080C;
inline constexpr u16 kOpWriteLinkPolicySettings = 0x080D;
inline constexpr u16 kOpReset = 0x0C03;
inline constexpr u16 kOpSetEventFilter = 0x0C05;
inline constexpr u16 kOpFlush = 0x0C08;
inline constexpr u16 kOpWritePinType = 0x0C0A;
inline constexpr u16 kOpChangeLocalName = 0x0C13;
inline constexpr u16 kOpReadLocalName = 0x0C14;
inline constexpr u16 kOpWritePageTimeout = 0x0C18;
inline constexpr u16 kOpWriteScanEnable = 0x0C1A;
inline constexpr u16 kOpWriteAuthenticationEnable = 0x0C20;
inline constexpr u16 kOpWriteEncryptionMode = 0x0C22;
inline constexpr u16 kOpReadClassOfDevice = 0x0C23;
inline constexpr u16 kOpWriteClassOfDevice = 0x0C24;
inline constexpr u16 kOpReadVoiceSetting = 0x0C25;
inline constexpr u16 kOpReadLocalFeatures = 0x1003;
inline constexpr u16 kOpReadBufferSize = 0x1005;
inline constexpr u16 kOpReadBdAddr = 0x1009;
inline constexpr u16 kOpGetLinkQuality = 0x1403;
inline constexpr u16 kOpVendorWriteBdAddr = 0xFC0D;
inline constexpr u16 kOpVendorReadRevision = 0xFC0F;
// Vendor-specific commands of the radio module whose answers need no handling.
inline constexpr u16 kOpVendorQuietAnswer09 = 0xFC09;
inline constexpr u16 kOpVendorQuietAnswer19 = 0xFC19;

// Event codes.
inline constexpr u8 kEvInquiryComplete = 0x01;
inline constexpr u8 kEvInquiryResult = 0x02;
inline constexpr u8 kEvConnectionComplete = 0x03;
inline constexpr u8 kEvConnectionRequest = 0x04;
inline constexpr u8 kEvDisconnectionComplete = 0x05;
inline constexpr u8 kEvAuthenticationComplete = 0x06;
inline constexpr u8 kEvRemoteNameRequestComplete = 0x07;
inline constexpr u8 kEvEncryptionChange = 0x08;
inline constexpr u8 kEvCommandComplete = 0x0E;
inline constexpr u8 kEvCommandStatus = 0x0F;
inline constexpr u8 kEvHardwareError = 0x10;
inline constexpr u8 kEvRoleChange = 0x12;
inline constexpr u8 kEvNumberOfCompletedPackets = 0x13;
inline constexpr u8 kEvModeChange = 0x14;
inline constexpr u8 kEvReturnLinkKeys = 0x15;
inline constexpr u8 kEvPinCodeRequest = 0x16;
inline constexpr u8 kEvLinkKeyRequest = 0x17;
inline constexpr u8 kEvLinkKeyNotification = 0x18;
inline constexpr u8 kEvLoopbackCommand = 0x19;
inline constexpr u8 kEvDataBufferOverflow = 0x1A;
inline constexpr u8 kEvMaxSlotsChange = 0x1B;
inline constexpr u8 kEvConnectionPacketTypeChanged = 0x1D;
inline constexpr u8 kEvVendorSpecific = 0xFF;

// The general inquiry access code 0x9E8B33, least significant octet first.
inline constexpr u8 kGeneralInquiryLap[3] = {0x33, 0x8B, 0x9E};
// Every ACL packet type of one to five slots: DM1, DH1, DM3, DH3, DM5, DH5.
inline constexpr u16 kAclPacketTypesUpToFiveSlots = 0xCC18;

// Link types in Connection Request / Connection Complete.
inline constexpr u8 kLinkTypeSco = 0x00;
inline constexpr u8 kLinkTypeAcl = 0x01;

// Status and reason codes the stack produces or tests for, and those it passes on to the host
// unnamed, which the host words for its reports.
inline constexpr u8 kStatusSuccess = 0x00;
inline constexpr u8 kStatusPageTimeout = 0x04;
inline constexpr u8 kStatusAuthenticationFailure = 0x05;
inline constexpr u8 kStatusPinOrKeyMissing = 0x06;
inline constexpr u8 kStatusConnectionTimeout = 0x08;
inline constexpr u8 kStatusConnectionLimitExceeded = 0x09;
inline constexpr u8 kStatusCommandDisallowed = 0x0C;
inline constexpr u8 kStatusRejectedLimitedResources = 0x0D;
inline constexpr u8 kStatusRejectedSecurity = 0x0E;
inline constexpr u8 kStatusRejectedUnacceptableAddress = 0x0F;
inline constexpr u8 kStatusAcceptTimeoutExceeded = 0x10;
inline constexpr u8 kStatusUserEndedConnection = 0x13;
inline constexpr u8 kStatusEndedLowResources = 0x14;
inline constexpr u8 kStatusRemotePowerOff = 0x15;
inline constexpr u8 kStatusPairingNotAllowed = 0x18;
inline constexpr u8 kStatusLmpResponseTimeout = 0x22;
// What a command that went unanswered is reported with: no answer came in time.
inline constexpr u8 kStatusCommandTimedOut = kStatusLmpResponseTimeout;

// Roles.
inline constexpr u8 kRoleMaster = 0;
inline constexpr u8 kRoleSlave = 1;

// Durations in seconds of the commands that wait for a final event.
inline constexpr int kTimeoutSendNow = -1;
inline constexpr int kTimeoutNone = 0;
inline constexpr int kCreateConnectionShortSeconds = 7;
inline constexpr int kCreateConnectionLongSeconds = 30;
inline constexpr int kRemoteNameSeconds = 7;
inline constexpr int kPinWaitSeconds = 120;
// The longest a Disconnect may wait for its Disconnection Complete. Until it comes, a new
// connection to the device waits, and with it the command queue: a link that never goes down
// is treated like a failed disconnection (the controller is reset).
inline constexpr int kDisconnectSeconds = 30;
// How long the controller may take to answer a queued command (or the reset) with Command
// Status or Command Complete before the command counts as failed and the queue goes on.
inline constexpr int kCommandAnswerSeconds = 5;

inline constexpr int kCommandQueueSize = 32;
