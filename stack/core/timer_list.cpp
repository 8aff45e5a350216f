/*
 * Runs the stack's time-outs: starting one appends an element to a list and arms a host timer with
 * that element as its context. The element leaves the list when it is cleared, or when the host
 * reports expiry and the list's routine runs. Both ways end in a shared free list, which serves
 * later timers before host memory is asked. A list must be initialised before its first timer.
 */
#include "stack/core/timer_list.h"

#include "stack/core/stack_frame.h"
#include "stack/stack_instance.h"

void InitTimerList(TTimerHandleListStruct* list, TTimerExpiredRoutine routine) {
  list->next = nullptr;
  // An empty list is its own tail, so the first append through `last->next` sets the list's head
  // without a special case.
  list->last = list;
  list->expired = routine;
}

TTimerHandleStruct* NewTimerHandle() {
  TTimerModuleState& timers = Timers();
  TTimerHandleStruct* element = timers.th_free_list;
  if (element != nullptr) {
    timers.th_free_list = element->next;
    element->next = nullptr;
    return element;
  }
  element = static_cast<TTimerHandleStruct*>(HsAllocMem(sizeof(TTimerHandleStruct)));
  if (element == nullptr) {
    StackError(kStackErrorNoMemory);
    return nullptr;
  }
  *element = TTimerHandleStruct{};
  return element;
}

TTimerHandleStruct* NewTimer(TTimerHandleListStruct* list, u32 seconds) {
  // Without an element there is no timer; callers treat null as "not timed" and go on.
  TTimerHandleStruct* element = NewTimerHandle();
  if (element == nullptr) return nullptr;
  element->next = nullptr;
  element->list = list;
  element->ptr = nullptr;
  element->id = 0;
  element->value = 0;
  element->value2 = 0;
  element->prev = list->last;
  list->last->next = element;
  list->last = element;
  element->event = AddTimerEvent(static_cast<int>(seconds), element);
  return element;
}

void FreeTimerHandle(TTimerHandleStruct* element) {
  TTimerModuleState& timers = Timers();
  *element = TTimerHandleStruct{};
  element->next = timers.th_free_list;
  timers.th_free_list = element;
}

void TimerDeQElem(TTimerHandleStruct* element) {
  // The last element has no successor to correct, so the list's tail moves back instead; for a
  // sole element `prev` is the list itself, which makes it empty again. `list` stays set, because
  // expiry still reads it after unlinking.
  if (element->next != nullptr) {
    element->next->prev = element->prev;
  } else if (element->list != nullptr) {
    element->list->last = element->prev;
  }
  if (element->prev != nullptr) element->prev->next = element->next;
  element->next = nullptr;
  element->prev = nullptr;
}

void TimerClearElem(TTimerHandleStruct* element, bool cancel) {
  if (element == nullptr) return;
  TimerDeQElem(element);
  if (cancel && element->event != nullptr) {
    ClearTimerEvent(element->event);
    element->event = nullptr;
  }
  FreeTimerHandle(element);
}

void TimerClear(TTimerHandleStruct* element) { TimerClearElem(element, true); }

TTimerHandleStruct* TimerFindPtrID(TTimerHandleListStruct* list, const void* ptr, u32 id) {
  for (TTimerHandleStruct* e = list->First(); e != nullptr; e = e->next) {
    if (e->ptr == ptr && e->id == id) return e;
  }
  return nullptr;
}

void TimerClearPtrID(TTimerHandleListStruct* list, const void* ptr, u32 id) {
  TimerClear(TimerFindPtrID(list, ptr, id));
}

void TimerClearID(TTimerHandleListStruct* list, u32 id) {
  for (TTimerHandleStruct* e = list->First(); e != nullptr; e = e->next) {
    if (e->id == id) {
      // Clearing recycles the element and rewrites its `next`, so the walk cannot go on from here.
      TimerClear(e);
      return;
    }
  }
}

void TimerClearList(TTimerHandleListStruct* list) {
  while (list->First() != nullptr) TimerClear(list->First());
}

void ResetTimers(TTimerHandleListStruct* list, u32 seconds) {
  for (TTimerHandleStruct* e = list->First(); e != nullptr; e = e->next) {
    // Cancelled before re-arming, or the old host timer could still fire for this element.
    ClearTimerEvent(e->event);
    e->event = AddTimerEvent(static_cast<int>(seconds), e);
  }
}

void ResetBTTimers() { Timers().th_free_list = nullptr; }

// Reaches recycled elements only; one still in a list must be cleared first to be freed here.
void ShutdownBTTimers() {
  TTimerModuleState& timers = Timers();
  while (timers.th_free_list != nullptr) {
    TTimerHandleStruct* element = timers.th_free_list;
    timers.th_free_list = element->next;
    HsFreeMem(element);
  }
}

void HtTimerExpired(void* context) {
  auto* element = static_cast<TTimerHandleStruct*>(context);
  if (element == nullptr) return;
  // Unlink first, so the routine sees its keys but no longer finds the element in the list;
  // it may start and clear other timers of the same list.
  TimerDeQElem(element);
  element->event = nullptr;  // the host timer has fired and is gone
  // The element is recycled as soon as the routine returns, so the routine must neither clear it
  // nor keep a pointer to it.
  if (element->list != nullptr && element->list->expired != nullptr) element->list->expired(element);
  FreeTimerHandle(element);
}
