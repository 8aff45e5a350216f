#include "driver/ports/btcom_dev.h"

namespace driver {

RFCommDev::Names BTCOMDev::PortNames() const {
  Names names;
  const std::string port = "COM" + std::to_string(unit_ + 1);
  names.device = "\\Device\\BTSerial" + std::to_string(unit_);
  names.link = "\\DosDevices\\" + port;
  names.deviceMap = "SERIALCOMM";
  names.deviceMapValue = names.device;
  names.portName = port;
  names.type = nt::FILE_DEVICE_SERIAL_PORT;
  names.portsValue = port + ":";
  names.portsData = "128000,n,8,1";
  return names;
}

}  // namespace driver
