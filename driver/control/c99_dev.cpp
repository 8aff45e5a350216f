/*
 * Drops the device map and port value names that BTCOMDev supplies.
 */
#include "driver/control/c99_dev.h"

namespace driver {

RFCommDev::Names C99Dev::PortNames() const {
  Names names = BTCOMDev::PortNames();
  names.deviceMap.clear();
  names.portsValue.clear();
  return names;
}

}  // namespace driver
