// The EO synchronization's single operations, each as its cost per operation
// ("per_op") with 10^3 and 10^5 elements and with 10^5 unrelated heap records or
// blocks of other containers standing; the cost per operation should stay flat:
// - kxBlkHdr_MarkAction of a block in the EO form (state 3, nothing pending), actions
//   1 (an edit), 2 (a value change), 4 (an EO-only request, which the block's update
//   at level 0 sends) and 5 (taken out of the EO form to be added again), without and
//   with the update flag (the block's own update at level 0; action 5 leaves nothing
//   pending, so it starts none), over a flowsheet of 10^3 or 10^5 blocks in
//   containers of 100. With the update flag the cost follows the flowsheet: the
//   update's start looks for custom-model blocks in every container;
// - kxHier_RemoveItem of a block in the EO form (it leaves the EO form, then the store);
// - kxGlb_delete of a utility, and kxGlb_addEO of every utility (10^3 or 10^5 of them
//   in the top, none in the EO form), per utility; kxGlb_delete of a utility or a
//   reaction with 500, 2,000 or 8,000 users, and kxGlb_resetEO with a utility of as
//   many, per user, the list of its users unchanged or changed by the engine inside
//   the first user's mark;
// - kxHier_ReprocessConn of a tree of 10^3 or 10^5 containers, each marked for its
//   connections to be reprocessed, per container;
// - marks made from inside a step call of the blocks it carries (the edit step of a
//   manual update at level 2 of one container of 10^3 or 10^5 blocks, whose
//   smeo_editblocks marks every block it is given), per mark: action 2 without and
//   with the update flag, and action 4 with it;
// - the manual update at level 2 of 10^3 and 10^5 blocks, in containers of 100 or all
//   in one container: adding every block, editing every block, editing and including
//   every excluded block, and editing every block with an edit answered 14 (taken out
//   of the EO form and added again in the same pass), per block.
// Last, threads taking turns (the hierarchy is called by one thread at a time, and the
// engine heap takes no lock): 1, 2, 4 and 16 threads, each on a container of its own,
// each operation under one lock, the wall time per operation of all of them: the
// automatic update of the thread's container of 100 blocks, and a mark of one of its
// blocks with the update flag. kxGlb_addEO, kxGlb_resetEO and kxHier_ReprocessConn
// are the library's own (not exported): they are reached through the library file's
// symbol table, as the tests reach them.
//
// Every case sets the vxsync double's EO form as it sets the blocks' EO states, so
// that only requests that fit it are timed, and has the double name the blocks it
// was told of before the timing starts; the program ends with the number of
// operations timed and the double's list of the requests that did not fit (empty).
//
// For instructions per operation run one case under callgrind with
// --toggle-collect=<the function> and --benchmark_min_time=0, once with
// --benchmark_repetitions=1 and once with 3: each repetition runs one iteration, so
// the difference of the two counts, divided by twice the operations of an
// iteration (the iterations' "ops" counter), leaves out what the first call of the
// program costs. On a loaded machine pin the program to one core (taskset -c N) for
// the single-thread cases.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "hierarchy/kxhier.h"
#include "hierarchy/kxhierupd.h"
#include "platform/engine/eo_services.h"
#include "platform/engine/siblings/sibling_script.h"
#include "platform/engine/vxstore.h"
#include "tests/hierarchy/eo/internal_symbols.h"

