/*
 * Follows the path from an NT device name to an open serial line: the name gives a COM number, the
 * number selects a registry key, and the key's values give an endpoint and a baud rate, which
 * OpenByName then opens. The first two tests check the parsing of names and endpoints alone, and
 * the rest work on the registry store that the fixture supplies. Failures are checked by status
 * and by the reason text, since the reason has to name what was wrong.
 */
#include "platform/nt/lower_port_map.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <string>

#include "platform/nt/dispatcher.h"
#include "platform/nt/lower_serial_port.h"
#include "platform/nt/registry_nt_status.h"
#include "platform/nt/socket_path.h"
#include "platform/registry/store.h"
#include "tests/platform/serial_peer.h"
#include "tests/registry/temp_store.h"

namespace {

// The result 0 means that the name selects no port. Case is ignored, but the number must lie
// between 1 and 255 and be written plainly: no leading zero, no sign, nothing after it. A number
// far too large, such as 1000000000003, also gives 0.
TEST(LowerPortName, OnlyDosDeviceComNamesSelectAPort) {
  const struct {
    const char* name;
    unsigned number;
  } cases[] = {
      {"\\DosDevices\\COM3", 3},        {"\\dosdevices\\com12", 12},     {"\\DosDevices\\COM255", 255},
      {"\\DosDevices\\COM256", 0},      {"\\DosDevices\\COM0", 0},       {"\\DosDevices\\COM03", 0},
      {"\\DosDevices\\COM", 0},         {"COM3", 0},                     {"\\DosDevices\\COM3 ", 0},
      {"\\DosDevices\\COM+3", 0},       {"\\DosDevices\\COM3\\..\\x", 0}, {"\\DosDevices\\LPT1", 0},
      {"\\Device\\Serial0", 0},         {"\\DosDevices\\COM1000000000003", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(nt::ComNumberOfNtName(c.name), c.number) << c.name;
}

// The text alone is judged, not whether the endpoint exists. Paths must be absolute, also after
// unix:, and hold no . or .. component, even one that stays inside /dev as /dev/./ttyS0 does. A
// tcp port must be all digits.
TEST(LowerPortName, OnlyPlainEndpointsAreAccepted) {
  const struct {
    const char* endpoint;
    bool accepted;
  } cases[] = {
      {"/dev/ttyS0", true},        {"/dev/pts/3", true},         {"unix:/tmp/bt-server-bredr", true},
      {"tcp:radio.local:4000", true}, {"tcp:[::1]:4000", true},
      {"dev/ttyS0", false},        {"/dev/../etc/passwd", false}, {"/dev/./ttyS0", false},
      {"/dev/tty\nS0", false},     {"unix:relative/socket", false}, {"unix:/tmp/../run/x", false},
      {"tcp:host:http", false},    {"tcp:host:80;reboot", false}, {"$(reboot)", false},
      {"|/bin/sh", false},         {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(nt::IsAcceptableEndpoint(c.endpoint), c.accepted) << c.endpoint;
}

// What a name comes to: its status, and a word the reason must hold.
struct NameOutcome {
  const char* name;
  nt::NTSTATUS status;
  // Looked for as a substring, so the rest of the wording may change without breaking a test.
  const char* reasonMentions;
};

class LowerPortMapTest : public registry_test::TempStoreTest {
 protected:
  // Gives direct access to a port's key, so that tests can store values that MapLowerPort would
  // not write. The check is an EXPECT because an ASSERT cannot be used in a function that returns
  // a value.
  registry::KeyPath PortKey(const std::string& com) {
    registry::KeyPath path;
    EXPECT_EQ(registry::ParseNtPath(std::string(nt::kLowerPortsKey) + "\\" + com, path), registry::Status::Success);
    return path;
  }
};

TEST_F(LowerPortMapTest, AMappedNameGivesItsEndpointAndRate) {
  ASSERT_EQ(nt::MapLowerPort(*store_, 3, "unix:/tmp/bt-server-bredr"), registry::Status::Success);
  ASSERT_EQ(nt::MapLowerPort(*store_, 7, "/dev/ttyUSB0", 57600), registry::Status::Success);
  nt::LowerPortTarget target;
  std::string reason;
  ASSERT_EQ(nt::LookUpLowerPort(*store_, "\\DosDevices\\COM3", target, reason), nt::STATUS_SUCCESS) << reason;
  EXPECT_EQ(target.endpoint, "unix:/tmp/bt-server-bredr");
  EXPECT_EQ(target.settings.baudRate, 115200u);
  ASSERT_EQ(nt::LookUpLowerPort(*store_, "\\DosDevices\\COM7", target, reason), nt::STATUS_SUCCESS) << reason;
  EXPECT_EQ(target.endpoint, "/dev/ttyUSB0");
  EXPECT_EQ(target.settings.baudRate, 57600u);
  // Written by hand without a rate, as an administrator might: the default rate.
  ASSERT_EQ(store_->CreateKey(PortKey("COM9")), registry::Status::Success);
  ASSERT_EQ(store_->SetString(PortKey("COM9"), "Endpoint", "tcp:127.0.0.1:4000"), registry::Status::Success);
  ASSERT_EQ(nt::LookUpLowerPort(*store_, "\\DosDevices\\COM9", target, reason), nt::STATUS_SUCCESS) << reason;
  // The target still held 57600 from COM7, so the lookup has to write the default and not just
  // leave the rate as it was.
  EXPECT_EQ(target.settings.baudRate, nt::kDefaultLowerPortBaudRate);
}

TEST_F(LowerPortMapTest, WhatCannotBeMappedFailsWithAReason) {
  // Written straight to the store, past the checks in MapLowerPort, to show that a lookup checks
  // what it reads again.
  ASSERT_EQ(store_->CreateKey(PortKey("COM4")), registry::Status::Success);
  ASSERT_EQ(store_->SetString(PortKey("COM4"), "Endpoint", "/dev/../etc/passwd"), registry::Status::Success);
  ASSERT_EQ(store_->CreateKey(PortKey("COM5")), registry::Status::Success);
  // A number where a string belongs, hence the type mismatch expected for COM5.
  ASSERT_EQ(store_->SetDword(PortKey("COM5"), "Endpoint", 1), registry::Status::Success);
  // The mapping starts out valid and only its rate is then spoilt, so the failure can come from
  // nothing but BaudRate.
  ASSERT_EQ(nt::MapLowerPort(*store_, 6, "/dev/ttyS0"), registry::Status::Success);
  ASSERT_EQ(store_->SetDword(PortKey("COM6"), "BaudRate", 0), registry::Status::Success);
  const NameOutcome cases[] = {
      {"\\DosDevices\\COM3", nt::STATUS_OBJECT_NAME_NOT_FOUND, "LowerPorts\\COM3"},
      {"\\DosDevices\\COM4", nt::STATUS_OBJECT_NAME_INVALID, "Endpoint"},
      {"\\DosDevices\\COM5", nt::STATUS_OBJECT_TYPE_MISMATCH, "Endpoint"},
      {"\\DosDevices\\COM6", nt::STATUS_INVALID_PARAMETER, "BaudRate"},
      {"\\DosDevices\\COM0", nt::STATUS_OBJECT_NAME_INVALID, "COM0"},
      {"\\Device\\Serial0", nt::STATUS_OBJECT_NAME_INVALID, "Serial0"},
  };
  for (const auto& c : cases) {
    nt::LowerPortTarget target;
    std::string reason;
    EXPECT_EQ(nt::LookUpLowerPort(*store_, c.name, target, reason), c.status) << c.name;
    EXPECT_NE(reason.find(c.reasonMentions), std::string::npos) << c.name << ": " << reason;
    // A failed lookup leaves the endpoint empty even for COM6, whose stored endpoint is good; a
    // caller never sees a half-filled target.
    EXPECT_TRUE(target.endpoint.empty()) << c.name;
  }
}

// 0 and 256 lie just outside the range of port numbers; the other two calls have a good number but
// a relative path or a zero rate.
TEST_F(LowerPortMapTest, OnlySafeMappingsAreWritten) {
  EXPECT_EQ(nt::MapLowerPort(*store_, 0, "/dev/ttyS0"), registry::Status::InvalidParameter);
  EXPECT_EQ(nt::MapLowerPort(*store_, 256, "/dev/ttyS0"), registry::Status::InvalidParameter);
  EXPECT_EQ(nt::MapLowerPort(*store_, 3, "ttyS0"), registry::Status::InvalidParameter);
  EXPECT_EQ(nt::MapLowerPort(*store_, 3, "/dev/ttyS0", 0), registry::Status::InvalidParameter);
  std::string endpoint;
  // The two refused calls for COM3 must have left no endpoint behind in the store.
  EXPECT_EQ(store_->GetString(PortKey("COM3"), "Endpoint", endpoint), registry::Status::NotFound);
}

// Opening by name reaches the mapped device itself, at the mapped rate.
TEST_F(LowerPortMapTest, OpenByNameOpensTheMappedPtyAtItsRate) {
  // The dispatcher is not started here: opening a port does not depend on it running.
  nt::Dispatcher dispatcher;
  auto peer = testpeer::MakePeer(testpeer::Kind::Pty);
  ASSERT_EQ(nt::MapLowerPort(*store_, 3, peer->Endpoint(), 57600), registry::Status::Success);
  nt::LowerSerialPort port(dispatcher);
  std::string reason;
  ASSERT_EQ(port.OpenByName(*store_, "\\DosDevices\\COM3", &reason), nt::STATUS_SUCCESS) << reason;
  EXPECT_TRUE(port.IsOpen());
  // Line settings belong to the terminal, not to a descriptor, so a second descriptor shows what
  // the port has set. O_NOCTTY keeps the pty from becoming the test's controlling terminal.
  const int fd = ::open(peer->Endpoint().c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(fd, 0);
  termios tio{};
  ASSERT_EQ(::tcgetattr(fd, &tio), 0);
  ::close(fd);
  // 57600 differs from the default rate, so a match shows that the mapped rate was applied.
  EXPECT_EQ(::cfgetospeed(&tio), static_cast<speed_t>(B57600));
}

// A name without a mapping gives STATUS_OBJECT_NAME_NOT_FOUND, while a mapping whose endpoint is
// absent gives STATUS_NO_SUCH_DEVICE with that endpoint in the reason.
TEST_F(LowerPortMapTest, OpenByNameTellsAMissingMappingFromAMissingEndpoint) {
  ASSERT_EQ(nt::MapLowerPort(*store_, 4, "/nonexistent/ttyQ0"), registry::Status::Success);
  ASSERT_EQ(nt::MapLowerPort(*store_, 5, "unix:/nonexistent/socket"), registry::Status::Success);
  const NameOutcome cases[] = {
      {"\\DosDevices\\COM3", nt::STATUS_OBJECT_NAME_NOT_FOUND, "no endpoint"},
      {"\\DosDevices\\COM4", nt::STATUS_NO_SUCH_DEVICE, "/nonexistent/ttyQ0"},
      {"\\DosDevices\\COM5", nt::STATUS_NO_SUCH_DEVICE, "unix:/nonexistent/socket"},
  };
  nt::Dispatcher dispatcher;
  // One port serves all three cases, so a failed open must also leave it fit for the next attempt.
  nt::LowerSerialPort port(dispatcher);
  for (const auto& c : cases) {
    std::string reason;
    EXPECT_EQ(port.OpenByName(*store_, c.name, &reason), c.status) << c.name;
    EXPECT_NE(reason.find(c.reasonMentions), std::string::npos) << c.name << ": " << reason;
    EXPECT_FALSE(port.IsOpen()) << c.name;
  }
}

// A socket path that no socket address holds fails the open with the path and the limit named,
// never with an exception out of the socket layer.
TEST_F(LowerPortMapTest, OpenByNameRefusesASocketPathTooLongForAnAddress) {
  // The x's alone fill the limit and /tmp/ adds 5 octets, so the path has 112 where 107 fit. The
  // unix: prefix is not part of the path.
  const std::string endpoint = "unix:/tmp/" + std::string(nt::kMaxSocketPathLength, 'x');
  // The mapping is accepted, since the length only matters when the socket is opened.
  ASSERT_EQ(nt::MapLowerPort(*store_, 6, endpoint), registry::Status::Success);
  nt::Dispatcher dispatcher;
  nt::LowerSerialPort port(dispatcher);
  std::string reason;
  EXPECT_FALSE(nt::NT_SUCCESS(port.OpenByName(*store_, "\\DosDevices\\COM6", &reason)));
  EXPECT_FALSE(port.IsOpen());
  EXPECT_EQ(reason, "cannot open " + endpoint +
                        " for \\DosDevices\\COM6: the socket path is longer than the 107 octets a Unix socket "
                        "address holds");
}

}  // namespace
