// quenby as a real process on the emulated radio: it loads from the store it is given, creates
// its devices (the store shows them to other processes), tells what it did on standard error
// without secrets, and SIGTERM unloads it and ends it with status 0, the devices gone. Without
// a radio, or on one that never answers, it does not load, says why and ends with status 1.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "tests/driver/driver_store_setup.h"
#include "tests/driver/socket_radio.h"
#include "tests/registry/temp_store.h"
#include "tests/support/btvirt_emulator.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using driver_test::Key;

constexpr auto kBound = 20s;  // keeps a broken program from hanging the test
constexpr char kServerPin[] = "27182818";
const std::string kSerialMap = "\\Registry\\Machine\\HARDWARE\\DEVICEMAP\\SERIALCOMM";

// The program, reached through a descriptor opened before the test process covers /tmp with a
// private one (the build may lie beneath /tmp). The descriptor is inherited by the child, so the
// path names the same file there.
int programDescriptor = -1;
std::string ProgramPath() { return "/proc/self/fd/" + std::to_string(programDescriptor); }

// One run of quenby on a store, its standard error going to a file.
class QuenbyProcess {
 public:
  QuenbyProcess(const std::string& storeFolder, const std::string& errorFile) : errorFile_(errorFile) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::string program = ProgramPath();
    std::string option = "--store";
    std::string folder = storeFolder;
    char* argv[] = {program.data(), option.data(), folder.data(), nullptr};
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~QuenbyProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool Started() const { return pid_ > 0; }
  std::string Errors() const {
    std::ifstream in(errorFile_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  bool WaitForOutput(const std::string& text) const {
    const auto end = std::chrono::steady_clock::now() + kBound;
    while (Errors().find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
  // Sends `signal` (none: 0) and waits for the end; the exit status, or -1 when it did not end
  // by itself within the bound.
  int End(int signal) {
    if (signal != 0) ::kill(pid_, signal);
    const auto end = std::chrono::steady_clock::now() + kBound;
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > end) return -1;
      std::this_thread::sleep_for(20ms);
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  std::string errorFile_;
  pid_t pid_ = -1;
};

class QuenbyProcessTest : public BtvirtTest {
 protected:
  static void SetUpTestSuite() {
    if (programDescriptor < 0) programDescriptor = ::open(QUENBY_PROGRAM, O_RDONLY);
    BtvirtTest::SetUpTestSuite();
  }
  void SetUp() override {
    BtvirtTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_GE(programDescriptor, 0) << "cannot open " << QUENBY_PROGRAM;
    ASSERT_EQ(registry::Store::Open(StoreFolder(), store), registry::Status::Success);
  }
  std::string StoreFolder() const { return (folder.Path() / "store").string(); }
  std::string ErrorFile() const { return (folder.Path() / "quenby.err").string(); }

  registry_test::TempFolder folder;
  std::unique_ptr<registry::Store> store;
};

TEST_F(QuenbyProcessTest, LoadsRunsUntilSigtermAndUnloadsCleanly) {
  driver_test::MapLowerPort(*store, 3, BtvirtEmulator::Endpoint());
  driver_test::WriteSerialPortKey(*store, 4, 1);
  driver_test::WriteControlPortKey(*store);
  driver_test::WriteServiceString(*store, "PIN", kServerPin);
  // What a driver host that crashed left in the device map: gone with the fresh start.
  registry::KeyOptions volatileKey;
  volatileKey.isVolatile = true;
  ASSERT_EQ(store->CreateKey(Key(kSerialMap), volatileKey), registry::Status::Success);
  ASSERT_EQ(store->SetString(Key(kSerialMap), "\\Device\\BTSerial7", "COM8"), registry::Status::Success);

  QuenbyProcess quenby(StoreFolder(), ErrorFile());
  ASSERT_TRUE(quenby.Started());
  ASSERT_TRUE(quenby.WaitForOutput("loaded;")) << quenby.Errors();
  std::string stale;
  EXPECT_EQ(store->GetString(Key(kSerialMap), "\\Device\\BTSerial7", stale), registry::Status::NotFound);
  const std::string account = quenby.Errors();
  EXPECT_NE(account.find("radio opened on \\DosDevices\\COM3, controller "), std::string::npos) << account;
  EXPECT_NE(account.find("created \\Device\\BTSerial4 as COM5"), std::string::npos) << account;
  EXPECT_NE(account.find("created \\Device\\BTSerial98 as COM99"), std::string::npos) << account;
  std::string port;
  EXPECT_EQ(store->GetString(Key(kSerialMap), "\\Device\\BTSerial4", port), registry::Status::Success);
  EXPECT_EQ(port, "COM5");

  EXPECT_EQ(quenby.End(SIGTERM), 0) << quenby.Errors();
  const std::string all = quenby.Errors();
  EXPECT_NE(all.find("unloaded"), std::string::npos) << all;
  EXPECT_EQ(all.find(kServerPin), std::string::npos) << "the server PIN reached standard error";
  EXPECT_EQ(store->GetString(Key(kSerialMap), "\\Device\\BTSerial4", port), registry::Status::NotFound)
      << "the device map still lists a device of the ended driver";
}

TEST_F(QuenbyProcessTest, WithoutItsRadioItDoesNotLoadAndSaysWhy) {
  driver_test::WriteSerialPortKey(*store, 4, 1);  // LowerCOMM absent: the radio is sought on COM3

  QuenbyProcess quenby(StoreFolder(), ErrorFile());
  ASSERT_TRUE(quenby.Started());
  EXPECT_EQ(quenby.End(0), 1) << quenby.Errors();
  const std::string account = quenby.Errors();
  EXPECT_NE(account.find("\\DosDevices\\COM3 cannot be opened"), std::string::npos) << account;
  EXPECT_NE(account.find("status 0xC000009D"), std::string::npos) << account;
}

// A radio that accepts the line but never answers: after the default 10 s start-up deadline the
// driver does not load and says which controller did not answer what.
TEST_F(QuenbyProcessTest, OnARadioThatNeverAnswersItDoesNotLoadAndSaysWhatDidNotAnswer) {
  driver_test::SocketRadio radio(folder.Path() / "radio", driver_test::SocketRadio::Behaviour::Silent);
  ASSERT_TRUE(radio.Listening());
  driver_test::MapLowerPort(*store, 3, radio.Endpoint());
  driver_test::WriteSerialPortKey(*store, 4, 1);

  QuenbyProcess quenby(StoreFolder(), ErrorFile());
  ASSERT_TRUE(quenby.Started());
  EXPECT_EQ(quenby.End(0), 1) << quenby.Errors();
  const std::string account = quenby.Errors();
  EXPECT_NE(account.find("the controller on " + radio.Endpoint() + " did not answer Reset within 10 s"),
            std::string::npos)
      << account;
  EXPECT_NE(account.find("status 0xC000009D"), std::string::npos) << account;
  EXPECT_EQ(account.find("loaded;"), std::string::npos) << account;
}

TEST_F(QuenbyProcessTest, AStoreThatCannotBeOpenedIsReported) {
  const std::string notAFolder = (folder.Path() / "not-a-folder").string();
  std::ofstream(notAFolder) << "a file where the store's folder should be";

  QuenbyProcess quenby(notAFolder, ErrorFile());
  ASSERT_TRUE(quenby.Started());
  EXPECT_EQ(quenby.End(0), 1) << quenby.Errors();
  EXPECT_NE(quenby.Errors().find(notAFolder + " is not a folder"), std::string::npos) << quenby.Errors();
}

}  // namespace