namespace {

constexpr int64_t kHeaderWords = 64;
constexpr int64_t kUtilityType = 9;
constexpr int64_t kUtility = 102;
constexpr int64_t kUtilityWords = 32;  // its flag is word 28, its users' list word 27

int64_t g_ops = 0;  // every operation timed, in every run

// ---- the vxsync double's EO form --------------------------------------------------------
vxsib::Standing FormOfState(int64_t state) {
  if (state >= 7 && state <= 13) return vxsib::Standing::kExcluded;
  return state >= 3 ? vxsib::Standing::kIn : vxsib::Standing::kOut;
}
void Tell(int64_t header, int64_t state) { vxsib::TellForm(static_cast<int32_t>(header), FormOfState(state)); }
void ForgetForm() { vxsib::ForgetForm(); }
std::size_t Misfits() { return vxsib::Misfits().size(); }

// ---- the flowsheet ----------------------------------------------------------------------
int64_t At(int64_t handle) { return DMS_LOCATI(&handle); }
int64_t ItemOf(int64_t header) { return ib0[At(header)]; }

// A block's EO state and pending action (item words 8 and 9), the form told.
void SetWords(int64_t header, int64_t state, int64_t pending) {
  const int64_t at = At(ItemOf(header));
  ib0[at + 8] = state;
  ib0[at + 9] = pending;
  Tell(header, state);
}

int64_t NewHeader(int64_t words) {
  int64_t h = 0, idx = 0;
  DMS_ALLOCI(&words, &h, &idx);
  return h;
}

// A unit-operation block's header, with a block code that the EO form takes (the
// engine's block code 0 reads as excluded while the stand-in's G is 0).
int64_t NewBlockHeader() {
  const int64_t h = NewHeader(kHeaderWords);
  ib0[At(h) + 5] = 10;  // the code's position, less 4
  ib0[At(h) + 14] = 1;
  return h;
}

// u one-word records of the engine's, unrelated to the flowsheet.
void Unrelated(int64_t u) {
  for (int64_t k = 0; k < u; ++k) NewHeader(1);
}

struct Flowsheet {
  int64_t top = 0;
  std::vector<int64_t> cntrs, headers;

