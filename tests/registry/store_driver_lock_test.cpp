// One driver per store: a second taker of the driver lock is refused with the store and the
// process that holds it; the lock goes with its holder, SIGKILL included; and it never stops
// the store itself from being read and written.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "platform/registry/store.h"
#include "platform/registry/store_driver_lock.h"
#include "tests/registry/temp_store.h"

namespace {

using registry::DriverLock;
using registry::OpenMode;
using registry::Status;
using registry::Store;

// Linux keeps at most 15 characters of a name set with PR_SET_NAME. These 11 fit, so the refusal
// message can be compared with the whole name.
constexpr const char* kHolderName = "lock-holder";

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A child process that takes the lock under the command name kHolderName and holds it until it
// is killed.
class LockHolder {
 public:
  // Forks the child and waits for its one-byte answer, so the lock has been taken or refused by
  // the time the constructor returns. If the pipe or the fork fails, Holding stays false.
  explicit LockHolder(const std::filesystem::path& folder) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::prctl(PR_SET_NAME, kHolderName);
      DriverLock lock;
      const char answer = lock.Acquire(folder, nullptr) ? 'y' : 'n';
      // The child never leaves this branch: it exits here or pauses until killed. It therefore
      // never runs the rest of the test, and its DriverLock is never destroyed in the normal way.
      if (::write(ready[1], &answer, 1) != 1) ::_exit(1);
      while (true) ::pause();
    }
    ::close(ready[1]);
    char answer = 0;
    // The parent has closed its own write end, so a child that dies before answering gives end of
    // file here instead of a hang.
    holding_ = pid_ > 0 && ::read(ready[0], &answer, 1) == 1 && answer == 'y';
    ::close(ready[0]);
  }
  // Ends the child even when a failed ASSERT leaves the test early.
  ~LockHolder() { Kill(); }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

  bool Holding() const { return holding_; }
  pid_t Pid() const { return pid_; }
  // True when the child ended by the SIGKILL.
  bool Kill() {
    // Also guards a second call: once pid_ is -1, kill would signal every process the caller may
    // signal.
    if (pid_ <= 0) return false;
    ::kill(pid_, SIGKILL);
    int status = 0;
    // Waiting reaps the child, so it has ended when Kill returns and the next Acquire does not
    // race with its exit.
    const bool killed = ::waitpid(pid_, &status, 0) == pid_ && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    pid_ = -1;
    return killed;
  }

 private:
  pid_t pid_ = -1;
  bool holding_ = false;
};

TEST(RegistryDriverLockTest, ASecondDriverIsRefusedWithTheStoreAndTheHolderUntilTheHolderIsKilled) {
  registry_test::TempFolder temp;
  const std::filesystem::path folder = temp.Path() / "store";
  ASSERT_TRUE(std::filesystem::create_directory(folder));
  LockHolder holder(folder);
  ASSERT_TRUE(holder.Holding());

  DriverLock second;
  std::string why;
  EXPECT_FALSE(second.Acquire(folder, &why));
  EXPECT_FALSE(second.Held());
  // The message must name the folder, the holder's pid and its command name in parentheses, and
  // must mention the --store option.
  const std::string parts[] = {folder.string(), "already serves a driver", "process " + std::to_string(holder.Pid()),
                               std::string("(") + kHolderName + ")", "--store"};
  for (const std::string& part : parts) {
    EXPECT_TRUE(Contains(why, part)) << why << "\nlacks: " << part;
  }

  // The object that was refused is used again, so a failed Acquire must leave it able to try once
  // more.
  ASSERT_TRUE(holder.Kill());
  EXPECT_TRUE(second.Acquire(folder, &why)) << why;
  EXPECT_TRUE(second.Held());
}

// Both locks belong to one process, where a plain POSIX record lock would let the second through.
// The refusal names the test's own pid, and Release lets the second in while the first object
// still exists.
TEST(RegistryDriverLockTest, ATakerInTheHoldersOwnProcessIsRefusedUntilItIsReleased) {
  registry_test::TempFolder temp;
  DriverLock first;
  DriverLock second;
  std::string why;
  ASSERT_TRUE(first.Acquire(temp.Path(), &why)) << why;
  EXPECT_FALSE(second.Acquire(temp.Path(), &why));
  EXPECT_TRUE(Contains(why, "process " + std::to_string(::getpid()))) << why;
  first.Release();
  EXPECT_TRUE(second.Acquire(temp.Path(), &why)) << why;
}

TEST(RegistryDriverLockTest, TheStoreIsReadAndWrittenByOthersWhileADriverHoldsIt) {
  registry_test::TempFolder temp;
  const std::filesystem::path folder = temp.Path() / "store";
  ASSERT_TRUE(std::filesystem::create_directory(folder));
  // The fork comes before any Store is opened, because a SQLite connection must not be carried
  // across a fork.
  LockHolder holder(folder);
  ASSERT_TRUE(holder.Holding());

  registry::KeyPath key;
  ASSERT_EQ(registry::MakeKeyPath(registry::Hive::Machine, "SOFTWARE\\Test", key), Status::Success);
  std::unique_ptr<Store> writer;
  std::string why;
  ASSERT_EQ(Store::Open(folder, OpenMode::ExistingFolder, writer, &why), Status::Success) << why;
  ASSERT_EQ(writer->CreateKey(key), Status::Success) << writer->LastFailure();
  ASSERT_EQ(writer->SetDword(key, "Written", 7), Status::Success) << writer->LastFailure();
  std::unique_ptr<Store> reader;
  // The writer is still open, so the value is read through a second Store opened read-only, while
  // the child keeps the driver lock.
  ASSERT_EQ(Store::Open(folder, OpenMode::ReadOnly, reader, &why), Status::Success) << why;
  std::uint32_t number = 0;
  EXPECT_EQ(reader->GetDword(key, "Written", number), Status::Success) << reader->LastFailure();
  EXPECT_EQ(number, 7u);
}

TEST(RegistryDriverLockTest, AMissingFolderIsRefusedWithItsPath) {
  registry_test::TempFolder temp;
  const std::filesystem::path folder = temp.Path() / "missing";
  DriverLock lock;
  std::string why;
  EXPECT_FALSE(lock.Acquire(folder, &why));
  EXPECT_TRUE(Contains(why, folder.string()) && Contains(why, "does not exist")) << why;
  // A refused Acquire must not create the folder as a side effect.
  EXPECT_FALSE(std::filesystem::exists(folder));
}

}  // namespace
