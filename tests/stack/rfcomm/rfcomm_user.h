// A user of RFCOMM for tests: it hands the stack a callback table and records every callback,
// by port. Received data are kept per port; the user consumes each frame at once (returning its
// credit) unless told to hold them, so a test can play a slow reader. Each user is bound to one
// stack instance, so two stacks of a pair can have one each.
#pragma once

#include <algorithm>
#include <map>
#include <vector>

#include "stack/rfcomm/rfcomm.h"
#include "stack/stack_instance.h"

class RfcommUser {
 public:
  explicit RfcommUser(TStackInstance& instance) : instance_(instance) {
    Users().push_back(this);
    callbacks.Established = [](u8 port, _TDLCI* link) {
      Current().established.push_back({port, link});
      Current().links[port] = link;
    };
    callbacks.Failed = [](u8 port, s32 reason) { Current().failed.push_back({port, reason}); };
    callbacks.Closed = [](u8 port, s32 reason, const BD_ADDR*) {
      Current().closed.push_back({port, reason});
      Current().links.erase(port);
    };
    callbacks.Suspend = [](u8 port, bool suspend) { Current().suspends.push_back({port, static_cast<u8>(suspend ? 1 : 0)}); };
    callbacks.ModemStatus = [](u8 port, u8 signals, u8 breakSignal) {
      Current().modemStatus.push_back({port, signals, breakSignal});
    };
    callbacks.PortNegotiation = [](u8 port, const TRPS* requested, TRPS* reply) {
      Current().portNegotiations.push_back({port, *requested});
      *reply = Current().rpnReply;
    };
    callbacks.LineStatus = [](u8) { return Current().lineSignals; };
    callbacks.DataReceived = [](u8 port, TStackBuffer* buffer) {
      RfcommUser& user = Current();
      const u8* data = TlBufData(buffer);
      std::vector<u8>& into = user.received[port];
      into.insert(into.end(), data, data + buffer->length);
      ++user.framesReceived[port];
      TlFreeBuf(buffer);
      if (user.holdFrames) {
        ++user.framesHeld[port];
      } else {
        RfIncreaseCredits(user.links[port]);
      }
      return true;
    };
    callbacks.RemoteLineStatus = [](u8 port, u8 status) { Current().remoteLineStatus.push_back({port, status}); };
    callbacks.PortSettingsWanted = [](u8, TRPS* settings) { *settings = Current().rpnReply; };
    callbacks.PortSettingsReported = [](u8 port, const TRPS* settings) {
      Current().portNegotiations.push_back({port, *settings});
    };
    callbacks.PacketSent = [](u8 port) { ++Current().packetsSent[port]; };
    callbacks.CommandAcknowledged = [](u8 port, u8 type) { Current().acknowledged.push_back({port, type}); };
  }
  ~RfcommUser() { Users().erase(std::find(Users().begin(), Users().end(), this)); }
  RfcommUser(const RfcommUser&) = delete;
  RfcommUser& operator=(const RfcommUser&) = delete;

  // Consumes up to `frames` held frames of `port` (call inside the stack).
  void Consume(u8 port, int frames) {
    for (; frames > 0 && framesHeld[port] > 0; --frames) {
      --framesHeld[port];
      RfIncreaseCredits(links[port]);
    }
  }

  struct Ended {
    u8 port;
    s32 reason;
    bool operator==(const Ended& o) const { return port == o.port && reason == o.reason; }
  };
  struct Opened {
    u8 port;
    _TDLCI* link;
  };
  struct Pair {
    u8 port;
    u8 value;
    bool operator==(const Pair& o) const { return port == o.port && value == o.value; }
  };
  struct Status {
    u8 port;
    u8 signals;
    u8 breakSignal;
  };
  struct Negotiation {
    u8 port;
    TRPS settings;
  };

  RFCOMMCallbacks callbacks{};
  std::vector<Opened> established;
  std::map<u8, _TDLCI*> links;
  std::vector<Ended> failed;
  std::vector<Ended> closed;
  std::vector<Pair> suspends;
  std::vector<Status> modemStatus;
  std::vector<Negotiation> portNegotiations;
  std::vector<Pair> remoteLineStatus;
  std::vector<Pair> acknowledged;
  std::map<u8, std::vector<u8>> received;
  std::map<u8, int> framesReceived;
  std::map<u8, int> framesHeld;
  std::map<u8, int> packetsSent;
  bool holdFrames = false;
  u8 lineSignals = 0;
  TRPS rpnReply{};

 private:
  static std::vector<RfcommUser*>& Users() {
    static std::vector<RfcommUser*> users;
    return users;
  }
  static RfcommUser& Current() {
    for (RfcommUser* u : Users()) {
      if (&u->instance_ == &CurrentStack()) return *u;
    }
    return *Users().front();
  }
  TStackInstance& instance_;
};
