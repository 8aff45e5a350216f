// BTCOMDev: a virtual serial port COM(n+1), device "\Device\BTSerial<n>", listed in the device
// map's SERIALCOMM key.
#pragma once

#include "driver/ports/rfcomm_dev.h"

namespace driver {

class BTCOMDev : public RFCommDev {
 public:
  BTCOMDev(DeviceContext context, unsigned unit) : RFCommDev(context, unit) {}
  int RFDeviceType() const override { return kSerialPortType; }
  u8 ComUnitNumber() const override { return static_cast<u8>(unit_ + 1); }

 protected:
  Names PortNames() const override;
};

}  // namespace driver
