// Key paths: every NT form and the hive-plus-relative form resolve to a hive and names as
// written; malformed paths are refused with InvalidName, whatever is wrong with them.
#include "platform/registry/key_path.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/registry/status_printer.h"

namespace {

using registry::Hive;
using registry::KeyPath;
using registry::Status;

// One absolute path with the hive it must resolve to and the names left below that hive, in order
// and with their case kept.
struct NtPathCase {
  const char* ntPath;
  Hive hive;
  std::vector<std::string> names;
};

// The \Registry\Machine and \Registry\User prefixes match in any case and leave no names behind.
// \System is a short form for the machine hive, and there the word itself stays as the first name.
// A bare hive path gives an empty list, which stands for the hive's root.
const NtPathCase kNtPaths[] = {
    {"\\Registry\\Machine\\SOFTWARE\\X", Hive::Machine, {"SOFTWARE", "X"}},
    {"\\REGISTRY\\MACHINE\\HARDWARE\\DEVICEMAP\\SERIALCOMM", Hive::Machine,
     {"HARDWARE", "DEVICEMAP", "SERIALCOMM"}},
    {"\\registry\\user\\Software\\Orvane", Hive::User, {"Software", "Orvane"}},
    {"\\System\\CurrentControlSet\\Services\\BTSerial", Hive::Machine,
     {"System", "CurrentControlSet", "Services", "BTSerial"}},
    {"\\SYSTEM\\CurrentControlSet", Hive::Machine, {"SYSTEM", "CurrentControlSet"}},
    {"\\Registry\\Machine", Hive::Machine, {}},
    {"\\Registry\\User", Hive::User, {}},
    // Names keep spaces, dots inside, and octets above ASCII.
    {"\\Registry\\Machine\\My Key\\v1.2\\Gr\xC3\xBC\xC3\x9F" "e", Hive::Machine,
     {"My Key", "v1.2", "Gr\xC3\xBC\xC3\x9F" "e"}},
};

TEST(RegistryKeyPathTest, NtPathFormsResolveToHiveAndNamesAsWritten) {
  for (const NtPathCase& c : kNtPaths) {
    KeyPath path;
    ASSERT_EQ(registry::ParseNtPath(c.ntPath, path), Status::Success) << c.ntPath;
    EXPECT_EQ(path.hive, c.hive) << c.ntPath;
    EXPECT_EQ(path.names, c.names) << c.ntPath;
  }
}

// The same KeyPath serves both calls, so the second also shows that a successful parse replaces
// the earlier hive and names instead of adding to them.
TEST(RegistryKeyPathTest, RelativePathsTakeTheHiveGiven) {
  KeyPath path;
  ASSERT_EQ(registry::MakeKeyPath(Hive::User, "SOFTWARE\\X", path), Status::Success);
  EXPECT_EQ(path.hive, Hive::User);
  EXPECT_EQ(path.names, (std::vector<std::string>{"SOFTWARE", "X"}));
  // The empty relative path is the hive's root.
  ASSERT_EQ(registry::MakeKeyPath(Hive::Machine, "", path), Status::Success);
  EXPECT_EQ(path.hive, Hive::Machine);
  EXPECT_TRUE(path.names.empty());
}

TEST(RegistryKeyPathTest, MalformedNtPathsAreRefused) {
  // One octet over the limit, so the refusal comes from the length alone; the letters themselves
  // are valid.
  const std::string tooLong(registry::kMaxKeyNameLength + 1, 'k');
  const std::string bad[] = {
      "",
      "Registry\\Machine\\X",               // not absolute
      "\\",                                 // no hive
      "\\Registry",                         // no hive
      "\\Registry\\Elsewhere\\X",           // a hive we do not keep
      "\\Software\\X",                      // neither \Registry nor \System
      "\\Registry\\Machine\\\\X",           // empty component
      "\\Registry\\Machine\\X\\",           // trailing separator
      "\\\\Registry\\Machine",              // doubled leading separator
      "\\Registry\\Machine\\..\\User\\X",   // climbing
      "\\Registry\\Machine\\A\\.\\B",       // current-folder name
      "\\Registry\\Machine\\A\tB",          // control character
      "\\Registry\\Machine\\A\nB",
      "\\Registry\\Machine\\A\x7F" "B",
      std::string("\\Registry\\Machine\\A\0B", 20),  // NUL inside
      "\\Registry\\Machine\\" + tooLong,
  };
  for (const std::string& ntPath : bad) {
    KeyPath path;
    // A marker that must survive the call: a refused path leaves the caller's names as they were,
    // so a half-parsed result never shows.
    path.names = {"untouched"};
    EXPECT_EQ(registry::ParseNtPath(ntPath, path), Status::InvalidName) << ntPath;
    EXPECT_EQ(path.names, std::vector<std::string>{"untouched"}) << ntPath;
  }
}

// Covers a leading, a trailing and a doubled separator, dot names alone and in the middle, and a
// control character. A separator at either end would mean an empty name and is refused, although
// the wholly empty path is accepted as the hive's root.
TEST(RegistryKeyPathTest, MalformedRelativePathsAreRefused) {
  const char* bad[] = {"\\SOFTWARE", "SOFTWARE\\", "SOFTWARE\\\\X", "..", "A\\..\\B", ".",
                       "A\rB"};
  for (const char* relative : bad) {
    KeyPath path;
    EXPECT_EQ(registry::MakeKeyPath(Hive::Machine, relative, path), Status::InvalidName)
        << relative;
  }
}

// "K\K\…" with `depth` names.
std::string Nested(std::size_t depth) {
  std::string path = "K";
  // Starts at 1 because the string already holds one name: a depth of 3 appends twice and gives
  // K\K\K.
  for (std::size_t i = 1; i < depth; ++i) path.append("\\K");
  return path;
}

// Tries both sides of the boundary: exactly kMaxKeyDepth names pass, and one more is refused with
// InvalidName, the same status that malformed paths get.
TEST(RegistryKeyPathTest, KeysNestAsDeepAsTheLimitInEitherForm) {
  const std::size_t limit = registry::kMaxKeyDepth;
  KeyPath path;
  EXPECT_EQ(registry::MakeKeyPath(Hive::Machine, Nested(limit), path), Status::Success);
  EXPECT_EQ(path.names.size(), limit);
  EXPECT_EQ(registry::MakeKeyPath(Hive::Machine, Nested(limit + 1), path), Status::InvalidName);
  std::string ntPath = "\\Registry\\User\\";
  // The depth counts only names below the hive. The \Registry\User prefix adds two components to
  // the string, yet a path with the full number of names after it still passes.
  EXPECT_EQ(registry::ParseNtPath(ntPath + Nested(limit), path), Status::Success);
  EXPECT_EQ(path.names.size(), limit);
  EXPECT_EQ(registry::ParseNtPath(ntPath + Nested(limit + 1), path), Status::InvalidName);
}

// Value names follow looser rules than key names: empty is allowed and a backslash is an ordinary
// character. Control characters and names longer than kMaxValueNameLength are still refused.
TEST(RegistryKeyPathTest, ValueNamesMayBeEmptyButHoldNoControlCharacter) {
  EXPECT_TRUE(registry::IsValidValueName(""));
  EXPECT_TRUE(registry::IsValidValueName("Port\\Name"));  // a value name is not a path
  EXPECT_FALSE(registry::IsValidValueName("Port\x01"));
  EXPECT_FALSE(registry::IsValidValueName(std::string(registry::kMaxValueNameLength + 1, 'v')));
}

}  // namespace
