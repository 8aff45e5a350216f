// What the driver reads from a port key: the values a port needs, the optional ones, the remote
// device's address, the service class UUID, and which key names name a port at all.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/driver/config_fixture.h"

namespace driver_test {
namespace {

using ConfigPortKeyTest = ConfigTest;

// Each value differs from what WritePort puts in a fresh key (SCN 1, PSRMode 1, PSMode 0, PSM 3)
// or from zero, so a value that is skipped shows up as a wrong number.
TEST_F(ConfigPortKeyTest, ReadsEveryValueTheDriverUses) {
  WritePort(Folder::COMM, "4", 7);
  SetBytes(Folder::COMM, "4", "PSRMode", {2});
  SetBytes(Folder::COMM, "4", "PSMode", {1});
  // Multi-octet values are little-endian: 0x03, 0x10 must come back as 0x1003. The same order
  // makes the four Security octets 0x04030201.
  SetBytes(Folder::COMM, "4", "PSM", {0x03, 0x10});
  SetBytes(Folder::COMM, "4", "Security", {0x01, 0x02, 0x03, 0x04});
  SetBytes(Folder::COMM, "4", "DontSendRPN", {1});
  // 0x00002710 is 10000; read in the opposite order it would be 0x10270000.
  SetBytes(Folder::COMM, "4", "MinConnectionDuration", {0x10, 0x27, 0x00, 0x00});
  ASSERT_EQ(store_->SetString(PortKey(Folder::COMM, "4"), "ServiceName", "Serial Port"), registry::Status::Success);
  driver_->RunConfigurationPass();

  // FindDevice takes the port's identity, not the key's name. In the COMM folder the identity is
  // the unit plus one, so key "4" is device 5, COM5.
  const driver::RFCommDev* port = driver_->FindDevice(5);
  ASSERT_NE(port, nullptr) << AllReports();
  EXPECT_EQ(port->ServerChannel(), 7);
  EXPECT_EQ(port->PageScanRepetitionMode(), 2);
  EXPECT_EQ(port->PageScanMode(), 1);
  EXPECT_EQ(port->Psm(), 0x1003);
  EXPECT_EQ(port->Security(), 0x04030201u);
  EXPECT_EQ(port->DontSendRPN(), 1);
  EXPECT_EQ(port->MinConnectionDuration(), 10000u);
  EXPECT_EQ(port->ServiceName(), std::optional<std::string>("Serial Port"));
  // WritePort stores no BD_ADDR, and a port without a remote address is a server port.
  EXPECT_FALSE(port->IsClientPort());
}

// Each broken key is its own unit; the sound key COM1 must appear beside them all.
struct BrokenKey {
  const char* unit;
  const char* value;  // changed or removed
  Bytes bytes;        // empty: the value is removed
};

// Every key starts sound and is then given one fault, so the port's absence can only come from
// that fault. All keys are read in a single pass, which shows that a failing key does not stop the
// ones around it.
TEST_F(ConfigPortKeyTest, AKeyLackingARequiredValueFailsOnlyItsPort) {
  const BrokenKey broken[] = {
      {"1", "SCN", {}},        {"2", "PSRMode", {}},      {"3", "PSMode", {}},   {"4", "PSM", {}},
      {"5", "PSM", {3, 0, 0}}, {"6", "PSM", {3}},         {"7", "SCN", {1, 0}},  {"8", "PSRMode", {1, 0}},
      {"9", "PSMode", {0, 0}},
  };
  WritePort(Folder::COMM, "0");
  for (const BrokenKey& key : broken) {
    WritePort(Folder::COMM, key.unit);
    // Empty bytes mean removal here, so this table cannot express a value that is present with
    // zero octets. KeyFaultCase uses an optional for that.
    if (key.bytes.empty()) {
      RemoveValue(Folder::COMM, key.unit, key.value);
    } else {
      SetBytes(Folder::COMM, key.unit, key.value, key.bytes);
    }
  }
  WritePort(Folder::LPT, "0");
  RemoveValue(Folder::LPT, "0", "PSM");
  driver_->RunConfigurationPass();

  // Eleven keys were written, ten of them broken; COM1 alone remains.
  ASSERT_EQ(driver_->Devices().size(), 1u) << AllReports();
  EXPECT_NE(driver_->FindDevice(1), nullptr);
  for (const BrokenKey& key : broken) {
    const unsigned unit = static_cast<unsigned>(std::stoul(key.unit));
    const std::string port = "COM" + std::to_string(unit + 1);
    ExpectPortGone(Folder::COMM, unit);
    // The space after the number ends it, so that "COM1 " would not be found in a line about
    // COM10. Both words must stand in the same reported line.
    EXPECT_TRUE(Reported({port + " ", "not created"})) << AllReports();
  }
  ExpectPortGone(Folder::LPT, 0);
  EXPECT_TRUE(Reported({"LPT1 ", "not created"})) << AllReports();
  // The driver object's own list is counted as well, so a device object left behind by a failed
  // creation is noticed even if its name is not looked up.
  EXPECT_EQ(driver_->DriverObject().Devices().size(), 1u);
}

// What the report says of a key the port cannot use: which value, what was found (missing, or
// its type and length) and what is expected. Only the length counts, so a value of another type
// is reported by its length too.
struct KeyFaultCase {
  const char* value;
  // Used only when `stored` holds something; a removed value has no type.
  registry::ValueType type;
  std::optional<Bytes> stored;  // none: the value is removed
  const char* fault;            // what follows "COM<n> is not created: "
};

// A case's position in the table decides its port: case 0 is key "0" and COM1, case 12 is key "12"
// and COM13. The writing loop and the checking loop must therefore walk the table in the same
// order.
TEST_F(ConfigPortKeyTest, TheReportSaysWhatIsWrongWithAKeysRequiredValue) {
  using registry::ValueType;
  const KeyFaultCase cases[] = {
      {"SCN", ValueType::Binary, std::nullopt,
       "its key lacks the value SCN (binary, 1 octet: the RFCOMM server channel)"},
      {"PSRMode", ValueType::Binary, std::nullopt,
       "its key lacks the value PSRMode (binary, 1 octet: the remote device's page scan repetition mode)"},
      {"PSMode", ValueType::Binary, std::nullopt,
       "its key lacks the value PSMode (binary, 1 octet: the remote device's page scan mode)"},
      {"PSM", ValueType::Binary, std::nullopt,
       "its key lacks the value PSM (binary, 2 octets, little-endian: the L2CAP PSM of the service)"},
      {"SCN", ValueType::Binary, Bytes{}, "its key's value SCN is binary of 0 octets, expected binary of 1 octet"},
      {"SCN", ValueType::Binary, Bytes{1, 0}, "its key's value SCN is binary of 2 octets, expected binary of 1 octet"},
      {"PSRMode", ValueType::Binary, Bytes{1, 0},
       "its key's value PSRMode is binary of 2 octets, expected binary of 1 octet"},
      {"PSMode", ValueType::Binary, Bytes{0, 0, 0},
       "its key's value PSMode is binary of 3 octets, expected binary of 1 octet"},
      {"PSM", ValueType::Binary, Bytes{3},
       "its key's value PSM is binary of 1 octet, expected binary of 2 octets (little-endian)"},
      {"PSM", ValueType::Binary, Bytes{3, 0, 0},
       "its key's value PSM is binary of 3 octets, expected binary of 2 octets (little-endian)"},
      {"PSM", ValueType::Dword, Bytes{3, 0, 0, 0},
       "its key's value PSM is a number (REG_DWORD) of 4 octets, expected binary of 2 octets (little-endian)"},
      {"SCN", ValueType::String, Bytes{'1', 0},
       "its key's value SCN is a string (REG_SZ) of 2 octets, expected binary of 1 octet"},
      {"PSMode", ValueType::MultiString, Bytes{'0', 0, 0},
       "its key's value PSMode is a list of strings (REG_MULTI_SZ) of 3 octets, expected binary of 1 octet"},
  };
  unsigned unit = 0;
  for (const KeyFaultCase& c : cases) {
    const std::string name = std::to_string(unit++);
    WritePort(Folder::COMM, name);
    if (c.stored) {
      // This replaces the sound value with raw octets of the given type. An engaged but empty
      // Bytes{} stores a value of 0 octets, which is reported differently from a value that is not
      // there.
      ASSERT_EQ(store_->SetValue(PortKey(Folder::COMM, name), c.value, c.type, *c.stored), registry::Status::Success);
    } else {
      RemoveValue(Folder::COMM, name, c.value);
    }
  }
  // Two faults in one key: the first value read is the one reported.
  const std::string both = std::to_string(unit);
  // After the loop `unit` equals the number of cases, so this key is the next free one: unit 13,
  // COM14.
  WritePort(Folder::COMM, both);
  RemoveValue(Folder::COMM, both, "PSRMode");
  SetBytes(Folder::COMM, both, "PSM", {3});
  driver_->RunConfigurationPass();

  // No sound key is written in this test, so a single device here means a faulty key was accepted.
  ASSERT_TRUE(driver_->Devices().empty()) << AllReports();
  unit = 0;
  for (const KeyFaultCase& c : cases) {
    const std::string line = "COM" + std::to_string(++unit) + " is not created: " + c.fault;
    // The whole line is compared, unlike in Reported, so extra text before or after the message
    // fails the case too.
    EXPECT_NE(std::find(reports_.begin(), reports_.end(), line), reports_.end()) << line << "\n" << AllReports();
  }
  // The checking loop has left `unit` at 13 again, hence COM14. PSRMode must be named although PSM
  // is also wrong, which fixes the order in which the values are read.
  EXPECT_TRUE(Reported({"COM" + std::to_string(unit + 1) + " is not created: its key lacks the value PSRMode "}))
      << AllReports();
}

// A port whose key became unusable keeps what it had, and the report says why.
TEST_F(ConfigPortKeyTest, AKeyThatBecameUnusableIsReportedAndThePortKeepsItsSettings) {
  WritePort(Folder::COMM, "0");
  driver_->RunConfigurationPass();
  driver::RFCommDev* port = driver_->FindDevice(1);
  ASSERT_NE(port, nullptr) << AllReports();
  // One octet where two are needed. Were it accepted as a short number, the PSM would become 5
  // instead of staying 3.
  SetBytes(Folder::COMM, "0", "PSM", {0x05});
  driver_->ReenumeratePorts();
  // The same object must survive the second reading: a port deleted and made anew would lose its
  // settings.
  ASSERT_EQ(driver_->FindDevice(1), port);
  EXPECT_EQ(port->Psm(), 3);
  EXPECT_TRUE(Reported({"COM1 keeps its settings: its key's value PSM is binary of 1 octet, expected binary of 2 "
                        "octets (little-endian)"}))
      << AllReports();
}

// Two situations are covered: a wrong length when the port is first created, which leaves zero,
// and a wrong length on a later reading, which leaves the last accepted value. In neither case
// does the port itself fail, unlike with the required values.
TEST_F(ConfigPortKeyTest, OptionalValuesOfAWrongLengthAreIgnored) {
  WritePort(Folder::COMM, "0");
  SetBytes(Folder::COMM, "0", "Security", {0x03, 0x00, 0x00});
  SetBytes(Folder::COMM, "0", "DontSendRPN", {0x01, 0x00});
  // The first four octets alone would read as 10000, so the zero expected below shows that a
  // longer value is not cut down to fit.
  SetBytes(Folder::COMM, "0", "MinConnectionDuration", {0x10, 0x27, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
  driver_->RunConfigurationPass();
  driver::RFCommDev* port = driver_->FindDevice(1);
  ASSERT_NE(port, nullptr) << AllReports();
  EXPECT_EQ(port->Security(), 0u);
  EXPECT_EQ(port->DontSendRPN(), 0);
  EXPECT_EQ(port->MinConnectionDuration(), 0u);

  // Read again, a value of the wrong length leaves what the port had.
  SetBytes(Folder::COMM, "0", "Security", {0x02, 0x00, 0x00, 0x00});
  SetBytes(Folder::COMM, "0", "DontSendRPN", {0x01});
  SetBytes(Folder::COMM, "0", "MinConnectionDuration", {0x05, 0x00, 0x00, 0x00});
  // This pass accepts 2, 1 and 5. They are not zero, so that keeping them can be told apart from
  // falling back to the initial values.
  driver_->ReenumeratePorts();
  SetBytes(Folder::COMM, "0", "Security", {0x01});
  // The value is present with zero octets, not removed.
  SetBytes(Folder::COMM, "0", "DontSendRPN", {});
  SetBytes(Folder::COMM, "0", "MinConnectionDuration", {0x07, 0x00});
  driver_->ReenumeratePorts();
  ASSERT_EQ(driver_->FindDevice(1), port);
  EXPECT_EQ(port->Security(), 2u);
  EXPECT_EQ(port->DontSendRPN(), 1);
  EXPECT_EQ(port->MinConnectionDuration(), 5u);
}

struct AddressCase {
  const char* unit;
  std::optional<Bytes> stored;  // none: no BD_ADDR value
  bool client;
};

// An address counts only if it has exactly six octets and they are not all 0xFF. Unit 5 differs
// from the all-ones address in its last octet alone and is still a client port; units 2 and 3 are
// one octet too short and too long.
TEST_F(ConfigPortKeyTest, ARealAddressMakesAClientPortAndAnyOtherAServerPort) {
  const AddressCase cases[] = {
      {"0", std::nullopt, false},
      {"1", Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, false},
      {"2", Bytes{0x00, 0x11, 0x22, 0x33, 0x44}, false},
      {"3", Bytes{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66}, false},
      {"4", Bytes{0x00, 0x11, 0x22, 0x33, 0x44, 0x55}, true},
      {"5", Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}, true},
  };
  for (const AddressCase& c : cases) {
    WritePort(Folder::COMM, c.unit);
    if (c.stored) SetBytes(Folder::COMM, c.unit, "BD_ADDR", *c.stored);
  }
  driver_->RunConfigurationPass();
  for (const AddressCase& c : cases) {
    SCOPED_TRACE(c.unit);
    const driver::RFCommDev* port = driver_->FindDevice(static_cast<u8>(std::stoul(c.unit) + 1));
    ASSERT_NE(port, nullptr) << AllReports();
    EXPECT_EQ(port->IsClientPort(), c.client);
  }
  // Stored as displayed, most significant octet first; kept least significant first.
  const BD_ADDR& peer = driver_->FindDevice(5)->PeerAddress();
  // Key "4" holds 00 11 22 33 44 55, so octet[0] is the last stored one, 0x55.
  const std::uint8_t expected[6] = {0x55, 0x44, 0x33, 0x22, 0x11, 0x00};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(peer.octet[i], expected[i]) << "octet " << i;
}

// The change goes one way: a server port can turn into a client port on a later reading, but a
// client port does not turn back.
TEST_F(ConfigPortKeyTest, AClientPortStaysOneWhenItsKeyIsReadAgain) {
  WritePort(Folder::COMM, "0");
  SetBytes(Folder::COMM, "0", "BD_ADDR", {0x00, 0x11, 0x22, 0x33, 0x44, 0x55});
  driver_->RunConfigurationPass();
  driver::RFCommDev* port = driver_->FindDevice(1);
  ASSERT_NE(port, nullptr) << AllReports();
  ASSERT_TRUE(port->IsClientPort());

  // In a new key this address would make a server port. Here, and after the value is removed
  // altogether, the port must keep the address it already has.
  SetBytes(Folder::COMM, "0", "BD_ADDR", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
  driver_->ReenumeratePorts();
  RemoveValue(Folder::COMM, "0", "BD_ADDR");
  driver_->ReenumeratePorts();
  ASSERT_EQ(driver_->FindDevice(1), port);
  EXPECT_TRUE(port->IsClientPort());
  EXPECT_EQ(port->PeerAddress().octet[0], 0x55);
  EXPECT_EQ(port->PeerAddress().octet[5], 0x00);

  // A server port becomes a client port when its key gains an address.
  WritePort(Folder::COMM, "1");
  driver_->ReenumeratePorts();
  driver::RFCommDev* server = driver_->FindDevice(2);
  ASSERT_NE(server, nullptr);
  ASSERT_FALSE(server->IsClientPort());
  SetBytes(Folder::COMM, "1", "BD_ADDR", {0x00, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E});
  driver_->ReenumeratePorts();
  // `server` is not looked up again, so the driver has to update the existing device in place.
  EXPECT_TRUE(server->IsClientPort());
  EXPECT_EQ(server->PeerAddress().octet[0], 0x0E);
}

TEST_F(ConfigPortKeyTest, TheUuidIsKeptWithAnyLengthAndGivenOutOnlyWhole) {
  const Bytes whole = ServiceClassUuid(0x1101);
  const Bytes shorter(whole.begin(), whole.begin() + 5);
  // Parentheses matter: this is seventeen octets of 0x42, while braces would make a vector of two
  // octets.
  Bytes longer(17, 0x42);
  WritePort(Folder::COMM, "0");
  SetBytes(Folder::COMM, "0", "UUID", whole);
  WritePort(Folder::COMM, "1");
  SetBytes(Folder::COMM, "1", "UUID", shorter);
  WritePort(Folder::COMM, "2");
  SetBytes(Folder::COMM, "2", "UUID", longer);
  WritePort(Folder::COMM, "3");
  WritePort(Folder::LPT, "0");
  SetBytes(Folder::LPT, "0", "UUID", ServiceClassUuid(0x1123));
  driver_->RunConfigurationPass();
  ASSERT_EQ(driver_->Devices().size(), 5u) << AllReports();

  EXPECT_EQ(driver_->FindDevice(1)->Uuid(), whole);
  EXPECT_EQ(driver_->FindDevice(2)->Uuid(), shorter);
  EXPECT_EQ(driver_->FindDevice(3)->Uuid(), longer);
  EXPECT_TRUE(driver_->FindDevice(4)->Uuid().empty());

  // GetUUIDForDev takes the folder's type and the unit as the key names it, counted from zero, so
  // unit 0 here is the port FindDevice knows as 1.
  const auto uuid = driver_->GetUUIDForDev(driver::kSerialPortType, 0);
  ASSERT_TRUE(uuid.has_value());
  EXPECT_EQ(Bytes(uuid->begin(), uuid->end()), whole);
  EXPECT_EQ(driver_->GetUUIDForDev(driver::kSerialPortType, 1), std::nullopt);
  // The 17-octet value is withheld, not cut to its first sixteen octets.
  EXPECT_EQ(driver_->GetUUIDForDev(driver::kSerialPortType, 2), std::nullopt);
  EXPECT_EQ(driver_->GetUUIDForDev(driver::kSerialPortType, 3), std::nullopt);
  EXPECT_EQ(driver_->GetUUIDForDev(driver::kSerialPortType, 50), std::nullopt);  // no key
  // The LPT folder is its own: unit 0 there is not COM1.
  const auto printer = driver_->GetUUIDForDev(driver::kParallelPortType, 0);
  ASSERT_TRUE(printer.has_value());
  EXPECT_EQ(Bytes(printer->begin(), printer->end()), ServiceClassUuid(0x1123));
}

// The refused service classes are 0x1125, 0x1126 and 0x1127; 0x1128, just past them, still gets
// its port. The rule applies to the LPT folder only.
TEST_F(ConfigPortKeyTest, HardCopyServicesGetNoParallelPort) {
  struct Case {
    const char* unit;
    Bytes uuid;
    bool device;
  };
  const Bytes hardCopy = ServiceClassUuid(0x1126);
  // Fifteen octets still contain the short form 0x1126 in the third and fourth place. The port is
  // created all the same, so a UUID that is not whole is not taken for a hard-copy service.
  const Bytes shortHardCopy(hardCopy.begin(), hardCopy.begin() + 15);
  const Case cases[] = {
      {"0", ServiceClassUuid(0x1125), false}, {"1", hardCopy, false},
      {"2", ServiceClassUuid(0x1127), false}, {"3", ServiceClassUuid(0x1101), true},
      {"4", ServiceClassUuid(0x1128), true},  {"5", shortHardCopy, true},
  };
  for (const Case& c : cases) {
    WritePort(Folder::LPT, c.unit);
    SetBytes(Folder::LPT, c.unit, "UUID", c.uuid);
  }
  // A serial port of a hard-copy service is an ordinary port.
  WritePort(Folder::COMM, "0");
  SetBytes(Folder::COMM, "0", "UUID", ServiceClassUuid(0x1126));
  driver_->RunConfigurationPass();

  EXPECT_NE(driver_->FindDevice(1), nullptr);
  for (const Case& c : cases) {
    const unsigned unit = static_cast<unsigned>(std::stoul(c.unit));
    const std::string port = "LPT" + std::to_string(unit + 1);
    if (c.device) {
      EXPECT_NE(Lookup("\\DosDevices\\" + port), nullptr) << port;
    } else {
      ExpectPortGone(Folder::LPT, unit);
      EXPECT_TRUE(Reported({port + " ", "hard-copy"})) << AllReports();
    }
  }
}

// Units run from 0 to 98 in COMM and from 0 to 126 in LPT, written in decimal without sign, spaces
// or leading zeros. LPT identities are the unit plus 129, so 126 gives 255, the largest that fits
// in the u8 FindDevice takes.
TEST_F(ConfigPortKeyTest, OnlyPlainUnitNumbersInRangeNameAPort) {
  // 4294967297 is 2^32 + 1: a conversion that wrapped at 32 bits would take it for unit 1 and
  // create COM2.
  const char* const badComm[] = {"x", "07", "00", "-1", " 5", "5 ", "+5", "1e1", "0x1", "99", "100", "4294967297"};
  const char* const badLpt[] = {"127", "255", "007"};
  // The misnamed keys get all the required values, so nothing but the name can be the reason for
  // refusing them.
  for (const char* name : badComm) WritePort(Folder::COMM, name);
  for (const char* name : badLpt) WritePort(Folder::LPT, name);
  WritePort(Folder::COMM, "0");
  WritePort(Folder::COMM, "7");
  WritePort(Folder::LPT, "126");
  driver_->RunConfigurationPass();

  std::vector<unsigned> identities;
  for (const driver::RFCommDev* port : driver_->Devices()) identities.push_back(port->ComUnitNumber());
  // Sorting keeps the check independent of the order in which Devices() lists the ports. Keys "0"
  // and "7" become 1 and 8, and LPT "126" becomes 255.
  std::sort(identities.begin(), identities.end());
  EXPECT_EQ(identities, (std::vector<unsigned>{1, 8, 255})) << AllReports();
  for (const char* name : badComm) {
    // The report is looked up by the key's path, because a key with such a name has no port name
    // to go by.
    EXPECT_TRUE(Reported({std::string("\\Devices\\COMM\\") + name + " ", "no device"})) << name << "\n" << AllReports();
  }
  for (const char* name : badLpt) {
    EXPECT_TRUE(Reported({std::string("\\Devices\\LPT\\") + name + " ", "no device"})) << name << "\n" << AllReports();
  }
}

}  // namespace
}  // namespace driver_test
