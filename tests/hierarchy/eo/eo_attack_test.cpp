// Attack cases against the EO update's one rule: the rows a new user runs, a
// thread that outlives the call that started it, a nested call on the same
// thread, a thread that ends inside a call it makes from a joined thread.
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>

#include "tests/hierarchy/eo/eo_fixture.h"
#include "tests/hierarchy/eo/eo_flow.h"
#include "tests/support/cancelled_thread.h"
#include "tests/support/handle_reuse.h"

namespace eotest {
namespace {

std::string SmeoSince(std::size_t from) {
  std::string out;
  const auto trace = vxeo::Trace();
  for (std::size_t i = from; i < trace.size(); ++i) {
    const auto& e = trace[i];
    if (e.function.rfind("smeo_", 0) != 0) continue;
    std::string t;
    for (const auto& x : e.texts) t += x + ",";
    out += e.function + "(" + t + ") ";
  }
  return out;
}

using Reading = std::pair<int64_t, int64_t>;
Reading Read(int64_t y) { return {State(y), Pending(y)}; }
bool Current(int64_t s) { return s == 3 || s == 14 || s == 15; }

// Item: a change tried later on an excluded block never reads current once
// included unless it went out again.
struct TriedLater {
  int64_t state, pending, mark;
  const char* triedLater;  // functions answered 20 in the first update
  int64_t level;
};
class ExcludedTriedLater : public EoTest, public ::testing::WithParamInterface<TriedLater> {};
TEST_P(ExcludedTriedLater, NeverReadsCurrentWithoutItsChange) {
  const auto& c = GetParam();
  const int64_t a = AddCntr(top, "A");
  const int64_t y = AddBlock(a, "Y", 1);
  SetState(y, c.state);
  SetPending(y, c.pending);
  if (c.mark) {
    ASSERT_EQ(kxBlkHdr_MarkAction(y, c.mark, 0), 0);
  }
  std::string tl = c.triedLater;
  for (const char* f : {"smeo_editblocks", "smeo_updateblocks", "smeo_includeblks"})
    if (tl.find(f) != std::string::npos) vxsib::SetResult(f, static_cast<int32_t>(y), 20);
  const Reading start = Read(y);
  EXPECT_EQ(kxHier_CntrEOUpdateMan(a, 0, c.level, 1), 0);
  const Reading first = Read(y);
  const std::string sentFirst = SentOrder(y, "Y");
  for (const char* f : {"smeo_editblocks", "smeo_updateblocks", "smeo_includeblks"})
    vxsib::SetResult(f, static_cast<int32_t>(y), 0);
  std::vector<Reading> later;
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(kxHier_CntrEOUpdateMan(a, 0, c.level, 1), 0);
    later.push_back(Read(y));
  }
  const std::string sent = SentOrder(y, "Y");
  if (getenv("ATTACK_SHOW"))
    printf("start %ld/%ld first %ld/%ld [%s] later %ld/%ld %ld/%ld %ld/%ld sent %s\n", (long)start.first,
           (long)start.second, (long)first.first, (long)first.second, sentFirst.c_str(), (long)later[0].first,
           (long)later[0].second, (long)later[1].first, (long)later[1].second, (long)later[2].first,
           (long)later[2].second, sent.c_str());
  // The change (E or U) answered 0 after the try later?
  const std::string after = sent.substr(sentFirst.size());
  const bool changeWent = after.find_first_of("EU") != std::string::npos;
  for (const Reading& r : later)
    EXPECT_FALSE(Current(r.first) && !changeWent)
        << "from " << start.first << "/" << start.second << ", after first " << first.first << "/" << first.second
        << " sent " << sentFirst << ", later " << r.first << "/" << r.second << " sent in all " << sent;
}
INSTANTIATE_TEST_SUITE_P(
    Rows, ExcludedTriedLater,
    ::testing::Values(TriedLater{13, 0, 1, "smeo_editblocks", 1}, TriedLater{13, 0, 1, "smeo_editblocks", 2},
                      TriedLater{9, 0, 0, "smeo_editblocks", 2}, TriedLater{9, 2, 0, "smeo_editblocks", 2},
                      TriedLater{9, 3, 0, "smeo_editblocks", 2}, TriedLater{9, 5, 0, "smeo_editblocks", 2},
                      TriedLater{7, 0, 1, "smeo_editblocks", 2}, TriedLater{8, 0, 1, "smeo_editblocks", 2},
                      TriedLater{13, 0, 2, "smeo_updateblocks smeo_includeblks", 2},
                      TriedLater{13, 0, 2, "smeo_updateblocks smeo_includeblks", 1},
                      TriedLater{10, 0, 0, "smeo_updateblocks smeo_includeblks", 2},
                      TriedLater{9, 0, 2, "smeo_editblocks smeo_includeblks", 2},
                      TriedLater{13, 0, 1, "smeo_editblocks smeo_includeblks", 2}));

// Item: two removals inside one addition call send one removal.
TEST_F(EoTest, AttackTwoRemovalsInsideAnAddition) {
  for (int variant = 0; variant < 4; ++variant) {
    for (int64_t from : {2, 16}) {
      SCOPED_TRACE(std::to_string(variant) + " from " + std::to_string(from));
      Fresh();
      const int64_t a = AddCntr(top, "A");
      const int64_t y = AddBlock(a, "Y", 1);
      SetState(y, from);
      bool made = false;
      vxsib::SetHook("smeo_addvelmorablks", [&] {
        if (made) return;
        made = true;
        switch (variant) {
          case 0: kxBlkHdr_MarkAction(y, 5, 0); kxBlkHdr_MarkAction(y, 5, 0); break;
          case 1: kxBlkHdr_MarkAction(y, 5, 0); kxHier_RemoveItem(a, "Y", 1); break;
          case 2: kxBlkHdr_MarkAction(y, 5, 1); kxBlkHdr_MarkAction(y, 5, 1); break;
          case 3: kxBlkHdr_MarkAction(y, 5, 0); kxHier_CntrEOUpdateMan(a, 0, 2, 1); kxBlkHdr_MarkAction(y, 5, 0); break;
        }
      });
      EXPECT_EQ(kxHier_CntrEOUpdateMan(a, 0, 2, 1), 0);
      vxsib::SetHook("smeo_addvelmorablks", nullptr);
      kxHier_CntrEOUpdateMan(a, 0, 2, 1);
      const std::string sent = SentOrder(y, "Y");
      EXPECT_THAT(sent, variant == 1 ? "AR" : "ARA");
    }
  }
}

// Item: the engine's word inside each step call stands under the call's answer.
struct Word { int64_t state, pending; const char* fn; int include; int64_t action; int64_t expectState; };
class EngineWordInsideCall : public EoTest, public ::testing::WithParamInterface<Word> {};
TEST_P(EngineWordInsideCall, AnswerStands) {
  const auto& c = GetParam();
  const int64_t a = AddCntr(top, "A");
  const int64_t y = AddBlock(a, "Y", 1);
  SetState(y, c.state);
  SetPending(y, c.pending);
  bool made = false;
  vxsib::SetHook(c.fn, [&] {
    const auto call = vxeo::TraceOf(c.fn).back();
    if (made || (c.include >= 0 && call.ints.at(2) != c.include)) return;
    made = true;
    MarkAction(y, c.action, 0);
  });
  EXPECT_EQ(kxHier_CntrEOUpdateMan(a, 0, 2, 1), 0);
  vxsib::SetHook(c.fn, nullptr);
  ASSERT_TRUE(made);
  EXPECT_EQ(State(y), c.expectState) << SentOrder(y, "Y");
  const std::string before = SentOrder(y, "Y");
  for (int k = 0; k < 2; ++k) kxHier_CntrEOUpdateMan(a, 0, 2, 1);
  EXPECT_EQ(SentOrder(y, "Y"), before) << "nothing more goes out";
}
INSTANTIATE_TEST_SUITE_P(Rows, EngineWordInsideCall,
                         ::testing::Values(Word{7, 0, "smeo_includeblks", 1, 8, 3}, Word{7, 0, "smeo_includeblks", 1, 6, 3},
                                           Word{3, 4, "smeo_includeblks", 0, 8, 13}, Word{3, 4, "smeo_includeblks", 0, 6, 13},
                                           Word{5, 0, "smeo_editblocks", -1, 8, 3}, Word{6, 0, "smeo_updateblocks", -1, 8, 3},
                                           Word{5, 0, "smeo_editblocks", -1, 6, 3}, Word{2, 0, "smeo_addvelmorablks", -1, 8, 3},
                                           Word{2, 0, "smeo_addvelmorablks", -1, 6, 3}));

// Item: no status under a container deleted during a block's removal.
TEST_F(EoTest, AttackNoStatusUnderAContainerDeletedDuringRemoval) {
  for (int64_t mode : {0, 1}) {
    Fresh();
    const int64_t c = AddCntr(top, "C");
    SetSetting(c, hier::settings::kProcMode, mode);
    const int64_t y = AddBlock(c, "Y", 1);
    SetState(y, 5);
    vxsib::SetResult("smeo_editblocks", static_cast<int32_t>(y), 14);
    int64_t deleted = -1;
    vxsib::SetHook("smeo_deleteblks", [&] {
      vxsib::SetHook("smeo_deleteblks", nullptr);
      deleted = kxHier_DeleteHier(c);
    });
    kxHier_CntrEOUpdateMan(c, 0, 2, 1);
    EXPECT_EQ(deleted, 0);
    for (const StatusEntry& e : StatusEntries()) EXPECT_NE(e.name, "Y") << e.cntr << " " << e.state << " " << e.text;
  }
}

// Item: a mark with action 5 whose removal raises asks nothing (the docs' choice).
TEST_F(EoTest, AttackAction5WhoseRemovalRaises) {
  for (int64_t from : {3, 13}) for (int64_t upd : {0, 1}) {
    Fresh();
    const int64_t a = AddCntr(top, "A");
    const int64_t y = AddBlock(a, "Y", 1);
    SetState(y, from);
    vxsib::SetHook("smeo_deleteblks", [&] {
      vxsib::SetHook("smeo_deleteblks", nullptr);
      throw std::runtime_error("raised");
    });
    bool raised = false;
    try { kxBlkHdr_MarkAction(y, 5, upd); } catch (const std::exception&) { raised = true; }
    EXPECT_TRUE(raised);
    EXPECT_EQ(Read(y), (Reading{from, 0}));
    int64_t hdr = y, act = 5, u = upd;
    const std::size_t before = CountOf("smeo_deleteblks");
    EXPECT_EQ(KXBLKHDR_MARKACTION_F(&hdr, &act, &u), 0) << "made again it goes";
    EXPECT_EQ(CountOf("smeo_deleteblks"), before + 1);
  }
}

// A thread started inside a call and NOT joined before the call returns: it marks
// the block after the call returned (a latch orders it: one thread at a time).
TEST_F(EoTest, AttackThreadOutlivesTheCall) {
  const int64_t a = AddCntr(top, "A");
  const int64_t y = AddBlock(a, "Y", 1);
  SetState(y, 5);
  std::mutex m;
  std::condition_variable cv;
  bool returned = false, marked = false;
  int64_t answer = -1, upd = -1;
  std::thread t;
  vxsib::SetHook("smeo_editblocks", [&] {
    vxsib::SetHook("smeo_editblocks", nullptr);
    t = std::thread([&] {
      std::unique_lock<std::mutex> l(m);
      cv.wait(l, [&] { return returned; });
      answer = kxBlkHdr_MarkAction(y, 2, 0);
      upd = kxHier_CntrEOUpdateMan(a, 0, 2, 1);
      marked = true;
      cv.notify_all();
    });
  });
  EXPECT_EQ(kxHier_CntrEOUpdateMan(a, 0, 2, 1), 0);
  {
    std::unique_lock<std::mutex> l(m);
    returned = true;
    cv.notify_all();
    cv.wait(l, [&] { return marked; });
  }
  t.join();
  EXPECT_EQ(answer, 0);
  EXPECT_EQ(upd, 0) << "no update of A runs any more";
  EXPECT_EQ(Read(y), (Reading{3, 0}));
  EXPECT_EQ(SentOrder(y, "Y"), "EU");
}

// A thread started inside a call, NOT joined: it acts while the call is still out
// (the calling thread waits for its signal, not for its end), then the thread ends
// after the call returned. The block is the call's.
TEST_F(EoTest, AttackThreadSignalsButIsNotJoined) {
  const int64_t a = AddCntr(top, "A");
  const int64_t y = AddBlock(a, "Y", 1);
  SetState(y, 5);
  std::mutex m;
  std::condition_variable cv;
  bool done = false, release = false;
  int64_t nested = -1;
  std::thread t;
  vxsib::SetHook("smeo_editblocks", [&] {
    vxsib::SetHook("smeo_editblocks", nullptr);
    t = std::thread([&] {
      nested = kxHier_CntrEOUpdateMan(a, 0, 2, 1);
      kxBlkHdr_MarkAction(y, 2, 1);
      std::unique_lock<std::mutex> l(m);
      done = true;
      cv.notify_all();
      cv.wait(l, [&] { return release; });
    });
    std::unique_lock<std::mutex> l(m);
    cv.wait(l, [&] { return done; });
  });
  EXPECT_EQ(kxHier_CntrEOUpdateMan(a, 0, 2, 1), 0);
  {
    std::lock_guard<std::mutex> l(m);
    release = true;
    cv.notify_all();
  }
  t.join();
  EXPECT_EQ(nested, 11);
  EXPECT_EQ(Read(y), (Reading{3, 2}));
  kxHier_CntrEOUpdateMan(a, 0, 2, 1);
  EXPECT_EQ(Read(y), (Reading{3, 0}));
  EXPECT_EQ(SentOrder(y, "Y"), "EU");
}

// Inside X's removal from the EO form (action 5) the engine takes X out of the store
// alone and files a new block N in B at X's item's handle (no quarantine), then
// starts a thread, not joined, whose update of B sends N's addition; the removal
// returns while that addition is out. X's removal is not N's: N's addition is
// recorded, and the next update of B sends nothing.
TEST_F(EoTest, AttackThreadAddsTheBlockAtTheItemOfABlockBeingRemoved) {
  acptest::ShortQuarantine q(0);
  const int64_t a = AddCntr(top, "A");
  const int64_t b = AddCntr(top, "B");
  const int64_t x = AddBlock(a, "X", 1);
  SetState(x, 3);
  const int64_t item = Item(x);
  const int64_t n = NewHeader("N", 1);
  std::mutex m;
  std::condition_variable cv;
  bool out = false, release = false;
  std::thread t;
  vxsib::SetHook("smeo_deleteblks", [&] {
    vxsib::SetHook("smeo_deleteblks", nullptr);
    EXPECT_EQ(nbHier_RemoveItem(a, "X", 1), 0);
    ASSERT_TRUE(acptest::HandOutNext(item));
    ASSERT_EQ(kxHier_AddBlk(b, "N", 1, n), 0);
    ASSERT_EQ(Item(n), item);
    SetState(n, 2);
    vxsib::SetHook("smeo_addvelmorablks", [&] {
      vxsib::SetHook("smeo_addvelmorablks", nullptr);
      std::unique_lock<std::mutex> l(m);
      out = true;
      cv.notify_all();
      cv.wait(l, [&] { return release; });
    });
    // The thread says so once its update returned too, should N not be sent.
    t = std::thread([&] {
      kxHier_CntrEOUpdateMan(b, 0, 2, 1);
      std::lock_guard<std::mutex> l(m);
      out = true;
      cv.notify_all();
    });
    std::unique_lock<std::mutex> l(m);
    cv.wait(l, [&] { return out; });
  });
  kxBlkHdr_MarkAction(x, 5, 0);
  {
    std::lock_guard<std::mutex> l(m);
    release = true;
    cv.notify_all();
  }
  ASSERT_TRUE(t.joinable());
  t.join();
  vxsib::SetHook("smeo_addvelmorablks", nullptr);
  EXPECT_EQ(Read(n), (Reading{3, 0}));
  EXPECT_EQ(SentOrder(n, "N"), "A");
  kxHier_CntrEOUpdateMan(b, 0, 2, 1);
  EXPECT_EQ(SentOrder(n, "N"), "A");
}

// Nested on the same thread: inside Y's edit (A), an update of B whose edit of Z
// marks Y (value change with its update) and removes Z from the store.
TEST_F(EoTest, AttackNestedUpdateOfAnotherContainer) {
  const int64_t a = AddCntr(top, "A");
  const int64_t b = AddCntr(top, "B");
  const int64_t y = AddBlock(a, "Y", 1);
  const int64_t z = AddBlock(b, "Z", 1);
  SetState(y, 5);
  SetState(z, 5);
  int64_t inner = -1, mark = -1, rem = -1;
  int depth = 0;
  vxsib::SetHook("smeo_editblocks", [&] {
    const auto call = vxeo::TraceOf("smeo_editblocks");
    if (++depth == 1) {
      inner = kxHier_CntrEOUpdateMan(b, 0, 2, 1);
    } else if (depth == 2) {
      mark = kxBlkHdr_MarkAction(y, 2, 1);
      rem = kxHier_RemoveItem(b, "Z", 1);
    }
  });
  EXPECT_EQ(kxHier_CntrEOUpdateMan(a, 0, 2, 1), 0);
  vxsib::SetHook("smeo_editblocks", nullptr);
  EXPECT_EQ(inner, 0);
  EXPECT_EQ(mark, 0);
  EXPECT_EQ(rem, 0);
  EXPECT_EQ(Read(y), (Reading{3, 2}));
  kxHier_CntrEOUpdateMan(a, 0, 2, 1);
  EXPECT_EQ(Read(y), (Reading{3, 0}));
  EXPECT_EQ(SentOrder(y, "Y"), "EU");
  EXPECT_EQ(SentOrder(z, "Z"), "ER");
}

// A joined thread that runs an update of B whose sibling call ends the thread
// (pthread_exit or cancellation): the outer call carries on; nothing is left in
// flight (B updates again, A's update is not read as running).
TEST_F(EoTest, AttackJoinedThreadEndsInsideItsOwnUpdate) {
  for (const bool cancelled : {false, true}) {
    Fresh();
    const int64_t a = AddCntr(top, "A");
    const int64_t b = AddCntr(top, "B");
    const int64_t y = AddBlock(a, "Y", 1);
    const int64_t z = AddBlock(b, "Z", 1);
    SetState(y, 5);
    SetState(z, 2);
    void* ended = nullptr;
    vxsib::SetHook("smeo_editblocks", [&] {
      vxsib::SetHook("smeo_editblocks", nullptr);
      vxsib::SetHook("smeo_addvelmorablks", [&] {
        vxsib::SetHook("smeo_addvelmorablks", nullptr);
        acptest::EndThisThread(cancelled);
      });
      ended = acptest::EndedInside([&] { kxHier_CntrEOUpdateMan(b, 0, 2, 1); });
    });
    EXPECT_EQ(kxHier_CntrEOUpdateMan(a, 0, 2, 1), 0);
    EXPECT_NE(ended, nullptr);
    EXPECT_EQ(Read(y), (Reading{3, 0}));
    EXPECT_EQ(Read(z), (Reading{2, 0})) << "the addition that did not return counts as not sent";
    EXPECT_EQ(kxHier_CntrEOUpdateMan(b, 0, 2, 1), 0);
    EXPECT_EQ(Read(z), (Reading{3, 0}));
    EXPECT_EQ(kxHier_CntrEOUpdateMan(a, 0, 2, 1), 0);
  }
}


// The page: a parked excluded block (8/1) is left so by an automatic update and by
// one at level 0; a manual one at level 1 includes it, and it reads 4.
TEST_F(EoTest, AttackParkedExcludedWaitsForAManualUpdate) {
  const int64_t a = AddCntr(top, "A");
  const int64_t y = AddBlock(a, "Y", 1);
  SetState(y, 13);
  ASSERT_EQ(kxBlkHdr_MarkAction(y, 1, 0), 0);
  vxsib::SetResult("smeo_editblocks", static_cast<int32_t>(y), 20);
  vxsib::SetResult("smeo_includeblks", static_cast<int32_t>(y), 20);
  EXPECT_EQ(kxHier_CntrEOUpdateMan(a, 0, 2, 1), 0);
  EXPECT_EQ(Read(y), (Reading{8, 1}));
  vxsib::SetResult("smeo_editblocks", static_cast<int32_t>(y), 0);
  vxsib::SetResult("smeo_includeblks", static_cast<int32_t>(y), 0);
  vxeo::TraceClear();
  EXPECT_EQ(kxHier_CntrEOUpdateMan(a, 0, 2, 0), 0);
  EXPECT_EQ(kxHier_CntrEOUpdateMan(a, 0, 0, 1), 0);
  EXPECT_EQ(kxHier_CntrEOUpdate(a, 0, 1), 0);
  EXPECT_EQ(Read(y), (Reading{8, 1}));
  EXPECT_EQ(SentOrder(y, "Y"), "");
  EXPECT_EQ(kxHier_CntrEOUpdateMan(a, 0, 1, 1), 0);
  EXPECT_EQ(SentOrder(y, "Y"), "I");
  EXPECT_EQ(State(y), 4);
}

// The page: the engine's word then action 5 inside a step call that carries the
// block: the form holds it, so one removal goes out, and it stands.
TEST_F(EoTest, AttackEngineWordThenRemovalInsideEdit) {
  for (int64_t word : {6, 8}) for (int second : {0, 1, 2}) {
    SCOPED_TRACE(std::to_string(word) + " " + std::to_string(second));
    Fresh();
    const int64_t a = AddCntr(top, "A");
    const int64_t y = AddBlock(a, "Y", 1);
    SetState(y, 5);
    bool made = false;
    vxsib::SetHook("smeo_editblocks", [&] {
      if (made) return;
      made = true;
      MarkAction(y, word, 0);
      // The double's form still holds Y (the engine's word does not move it here).
      vxsib::TellForm(static_cast<int32_t>(y), vxsib::Standing::kIn);
      kxBlkHdr_MarkAction(y, 5, 0);
      if (second == 1) kxBlkHdr_MarkAction(y, 5, 0);
      if (second == 2) kxHier_RemoveItem(a, "Y", 1);
    });
    EXPECT_EQ(kxHier_CntrEOUpdateMan(a, 0, 2, 1), 0);
    vxsib::SetHook("smeo_editblocks", nullptr);
    if (second == 2) {
      EXPECT_EQ(SentOrder(y, "Y"), "ER");
      continue;
    }
    EXPECT_EQ(State(y), 2);
    kxHier_CntrEOUpdateMan(a, 0, 2, 1);
    EXPECT_EQ(SentOrder(y, "Y"), "ERA");
    EXPECT_EQ(State(y), 3);
  }
}

// The page: an answer that says nothing of the form (an edit answered 14, "try
// later") leaves the engine's word; a failed edit reads 11 over it.
TEST_F(EoTest, AttackEngineWordAndEditAnswers) {
  struct Row {
    int64_t word;
    int32_t code;
    int64_t after;     // the state once the update returns
    int64_t settled;   // after two more updates
    const char* sent;  // what went out for the block
  } rows[] = {
      {6, 14, 0, 0, "E"},   {6, 1, 11, 11, "E"}, {6, 20, 0, 0, "E"},
      {8, 14, 16, 3, "EA"}, {8, 1, 11, 11, "E"}, {8, 20, 16, 3, "EA"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.word) + " answered " + std::to_string(r.code));
    Fresh();
    const int64_t a = AddCntr(top, "A");
    const int64_t y = AddBlock(a, "Y", 1);
    SetState(y, 5);
    vxsib::SetResult("smeo_editblocks", static_cast<int32_t>(y), r.code);
    bool made = false;
    vxsib::SetHook("smeo_editblocks", [&] {
      if (made) return;
      made = true;
      MarkAction(y, r.word, 0);
    });
    kxHier_CntrEOUpdateMan(a, 0, 2, 1);
    vxsib::SetHook("smeo_editblocks", nullptr);
    vxsib::SetResult("smeo_editblocks", static_cast<int32_t>(y), 0);
    EXPECT_EQ(Read(y), Reading(r.after, 0));
    for (int k = 0; k < 2; ++k) kxHier_CntrEOUpdateMan(a, 0, 2, 1);
    EXPECT_EQ(Read(y), Reading(r.settled, 0));
    EXPECT_EQ(SentOrder(y, "Y"), r.sent);
  }
}

