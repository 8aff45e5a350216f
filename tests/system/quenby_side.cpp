/*
 * Prepares a store for one quenby process, starts the process on it and follows its progress
 * through what it writes to standard error. Configure comes before Launch or Start, because the
 * store it fills is the one named on quenby's command line. Waiting means polling the report for a
 * piece of text, and the controller's address is parsed from that same report, so these depend on
 * the wording quenby prints.
 */
#include "tests/system/quenby_side.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <sstream>
#include <thread>

#include "platform/nt/lower_port_map.h"
#include "platform/registry/store.h"
#include "tests/driver/driver_store_setup.h"
#include "tests/support/btvirt_emulator.h"

namespace system_test {

namespace {

using namespace std::chrono_literals;

// Keeps a broken program from hanging a test; nothing here takes nearly as long when it works.
constexpr auto kLoadBound = 20s;

// The serial port service, in the 128-bit form of the base UUID.
const std::vector<std::uint8_t> kSerialPortUuid = {0x00, 0x00, 0x11, 0x01, 0x00, 0x00, 0x10, 0x00,
                                                   0x80, 0x00, 0x00, 0x80, 0x5F, 0x9B, 0x34, 0xFB};

}  // namespace

const std::string& QuenbyProgram() {
  static const std::string program = ProgramFile(QUENBY_PROGRAM);
  return program;
}

// Opened when the test program starts, before any fixture covers /tmp.
[[maybe_unused]] const std::string& quenbyAtStart = QuenbyProgram();

// The process is built from folder_, not from the parameter, which has been moved from by then;
// this relies on folder_ being declared before process_.
QuenbySide::QuenbySide(std::filesystem::path folder) : folder_(std::move(folder)), process_(folder_, "quenby") {
  std::filesystem::create_directories(folder_);
}

// A failed assertion returns from this function only, so callers wrap it in
// ASSERT_NO_FATAL_FAILURE. The store is closed on return, before quenby is launched on it.
void QuenbySide::Configure(const std::vector<std::uint8_t>& peer) {
  std::unique_ptr<registry::Store> store;
  ASSERT_EQ(registry::Store::Open(StoreFolder(), store), registry::Status::Success);
  driver_test::MapLowerPort(*store, 3, BtvirtEmulator::Endpoint());
  // The emulator needs none of the two seconds a module on a serial line may take to settle.
  registry::KeyPath mapping;
  ASSERT_EQ(registry::ParseNtPath(std::string(nt::kLowerPortsKey) + "\\COM3", mapping), registry::Status::Success);
  ASSERT_EQ(store->SetDword(mapping, nt::kLowerPortSettleTimeValue, 0), registry::Status::Success);
  driver_test::WriteControlPortKey(*store);
  driver_test::WriteSerialPortKey(*store, kPortUnit, kPortChannel, peer);
  const registry::KeyPath key = driver_test::SerialPortKey(kPortUnit);
  ASSERT_EQ(store->SetBinary(key, "UUID", kSerialPortUuid), registry::Status::Success);
  ASSERT_EQ(store->SetString(key, "ServiceName", "Serial Port"), registry::Status::Success);
}

bool QuenbySide::Launch(const std::vector<std::string>& extra) {
  std::vector<std::string> arguments = {"--store", StoreFolder(), "--socket", Socket()};
  arguments.insert(arguments.end(), extra.begin(), extra.end());
  return !QuenbyProgram().empty() && process_.Start(QuenbyProgram(), arguments);
}

void QuenbySide::Start(const std::vector<std::string>& extra) {
  ASSERT_TRUE(Launch(extra)) << "quenby did not start";
  const auto end = std::chrono::steady_clock::now() + kLoadBound;
  // The text is looked for before the deadline and the process are checked, so a quenby that ends
  // early fails the test at the next poll instead of after the full bound.
  while (Report().find("loaded;") == std::string::npos) {
    ASSERT_LT(std::chrono::steady_clock::now(), end) << "quenby did not load:\n" << Report();
    ASSERT_TRUE(process_.Running()) << "quenby ended:\n" << Report();
    std::this_thread::sleep_for(20ms);
  }
}

// Even a zero bound finds text that is already there. Nothing here checks that quenby still runs,
// so one that ended without the text costs the whole bound.
bool QuenbySide::AwaitReport(const std::string& text, std::chrono::milliseconds bound) const {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (Report().find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

std::string QuenbySide::Report() const { return process_.Errors(); }

std::vector<std::uint8_t> QuenbySide::Address() const {
  const std::string report = Report();
  const std::size_t at = report.rfind("controller ");
  std::vector<std::uint8_t> address;
  if (at == std::string::npos) return address;
  // Skips the 11 characters of "controller " and takes 17: six pairs of digits and five dashes.
  // "00-AA-01-00-00-42" becomes 00, AA, 01, 00, 00, 42.
  std::istringstream text(report.substr(at + 11, 17));
  for (std::string octet; std::getline(text, octet, '-') && octet.size() == 2;) {
    address.push_back(static_cast<std::uint8_t>(std::stoul(octet, nullptr, 16)));
  }
  // An address cut short, such as "00-AA-0", stops at the single digit with two octets and is
  // given as empty, never in part.
  if (address.size() != 6) address.clear();
  return address;
}

// The socket variable belongs to the whole test process, so it is set anew at each open; opens for
// different sides must not overlap.
win32::HANDLE QuenbySide::OpenPort(const std::string& name) const {
  ::setenv("QUENBY_IO_SOCKET", Socket().c_str(), 1);
  return win32::CreateFile("\\\\.\\" + name, win32::GENERIC_READ | win32::GENERIC_WRITE, 0, nullptr,
                           win32::OPEN_EXISTING, win32::FILE_FLAG_OVERLAPPED, 0);
}

}  // namespace system_test
