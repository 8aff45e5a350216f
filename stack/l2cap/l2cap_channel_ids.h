// The local channel ids in use: the dynamic range 0x0040-0xFFFF, handed out lowest free first
// (an id given back is the next one taken again). A bitmap with a summary of its full words
// finds the lowest free id in a bounded number of steps, however many channels there are.
#pragma once

#include <cstdint>

#include "stack/core/bt_types.h"

struct TL2ChannelIds {
  static constexpr int kWords = 0x10000 / 64;
  static constexpr int kSummaryWords = kWords / 64;
  std::uint64_t used[kWords] = {};        // bit set: the id is taken (or below the dynamic range)
  std::uint64_t fullWords[kSummaryWords] = {};  // bit set: that word of `used` has no free id
};

// Every dynamic id free again.
void L2ClearChannelIds(TL2ChannelIds& ids);
// Takes the lowest free id; 0 when every id of the range is taken.
u16 L2TakeChannelId(TL2ChannelIds& ids);
// Gives an id back; ids outside the dynamic range are ignored.
void L2GiveBackChannelId(TL2ChannelIds& ids, u16 lcid);
