// One stack on the emulated radio: an observed stack that connects to this test process's
// emulator. With QUENBY_CAPTURE set its packets go to a capture named after the running test
// and the stack's label (platform/host/packet_capture.h).
#pragma once

#include <string>

#include "driver/demo/observed_stack.h"

using demo::AddressText;
using demo::FailedCommand;
using demo::FoundDevice;
using demo::NameReport;
using demo::SameAddress;

class BtvirtStack : public demo::ObservedStack {
 public:
  BtvirtStack(nt::Dispatcher& dispatcher, const std::string& localName);
  // Opens the emulator's socket and starts the stack. Empty on success, otherwise why not.
  std::string Connect();
};
