// An I/O request as a dispatch routine receives it: the major function it asks for, the system
// buffer that carries its data both ways, and the outcome (status and information count) that
// the routine fills in when it completes the request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/nt/major_function.h"
#include "platform/nt/nt_status.h"

namespace nt {

struct IoRequest {
  MajorFunction majorFunction = IRP_MJ_CREATE;
  std::vector<std::uint8_t> systemBuffer{};
  NTSTATUS status = STATUS_PENDING;
  // Octets transferred, or whatever count the major function gives it.
  std::size_t information = 0;
};

}  // namespace nt
