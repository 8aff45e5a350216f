#include "platform/nt/pty_link_cleaner.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/nt/pty_port_link.h"

namespace nt {

namespace {

// One message to the cleaner: the link `name` is about to lead to `slave`. Fixed in size, so the
// cleaner reads it into memory it has, and one send is one message on the sequenced socket.
struct LinkRecord {
  char name[PtyLinkCleaner::kMaxLinkName + 1];
  char slave[PtyLinkCleaner::kMaxSlavePath + 1];
};

// What the cleaner knows of one link: the last two slaves told for it.
struct TrackedLink {
  char name[PtyLinkCleaner::kMaxLinkName + 1];
  char current[PtyLinkCleaner::kMaxSlavePath + 1];
  char previous[PtyLinkCleaner::kMaxSlavePath + 1];
};

constexpr char kNewSuffix[] = ".new";  // where PointLinkAtSlave makes a link before renaming it

// ---- the cleaner's side: async-signal-safe calls only, no allocation (see the header) ----

// Closes every descriptor but `keepA` and `keepB`.
void CloseAllBut(int keepA, int keepB) {
  const unsigned low = static_cast<unsigned>(keepA < keepB ? keepA : keepB);
  const unsigned high = static_cast<unsigned>(keepA < keepB ? keepB : keepA);
  const auto closeRange = [](unsigned first, unsigned last) {
    if (first > last) return;
    if (::close_range(first, last, 0) == 0) return;
    // A kernel without close_range: the descriptors one by one, up to a bound far beyond use.
    for (unsigned fd = first; fd <= last && fd < 65536; ++fd) ::close(static_cast<int>(fd));
  };
  if (low > 0) closeRange(0, low - 1);
  closeRange(low + 1, high - 1);
  closeRange(high + 1, ~0u);
}

void CopyText(char* to, std::size_t room, const char* from) {
  std::size_t length = 0;
  while (length + 1 < room && from[length] != '\0') {
    to[length] = from[length];
    ++length;
  }
  to[length] = '\0';
}

// Removes the link `name` in `folder` when it leads to `current` or `previous`.
void RemoveWhenOurs(int folder, const char* name, const TrackedLink& link) {
  char target[PtyLinkCleaner::kMaxSlavePath + 2];
  const ssize_t length = ::readlinkat(folder, name, target, sizeof target - 1);
  if (length <= 0) return;
  target[length] = '\0';
  if (std::strcmp(target, link.current) == 0 || (link.previous[0] != '\0' && std::strcmp(target, link.previous) == 0)) {
    ::unlinkat(folder, name, 0);
  }
}

[[noreturn]] void RunCleaner(int socket, int folder) {
  ::setsid();
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) ::sigaction(signal, &ignore, nullptr);
  ::prctl(PR_SET_NAME, "quenby-links", 0, 0, 0);
  CloseAllBut(socket, folder);

  TrackedLink links[PtyLinkCleaner::kMaxLinks] = {};
  std::size_t count = 0;
  for (;;) {
    LinkRecord record;
    const ssize_t length = ::recv(socket, &record, sizeof record, 0);
    if (length < 0 && errno == EINTR) continue;
    // The end of the parent's side (or anything unexpected on it): time to clean.
    if (length != static_cast<ssize_t>(sizeof record)) break;
    record.name[sizeof record.name - 1] = '\0';
    record.slave[sizeof record.slave - 1] = '\0';
    std::size_t at = 0;
    while (at < count && std::strcmp(links[at].name, record.name) != 0) ++at;
    if (at == count) {
      // The parent never tells more names than there is room for.
      if (count == PtyLinkCleaner::kMaxLinks) continue;
      CopyText(links[at].name, sizeof links[at].name, record.name);
      ++count;
    }
    CopyText(links[at].previous, sizeof links[at].previous, links[at].current);
    CopyText(links[at].current, sizeof links[at].current, record.slave);
  }
  for (std::size_t at = 0; at < count; ++at) {
    RemoveWhenOurs(folder, links[at].name, links[at]);
    char beside[PtyLinkCleaner::kMaxLinkName + sizeof kNewSuffix];
    CopyText(beside, sizeof beside, links[at].name);
    CopyText(beside + std::strlen(beside), sizeof kNewSuffix, kNewSuffix);
    RemoveWhenOurs(folder, beside, links[at]);
  }
  ::_exit(0);
}

// A name the cleaner can look after: one entry of the folder, within the bound.
bool IsPlainName(const std::string& name) {
  return !name.empty() && name.size() <= PtyLinkCleaner::kMaxLinkName && name != "." && name != ".." &&
         name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

}  // namespace

PtyLinkCleaner::~PtyLinkCleaner() { Finish(); }

std::error_code PtyLinkCleaner::Start(const std::filesystem::path& folder) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (process_ > 0) return {};
  const auto lastError = [] { return std::error_code(errno, std::generic_category()); };
  int ends[2] = {-1, -1};
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return lastError();
  const int folderFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (folderFd < 0) {
    const std::error_code error = lastError();
    ::close(ends[0]);
    ::close(ends[1]);
    return error;
  }
  const pid_t child = ::fork();
  if (child == 0) RunCleaner(ends[1], folderFd);
  const std::error_code error = child < 0 ? lastError() : std::error_code{};
  ::close(ends[1]);
  ::close(folderFd);
  if (error) {
    ::close(ends[0]);
    return error;
  }
  socket_ = ends[0];
  process_ = child;
  names_.clear();
  return {};
}

bool PtyLinkCleaner::Running() {
  std::lock_guard<std::mutex> guard(mutex_);
  return process_ > 0;
}

std::error_code PtyLinkCleaner::Track(const std::string& name, const std::string& slavePath) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (socket_ < 0) return std::make_error_code(std::errc::not_connected);
  if (!IsPlainName(name) || slavePath.size() > kMaxSlavePath || !IsPtySlavePath(slavePath)) {
    return std::make_error_code(std::errc::invalid_argument);
  }
  if (!names_.contains(name) && names_.size() >= kMaxLinks) return std::make_error_code(std::errc::no_buffer_space);
  LinkRecord record{};
  std::memcpy(record.name, name.data(), name.size());
  std::memcpy(record.slave, slavePath.data(), slavePath.size());
  ssize_t sent = -1;
  do {
    sent = ::send(socket_, &record, sizeof record, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  // A cleaner that is gone (killed on its own) can no longer keep this link from outliving us.
  if (sent != static_cast<ssize_t>(sizeof record)) {
    return sent < 0 ? std::error_code(errno, std::generic_category()) : std::make_error_code(std::errc::io_error);
  }
  names_.insert(name);
  return {};
}

void PtyLinkCleaner::Finish() {
  std::lock_guard<std::mutex> guard(mutex_);
  if (socket_ >= 0) ::close(socket_);
  socket_ = -1;
  if (process_ > 0) {
    while (::waitpid(process_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  process_ = -1;
  names_.clear();
}

pid_t PtyLinkCleaner::Process() {
  std::lock_guard<std::mutex> guard(mutex_);
  return process_;
}

}  // namespace nt
