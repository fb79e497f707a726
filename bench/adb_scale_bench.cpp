// The stand-in database's operations whose cost could grow with what it holds,
// over 10^3 to 10^5 elements, through the C interface: appends to one keyed array,
// inserts into it, changes held for a request (PushHold, n changes, PopHold),
// watches registered (AcAddNotify of n records), a change of an unwatched and
// of a watched record with n watches registered, n requests of one record (made,
// watching it, told of a change, released), a change of a record that n requests
// watch (per request told), and, with n requests standing idle on another top, a
// push, change and pop of a request of its own and a top opened and released; and n
// requests each on a top of its own, made and released. Every case reports its time
// per element (per change, per pop or per top for the cases with n standing): it
// should stay flat, within 1.5 times from 10^3 to 10^5. An insert at the front moves every element after it,
// as a vector's insert does: its row is shown apart, with no target. The stand-in
// database runs as a program gets it, recording nothing.
//
// Each case runs once untimed at its size before it is timed, three times, and the
// median is kept; the process keeps the memory it frees. The timed runs then
// measure the database's work on memory already in use, not the system bringing
// new pages in for the first run at a larger size (which costs more than the work
// itself on some virtual machines). What is left at 10^5 is the memory system: the
// elements of a case no longer fit in the caches, and a machine whose other cores
// are busy shows it most. The instructions per element, counted by callgrind
// (valgrind --tool=callgrind), are flat from 10^3 to 10^5 for every case but the
// front insert.
//
// Apart from the sizes, threads writing one record that one request watches, with
// an empty callback: 1, 2 and 4 writers each making kRaceWrites changes
// (BM_WritersOfOneRequest), and the same writers on a request of their own while
// this thread's request holds the top, which it pops once the first change is held
// (BM_PopWhileWritersWrite). Each reports the longest single call (a change, or the
// pop) in ms and the most memory in use, above what it was before the writers
// started, when one of them stops (waiting_kb): both should stay flat however long
// the writers write.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/c/acp_c.h"
#include "bench/size_report.h"
#include "platform/adb/adb_control.h"
#include "platform/com/com_init.h"

namespace {

using size_report::PerItem;

constexpr const char* kClass = "C0C0C0C0-1111-4222-8333-444455556666";
constexpr const char* kArray = "acr*c0000000-0000-4000-8000-000000000001";  // text keys, real values
constexpr const char* kValue = "r*c0000000-0000-4000-8000-000000000002";
constexpr int64_t kChanges = 1000;      // changes per iteration of the change cases
constexpr int64_t kFrontInserts = 256;  // inserts per iteration at the front

struct Shared {
  AcManager* manager = nullptr;
  AcTop* top = nullptr;
  std::vector<std::string> keys;

  Shared() {
    CoInitialize(nullptr);
    manager = AcGetManager();
    if (manager) top = AcMgrCreateDatabase(manager, "scale");
    if (!top) {
      std::fprintf(stderr, "adb_scale_bench: no database\n");
      std::exit(1);
    }
    for (int k = 0; k < 100000 + kFrontInserts; ++k) keys.push_back("K" + std::to_string(k));
  }
};

Shared& S() {
  static Shared s;
  return s;
}

void ReleaseBatch(AcNotificationHolder* batch) { AcRelease(batch); }

AcRecord* NewRecord() { return AcTopCreateRecord(S().top, kClass); }

void Drop(AcRecord* record) {
  AcDelete(record);
  AcRelease(record);
}

// n records of the database, and a request watching each of them.
struct Watched {
  std::vector<AcRecord*> records;
  AcNotifyRequest* request = nullptr;

