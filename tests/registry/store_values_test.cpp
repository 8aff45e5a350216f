// Values in the store: the four types round-trip, queries report type and size and the size a
// too-small buffer needs, typed reads refuse another type, names match without regard to case,
// values enumerate in creation order, and every NT path form reaches the same key.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <span>
#include <string>
#include <vector>

#include "platform/registry/value_codec.h"
#include "tests/registry/temp_store.h"

namespace {

using registry::KeyPath;
using registry::NamedValue;
using registry::Octets;
using registry::Status;
using registry::ValueType;

class RegistryStoreValuesTest : public registry_test::TempStoreTest {
 protected:
  void SetUp() override {
    TempStoreTest::SetUp();
    // Setting a value does not make its key, so the key has to exist first; this one call makes
    // the whole path.
    ASSERT_EQ(store_->CreateKey(key_), Status::Success);
  }
  const KeyPath key_ = Machine("SOFTWARE\\Quenby\\Settings");
};

TEST_F(RegistryStoreValuesTest, EveryTypeRoundTripsThroughItsTypedCalls) {
  // NUL octets at the start and inside: binary data goes by its length, not by a terminator.
  const Octets linkKey = {0x00, 0xFF, 0x10, 0x00, 0x7F};
  // The last literal is split because \x9Fe would be read as one hex escape.
  const std::vector<std::string> services = {"Serial Port", "Dial-up Networking",
                                             "Gr\xC3\xBC\xC3\x9F" "e"};
  ASSERT_EQ(store_->SetString(key_, "Name", "Quenby \xE2\x80\x94 radio"), Status::Success);
  ASSERT_EQ(store_->SetString(key_, "Empty", ""), Status::Success);
  // With its top bit set, the number also shows that all 32 bits come back unsigned.
  ASSERT_EQ(store_->SetDword(key_, "Pin", 0xDEADBEEF), Status::Success);
  ASSERT_EQ(store_->SetBinary(key_, "LinkKey", linkKey), Status::Success);
  ASSERT_EQ(store_->SetBinary(key_, "Nothing", Octets{}), Status::Success);
  ASSERT_EQ(store_->SetMultiString(key_, "Services", services), Status::Success);
  ASSERT_EQ(store_->SetMultiString(key_, "None", {}), Status::Success);
  // The empty name is a value of its own, apart from the one named "Empty".
  ASSERT_EQ(store_->SetString(key_, "", "default"), Status::Success);

  // Read back through a second connection, as another program would.
  std::unique_ptr<registry::Store> reader;
  ASSERT_EQ(registry::Store::Open(StoreFolder(), reader), Status::Success);
  std::string text;
  ASSERT_EQ(reader->GetString(key_, "Name", text), Status::Success);
  EXPECT_EQ(text, "Quenby \xE2\x80\x94 radio");
  // text still holds the string read before, so the empty result has to replace it. The same goes
  // for value.data before "Nothing" and for strings before "None".
  ASSERT_EQ(reader->GetString(key_, "Empty", text), Status::Success);
  EXPECT_EQ(text, "");
  ASSERT_EQ(reader->GetString(key_, "", text), Status::Success);
  EXPECT_EQ(text, "default");
  std::uint32_t number = 0;
  ASSERT_EQ(reader->GetDword(key_, "Pin", number), Status::Success);
  EXPECT_EQ(number, 0xDEADBEEFu);
  registry::Value value;
  ASSERT_EQ(reader->GetValue(key_, "LinkKey", value), Status::Success);
  EXPECT_EQ(value.type, ValueType::Binary);
  EXPECT_EQ(value.data, linkKey);
  ASSERT_EQ(reader->GetValue(key_, "Nothing", value), Status::Success);
  EXPECT_EQ(value.type, ValueType::Binary);
  EXPECT_TRUE(value.data.empty());
  std::vector<std::string> strings;
  ASSERT_EQ(reader->GetMultiString(key_, "Services", strings), Status::Success);
  EXPECT_EQ(strings, services);
  ASSERT_EQ(reader->GetMultiString(key_, "None", strings), Status::Success);
  EXPECT_TRUE(strings.empty());
}

struct QueryCase {
  const char* name;
  std::uint32_t room;  // the caller's buffer size
  Status status;
};

// Each case is asked twice, with a buffer of c.room octets and with none. On MoreData the type and
// the full size still come back but no octet is written: "Port" in 4 gives size 5 and an untouched
// buffer. "Port" in 64 writes 5 octets and leaves the other 60 of the 65 alone.
TEST_F(RegistryStoreValuesTest, QueryReportsTypeAndSizeAndTheSizeATooSmallBufferNeeds) {
  ASSERT_EQ(store_->SetString(key_, "Port", "COM6"), Status::Success);     // 5 octets
  ASSERT_EQ(store_->SetDword(key_, "Baud", 115200), Status::Success);      // 4 octets
  ASSERT_EQ(store_->SetBinary(key_, "Empty", Octets{}), Status::Success);  // 0 octets
  struct Expected {
    const char* name;
    ValueType type;
    Octets data;
  };
  const Expected stored[] = {{"Port", ValueType::String, {'C', 'O', 'M', '6', 0}},
                             {"Baud", ValueType::Dword, registry::EncodeDword(115200)},
                             {"Empty", ValueType::Binary, {}}};
  const QueryCase cases[] = {
      {"Port", 5, Status::Success}, {"Port", 64, Status::Success}, {"Port", 4, Status::MoreData},
      {"Port", 0, Status::MoreData}, {"Baud", 4, Status::Success}, {"Baud", 3, Status::MoreData},
      {"Empty", 0, Status::Success},
  };
  for (const QueryCase& c : cases) {
    const Expected& want = *std::find_if(std::begin(stored), std::end(stored),
                                         [&](const Expected& e) { return e.name == c.name; });
    const std::uint8_t kUntouched = 0xA5;
    // The extra octet also gives room 0 a real address; a null one would turn the call into the
    // size-only query further down.
    Octets buffer(c.room + 1, kUntouched);  // one octet more, to see nothing is written past
    // No value stored here is a MultiString, so a match later proves that the call set the type.
    ValueType type = ValueType::MultiString;
    // Going in, the room in the buffer; coming out, the size of the value, whether it fitted or
    // not.
    std::uint32_t size = c.room;
    EXPECT_EQ(store_->QueryValue(key_, c.name, &type, buffer.data(), &size), c.status)
        << c.name << " in " << c.room;
    EXPECT_EQ(type, want.type) << c.name;
    EXPECT_EQ(size, want.data.size()) << c.name << " in " << c.room;
    const std::size_t written = c.status == Status::Success ? want.data.size() : 0;
    EXPECT_EQ(Octets(buffer.begin(), buffer.begin() + written), Octets(want.data.begin(),
              want.data.begin() + written)) << c.name;
    for (std::size_t i = written; i < buffer.size(); ++i) {
      EXPECT_EQ(buffer[i], kUntouched) << c.name << " in " << c.room << " at " << i;
    }

    // Without a buffer: type and size only.
    size = 0;
    type = ValueType::MultiString;
    EXPECT_EQ(store_->QueryValue(key_, c.name, &type, nullptr, &size), Status::Success);
    EXPECT_EQ(type, want.type);
    EXPECT_EQ(size, want.data.size());
  }
  // A buffer without its size is a caller's error; a missing value is not found.
  std::uint8_t octet = 0;
  // The null type pointer is not what is refused: the next two calls pass one too and get as far
  // as the lookup.
  EXPECT_EQ(store_->QueryValue(key_, "Port", nullptr, &octet, nullptr), Status::InvalidParameter);
  std::uint32_t size = 1;
  EXPECT_EQ(store_->QueryValue(key_, "Missing", nullptr, &octet, &size), Status::NotFound);
  // A missing key gives the same status as a missing value, so a caller cannot tell them apart by
  // it.
  EXPECT_EQ(store_->QueryValue(Machine("Missing"), "Port", nullptr, &octet, &size),
            Status::NotFound);
}

TEST_F(RegistryStoreValuesTest, TypedReadsAndWritesRefuseWhatDoesNotFit) {
  ASSERT_EQ(store_->SetString(key_, "Port", "COM6"), Status::Success);
  ASSERT_EQ(store_->SetDword(key_, "Baud", 9600), Status::Success);
  // Starting values that differ from what is stored, so the checks below show that a refused read
  // leaves the caller's variables alone.
  std::uint32_t number = 7;
  std::string text = "unchanged";
  std::vector<std::string> strings;
  EXPECT_EQ(store_->GetDword(key_, "Port", number), Status::TypeMismatch);
  EXPECT_EQ(store_->GetString(key_, "Baud", text), Status::TypeMismatch);
  EXPECT_EQ(store_->GetMultiString(key_, "Port", strings), Status::TypeMismatch);
  EXPECT_EQ(number, 7u);
  EXPECT_EQ(text, "unchanged");

  // A dword is exactly four octets, 2 is not a type the store accepts, and a string may not hold a
  // NUL, since a NUL ends it in storage. The length 3 keeps that NUL and the b after it in the
  // last of these.
  EXPECT_EQ(store_->SetValue(key_, "Odd", ValueType::Dword, Octets{1, 2, 3}),
            Status::InvalidParameter);
  EXPECT_EQ(store_->SetValue(key_, "Odd", static_cast<ValueType>(2), Octets{}),
            Status::InvalidParameter);
  EXPECT_EQ(store_->SetString(key_, "Odd", std::string("a\0b", 3)), Status::InvalidParameter);
  EXPECT_EQ(store_->SetDword(key_, "Bad\x01Name", 1), Status::InvalidName);
  EXPECT_EQ(store_->SetDword(Machine("Missing"), "Value", 1), Status::NotFound);
  registry::Value value;
  // The three refused writes above used the name "Odd"; NotFound shows that none of them left a
  // value behind.
  EXPECT_EQ(store_->GetValue(key_, "Odd", value), Status::NotFound);
}

TEST_F(RegistryStoreValuesTest, NamesMatchWithoutRegardToCaseAndValuesKeepCreationOrder) {
  ASSERT_EQ(store_->SetDword(key_, "Zulu", 1), Status::Success);
  ASSERT_EQ(store_->SetDword(key_, "alpha", 2), Status::Success);
  ASSERT_EQ(store_->SetDword(key_, "Mike", 3), Status::Success);
  // Setting again under another spelling replaces the value in its place and keeps its name;
  // it may change the type too.
  ASSERT_EQ(store_->SetString(key_, "ZULU", "one"), Status::Success);
  std::string text;
  ASSERT_EQ(store_->GetString(key_, "zulu", text), Status::Success);
  EXPECT_EQ(text, "one");

  std::vector<NamedValue> values;
  ASSERT_EQ(store_->EnumerateValues(key_, values), Status::Success);
  std::vector<std::string> names;
  for (const NamedValue& v : values) names.push_back(v.name);
  // Neither alphabetical, which would put "alpha" before "Mike" and "Zulu", nor by last write,
  // which would put "Zulu" at the end.
  EXPECT_EQ(names, (std::vector<std::string>{"Zulu", "alpha", "Mike"}));
  ASSERT_EQ(values.size(), 3u);
  EXPECT_EQ(values[0].type, ValueType::String);
  EXPECT_EQ(values[1].data, registry::EncodeDword(2));

  // Deleting one leaves the others in their order; deleting it again finds nothing.
  ASSERT_EQ(store_->DeleteValue(key_, "ALPHA"), Status::Success);
  EXPECT_EQ(store_->DeleteValue(key_, "alpha"), Status::NotFound);
  ASSERT_EQ(store_->SetDword(key_, "Alpha", 4), Status::Success);  // comes back last
  // values still holds three entries and the call replaces them, or six names would follow. names
  // is filled by the loop below and has to be cleared by hand.
  ASSERT_EQ(store_->EnumerateValues(key_, values), Status::Success);
  names.clear();
  for (const NamedValue& v : values) names.push_back(v.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Zulu", "Mike", "Alpha"}));
}

TEST_F(RegistryStoreValuesTest, SetValuesWritesAllOrNothing) {
  // The malformed entry comes last, so a store that wrote as it went would already have kept A and
  // B when it reached the three octets of C.
  const std::vector<NamedValue> batch = {
      {"A", ValueType::Dword, registry::EncodeDword(1)},
      {"B", ValueType::Binary, {1, 2}},
      {"C", ValueType::Dword, {1, 2, 3}},  // malformed: the whole batch is refused
  };
  EXPECT_EQ(store_->SetValues(key_, batch), Status::InvalidParameter);
  std::vector<NamedValue> values;
  ASSERT_EQ(store_->EnumerateValues(key_, values), Status::Success);
  EXPECT_TRUE(values.empty());
  // The same two entries are accepted without C, so it was C that had the batch refused. The span
  // views them without a copy.
  EXPECT_EQ(store_->SetValues(key_, std::span(batch).first(2)), Status::Success);
  ASSERT_EQ(store_->EnumerateValues(key_, values), Status::Success);
  EXPECT_EQ(values.size(), 2u);
}

TEST_F(RegistryStoreValuesTest, EveryPathFormReachesTheSameKey) {
  KeyPath written;
  // Without the \Registry\Machine prefix the path still lands in the machine hive, as the reads
  // below through the full form show.
  ASSERT_EQ(registry::ParseNtPath("\\System\\CurrentControlSet\\Services\\BTSerial\\Parameters",
                                  written),
            Status::Success);
  ASSERT_EQ(store_->CreateKey(written), Status::Success);
  ASSERT_EQ(store_->SetDword(written, "MaxPorts", 16), Status::Success);

  // The full form, the same in capitals, and the short form in lower case; the value's name is
  // asked for in lower case as well.
  const char* ntForms[] = {
      "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\BTSerial\\Parameters",
      "\\REGISTRY\\MACHINE\\SYSTEM\\CURRENTCONTROLSET\\SERVICES\\BTSERIAL\\PARAMETERS",
      "\\system\\currentcontrolset\\services\\btserial\\parameters",
  };
  for (const char* form : ntForms) {
    KeyPath path;
    ASSERT_EQ(registry::ParseNtPath(form, path), Status::Success) << form;
    std::uint32_t number = 0;
    EXPECT_EQ(store_->GetDword(path, "maxports", number), Status::Success) << form;
    EXPECT_EQ(number, 16u) << form;
  }
  std::uint32_t number = 0;
  EXPECT_EQ(store_->GetDword(Machine("System\\CurrentControlSet\\Services\\BTSerial\\Parameters"),
                             "MaxPorts", number),
            Status::Success);
  EXPECT_EQ(number, 16u);
  // The user hive holds no such key.
  KeyPath user;
  // The path is well formed and parses; only the hive differs, so NotFound shows that the two
  // hives are kept apart.
  ASSERT_EQ(registry::ParseNtPath(
                "\\Registry\\User\\System\\CurrentControlSet\\Services\\BTSerial\\Parameters",
                user),
            Status::Success);
  EXPECT_EQ(store_->GetDword(user, "MaxPorts", number), Status::NotFound);
}

}  // namespace
