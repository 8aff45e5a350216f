// Why a port's connection failed or its link was lost, in words for the user, from the reason
// the stack handed the port (ConFailed, Disconnection) or the port's own (kReasonRadioLost).
#pragma once

#include <string>

namespace driver {

// The cause of `reason` in words ("the device did not answer (page time-out): ..."); a reason
// that has no words of its own is given as its number.
std::string ConnectionCause(int reason);

}  // namespace driver
