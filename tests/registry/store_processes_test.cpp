// Several processes on one store: two writing at once lose nothing, and a writer killed in the
// middle of a change leaves a sound database in which every change is whole or absent.
//
// The children are forked before the parent opens the store: a SQLite connection must not cross
// a fork. A child reports through its exit code and a pipe, never through test assertions, and
// leaves with _exit so nothing of the parent's is torn down twice.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/registry/store_location.h"
#include "tests/registry/temp_store.h"

namespace {

using registry::KeyPath;
using registry::NamedValue;
using registry::Octets;
using registry::Status;
using registry::Store;

KeyPath MachineKey(const std::string& relative) {
  KeyPath path;
  registry::MakeKeyPath(registry::Hive::Machine, relative, path);
  return path;
}

// "<prefix><first>-<second>", the name of a value. Built by appending: GCC 12 at -O3 warns
// falsely about the overlapping copy in "literal" + std::string.
std::string Numbered(const char* prefix, int first, int second) {
  std::string name(prefix);
  name.append(std::to_string(first)).append(1, '-').append(std::to_string(second));
  return name;
}

// Runs `body` in a child process, which exits with what `body` returns.
template <class Body>
pid_t Fork(Body body) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  return pid;
}

// The child's exit code, or -1 when it did not exit by itself.
int ExitCodeOf(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

constexpr int kValuesPerWriter = 500;

// One of two writers: both open the new store at the same moment (so both set it up), then
// write each value in its own transaction into one shared key that both also create, so they
// contend for the write lock at every step.
int WriteValues(const std::filesystem::path& folder, int writer, int startGate) {
  char go = 0;
  // Both children wait here until the parent closes the gate, then start together.
  if (::read(startGate, &go, 1) != 0) return 10;
  std::unique_ptr<Store> store;
  if (Store::Open(folder, store) != Status::Success) return 11;
  const KeyPath shared = MachineKey("SOFTWARE\\Shared");
  if (store->CreateKey(shared) != Status::Success) return 12;
  for (int i = 0; i < kValuesPerWriter; ++i) {
    const std::string name = Numbered("W", writer, i);
    const auto number = static_cast<std::uint32_t>(writer * 100000 + i);
    const Status status = store->SetDword(shared, name, number);
    if (status != Status::Success) {
      std::fprintf(stderr, "writer %d, value %d: %s\n", writer, i, registry::StatusText(status));
      return 13;
    }
  }
  return 0;
}

TEST(RegistryStoreProcessesTest, TwoProcessesWritingAtOnceLoseNothing) {
  registry_test::TempFolder temp;
  const std::filesystem::path folder = temp.Path() / "store";
  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  const pid_t first = Fork([&] { ::close(gate[1]); return WriteValues(folder, 1, gate[0]); });
  const pid_t second = Fork([&] { ::close(gate[1]); return WriteValues(folder, 2, gate[0]); });
  ASSERT_GT(first, 0);
  ASSERT_GT(second, 0);
  ::close(gate[0]);
  ::close(gate[1]);  // opens the gate for both at once
  // 0 when every write was acknowledged (the codes of WriteValues say where one failed).
  EXPECT_EQ(ExitCodeOf(first), 0);
  EXPECT_EQ(ExitCodeOf(second), 0);

  std::unique_ptr<Store> store;
  ASSERT_EQ(Store::Open(folder, store), Status::Success);
  EXPECT_EQ(store->CheckIntegrity(), Status::Success);
  std::vector<NamedValue> values;
  ASSERT_EQ(store->EnumerateValues(MachineKey("SOFTWARE\\Shared"), values), Status::Success);
  EXPECT_EQ(values.size(), static_cast<std::size_t>(2 * kValuesPerWriter));
  for (int writer = 1; writer <= 2; ++writer) {
    for (int i = 0; i < kValuesPerWriter; ++i) {
      const std::string name = Numbered("W", writer, i);
      std::uint32_t number = 0;
      ASSERT_EQ(store->GetDword(MachineKey("SOFTWARE\\Shared"), name, number), Status::Success)
          << name;
      EXPECT_EQ(number, static_cast<std::uint32_t>(writer * 100000 + i)) << name;
    }
  }
}

// The killed writer: batch after batch, each one transaction of kValuesPerBatch values of
// kOctetsPerValue octets (large, so a kill most likely lands inside one), each batch number
// written to the pipe once its change is acknowledged.
constexpr int kValuesPerBatch = 64;
constexpr std::size_t kOctetsPerValue = 2048;
constexpr int kMaxBatches = 2000;     // bounds the child should nobody kill it
constexpr int kAcksBeforeKill = 6;

std::string BatchValueName(int batch, int index) {
  return Numbered("B", batch, index);
}

Octets BatchValueData(int batch, int index) {
  Octets data(kOctetsPerValue, static_cast<std::uint8_t>(batch * 7 + index));
  data[0] = static_cast<std::uint8_t>(batch);
  data[1] = static_cast<std::uint8_t>(batch >> 8);
  return data;
}

int WriteBatchesUntilKilled(const std::filesystem::path& folder, int acks) {
  std::unique_ptr<Store> store;
  if (Store::Open(folder, store) != Status::Success) return 11;
  const KeyPath key = MachineKey("SOFTWARE\\Batches");
  if (store->CreateKey(key) != Status::Success) return 12;
  for (int batch = 0; batch < kMaxBatches; ++batch) {
    std::vector<NamedValue> values;
    for (int i = 0; i < kValuesPerBatch; ++i) {
      values.push_back({BatchValueName(batch, i), registry::ValueType::Binary,
                        BatchValueData(batch, i)});
    }
    if (store->SetValues(key, values) != Status::Success) return 13;
    if (::write(acks, &batch, sizeof batch) != sizeof batch) return 14;
  }
  return 0;
}

// Returns once `file` has been written after the call (its size or modification time moved).
void WaitForAWriteTo(const std::filesystem::path& file) {
  struct stat before {};
  ::stat(file.c_str(), &before);
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < bound) {
    struct stat now {};
    if (::stat(file.c_str(), &now) == 0 &&
        (now.st_size != before.st_size || now.st_mtim.tv_sec != before.st_mtim.tv_sec ||
         now.st_mtim.tv_nsec != before.st_mtim.tv_nsec)) {
      return;
    }
    std::this_thread::yield();
  }
}

