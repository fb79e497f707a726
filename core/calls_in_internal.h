// Tells, on the calling thread, whether the database has called back into the
// library since a given moment: a clean-up that is to delete a record it made and
// handed to the database first asks whether anything ran since that could have
// handed the record to anyone. Internal to the library.
#pragma once

#include <cstdint>

namespace AdbComInterfaces {
struct IAdbNotificationHolder;
}

namespace acp_detail {

using NotifyCallback = void (*)(AdbComInterfaces::IAdbNotificationHolder*);

// The calls into the library that the database has made on the calling thread
// while a watch lasts: every notification batch handed to the library's
// dispatcher, and every database call of the record core that starts while
// another one made under a watch is in progress on this thread (a database method
// or a notification that called back in). Code that the database runs on this
// thread without entering the library, and other threads (a callback the database
// delivers on a thread of its own), are not seen. Database calls are followed only
// while a watch lasts somewhere in the process, so that the other calls pay one
// relaxed load.
class CallsInWatch {
 public:
  CallsInWatch() noexcept;
  ~CallsInWatch();
  CallsInWatch(const CallsInWatch&) = delete;
  CallsInWatch& operator=(const CallsInWatch&) = delete;
  // Whether nothing called into the library on this thread since the watch began,
  // as far as the library can know: once a notification callback other than its
  // dispatcher was registered in the process (through AcpNotifyRequest),
  // deliveries to it are never counted, and the answer is false from then on.
  // Anything that did may have been handed any record, itself or through a thread
  // it started and waited for.
  bool Quiet() const noexcept;

 private:
  uint64_t since_;
};

// Counts a notification batch delivered to the library on this thread.
void NoteCallIn() noexcept;

// The library's own dispatcher, named before it is registered (NoteRegistered).
void NameDispatcher(NotifyCallback dispatcher) noexcept;
// Notes a notification callback registered with a database.
void NoteRegistered(NotifyCallback callback) noexcept;

// Marks one database call of the record core while it lasts: a call that starts
// inside it counts as a call in.
class DatabaseCall {
 public:
  DatabaseCall() noexcept;
  ~DatabaseCall();
  DatabaseCall(const DatabaseCall&) = delete;
  DatabaseCall& operator=(const DatabaseCall&) = delete;

 private:
  bool followed_;  // made while a watch lasted
};

}  // namespace acp_detail
