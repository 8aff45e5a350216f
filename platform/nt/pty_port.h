// A COM port published as a pty, so that ordinary serial programs (terminal emulators, pyserial,
// a plain open/read/write program) use the port unchanged. The pty's slave is linked as
// <folder>/<port name> (the folder is made the owner's alone, 0700; the slave itself is 0600).
// Published through a PtyPublisher, a link never outlives the process: a cleaner process removes
// it when the process ends by any signal (pty_link_cleaner.h), and the links a killed run left
// are removed when the next one starts.
//
// What the program does on the pty and what the port gets:
// - Opening the slave opens the port ("\\.\COM5") on a worker thread, since the open may wait
//   (a client port connects before its open succeeds); the program's writes wait in the pty
//   meanwhile. When the open fails, the failure is reported and the pty is hung up: its master is
//   made anew and the link pointed at the new slave, so the program's reads end (end of file or
//   EIO, and SIGHUP where the pty is its controlling terminal), and the next open starts afresh.
// - Closing the slave (its last holder) closes the port on the worker (clean-up, then close; a
//   close may wait up to a minute). What the program wrote before it closed still goes to the
//   port first, for at most 30 s, as a serial line drains its output at close.
// - Data goes both ways with flow control. What the program writes is sent as write requests, one
//   at a time; the master is read again only once the write completed, so a slow link holds the
//   program back through the pty's buffer. One read request is kept outstanding on the port; the
//   next is sent once the master took all the previous one returned, and not before 2 ms after a
//   read that brought data, so that a read carries what came meanwhile rather than a frame or
//   two. Read and write requests carry up to 16 KiB.
// - Line settings: the slave's termios is read on every wake-up and every 200 ms while the port
//   is open; a change of the output speed becomes a set baud rate request, of the character size,
//   parity or stop bits a set line control request, of CRTSCTS a set hand-flow request (the
//   port's record read first, only the RTS/CTS handshake changed). At open the settings the pty
//   has are sent in full. The port's read time-outs are set at open to interval MAXDWORD,
//   multiplier MAXDWORD, constant MAXDWORD - 1: a read returns at once with what is there,
//   otherwise with the first octets to arrive; an idle read in flight costs nothing and ends at
//   the close's clean-up, so nothing is gained by timing it out. No write time-out: a write waits
//   as long as the link needs, which is the flow control the program feels.
// - Failed reads and writes are reported (once per run of the same status); a failed write's
//   octets are dropped, a failed read is sent again after a second.
//
// What a pty cannot carry:
// - Linux keeps a pty at eight data bits without parity whatever the program asks (CS7, PARENB
//   are cleared as they are set), so the port's word length and parity stay as the pty's: 8, none.
// - Modem lines: DTR and RTS (TIOCMSET, and B0 as a hang-up), CTS, DSR, DCD and RI (TIOCMGET,
//   TIOCMIWAIT): a pty has none, so the port's DTR and RTS stay as the port sets them and the
//   peer's lines are not seen. A lost connection shows only as a failed read or write (reported).
// - Break (tcsendbreak) and the port's events and wait-on-mask.
// - The five time-outs of the port's own requests: the pty's VMIN/VTIME apply to the program's
//   reads of the slave, and are the pty's own business.
// - Per-request statuses: a write is complete for the program when the pty took it, so a write
//   that fails on the port cannot fail the program's write; it is dropped and reported.
// - X-on/X-off (IXON, IXOFF) is done by the pty's own line discipline on the program's side and
//   is not passed to the port.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "platform/nt/file_object.h"
#include "platform/nt/nt_status.h"
#include "platform/nt/pty_link_cleaner.h"
#include "platform/nt/pty_port_link.h"
#include "platform/nt/pty_port_termios.h"

namespace nt {

class IoManager;
struct IoRequest;

class PtyPort {
 public:
  // Told of failures (open, read, write, line settings, the pty itself), one line each, on the
  // pty's own thread.
  using Report = std::function<void(const std::string& message)>;

  // `portName` as the port is known to programs ("COM5"); the link is <folder>/<portName>. A
  // `cleaner` is told each slave the link is to lead to before the link is made; without one the
  // link goes only with Stop.
  PtyPort(IoManager& io, std::string portName, std::filesystem::path folder, Report report,
          PtyLinkCleaner* cleaner = nullptr);
  // Stops (see Stop).
  ~PtyPort();
  PtyPort(const PtyPort&) = delete;
  PtyPort& operator=(const PtyPort&) = delete;