  Flowsheet() {
    vxs_set_modes(0);
    vxs_reset();
    vxsib::Reset();
    kxHierStk_Clear();
    top = kxHier_GetTopCntr();
  }
  // n unit-operation blocks in new sub-containers of parent, perContainer in each,
  // every one in state `state`; their headers and containers kept when `own`.
  void AddBlocks(int64_t parent, int64_t n, int64_t perContainer, int64_t state, const std::string& prefix = "",
                 bool own = true) {
    int64_t cntr = 0;
    for (int64_t k = 0; k < n; ++k) {
      if (k % perContainer == 0) {
        kxHier_AddHier(parent, (prefix + "C" + std::to_string(k / perContainer)).c_str(), 0, &cntr);
        if (own) cntrs.push_back(cntr);
      }
      const int64_t h = NewBlockHeader();
      kxHier_AddBlk(cntr, (prefix + "B" + std::to_string(k)).c_str(), 1, h);
      if (own) headers.push_back(h);
      SetWords(h, state, 0);
    }
  }
  // n blocks in the EO form in containers of 100 below a container of their own,
  // none of the operations' own.
  void Others(int64_t n) {
    if (n == 0) return;
    int64_t other = 0;
    kxHier_AddHier(top, "O", 0, &other);
    AddBlocks(other, n, 100, 3, "O", false);
  }
};

void PerOperation(benchmark::State& state, int64_t perIteration) {
  state.SetItemsProcessed(state.iterations() * perIteration);
  state.counters["ops"] = static_cast<double>(perIteration);
  state.counters["per_op"] = benchmark::Counter(static_cast<double>(state.iterations() * perIteration),
                                                benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The elements: range(n) blocks (or utilities, containers), range(o) blocks of
// other containers, range(u) unrelated heap records.
void Sizes(benchmark::internal::Benchmark* b, std::vector<int64_t> front) {
  for (const auto& [n, o, u] : {std::tuple<int64_t, int64_t, int64_t>{1000, 0, 0}, {100000, 0, 0},
                                {1000, 100000, 0}, {1000, 0, 100000}}) {
    std::vector<int64_t> args = front;
    args.insert(args.end(), {n, o, u});
    b->Args(args);
  }
}

constexpr int64_t kBatch = 256;

// ---- marks --------------------------------------------------------------------------------
// range(0) the action, range(1) the update flag, then the sizes. Each iteration marks
// kBatch blocks spread over the flowsheet, each set back to state 3 with nothing
// pending before (untimed).
void BM_MarkAction(benchmark::State& state) {
  const int64_t action = state.range(0), update = state.range(1);
  Flowsheet f;
  f.AddBlocks(f.top, state.range(2), 100, 3);
  f.Others(state.range(3));
  Unrelated(state.range(4));
  const auto n = static_cast<int64_t>(f.headers.size());
  std::vector<int64_t> batch(kBatch);
  int64_t next = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (int64_t& h : batch) {
      next = (next + 97) % n;
      h = f.headers[static_cast<std::size_t>(next)];
      SetWords(h, 3, 0);
    }
    state.ResumeTiming();
    for (int64_t h : batch) benchmark::DoNotOptimize(kxBlkHdr_MarkAction(h, action, update));
    g_ops += kBatch;
  }
  PerOperation(state, kBatch);
}

BENCHMARK(BM_MarkAction)
    ->Apply([](benchmark::internal::Benchmark* b) {
      for (int64_t action : {1, 2, 4, 5})
        for (int64_t update : {0, 1}) Sizes(b, {action, update});
    })
    ->Unit(benchmark::kMicrosecond);

// ---- removals -----------------------------------------------------------------------------
// kxHier_RemoveItem of kBatch blocks in the EO form, filed again (untimed) in a
// container of their own each iteration.
void BM_RemoveItem(benchmark::State& state) {
  Flowsheet f;
  f.AddBlocks(f.top, state.range(0), 100, 3);
  f.Others(state.range(1));
  Unrelated(state.range(2));
  int64_t own = 0;
  kxHier_AddHier(f.top, "R", 0, &own);
  std::vector<int64_t> headers(kBatch);
  std::vector<std::string> names;
  for (int64_t k = 0; k < kBatch; ++k) names.push_back("X" + std::to_string(k));
  for (auto _ : state) {
    state.PauseTiming();
    for (int64_t k = 0; k < kBatch; ++k) {
      headers[k] = NewBlockHeader();
      kxHier_AddBlk(own, names[k].c_str(), 1, headers[k]);
      SetWords(headers[k], 3, 0);
    }
    state.ResumeTiming();
    for (int64_t k = 0; k < kBatch; ++k) benchmark::DoNotOptimize(kxHier_RemoveItem(own, names[k].c_str(), 1));
    g_ops += kBatch;
    state.PauseTiming();
    for (int64_t& h : headers) DMS_ATFREE(&h);
    state.ResumeTiming();
  }
  PerOperation(state, kBatch);
}

BENCHMARK(BM_RemoveItem)->Apply([](benchmark::internal::Benchmark* b) { Sizes(b, {}); })->Unit(benchmark::kMicrosecond);

// ---- global objects -------------------------------------------------------------------------
// m utilities (type-9 items of the top, with no users), their flags `flag`, each
// named in its own words as it is filed (the EO form knows a utility by that name).
std::vector<int64_t> Utilities(const Flowsheet& f, int64_t m, int64_t flag) {
  constexpr int64_t kNameAt = 29;  // word 7 holds the name's position
  std::vector<int64_t> out;
  for (int64_t k = 0; k < m; ++k) {
    const int64_t h = NewHeader(kUtilityWords);
    const std::string name = "U" + std::to_string(k);
    ib0[At(h) + 7] = kNameAt;
    vxeo_text_to_words(name.c_str(), &ib0[At(h) + kNameAt], 2);
    kxHier_AddBlk(f.top, name.c_str(), kUtilityType, h);
    ib0[At(h) + 28] = flag;
    out.push_back(h);
  }
  return out;
}

// kxGlb_delete of kBatch utilities in the EO form (the double told so), in turn
// among range(0).
void BM_DeleteUtility(benchmark::State& state) {
  Flowsheet f;
  const std::vector<int64_t> utilities = Utilities(f, state.range(0), 1);
  f.Others(state.range(1));
  Unrelated(state.range(2));
  const auto m = static_cast<int64_t>(utilities.size());
  std::vector<int64_t> batch(kBatch);
  int64_t next = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (int64_t& u : batch) {
      next = (next + 97) % m;
      u = utilities[static_cast<std::size_t>(next)];
      ib0[At(u) + 28] = 1;
      vxsib::TellObject(kUtility, u, vxsib::Standing::kIn);
    }
    state.ResumeTiming();
    for (int64_t u : batch) kxGlb_delete(u, kUtility);
    g_ops += kBatch;
  }
  PerOperation(state, kBatch);
}

BENCHMARK(BM_DeleteUtility)
    ->Apply([](benchmark::internal::Benchmark* b) { Sizes(b, {}); })
    ->Unit(benchmark::kMicrosecond);

// ---- a global object's users ------------------------------------------------------------
// kxGlb_delete of one utility (BM_DeleteUtilityUsers) or reaction
// (BM_DeleteReactionUsers) used by range(1) blocks, and kxGlb_resetEO with one
// utility used by as many (BM_ResetUsers, the reset's own part of
// kxHier_ResetSync), per user. Users 1 and on are out
// of the EO form (marked with action 1, which calls nothing out); user 0 is a stream
// in the form whose source is not a connected block, so that its mark takes it out
// of the form (smeo_deleteblks). Inside that call the engine changes the list of
// users as range(0) says (the change itself untimed):
//   0 unchanged;
//   1 user 0 taken out: every later entry moves down one (a utility's record loses
//     its last entry, a reaction's count goes down one);
//   2 a block that is no user put in front: every entry moves up one;
//   3 shifted in place: the list is made with 8 blank entries at its end, and every
//     entry moves up 8 in the same record;
//   4 cut to its first half;
//   5 reversed;
//   6 shuffled (one fixed order);
//   7 neighbours swapped (entries 0 and 1, 2 and 3, ...);
//   8 rotated by 3: entries 3 and on moved to the front, the first three after them.
// A reaction's users are each cleaned up (CleanupCustomRxn) after their mark. The
// walk looks for each user where the one before it was found, moved on by their
// distance in the walk in the direction the list runs and then in the other, at
// that entry and two either side, then through the whole list: while the list only
// shifts, is reversed or rotated, or has neighbours swapped the cost per user stays
// flat. A user the list no longer names is known to be gone only from a read of the
// whole list, and a shuffled list leaves nothing to guess from: those rows grow
// with the list.
enum ListChange : int64_t {
  kUnchanged,
  kFirstOut,
  kPutInFront,
  kShiftedInPlace,
  kCutToHalf,
  kReversed,
  kShuffled,
  kSwapped,
  kRotated
};
constexpr int64_t kShift = 8;
constexpr int64_t kReaction = 100;

class UsersBench {
 public:
  UsersBench(int64_t kind, int64_t change, int64_t users) : kind_(kind), change_(change) {
    f_.AddBlocks(f_.top, users - 1, 100, 0);
    other_ = NewBlockHeader();
    kxHier_AddBlk(f_.top, "X", 1, other_);
    stream_ = NewHeader(kHeaderWords);
    vxeo_text_to_words("S", &ib0[At(stream_) + 5], 2);
    ib0[At(stream_) + 2] = other_;  // its source, not a connected block
    ib0[At(stream_) + 7] = 56;
    vxeo_text_to_words("S", &ib0[At(stream_) + 56], 2);
    kxHier_AddBlk(f_.top, "S", 15, stream_);
    users_.push_back(stream_);
    users_.insert(users_.end(), f_.headers.begin(), f_.headers.end());
    first_ = users_;
    if (change == kShiftedInPlace) first_.resize(users_.size() + kShift, 0);
    changed_ = Changed();
    room_ = static_cast<int64_t>(std::max(first_.size(), changed_.size()));
    if (kind == kUtility) {
      object_ = Utilities(f_, 1, 1)[0];
      int64_t words = kUtilityFirst + room_, real = 0, index = 0, realIndex = 0, aux = 0;
      DMS_ALLOCM(&words, &real, &list_, &index, &realIndex, &aux);
      ib0[At(list_)] = 1;  // entries of one word
      ib0[At(object_) + 27] = list_;
    } else {
      object_ = NewHeader(kUtilityWords);
      ib0[At(object_) + 13] = 300;
      ib0[At(object_) + 4] = 22;
      vxeo_text_to_words("R1", &ib0[At(object_) + 22], 2);
      list_ = NewHeader(kReactionFirst + kReactionStep * room_);
      ib0[At(object_) + 18] = list_;
    }
    vxsib::SetHook("smeo_deleteblks", [this] {
      if (state_ == nullptr) return;
      state_->PauseTiming();
      Write(changed_);
      state_->ResumeTiming();
      state_ = nullptr;
    });
  }
  ~UsersBench() { vxsib::SetHook("smeo_deleteblks", nullptr); }
  UsersBench(const UsersBench&) = delete;
  UsersBench& operator=(const UsersBench&) = delete;

