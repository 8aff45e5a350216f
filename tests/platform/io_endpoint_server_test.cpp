#include "platform/nt/io_endpoint_server.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/nt/dispatcher.h"
#include "platform/nt/io_endpoint_protocol.h"
#include "platform/nt/serial_requests.h"
#include "platform/nt/socket_path.h"
#include "tests/platform/endpoint_fixture.h"

namespace {

using Kind = nt::EndpointFrameKind;
using Octets = std::vector<std::uint8_t>;
using endpoint_test::EndpointFixture;

Octets NameOf(const std::string& name) { return Octets(name.begin(), name.end()); }

// A client that speaks the frames by hand, to send what the Win32 layer never would.
class RawClient {
 public:
  explicit RawClient(const std::string& path) : socket_(::socket(AF_UNIX, SOCK_STREAM, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    connected = ::connect(socket_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  }
  ~RawClient() { Drop(); }

  void Drop() {
    if (socket_ >= 0) ::close(socket_);
    socket_ = -1;
  }
  void SendOctets(const Octets& octets) {
    ASSERT_EQ(::send(socket_, octets.data(), octets.size(), MSG_NOSIGNAL), static_cast<ssize_t>(octets.size()));
  }
  void Send(const nt::EndpointFrame& frame) { SendOctets(nt::EncodeEndpointFrame(frame)); }
  // Sends a frame on a connection the server may have closed already.
  bool TrySend(const nt::EndpointFrame& frame) {
    const Octets octets = nt::EncodeEndpointFrame(frame);
    return ::send(socket_, octets.data(), octets.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(octets.size());
  }
  // Opens `port` and checks that it opened.
  void Open(const std::string& port) {
    Send({.kind = Kind::Open, .id = 1, .data = NameOf("\\\\.\\" + port)});
    const std::optional<nt::EndpointFrame> answer = Receive();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->id, 1u);
    EXPECT_EQ(answer->status, nt::STATUS_SUCCESS);
  }
  // The next frame from the server; empty at the end of the connection (or after a generous
  // bound, so that a broken server fails the test instead of hanging it).
  std::optional<nt::EndpointFrame> Receive() {
    std::array<std::uint8_t, nt::kEndpointLengthSize> prefix{};
    if (!ReceiveAll(prefix.data(), prefix.size())) return std::nullopt;
    const std::optional<std::size_t> length = nt::EndpointBodyLength(prefix);
    if (!length) return std::nullopt;
    Octets body(*length);
    if (!ReceiveAll(body.data(), body.size())) return std::nullopt;
    return nt::DecodeEndpointBody(body);
  }

  // Whether the server has begun to send something, within the bound.
  bool DataWaits() {
    pollfd ready{.fd = socket_, .events = POLLIN, .revents = 0};
    return ::poll(&ready, 1, static_cast<int>(testwait::kBound.count())) == 1;
  }

  bool connected = false;

 private:
  bool ReceiveAll(std::uint8_t* into, std::size_t length) {
    std::size_t got = 0;
    while (got < length) {
      pollfd ready{.fd = socket_, .events = POLLIN, .revents = 0};
      if (::poll(&ready, 1, static_cast<int>(testwait::kBound.count())) != 1) return false;
      const ssize_t n = ::recv(socket_, into + got, length - got, 0);
      if (n <= 0) return false;
      got += static_cast<std::size_t>(n);
    }
    return true;
  }
  int socket_;
};

// A client of another user (65534), in a child process: it connects and opens COM6, tells the
// status it got (the open's, or the refusal's), and holds the connection until the object goes.
// The child makes no allocation after the fork: everything it sends is made before.
class OtherUserClient {
 public:
  static constexpr uid_t kOtherUser = 65534;

  explicit OtherUserClient(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    const Octets open = nt::EncodeEndpointFrame({.kind = Kind::Open, .id = 1, .data = NameOf("\\\\.\\COM6")});
    int report[2];
    int gate[2];
    if (::pipe(report) != 0 || ::pipe(gate) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only the two pipes stay: the test's own connections must end when the test ends them.
      ::dup2(report[1], STDOUT_FILENO);
      ::dup2(gate[0], STDIN_FILENO);
      ::close_range(STDERR_FILENO + 1, ~0u, 0);
      std::int32_t status = -1;
      const int socket = ::socket(AF_UNIX, SOCK_STREAM, 0);
      std::array<std::uint8_t, nt::kEndpointLengthSize + nt::kEndpointMaxFixedBody> answer{};
      std::size_t got = 0;
      if (::setgroups(0, nullptr) == 0 && ::setresgid(kOtherUser, kOtherUser, kOtherUser) == 0 &&
          ::setresuid(kOtherUser, kOtherUser, kOtherUser) == 0 &&
          ::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        [[maybe_unused]] const ssize_t sent = ::send(socket, open.data(), open.size(), MSG_NOSIGNAL);
        ssize_t n = 0;
        while (got < answer.size() && (n = ::recv(socket, answer.data() + got, answer.size() - got, 0)) > 0) got += n;
      }
      // A completion: length, kind, id (8), then the status, little-endian.
      if (got == answer.size()) std::memcpy(&status, answer.data() + nt::kEndpointLengthSize + 9, sizeof status);
      [[maybe_unused]] const ssize_t told = ::write(STDOUT_FILENO, &status, sizeof status);
      char go = 0;
      while (::read(STDIN_FILENO, &go, 1) > 0) {
      }
      ::_exit(0);
    }
    ::close(report[1]);
    ::close(gate[0]);
    report_ = report[0];
    gate_ = gate[1];
  }
  ~OtherUserClient() {
    if (gate_ >= 0) ::close(gate_);
    if (report_ >= 0) ::close(report_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }

  // The status the child got; empty when it told none.
  std::optional<nt::NTSTATUS> Status() {
    std::int32_t status = 0;
    if (report_ < 0 || ::read(report_, &status, sizeof status) != sizeof status || status == -1) return std::nullopt;
    return status;
  }

 private:
  pid_t pid_ = -1;
  int report_ = -1;
  int gate_ = -1;
};

class EndpointServerTest : public EndpointFixture {
 protected:
  std::size_t PendingReads() {
    return driver.notifier.Read([&] { return driver.seen.pendingReads; });
  }
  bool WaitForPendingReads(std::size_t count) {
    return driver.notifier.WaitUntil([&] { return driver.seen.pendingReads == count; });
  }
};

// A client that sends requests and does not read their completions. The endpoint holds at most
// 64 of its requests (at the driver, or completed and not yet written) and 4 MiB of its
// completions (counting what the requests in flight may still return); beyond that it reads no
// further frame until the client reads, and then serves everything, refusing nothing. A
// completion holds only the octets returned, not its request's output room.
TEST_F(EndpointServerTest, AClientThatDoesNotReadMakesTheEndpointHoldLittleAndWait) {
  constexpr std::uint32_t kMiB = 1u << 20;
  const Octets mebibyte(kMiB, 0x5A);
  using Seen = endpoint_test::Seen;
  const auto controls = [](const Seen& seen) { return seen.controls.size(); };
  const struct Case {
    const char* what;
    nt::EndpointFrame request;
    std::size_t sent;
    std::function<std::size_t(const Seen&)> seen;  // how many of the case's requests the driver saw
    std::size_t seenWhileNotRead;
  } cases[] = {
      // 64 held: the stalled echo and 63 of these.
      {"requests answered at once", {.kind = Kind::DeviceControl, .controlCode = nt::IOCTL_SERIAL_SET_BAUD_RATE}, 100,
       controls, 63},
      // 4 MiB: the stalled echo and three more of 1 MiB.
      {"answers of 1 MiB", {.kind = Kind::DeviceControl, .controlCode = endpoint_test::kEchoControl, .outputLength = kMiB,
       .data = mebibyte}, 20, [](const Seen& seen) { return seen.echoes - 1; }, 3},
      // No output: each holds a completion head only, once the driver answered.
      {"empty answers to 1 MiB of room",
       {.kind = Kind::DeviceControl, .controlCode = nt::IOCTL_SERIAL_SET_BAUD_RATE, .outputLength = kMiB}, 20, controls,
       20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    driver.notifier.Record([&] { driver.seen = {}; });
    const auto seenByDriver = [&] { return driver.notifier.Read([&] { return c.seen(driver.seen); }); };
    RawClient client(socketPath);
    client.Open("COM6");
    // An answer larger than the socket takes: from now on completions wait in the endpoint.
    client.Send({.kind = Kind::DeviceControl, .id = 2, .controlCode = endpoint_test::kEchoControl, .outputLength = kMiB,
                 .data = mebibyte});
    ASSERT_TRUE(client.DataWaits());
    // Sent from a thread of its own: the sending waits while the endpoint reads nothing.
    std::thread sender([&] {
      nt::EndpointFrame request = c.request;
      for (std::size_t i = 0; i < c.sent; ++i) {
        request.id = 3 + i;
        client.Send(request);
      }
    });
    EXPECT_TRUE(driver.notifier.WaitUntil([&] { return c.seen(driver.seen) >= c.seenWhileNotRead; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // room for requests read beyond the bound
    EXPECT_EQ(seenByDriver(), c.seenWhileNotRead);

    // The client reads: everything is served in order of completion, nothing refused.
    std::optional<nt::EndpointFrame> answer = client.Receive();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->id, 2u);
    EXPECT_EQ(answer->data, mebibyte);
    for (std::size_t i = 0; i < c.sent; ++i) {
      answer = client.Receive();
      ASSERT_TRUE(answer.has_value()) << i;
      EXPECT_EQ(answer->id, 3 + i);
      EXPECT_EQ(answer->status, nt::STATUS_SUCCESS) << i;
      EXPECT_EQ(answer->data, c.request.data) << i;
    }
    sender.join();
    EXPECT_EQ(seenByDriver(), c.sent);
  }
}

// Every connection costs a thread: one user is served 32 at most. The next is refused with the
// refusal id and too many opened files, and its connection ends.
TEST_F(EndpointServerTest, OneUserIsServedAtMost32Connections) {
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 32; ++i) {
    clients.push_back(std::make_unique<RawClient>(socketPath));
    ASSERT_NO_FATAL_FAILURE(clients.back()->Open("COM6")) << i;
  }
  RawClient refused(socketPath);
  ASSERT_TRUE(refused.connected);
  const std::optional<nt::EndpointFrame> refusal = refused.Receive();
  ASSERT_TRUE(refusal.has_value());
  EXPECT_EQ(*refusal, (nt::EndpointFrame{.kind = Kind::Completion, .id = nt::kEndpointRefusalId,
                                         .status = nt::STATUS_TOO_MANY_OPENED_FILES}));
  EXPECT_FALSE(refused.Receive().has_value());
}

// Connections are counted per user (as the kernel tells the peer) and in all. A refusal is
// reported once however often it is tried, and again only after that user, or everyone, was
// served once more.
TEST_F(EndpointServerTest, ConnectionsBeyondEitherBoundAreRefusedAndReportedOnce) {
  const std::filesystem::path limitedFolder = folder / "limited";
  const std::string path = (limitedFolder / "io").string();
  nt::IoEndpointServer limited(io, path, nullptr, {.connectionsPerUser = 2, .connections = 3});
  std::mutex reportMutex;
  std::vector<std::string> reports;
  limited.SetReport([&](const std::string& line) {
    std::lock_guard<std::mutex> guard(reportMutex);
    reports.push_back(line);
  });
  ASSERT_FALSE(limited.Start()) << limited.StartProblem();
  // The other user may reach the socket.
  for (const std::filesystem::path& open : {folder, limitedFolder}) ASSERT_EQ(::chmod(open.c_str(), 0711), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  const auto reported = [&] {
    std::lock_guard<std::mutex> guard(reportMutex);
    return reports;
  };
  const auto isRefused = [&](RawClient& client) {
    const std::optional<nt::EndpointFrame> answer = client.Receive();
    return answer && answer->id == nt::kEndpointRefusalId && answer->status == nt::STATUS_TOO_MANY_OPENED_FILES &&
           !client.Receive();
  };
  const std::string ofRoot = "refusing further connections of user 0 (root) to " + path +
                             ": it has 2 open, the most one user may have";
  const std::string ofAll = "refusing connections to " + path + ": 3 are open, the most it serves at once";

  std::vector<std::unique_ptr<RawClient>> root;
  for (int i = 0; i < 2; ++i) {
    root.push_back(std::make_unique<RawClient>(path));
    ASSERT_NO_FATAL_FAILURE(root.back()->Open("COM6"));
  }
  for (int attempt = 0; attempt < 3; ++attempt) {
    RawClient third(path);
    EXPECT_TRUE(isRefused(third)) << attempt;
  }
  EXPECT_EQ(reported(), std::vector<std::string>{ofRoot});

  // Another user still has room of its own, until the bound of all is reached.
  OtherUserClient other(path);
  EXPECT_EQ(other.Status(), nt::STATUS_SUCCESS);
  for (int attempt = 0; attempt < 2; ++attempt) {
    OtherUserClient second(path);
    EXPECT_EQ(second.Status(), nt::STATUS_TOO_MANY_OPENED_FILES) << attempt;
  }
  EXPECT_EQ(reported(), (std::vector<std::string>{ofRoot, ofAll}));

  // Once a connection has ended, root is served again; refused anew, it is reported anew.
  root.front()->Drop();
  std::unique_ptr<RawClient> again;
  ASSERT_TRUE(testwait::PollUntil([&] {
    again = std::make_unique<RawClient>(path);
    if (!again->TrySend({.kind = Kind::Open, .id = 1, .data = NameOf("\\\\.\\COM6")})) return false;
    const std::optional<nt::EndpointFrame> answer = again->Receive();
    return answer && answer->id == 1 && answer->status == nt::STATUS_SUCCESS;
  }));
  RawClient third(path);
  EXPECT_TRUE(isRefused(third));
  EXPECT_EQ(reported(), (std::vector<std::string>{ofRoot, ofAll, ofAll}));
}

TEST_F(EndpointServerTest, TheSocketAndItsFolderAreTheOwnersAlone) {
  struct stat socketInfo {};
  ASSERT_EQ(::lstat(socketPath.c_str(), &socketInfo), 0);
  EXPECT_TRUE(S_ISSOCK(socketInfo.st_mode));
  EXPECT_EQ(socketInfo.st_mode & 0777, 0600u);
  struct stat folderInfo {};
  ASSERT_EQ(::lstat((folder / "run").c_str(), &folderInfo), 0);
  EXPECT_EQ(folderInfo.st_mode & 0777, 0700u);
}

TEST_F(EndpointServerTest, StartTakesThePlaceOfAStaleSocketOnly) {
  const std::filesystem::path other = folder / "other";
  std::filesystem::create_directory(other);
  const std::string path = (other / "io").string();
  const struct Case {
    const char* what;
    std::function<void()> prepare;
    bool starts;
  } cases[] = {
      {"nothing there", [] {}, true},
      {"a socket nobody answers on",
       [&] {
         const int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
         ASSERT_EQ(::bind(stale, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
         ::close(stale);
       },
       true},
      {"a link to a live endpoint", [&] { std::filesystem::create_symlink(socketPath, path); }, false},
      {"a plain file", [&] { std::ofstream(path) << "keep me"; }, false},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(path);
    c.prepare();
    nt::IoEndpointServer second(io, path);
    EXPECT_EQ(!second.Start(), c.starts) << c.what;
  }
  // The live endpoint itself is not taken over either.
  nt::IoEndpointServer intruder(io, socketPath);
  EXPECT_EQ(intruder.Start(), std::make_error_code(std::errc::address_in_use));
  EXPECT_EQ(intruder.StartProblem(), "another quenby already serves " + socketPath);
  RawClient client(socketPath);
  ASSERT_TRUE(client.connected);
  client.Open("COM6");
}

// A socket address holds a path of up to 107 octets: one of that length is served, a longer one
// refused with its length and the limit named, before anything is made and without an exception.
TEST_F(EndpointServerTest, ASocketPathLongerThanAnAddressHoldsIsRefusedWithItsLimit) {
  const std::string socketFolder = (folder / "long").string();
  for (const std::size_t length : {nt::kMaxSocketPathLength, nt::kMaxSocketPathLength + 1}) {
    SCOPED_TRACE(length);
    const std::string path = socketFolder + "/" + std::string(length - socketFolder.size() - 1, 's');
    ASSERT_EQ(path.size(), length);
    nt::IoEndpointServer longPath(io, path);
    const std::error_code error = longPath.Start();
    if (length <= nt::kMaxSocketPathLength) {
      ASSERT_FALSE(error) << longPath.StartProblem();
      EXPECT_EQ(longPath.StartProblem(), "");
      RawClient client(path);
      ASSERT_TRUE(client.connected);
      client.Open("COM6");
      longPath.Stop();
      std::filesystem::remove(socketFolder);
    } else {
      EXPECT_EQ(error, nt::SocketPathTooLong());
      EXPECT_EQ(error.message(), "the socket path is longer than the 107 octets a Unix socket address holds");
      EXPECT_EQ(longPath.StartProblem(),
                "the socket path " + path + " is 108 octets long; a Unix socket address holds at most 107");
      EXPECT_FALSE(std::filesystem::exists(socketFolder));
    }
  }
}

TEST_F(EndpointServerTest, AFolderThatIsALinkIsRefused) {
  const std::filesystem::path real = folder / "real";
  std::filesystem::create_directory(real);
  std::filesystem::create_directory_symlink(real, folder / "linked");
  nt::IoEndpointServer server2(io, (folder / "linked" / "io").string());
  EXPECT_TRUE(server2.Start());
  EXPECT_FALSE(std::filesystem::exists(real / "io"));
}

TEST_F(EndpointServerTest, ADroppedConnectionCancelsItsRequestsThenCleansUpAndClosesTheHandle) {
  RawClient client(socketPath);
  client.Open("COM6");
  client.Send({.kind = Kind::Read, .id = 2, .length = 8});
  ASSERT_TRUE(WaitForPendingReads(1));
  client.Drop();
  ASSERT_TRUE(Saw("close COM6"));
  EXPECT_EQ(Events(), (std::vector<std::string>{"create COM6", "cancel read COM6", "cleanup COM6", "close COM6"}));
}

TEST_F(EndpointServerTest, AFrameThatBreaksTheProtocolEndsTheConnection) {
  const auto frame = [](const nt::EndpointFrame& f) { return nt::EncodeEndpointFrame(f); };
  Octets truncatedRead = frame({.kind = Kind::Read, .id = 2, .length = 1});
  truncatedRead.pop_back();
  truncatedRead[0] -= 1;  // the body length agrees with the cut body
  const struct Case {
    const char* what;
    bool openFirst;
    std::vector<Octets> sent;
  } cases[] = {
      {"a request before the open", false, {frame({.kind = Kind::Write, .id = 2, .data = {1}})}},
      {"a malformed body", true, {truncatedRead}},
      {"a length beyond the bound", true, {Octets{0xFF, 0xFF, 0xFF, 0x7F, 3}}},
      {"a second open", true, {frame({.kind = Kind::Open, .id = 2, .data = NameOf("\\\\.\\COM5")})}},
      {"an id already in flight", true,
       {frame({.kind = Kind::Read, .id = 2, .length = 1}), frame({.kind = Kind::Read, .id = 2, .length = 1})}},
      {"a completion from the client", true, {frame({.kind = Kind::Completion, .id = 2})}},
  };
  for (const Case& c : cases) {
    driver.notifier.Record([&] { driver.seen = {}; });
    RawClient client(socketPath);
    if (c.openFirst) client.Open("COM6");
    for (const Octets& octets : c.sent) client.SendOctets(octets);
    // A read that was in flight is cancelled with the handle: its completion may come first.
    std::optional<nt::EndpointFrame> answer;
    while ((answer = client.Receive())) {
      EXPECT_EQ(answer->status, nt::STATUS_CANCELLED) << c.what;
    }
    if (c.openFirst) {
      EXPECT_TRUE(Saw("close COM6")) << c.what;
    }
    EXPECT_EQ(PendingReads(), 0u) << c.what;
  }
}

TEST_F(EndpointServerTest, ACancelEndsItsOwnRequestAndOutputComesBackWithItsCompletion) {
  RawClient client(socketPath);
  client.Open("COM6");
  client.Send({.kind = Kind::Read, .id = 2, .length = 3});
  client.Send({.kind = Kind::Read, .id = 3, .length = 8});
  ASSERT_TRUE(WaitForPendingReads(2));
  client.Send({.kind = Kind::Cancel, .id = 3});
  client.Send({.kind = Kind::Cancel, .id = 99});  // nothing of that id: nothing happens
  std::optional<nt::EndpointFrame> answer = client.Receive();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->id, 3u);
  EXPECT_EQ(answer->status, nt::STATUS_CANCELLED);
  const Octets data = {'a', 'b', 'c', 'd'};
  ASSERT_TRUE(driver.CompleteRead(data));
  answer = client.Receive();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, (nt::EndpointFrame{.kind = Kind::Completion, .id = 2, .status = nt::STATUS_SUCCESS,
                                        .information = 3, .data = {'a', 'b', 'c'}}));
}

TEST_F(EndpointServerTest, InformationRequestsReachTheDriverWithTheirClassAndData) {
  RawClient client(socketPath);
  client.Open("COM6");
  client.Send({.kind = Kind::QueryInformation, .id = 2, .length = 6, .infoClass = 5});
  const std::optional<nt::EndpointFrame> answer = client.Receive();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->data, Octets(6, endpoint_test::kQueryFill));
  client.Send({.kind = Kind::SetInformation, .id = 3, .infoClass = 14, .data = {1, 2}});
  client.Send({.kind = Kind::Flush, .id = 4});
  for (const std::uint64_t id : {3u, 4u}) {
    const std::optional<nt::EndpointFrame> done = client.Receive();
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->id, id);
    EXPECT_EQ(done->status, nt::STATUS_SUCCESS);
  }
  using Request = endpoint_test::InformationRequest;
  EXPECT_EQ(driver.notifier.Read([&] { return driver.seen.information; }),
            (std::vector<Request>{{nt::IRP_MJ_QUERY_INFORMATION, 5, 6, {}},
                                  {nt::IRP_MJ_SET_INFORMATION, 14, 2, {1, 2}},
                                  {nt::IRP_MJ_FLUSH_BUFFERS, 0, 0, {}}}));
}

TEST_F(EndpointServerTest, ACleanUpEndsTheHandlesRequestsAndLeavesItOpen) {
  RawClient client(socketPath);
  client.Open("COM6");
  client.Send({.kind = Kind::Read, .id = 2, .length = 3});
  ASSERT_TRUE(WaitForPendingReads(1));
  client.Send({.kind = Kind::CleanUp, .id = 3});
  for (const auto& [id, status] : {std::pair<std::uint64_t, nt::NTSTATUS>{2, nt::STATUS_CANCELLED}, {3, nt::STATUS_SUCCESS}}) {
    const std::optional<nt::EndpointFrame> done = client.Receive();
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->id, id);
    EXPECT_EQ(done->status, status);
  }
  client.Send({.kind = Kind::Write, .id = 4, .data = {1}});
  const std::optional<nt::EndpointFrame> written = client.Receive();
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(written->status, nt::STATUS_SUCCESS);
  EXPECT_EQ(Events(), (std::vector<std::string>{"create COM6", "cleanup COM6"}));
}

TEST_F(EndpointServerTest, ACloseThatWaitsHoldsUpNoOtherConnection) {
  RawClient waiting(socketPath);
  waiting.Open("COM7");
  waiting.Send({.kind = Kind::Close, .id = 2});
  ASSERT_TRUE(Saw("cleanup COM7"));

  RawClient other(socketPath);
  other.Open("COM6");
  other.Send({.kind = Kind::Write, .id = 2, .data = {1, 2}});
  const std::optional<nt::EndpointFrame> written = other.Receive();
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(written->status, nt::STATUS_SUCCESS);
  EXPECT_EQ(written->information, 2u);

  driver.ReleaseCloses();
  const std::optional<nt::EndpointFrame> closed = waiting.Receive();
  ASSERT_TRUE(closed.has_value());
  EXPECT_EQ(closed->id, 2u);
  EXPECT_TRUE(Saw("close COM7"));
}

// A write goes to the driver at once unless an earlier request of its handle is still on the
// way there; then it keeps its turn behind it, and its completion comes after that one's.
TEST_F(EndpointServerTest, AWriteBehindARequestThatWaitsKeepsItsTurn) {
  RawClient client(socketPath);
  client.Open("COM6");
  client.Send({.kind = Kind::DeviceControl, .id = 2, .controlCode = endpoint_test::kWaitingControl});
  ASSERT_TRUE(Saw("waiting control COM6"));
  client.Send({.kind = Kind::Write, .id = 3, .data = {7}});
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // room for a write that jumps the queue
  EXPECT_TRUE(driver.notifier.Read([&] { return driver.seen.writes.empty(); })) << "the write overtook the control";
  driver.ReleaseControls();
  for (const std::uint64_t id : {2u, 3u}) {
    const std::optional<nt::EndpointFrame> done = client.Receive();
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->id, id);
    EXPECT_EQ(done->status, nt::STATUS_SUCCESS);
  }
}

// On a loop that is not its own (the driver host runs it on the dispatcher's), the endpoint
// serves a handle and stops, closing it, while the loop runs on.
TEST_F(EndpointServerTest, OnAGivenLoopItServesAndStopsWhileTheLoopRunsOn) {
  nt::Dispatcher dispatcher;
  dispatcher.Start();
  const std::string path = (folder / "run" / "io2").string();
  nt::IoEndpointServer onLoop(io, path, &dispatcher.Context());
  ASSERT_FALSE(onLoop.Start());
  RawClient client(path);
  client.Open("COM6");
  client.Send({.kind = Kind::Read, .id = 2, .length = 4});
  ASSERT_TRUE(WaitForPendingReads(1));
  ASSERT_TRUE(driver.CompleteRead(Octets{1, 2, 3}));
  const std::optional<nt::EndpointFrame> read = client.Receive();
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->id, 2u);
  EXPECT_EQ(read->data, (Octets{1, 2, 3}));
  onLoop.Stop();
  EXPECT_TRUE(Saw("close COM6"));
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(dispatcher.Running());
  EXPECT_EQ(dispatcher.Call([] { return 5; }), 5) << "the loop no longer runs calls";
}

}  // namespace