// The page: an edit step takes its container's structural mark, and then no
// reprocessing goes out for it; a mark made during the edit is reprocessed once
// by the outermost manual update.
TEST_F(EoTest, AttackStructuralMarkTakenByAnEdit) {
  const int64_t a = AddCntr(top, "A");
  const int64_t y = AddBlock(a, "Y", 1);
  const int64_t z = AddBlock(a, "Z", 1);
  SetState(y, 5);
  SetState(z, 3);
  ASSERT_EQ(kxBlkHdr_MarkAction(z, 7, 0), 0);
  EXPECT_EQ(hier::Get(a, 13), 1);
  vxeo::TraceClear();
  EXPECT_EQ(kxHier_CntrEOUpdateMan(a, 0, 2, 1), 0);
  EXPECT_EQ(CountOf("smeo_editblocks"), 1u);
  EXPECT_EQ(CountOf("smeo_conn_reprocess"), 0u);
  EXPECT_EQ(hier::Get(a, 13), 0);
  EXPECT_EQ(hier::Get(a, 12), 1);
  SetState(y, 5);
  vxsib::SetHook("smeo_editblocks", [&] {
    vxsib::SetHook("smeo_editblocks", nullptr);
    kxBlkHdr_MarkAction(z, 7, 0);
  });
  vxeo::TraceClear();
  EXPECT_EQ(kxHier_CntrEOUpdateMan(a, 0, 2, 1), 0);
  EXPECT_EQ(CountOf("smeo_conn_reprocess"), 1u);
  vxeo::TraceClear();
  EXPECT_EQ(kxHier_CntrEOUpdateMan(a, 0, 2, 1), 0);
  EXPECT_EQ(CountOf("smeo_conn_reprocess"), 0u);
}