  // The list as the removal begins, user 0 in the EO form and the others out, the
  // object in it; the change armed for user 0's mark.
  void Ready(benchmark::State& state) {
    Write(first_);
    for (int64_t h : f_.headers) SetWords(h, 0, 0);
    SetWords(stream_, 3, 0);
    ib0[At(object_) + (kind_ == kUtility ? 28 : 21)] = 1;
    vxsib::TellObject(kind_, object_, vxsib::Standing::kIn);
    state_ = &state;
  }
  void Delete() { kxGlb_delete(object_, kind_); }
  void Reset() {
    static const auto resetEO = eotest::Internal<void (*)()>("kxGlb_resetEO");
    resetEO();
  }
  int64_t Users() const { return static_cast<int64_t>(users_.size()); }

 private:
  static constexpr int64_t kUtilityFirst = 2;
  static constexpr int64_t kReactionFirst = 6, kReactionStep = 6;

  std::vector<int64_t> Changed() const {
    std::vector<int64_t> c = users_;
    switch (change_) {
      case kFirstOut: c.erase(c.begin()); break;
      case kPutInFront: c.insert(c.begin(), other_); break;
      case kShiftedInPlace: c.insert(c.begin(), kShift, 0); break;
      case kCutToHalf: c.resize(c.size() / 2); break;
      case kReversed: std::reverse(c.begin(), c.end()); break;
      case kShuffled: std::shuffle(c.begin(), c.end(), std::mt19937_64(1)); break;
      case kSwapped:
        for (std::size_t k = 0; k + 1 < c.size(); k += 2) std::swap(c[k], c[k + 1]);
        break;
      case kRotated: std::rotate(c.begin(), c.begin() + 3, c.end()); break;
      default: c = first_; break;
    }
    return c;
  }
  // The entries of the list: a utility's record holds exactly them, a reaction's
  // count says how many of its room are.
  void Write(const std::vector<int64_t>& entries) {
    const auto n = static_cast<int64_t>(entries.size());
    int64_t at = 0, step = 1;
    if (kind_ == kUtility) {
      int64_t words = kUtilityFirst + n, real = 0, index = 0, realIndex = 0, aux = 0;
      DMS_RALOCM(&list_, &words, &real, &index, &realIndex, &aux);
      at = At(list_) + kUtilityFirst;
    } else {
      ib0[At(object_) + 17] = n;
      at = At(list_) + kReactionFirst;
      step = kReactionStep;
    }
    for (int64_t k = 0; k < n; ++k) ib0[at + k * step] = entries[static_cast<std::size_t>(k)];
  }

