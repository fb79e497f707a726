/*
 * Keeps one check and message in a file-scope object whose destructor runs the check at static
 * destruction, printing the message or ending with status 1.
 */
#include "tests/hierarchy/late_caller.h"

#include <cstdio>
#include <cstdlib>

namespace acptest {
namespace {

struct Late {
  bool (*call)() = nullptr;
  const char* passed = nullptr;
  ~Late() {
    if (!call) return;
    if (!call()) {
      std::fputs("a call made at the program's end answered wrongly\n", stderr);
      // std::_Exit ends at once, running no further destructors or exit handlers.
      std::_Exit(1);
    }
    std::puts(passed);
    std::fflush(stdout);
  }
} gLate;

}  // namespace

void CallWhenTheProgramEnds(bool (*call)(), const char* passed) {
  gLate.call = call;
  gLate.passed = passed;
}

}  // namespace acptest
