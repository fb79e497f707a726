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

// The calls into the library that the database has made on the calling thread so
// far: every notification batch handed to the library's dispatcher, and every
// database call of the record core that starts while another one is in progress
// on this thread (a database method or a notification that called back in). Two
// readings that differ mean that something ran in between that may have been
// handed any record, itself or through a thread it started and waited for. Code
// that the database runs on this thread without entering the library, and other
// threads (a callback the database delivers on a thread of its own), are not seen.
uint64_t CallsIn() noexcept;

// Whether nothing called into the library on this thread since `since` (a reading
// of CallsIn), as far as the library can know: once a notification callback other
// than its dispatcher was registered in the process (through AcpNotifyRequest),
// deliveries to it are never counted, and the answer is false from then on.
bool NoCallsInSince(uint64_t since) noexcept;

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
};

}  // namespace acp_detail
