// One stack on the emulated radio: an observed stack that connects to this test process's
// emulator.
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
  using ObservedStack::ObservedStack;
  // Opens the emulator's socket and starts the stack. Empty on success, otherwise why not.
  std::string Connect();
};
