#include "platform/nt/pty_port.h"
#include "platform/nt/owner_only_folder.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <termios.h>
#include <unistd.h>

#include <asio/post.hpp>

#include <algorithm>
#include <array>
#include <cstdio>
#include <deque>
#include <future>
#include <mutex>
#include <utility>

#include "platform/nt/io_manager.h"
#include "platform/nt/io_request.h"

namespace nt {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kChunk = 16 * 1024;
constexpr auto kLineCheck = std::chrono::milliseconds(200);
constexpr auto kCloseDrain = std::chrono::seconds(30);
constexpr auto kReadRetry = std::chrono::seconds(1);
// After a read that brought data the next one waits this long, so that while data streams in, a
// read carries all that came meanwhile instead of a frame or two: a request round trip, with two
// hand-overs between threads, for every frame cost the receiving side more processor time than
// the link itself. Nobody at a terminal notices two milliseconds; an idle port's read still ends
// with the first octet that comes.
constexpr auto kReadGather = std::chrono::milliseconds(2);
constexpr std::uint32_t kMaxDword = 0xFFFFFFFFu;

std::string Hex(NTSTATUS status) {
  std::array<char, 16> text{};
  std::snprintf(text.data(), text.size(), "0x%08X", static_cast<unsigned>(status));
  return text.data();
}

}  // namespace

// Calls for the pty's thread, from the worker and from completion routines: queued, and the
// thread woken through an event descriptor it polls.
struct PtyPort::Mailbox {
  Mailbox() : wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~Mailbox() {
    if (wake >= 0) ::close(wake);
  }
  Mailbox(const Mailbox&) = delete;
  Mailbox& operator=(const Mailbox&) = delete;

  void Post(std::function<void()> call) {
    {
      std::lock_guard<std::mutex> guard(mutex);
      calls.push_back(std::move(call));
    }
    const std::uint64_t one = 1;
    if (::write(wake, &one, sizeof one) < 0) {
      // The counter is full only when millions of wake-ups are unread: the thread wakes anyway.
    }
  }
  std::deque<std::function<void()>> Take() {
    std::uint64_t count = 0;
    if (::read(wake, &count, sizeof count) < 0) {
      // Nothing was signalled: the calls below are whatever came meanwhile.
    }
    std::lock_guard<std::mutex> guard(mutex);
    return std::exchange(calls, {});
  }

  const int wake;
  std::mutex mutex;
  std::deque<std::function<void()>> calls;
};

PtyPort::PtyPort(IoManager& io, std::string portName, std::filesystem::path folder, Report report,
                 PtyLinkCleaner* cleaner)
    : io_(io),
      portName_(std::move(portName)),
      folder_(std::move(folder)),
      linkPath_(folder_ / portName_),
      report_(std::move(report)),
      cleaner_(cleaner) {}

PtyPort::~PtyPort() { Stop(); }

std::error_code PtyPort::Start() {
  if (thread_.joinable()) return {};
  mailbox_ = std::make_shared<Mailbox>();
  if (mailbox_->wake < 0) return {errno, std::generic_category()};
  if (std::error_code error = PrepareOwnerOnlyFolder(folder_)) return error;
  if (std::error_code error = OpenPtyMaster(master_)) return error;
  std::error_code error;
  watch_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (watch_ < 0 || (watchSlave_ = ::inotify_add_watch(watch_, master_.slavePath.c_str(), IN_OPEN)) < 0) {
    error = {errno, std::generic_category()};
  }
  // The cleaner hears of the link before it exists, so that no moment leaves one it does not know.
  if (!error && cleaner_ != nullptr) error = cleaner_->Track(portName_, master_.slavePath);
  if (!error) error = PointLinkAtSlave(linkPath_, master_.slavePath);
  if (error) {
    if (watch_ >= 0) ::close(watch_);
    watch_ = -1;
    ClosePtyMaster(master_);
    return error;
  }
  stopping_ = false;
  state_ = PortState::Closed;
  worker_.restart();
  work_.emplace(worker_.get_executor());
  workerThread_ = std::thread([this] { worker_.run(); });
  thread_ = std::thread([this] { Run(); });
  return {};
}

