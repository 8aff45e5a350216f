// Reads a fuzz input front to back as the fields of its records; a field past the end reads as
// 0 (and ends the records), so a target never reads outside the input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "stack/core/bt_types.h"

class FuzzInput {
 public:
  FuzzInput(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool More() const { return pos_ < size_; }
  std::uint8_t Octet() { return pos_ < size_ ? data_[pos_++] : 0; }
  u16 Le16() {
    const u16 low = Octet();
    return static_cast<u16>(low | Octet() << 8);
  }
  // After how many allocations the host's memory fails: an octet of the input when `wanted`
  // (the input's options asked for failures), else -1, never.
  int AllocationLimit(bool wanted) { return wanted ? Octet() : -1; }
  // Up to n octets, fewer when the input ends first.
  std::vector<u8> Octets(std::size_t n) {
    if (n > size_ - pos_) n = size_ - pos_;
    std::vector<u8> v(data_ + pos_, data_ + pos_ + n);
    pos_ += n;
    return v;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};
