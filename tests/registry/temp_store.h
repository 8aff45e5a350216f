// A fresh registry store for each test, in a folder of its own under the temporary folder,
// removed with everything in it when the test ends. The store's folder is one level below the
// temporary one, so the store makes it itself.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "platform/registry/store.h"
#include "tests/registry/status_printer.h"

namespace registry_test {

class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quenby-registry-XXXXXX");
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
};

class TempStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(temp_.Path().empty()) << "no temporary folder";
    ASSERT_EQ(registry::Store::Open(StoreFolder(), store_), registry::Status::Success);
  }
  std::filesystem::path StoreFolder() const { return temp_.Path() / "store"; }

  // The key at `relative` in the machine hive; fails the test when the path is malformed.
  static registry::KeyPath Machine(const std::string& relative) {
    registry::KeyPath path;
    EXPECT_EQ(registry::MakeKeyPath(registry::Hive::Machine, relative, path),
              registry::Status::Success)
        << relative;
    return path;
  }

  TempFolder temp_;
  std::unique_ptr<registry::Store> store_;
};

}  // namespace registry_test