void PtyPort::Stop() {
  if (!thread_.joinable()) return;
  mailbox_->Post([this] { stopping_ = true; });
  thread_.join();
  // Behind whatever the worker still has: an open in progress, the requests sent.
  asio::post(worker_, [this] {
    if (!file_) return;
    io_.Close(*file_);
    file_.reset();
  });
  work_.reset();
  workerThread_.join();
  RemoveSlaveLink(linkPath_, master_.slavePath);
  ClosePtyMaster(master_);
  ::close(watch_);
  watch_ = watchSlave_ = -1;
}

// ---- the pty's thread ----

void PtyPort::Run() {
  while (!stopping_) {
    // The master is watched only while a program holds the slave: without one it reports a
    // hang-up for as long as it lasts, and the watch of the slave's opens says when that ends.
    const bool watchMaster = state_ == PortState::Open && slaveHeld_;
    std::array<pollfd, 3> ready{pollfd{mailbox_->wake, POLLIN, 0}, pollfd{watch_, POLLIN, 0},
                                pollfd{master_.fd, 0, 0}};
    if (watchMaster) {
      if (toPort_.empty()) ready[2].events |= POLLIN;
      if (!toMaster_.empty()) ready[2].events |= POLLOUT;
    }
    if (::poll(ready.data(), watchMaster ? 3 : 2, NextTimeoutMs()) < 0 && errno != EINTR) {
      Tell(portName_ + ": the pty cannot be watched (" + std::generic_category().message(errno) + ")");
      return;
    }
    if (ready[0].revents != 0) {
      for (auto& call : mailbox_->Take()) call();
    }
    if (ready[1].revents != 0) TakeWatchEvents();
    if (watchMaster && (ready[2].revents & POLLHUP) != 0) {
      slaveHeld_ = false;
      drainUntil_ = Clock::now() + kCloseDrain;
    }
    if (watchMaster && (ready[2].revents & POLLOUT) != 0) WriteToMaster();
    Advance();
  }
}

int PtyPort::NextTimeoutMs() const {
  if (state_ != PortState::Open) return -1;
  Clock::time_point next = Clock::now() + kLineCheck;
  if (nextReadAt_) next = std::min(next, *nextReadAt_);
  if (!slaveHeld_) next = std::min(next, drainUntil_);
  const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now());
  return static_cast<int>(std::max<std::int64_t>(wait.count(), 0));
}