  Flowsheet f_;
  int64_t kind_, change_;
  int64_t object_ = 0, list_ = 0, stream_ = 0, other_ = 0, room_ = 0;
  std::vector<int64_t> users_, first_, changed_;
  benchmark::State* state_ = nullptr;  // the change is armed for this iteration
};

void EachUser(benchmark::State& state, int64_t kind, bool reset) {
  UsersBench b(kind, state.range(0), state.range(1));
  for (auto _ : state) {
    state.PauseTiming();
    b.Ready(state);
    state.ResumeTiming();
    if (reset)
      b.Reset();
    else
      b.Delete();
    g_ops += 1;
  }
  PerOperation(state, b.Users());
}
void BM_DeleteUtilityUsers(benchmark::State& state) { EachUser(state, kUtility, false); }
void BM_DeleteReactionUsers(benchmark::State& state) { EachUser(state, kReaction, false); }
void BM_ResetUsers(benchmark::State& state) { EachUser(state, kUtility, true); }

void UserRows(benchmark::internal::Benchmark* b) {
  for (int64_t change :
       {kUnchanged, kFirstOut, kPutInFront, kShiftedInPlace, kCutToHalf, kReversed, kShuffled, kSwapped, kRotated})
    for (int64_t users : {500, 2000, 8000}) b->Args({change, users});
}
BENCHMARK(BM_DeleteUtilityUsers)->Apply(UserRows)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DeleteReactionUsers)->Apply(UserRows)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ResetUsers)->Apply(UserRows)->Unit(benchmark::kMicrosecond);

// kxGlb_addEO (a manual update's start) adding every one of range(0) utilities,
// each set back to "not in the EO form" before (untimed).
void BM_AddEO(benchmark::State& state) {
  static const auto addEO = eotest::Internal<int64_t (*)(int64_t)>("kxGlb_addEO");
  Flowsheet f;
  const std::vector<int64_t> utilities = Utilities(f, state.range(0), 0);
  f.Others(state.range(1));
  Unrelated(state.range(2));
  for (auto _ : state) {
    state.PauseTiming();
    for (int64_t u : utilities) ib0[At(u) + 28] = 0;
    ForgetForm();
    // The entries the double freed are merged by the allocator here, not in the
    // first allocation timed.
    malloc_trim(0);
    state.ResumeTiming();
    benchmark::DoNotOptimize(addEO(1));
    g_ops += static_cast<int64_t>(utilities.size());
  }
  PerOperation(state, static_cast<int64_t>(utilities.size()));
}

