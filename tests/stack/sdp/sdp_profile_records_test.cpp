// The profile records, byte for byte as the server would write their attributes out, and the
// choice of record by service class.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "stack/core/uuid_helpers.h"
#include "stack/sdp/sdp.h"
#include "stack/sdp/sdp_database.h"
#include "stack/sdp/sdp_profile_records.h"
#include "stack/stack_instance.h"
#include "tests/support/started_stack.h"

namespace {

using Octets = std::vector<u8>;

// The parts joined, built at their final size.
Octets Cat(std::initializer_list<Octets> parts) {
  std::size_t size = 0;
  for (const Octets& p : parts) size += p.size();
  Octets all(size);
  auto at = all.begin();
  for (const Octets& p : parts) at = std::copy(p.begin(), p.end(), at);
  return all;
}

// The attribute's id element and value, as the record stores them.
Octets Attribute(u16 id, const Octets& value) {
  return Cat({Octets{0x09, static_cast<u8>(id >> 8), static_cast<u8>(id)}, value});
}
Octets Uint32(u32 v) {
  return Octets{0x0A, static_cast<u8>(v >> 24), static_cast<u8>(v >> 16), static_cast<u8>(v >> 8), static_cast<u8>(v)};
}

const Octets kProtoSppChannel3 = {0x35, 0x0C, 0x35, 0x03, 0x19, 0x01, 0x00, 0x35, 0x05, 0x19, 0x00, 0x03, 0x08, 0x03};
const Octets kLanguageBaseEn = {0x35, 0x09, 0x09, 0x65, 0x6E, 0x09, 0x00, 0x6A, 0x09, 0x01, 0x00};
const Octets kNameCom = {0x25, 0x04, 'C', 'O', 'M', 0x00};
const Octets kPublicBrowseGroup = {0x35, 0x03, 0x19, 0x10, 0x02};
const u8 kPrinterClass[16] = {0xCC, 0xE3, 0x05, 0x90, 0xEC, 0x87, 0x11, 0xD4, 0xA5, 0xA8, 0x00, 0xE0, 0x18, 0x90, 0x0A, 0xC1};
const u8 kDeviceIdClass[16] = {0xD5, 0xFA, 0x69, 0xA0, 0xEC, 0x88, 0x11, 0xD4, 0xA5, 0xA8, 0x00, 0xE0, 0x18, 0x90, 0x0A, 0xC1};

Octets Widened(u16 value) {
  const u8 shortForm[2] = {static_cast<u8>(value >> 8), static_cast<u8>(value)};
  Octets out(16);
  UUID16to128(out.data(), shortForm);
  return out;
}

class SdpProfileRecordsTest : public StartedStackTest {
 protected:
  // Every attribute of the record, written out in order.
  Octets RecordOctets(u32 handle) {
    return InStack([&] {
      u8 out[2048];
      u32 total = 0;
      const TTSR* record = SRHandle2SR(handle);
      for (const TTAttribute* a = record != nullptr ? record->attributes : nullptr; a != nullptr; a = a->nextAttribute) {
        u32 written = 0;
        EXPECT_TRUE(AddToAttributeList(out + total, a, static_cast<u32>(sizeof out) - total, &written));
        total += written;
      }
      return Octets(out, out + total);
    });
  }
  bool Visible(u32 handle) {
    return InStack([&] { return SRHandle2SR(handle) != nullptr && SRHandle2SR(handle)->valid == 1; });
  }
  u32 RecordCount() {
    return InStack([] { return Sdp().TotalSRCount; });
  }
};

struct RecordCase {
  const char* name;
  const u8* uuid;  // what AddSDPbyUUID is given
  Octets uuidStorage;
  Octets expected;  // after ServiceRecordHandle (the record's handle comes first)
};

// A serial port class of the records that run on RFCOMM: class, protocols, browse group,
// language, profile, name, and the record state that six additions leave.
Octets RfcommRecord(u8 uuidLow) {
  return Cat({Attribute(0x0001, {0x35, 0x03, 0x19, 0x11, uuidLow}), Attribute(0x0002, Uint32(6)),
              Attribute(0x0004, kProtoSppChannel3), Attribute(0x0005, kPublicBrowseGroup),
              Attribute(0x0006, kLanguageBaseEn),
              Attribute(0x0009, {0x35, 0x08, 0x35, 0x06, 0x19, 0x11, uuidLow, 0x09, 0x01, 0x00}),
              Attribute(0x0100, kNameCom)});
}

class SdpProfileRecordByClass : public SdpProfileRecordsTest, public ::testing::WithParamInterface<RecordCase> {};

TEST_P(SdpProfileRecordByClass, IsBuiltByteForByteAndVisible) {
  const RecordCase& c = GetParam();
  const u8* uuid = c.uuidStorage.empty() ? c.uuid : c.uuidStorage.data();
  const u32 handle = InStack([&] { return AddSDPbyUUID(uuid, 3, "COM"); });
  ASSERT_GE(handle, kSdpFirstRecordHandle);
  EXPECT_EQ(RecordOctets(handle), Cat({Attribute(0x0000, Uint32(handle)), c.expected}));
  EXPECT_TRUE(Visible(handle));
}

INSTANTIATE_TEST_SUITE_P(
    Records, SdpProfileRecordByClass,
    ::testing::Values(
        RecordCase{"null_is_serial_port", nullptr, {}, RfcommRecord(0x01)},
        RecordCase{"serial_port", nullptr, Widened(0x1101), RfcommRecord(0x01)},
        RecordCase{"lan_access", nullptr, Widened(0x1102), RfcommRecord(0x02)},
        RecordCase{"dialup_networking", nullptr, Widened(0x1103), RfcommRecord(0x03)},
        RecordCase{"printer_port", kPrinterClass, {},
                   Cat({Attribute(0x0001, Cat({{0x35, 0x11, 0x1C}, Octets(kPrinterClass, kPrinterClass + 16)})),
                        Attribute(0x0002, Uint32(4)), Attribute(0x0004, kProtoSppChannel3),
                        Attribute(0x0005, kPublicBrowseGroup), Attribute(0x0100, kNameCom)})},
        // Channel and name are the service's own.
        RecordCase{"device_identification", kDeviceIdClass, {},
                   Cat({Attribute(0x0001, Cat({{0x35, 0x11, 0x1C}, Octets(kDeviceIdClass, kDeviceIdClass + 16)})),
                        Attribute(0x0002, Uint32(4)),
                        Attribute(0x0004, {0x35, 0x08, 0x35, 0x06, 0x19, 0x01, 0x00, 0x09, 0x1D, 0x77}),
                        Attribute(0x0005, kPublicBrowseGroup),
                        Attribute(0x0100, Cat({{0x25, 18}, Octets{'D', 'e', 'v', 'i', 'c', 'e', ' ', 'I', 'd', ' ',
                                                                  'S', 'e', 'r', 'v', 'i', 'c', 'e', 0x00}}))})}),
    [](const ::testing::TestParamInfo<RecordCase>& info) { return std::string(info.param.name); });

TEST_F(SdpProfileRecordsTest, ClassWithoutARecordAddsNothing) {
  const u32 before = RecordCount();
  const Octets objectPush = Widened(0x1105);
  EXPECT_EQ(InStack([&] { return AddSDPbyUUID(objectPush.data(), 3, "COM"); }), 0u);
  EXPECT_EQ(RecordCount(), before);
}

// The name element holds at most 78 octets: a name that fits keeps its NUL, a longer one is cut
// without it.
TEST_F(SdpProfileRecordsTest, ServiceNameIsCutTo78Octets) {
  struct Case {
    std::size_t length;
    Octets element;  // header of the expected element; the name's octets follow
    bool nul;
  };
  for (const Case& c : {Case{77, {0x25, 78}, true}, Case{78, {0x25, 78}, false}, Case{100, {0x25, 78}, false}}) {
    const std::string name(c.length, 'n');
    const u32 handle = InStack([&] {
      const u32 h = SdAddSR();
      AddServiceName(name.c_str(), h);
      return h;
    });
    const Octets octets = RecordOctets(handle);
    const Octets expected = Cat({Attribute(0x0100, Cat({c.element, Octets(c.nul ? c.length : 78, 'n'),
                                                        c.nul ? Octets{0x00} : Octets{}}))});
    ASSERT_GE(octets.size(), expected.size());
    EXPECT_EQ(Octets(octets.end() - static_cast<std::ptrdiff_t>(expected.size()), octets.end()), expected)
        << "name of " << c.length;
  }
}

}  // namespace
