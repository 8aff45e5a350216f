/*
 * Supplies the names with which RFCommDev::Create makes a parallel port's device object, device
 * map entry and symbolic link.
 */
#include "driver/ports/btlpt_dev.h"

namespace driver {

RFCommDev::Names BTLPTDev::PortNames() const {
  Names names;
  // Port names count from 1, devices from 0: unit 0 is LPT1 on Parallel0.
  const std::string port = "LPT" + std::to_string(unit_ + 1);
  names.device = "\\Device\\Parallel" + std::to_string(unit_);
  names.link = "\\DosDevices\\" + port;
  names.deviceMap = "PARALLEL PORTS";
  names.deviceMapValue = "Parallel" + std::to_string(unit_);
  names.portName = port;
  names.type = nt::FILE_DEVICE_PARALLEL_PORT;
  names.portsValue = port + ":";
  names.portsData = "";
  return names;
}

}  // namespace driver
