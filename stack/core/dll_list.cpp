/*
 * Appends and unlinks elements in constant time without allocating; the records stay the caller's.
 */
#include "stack/core/dll_list.h"

void InitDLLAnchor(_TDLLAnchor* anchor) {
  anchor->next = nullptr;
  // With last pointing at the anchor, the first DLLEnQ sets anchor->next through last->next, with
  // no empty-list case.
  anchor->last = anchor;
}

void DLLEnQ(_TDLLAnchor* anchor, _TDLLElem* element) {
  element->next = nullptr;
  element->prev = anchor->last;
  element->anchor = anchor;
  anchor->last->next = element;
  anchor->last = element;
}

void DLLDQ(_TDLLElem* element) {
  if (element->next != nullptr) {
    element->next->prev = element->prev;
  } else if (element->anchor != nullptr) {
    element->anchor->last = element->prev;
  }
  if (element->prev != nullptr) element->prev->next = element->next;
  element->next = nullptr;
  element->prev = nullptr;
}
