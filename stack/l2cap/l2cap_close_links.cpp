// Ending every channel and link before the radio closes. A link left behind stays up at the
// peer, which then refuses this side's next connection, and on a controller with a single ACL
// buffer the buffer it holds never comes back. The channels go first, each with its
// Disconnection Request, so that the peer's users hear of it as they would of a port closed
// while the radio stays open; the links follow.
#include "stack/hci/acl_links.h"
#include "stack/hci/hci_commands.h"
#include "stack/hci/hci_constants.h"
#include "stack/l2cap/l2cap.h"

namespace {

// A channel that knows the peer's channel id and has not been asked to go yet.
bool StillToDisconnect(const TUsedCIDs& channel) { return channel.state == ChOpen || channel.state == ChConfig; }

TUsedCIDs* FirstStillToDisconnect() {
  for (TUsedCIDs* c = FirstCID(); c != nullptr; c = NextCID(c)) {
    if (StillToDisconnect(*c)) return c;
  }
  return nullptr;
}

}  // namespace

bool L2ChannelsRemain() { return FirstCID() != nullptr; }

bool L2DisconnectAllChannels() {
  // Each request moves its channel on to ChW4DisconnectRsp (or takes it away), and a user told
  // of a channel's end may change the list: the search starts afresh every time.
  while (TUsedCIDs* channel = FirstStillToDisconnect()) L2CA_DisconnectReq(channel->lcid);
  return L2ChannelsRemain();
}

bool L2DisconnectAllLinks() {
  u16 handles[kMaxAclLinks];
  const int open = OpenLinkHandles(handles, kMaxAclLinks);
  for (int i = 0; i < open; ++i) HCI_Disconnect(handles[i], kStatusUserEndedConnection);
  return NbrOfOpenACL() != 0;
}
