// quenby's life as a process on the emulated radio: how it stops, what it leaves behind when it
// is stopped or killed, and a second quenby that would share its store.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/registry/store.h"
#include "tests/system/quenby_side.h"
#include "tests/system/quenby_system_test.h"

namespace {

using namespace std::chrono_literals;
using system_test::kBound;
using system_test::QuenbySide;

// Opened before the emulator's fixture covers /tmp.
const std::string kBtcom = system_test::ProgramFile(BTCOM_PROGRAM);

// The device map value of COM5 in a store, as the driver writes it while the port exists.
bool HasDeviceMapEntry(const std::string& storeFolder) {
  std::unique_ptr<registry::Store> store;
  if (registry::Store::Open(storeFolder, store) != registry::Status::Success) return false;
  registry::KeyPath key;
  if (registry::ParseNtPath("\\Registry\\Machine\\HARDWARE\\DEVICEMAP\\SERIALCOMM", key) != registry::Status::Success) {
    return false;
  }
  std::string name;
  return store->GetString(key, "\\Device\\BTSerial4", name) == registry::Status::Success;
}

bool Exists(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

bool GoneWithin(const std::string& path, std::chrono::milliseconds bound) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (Exists(path)) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

int ExitCode(const std::optional<int>& status) {
  if (!status) return -1;
  return WIFEXITED(*status) ? WEXITSTATUS(*status) : 128 + WTERMSIG(*status);
}

class QuenbyLifecycleTest : public system_test::QuenbySystemTest {};

// Closing the terminal quenby runs in (SIGHUP) stops it as SIGTERM and SIGINT do: the ports are
// unloaded, and the socket, the pty link and the device map entry go with them.
TEST_F(QuenbyLifecycleTest, EachStopSignalUnloadsCleanly) {
  struct Stop {
    int signal;
    const char* name;
  };
  const Stop kStops[] = {{SIGHUP, "SIGHUP"}, {SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}};
  // One quenby per signal, all at once, each on a controller of its own.
  std::vector<std::unique_ptr<QuenbySide>> sides;
  for (const Stop& stop : kStops) {
    sides.push_back(std::make_unique<QuenbySide>(folder.Path() / stop.name));
    ASSERT_NO_FATAL_FAILURE(sides.back()->Configure({}));
    ASSERT_TRUE(sides.back()->Launch());
  }
  for (std::size_t i = 0; i < sides.size(); ++i) {
    SCOPED_TRACE(kStops[i].name);
    QuenbySide& side = *sides[i];
    ASSERT_TRUE(side.AwaitReport("loaded;", kBound)) << side.Report();
    ASSERT_TRUE(Exists(side.Pty()));
    ASSERT_TRUE(HasDeviceMapEntry(side.StoreFolder()));
    side.Process().Signal(kStops[i].signal);
  }
  for (std::size_t i = 0; i < sides.size(); ++i) {
    SCOPED_TRACE(kStops[i].name);
    QuenbySide& side = *sides[i];
    EXPECT_EQ(ExitCode(side.Process().WaitForEnd(kBound)), 0) << side.Report();
    EXPECT_NE(side.Report().find(std::string("stopping (") + kStops[i].name + ")"), std::string::npos) << side.Report();
    EXPECT_NE(side.Report().find("unloaded"), std::string::npos) << side.Report();
    EXPECT_FALSE(Exists(side.Socket()));
    EXPECT_FALSE(Exists(side.Pty()));
    EXPECT_FALSE(HasDeviceMapEntry(side.StoreFolder()));
  }
}

// One store serves one driver. A second quenby on it is refused, naming the store and the
// running process, and leaves the first one's ports and device map alone; other programs still
// read and write the store meanwhile.
TEST_F(QuenbyLifecycleTest, ASecondQuenbyOnTheSameStoreIsRefused) {
  QuenbySide first(folder.Path() / "first");
  ASSERT_NO_FATAL_FAILURE(first.Configure({}));
  ASSERT_NO_FATAL_FAILURE(first.Start());

  system_test::ProgramProcess second(folder.Path(), "second");
  ASSERT_TRUE(second.Start(system_test::QuenbyProgram(),
                           {"--store", first.StoreFolder(), "--socket", (folder.Path() / "second-io").string()}));
  EXPECT_EQ(ExitCode(second.WaitForEnd(kBound)), 1) << second.Errors();
  EXPECT_NE(second.Errors().find(first.StoreFolder()), std::string::npos) << second.Errors();
  EXPECT_NE(second.Errors().find(std::to_string(first.Process().Pid())), std::string::npos) << second.Errors();

  EXPECT_TRUE(first.Process().Running()) << first.Report();
  EXPECT_TRUE(HasDeviceMapEntry(first.StoreFolder()));
  std::unique_ptr<registry::Store> store;
  ASSERT_EQ(registry::Store::Open(first.StoreFolder(), store), registry::Status::Success);
  registry::KeyPath key;
  ASSERT_EQ(registry::ParseNtPath("\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Quenby", key),
            registry::Status::Success);
  EXPECT_EQ(store->SetDword(key, "TryBeingMaster", 0), registry::Status::Success);
  const win32::HANDLE port = first.OpenPort();
  EXPECT_NE(port, win32::INVALID_HANDLE_VALUE) << win32::GetLastError() << "\n" << first.Report();
  if (port != win32::INVALID_HANDLE_VALUE) win32::CloseHandle(port);
}

// A pty link must never lead to a terminal quenby does not hold. Killed at once (SIGKILL), quenby
// cleans nothing up itself, yet its link goes; a new terminal that then takes the freed pty
// number is not reached through the port's name.
TEST_F(QuenbyLifecycleTest, APtyLinkGoesWhenQuenbyIsKilled) {
  QuenbySide side(folder.Path() / "killed");
  ASSERT_NO_FATAL_FAILURE(side.Configure({}));
  ASSERT_NO_FATAL_FAILURE(side.Start());
  const std::filesystem::path slave = std::filesystem::read_symlink(side.Pty());
  ASSERT_EQ(slave.string().rfind("/dev/pts/", 0), 0u) << slave;

  side.Process().Signal(SIGKILL);
  ASSERT_TRUE(side.Process().WaitForEnd(kBound));
  EXPECT_TRUE(GoneWithin(side.Pty(), 5s)) << side.Pty() << " still points at " << slave;

  // New terminals until one gets the freed number (or a bounded number of tries).
  std::vector<int> terminals;
  bool taken = false;
  for (int i = 0; i < 64 && !taken; ++i) {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0) break;
    terminals.push_back(master);
    taken = ::grantpt(master) == 0 && ::unlockpt(master) == 0 && slave == ::ptsname(master);
  }
  EXPECT_FALSE(Exists(side.Pty())) << "the port's name leads to " << slave << (taken ? ", a new terminal" : "");
  for (const int terminal : terminals) ::close(terminal);
}

// Links left in the folder by an earlier run (here: made by hand, pointing at a terminal quenby
// never held) are removed as quenby starts, before it publishes its own.
TEST_F(QuenbyLifecycleTest, StaleLinksInThePtyFolderAreRemovedAtStart) {
  QuenbySide side(folder.Path() / "restarted");
  ASSERT_NO_FATAL_FAILURE(side.Configure({}));
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const std::string stale = (side.Folder() / "COM7").string();
  std::filesystem::create_directories(side.Folder());
  std::filesystem::create_symlink(::ptsname(master), stale);
  const std::string notALink = (side.Folder() / "notes.txt").string();
  { std::ofstream(notALink) << "kept"; }

  ASSERT_NO_FATAL_FAILURE(side.Start());
  EXPECT_FALSE(Exists(stale));
  EXPECT_TRUE(Exists(notALink));
  EXPECT_TRUE(Exists(side.Pty()));
  ::close(master);
}

// quenby --capture writes every packet of the radio's line to a btsnoop file, the controller's
// start-up included.
TEST_F(QuenbyLifecycleTest, TheRadiosPacketsAreCapturedToAFile) {
  QuenbySide side(folder.Path() / "captured");
  ASSERT_NO_FATAL_FAILURE(side.Configure({}));
  const std::string capture = (folder.Path() / "radio.btsnoop").string();
  ASSERT_NO_FATAL_FAILURE(side.Start({"--capture", capture}));
  side.Process().Signal(SIGTERM);
  ASSERT_EQ(ExitCode(side.Process().WaitForEnd(kBound)), 0) << side.Report();

  std::ifstream in(capture, std::ios::binary);
  std::string head(8, '\0');
  in.read(head.data(), 8);
  EXPECT_EQ(head, std::string("btsnoop\0", 8));
  const auto decoded = system_test::RunToEnd(folder.Path(), "/usr/bin/btmon", {"-r", capture}, kBound);
  EXPECT_NE(decoded.output.find("Reset"), std::string::npos) << decoded.output.substr(0, 2000);
  EXPECT_NE(decoded.output.find("Read BD ADDR"), std::string::npos);
}

// A port that does not exist is named as such by btcom, with the socket it asked.
TEST_F(QuenbyLifecycleTest, BtcomSaysWhenQuenbyHasNoSuchPort) {
  QuenbySide side(folder.Path() / "ports");
  ASSERT_NO_FATAL_FAILURE(side.Configure({}));
  ASSERT_NO_FATAL_FAILURE(side.Start());
  const auto finished = system_test::RunToEnd(folder.Path(), kBtcom, {"COM9"}, kBound,
                                              {"QUENBY_IO_SOCKET=" + side.Socket()});
  EXPECT_EQ(finished.exitCode, 1) << finished.errors;
  EXPECT_NE(finished.errors.find("COM9"), std::string::npos) << finished.errors;
  EXPECT_NE(finished.errors.find(side.Socket()), std::string::npos) << finished.errors;
  EXPECT_NE(finished.errors.find("error 2"), std::string::npos) << finished.errors;
}

}  // namespace
