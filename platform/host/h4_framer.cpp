#include "platform/host/h4_framer.h"

#include <algorithm>

#include "stack/hci/hci_constants.h"

namespace host {

namespace {

constexpr std::size_t kCommandHeader = 4;  // indicator, opcode (2), parameter length (1)
constexpr std::size_t kAclHeader = 5;      // indicator, handle and flags (2), data length (2)
constexpr std::size_t kEventHeader = 3;    // indicator, event code, parameter length (1)

// Header size of a packet that starts with `indicator`; 0 when the octet starts no packet.
std::size_t HeaderSize(u8 indicator) {
  switch (indicator) {
    case kIndicatorCommand:
      return kCommandHeader;
    case kIndicatorAcl:
      return kAclHeader;
    case kIndicatorEvent:
      return kEventHeader;
    default:
      return 0;
  }
}

}  // namespace

std::size_t H4Framer::Wanted() const {
  const std::size_t header = HeaderSize(packet_[0]);
  if (packet_.size() < header) return header;
  switch (packet_[0]) {
    case kIndicatorCommand:
      return header + packet_[3];
    case kIndicatorAcl:
      return header + ReadLE16(&packet_[3]);
    default:
      return header + packet_[2];
  }
}

void H4Framer::Feed(const u8* octets, std::size_t count) {
  const u8* const end = octets + count;
  while (octets < end) {
    if (packet_.empty()) {
      // Between packets only an indicator is taken; anything else is skipped.
      const u8 indicator = *octets++;
      if (HeaderSize(indicator) == 0) continue;
      packet_.push_back(indicator);
    }
    // Take what the header, or once it is known the payload, still lacks. A packet with no
    // payload is complete as soon as its header is.
    std::size_t wanted = Wanted();
    while (packet_.size() < wanted && octets < end) {
      const std::size_t take = std::min<std::size_t>(wanted - packet_.size(), end - octets);
      packet_.insert(packet_.end(), octets, octets + take);
      octets += take;
      wanted = Wanted();
    }
    if (packet_.size() == wanted) {
      sink_(packet_);
      packet_.clear();
    }
  }
}

}  // namespace host