// A step call carries Y by its header. Inside it Y's container A is deleted
// (which sends nothing to the EO form), the engine frees Y's header, and a new
// block N (EO state 0: never in the EO form) takes it. N is no block the call
// carries: a mark with action 5 on N has nothing to remove and must send nothing,
// as it sends nothing outside any call (AttackHeaderTakenOutsideAnyCall). (A step
// call once knew what it carried by the raw header: smeo_deleteblks('N') went out
// and N read 2.)
TEST_F(EoTest, AttackHeaderTakenByANewBlockInsideTheCall) {
  for (const char* fn : {"smeo_editblocks", "smeo_addvelmorablks", "smeo_includeblks"})
  for (const bool storeOnly : {false, true}) {
    SCOPED_TRACE(std::string(fn) + (storeOnly ? ": Y taken out of the store alone" : ": A deleted"));
    Fresh();
    acptest::ShortQuarantine q(0);
    const int64_t a = AddCntr(top, "A");
    const int64_t y = AddBlock(a, "Y", 1);
    const std::string f = fn;
    SetState(y, f == "smeo_editblocks" ? 5 : f == "smeo_addvelmorablks" ? 2 : 7);
    int64_t n = 0, answer = -1;
    std::size_t from = 0;
    vxsib::SetHook(fn, [&] {
      vxsib::SetHook(fn, nullptr);
      EXPECT_EQ(storeOnly ? nbHier_RemoveItem(a, "Y", 1) : kxHier_DeleteHier(a), 0);
      int64_t h = y;
      DMS_ATFREE(&h);
      ASSERT_TRUE(acptest::HandOutNext(y));
      n = AddBlock(top, "N", 1);
      ASSERT_EQ(n, y);
      SetState(n, 0);
      from = vxeo::Trace().size();
      answer = kxBlkHdr_MarkAction(n, 5, 0);
    });
    kxHier_CntrEOUpdateMan(a, 0, 2, 1);
    ASSERT_EQ(n, y);
    EXPECT_EQ(answer, 0);
    EXPECT_EQ(SmeoSince(from).find("smeo_deleteblks"), std::string::npos)
        << "a removal of a block the EO form never held: " << SmeoSince(from);
    EXPECT_EQ(Read(n), (Reading{0, 0}));
  }
}

