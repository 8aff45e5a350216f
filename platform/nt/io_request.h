// An I/O request as a dispatch routine receives it: the major function it asks for, its
// parameters, the system buffer that carries its data both ways, and the outcome (status and
// information count).
//
// Completion: the routine (or whatever holds the request later) calls Complete once; that
// records the outcome and tells the requester through onCompleted, on the completing thread.
// After Complete the driver must not touch the request again: the requester may free it. A
// routine that finishes a request at once may also just set status and information and return
// the status: the requester then treats the request as completed with them.
//
// Cancellation: a driver that holds a request for a while sets a cancel routine. Cancel (the
// requester's side, standing for IoCancelIrp) sets the cancel flag and, when a routine is set,
// takes it out and calls it, outside the cancel lock; the routine then completes the request,
// normally with STATUS_CANCELLED. A driver that takes a held request back for completion first
// clears the routine with SetCancelRoutine({}): an empty result tells it that Cancel has taken
// the routine already and that the request is the cancel routine's to complete.
// The cancel flag, the routine and the completed mark are guarded by the one cancel lock
// (CancelLock), as the kernel guards them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "platform/nt/major_function.h"
#include "platform/nt/nt_status.h"
#include "platform/nt/spin_lock.h"

namespace nt {

class DeviceObject;
class FileObject;
struct IoRequest;

using CancelRoutine = std::function<void(IoRequest& request)>;

// The one lock that guards every request's cancel routine, cancel flag and completion.
SpinLock& CancelLock();

struct IoRequest {
  MajorFunction majorFunction = IRP_MJ_CREATE;
  // Carries a write's data and a device-control request's input in, and a read's data and a
  // device-control request's output out; at least as long as the larger of the two.
  std::vector<std::uint8_t> systemBuffer{};
  NTSTATUS status = STATUS_PENDING;
  // Octets transferred, or whatever count the major function gives it.
  std::size_t information = 0;

  // ---- parameters ----
  FileObject* file = nullptr;            // the handle the request came through (null: none)
  std::uint32_t length = 0;              // read and write: the octets asked for or given
  std::uint32_t ioControlCode = 0;       // device control: the control code
  std::uint32_t inputBufferLength = 0;   // device control: octets of input at the buffer's start
  std::uint32_t outputBufferLength = 0;  // device control: room for output
  std::uint32_t informationClass = 0;    // query and set information: the class asked for
  std::uint64_t id = 0;                  // the requester's own number for it

  // ---- completion ----
  // Records the outcome and calls onCompleted (which may free the request), the first time only;
  // later calls do nothing and return false.
  bool Complete(NTSTATUS completionStatus, std::size_t completionInformation = 0);
  bool IsCompleted() const;
  std::function<void(IoRequest& request)> onCompleted{};

  // ---- cancellation ----
  // Sets the cancel flag and calls the cancel routine when one is set (taken out first, so it
  // runs once). True when a routine was called. Does nothing to a completed request.
  bool Cancel();
  bool IsCancelled() const;
  // Installs `routine` (empty: none) and returns the one it replaces.
  CancelRoutine SetCancelRoutine(CancelRoutine routine);

  // Guarded by CancelLock(); use the functions above.
  CancelRoutine cancelRoutine_{};
  bool cancelled_ = false;
  bool completed_ = false;
};

}  // namespace nt
