// Keys in the store: creation with parents, lookup without regard to case, enumeration in a
// stable order, deletion of keys and trees, and volatile keys cleared at the driver host's start.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "tests/registry/temp_store.h"

namespace {

using registry::Disposition;
using registry::Hive;
using registry::KeyOptions;
using registry::KeyPath;
using registry::Status;
using Names = std::vector<std::string>;

class RegistryStoreKeysTest : public registry_test::TempStoreTest {
 protected:
  Names Subkeys(const std::string& relative) {
    Names names;
    EXPECT_EQ(store_->EnumerateSubkeys(Machine(relative), names), Status::Success) << relative;
    return names;
  }
};

TEST_F(RegistryStoreKeysTest, CreateMakesEveryMissingParentAndThenOpens) {
  const KeyPath deep = Machine("SOFTWARE\\Quenby\\Ports\\COM6");
  EXPECT_EQ(store_->OpenKey(deep), Status::NotFound);

  Disposition disposition = Disposition::OpenedExistingKey;
  ASSERT_EQ(store_->CreateKey(deep, {}, &disposition), Status::Success);
  EXPECT_EQ(disposition, Disposition::CreatedNewKey);
  for (const char* key : {"SOFTWARE", "SOFTWARE\\Quenby", "SOFTWARE\\Quenby\\Ports",
                          "SOFTWARE\\Quenby\\Ports\\COM6"}) {
    EXPECT_EQ(store_->OpenKey(Machine(key)), Status::Success) << key;
  }
  ASSERT_EQ(store_->CreateKey(deep, {}, &disposition), Status::Success);
  EXPECT_EQ(disposition, Disposition::OpenedExistingKey);

  // The hives are apart: the same names in the user hive are another key.
  KeyPath inUser = deep;
  inUser.hive = Hive::User;
  EXPECT_EQ(store_->OpenKey(inUser), Status::NotFound);
  // Both hives' roots are always there.
  EXPECT_EQ(store_->OpenKey(Machine("")), Status::Success);
  EXPECT_EQ(store_->OpenKey(KeyPath{Hive::User, {}}), Status::Success);
}

TEST_F(RegistryStoreKeysTest, NamesMatchWithoutRegardToCaseAndKeepTheFirstSpelling) {
  ASSERT_EQ(store_->CreateKey(Machine("Software\\QuenbyRadio")), Status::Success);
  Disposition disposition = Disposition::CreatedNewKey;
  ASSERT_EQ(store_->CreateKey(Machine("SOFTWARE\\quenbyradio"), {}, &disposition),
            Status::Success);
  EXPECT_EQ(disposition, Disposition::OpenedExistingKey);
  EXPECT_EQ(store_->OpenKey(Machine("sOfTwArE\\QUENBYRADIO")), Status::Success);
  EXPECT_EQ(Subkeys(""), Names{"Software"});
  EXPECT_EQ(Subkeys("SOFTWARE"), Names{"QuenbyRadio"});
}

TEST_F(RegistryStoreKeysTest, SubkeysEnumerateInCaseFoldedNameOrderWhateverTheCreationOrder) {
  for (const char* name : {"zeta", "Alpha", "beta", "COM10", "com2", "Beta2"}) {
    ASSERT_EQ(store_->CreateKey(Machine(std::string("Ports\\") + name)), Status::Success);
  }
  const Names expected = {"Alpha", "beta", "Beta2", "COM10", "com2", "zeta"};
  EXPECT_EQ(Subkeys("Ports"), expected);
  // The order holds for a second store opened on the same database.
  std::unique_ptr<registry::Store> other;
  ASSERT_EQ(registry::Store::Open(StoreFolder(), other), Status::Success);
  Names again;
  ASSERT_EQ(other->EnumerateSubkeys(Machine("ports"), again), Status::Success);
  EXPECT_EQ(again, expected);
}

TEST_F(RegistryStoreKeysTest, DeleteKeyRemovesOnlyALeafAndDeleteTreeRemovesEverythingBelow) {
  ASSERT_EQ(store_->CreateKey(Machine("A\\B\\C")), Status::Success);
  ASSERT_EQ(store_->CreateKey(Machine("A\\B2")), Status::Success);
  ASSERT_EQ(store_->CreateKey(Machine("Keep")), Status::Success);
  ASSERT_EQ(store_->SetDword(Machine("A\\B\\C"), "Deep", 1), Status::Success);
  ASSERT_EQ(store_->SetDword(Machine("Keep"), "Kept", 2), Status::Success);

  EXPECT_EQ(store_->DeleteKey(Machine("A\\B")), Status::AccessDenied);  // it has a subkey
  EXPECT_EQ(store_->DeleteKey(Machine("a\\b2")), Status::Success);
  EXPECT_EQ(Subkeys("A"), Names{"B"});

  EXPECT_EQ(store_->DeleteTree(Machine("a")), Status::Success);
  EXPECT_EQ(store_->OpenKey(Machine("A")), Status::NotFound);
  EXPECT_EQ(store_->OpenKey(Machine("A\\B\\C")), Status::NotFound);
  EXPECT_EQ(Subkeys(""), Names{"Keep"});
  std::uint32_t kept = 0;
  EXPECT_EQ(store_->GetDword(Machine("Keep"), "Kept", kept), Status::Success);
  EXPECT_EQ(kept, 2u);

  // A key made again under the deleted names starts empty: nothing of the old tree is left.
  ASSERT_EQ(store_->CreateKey(Machine("A\\B\\C")), Status::Success);
  std::vector<registry::NamedValue> values;
  ASSERT_EQ(store_->EnumerateValues(Machine("A\\B\\C"), values), Status::Success);
  EXPECT_TRUE(values.empty());

  EXPECT_EQ(store_->DeleteTree(Machine("Missing")), Status::NotFound);
  EXPECT_EQ(store_->DeleteKey(Machine("Missing")), Status::NotFound);
  EXPECT_EQ(store_->DeleteTree(Machine("")), Status::AccessDenied);
  EXPECT_EQ(store_->DeleteKey(KeyPath{Hive::User, {}}), Status::AccessDenied);
}

TEST_F(RegistryStoreKeysTest, VolatileKeysVanishAtClearWhileOthersStay) {
  const KeyOptions isVolatile{true};
  ASSERT_EQ(store_->CreateKey(Machine("HARDWARE\\DEVICEMAP\\SERIALCOMM"), isVolatile),
            Status::Success);
  ASSERT_EQ(store_->SetString(Machine("HARDWARE\\DEVICEMAP\\SERIALCOMM"), "\\Device\\BTSerial5",
                              "COM6"),
            Status::Success);
  ASSERT_EQ(store_->CreateKey(Machine("SOFTWARE\\Quenby"), {}), Status::Success);
  ASSERT_EQ(store_->SetDword(Machine("SOFTWARE\\Quenby"), "Ports", 2), Status::Success);
  // A volatile key under a lasting one; and its lasting parent opened again as volatile, which
  // changes nothing.
  ASSERT_EQ(store_->CreateKey(Machine("SOFTWARE\\Quenby\\Session"), isVolatile), Status::Success);
  ASSERT_EQ(store_->CreateKey(Machine("SOFTWARE"), isVolatile), Status::Success);
  // Nothing lasting may hang below a volatile key: it would vanish with it.
  EXPECT_EQ(store_->CreateKey(Machine("SOFTWARE\\Quenby\\Session\\Lasting"), {}),
            Status::ChildMustBeVolatile);
  EXPECT_EQ(store_->OpenKey(Machine("SOFTWARE\\Quenby\\Session\\Lasting")), Status::NotFound);
  ASSERT_EQ(store_->CreateKey(Machine("SOFTWARE\\Quenby\\Session\\Link"), isVolatile),
            Status::Success);

  ASSERT_EQ(store_->ClearVolatileKeys(), Status::Success);

  // HARDWARE, DEVICEMAP and SERIALCOMM were all made volatile with the one call.
  EXPECT_EQ(Subkeys(""), Names{"SOFTWARE"});
  EXPECT_EQ(Subkeys("SOFTWARE\\Quenby"), Names{});
  std::uint32_t ports = 0;
  EXPECT_EQ(store_->GetDword(Machine("SOFTWARE\\Quenby"), "Ports", ports), Status::Success);
  EXPECT_EQ(ports, 2u);
  // Gone for every process, not only for this connection.
  std::unique_ptr<registry::Store> other;
  ASSERT_EQ(registry::Store::Open(StoreFolder(), other), Status::Success);
  EXPECT_EQ(other->OpenKey(Machine("HARDWARE")), Status::NotFound);
}

TEST_F(RegistryStoreKeysTest, MalformedPathsInAKeyPathAreRefusedByEveryOperation) {
  // A KeyPath built by hand, bypassing the parsers, is checked again by the store.
  const KeyPath bad{Hive::Machine, {"SOFTWARE", ".."}};
  EXPECT_EQ(store_->CreateKey(bad), Status::InvalidName);
  EXPECT_EQ(store_->OpenKey(bad), Status::InvalidName);
  EXPECT_EQ(store_->DeleteTree(bad), Status::InvalidName);
  EXPECT_EQ(store_->SetDword(bad, "v", 1), Status::InvalidName);
  EXPECT_EQ(Subkeys(""), Names{});
}

TEST_F(RegistryStoreKeysTest, ThreadsOfOneProcessShareAStore) {
  constexpr int kThreads = 4;
  constexpr int kKeysEach = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kKeysEach; ++i) {
        std::string name = std::to_string(t);
        name.append(1, '-').append(std::to_string(i));
        // Each thread also creates the shared parent: creation is race-free.
        EXPECT_EQ(store_->CreateKey(Machine("Shared\\" + name)), Status::Success);
        EXPECT_EQ(store_->SetDword(Machine("Shared"), name, static_cast<std::uint32_t>(i)),
                  Status::Success);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(Subkeys("Shared").size(), static_cast<std::size_t>(kThreads * kKeysEach));
  std::vector<registry::NamedValue> values;
  ASSERT_EQ(store_->EnumerateValues(Machine("Shared"), values), Status::Success);
  EXPECT_EQ(values.size(), static_cast<std::size_t>(kThreads * kKeysEach));
}

}  // namespace
