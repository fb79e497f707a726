// What an in-process server that calls its clients back learns from the COM runtime
// before it starts a callback or waits for one.
//
// Client locks. A client that holds a lock of its own across its calls into a server
// (the client runs one operation at a time, say), a lock that a callback of that
// server may wait for because the callback calls the client back, notes it on its
// thread for as long as it holds it (ComClientLockNote). A server does not wait on
// that thread for a callback running on another thread: the callback may be waiting
// for that very lock, and neither would ever go on. The server's own lock counts the
// same way, and the server knows that one itself.
//
// The program's exit. ComProgramExiting() answers true once the program returned
// from main or called exit on the thread that loaded the runtime (the program's main
// thread when the runtime is loaded at the program's start, as a linked library
// is): from the start of the exit, before any exit hook or destructor of a static
// runs. A server starts no callback from then on, also when the exit began before
// its first use (a static's destructor that makes the first request). An exit called
// on another thread is not seen here: a server learns of it through an exit hook of
// its own, which runs before the destructors of the statics made before it.
#pragma once

#include "platform/com/com_init.h"  // COM_API

// The calling thread took, or let go of, a client lock that a callback may wait for.
// Calls pair up on the thread; a lock taken again while held (a recursive lock)
// counts again. Allocate nothing, raise nothing.
COM_API void ComClientLockTaken() noexcept;
COM_API void ComClientLockReleased() noexcept;
// Whether the calling thread holds a client lock (a taking not let go of yet).
COM_API bool ComThreadHoldsClientLock() noexcept;

// Whether the program's exit has begun (above).
COM_API bool ComProgramExiting() noexcept;

// Notes a client lock on the calling thread for its scope: made just after the lock
// is taken, so that it is gone just before the lock is let go, however the scope
// ends (an exception, the thread's cancellation).
class ComClientLockNote {
 public:
  ComClientLockNote() noexcept { ComClientLockTaken(); }
  ~ComClientLockNote() { ComClientLockReleased(); }
  ComClientLockNote(const ComClientLockNote&) = delete;
  ComClientLockNote& operator=(const ComClientLockNote&) = delete;
};