  explicit Watched(int64_t n) : request(CreateNotifyHandler(S().top, ReleaseBatch)) {
    for (int64_t k = 0; k < n; ++k) records.push_back(NewRecord());
    for (AcRecord* r : records) AcAddNotify(request, r, "tag");
  }
  ~Watched() {
    AcRelease(request);
    for (AcRecord* r : records) Drop(r);
  }
};

// n appends to the keyed array of a new record.
void BM_Append(benchmark::State& state) {
  const int64_t n = state.range(0);
  const double value = 0.5;
  for (auto _ : state) {
    state.PauseTiming();
    AcRecord* record = NewRecord();
    state.ResumeTiming();
    for (int64_t k = 0; k < n; ++k) AcArrayAppend(record, kArray, S().keys[k].c_str(), &value);
    state.PauseTiming();
    Drop(record);
    state.ResumeTiming();
  }
  PerItem(state, n);
}

// n inserts into the keyed array of a new record, each before the location past
// its last element (at its end).
void BM_InsertAtEnd(benchmark::State& state) {
  const int64_t n = state.range(0);
  const double value = 0.5;
  for (auto _ : state) {
    state.PauseTiming();
    AcRecord* record = NewRecord();
    state.ResumeTiming();
    for (int64_t k = 0; k < n; ++k)
      AcArrayInsertBeforeLocation(record, kArray, static_cast<int>(k), S().keys[k].c_str(), &value);
    state.PauseTiming();
    Drop(record);
    state.ResumeTiming();
  }
  PerItem(state, n);
}

// kFrontInserts inserts at the front of a keyed array of n elements.
void BM_InsertAtFront(benchmark::State& state) {
  const int64_t n = state.range(0);
  const double value = 0.5;
  for (auto _ : state) {
    state.PauseTiming();
    AcRecord* record = NewRecord();
    for (int64_t k = 0; k < n; ++k) AcArrayAppend(record, kArray, S().keys[k].c_str(), &value);
    state.ResumeTiming();
    for (int64_t k = 0; k < kFrontInserts; ++k)
      AcArrayInsertBeforeLocation(record, kArray, 0, S().keys[n + k].c_str(), &value);
    state.PauseTiming();
    Drop(record);
    state.ResumeTiming();
  }
  PerItem(state, kFrontInserts);
}

// n changes of a watched record held for its request, and the last pop that hands
// them over as one batch.
void BM_HeldChanges(benchmark::State& state) {
  const int64_t n = state.range(0);
  Watched w(1);
  AcRecord* record = w.records[0];
  for (auto _ : state) {
    AcPushHoldNotifies(w.request);
    for (int64_t k = 0; k < n; ++k) {
      const double value = static_cast<double>(k);
      AcSetVal(record, kValue, &value);
    }
    AcPopHoldNotifies(w.request);
  }
  PerItem(state, n);
}

// n records watched by a new request.
void BM_AddNotify(benchmark::State& state) {
  const int64_t n = state.range(0);
  std::vector<AcRecord*> records;
  for (int64_t k = 0; k < n; ++k) records.push_back(NewRecord());
  for (auto _ : state) {
    state.PauseTiming();
    AcNotifyRequest* request = CreateNotifyHandler(S().top, ReleaseBatch);
    state.ResumeTiming();
    for (AcRecord* r : records) AcAddNotify(request, r, "tag");
    state.PauseTiming();
    AcRelease(request);
    state.ResumeTiming();
  }
  PerItem(state, n);
  for (AcRecord* r : records) Drop(r);
}

// A change of a record that no request watches, with n records watched.
void BM_ChangeUnwatched(benchmark::State& state) {
  Watched w(state.range(0));
  AcRecord* record = NewRecord();
  for (auto _ : state) {
    for (int64_t k = 0; k < kChanges; ++k) {
      const double value = static_cast<double>(k);
      AcSetVal(record, kValue, &value);
    }
  }
  PerItem(state, kChanges);
  Drop(record);
}

// A change of one of n records watched, delivered to its request at once.
void BM_ChangeWatched(benchmark::State& state) {
  Watched w(state.range(0));
  AcRecord* record = w.records[w.records.size() / 2];
  for (auto _ : state) {
    for (int64_t k = 0; k < kChanges; ++k) {
      const double value = static_cast<double>(k);
      AcSetVal(record, kValue, &value);
    }
  }
  PerItem(state, kChanges);
}

// n requests watching one record: each made and watching it, then a change that
// reaches all of them, then each released, the oldest first (each ending takes its
// watch out of the record's n).
void BM_RequestsOfOneRecord(benchmark::State& state) {
  const int64_t n = state.range(0);
  AcRecord* record = NewRecord();
  std::vector<AcNotifyRequest*> requests;
  for (auto _ : state) {
    for (int64_t k = 0; k < n; ++k) {
      requests.push_back(CreateNotifyHandler(S().top, ReleaseBatch));
      AcAddNotify(requests.back(), record, "tag");
    }
    const double value = 1;
    AcSetVal(record, kValue, &value);
    for (AcNotifyRequest* request : requests) AcRelease(request);
    requests.clear();
  }
  PerItem(state, n);
  Drop(record);
}

// A change of a record that n requests watch, told to each of them (per request).
void BM_ChangeToldToEachRequest(benchmark::State& state) {
  const int64_t n = state.range(0);
  AcRecord* record = NewRecord();
  std::vector<AcNotifyRequest*> requests;
  for (int64_t k = 0; k < n; ++k) {
    requests.push_back(CreateNotifyHandler(S().top, ReleaseBatch));
    AcAddNotify(requests.back(), record, "tag");
  }
  double value = 0;
  for (auto _ : state) {
    value += 1;
    AcSetVal(record, kValue, &value);
  }
  PerItem(state, n);
  for (AcNotifyRequest* request : requests) AcRelease(request);
  Drop(record);
}

// n requests standing idle on another top of the database, each watching a record
// that does not change.
struct IdleRequests {
  AcTop* top = nullptr;
  AcRecord* record = nullptr;
  std::vector<AcNotifyRequest*> requests;
  bool ownTop = true;