// The same with N (state 2, to be added) and an update of N's container made
// inside the call: the call does not carry N, so the update adds it.
TEST_F(EoTest, AttackHeaderTakenThenUpdatedInsideTheCall) {
  acptest::ShortQuarantine q(0);
  const int64_t a = AddCntr(top, "A");
  const int64_t y = AddBlock(a, "Y", 1);
  SetState(y, 5);
  int64_t n = 0, answer = -1;
  std::string sentInCall;
  vxsib::SetHook("smeo_editblocks", [&] {
    vxsib::SetHook("smeo_editblocks", nullptr);
    EXPECT_EQ(kxHier_DeleteHier(a), 0);
    int64_t h = y;
    DMS_ATFREE(&h);
    ASSERT_TRUE(acptest::HandOutNext(y));
    n = AddBlock(top, "N", 1);
    ASSERT_EQ(n, y);
    SetState(n, 2);
    const std::size_t from = vxeo::Trace().size();
    answer = kxHier_CntrEOUpdateMan(top, 0, 2, 1);
    sentInCall = SmeoSince(from);
  });
  kxHier_CntrEOUpdateMan(a, 0, 2, 1);
  EXPECT_EQ(answer, 0);
  EXPECT_NE(sentInCall.find("smeo_addvelmorablks("), std::string::npos) << sentInCall;
  kxHier_CntrEOUpdateMan(top, 0, 2, 1);
  EXPECT_EQ(Read(n), (Reading{3, 0}));
}

