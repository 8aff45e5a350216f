// Records of the layers (channels, registrations, sessions) come from the host's memory like
// every buffer, so that the host can count and bound them. They are plain structs, made zeroed.
#pragma once

#include <new>
#include <type_traits>

#include "stack/core/host_interface.h"

template <class T>
T* NewStackRecord() {
  static_assert(std::is_trivially_destructible_v<T>, "stack records are plain data");
  void* block = HsAllocMem(sizeof(T));
  return block == nullptr ? nullptr : new (block) T{};
}

template <class T>
void FreeStackRecord(T* record) {
  HsFreeMem(record);
}
