// The local channel ids in use.
#include "stack/l2cap/l2cap_channel_ids.h"

#include <bit>

#include "stack/l2cap/l2cap_signalling_codec.h"

namespace {

constexpr std::uint64_t kAllSet = ~std::uint64_t{0};

void MarkTaken(TL2ChannelIds& ids, unsigned id) {
  const unsigned word = id / 64;
  ids.used[word] |= std::uint64_t{1} << (id % 64);
  // Set together with the word's last free bit, so a clear summary bit guarantees a free id in
  // that word.
  if (ids.used[word] == kAllSet) ids.fullWords[word / 64] |= std::uint64_t{1} << (word % 64);
}

}  // namespace

void L2ClearChannelIds(TL2ChannelIds& ids) {
  ids = TL2ChannelIds{};
  // The ids below the dynamic range are the fixed channels': never handed out.
  for (unsigned id = 0; id < kL2FirstDynamicChannel; ++id) MarkTaken(ids, id);
}

u16 L2TakeChannelId(TL2ChannelIds& ids) {
  for (int summary = 0; summary < TL2ChannelIds::kSummaryWords; ++summary) {
    if (ids.fullWords[summary] == kAllSet) continue;
    // After a clear, word 0 is full, so the summary is 1: one trailing one gives word 1, whose
    // empty bitmap gives id 64 (0x0040).
    const unsigned word = static_cast<unsigned>(summary) * 64 + std::countr_one(ids.fullWords[summary]);
    const unsigned id = word * 64 + std::countr_one(ids.used[word]);
    MarkTaken(ids, id);
    return static_cast<u16>(id);
  }
  return 0;
}

void L2GiveBackChannelId(TL2ChannelIds& ids, u16 lcid) {
  if (lcid < kL2FirstDynamicChannel) return;
  const unsigned word = lcid / 64u;
  ids.used[word] &= ~(std::uint64_t{1} << (lcid % 64u));
  // Cleared whether or not the word was full: it has a free id now, and a bit left set would make
  // L2TakeChannelId skip it.
  ids.fullWords[word / 64] &= ~(std::uint64_t{1} << (word % 64));
}
