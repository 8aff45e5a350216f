// BTLPTDev: a virtual parallel (printer) port LPT(n+1), device "\Device\Parallel<n>", listed in
// the device map's PARALLEL PORTS key. Its identity is n+129.
#pragma once

#include "driver/ports/rfcomm_dev.h"

namespace driver {

class BTLPTDev : public RFCommDev {
 public:
  BTLPTDev(DeviceContext context, unsigned unit) : RFCommDev(context, unit) {}
  int RFDeviceType() const override { return kParallelPortType; }
  u8 ComUnitNumber() const override { return static_cast<u8>(unit_ + 129); }

 protected:
  Names PortNames() const override;
};

}  // namespace driver