// The same outside any call: the oracle's view of a header freed with its
// container's deletion and taken by a new block.
TEST_F(EoTest, AttackHeaderTakenOutsideAnyCall) {
  for (int act : {0, 1}) {
    Fresh();
    acptest::ShortQuarantine q(0);
    const int64_t a = AddCntr(top, "A");
    const int64_t y = AddBlock(a, "Y", 1);
    SetState(y, 3);
    EXPECT_EQ(kxHier_DeleteHier(a), 0);
    int64_t h = y;
    DMS_ATFREE(&h);
    ASSERT_TRUE(acptest::HandOutNext(y));
    const int64_t n = AddBlock(top, "N", 1);
    ASSERT_EQ(n, y);
    vxeo::TraceClear();
    if (act == 0) {
      SetState(n, 0);
      EXPECT_EQ(kxBlkHdr_MarkAction(n, 5, 0), 0);
      EXPECT_EQ(CountOf("smeo_deleteblks"), 0u);
    } else {
      SetState(n, 2);
      EXPECT_EQ(kxHier_CntrEOUpdateMan(top, 0, 2, 1), 0);
      EXPECT_EQ(SentOrder(n, "N"), "A");
    }
    ExpectNoMisfits();
  }
}


// A container deleted inside a step call of its own update, against the same
// deletion outside any call: what goes out to take it from the EO form.
TEST_F(EoTest, AttackContainerDeletedInsideItsStepCall) {
  for (int inside : {0, 1}) {
    Fresh();
    const int64_t a = AddCntr(top, "A");
    const int64_t y = AddBlock(a, "Y", 1);
    const int64_t z = AddBlock(a, "Z", 1);
    SetState(y, 5);
    SetState(z, 3);
    std::size_t from = 0;
    if (inside) {
      vxsib::SetHook("smeo_editblocks", [&] {
        vxsib::SetHook("smeo_editblocks", nullptr);
        from = vxeo::Trace().size();
        EXPECT_EQ(kxHier_DeleteHier(a), 0);
        printf("inside Y's edit, DeleteHier(A) sends: %s\n", SmeoSince(from).c_str());
      });
      kxHier_CntrEOUpdateMan(a, 0, 2, 1);
      printf("  rest of the update: %s\n", SmeoSince(from).c_str());
      printf("  double: Y %d Z %d\n", (int)vxsib::FormOf((int32_t)y), (int)vxsib::FormOf((int32_t)z));
    } else {
      kxHier_CntrEOUpdateMan(a, 0, 2, 1);
      from = vxeo::Trace().size();
      EXPECT_EQ(kxHier_DeleteHier(a), 0);
      printf("outside, DeleteHier(A) sends: %s\n", SmeoSince(from).c_str());
      printf("  double: Y %d Z %d\n", (int)vxsib::FormOf((int32_t)y), (int)vxsib::FormOf((int32_t)z));
    }
    from = vxeo::Trace().size();
    kxHier_CntrEOUpdateMan(top, 0, 2, 1);
    printf("  next update of the top: %s\n", SmeoSince(from).c_str());
  }
}


