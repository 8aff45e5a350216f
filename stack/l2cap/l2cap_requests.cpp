// Outstanding signalling requests and their answer timers.
#include "stack/l2cap/l2cap_requests.h"

#include "stack/stack_instance.h"

namespace {

// Outstanding requests lie packed at the front of a fixed array in the stack instance, with a
// count beside it, and are found by a linear search on their identifier. A request's timer carries
// that identifier, which leads an expiry back to the record. An expired request is taken out of
// the array first and reported to the registered callback afterwards. L2ResetRequests has to run
// before requests are started, because it ties the timer list to the expiry handler.
TL2RequestState& Requests() { return L2().requests; }

int IndexOf(u8 identifier) {
  const TL2RequestState& r = Requests();
  if (identifier == 0) return -1;
  for (int i = 0; i < r.AnzahlUsedIDs; ++i) {
    if (r.UsedIDs[i].identifier == identifier) return i;
  }
  return -1;
}

// The next identifier after the last one handed out, skipping 0 and those in use.
u8 FreshIdentifier() {
  // The search ends because NewEventEx comes here only with fewer than 32 of the 255 identifiers
  // in use. After 255 the cast wraps to 0, which is skipped, so 1 is tried next.
  TL2RequestState& r = Requests();
  do {
    r.LastIdentifier = static_cast<u8>(r.LastIdentifier + 1);
  } while (r.LastIdentifier == 0 || IndexOf(r.LastIdentifier) >= 0);
  return r.LastIdentifier;
}

void RemoveAt(int index) {
  TL2RequestState& r = Requests();
  TimerClear(r.UsedIDs[index].timer);
  // Closes the gap: removing index 1 of 4 moves 2 to 1 and 3 to 2, then blanks slot 3. Pointers
  // from FindID to this or a later slot no longer mean the same request.
  for (int i = index; i + 1 < r.AnzahlUsedIDs; ++i) r.UsedIDs[i] = r.UsedIDs[i + 1];
  r.AnzahlUsedIDs -= 1;
  r.UsedIDs[r.AnzahlUsedIDs] = TUsedIDs{};
}

void StartTimer(TUsedIDs& request, u32 seconds) {
  request.timer = NewTimer(&Requests().EventTimers, seconds);
  if (request.timer == nullptr) return;  // no memory: the request waits without a time-out
  // The identifier, not the slot's address, is stored, since records move when an earlier one is
  // removed.
  request.timer->id = request.identifier;
  request.timer->value = request.lcid;
}

void RequestTimerExpired(TTimerHandleStruct* timer) {
  const int index = IndexOf(static_cast<u8>(timer->id));
  // A request that ended already, or whose slot now holds another channel's request, is left.
  if (index < 0 || Requests().UsedIDs[index].timer != timer) return;
  Requests().UsedIDs[index].timer = nullptr;  // the timer list frees the element itself
  // Copied because RemoveAt overwrites the slot, while the callback still needs the request.
  const TUsedIDs request = Requests().UsedIDs[index];
  RemoveAt(index);
  if (Requests().TimedOut != nullptr) Requests().TimedOut(request);
}

}  // namespace

void L2ResetRequests(TRequestTimedOut timedOut) {
  TL2RequestState& r = Requests();
  // Running timers are cleared before the state is overwritten, which would lose the list that
  // holds them.
  if (r.EventTimers.last != nullptr) TimerClearList(&r.EventTimers);
  r = TL2RequestState{};
  InitTimerList(&r.EventTimers, RequestTimerExpired);
  r.TimedOut = timedOut;
}

void L2ShutdownRequests() {
  TL2RequestState& r = Requests();
  if (r.EventTimers.last != nullptr) TimerClearList(&r.EventTimers);
  for (TUsedIDs& request : r.UsedIDs) request = TUsedIDs{};
  r.AnzahlUsedIDs = 0;
}

u8 NewEventEx(u32 seconds, u16 lcid, TReqSent kind) {
  TL2RequestState& r = Requests();
  if (r.AnzahlUsedIDs >= kMaxOutstandingRequests) return 0;
  TUsedIDs& request = r.UsedIDs[r.AnzahlUsedIDs];
  // The count goes up only afterwards, so the identifier search does not look at this slot's old
  // content.
  request = TUsedIDs{FreshIdentifier(), kind, lcid, nullptr};
  r.AnzahlUsedIDs += 1;
  StartTimer(request, seconds);
  return request.identifier;
}

TUsedIDs* FindID(u8 identifier) {
  const int index = IndexOf(identifier);
  return index < 0 ? nullptr : &Requests().UsedIDs[index];
}

void DelID(u8 identifier) {
  const int index = IndexOf(identifier);
  if (index >= 0) RemoveAt(index);
}

void DelIDsOfChannel(u16 lcid) {
  TL2RequestState& r = Requests();
  // Runs backwards: a removal shifts down only records that were already checked, so none is
  // skipped.
  for (int i = r.AnzahlUsedIDs - 1; i >= 0; --i) {
    if (r.UsedIDs[i].lcid == lcid) RemoveAt(i);
  }
}

void ReplaceRequestTimer(u8 identifier, u32 seconds) {
  TUsedIDs* request = FindID(identifier);
  if (request == nullptr) return;
  // The record keeps its identifier and slot, so a later answer still matches it.
  TimerClear(request->timer);
  request->timer = nullptr;
  StartTimer(*request, seconds);
}
