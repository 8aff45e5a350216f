// A capture of a real stack on a controller of the emulated radio, read back by btmon: btmon
// must accept the file and its datalink, decode every record, and show the controller's
// start-up as the stack ran it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "platform/host/stack_host.h"
#include "platform/nt/dispatcher.h"
#include "stack/hci/hci_command_queue.h"
#include "stack/hci/hci_events.h"
#include "tests/platform/btsnoop_reader.h"
#include "tests/platform/test_wait.h"
#include "tests/support/btvirt_dispatcher_test.h"

namespace {

std::string FindProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(std::string(path != nullptr ? path : "") + ":/usr/bin:/usr/sbin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0) return dir + "/" + name;
  }
  return {};
}

// What `command` prints (standard output and error), or empty when it could not run.
std::string OutputOf(const std::string& command) {
  std::FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return {};
  std::string output;
  char chunk[4096];
  std::size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) output.append(chunk, n);
  ::pclose(pipe);
  return output;
}

// btmon starts the line of each packet with '<' (sent by the host) or '>' (received).
int PacketLines(const std::string& output) {
  std::stringstream lines(output);
  std::string line;
  int n = 0;
  while (std::getline(lines, line)) {
    if (!line.empty() && (line[0] == '<' || line[0] == '>')) ++n;
  }
  return n;
}

// "00:AA:01:00:00:42": most significant octet first, as btmon shows addresses.
std::string BtmonAddress(const BD_ADDR& address) {
  char text[18];
  std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", address.octet[5], address.octet[4],
                address.octet[3], address.octet[2], address.octet[1], address.octet[0]);
  return text;
}

class CaptureBtmonTest : public BtvirtDispatcherTest {
 protected:
  void SetUp() override {
    btmon = FindProgram("btmon");
    if (btmon.empty()) GTEST_SKIP() << "btmon not found (Debian package bluez)";
    BtvirtDispatcherTest::SetUp();
  }

  std::string btmon;
};

TEST_F(CaptureBtmonTest, BtmonReadsTheStartUpOfAController) {
  // This process's /tmp is its own (see the emulator fixture).
  const std::string path = "/tmp/start-up.btsnoop";
  BD_ADDR address = InvalidBD_ADDR;
  {
    host::StackHost stack(dispatcher);
    stack.SetLocalName("Quenby captured");
    ASSERT_FALSE(stack.StartCapture(path));
    ASSERT_FALSE(stack.Open(BtvirtEmulator::Endpoint()));
    stack.Start();
    ASSERT_TRUE(testwait::PollUntil([&] {
      return stack.Enter([&] { return HcGetLocalBD_ADDR(&address) && HcGetCommandQueueLen() == 0; });
    })) << "the controller did not finish its initialisation";
    stack.Stop();
    ASSERT_FALSE(stack.StopCapture());
  }
  const testcapture::Capture capture = testcapture::ReadCapture(path);
  ASSERT_TRUE(capture.wellFormed);
  ASSERT_FALSE(capture.records.empty());

  const std::string output = OutputOf(btmon + " --no-pager -r " + path);
  EXPECT_EQ(PacketLines(output), static_cast<int>(capture.records.size())) << output;
  const std::vector<std::string> shown = {
       "< HCI Command: Reset", "> HCI Event: Command Complete", "      Reset (0x03|0x0003) ncmd 1",
        "< HCI Command: Read BD ADDR", "Address: " + BtmonAddress(address), "< HCI Command: Write Local Name",
        "Name: Quenby captured", "< HCI Command: Write Scan Enable"};
  for (const std::string& expected : shown) {
    EXPECT_NE(output.find(expected), std::string::npos) << "btmon shows no \"" << expected << "\":\n" << output;
  }
}

}  // namespace