// Two removals inside one addition, made on a thread the sibling function starts
// and joins (and one on each thread): one removal goes out, and the next manual
// update adds the block once.
TEST_F(EoTest, AttackTwoRemovalsInsideAnAdditionFromAThread) {
  for (int split = 0; split < 3; ++split) {
    SCOPED_TRACE(split);
    Fresh();
    const int64_t a = AddCntr(top, "A");
    const int64_t y = AddBlock(a, "Y", 1);
    SetState(y, 2);
    int64_t first = -1, second = -1;
    vxsib::SetHook("smeo_addvelmorablks", [&] {
      vxsib::SetHook("smeo_addvelmorablks", nullptr);
      auto one = [&] { first = kxBlkHdr_MarkAction(y, 5, 0); };
      auto two = [&] { second = kxBlkHdr_MarkAction(y, 5, 1); };
      if (split == 0) { std::thread t([&] { one(); two(); }); t.join(); }
      if (split == 1) { one(); std::thread t(two); t.join(); }
      if (split == 2) { std::thread t(one); t.join(); two(); }
    });
    EXPECT_EQ(kxHier_CntrEOUpdateMan(a, 0, 2, 1), 0);
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 0);
    EXPECT_EQ(Read(y), (Reading{2, 0}));
    kxHier_CntrEOUpdateMan(a, 0, 2, 1);
    EXPECT_EQ(SentOrder(y, "Y"), "ARA");
  }
}

}  // namespace
}  // namespace eotest
