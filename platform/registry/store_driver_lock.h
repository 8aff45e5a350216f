// One driver per store. The driver host holds this lock on its store's folder for as long as it
// runs, so a second driver host on the same store is refused at its start instead of both
// running and each deleting the entries the other put in the store.
//
// The lock is on a file of its own in the folder (driver.lock), never on the database: every
// other program, and the Store class itself, reads and writes the store as before while a
// driver runs. It is an flock on the open file, so it goes with the process however that ends,
// SIGKILL included, and nobody has to clean up after a crash; a child made by fork shares it
// until it execs or ends. The file keeps the holder's process id for the message another
// taker gets.
#pragma once

#include <filesystem>
#include <string>

namespace registry {

class DriverLock {
 public:
  static constexpr const char* kFileName = "driver.lock";

  DriverLock() = default;
  ~DriverLock() { Release(); }
  DriverLock(const DriverLock&) = delete;
  DriverLock& operator=(const DriverLock&) = delete;

  // Takes the lock of the store in `folder`, which must exist. False when it cannot be taken,
  // with `why` (may be null) naming the folder and the cause: for a lock another process holds,
  // that process's id and command name.
  bool Acquire(const std::filesystem::path& folder, std::string* why);
  bool Held() const { return fd_ >= 0; }
  // Gives the lock up (the destructor does too). The file stays: removing it would let a
  // taker lock a file that another taker no longer finds.
  void Release();

 private:
  int fd_ = -1;
};

}  // namespace registry
