// The reasons a port hears come from every layer under it, in one number: the controller's
// status and reason codes (below 0x100) as the link's failure or end passes up, L2CAP's own
// (0x100 and up, the peer's refusal as 0x1000 plus its result), and RFCOMM's (0x300 and up, and
// the codes it shares with the controller's for a session deleted, a remote and a local close).
// Where two layers use one number they mean the same thing.
#include "driver/host/connection_cause.h"

#include <cstdio>

#include "driver/host/host_port.h"
#include "stack/hci/hci_constants.h"
#include "stack/l2cap/l2cap.h"
#include "stack/l2cap/l2cap_channels.h"
#include "stack/rfcomm/rfcomm.h"

namespace driver {

namespace {

// The results of an L2CAP Connection Response that refuse the channel.
constexpr int kPeerRefusedPsm = kReasonPeerRefusedBase + kConnectRefusedPsm;
constexpr int kPeerRefusedSecurity = kReasonPeerRefusedBase + kConnectRefusedSecurity;
constexpr int kPeerRefusedNoResources = kReasonPeerRefusedBase + kConnectRefusedNoResources;
constexpr int kLastPeerRefusal = kReasonPeerRefusedBase + 0xFFFF;

struct Cause {
  int reason;
  const char* words;
};

// kReasonConnectTimeout is the page time-out's number: a connection the controller never
// completed, as one the device never answered. kRfReasonMuxDeleted is the connection time-out's:
// the RFCOMM session ended because its link did, or because the device stopped answering it.
// kRfReasonRemoteDisc and kRfReasonLocalDisc are the controller's two ends of a link by a user.
constexpr Cause kCauses[] = {
    {kReasonRadioLost, "the radio was lost (its line failed or the controller stopped answering)"},
    {kReasonControllerRefused, "the radio refused to page the device"},
    {kStatusPageTimeout, "the device did not answer (page time-out): it is off, out of range or not connectable"},
    {kStatusAuthenticationFailure, "authentication failed: the PIN or the link key did not match"},
    {kStatusPinOrKeyMissing, "the device has no PIN or link key for this computer"},
    {kStatusConnectionTimeout, "the device went out of range or stopped answering (connection time-out)"},
    {kStatusConnectionLimitExceeded, "the radio has no room for another connection"},
    {kStatusRejectedLimitedResources, "the device refused the connection: it has no resources for it"},
    {kStatusRejectedSecurity, "the device refused the connection for security reasons"},
    {kStatusRejectedUnacceptableAddress, "the device refused the connection: it does not accept this computer"},
    {kStatusAcceptTimeoutExceeded, "the device did not accept the connection in time"},
    {kStatusUserEndedConnection, "the device closed the connection"},
    {kStatusEndedLowResources, "the device closed the connection: it ran low on resources"},
    {kStatusRemotePowerOff, "the device closed the connection: it is powering off"},
    {kReasonLocalDisconnect, "this computer closed the connection"},
    {kStatusPairingNotAllowed, "the device does not allow pairing"},
    {kStatusLmpResponseTimeout, "the device stopped answering (LMP response time-out)"},
    {kReasonEncryptionFailed, "the link could not be encrypted"},
    {kReasonAuthenticationFailed, "authentication failed: no PIN was given, or it was wrong"},
    {kReasonControllerReset, "the radio was reset"},
    {kReasonRequestTimeout, "the device did not answer an L2CAP request in time"},
    {kPeerRefusedPsm, "the device has no service on that PSM (L2CAP connection refused)"},
    {kPeerRefusedSecurity,
     "the device refused the channel (L2CAP security block): nothing listens there for this service, or its "
     "security settings refuse this computer"},
    {kPeerRefusedNoResources, "the device refused the channel: it has no resources for another"},
    {kRfReasonRefused, "the device refused the RFCOMM channel: nobody listens on that server channel"},
    {kRfReasonNeverStarted, "the RFCOMM session with the device ended before the channel was opened"},
};

static_assert(kStatusConnectionTimeout == kRfReasonMuxDeleted && kStatusUserEndedConnection == kRfReasonRemoteDisc &&
                  kReasonLocalDisconnect == kRfReasonLocalDisc && kStatusPageTimeout == kReasonConnectTimeout,
              "the layers share these numbers, and their words");

std::string Hex(int number) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%X", static_cast<unsigned>(number));
  return text;
}

}  // namespace

std::string ConnectionCause(int reason) {
  for (const Cause& cause : kCauses) {
    if (cause.reason == reason) return cause.words;
  }
  if (reason > kReasonPeerRefusedBase && reason <= kLastPeerRefusal) {
    return "the device refused the L2CAP channel (result " + Hex(reason - kReasonPeerRefusedBase) + ")";
  }
  return "reason " + Hex(reason) + " from the stack";
}

}  // namespace driver
