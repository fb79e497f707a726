// The timer behind the timing report. Internal to the library: the engine reaches
// it only through AcpStartBuiltin and AcpEndBuiltin (core/timing.h).
#pragma once

#include <cstdint>

// A named section: its completed outermost intervals and their summed ticks.
struct AcpTimerSection {
  int count;
  int64_t ticks;
  char* name;
};

// Counter values are given by the caller, so that the timer itself reads no clock.
// One thread at a time.
class AcpTimer {
 public:
  static constexpr int kSections = 30;

  AcpTimer() = default;
  AcpTimer(const AcpTimer&) = delete;
  AcpTimer& operator=(const AcpTimer&) = delete;
  ~AcpTimer() { FreeSections(); }

  // Starts a measurement: the report file becomes "<second><first><reportNumber>.txt"
  // (null texts count as empty; a longer name is cut to 255 characters).
  void Begin(const char* first, const char* second, int reportNumber, int64_t now, int64_t frequency);
  // Starts an interval of section index (0 to 29; another index times the interval
  // for no section). Only the outermost start counts; nested starts only nest.
  void StartSection(int index, const char* name, int64_t now);
  // Starts an interval of no section.
  void Start(int64_t now);
  // Ends an interval; only the outermost stop adds time.
  void Stop(int64_t now);
  // Writes the report to the file (nothing when it cannot be opened) and releases
  // every section. Answers whether the file was written.
  bool WriteReport(int64_t now);

  const char* FileName() const { return fileName_; }
  int64_t Accumulated() const { return accumulated_; }
  int NumCalls() const { return numcalls_; }
  int Depth() const { return depth_; }
  const AcpTimerSection* Section(int index) const;

 private:
  void FreeSections();
  double Seconds(int64_t ticks) const;

  int64_t start_ = 0;
  int64_t last_ = 0;
  int64_t accumulated_ = 0;
  int64_t frequency_ = 0;
  int numcalls_ = 0;
  char fileName_[256] = {};
  int depth_ = 0;
  AcpTimerSection* sections_[kSections] = {};
  AcpTimerSection* current_ = nullptr;
};

// The system's high-resolution counter and its ticks per second.
int64_t AcpPerformanceCounter();
int64_t AcpPerformanceFrequency();
