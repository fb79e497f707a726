// Catch-alls and the cancellation of a thread.
//
// pthread_cancel (and pthread_exit) end a thread by unwinding its stack with an
// exception of the C library's own, abi::__forced_unwind, so that destructors run and
// locks are let go. A catch (...) sees it like any other exception; a handler that ends
// without rethrowing it ends the program ("FATAL: exception not rethrown"), and so does
// a noexcept function that it reaches. A cancellation is no error to answer: every
// catch-all that goes on after it (answers, or raises another exception) calls
// PassCancellation() first, and no function between a cancellation point and such a
// handler is noexcept. A catch-all that only cleans up and rethrows lets it pass as
// it is.
//
// Header only, and it includes nothing but the C++ runtime's own header: the library
// and the stand-ins (COM, the database), which never include one another's internal
// headers, share it. Not installed.
#pragma once

#include <cxxabi.h>

namespace acp_thread {

// Rethrows the exception being handled when it is the unwind of a thread's
// cancellation, so that the unwind goes on; returns for any other exception. Only
// inside a handler: with no exception being handled the program ends.
inline void PassCancellation() {
  try {
    throw;
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (...) {
  }
}

}  // namespace acp_thread
