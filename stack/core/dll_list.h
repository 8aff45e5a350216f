// The doubly linked list used by L2CAP, RFCOMM and the SDP client. Users put a _TDLLElem at
// the beginning of their own records (as a base or first member).
#pragma once

struct _TDLLElem;
struct _TDLLAnchor;

// The forward link shared by anchors and elements: an anchor's `first` is its `next`.
struct TDLLLink {
  _TDLLElem* next;
};

struct _TDLLElem : TDLLLink {
  TDLLLink* prev;         // previous element, or the anchor for the first element
  _TDLLAnchor* anchor;
};

struct _TDLLAnchor : TDLLLink {  // `next` is the first element
  TDLLLink* last;                // last element, or the anchor itself when empty
  _TDLLElem* First() const { return next; }
};

void InitDLLAnchor(_TDLLAnchor* anchor);
void DLLEnQ(_TDLLAnchor* anchor, _TDLLElem* element);
void DLLDQ(_TDLLElem* element);