void PtyPort::TakeWatchEvents() {
  alignas(inotify_event) std::array<char, 4096> events{};
  bool opened = false;
  for (;;) {
    const ssize_t length = ::read(watch_, events.data(), events.size());
    if (length <= 0) break;
    for (ssize_t at = 0; at < length;) {
      const auto* event = reinterpret_cast<const inotify_event*>(events.data() + at);
      // Events of the slave of an earlier master (before a hang-up) are not this one's.
      if (event->wd == watchSlave_ && (event->mask & IN_OPEN) != 0) opened = true;
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  if (!opened) return;
  switch (state_) {
    case PortState::Closed: StartOpen(); break;
    case PortState::Open: slaveHeld_ = slaveHeld_ || SlaveHeld(); break;
    case PortState::Closing: reopenWanted_ = true; break;
    case PortState::Opening: break;
  }
}

bool PtyPort::SlaveHeld() const {
  pollfd master{master_.fd, 0, 0};
  return ::poll(&master, 1, 0) >= 0 && (master.revents & POLLHUP) == 0;
}

// Moves data on and closes once the last holder has gone and what it wrote has gone to the port.
void PtyPort::Advance() {
  if (state_ != PortState::Open) return;
  CheckLineSettings();
  const Clock::time_point now = Clock::now();
  if (toPort_.empty() && !ReadFromMaster() && !slaveHeld_) return BeginClose();
  if (!toPort_.empty() && !slaveHeld_ && now >= drainUntil_) return BeginClose();
  if (nextReadAt_ && now >= *nextReadAt_) nextReadAt_.reset();
  if (!readInFlight_ && toMaster_.empty() && !nextReadAt_) SendRead();
}

void PtyPort::StartOpen() {
  state_ = PortState::Opening;
  reopenWanted_ = false;
  ++session_;
  asio::post(worker_, [this] {
    const NTSTATUS status = io_.Open("\\\\.\\" + portName_, file_);
    mailbox_->Post([this, status] { OpenDone(status); });
  });
}

void PtyPort::OpenDone(NTSTATUS status) {
  if (!NT_SUCCESS(status)) {
    state_ = PortState::Closed;
    Tell(portName_ + ": the port did not open (status " + Hex(status) + "); the pty is hung up");
    HangUp();
    return;
  }
  state_ = PortState::Open;
  toPort_.clear();
  toMaster_.clear();
  readInFlight_ = false;
  nextReadAt_.reset();
  lastWriteFailure_ = lastReadFailure_ = STATUS_SUCCESS;
  slaveHeld_ = SlaveHeld();
  drainUntil_ = Clock::now() + kCloseDrain;
  lineSent_ = LineSettingsNow();
  asio::post(worker_, [this, line = lineSent_] {
    const SerialTimeouts timeouts{.readIntervalTimeout = kMaxDword,
                                  .readTotalTimeoutMultiplier = kMaxDword,
                                  .readTotalTimeoutConstant = kMaxDword - 1};
    std::vector<std::uint8_t> input(SerialTimeouts::kSize);
    EncodeTimeouts(timeouts, std::span<std::uint8_t, SerialTimeouts::kSize>(input.data(), input.size()));
    if (const NTSTATUS status = Control(IOCTL_SERIAL_SET_TIMEOUTS, std::move(input)); !NT_SUCCESS(status)) {
      ReportLater(portName_ + ": the port refused the read time-outs (status " + Hex(status) + ")");
    }
    if (line) ApplyLineSettings(*line, std::nullopt);
  });
}

void PtyPort::BeginClose() {
  state_ = PortState::Closing;
  asio::post(worker_, [this] {
    if (file_) {
      io_.Close(*file_);
      file_.reset();
    }
    mailbox_->Post([this] { CloseDone(); });
  });
}

void PtyPort::CloseDone() {
  state_ = PortState::Closed;
  toPort_.clear();
  toMaster_.clear();
  readInFlight_ = false;
  // Opened again while the port was closing (or opened and closed at once, leaving data).
  if (reopenWanted_ || SlaveHeld()) StartOpen();
}

// Takes the next octets the program wrote and sends them; false when there were none.
bool PtyPort::ReadFromMaster() {
  std::vector<std::uint8_t> octets(kChunk);
  const ssize_t length = ::read(master_.fd, octets.data(), octets.size());
  // EAGAIN: nothing now; EIO: nobody holds the slave and nothing is left.
  if (length <= 0) return false;
  octets.resize(static_cast<std::size_t>(length));
  toPort_ = std::move(octets);
  SendWrite();
  return true;
}

void PtyPort::SendWrite() {
  auto request = std::make_shared<IoRequest>();
  request->majorFunction = IRP_MJ_WRITE;
  request->systemBuffer = toPort_;
  request->length = static_cast<std::uint32_t>(toPort_.size());
  request->onCompleted = [mailbox = mailbox_, this, session = session_](IoRequest& done) {
    mailbox->Post([this, session, status = done.status, information = done.information] {
      WriteDone(session, status, information);
    });
  };
  asio::post(worker_, [this, request] { SendToPort(request); });
}

void PtyPort::WriteDone(unsigned session, NTSTATUS status, std::size_t information) {
  if (session != session_ || state_ != PortState::Open) return;
  if (!NT_SUCCESS(status)) {
    ReportFailure("write", status, lastWriteFailure_);
    toPort_.clear();
    return;
  }
  lastWriteFailure_ = STATUS_SUCCESS;
  // A write that took part of its octets goes on with the rest: the port ends a write short
  // when its link is lost, and a client port's next write connects again.
  if (information > 0 && information < toPort_.size()) {
    toPort_.erase(toPort_.begin(), toPort_.begin() + static_cast<std::ptrdiff_t>(information));
    SendWrite();
    return;
  }
  toPort_.clear();
}

void PtyPort::SendRead() {
  readInFlight_ = true;
  auto request = std::make_shared<IoRequest>();
  request->majorFunction = IRP_MJ_READ;
  request->length = static_cast<std::uint32_t>(kChunk);
  request->systemBuffer.resize(kChunk);
  request->onCompleted = [mailbox = mailbox_, this, session = session_](IoRequest& done) {
    const std::size_t octets = std::min({done.information, std::size_t{done.length}, done.systemBuffer.size()});
    std::vector<std::uint8_t> data(done.systemBuffer.begin(), done.systemBuffer.begin() + static_cast<std::ptrdiff_t>(octets));
    mailbox->Post([this, session, status = done.status, data = std::move(data)]() mutable {
      ReadDone(session, status, std::move(data));
    });
  };
  asio::post(worker_, [this, request] { SendToPort(request); });
}

void PtyPort::ReadDone(unsigned session, NTSTATUS status, std::vector<std::uint8_t> data) {
  if (session != session_ || state_ != PortState::Open) return;
  readInFlight_ = false;
  if (!NT_SUCCESS(status)) {
    ReportFailure("read", status, lastReadFailure_);
    nextReadAt_ = Clock::now() + kReadRetry;
    return;
  }
  lastReadFailure_ = STATUS_SUCCESS;
  if (!data.empty()) nextReadAt_ = Clock::now() + kReadGather;
  toMaster_ = std::move(data);
  WriteToMaster();
}

void PtyPort::WriteToMaster() {
  while (!toMaster_.empty()) {
    const ssize_t written = ::write(master_.fd, toMaster_.data(), toMaster_.size());
    if (written < 0 && errno == EAGAIN) return;  // the rest when the master takes more
    // Anything else: nobody can read it any more (the slave is gone), so it goes.
    if (written <= 0) {
      toMaster_.clear();
      return;
    }
    toMaster_.erase(toMaster_.begin(), toMaster_.begin() + written);
  }
}

void PtyPort::CheckLineSettings() {
  const std::optional<PtyLineSettings> now = LineSettingsNow();
  if (!now || now == lineSent_) return;
  asio::post(worker_, [this, wanted = *now, before = lineSent_] { ApplyLineSettings(wanted, before); });
  lineSent_ = now;
}

std::optional<PtyLineSettings> PtyPort::LineSettingsNow() const {
  termios settings{};
  // The master reads the termios its slave has.
  if (::tcgetattr(master_.fd, &settings) != 0) return std::nullopt;
  return LineSettingsOf(settings);
}

void PtyPort::HangUp() {
  PtyMaster fresh;
  std::error_code trackError;
  if (const std::error_code error = OpenPtyMaster(fresh)) {
    Tell(portName_ + ": no new pty (" + error.message() + "); the port is no longer published");
    RemoveSlaveLink(linkPath_, master_.slavePath);
  } else if (cleaner_ != nullptr && (trackError = cleaner_->Track(portName_, fresh.slavePath))) {
    // A link the cleaner does not know of could outlive this process: none is made.
    Tell(portName_ + ": the link's cleaner cannot be told of a new pty (" + trackError.message() +
         "); the port is no longer published");
    RemoveSlaveLink(linkPath_, master_.slavePath);
    ClosePtyMaster(fresh);
  } else if (const std::error_code linkError = PointLinkAtSlave(linkPath_, fresh.slavePath)) {
    Tell(portName_ + ": the link cannot lead to the new pty (" + linkError.message() + ")");
  }
  ::inotify_rm_watch(watch_, watchSlave_);
  watchSlave_ = fresh.fd >= 0 ? ::inotify_add_watch(watch_, fresh.slavePath.c_str(), IN_OPEN) : -1;
  // Closing the master hangs up the slave of every program that still holds it.
  ClosePtyMaster(master_);
  master_ = fresh;
}

void PtyPort::ReportFailure(const char* what, NTSTATUS status, NTSTATUS& last) {
  if (status == last) return;
  last = status;
  Tell(portName_ + ": a " + what + " failed (status " + Hex(status) + ")");
}

void PtyPort::Tell(const std::string& message) {
  if (report_) report_(message);
}

// ---- the worker ----

void PtyPort::SendToPort(const std::shared_ptr<IoRequest>& request) {
  if (!file_) {
    request->Complete(STATUS_UNSUCCESSFUL);
    return;
  }
  io_.Send(*file_, request);
}

// Sends a device-control request and waits for its completion; a request that completes with
// output puts it in `output`.
NTSTATUS PtyPort::Control(std::uint32_t code, std::vector<std::uint8_t> input, std::vector<std::uint8_t>* output) {
  auto request = std::make_shared<IoRequest>();
  request->majorFunction = IRP_MJ_DEVICE_CONTROL;
  request->ioControlCode = code;
  request->inputBufferLength = static_cast<std::uint32_t>(input.size());
  request->outputBufferLength = output != nullptr ? static_cast<std::uint32_t>(output->size()) : 0;
  request->systemBuffer = std::move(input);
  request->systemBuffer.resize(std::max<std::size_t>(request->inputBufferLength, request->outputBufferLength));
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> completed = done->get_future();
  request->onCompleted = [done](IoRequest&) { done->set_value(); };
  SendToPort(request);
  completed.wait();
  if (output != nullptr) {
    const std::size_t octets = std::min(request->information, output->size());
    std::copy_n(request->systemBuffer.begin(), octets, output->begin());
    output->resize(octets);
  }
  return request->status;
}

void PtyPort::ApplyLineSettings(const PtyLineSettings& wanted, const std::optional<PtyLineSettings>& before) {
  const auto refused = [&](const char* what, NTSTATUS status) {
    if (!NT_SUCCESS(status)) ReportLater(portName_ + ": the port refused the " + what + " (status " + Hex(status) + ")");
  };
  if (wanted.baudRate != 0 && (!before || before->baudRate != wanted.baudRate)) {
    const auto rate = EncodeBaudRate(wanted.baudRate);
    refused("baud rate", Control(IOCTL_SERIAL_SET_BAUD_RATE, std::vector<std::uint8_t>(rate.begin(), rate.end())));
  }
  if (!before || !SameLineControl(before->lineControl, wanted.lineControl)) {
    std::vector<std::uint8_t> input(SerialLineControl::kSize);
    EncodeLineControl(wanted.lineControl, std::span<std::uint8_t, SerialLineControl::kSize>(input.data(), input.size()));
    refused("line control", Control(IOCTL_SERIAL_SET_LINE_CONTROL, std::move(input)));
  }
  if (!before || before->rtsCtsHandshake != wanted.rtsCtsHandshake) {
    std::vector<std::uint8_t> current(SerialHandFlow::kSize);
    const NTSTATUS got = Control(IOCTL_SERIAL_GET_HANDFLOW, {}, &current);
    const SerialHandFlow handFlow =
        WithRtsCtsHandshake(NT_SUCCESS(got) ? DecodeHandFlow(current).value_or(SerialHandFlow{}) : SerialHandFlow{},
                            wanted.rtsCtsHandshake);
    std::vector<std::uint8_t> input(SerialHandFlow::kSize);
    EncodeHandFlow(handFlow, input);
    refused("hand-flow", Control(IOCTL_SERIAL_SET_HANDFLOW, std::move(input)));
  }
}

void PtyPort::ReportLater(std::string message) {
  mailbox_->Post([this, message = std::move(message)] { Tell(message); });
}

// ---- several ports ----

PtyPublisher::PtyPublisher(IoManager& io, std::filesystem::path folder, PtyPort::Report report)
    : io_(io), folder_(std::move(folder)), report_(std::move(report)) {
  for (const StaleLink& link : RemoveStaleSlaveLinks(folder_)) {
    if (report_) report_("removed " + (folder_ / link.name).string() + ", a link to " + link.target + " left by an earlier run");
  }
}

PtyPublisher::~PtyPublisher() { Stop(); }

std::error_code PtyPublisher::Publish(const std::string& portName) {
  if (!cleaner_.Running()) {
    if (std::error_code error = PrepareOwnerOnlyFolder(folder_)) return error;
    if (std::error_code error = cleaner_.Start(folder_)) return error;
  }
  auto port = std::make_unique<PtyPort>(io_, portName, folder_, report_, &cleaner_);
  if (std::error_code error = port->Start()) return error;
  ports_.push_back(std::move(port));
  return {};
}

void PtyPublisher::Stop() {
  for (const auto& port : ports_) port->Stop();
  cleaner_.Finish();
}

}  // namespace nt
