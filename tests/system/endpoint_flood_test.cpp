// quenby against a client of its I/O endpoint that sends requests and never reads their
// completions: quenby's memory stays bounded, and other programs are still served meanwhile.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "platform/win32/comm.h"
#include "platform/win32/file_io.h"
#include "tests/system/quenby_side.h"
#include "tests/system/quenby_system_test.h"

namespace {

using namespace std::chrono_literals;
using system_test::ProgramProcess;
using system_test::QuenbySide;

// How long the flood client may take to say how its sending ended; longer than system_test::kBound.
constexpr auto kSendingBound = 30s;
constexpr std::size_t kMiB = 1u << 20;

// Opened before the emulator's fixture covers /tmp.
const std::string kFloodClient = system_test::ProgramFile(ENDPOINT_FLOOD_CLIENT);

// The resident memory of process `pid` in octets, from /proc; none when it cannot be read.
std::optional<std::size_t> ResidentOctets(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6)) * 1024;  // given in kB
  }
  return std::nullopt;
}

// Waits until the client has said how its sending ended ("sent all" or "stalled after").
bool AwaitSendingEnd(const ProgramProcess& process) {
  const auto end = std::chrono::steady_clock::now() + kSendingBound;
  while (process.Output().find("sent all") == std::string::npos && process.Output().find("stalled after") == std::string::npos) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

class EndpointFloodTest : public system_test::QuenbySystemTest {
 protected:
  void SetUp() override {
    QuenbySystemTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_FALSE(kFloodClient.empty()) << "cannot open " << ENDPOINT_FLOOD_CLIENT;
  }
};

// 2000 device-control requests with 1 MiB of output room each, none of whose completions is
// read: quenby used to keep every completion with its whole room (gigabytes). Now it holds a
// few MiB for that client and stops reading from it, while another program opens a port and is
// answered. The bound on quenby's growth is generous: it only tells a bounded process from one
// that holds every request, and leaves room for AddressSanitizer, which keeps up to 256 MiB of
// freed request buffers in quarantine before reusing any.
TEST_F(EndpointFloodTest, AClientThatNeverReadsKeepsQuenbysMemoryBoundedAndOthersServed) {
  QuenbySide side(folder.Path() / "side");
  ASSERT_NO_FATAL_FAILURE(side.Configure({}));
  ASSERT_NO_FATAL_FAILURE(side.Start());
  const std::optional<std::size_t> before = ResidentOctets(side.Process().Pid());
  ASSERT_TRUE(before.has_value());

  ProgramProcess flood(folder.Path(), "flood");
  ASSERT_TRUE(flood.Start(kFloodClient, {side.Socket(), "COM5", "2000", std::to_string(kMiB)}));
  ASSERT_TRUE(AwaitSendingEnd(flood))
      << flood.Output() << flood.Errors() << side.Report();

  // Another program is served meanwhile: its port opens and answers a request.
  const win32::HANDLE control = side.OpenPort("COM99");
  ASSERT_NE(control, win32::INVALID_HANDLE_VALUE) << win32::LastEndpointProblem();
  win32::COMMTIMEOUTS timeouts{};
  EXPECT_TRUE(win32::GetCommTimeouts(control, &timeouts)) << win32::GetLastError();
  EXPECT_TRUE(win32::CloseHandle(control));

  const std::optional<std::size_t> after = ResidentOctets(side.Process().Pid());
  ASSERT_TRUE(after.has_value());
  EXPECT_LT(*after, *before + 512 * kMiB) << "quenby grew from " << *before / kMiB << " MiB to " << *after / kMiB
                                          << " MiB; the client says: " << flood.Output();
  EXPECT_TRUE(flood.Running());
  EXPECT_TRUE(side.Process().Running()) << side.Report();
}

}  // namespace
