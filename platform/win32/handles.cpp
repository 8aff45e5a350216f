/*
 * Maps handle numbers to shared files and events under one process-wide lock, and implements the
 * events. AddHandle stores an object, FileOf and EventOf copy its shared pointer out, and
 * RemoveHandle passes the table's reference to the caller. The table lock is released before the
 * object is used, so a long Event::Wait holds up no other lookup.
 */
#include "platform/win32/handles.h"

#include <map>

namespace win32 {

namespace {

struct Table {
  std::mutex mutex;
  std::map<HANDLE, HandleObject> objects;
  // Multiples of four, as the system's handles are, starting clear of 0 and -1.
  HANDLE next = 4;
};

Table& TheTable() {
  static Table table;
  return table;
}

template <class T>
std::shared_ptr<T> ObjectOf(HANDLE handle) {
  Table& table = TheTable();
  std::lock_guard<std::mutex> guard(table.mutex);
  const auto found = table.objects.find(handle);
  if (found == table.objects.end()) return nullptr;
  // get_if gives null when the entry holds the other kind, so EventOf on a file's handle returns
  // null.
  const auto* object = std::get_if<std::shared_ptr<T>>(&found->second);
  return object != nullptr ? *object : nullptr;
}

}  // namespace

void Event::Set() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    signalled_ = true;
  }
  set_.notify_all();
}

void Event::Reset() {
  std::lock_guard<std::mutex> guard(mutex_);
  signalled_ = false;
}

bool Event::Wait(std::chrono::milliseconds bound, bool forever) {
  std::unique_lock<std::mutex> lock(mutex_);
  const auto isSet = [this] { return signalled_; };
  if (forever) {
    set_.wait(lock, isSet);
  } else if (!set_.wait_for(lock, bound, isSet)) {
    return false;
  }
  // The lock is still held after the wait, so one Set releases at most one waiter of an auto-reset
  // event; the others woken by notify_all find the flag false and wait on.
  if (!manualReset_) signalled_ = false;
  return true;
}

HANDLE AddHandle(HandleObject object) {
  Table& table = TheTable();
  std::lock_guard<std::mutex> guard(table.mutex);
  const HANDLE handle = table.next;
  table.next += 4;
  table.objects.emplace(handle, std::move(object));
  return handle;
}

std::shared_ptr<EndpointFile> FileOf(HANDLE handle) { return ObjectOf<EndpointFile>(handle); }
std::shared_ptr<Event> EventOf(HANDLE handle) { return ObjectOf<Event>(handle); }

bool RemoveHandle(HANDLE handle, HandleObject& object) {
  Table& table = TheTable();
  std::lock_guard<std::mutex> guard(table.mutex);
  const auto found = table.objects.find(handle);
  if (found == table.objects.end()) return false;
  // Moving the pointer out first means the erase cannot destroy the object.
  object = std::move(found->second);
  table.objects.erase(found);
  return true;
}

}  // namespace win32
