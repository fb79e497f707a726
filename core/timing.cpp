#include "core/timing.h"

#include "core/timer.h"

namespace {

// One process-wide timer and the number of the next report file; one thread at a time.
AcpTimer g_timer;
int g_reportCounter = 0;

}  // namespace

void AcpStartBuiltin(char* first, char* second) {
  g_timer.Begin(first, second, g_reportCounter, AcpPerformanceCounter(), AcpPerformanceFrequency());
}

void AcpEndBuiltin() {
  g_timer.WriteReport(AcpPerformanceCounter());
  ++g_reportCounter;
}