BENCHMARK(BM_AddEO)->Apply([](benchmark::internal::Benchmark* b) { Sizes(b, {}); })->Unit(benchmark::kMicrosecond);

// ---- reprocessing -------------------------------------------------------------------------
// kxHier_ReprocessConn of a container holding range(0) sub-containers of one block
// each, every one marked (action 7, untimed) before.
void BM_ReprocessConn(benchmark::State& state) {
  static const auto reprocess = eotest::Internal<int64_t (*)(int64_t)>("kxHier_ReprocessConn");
  Flowsheet f;
  int64_t root = 0;
  kxHier_AddHier(f.top, "S", 0, &root);
  f.AddBlocks(root, state.range(0), 1, 3);
  f.Others(state.range(1));
  Unrelated(state.range(2));
  for (auto _ : state) {
    state.PauseTiming();
    for (int64_t c : f.cntrs) kxBlkHdr_MarkAction(c, 7, 0);
    state.ResumeTiming();
    benchmark::DoNotOptimize(reprocess(root));
    g_ops += static_cast<int64_t>(f.cntrs.size());
  }
  PerOperation(state, static_cast<int64_t>(f.cntrs.size()));
}

BENCHMARK(BM_ReprocessConn)
    ->Apply([](benchmark::internal::Benchmark* b) { Sizes(b, {}); })
    ->Unit(benchmark::kMicrosecond);

// ---- marks inside a step call ---------------------------------------------------------------
// A manual update at level 2 of one container of range(2) blocks, each with an edit
// to make (state 5), whose smeo_editblocks marks every block it carries with
// action range(0) and update flag range(1). Only the marks are timed.
void BM_NestedMark(benchmark::State& state) {
  const int64_t action = state.range(0), update = state.range(1);
  Flowsheet f;
  f.AddBlocks(f.top, state.range(2), state.range(2), 5);
  f.Others(state.range(3));
  Unrelated(state.range(4));
  double seconds = 0;
  vxsib::SetHook("smeo_editblocks", [&] {
    const auto start = std::chrono::steady_clock::now();
    for (int64_t h : f.headers) benchmark::DoNotOptimize(kxBlkHdr_MarkAction(h, action, update));
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  });
  for (auto _ : state) {
    for (int64_t h : f.headers) SetWords(h, 5, 0);
    seconds = 0;
    kxHier_CntrEOUpdateMan(f.cntrs.front(), 0, 2, 1);
    state.SetIterationTime(seconds);
    g_ops += static_cast<int64_t>(f.headers.size());
  }
  vxsib::SetHook("smeo_editblocks", nullptr);
  PerOperation(state, static_cast<int64_t>(f.headers.size()));
}

BENCHMARK(BM_NestedMark)
    ->Apply([](benchmark::internal::Benchmark* b) {
      for (const auto& [action, update] : {std::pair<int64_t, int64_t>{2, 0}, {2, 1}, {4, 1}})
        Sizes(b, {action, update});
    })
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// ---- the manual update at level 2 -------------------------------------------------------------
// range(0) the kind: 1 every block to add (state 2); 4 every block with an edit to
// make (5); 2 every block excluded with an edit to make (9), edited and included; 3
// every block with an edit to make whose edit answers 14. range(1) blocks per
// container (range(2) blocks: all in one container when equal), then the blocks of
// other containers and the unrelated records.
constexpr int64_t kAdd = 1, kEditInclude = 2, kRecreate = 3, kEdit = 4;

void BM_Level2Update(benchmark::State& state) {
  const int64_t kind = state.range(0), per = state.range(1), n = state.range(2);
  const int64_t blockState = kind == kAdd ? 2 : kind == kEditInclude ? 9 : 5;
  Flowsheet f;
  int64_t root = 0;
  kxHier_AddHier(f.top, "S", 0, &root);
  f.AddBlocks(root, n, per, blockState);
  f.Others(state.range(3));
  Unrelated(state.range(4));
  if (kind == kRecreate)
    for (int64_t h : f.headers) vxsib::SetResult("smeo_editblocks", static_cast<int32_t>(h), 14);
  for (auto _ : state) {
    state.PauseTiming();
    for (int64_t h : f.headers) SetWords(h, blockState, 0);
    state.ResumeTiming();
    benchmark::DoNotOptimize(kxHier_CntrEOUpdateMan(root, 0, 2, 1));
    g_ops += n;
  }
  PerOperation(state, n);
}

