// The timer behind the timing report, driven with made-up counter values so that
// every figure of the report is exact.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/timer.h"

namespace {

// Reads the whole file in binary mode so line endings are compared exactly; a missing file gives
// empty text.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class TimerTest : public ::testing::Test {
 protected:
  // Each test gets its own directory, named by process id and test name, which is removed at
  // teardown. prefix_ ends in a slash because the timer joins it straight to the file name.
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("acp_timer_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    prefix_ = dir_.string() + "/";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path dir_;
  std::string prefix_;
};

// One step of a scripted measurement: start a section (index >= -100), start
// without a section (kPlain) or stop (kStop), at counter value `at`.
constexpr int kPlain = -1000;
constexpr int kStop = -2000;
struct Step {
  int what;
  long long at;
  const char* name;
};

// What one section must hold after a scenario: its call count, summed ticks and name.
struct SectionExpect {
  int index;
  int count;
  long long ticks;
  const char* name;
};

// The steps to replay, then the expected accumulated ticks, number of counted intervals and
// sections that must exist.
struct Scenario {
  const char* label;
  std::vector<Step> steps;
  long long accumulated;
  int numcalls;
  std::vector<SectionExpect> sections;
};

// Replays the steps with the given counter values instead of reading a real clock.
void Drive(AcpTimer& t, const std::vector<Step>& steps) {
  for (const Step& s : steps) {
    if (s.what == kStop) {
      t.Stop(s.at);
    } else if (s.what == kPlain) {
      t.Start(s.at);
    } else {
      t.StartSection(s.what, s.name, s.at);
    }
  }
}

// Only the outermost start and stop count. In the nested case, 100 to 150 counts 50 once in the
// outer section, and the inner start makes no section. Indices 30 and -1 lie outside the sections:
// they count 7 + 3 = 10 ticks over two calls but create no section.
TEST_F(TimerTest, ScriptedMeasurementsCountOuterIntervalsOnly) {
  const std::vector<Scenario> scenarios = {
      {"no interval", {}, 0, 0, {}},
      {"one section", {{2, 10, "two"}, {kStop, 25, nullptr}}, 15, 1, {{2, 1, 15, "two"}}},
      {"nested starts count once, in the outer section",
       {{4, 100, "outer"}, {5, 110, "inner"}, {kStop, 120, nullptr}, {kStop, 150, nullptr}},
       50,
       1,
       {{4, 1, 50, "outer"}}},
      {"index out of range times the interval for no section",
       {{30, 0, "thirty"}, {kStop, 7, nullptr}, {-1, 10, "minus"}, {kStop, 13, nullptr}},
       10,
       2,
       {}},
      {"plain start times for no section", {{kPlain, 0, nullptr}, {kStop, 9, nullptr}}, 9, 1, {}},
      {"the first name of an index stays",
       {{0, 0, "first"}, {kStop, 1, nullptr}, {0, 5, "second"}, {kStop, 8, nullptr}},
       4,
       2,
       {{0, 2, 4, "first"}}},
      {"a null name is kept as empty text", {{29, 0, nullptr}, {kStop, 3, nullptr}}, 3, 1, {{29, 1, 3, ""}}},
  };
  for (const Scenario& sc : scenarios) {
    SCOPED_TRACE(sc.label);
    AcpTimer t;
    // The counter starts at 0, with a frequency of 1000.
    t.Begin("r", prefix_.c_str(), 0, 0, 1000);
    Drive(t, sc.steps);
    EXPECT_EQ(t.Accumulated(), sc.accumulated);
    EXPECT_EQ(t.NumCalls(), sc.numcalls);
    EXPECT_EQ(t.Depth(), 0);
    int seen = 0;
    for (int i = 0; i < AcpTimer::kSections; ++i) {
      if (t.Section(i)) ++seen;
    }
    EXPECT_EQ(seen, static_cast<int>(sc.sections.size()));
    for (const SectionExpect& e : sc.sections) {
      const AcpTimerSection* s = t.Section(e.index);
      ASSERT_NE(s, nullptr) << e.index;
      EXPECT_EQ(s->count, e.count);
      EXPECT_EQ(s->ticks, e.ticks);
      EXPECT_STREQ(s->name, e.name);
    }
    // Writes the report and frees the sections before the next scenario.
    t.WriteReport(0);
  }
}

// Begins at 1000 with frequency 1000 and reports at 11000, so the grand total is 10 s. The
// intervals sum 500+2500+250+100 = 3350 ticks, or 3.35 s. alpha gets 2750 ticks (2.75 s) over 2
// calls and keeps its first name. The plain interval counts only in the total.
TEST_F(TimerTest, ReportHasExactLinesInIndexOrder) {
  AcpTimer t;
  t.Begin("run", prefix_.c_str(), 7, 1000, 1000);
  // Section 3 is made before section 0; the report still lists 0 first.
  Drive(t, {{3, 1000, "gamma"}, {kStop, 1500, nullptr}, {0, 2000, "alpha"}, {kStop, 4500, nullptr},
          {0, 5000, "ignored"}, {kStop, 5250, nullptr}, {kPlain, 6000, nullptr}, {kStop, 6100, nullptr}});
  ASSERT_TRUE(t.WriteReport(11000));
  EXPECT_EQ(ReadFile(prefix_ + "run7.txt"),
            "      Total Time  3.35\n"
            " GrandTotal Time  10\n"
            "   numcalls  4\n"
            "\n"
            "  alpha,    2    2.75\n"
            "  gamma,    1    0.5\n");
  // Writing the report frees every section.
  for (int i = 0; i < AcpTimer::kSections; ++i) EXPECT_EQ(t.Section(i), nullptr) << i;
}

TEST_F(TimerTest, ReportWithoutSectionsHasThreeLinesAndAnEmptyOne) {
  AcpTimer t;
  t.Begin("x", prefix_.c_str(), 0, 0, 4);
  ASSERT_TRUE(t.WriteReport(10));
  // The grand total is (10 - 0) / 4 = 2.5 s.
  EXPECT_EQ(ReadFile(prefix_ + "x0.txt"), "      Total Time  0\n GrandTotal Time  2.5\n   numcalls  0\n\n");
}

TEST_F(TimerTest, FileNameIsSecondThenFirstThenNumber) {
  struct Row {
    const char* first;
    const char* second;
    int number;
    std::string expected;
  };
  // Null parts are left out, and the number is always appended, even when negative.
  const std::vector<Row> rows = {
      {"run", "out/", 0, "out/run0.txt"},
      {"run", "out/", 12, "out/run12.txt"},
      {nullptr, "dir/", 3, "dir/3.txt"},
      {"name", nullptr, 1, "name1.txt"},
      {nullptr, nullptr, 0, "0.txt"},
      {"", "", -1, "-1.txt"},
  };
  for (const Row& r : rows) {
    AcpTimer t;
    t.Begin(r.first, r.second, r.number, 0, 1);
    EXPECT_EQ(std::string(t.FileName()), r.expected);
  }
}

TEST_F(TimerTest, LongFileNameIsCutNotOverflowed) {
  const std::string longFirst(400, 'a');
  const std::string longSecond(200, 'b');
  AcpTimer t;
  t.Begin(longFirst.c_str(), longSecond.c_str(), 5, 0, 1);
  const std::string name = t.FileName();
  // Cut to 255 characters: all 200 of the second part, then 55 of the first, with no number left.
  EXPECT_EQ(name.size(), 255u);
  EXPECT_EQ(name, longSecond + longFirst.substr(0, 255 - longSecond.size()));
}

// The open fails because the directory is missing; the sections are freed anyway and no directory
// is created.
TEST_F(TimerTest, UnopenableFileWritesNothingButFreesSections) {
  AcpTimer t;
  const std::string missingDir = prefix_ + "no/such/dir/";
  t.Begin("r", missingDir.c_str(), 0, 0, 1);
  Drive(t, {{1, 0, "one"}, {kStop, 1, nullptr}});
  ASSERT_NE(t.Section(1), nullptr);
  EXPECT_FALSE(t.WriteReport(2));
  EXPECT_EQ(t.Section(1), nullptr);
  EXPECT_FALSE(std::filesystem::exists(missingDir));
}

TEST_F(TimerTest, ZeroFrequencyReportsZeroSeconds) {
  AcpTimer t;
  // A frequency of zero makes every figure 0 seconds.
  t.Begin("z", prefix_.c_str(), 0, 0, 0);
  Drive(t, {{0, 0, "s"}, {kStop, 50, nullptr}});
  ASSERT_TRUE(t.WriteReport(100));
  EXPECT_EQ(ReadFile(prefix_ + "z0.txt"),
            "      Total Time  0\n GrandTotal Time  0\n   numcalls  1\n\n  s,    1    0\n");
}

TEST_F(TimerTest, NeverStartedTimerWritesNothing) {
  AcpTimer t;
  // Before Begin the file name is empty and there is nothing to write.
  EXPECT_STREQ(t.FileName(), "");
  EXPECT_FALSE(t.WriteReport(5));
}

// A second Begin drops the earlier sections, calls and ticks without writing a report.
TEST_F(TimerTest, BeginAgainReleasesAnUnreportedMeasurement) {
  AcpTimer t;
  t.Begin("a", prefix_.c_str(), 0, 0, 1);
  Drive(t, {{2, 0, "two"}, {kStop, 4, nullptr}});
  t.Begin("a", prefix_.c_str(), 1, 10, 1);
  EXPECT_EQ(t.Section(2), nullptr);
  EXPECT_EQ(t.NumCalls(), 0);
  EXPECT_EQ(t.Accumulated(), 0);
}

TEST(PerformanceCounterTest, CounterAdvancesAtTheStatedFrequency) {
  // Only checks for a positive frequency and a counter that does not go backwards between two
  // reads.
  EXPECT_GT(AcpPerformanceFrequency(), 0);
  long long a = AcpPerformanceCounter();
  long long b = AcpPerformanceCounter();
  EXPECT_LE(a, b);
}

}  // namespace