  // On a top of their own, or on the one given.
  explicit IdleRequests(int64_t n, AcTop* on = nullptr)
      : top(on ? on : AcMgrOpenDatabase(S().manager, "scale", 0)), record(NewRecord()), ownTop(on == nullptr) {
    for (int64_t k = 0; k < n; ++k) {
      requests.push_back(CreateNotifyHandler(top, ReleaseBatch));
      AcAddNotify(requests.back(), record, "idle");
    }
  }
  ~IdleRequests() {
    for (AcNotifyRequest* request : requests) AcRelease(request);
    Drop(record);
    if (ownTop) AcRelease(top);
  }
};

// With n requests idle on another top, or on this one: a push, a change of the record
// a request of this top watches, and the last pop that hands the change over (per pop).
template <bool OnItsTop>
void BM_HeldChangeWithIdleRequests(benchmark::State& state) {
  IdleRequests idle(state.range(0), OnItsTop ? S().top : nullptr);
  Watched w(1);
  AcRecord* record = w.records[0];
  for (auto _ : state) {
    for (int64_t k = 0; k < kChanges; ++k) {
      AcPushHoldNotifies(w.request);
      const double value = static_cast<double>(k);
      AcSetVal(record, kValue, &value);
      AcPopHoldNotifies(w.request);
    }
  }
  PerItem(state, kChanges);
}

// n requests of one top, each watching a record of its own: a push, a change of each
// record, the newest request's first, and the last pop that hands them over (per
// change). Each change starts a held batch behind n others.
void BM_HeldChangesNewestRequestFirst(benchmark::State& state) {
  const int64_t n = state.range(0);
  AcTop* top = AcMgrOpenDatabase(S().manager, "scale", 0);
  std::vector<AcNotifyRequest*> requests;
  std::vector<AcRecord*> records;
  for (int64_t k = 0; k < n; ++k) {
    requests.push_back(CreateNotifyHandler(top, ReleaseBatch));
    records.push_back(NewRecord());
    AcAddNotify(requests.back(), records.back(), "held");
  }
  double value = 0;
  for (auto _ : state) {
    AcPushHoldNotifies(requests[0]);
    value += 1;
    for (int64_t k = n - 1; k >= 0; --k) AcSetVal(records[static_cast<size_t>(k)], kValue, &value);
    AcPopHoldNotifies(requests[0]);
  }
  PerItem(state, n);
  for (AcNotifyRequest* request : requests) AcRelease(request);
  for (AcRecord* record : records) Drop(record);
  AcRelease(top);
}

// With n requests idle on another top: a top of the database opened and released
// (per top).
void BM_TopWithIdleRequests(benchmark::State& state) {
  IdleRequests idle(state.range(0));
  for (auto _ : state) {
    for (int64_t k = 0; k < kChanges; ++k) AcRelease(AcMgrOpenDatabase(S().manager, "scale", 0));
  }
  PerItem(state, kChanges);
}

// n requests, each on a top of its own and watching one record: made, then each
// released with its top.
void BM_RequestsOfTheirOwnTops(benchmark::State& state) {
  const int64_t n = state.range(0);
  AcRecord* record = NewRecord();
  std::vector<AcTop*> tops;
  std::vector<AcNotifyRequest*> requests;
  for (auto _ : state) {
    for (int64_t k = 0; k < n; ++k) {
      tops.push_back(AcMgrOpenDatabase(S().manager, "scale", 0));
      requests.push_back(CreateNotifyHandler(tops.back(), ReleaseBatch));
      AcAddNotify(requests.back(), record, "tag");
    }
    for (size_t k = 0; k < tops.size(); ++k) {
      AcRelease(requests[k]);
      AcRelease(tops[k]);
    }
    tops.clear();
    requests.clear();
  }
  PerItem(state, n);
  Drop(record);
}

// ---- Writers of one request ----------------------------------------------------

constexpr int kRaceWrites = 100000;  // changes per writer

double Milliseconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// writers threads each changing the record kRaceWrites times; the longest call of
// theirs, and the most memory in use (above before) when one of them stops. pop: this
// thread's request holds the top from before the writers start and pops once the
// first change is held, its pop counted among the calls.
void RaceWriters(benchmark::State& state, bool pop) {
  const int writers = static_cast<int>(state.range(0));
  AcRecord* record = NewRecord();
  AcNotifyRequest* request = CreateNotifyHandler(S().top, ReleaseBatch);
  AcAddNotify(request, record, "tag");
  double longest = 0, waiting = 0;
  for (auto _ : state) {
    const double value0 = 0;
    AcSetVal(record, kValue, &value0);  // a first change, with its memory
    const std::size_t before = mallinfo2().uordblks;
    if (pop) AcPushHoldNotifies(request);
    std::mutex m;
    std::condition_variable changed;
    int first = 0;
    std::vector<std::size_t> inUseAtStop(static_cast<std::size_t>(writers), 0);
    std::vector<double> longestOf(static_cast<std::size_t>(writers), 0);
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w) {
      threads.emplace_back([&, w] {
        CoInitialize(nullptr);
        double most = 0;
        for (int k = 0; k < kRaceWrites; ++k) {
          const double value = static_cast<double>(k);
          const auto start = std::chrono::steady_clock::now();
          AcSetVal(record, kValue, &value);
          most = std::max(most, Milliseconds(std::chrono::steady_clock::now() - start));
          if (k == 0) {
            std::lock_guard<std::mutex> g(m);
            ++first;
            changed.notify_all();
          }
        }
        longestOf[static_cast<std::size_t>(w)] = most;
        inUseAtStop[static_cast<std::size_t>(w)] = mallinfo2().uordblks;
        CoUninitialize();
      });
    }
    double popped = 0;
    if (pop) {
      {
        std::unique_lock<std::mutex> lk(m);
        changed.wait(lk, [&] { return first > 0; });
      }
      const auto start = std::chrono::steady_clock::now();
      AcPopHoldNotifies(request);
      popped = Milliseconds(std::chrono::steady_clock::now() - start);
    }
    for (std::thread& t : threads) t.join();
    longest = std::max(popped, *std::max_element(longestOf.begin(), longestOf.end()));
    const std::size_t atStop = *std::max_element(inUseAtStop.begin(), inUseAtStop.end());
    waiting = atStop > before ? static_cast<double>(atStop - before) / 1024 : 0;
    adbtest::WaitForDeliveries();
  }
  state.counters["longest_ms"] = longest;
  state.counters["waiting_kb"] = waiting;
  AcRelease(request);
  Drop(record);
}

