// Timer lists: every time-out of the stack is an element of a list that names the routine
// handling its expiry. Elements are found again by keys the user stores in them (`ptr`, `id`),
// so a protocol event can stop the timer of one request without keeping a pointer to it.
// The clock is the host's: each element arms one host timer (AddTimerEvent).
#pragma once

#include "stack/core/host_interface.h"

struct TTimerHandleStruct;
struct TTimerHandleListStruct;

// The forward link shared by elements and lists: a list's `first` is its `next`, so unlinking
// treats the list and a preceding element alike.
struct TTimerLink {
  TTimerHandleStruct* next;
};

struct TTimerHandleStruct : TTimerLink {
  TTimerLink* prev;               // previous element, or the list for the first element
  THostTimer event;               // null once the host timer has been cancelled
  TTimerHandleListStruct* list;
  void* ptr;                      // search key
  u32 id;                         // search key
  u32 value;                      // user word
  u32 value2;                     // user word
};

using TTimerExpiredRoutine = void (*)(TTimerHandleStruct* element);

struct TTimerHandleListStruct : TTimerLink {  // `next` is the list's first element
  TTimerLink* last;                           // last element, or the list itself when empty
  TTimerExpiredRoutine expired;
  TTimerHandleStruct* First() const { return next; }
};

struct TTimerModuleState {
  TTimerHandleStruct* th_free_list = nullptr;  // recycled elements, linked through `next`
};

void InitTimerList(TTimerHandleListStruct* list, TTimerExpiredRoutine routine);
TTimerHandleStruct* NewTimer(TTimerHandleListStruct* list, u32 seconds);
TTimerHandleStruct* NewTimerHandle();
void FreeTimerHandle(TTimerHandleStruct* element);
void TimerDeQElem(TTimerHandleStruct* element);
void TimerClearElem(TTimerHandleStruct* element, bool cancel);
void TimerClear(TTimerHandleStruct* element);
TTimerHandleStruct* TimerFindPtrID(TTimerHandleListStruct* list, const void* ptr, u32 id);
void TimerClearPtrID(TTimerHandleListStruct* list, const void* ptr, u32 id);
void TimerClearID(TTimerHandleListStruct* list, u32 id);
void TimerClearList(TTimerHandleListStruct* list);
void ResetTimers(TTimerHandleListStruct* list, u32 seconds);
void ResetBTTimers();
void ShutdownBTTimers();

// Entry point: the host calls it when the timer armed for `element` fires.
void HtTimerExpired(void* element);
