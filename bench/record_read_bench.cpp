// One attribute read through a typed member (AcpReal) against the raw database
// call (IAdbRecord::GetValue) on the stand-in database. The raw call is measured
// twice: with the attribute's BSTR made once outside the loop (the floor), and
// with it made from the narrow GUID text on every call, as any caller holding the
// GUID as text must. At the end the program prints the ratios of the typed read to
// each raw form (the medians when run with --benchmark_repetitions).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

#include "core/members.h"
#include "platform/adb/adb_control.h"

namespace {

constexpr const char* kClass = "B0B0B0B0-1111-4222-8333-444455556666";
constexpr const char* kAttr = "b0000000-0000-4000-8000-000000000001";

// The database, one record with one real attribute, and a proxy with a member on it.
struct Bench {
  AdbComInterfaces::IAdbManager* manager = nullptr;
  AdbComInterfaces::IAdbTop* top = nullptr;
  AcpBaseRecord* record = nullptr;
  AcpReal real;

  Bench() {
    CoInitialize(nullptr);
    adbtest::Reset();
    adbtest::SetLogging(false);
    manager = AcpFactory::Manager();
    if (!manager) {
      std::fprintf(stderr, "no database manager\n");
      std::abort();
    }
    BSTR name = ComBstrFromNarrow("bench");
    manager->CreateDatabase(name, &top);
    SysFreeString(name);
    record = new AcpBaseRecord(top, kClass);
    real.Initialize(record, kAttr);
    real = 273.15;
  }
  ~Bench() {
    delete record;
    top->Release();
    manager->Release();
    adbtest::Reset();
    CoUninitialize();
  }
};

Bench& Shared() {
  static Bench b;
  return b;
}

// One raw read of the real attribute through the database interface.
inline void RawRead(AdbComInterfaces::IAdbRecord* rec, BSTR attr) {
  VARIANT v;
  VariantInit(&v);
  BSTR aux = nullptr;
  rec->GetValue(attr, &aux, &v);
  benchmark::DoNotOptimize(v.dblVal);
  SysFreeString(aux);
  VariantClear(&v);
}

void BM_RawGetValue(benchmark::State& state) {
  AdbComInterfaces::IAdbRecord* rec = Shared().record->Record();
  BSTR attr = ComBstrFromNarrow(kAttr);
  for (auto _ : state) RawRead(rec, attr);
  SysFreeString(attr);
}
BENCHMARK(BM_RawGetValue);

void BM_RawGetValueTextGuid(benchmark::State& state) {
  AdbComInterfaces::IAdbRecord* rec = Shared().record->Record();
  for (auto _ : state) {
    BSTR attr = ComBstrFromNarrow(kAttr);
    RawRead(rec, attr);
    SysFreeString(attr);
  }
}
BENCHMARK(BM_RawGetValueTextGuid);

void BM_AcpRealRead(benchmark::State& state) {
  AcpReal& real = Shared().real;
  for (auto _ : state) {
    double d = real;
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(BM_AcpRealRead);

// Keeps the time per iteration of every case for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // With repetitions the median is kept; a single run is kept as it is.
    for (const Run& r : runs) {
      if (r.run_type == Run::RT_Iteration && r.iterations > 0 && r.repetitions <= 1) {
        times[r.run_name.function_name] = r.GetAdjustedCPUTime();
      } else if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
        times[r.run_name.function_name] = r.GetAdjustedCPUTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Shared();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto find = [&](const char* name) {
    auto it = reporter.times.find(name);
    return it == reporter.times.end() ? 0.0 : it->second;
  };
  const double typed = find("BM_AcpRealRead");
  const double raw = find("BM_RawGetValue");
  const double rawText = find("BM_RawGetValueTextGuid");
  if (typed > 0 && raw > 0) std::printf("ratio AcpReal read / raw GetValue (BSTR made once): %.3f\n", typed / raw);
  if (typed > 0 && rawText > 0) {
    std::printf("ratio AcpReal read / raw GetValue (BSTR made per call): %.3f\n", typed / rawText);
  }
  benchmark::Shutdown();
  return 0;
}