TEST(RegistryStoreProcessesTest, AWriterKilledInTheMiddleOfAChangeLeavesEveryChangeWholeOrAbsent) {
  registry_test::TempFolder temp;
  const std::filesystem::path folder = temp.Path() / "store";
  int acks[2];
  ASSERT_EQ(::pipe(acks), 0);
  const pid_t writer = Fork([&] {
    ::close(acks[0]);
    return WriteBatchesUntilKilled(folder, acks[1]);
  });
  ASSERT_GT(writer, 0);
  ::close(acks[1]);

  std::vector<int> acknowledged;
  int batch = 0;
  while (static_cast<int>(acknowledged.size()) < kAcksBeforeKill &&
         ::read(acks[0], &batch, sizeof batch) == sizeof batch) {
    acknowledged.push_back(batch);
  }
  // Kill as the writer starts putting its next change into the log: the moment the WAL file
  // is written again. The bound only keeps a stuck writer from holding the test.
  WaitForAWriteTo(folder / (std::string(registry::kDatabaseFileName) + "-wal"));
  ::kill(writer, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(writer, &status, 0), writer);
  // Acknowledgements already in the pipe count too.
  while (::read(acks[0], &batch, sizeof batch) == sizeof batch) acknowledged.push_back(batch);
  ::close(acks[0]);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended by itself with " << WEXITSTATUS(status);
  ASSERT_GE(acknowledged.size(), static_cast<std::size_t>(kAcksBeforeKill));

  std::unique_ptr<Store> store;
  ASSERT_EQ(Store::Open(folder, store), Status::Success);
  EXPECT_EQ(store->CheckIntegrity(), Status::Success);
  std::vector<NamedValue> values;
  ASSERT_EQ(store->EnumerateValues(MachineKey("SOFTWARE\\Batches"), values), Status::Success);

  // Every value found belongs to a batch and holds that batch's data.
  std::map<int, int> countPerBatch;
  for (const NamedValue& value : values) {
    int found = -1;
    int index = -1;
    ASSERT_EQ(std::sscanf(value.name.c_str(), "B%d-%d", &found, &index), 2) << value.name;
    EXPECT_EQ(value.data, BatchValueData(found, index)) << value.name;
    ++countPerBatch[found];
  }
  // Each batch is whole, and the batches present are the first ones, without a gap.
  int expectedBatch = 0;
  for (const auto& [found, count] : countPerBatch) {
    EXPECT_EQ(count, kValuesPerBatch) << "batch " << found;
    EXPECT_EQ(found, expectedBatch++);
  }
  // Nothing acknowledged was lost.
  for (int acked : acknowledged) EXPECT_EQ(countPerBatch.count(acked), 1u) << "batch " << acked;

  // The store takes changes again.
  EXPECT_EQ(store->SetDword(MachineKey("SOFTWARE\\Batches"), "After", 1), Status::Success);
}

}  // namespace