void BM_WritersOfOneRequest(benchmark::State& state) { RaceWriters(state, false); }
void BM_PopWhileWritersWrite(benchmark::State& state) { RaceWriters(state, true); }

void Writers(benchmark::internal::Benchmark* b) {
  for (int64_t n : {1, 2, 4, 16}) b->Arg(n);
  b->Unit(benchmark::kMillisecond);
  b->Iterations(1);
  b->UseRealTime();
}

void Sizes(benchmark::internal::Benchmark* b) {
  for (int64_t n : {1000, 10000, 100000}) b->Arg(n);
  b->Unit(benchmark::kMillisecond);
  b->MinWarmUpTime(0.05);  // one run at least
  b->Repetitions(3);
  b->ReportAggregatesOnly(true);
}

BENCHMARK(BM_Append)->Apply(Sizes);
BENCHMARK(BM_InsertAtEnd)->Apply(Sizes);
BENCHMARK(BM_InsertAtFront)->Apply(Sizes);
BENCHMARK(BM_HeldChanges)->Apply(Sizes);
BENCHMARK(BM_AddNotify)->Apply(Sizes);
BENCHMARK(BM_ChangeUnwatched)->Apply(Sizes);
BENCHMARK(BM_ChangeWatched)->Apply(Sizes);
BENCHMARK(BM_RequestsOfOneRecord)->Apply(Sizes);
BENCHMARK(BM_ChangeToldToEachRequest)->Apply(Sizes);
BENCHMARK(BM_HeldChangeWithIdleRequests<false>)->Name("BM_HeldChangeWithIdleRequests")->Apply(Sizes);
BENCHMARK(BM_HeldChangeWithIdleRequests<true>)->Name("BM_HeldChangeWithIdleRequestsOnItsTop")->Apply(Sizes);
BENCHMARK(BM_HeldChangesNewestRequestFirst)->Apply(Sizes);
BENCHMARK(BM_TopWithIdleRequests)->Apply(Sizes);
BENCHMARK(BM_RequestsOfTheirOwnTops)->Apply(Sizes);
BENCHMARK(BM_WritersOfOneRequest)->Apply(Writers);
BENCHMARK(BM_PopWhileWritersWrite)->Apply(Writers);

}  // namespace

int main(int argc, char** argv) {
  mallopt(M_TRIM_THRESHOLD, 1 << 30);  // freed memory stays with the process
  mallopt(M_MMAP_THRESHOLD, 32 << 20);  // the largest that keeps blocks on the heap
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  S();
  size_report::Reporter reporter(
      1.5, {{"BM_InsertAtFront", "each insert moves the n elements after it, as a vector's insert does"}});
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
