// The exported timing-report functions. The report counter is process-wide, so
// one test walks the whole numbering from the first report of the process.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/timing.h"

namespace {

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(TimingReportTest, ReportsAreNumberedPerProcessAndHaveTheExactLines) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("acp_timing_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string out = dir.string() + "/";
  char run[] = "run";

  std::string second = out;
  AcpStartBuiltin(run, second.data());
  AcpEndBuiltin();
  ASSERT_TRUE(std::filesystem::exists(dir / "run0.txt"));
  // No section can be started through the exported functions: three lines and an empty one.
  const std::string report = ReadFile(dir / "run0.txt");
  const std::string head = "      Total Time  0\n GrandTotal Time  ";
  const std::string tail = "\n   numcalls  0\n\n";
  ASSERT_GT(report.size(), head.size() + tail.size()) << report;
  EXPECT_EQ(report.substr(0, head.size()), head) << report;
  EXPECT_EQ(report.substr(report.size() - tail.size()), tail) << report;
  const std::string grand = report.substr(head.size(), report.size() - head.size() - tail.size());
  EXPECT_EQ(grand.find_first_not_of("0123456789.e+-"), std::string::npos) << grand;
  EXPECT_GE(std::stod(grand), 0.0);

  // A report that cannot be written still advances the number.
  std::string missing = out + "no/such/dir/";
  AcpStartBuiltin(run, missing.data());
  AcpEndBuiltin();

  AcpStartBuiltin(run, second.data());
  AcpEndBuiltin();
  EXPECT_TRUE(std::filesystem::exists(dir / "run2.txt"));
  EXPECT_FALSE(std::filesystem::exists(dir / "run1.txt"));

  // Null texts count as empty.
  AcpStartBuiltin(nullptr, second.data());
  AcpEndBuiltin();
  EXPECT_TRUE(std::filesystem::exists(dir / "3.txt"));

  // A name longer than the file-name field is cut, never overflowed.
  std::string longName(600, 'n');
  AcpStartBuiltin(longName.data(), second.data());
  AcpEndBuiltin();

  AcpStartBuiltin(run, second.data());
  AcpEndBuiltin();
  EXPECT_TRUE(std::filesystem::exists(dir / "run5.txt"));

  std::filesystem::remove_all(dir);
}

}  // namespace
