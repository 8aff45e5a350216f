// The port devices' questions about the radio, answered by the driver's stack: whether it runs,
// and the controller's own address.
#include "driver/ports/stack_port_calls.h"
#include "stack/hci/hci_events.h"
#include "stack/stack_instance.h"

namespace driver {

// The stack runs from start-up until its shutdown (the radio closed or lost); outside that time
// its tables are empty and a connection asked for would never be answered.
bool StackPortCalls::Running() { return HaveCurrentStack() && Frame().StackInitialized; }

bool StackPortCalls::LocalAddress(BD_ADDR& address) { return HcGetLocalBD_ADDR(&address); }

}  // namespace driver
