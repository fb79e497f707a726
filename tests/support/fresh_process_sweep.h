// One refused allocation at each n across a process's first use of something, each
// refusal in a process of its own forked from the test's (which must not have made
// that first use itself).
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace acptest {

// How a case's process ended: kHeld and kNotReached pass (the sweep goes on after
// kHeld and ends at kNotReached, the call having made fewer allocations than the one
// refused).
enum Outcome { kHeld = 0, kWrong = 1, kNotReached = 2 };

// A case's wrong answer, said on standard error with the allocation refused.
inline Outcome Wrong(const char* what, long n) {
  std::fprintf(stderr, "allocation %ld refused: %s\n", n, what);
  return kWrong;
}

// Runs run(n) for n = 1, 2, ... (up to limit), each in a forked process that exits with
// its Outcome, until one answers kNotReached; fails the test on kWrong, on a process
// that ended otherwise (an exception, a signal, a leak report), on one that did not
// end within 20 s, and when the sweep did not reach its end.
template <class Run>
void SweepInFreshProcesses(Run run, long limit) {
  int outcome = kHeld;
  long n = 1;
  for (; outcome == kHeld && n <= limit; ++n) {
    SCOPED_TRACE(testing::Message() << "allocation " << n << " refused");
    auto ended = [&outcome](int status) {
      outcome = WIFEXITED(status) ? WEXITSTATUS(status) : kWrong;
      return outcome == kHeld || outcome == kNotReached;
    };
    EXPECT_EXIT(
        {
          alarm(20);
          std::exit(run(n));
        },
        ended, "")
        << "a wrong answer, an exception that ended the process, or memory it lost";
  }
  EXPECT_EQ(outcome, kNotReached) << "the sweep ends when the call makes fewer allocations";
  EXPECT_GT(n, 2) << "the call allocates";
}

}  // namespace acptest
