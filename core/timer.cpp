/*
 * Implements AcpTimer and the process counter it is fed with. Begin names the report file and
 * clears the counters and sections. StartSection or Start, paired with Stop, bracket an interval;
 * depth_ counts the nesting, so only the outermost pair adds time to accumulated_ and to the
 * current section. Sections are malloc'd the first time their index is used and keep that first
 * name. WriteReport converts ticks to seconds through the frequency given to Begin, then frees the
 * sections.
 */
#include "core/timer.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

void AcpTimer::Begin(const char* first, const char* second, int reportNumber, int64_t now, int64_t frequency) {
  // snprintf cuts the name to 255 characters plus NUL; e.g. first "run", second "out/",
  // reportNumber 2 give "out/run2.txt".
  std::snprintf(fileName_, sizeof fileName_, "%s%s%d.txt", second ? second : "", first ? first : "", reportNumber);
  start_ = now;
  frequency_ = frequency;
  accumulated_ = 0;
  numcalls_ = 0;
  depth_ = 0;
  // Sections of an earlier measurement that was never reported are released here.
  FreeSections();
}

void AcpTimer::StartSection(int index, const char* name, int64_t now) {
  // depth_ rises even for nested starts so that the matching Stop balances; a nested StartSection
  // changes nothing else, so its section is not timed.
  if (depth_++ != 0) return;
  if (index >= 0 && index < kSections) {
    // A name given for an index that already has a section is ignored.
    if (!sections_[index]) {
      const char* text = name ? name : "";
      size_t n = std::strlen(text);
      auto* section = static_cast<AcpTimerSection*>(std::malloc(sizeof(AcpTimerSection)));
      char* copy = static_cast<char*>(std::malloc(n + 1));
      // When memory runs out, the interval is still timed, but for no section; it still counts in
      // numcalls_ and in the total.
      if (!section || !copy) {
        std::free(section);
        std::free(copy);
        current_ = nullptr;
        last_ = now;
        ++numcalls_;
        return;
      }
      std::memcpy(copy, text, n + 1);
      section->count = 0;
      section->ticks = 0;
      section->name = copy;
      sections_[index] = section;
    }
    current_ = sections_[index];
  } else {
    current_ = nullptr;
  }
  last_ = now;
  ++numcalls_;
}

void AcpTimer::Start(int64_t now) {
  if (depth_++ != 0) return;
  current_ = nullptr;
  last_ = now;
  ++numcalls_;
}

void AcpTimer::Stop(int64_t now) {
  // Example: start at 100, nested start at 150, nested stop at 180, outer stop at 250 add 150
  // ticks once.
  if (--depth_ != 0) return;
  int64_t elapsed = now - last_;
  accumulated_ += elapsed;
  if (current_) {
    ++current_->count;
    current_->ticks += elapsed;
  }
  last_ = now;
}

double AcpTimer::Seconds(int64_t ticks) const {
  // A timer that was never started has no frequency: report zero rather than divide.
  return frequency_ != 0 ? static_cast<double>(ticks) / static_cast<double>(frequency_) : 0.0;
}

const AcpTimerSection* AcpTimer::Section(int index) const {
  return index >= 0 && index < kSections ? sections_[index] : nullptr;
}

void AcpTimer::FreeSections() {
  for (auto*& section : sections_) {
    if (section) {
      std::free(section->name);
      std::free(section);
      section = nullptr;
    }
  }
  current_ = nullptr;
}

bool AcpTimer::WriteReport(int64_t now) {
  // An empty name, as when Begin was never called, opens no file; the sections are still freed and
  // false is answered.
  std::FILE* f = fileName_[0] ? std::fopen(fileName_, "w") : nullptr;
  if (f) {
    std::fprintf(f, "      Total Time  %g\n", Seconds(accumulated_));
    std::fprintf(f, " GrandTotal Time  %g\n", Seconds(now - start_));
    std::fprintf(f, "   numcalls  %d\n\n", numcalls_);
    for (auto* section : sections_) {
      if (section) std::fprintf(f, "  %s,    %d    %g\n", section->name, section->count, Seconds(section->ticks));
    }
    std::fclose(f);
  }
  FreeSections();
  return f != nullptr;
}

int64_t AcpPerformanceCounter() {
  // Counter ticks are nanoseconds of the steady clock, matching the frequency of 1000000000 below;
  // e.g. 2500000000 ticks report as 2.5 seconds.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int64_t AcpPerformanceFrequency() { return 1000000000; }
