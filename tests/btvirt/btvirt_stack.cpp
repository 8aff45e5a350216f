#include "tests/btvirt/btvirt_stack.h"

#include "tests/support/btvirt_emulator.h"

std::string BtvirtStack::Connect() { return ObservedStack::Connect(BtvirtEmulator::Endpoint()); }
