// A body run in a child process that is killed after 20 s: a test of a call that
// could hang fails instead of hanging the suite.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <functional>

#include <gtest/gtest.h>

namespace acptest {

// Runs body in a fresh child process, and fails unless the body answers true in time.
inline void FinishesInTime(const std::function<bool()>& body) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        alarm(20);
        std::exit(body() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "")
      << "answered false, or hung and was ended by SIGALRM";
}

}  // namespace acptest
