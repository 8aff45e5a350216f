// RFCommDev: the connection. A client port connects to its remote service (an open waits for
// it, a write starts it without waiting); a server port registers its channel and service record
// and waits for a remote device. The stack tells how the link goes through the callbacks below.
#include <algorithm>
#include <chrono>

#include "driver/ports/rfcomm_dev.h"

namespace driver {

namespace {

// Waits on `event` until `stillWaiting()` (checked inside the stack through `locked`) is false
// or `timeout100ns` (negative, relative) has passed. True when the wait ended by itself.
template <class Locked, class Condition>
bool WaitWhile(nt::Event& event, Locked locked, Condition stillWaiting, std::int64_t timeout100ns) {
  const auto end = std::chrono::steady_clock::now() + nt::HundredNanoseconds(-timeout100ns);
  while (locked(stillWaiting)) {
    const auto left = std::chrono::duration_cast<nt::HundredNanoseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    event.Wait(-left.count());
  }
  return true;
}

}  // namespace

nt::NTSTATUS RFCommDev::RFCreate(bool wait) {
  const nt::NTSTATUS started = Locked([&] {
    if (clientPort_ && wait) openWaiting_ = true;
    return StartConnecting();
  });
  if (!nt::NT_SUCCESS(started) || !clientPort_ || !wait) return started;

  // The connection completes, fails or is taken down; the peer's first modem status, the
  // failure or the disconnection ends the wait. A stack that never answers cannot hold the
  // open for ever.
  const auto locked = [this](auto condition) { return Locked(condition); };
  const bool ended = WaitWhile(connected_, locked, [this] { return openWaiting_; }, kLongestAnswerWait100ns);
  return Locked([&] {
    openWaiting_ = false;
    if (ended && state_ == PortState::Connected) return nt::STATUS_SUCCESS;
    // Whatever is under way is taken down, so that the next open starts afresh.
    if (state_ == PortState::Connecting || state_ == PortState::Connected) context_.stack.CloseCon(Identity());
    return nt::STATUS_UNSUCCESSFUL;
  });
}

// Inside the stack: the first step of a connection, for the control port, a client port or a
// server port.
nt::NTSTATUS RFCommDev::StartConnecting() {
  if (IsControlPort()) {
    state_ = PortState::Connected;
    modemControl_ = 0x8C;
    return nt::STATUS_SUCCESS;
  }
  if (clientPort_) {
    // No radio, no connection: the stack is shut down while the radio is closed or lost.
    if (!context_.stack.Running()) {
      openWaiting_ = false;
      return nt::STATUS_DEVICE_NOT_CONNECTED;
    }
    // A port aimed at its own radio would have the radio page itself, which controllers either
    // fail at or answer with a link to themselves: refused before the stack is asked.
    BD_ADDR local{};
    if (context_.stack.LocalAddress(local) && std::equal(local.octet, local.octet + 6, peerAddress_.octet)) {
      openWaiting_ = false;
      context_.owner.OwnAddressRefused(PortNames().portName, peerAddress_);
      return nt::STATUS_DEVICE_NOT_CONNECTED;
    }
    modemControl_ = 0x8C;
    heardFromPeer_ = false;
    const ConnectRequest request{peerAddress_,
                                 psm_,
                                 serverChannel_,
                                 0,
                                 pageScanRepetitionMode_,
                                 pageScanMode_,
                                 1,
                                 (security_ & 0x1) != 0,
                                 (security_ & 0x2) != 0};
    if (!context_.stack.CreateCon(Identity(), request)) {
      openWaiting_ = false;
      return nt::STATUS_UNSUCCESSFUL;
    }
    state_ = PortState::Connecting;
    endedByRadioLoss_ = false;
    context_.stack.SetMinimumConnectionDuration(Identity(), minConnectionDuration_);
    return nt::STATUS_SUCCESS;
  }
  if (!registered_) {
    if (!context_.stack.RegisterResponder(Identity(), psm_, serverChannel_)) return nt::STATUS_UNSUCCESSFUL;
    registered_ = true;
  }
  AddSDPRecords();
  ValidateSDPRecords();
  modemControl_ = 0x8C;
  return nt::STATUS_SUCCESS;
}

// Takes the connection down. A connected port waits (up to 60 s, when `wait`) for the
// disconnection; one still connecting closes its link too, so that the next open finds the
// port free. A server port stops listening and withdraws its service record whether or not a
// remote device ever connected.
void RFCommDev::CloseConnection(bool wait) {
  const bool waitForDown = Locked([&] {
    if (IsControlPort()) return false;
    if (state_ == PortState::Connected) {
      state_ = PortState::Closing;
      closeWaiting_ = wait;
      if (!context_.stack.CloseCon(Identity())) closeWaiting_ = false;
      return closeWaiting_;
    }
    if (state_ == PortState::Connecting) context_.stack.CloseCon(Identity());
    return false;
  });
  if (waitForDown) {
    const auto locked = [this](auto condition) { return Locked(condition); };
    WaitWhile(disconnected_, locked, [this] { return closeWaiting_; }, kCloseWait100ns);
  }
  Locked([&] {
    closeWaiting_ = false;
    if (!clientPort_ && !IsControlPort()) {
      if (registered_) context_.stack.UnregisterResponder(Identity());
      registered_ = false;
      if (localServiceRecord_ != 0) {
        context_.stack.SetServiceRecordValid(localServiceRecord_, false);
        context_.stack.DeleteServiceRecord(localServiceRecord_);
        localServiceRecord_ = 0;
      }
    }
    state_ = PortState::NotConnected;
  });
}

void RFCommDev::ReleaseWaiters() {
  openWaiting_ = false;
  closeWaiting_ = false;
  ackAwaited_ = false;
  pingAwaited_ = false;
  connected_.Set();
  disconnected_.Set();
  acknowledged_.Set();
  pingAnswered_.Set();
}

// ---- the stack's callbacks ----

void RFCommDev::ConCompleted() {
  state_ = PortState::Connected;
  endedByRadioLoss_ = false;
  if (!clientPort_) {
    modemControl_ = 0x8C;
    if (currentWrite_ != nullptr) DoWrite();
  }
}

void RFCommDev::ConFailed(int reason) {
  if (endedByRadioLoss_) return;  // RadioLost ended this connection already
  if (!clientPort_ && registered_) {
    context_.stack.UnregisterResponder(Identity());
    registered_ = false;
  }
  if (writeDeferred_) {
    writeDeferred_ = false;
    if (currentWrite_ != nullptr) CompleteCurrentWrite(nt::STATUS_DEVICE_NOT_CONNECTED);
  }
  state_ = PortState::Failed;
  if (openWaiting_) {
    openWaiting_ = false;
    connected_.Set();
  }
  if (clientPort_) context_.owner.ConnectionEvent(kMessageConnectionFailed, peerAddress_, reason);
  // Nothing answers commands on a link that never came up.
  ackAwaited_ = false;
  acknowledged_.Set();
  pingAwaited_ = false;
  pingAnswered_.Set();
}

void RFCommDev::Disconnection(int reason, const BD_ADDR* address) {
  constexpr int kLinkLost = 8;
  if (endedByRadioLoss_) return;  // RadioLost ended this link already
  state_ = PortState::NotConnected;
  heardFromPeer_ = false;
  if (openWaiting_) {
    openWaiting_ = false;
    connected_.Set();
  } else {
    // The read in progress ends with what it had, on a server port too: a program that waits
    // for data learns that its remote device went. A server port still listens for the next.
    if (currentRead_ != nullptr) CompleteCurrentRead(nt::STATUS_DEVICE_NOT_CONNECTED);
    EndWriteCutOffByLostLink();
    // All the peer's signals are off now.
    PeerModemStatus(0);
  }
  if (closeWaiting_) {
    closeWaiting_ = false;
    disconnected_.Set();
  }
  ackAwaited_ = false;
  acknowledged_.Set();
  pingAwaited_ = false;
  pingAnswered_.Set();
  if (reason == kLinkLost) {
    state_ = PortState::Failed;
    const BD_ADDR lost = address != nullptr ? *address : peerAddress_;
    context_.owner.ConnectionEvent(
        RFDeviceType() == kParallelPortType ? kMessageParallelLinkLost : kMessageSerialLinkLost, lost, reason);
  }
}

void RFCommDev::ModemStatusChanged(u8 status) {
  PeerModemStatus(status);
  // The peer's first modem status after the link came up: the link is usable now.
  if (state_ == PortState::Connected && !heardFromPeer_) {
    heardFromPeer_ = true;
    if (openWaiting_) {
      openWaiting_ = false;
      connected_.Set();
    }
    if (writeDeferred_) {
      writeDeferred_ = false;
      if (currentWrite_ != nullptr) DoWrite();
    }
  }
}

void RFCommDev::PeerModemStatus(u8 status) { peerModemStatus_ = status; }

void RFCommDev::BtRFCOMMCommandAcknowledged() {
  if (!ackAwaited_) return;
  ackAwaited_ = false;
  acknowledged_.Set();
}

void RFCommDev::PingMayBeAnswered() {
  if (!pingAwaited_ || !context_.stack.PingAnswered(Identity())) return;
  pingAwaited_ = false;
  pingAnswered_.Set();
}

void RFCommDev::SetRLS(u8 lineStatus) {
  lineStatus_ = lineStatus;
  if ((lineStatus & 0x01) == 0) return;
  if ((lineStatus & 0x02) != 0) ++statistics_.serialOverrunErrorCount;
  if ((lineStatus & 0x04) != 0) ++statistics_.parityErrorCount;
  if ((lineStatus & 0x08) != 0) ++statistics_.frameErrorCount;
}

// ---- commands that wait for the peer ----

nt::NTSTATUS RFCommDev::SendModemStatusAndWait(u8 breakSignal) {
  const bool sent = Locked([&] {
    if (state_ != PortState::Connected || IsControlPort()) return false;
    ackAwaited_ = true;
    context_.stack.SetModemStatus(Identity(), modemControl_, breakSignal);
    return true;
  });
  if (!sent) return nt::STATUS_SUCCESS;
  const auto locked = [this](auto condition) { return Locked(condition); };
  WaitWhile(acknowledged_, locked, [this] { return ackAwaited_; }, kLongestAnswerWait100ns);
  Locked([&] { ackAwaited_ = false; });
  return nt::STATUS_SUCCESS;
}

nt::NTSTATUS RFCommDev::SendPortNegotiationAndWait() {
  const bool sent = Locked([&] {
    if (dontSendRpn_ != 0 || state_ != PortState::Connected || IsControlPort()) return false;
    ackAwaited_ = true;
    if (!context_.stack.SetPortNegotiation(Identity(), portSettings_)) {
      ackAwaited_ = false;
      return false;
    }
    return true;
  });
  if (!sent) return nt::STATUS_SUCCESS;
  const auto locked = [this](auto condition) { return Locked(condition); };
  WaitWhile(acknowledged_, locked, [this] { return ackAwaited_; }, kLongestAnswerWait100ns);
  Locked([&] {
    ackAwaited_ = false;
    portSettings_.parameterMask = 0;
  });
  return nt::STATUS_SUCCESS;
}

void RFCommDev::PingAndWait() {
  const bool sent = Locked([&] {
    if (state_ != PortState::Connected || !context_.stack.HasDataLink(Identity())) return false;
    pingAwaited_ = true;
    if (!context_.stack.Ping(Identity())) {
      pingAwaited_ = false;
      return false;
    }
    return true;
  });
  if (!sent) return;
  const auto locked = [this](auto condition) { return Locked(condition); };
  WaitWhile(pingAnswered_, locked, [this] { return pingAwaited_; }, kLongestAnswerWait100ns);
  Locked([&] { pingAwaited_ = false; });
}

}  // namespace driver