BENCHMARK(BM_Level2Update)
    ->Apply([](benchmark::internal::Benchmark* b) {
      for (int64_t kind : {kAdd, kEdit, kEditInclude, kRecreate})
        for (int64_t n : {1000, 100000}) {
          b->Args({kind, 100, n, 0, 0});
          if (kind == kEditInclude || kind == kRecreate) b->Args({kind, n, n, 0, 0});
        }
      for (int64_t kind : {kEditInclude, kRecreate}) {
        b->Args({kind, 100, 1000, 100000, 0});
        b->Args({kind, 100, 1000, 0, 100000});
      }
    })
    ->Unit(benchmark::kMillisecond);

// ---- threads taking turns ---------------------------------------------------------------------
// Threads that each run `work(thread)` a number of times, each call under one lock,
// started together and timed together.
class Turns {
 public:
  Turns(int threads, int64_t calls, std::function<void(int)> work) : calls_(calls), work_(std::move(work)) {
    for (int t = 0; t < threads; ++t) threads_.emplace_back([this, t] { Loop(t); });
  }
  ~Turns() {
    {
      std::lock_guard<std::mutex> g(m_);
      stop_ = true;
    }
    go_.notify_all();
    for (std::thread& t : threads_) t.join();
  }
  Turns(const Turns&) = delete;
  Turns& operator=(const Turns&) = delete;
  // One round: every thread makes its calls; the wall time.
  double Round() {
    const auto start = std::chrono::steady_clock::now();
    {
      std::lock_guard<std::mutex> g(m_);
      ++round_;
      running_ = static_cast<int>(threads_.size());
    }
    go_.notify_all();
    std::unique_lock<std::mutex> l(m_);
    done_.wait(l, [this] { return running_ == 0; });
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }

 private:
  void Loop(int t) {
    int64_t seen = 0;
    for (;;) {
      {
        std::unique_lock<std::mutex> l(m_);
        go_.wait(l, [&] { return stop_ || round_ != seen; });
        if (stop_) return;
        seen = round_;
      }
      for (int64_t k = 0; k < calls_; ++k) {
        std::lock_guard<std::mutex> g(hierarchy_);
        work_(t);
      }
      std::lock_guard<std::mutex> g(m_);
      if (--running_ == 0) done_.notify_one();
    }
  }
  int64_t calls_;
  std::function<void(int)> work_;
  std::vector<std::thread> threads_;
  std::mutex m_, hierarchy_;
  std::condition_variable go_, done_;
  int64_t round_ = 0;
  int running_ = 0;
  bool stop_ = false;
};

// range(0): 0 the automatic update (level 1) of the thread's container of 100
// blocks in state 3, which reports them; 1 a mark of one of its blocks (in turn)
// with action 1 and the update flag, which the block's update at level 0 takes
// (state 5, nothing pending, as before). range(1) threads.
void BM_Threads(benchmark::State& state) {
  constexpr int64_t kBlocks = 100;
  const bool marks = state.range(0) == 1;
  const int threads = static_cast<int>(state.range(1));
  Flowsheet f;
  f.AddBlocks(f.top, kBlocks * threads, kBlocks, marks ? 5 : 3);
  std::vector<int64_t> next(static_cast<std::size_t>(threads), 0);
  const int64_t calls = marks ? 100 : 40;
  Turns turns(threads, calls, [&](int t) {
    if (!marks) {
      benchmark::DoNotOptimize(kxHier_CntrEOUpdateMan(f.cntrs[t], 0, 1, 0));
      return;
    }
    int64_t& k = next[static_cast<std::size_t>(t)];
    benchmark::DoNotOptimize(kxBlkHdr_MarkAction(f.headers[t * kBlocks + k], 1, 1));
    k = (k + 1) % kBlocks;
  });
  for (auto _ : state) {
    state.SetIterationTime(turns.Round());
    g_ops += calls * threads;
  }
  PerOperation(state, calls * threads);
}

BENCHMARK(BM_Threads)
    ->ArgsProduct({{0, 1}, {1, 2, 4, 16}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::fprintf(stderr, "eo_ops_bench: %lld operations timed, %zu lines of requests that did not fit the EO form\n",
               static_cast<long long>(g_ops), Misfits());
  const std::vector<std::string> misfits = vxsib::Misfits();
  for (std::size_t k = 0; k < misfits.size() && k < 3; ++k) std::fprintf(stderr, "  %s\n", misfits[k].c_str());
  return 0;
}
