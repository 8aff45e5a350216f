// Between a connection request and the opening of a channel the stack may authenticate the
// link, ask the user and switch on encryption. These are the steps the channel layer and the
// signalling handlers hand over to the connection policy.
#pragma once

#include "stack/l2cap/l2cap_channels.h"

// Answers the peer's Connection Request with success and starts configuring.
void OpenIncomingChannel(TUsedCIDs* channel);
// Puts the channel in ChW4Authentication with its time limit and asks the controller to
// authenticate its link, unless a channel on the link already waits for an authentication
// asked for: one result moves every waiting channel, and the controller refuses a second
// request while the first runs.
void AwaitAuthentication(TUsedCIDs* channel);
// A channel waited too long for authentication, authorization or encryption.
void L2SecurityWaitExpired(TUsedCIDs* channel);
