// C99Dev: the control port COM99 (serial unit 98), through which the monitor talks to the
// driver. It has a device and a link but no device map entry, and no port key values to read.
#pragma once

#include "driver/ports/btcom_dev.h"

namespace driver {

inline constexpr unsigned kControlPortUnit = 98;

class C99Dev : public BTCOMDev {
 public:
  explicit C99Dev(DeviceContext context) : BTCOMDev(context, kControlPortUnit) {}
  nt::NTSTATUS InitFromRegistry(int /*deviceType*/) override { return nt::STATUS_SUCCESS; }

 protected:
  // It is connected from its open on, its writes complete as soon as they are taken, and the
  // RFCOMM commands of a serial port have nothing to go to.
  bool IsControlPort() const override { return true; }

  Names PortNames() const override;
};

}  // namespace driver
