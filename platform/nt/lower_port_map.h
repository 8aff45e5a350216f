// Which endpoint stands for a serial port the driver opens by its NT name. The driver opens
// "\DosDevices\COM" + n; the registry store maps that name, and nothing else, to one endpoint
// of endpoint.h:
//
//   \Registry\Machine\System\CurrentControlSet\Services\Quenby\Parameters\LowerPorts\COM<n>
//     Endpoint   REG_SZ     "/dev/ttyUSB0", "unix:/tmp/bt-server-bredr" or "tcp:host:port"
//     BaudRate   REG_DWORD  the rate a tty is set to; 115200 when absent (ignored by sockets)
//     SettleTime REG_DWORD  milliseconds the driver lets the radio settle after preparing its
//                           line, before the stack starts; the driver's own 2 s when absent
//                           (a module on a serial line may need them; an emulator does not)
//
// The NT name is taken apart strictly (the prefix without regard to case, n in decimal from 1
// to 255, no leading zeros), so a name only ever selects one such key. The value is only ever
// opened as an endpoint, never handed to a shell; a device or socket path must be absolute and
// free of "." and ".." steps and control characters.
#pragma once

#include <string>
#include <string_view>
#include <system_error>

#include "platform/nt/nt_status.h"
#include "platform/nt/serial_line.h"
#include "platform/registry/registry_status.h"

namespace registry {
class Store;
}

namespace nt {

inline constexpr char kLowerPortsKey[] =
    "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Quenby\\Parameters\\LowerPorts";
inline constexpr char kLowerPortEndpointValue[] = "Endpoint";
inline constexpr char kLowerPortBaudRateValue[] = "BaudRate";
inline constexpr char kLowerPortSettleTimeValue[] = "SettleTime";
inline constexpr unsigned kDefaultLowerPortBaudRate = 115200;
inline constexpr unsigned kHighestComNumber = 255;

struct LowerPortTarget {
  std::string endpoint;
  SerialLineSettings settings;
};

// n of "\DosDevices\COM<n>"; 0 for a name of any other form.
unsigned ComNumberOfNtName(std::string_view ntName);

// True when `endpoint` names an endpoint in the safe form described above.
bool IsAcceptableEndpoint(const std::string& endpoint);

// Finds the endpoint mapped to `ntName`. STATUS_OBJECT_NAME_INVALID for a name of another form
// or an endpoint not in the safe form, STATUS_OBJECT_NAME_NOT_FOUND when none is mapped,
// STATUS_INVALID_PARAMETER for a rate of 0, and the status of registry_nt_status.h when a value
// cannot be read (one of another type, an unreadable store); `reason` says which and why.
NTSTATUS LookUpLowerPort(registry::Store& store, std::string_view ntName, LowerPortTarget& target,
                         std::string& reason);

// Maps COM<comNumber> to `endpoint` (with its rate for ttys). InvalidParameter for a port
// number out of range, an endpoint not in the safe form, or a rate of 0.
registry::Status MapLowerPort(registry::Store& store, unsigned comNumber, const std::string& endpoint,
                              unsigned baudRate = kDefaultLowerPortBaudRate);

// The NT status for a failure to open a mapped endpoint: STATUS_NO_SUCH_DEVICE when it is not
// there (no such device or socket, nobody listening, unknown host), STATUS_ACCESS_DENIED,
// STATUS_DEVICE_BUSY, otherwise STATUS_UNSUCCESSFUL.
NTSTATUS StatusOfOpenError(const std::error_code& error);

}  // namespace nt
