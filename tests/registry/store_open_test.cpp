// Opening the store, and failing in words: a folder that does not exist is refused (never made)
// unless the caller asks for it to be made, and every failure names the folder or file and the
// cause. A store this process cannot write is still read. Faults root cannot stage with chmod
// are staged in a child process (restricted_child.h).
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/registry/store_location.h"
#include "tests/registry/restricted_child.h"
#include "tests/registry/temp_store.h"

namespace {

using registry::OpenMode;
using registry::Status;
using registry::Store;
using registry_test::ReportLines;
using registry_test::Restriction;
using registry_test::RestrictedChild;

const char* ModeName(OpenMode mode) {
  switch (mode) {
    case OpenMode::CreateWhenMissing: return "CreateWhenMissing";
    case OpenMode::ExistingFolder: return "ExistingFolder";
    case OpenMode::ReadOnly: return "ReadOnly";
  }
  return "?";
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

registry::KeyPath Machine(const std::string& relative) {
  registry::KeyPath path;
  registry::MakeKeyPath(registry::Hive::Machine, relative, path);
  return path;
}

std::filesystem::path DatabaseOf(const std::filesystem::path& folder) { return folder / registry::kDatabaseFileName; }

// A store in `folder` with SOFTWARE\Test = `text`, closed again.
void MakeStoreWith(const std::filesystem::path& folder, const std::string& text) {
  std::unique_ptr<Store> store;
  ASSERT_EQ(Store::Open(folder, store), Status::Success);
  ASSERT_EQ(store->CreateKey(Machine("SOFTWARE\\Test")), Status::Success);
  ASSERT_EQ(store->SetString(Machine("SOFTWARE\\Test"), "Value", text), Status::Success);
}

// The value SOFTWARE\Test\Value of the store opened in `mode`, or the failure in words.
std::string ReadTestValue(const std::filesystem::path& folder, OpenMode mode) {
  std::unique_ptr<Store> store;
  std::string why;
  if (Store::Open(folder, mode, store, &why) != Status::Success) return "open failed: " + why;
  std::string text;
  if (store->GetString(Machine("SOFTWARE\\Test"), "Value", text) != Status::Success) {
    return "read failed: " + store->LastFailure();
  }
  return text;
}

TEST(RegistryStoreOpenTest, AMissingFolderIsRefusedWithTheWayToMakeItAndNothingIsMade) {
  registry_test::TempFolder temp;
  const std::filesystem::path folder = temp.Path() / "typo" / "store";
  for (const OpenMode mode : {OpenMode::ExistingFolder, OpenMode::ReadOnly}) {
    std::unique_ptr<Store> store;
    std::string why;
    EXPECT_EQ(Store::Open(folder, mode, store, &why), Status::StoreFailure) << ModeName(mode);
    EXPECT_EQ(store, nullptr);
    for (const char* part : {folder.c_str(), "does not exist", "quenby-store set", "--create"}) {
      EXPECT_TRUE(Contains(why, part)) << ModeName(mode) << ": " << why << "\nlacks: " << part;
    }
  }
  EXPECT_FALSE(std::filesystem::exists(temp.Path() / "typo"));

  // Asked for, it is made.
  std::unique_ptr<Store> store;
  std::string why;
  EXPECT_EQ(Store::Open(folder, OpenMode::CreateWhenMissing, store, &why), Status::Success) << why;
  EXPECT_TRUE(std::filesystem::exists(DatabaseOf(folder)));
}

TEST(RegistryStoreOpenTest, AnExistingFolderWithoutADatabaseGetsOneUnlessOnlyRead) {
  registry_test::TempFolder temp;
  const std::filesystem::path folder = temp.Path() / "empty";
  ASSERT_TRUE(std::filesystem::create_directory(folder));
  std::unique_ptr<Store> store;
  std::string why;
  EXPECT_EQ(Store::Open(folder, OpenMode::ReadOnly, store, &why), Status::StoreFailure);
  EXPECT_TRUE(Contains(why, folder.string()) && Contains(why, "holds no store")) << why;
  EXPECT_FALSE(std::filesystem::exists(DatabaseOf(folder))) << "reading made a file";

  EXPECT_EQ(Store::Open(folder, OpenMode::ExistingFolder, store, &why), Status::Success) << why;
  EXPECT_EQ(store->CreateKey(Machine("SOFTWARE")), Status::Success);
}

struct FailureCase {
  const char* folder;  // below the test's temporary folder
  OpenMode mode;
  const char* named;   // the path the sentence names, below the temporary folder
  const char* cause;
};

TEST(RegistryStoreOpenTest, EveryFailureNamesThePathAndTheCause) {
  registry_test::TempFolder temp;
  { std::ofstream(temp.Path() / "plain-file") << "x"; }
  ASSERT_TRUE(std::filesystem::create_directory(temp.Path() / "not-a-database"));
  { std::ofstream(DatabaseOf(temp.Path() / "not-a-database")) << "these are not the octets of a database\n"; }

  const FailureCase cases[] = {
      {"plain-file", OpenMode::CreateWhenMissing, "plain-file", "is not a folder"},
      {"plain-file", OpenMode::ExistingFolder, "plain-file", "is not a folder"},
      {"plain-file", OpenMode::ReadOnly, "plain-file", "is not a folder"},
      {"plain-file/below", OpenMode::CreateWhenMissing, "plain-file/below", "a part of the path is not a folder"},
      {"plain-file/below", OpenMode::ReadOnly, "plain-file/below", "a part of the path is not a folder"},
      {"not-a-database", OpenMode::CreateWhenMissing, "not-a-database/registry.db", "is not a database file"},
      {"not-a-database", OpenMode::ExistingFolder, "not-a-database/registry.db", "is not a database file"},
      {"not-a-database", OpenMode::ReadOnly, "not-a-database/registry.db", "is not a database file"},
  };
  for (const FailureCase& c : cases) {
    std::unique_ptr<Store> store;
    std::string why;
    EXPECT_EQ(Store::Open(temp.Path() / c.folder, c.mode, store, &why), Status::StoreFailure)
        << c.folder << " " << ModeName(c.mode);
    EXPECT_EQ(store, nullptr);
    const std::string named = (temp.Path() / c.named).string();
    EXPECT_TRUE(Contains(why, named) && Contains(why, c.cause))
        << c.folder << " " << ModeName(c.mode) << ": " << why << "\nexpected " << named << " and " << c.cause;
  }

  std::unique_ptr<Store> store;
  std::string why;
  EXPECT_EQ(Store::Open("", OpenMode::ExistingFolder, store, &why), Status::StoreFailure);
  EXPECT_TRUE(Contains(why, "no store folder is set")) << why;
}

// What a child on a read-only mount of the store finds: the value read, a write refused, an
// open for writing refused.
int ReadOnlyMountReport(const std::filesystem::path& folder, std::string& report) {
  report += "read: " + ReadTestValue(folder, OpenMode::ReadOnly) + "\n";
  std::unique_ptr<Store> store;
  std::string why;
  if (Store::Open(folder, OpenMode::ReadOnly, store, &why) == Status::Success) {
    const Status written = store->SetString(Machine("SOFTWARE\\Test"), "Value", "changed");
    report += std::string("write status: ") + registry::StatusText(written) + "\n";
    report += "write: " + store->LastFailure() + "\n";
  }
  store.reset();
  for (const OpenMode mode : {OpenMode::ExistingFolder, OpenMode::CreateWhenMissing}) {
    const Status opened = Store::Open(folder, mode, store, &why);
    report += std::string(ModeName(mode)) + ": " + (opened == Status::Success ? "opened" : why) + "\n";
  }
  return 0;
}

// With no writer, the last one to close took the -wal and -shm files away and the reader may
// not make them on the read-only mount; with one, the latest change is still in the -wal file.
TEST(RegistryStoreOpenTest, AReadOnlyMountIsReadWithOrWithoutAWriterAndRefusesWrites) {
  for (const bool writerOpen : {false, true}) {
    SCOPED_TRACE(writerOpen ? "a writer has the store open" : "no writer");
    registry_test::TempFolder temp;
    const std::filesystem::path folder = temp.Path() / "store";
    ASSERT_TRUE(std::filesystem::create_directory(folder));
    RestrictedChild child(Restriction::ReadOnlyMount, folder,
                          [&](std::string& report) { return ReadOnlyMountReport(folder, report); });
    ASSERT_TRUE(child.Forked());

    MakeStoreWith(folder, "first");
    std::unique_ptr<Store> writer;
    if (writerOpen) {
      ASSERT_EQ(Store::Open(folder, writer), Status::Success);
      ASSERT_EQ(writer->SetString(Machine("SOFTWARE\\Test"), "Value", "latest"), Status::Success);
      ASSERT_GT(std::filesystem::file_size(DatabaseOf(folder).string() + "-wal"), 0u);
    } else {
      ASSERT_FALSE(std::filesystem::exists(DatabaseOf(folder).string() + "-wal"));
    }

    const RestrictedChild::Outcome outcome = child.Run();
    if (!outcome.skipped.empty()) GTEST_SKIP() << "no read-only mount: " << outcome.skipped;
    ASSERT_EQ(outcome.exitCode, 0) << outcome.report;
    auto lines = ReportLines(outcome.report);
    EXPECT_EQ(lines["read"], writerOpen ? "latest" : "first");
    EXPECT_EQ(lines["write status"], registry::StatusText(Status::StoreFailure));
    EXPECT_TRUE(Contains(lines["write"], DatabaseOf(folder).string()) && Contains(lines["write"], "read-only"))
        << lines["write"];
    for (const OpenMode mode : {OpenMode::ExistingFolder, OpenMode::CreateWhenMissing}) {
      const std::string& why = lines[ModeName(mode)];
      EXPECT_TRUE(Contains(why, folder.string()) && Contains(why, "read-only")) << ModeName(mode) << ": " << why;
    }
    if (writer) {
      std::string text;
      ASSERT_EQ(writer->GetString(Machine("SOFTWARE\\Test"), "Value", text), Status::Success);
      EXPECT_EQ(text, "latest") << "the refused write changed the store";
    }
  }
}

// Another user meets the store's own modes (folder 0700, files 0600): refused, in words.
TEST(RegistryStoreOpenTest, AnotherUserIsRefusedAPrivateStoreWithPermissionDenied) {
  registry_test::TempFolder temp;
  ASSERT_EQ(::chmod(temp.Path().c_str(), 0755), 0);  // the store's folder is the only barrier
  const std::filesystem::path folder = temp.Path() / "store";
  RestrictedChild child(Restriction::OtherUser, folder, [&](std::string& report) {
    for (const OpenMode mode : {OpenMode::ReadOnly, OpenMode::ExistingFolder}) {
      report += std::string(ModeName(mode)) + ": " + ReadTestValue(folder, mode) + "\n";
    }
    return 0;
  });
  ASSERT_TRUE(child.Forked());
  MakeStoreWith(folder, "private");

  const RestrictedChild::Outcome outcome = child.Run();
  if (!outcome.skipped.empty()) GTEST_SKIP() << "no other user: " << outcome.skipped;
  ASSERT_EQ(outcome.exitCode, 0) << outcome.report;
  auto lines = ReportLines(outcome.report);
  for (const OpenMode mode : {OpenMode::ReadOnly, OpenMode::ExistingFolder}) {
    const std::string& why = lines[ModeName(mode)];
    EXPECT_TRUE(Contains(why, "open failed") && Contains(why, DatabaseOf(folder).string()) &&
                Contains(why, "permission denied"))
        << ModeName(mode) << ": " << why;
  }
}

// A store another user may read but not write (its folder and files opened to everyone by
// hand) is read, whether or not its writer has it open; an open for writing is refused.
TEST(RegistryStoreOpenTest, AnotherUserReadsAStoreItMayRead) {
  for (const bool writerOpen : {false, true}) {
    SCOPED_TRACE(writerOpen ? "a writer has the store open" : "no writer");
    registry_test::TempFolder temp;
    const std::filesystem::path folder = temp.Path() / "store";
    RestrictedChild child(Restriction::OtherUser, folder, [&](std::string& report) {
      for (const OpenMode mode : {OpenMode::ReadOnly, OpenMode::ExistingFolder}) {
        report += std::string(ModeName(mode)) + ": " + ReadTestValue(folder, mode) + "\n";
      }
      return 0;
    });
    ASSERT_TRUE(child.Forked());
    MakeStoreWith(folder, "first");
    std::unique_ptr<Store> writer;
    if (writerOpen) {
      ASSERT_EQ(Store::Open(folder, writer), Status::Success);
      ASSERT_EQ(writer->SetString(Machine("SOFTWARE\\Test"), "Value", "latest"), Status::Success);
    }
    for (const std::filesystem::path& path : {temp.Path(), folder}) ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
    for (const char* suffix : {"", "-wal", "-shm"}) {
      const std::string file = DatabaseOf(folder).string() + suffix;
      if (std::filesystem::exists(file)) {
        ASSERT_EQ(::chmod(file.c_str(), 0644), 0) << file;
      }
    }

    const RestrictedChild::Outcome outcome = child.Run();
    if (!outcome.skipped.empty()) GTEST_SKIP() << "no other user: " << outcome.skipped;
    ASSERT_EQ(outcome.exitCode, 0) << outcome.report;
    auto lines = ReportLines(outcome.report);
    EXPECT_EQ(lines["ReadOnly"], writerOpen ? "latest" : "first");
    const std::string& why = lines["ExistingFolder"];
    EXPECT_TRUE(Contains(why, DatabaseOf(folder).string()) && Contains(why, "permission denied")) << why;
  }
}

// A change that waits beyond the busy time-out for another process's write lock fails, and
// says so with the database file. The other process takes the lock with SQLite directly.
TEST(RegistryStoreOpenTest, AChangeKeptWaitingByAnotherProcessIsDescribedAsBusy) {
  registry_test::TempFolder temp;
  const std::filesystem::path folder = temp.Path() / "store";
  int gate[2];
  int held[2];
  int release[2];
  ASSERT_EQ(::pipe(gate), 0);
  ASSERT_EQ(::pipe(held), 0);
  ASSERT_EQ(::pipe(release), 0);
  // Forked before this process opens the store: a SQLite connection must not cross a fork.
  const pid_t holder = ::fork();
  if (holder == 0) {
    char octet = 0;
    ::close(gate[1]);
    ::close(held[0]);
    ::close(release[1]);
    if (::read(gate[0], &octet, 1) != 0) ::_exit(10);
    sqlite3* db = nullptr;
    if (sqlite3_open(DatabaseOf(folder).c_str(), &db) != SQLITE_OK) ::_exit(11);
    if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) ::_exit(12);
    if (::write(held[1], "h", 1) != 1) ::_exit(13);
    [[maybe_unused]] const ssize_t ignored = ::read(release[0], &octet, 1);
    sqlite3_close_v2(db);
    ::_exit(0);
  }
  ASSERT_GT(holder, 0);
  ::close(gate[0]);
  ::close(held[1]);
  ::close(release[0]);

  std::unique_ptr<Store> store;
  ASSERT_EQ(Store::Open(folder, store), Status::Success);
  ::close(gate[1]);
  char octet = 0;
  ASSERT_EQ(::read(held[0], &octet, 1), 1) << "the other process did not take the write lock";
  EXPECT_EQ(store->CreateKey(Machine("SOFTWARE")), Status::StoreFailure);
  const std::string why = store->LastFailure();
  EXPECT_TRUE(Contains(why, DatabaseOf(folder).string()) && Contains(why, "busy")) << why;

  ::close(release[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(holder, &status, 0), holder);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ::close(held[0]);
  EXPECT_EQ(store->CreateKey(Machine("SOFTWARE")), Status::Success) << store->LastFailure();
}

}  // namespace
