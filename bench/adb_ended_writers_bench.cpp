// Threads that each make one change to a watched record and end, faster than the
// callbacks tell them, beside two long-lived writers of the same record: n short
// threads, eight at a time, two requests watching the record with a callback of 1 ms
// each. A thread with one batch of its own waiting never waits (a callback may be
// joining it), so what the short threads leave waits to be told, and grows with them;
// the long-lived writers, counted beside them in each queue, wait behind it.
//
// Reported per n: the long-lived writers' longest call (longest_ms), the most memory
// in use above what it was before (peak_kb) and the most room of the requests'
// writers' tables (peak_places), both sampled after every eight short threads, and
// the same two once every change has been told (after_kb, after_places).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "api/c/acp_c.h"
#include "platform/adb/adb_control.h"
#include "platform/com/com_init.h"

namespace {

constexpr const char* kClass = "C0C0C0C0-1111-4222-8333-444455556666";
constexpr const char* kValue = "r*c0000000-0000-4000-8000-000000000002";
constexpr int kAtOnce = 8;        // short threads running at once
constexpr int kLongLived = 2;     // writers that go on for the whole run
constexpr int kRequests = 2;      // requests watching the record
constexpr auto kCallback = std::chrono::milliseconds(1);

void SlowCallback(AcNotificationHolder* batch) {
  std::this_thread::sleep_for(kCallback);
  AcRelease(batch);
}

double Milliseconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

void BM_ThreadsThatWriteOnceAndEnd(benchmark::State& state) {
  const int64_t shortThreads = state.range(0);
  CoInitialize(nullptr);
  AcManager* manager = AcGetManager();
  AcTop* top = manager ? AcMgrCreateDatabase(manager, "ended") : nullptr;
  if (!top) {
    state.SkipWithError("no database");
    return;
  }
  AcRecord* record = AcTopCreateRecord(top, kClass);
  std::vector<AcNotifyRequest*> requests;
  for (int k = 0; k < kRequests; ++k) {
    requests.push_back(CreateNotifyHandler(top, SlowCallback));
    AcAddNotify(requests.back(), record, "tag");
  }
  double longest = 0, peakKb = 0, afterKb = 0;
  std::size_t peakPlaces = 0, afterPlaces = 0;
  for (auto _ : state) {
    const double zero = 0;
    AcSetVal(record, kValue, &zero);  // a first change, with its memory
    adbtest::WaitForDeliveries();
    const std::size_t before = mallinfo2().uordblks;
    auto above = [before] {
      const std::size_t now = mallinfo2().uordblks;
      return now > before ? static_cast<double>(now - before) / 1024 : 0.0;
    };
    std::atomic<bool> stop{false};
    std::vector<double> longestOf(kLongLived, 0);
    std::vector<std::thread> longLived;
    for (int w = 0; w < kLongLived; ++w) {
      longLived.emplace_back([&, w] {
        CoInitialize(nullptr);
        double most = 0;
        for (int k = 0; !stop.load(); ++k) {
          const double value = k;
          const auto start = std::chrono::steady_clock::now();
          AcSetVal(record, kValue, &value);
          most = std::max(most, Milliseconds(std::chrono::steady_clock::now() - start));
        }
        longestOf[static_cast<std::size_t>(w)] = most;
        CoUninitialize();
      });
    }
    for (int64_t started = 0; started < shortThreads; started += kAtOnce) {
      std::vector<std::thread> threads;
      for (int k = 0; k < kAtOnce; ++k) {
        threads.emplace_back([record] {
          CoInitialize(nullptr);
          const double one = 1;
          AcSetVal(record, kValue, &one);
          CoUninitialize();
        });
      }
      for (std::thread& t : threads) t.join();
      peakKb = std::max(peakKb, above());
      peakPlaces = std::max(peakPlaces, adbtest::TableSizes().writerPlaces);
    }
    stop = true;
    for (std::thread& t : longLived) t.join();
    adbtest::WaitForDeliveries();
    longest = *std::max_element(longestOf.begin(), longestOf.end());
    afterKb = above();
    afterPlaces = adbtest::TableSizes().writerPlaces;
  }
  state.counters["longest_ms"] = longest;
  state.counters["peak_kb"] = peakKb;
  state.counters["peak_places"] = static_cast<double>(peakPlaces);
  state.counters["after_kb"] = afterKb;
  state.counters["after_places"] = static_cast<double>(afterPlaces);
  for (AcNotifyRequest* r : requests) AcRelease(r);
  AcDelete(record);
  AcRelease(record);
  AcRelease(top);
  CoUninitialize();
}

BENCHMARK(BM_ThreadsThatWriteOnceAndEnd)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(20000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