  // Prepares the folder, makes the pty and its link and starts watching the slave. Fails when the
  // folder cannot be made the owner's, something not ours stands at the link's place, or the
  // cleaner cannot be told of the link.
  std::error_code Start();
  // Closes the port when it is open (after an open in progress has ended), hangs up the pty and
  // removes the link. Waits for the close.
  void Stop();

  const std::filesystem::path& LinkPath() const { return linkPath_; }

 private:
  enum class PortState { Closed, Opening, Open, Closing };
  struct Mailbox;

  // ---- on the pty's thread ----
  void Run();
  int NextTimeoutMs() const;
  void TakeWatchEvents();
  void Advance();
  bool SlaveHeld() const;
  void StartOpen();
  void OpenDone(NTSTATUS status);
  void BeginClose();
  void CloseDone();
  bool ReadFromMaster();
  void SendWrite();
  void WriteDone(unsigned session, NTSTATUS status, std::size_t information);
  void SendRead();
  void ReadDone(unsigned session, NTSTATUS status, std::vector<std::uint8_t> data);
  void WriteToMaster();
  void CheckLineSettings();
  std::optional<PtyLineSettings> LineSettingsNow() const;
  void HangUp();
  void ReportFailure(const char* what, NTSTATUS status, NTSTATUS& last);
  void Tell(const std::string& message);

  // ---- on the worker ----
  void SendToPort(const std::shared_ptr<IoRequest>& request);
  NTSTATUS Control(std::uint32_t code, std::vector<std::uint8_t> input, std::vector<std::uint8_t>* output = nullptr);
  void ApplyLineSettings(const PtyLineSettings& wanted, const std::optional<PtyLineSettings>& before);
  void ReportLater(std::string message);

  IoManager& io_;
  const std::string portName_;
  const std::filesystem::path folder_;
  const std::filesystem::path linkPath_;
  const Report report_;
  PtyLinkCleaner* const cleaner_;

  // Shared with the completion routines of requests, which may run after the port is gone.
  std::shared_ptr<Mailbox> mailbox_;

  // The pty's thread owns these once started.
  PtyMaster master_;
  int watch_ = -1;          // inotify descriptor
  int watchSlave_ = -1;     // its watch of the slave's opens
  bool stopping_ = false;
  PortState state_ = PortState::Closed;
  unsigned session_ = 0;    // counts opens; completions of an earlier one are ignored
  bool slaveHeld_ = false;
  bool reopenWanted_ = false;  // the slave was opened while the port was closing
  std::chrono::steady_clock::time_point drainUntil_{};
  std::vector<std::uint8_t> toPort_;    // the write in flight; empty when none
  std::vector<std::uint8_t> toMaster_;  // what the last read returned and the master has not taken
  bool readInFlight_ = false;
  std::optional<std::chrono::steady_clock::time_point> nextReadAt_;  // no read is sent before it
  std::optional<PtyLineSettings> lineSent_;
  NTSTATUS lastWriteFailure_ = STATUS_SUCCESS;
  NTSTATUS lastReadFailure_ = STATUS_SUCCESS;
  std::thread thread_;

  // The worker: opens, closes and every request to the port, in the order sent.
  std::shared_ptr<FileObject> file_;  // worker only
  asio::io_context worker_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::thread workerThread_;
};

// The ptys of several ports, in one folder, told of failures through one report, with one
// cleaner process that removes their links should this process end without Stop.
class PtyPublisher {
 public:
  // Make it once the folder is this process's to publish in (the I/O endpoint's socket beside it
  // is taken): the links to ptys an earlier run of this user left there are removed here, each
  // one reported, before any port is published.
  PtyPublisher(IoManager& io, std::filesystem::path folder, PtyPort::Report report);
  // Stops (see Stop).
  ~PtyPublisher();
  PtyPublisher(const PtyPublisher&) = delete;
  PtyPublisher& operator=(const PtyPublisher&) = delete;

  // Publishes `portName` (starts its pty, and before the first the cleaner); the error of its
  // Start, the port not kept then.
  std::error_code Publish(const std::string& portName);
  // Stops every pty, in turn (each removes its link), then ends the cleaner.
  void Stop();

  // The cleaner's process id, -1 before the first Publish and after Stop.
  pid_t CleanerProcess() { return cleaner_.Process(); }

 private:
  IoManager& io_;
  const std::filesystem::path folder_;
  const PtyPort::Report report_;
  PtyLinkCleaner cleaner_;  // before the ports, which tell it of their links, so it outlives them
  std::vector<std::unique_ptr<PtyPort>> ports_;
};

}  // namespace nt
