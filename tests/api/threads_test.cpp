// Several threads on the flat interface at once: the manager's first use, one handle
// read and written while another thread deletes its record, references read while
// their records are deleted, and one batch read on two threads. Short rounds, run
// under the thread sanitizer too. The first case must be the process's first use of
// the manager, so this program makes none before it.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "api/fortran/acp_fortran.h"
#include "api_test_util.h"

namespace {

using apitest::Addr;
using apitest::ApiTest;
using apitest::kBlockClass;

constexpr int kThreads = 8;
constexpr const char* kDeleteMethod = "29f5b8e6-0d25-438a-a737-25c677293c63";

// Runs body(k) on kThreads threads, each with COM started, released at once.
template <class Body>
void OnThreads(Body body) {
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int k = 0; k < kThreads; ++k) {
    threads.emplace_back([&, k] {
      CoInitialize(nullptr);
      start.arrive_and_wait();
      body(k);
      CoUninitialize();
    });
  }
  for (std::thread& t : threads) t.join();
}

TEST(FirstUseOnThreads, TheManagerIsMadeOnce) {
  ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
  adbtest::Reset();
  ASSERT_EQ(adbtest::LiveCounts().managers.objects, 0);
  AcManager* made[kThreads] = {};
  OnThreads([&](int k) { made[k] = AcGetManager(); });
  for (AcManager* m : made) {
    EXPECT_NE(m, nullptr);
    EXPECT_EQ(AcGetTop(reinterpret_cast<AcTop*>(m)), nullptr);
  }
  auto live = adbtest::LiveCounts().managers;
  EXPECT_EQ(live.objects, 1);
  EXPECT_EQ(live.references, kThreads + 1);  // each handle's and the cache's
  for (AcManager* m : made) AcRelease(m);
  EXPECT_EQ(adbtest::LiveCounts().managers.references, 1);
  CoUninitialize();
}

class ThreadsTest : public ApiTest {
 protected:
  // The manager cache is made before the fixture counts what is alive, also when
  // the first case did not run.
  static void SetUpTestSuite() {
    CoInitialize(nullptr);
    AcRelease(AcGetManager());
    CoUninitialize();
  }
};

// One thread deletes the record behind a handle while seven read and write through
// the same handle: each read answers the value or nothing, each write lands or has
// no effect, and nothing is left behind once the handle is released.
TEST_F(ThreadsTest, ADeleteRacingReadsAndWritesOnOneHandle) {
  const std::string address = Addr("r");
  const double value = 2.5;
  for (int round = 0; round < 20; ++round) {
    AcRecord* shared = AcTopCreateRecord(top_, kBlockClass);
    AcSetVal(shared, address.c_str(), &value);
    std::atomic<int> wrong{0};
    OnThreads([&](int k) {
      if (k == 0) {
        AcDelete(shared);
        return;
      }
      for (int i = 0; i < 20; ++i) {
        double read = 0;
        if (AcGetValR(shared, address.c_str(), &read) && read != value) ++wrong;
        AcSetVal(shared, address.c_str(), &value);
      }
    });
    EXPECT_EQ(wrong.load(), 0);
    double read = 0;
    EXPECT_FALSE(AcGetValR(shared, address.c_str(), &read));
    EXPECT_EQ(ConvertToAcpBaseRecord(shared)->Record(), nullptr);
    AcRelease(shared);
  }
}

// One thread's delete fails while seven read and write through the same handle: the
// handle stays bound to its record throughout, so every read answers the value and
// no write is lost. The failing delete waits, bounded, until each reader has begun.
TEST_F(ThreadsTest, ADeleteThatFailsRacingReadsLosesNothing) {
  const std::string address = Addr("r");
  const double value = 2.5;
  AcRecord* shared = AcTopCreateRecord(top_, kBlockClass);
  AcSetVal(shared, address.c_str(), &value);
  std::atomic<int> begun{0};
  adbtest::SetMethodFunction(kDeleteMethod, [&](const adbtest::MethodCall&, VARIANT*) {
    for (int spin = 0; begun.load() < kThreads - 1 && spin < 1000000; ++spin) std::this_thread::yield();
    return E_FAIL;
  });
  std::atomic<int> missing{0}, raised{0};
  OnThreads([&](int k) {
    if (k == 0) {
      try {
        AcDelete(shared);
      } catch (const _com_error&) {
        ++raised;
      }
      return;
    }
    for (int i = 0; i < 20; ++i) {
      ++begun;
      double read = 0;
      if (!AcGetValR(shared, address.c_str(), &read) || read != value) ++missing;
      AcSetVal(shared, address.c_str(), &value);
    }
  });
  adbtest::ClearMethodAnswers();
  EXPECT_EQ(raised.load(), 1);
  EXPECT_EQ(missing.load(), 0);
  EXPECT_NE(ConvertToAcpBaseRecord(shared)->Record(), nullptr);
  AcDelete(shared);
  AcRelease(shared);
}

// Eight threads delete through one handle at once (AFDELETE): exactly one answers
// that it deleted the record, in every round; and a delete let in while the
// handle's delete runs answers that it deleted nothing.
TEST_F(ThreadsTest, OneOfEightDeletesOnOneHandleDeletes) {
  int wrong = 0;
  for (int round = 0; round < 20; ++round) {
    AcRecord* shared = AcTopCreateRecord(top_, kBlockClass);
    const AfHandle handle = static_cast<AfHandle>(reinterpret_cast<intptr_t>(shared));
    std::atomic<int> deleted{0};
    OnThreads([&](int) { deleted += static_cast<int>(AFDELETE(&handle)); });
    if (deleted.load() != 1) ++wrong;
    AcRelease(shared);
  }
  EXPECT_EQ(wrong, 0);
  AcRecord* shared = AcTopCreateRecord(top_, kBlockClass);
  const AfHandle handle = static_cast<AfHandle>(reinterpret_cast<intptr_t>(shared));
  int64_t inner = -1;
  adbtest::SetMethodFunction(kDeleteMethod, [&](const adbtest::MethodCall&, VARIANT*) {
    if (inner == -1) inner = AFDELETE(&handle);
    return E_FAIL;
  });
  EXPECT_EQ(AFDELETE(&handle), 0);  // refused
  adbtest::ClearMethodAnswers();
  EXPECT_EQ(inner, 0);
  EXPECT_EQ(AFDELETE(&handle), 1);
  AcRelease(shared);
}

// Two threads store a record in a shared holder and delete it while six read the
// holder's reference: each read answers the record or none, never raises.
TEST_F(ThreadsTest, ReferencesReadWhileTheirRecordsAreDeleted) {
  const std::string address = Addr("f");
  const std::string array = Addr("a f", apitest::kAttrB);
  std::atomic<int> raised{0};
  OnThreads([&](int k) {
    for (int i = 0; i < 30; ++i) {
      if (k < 2) {
        AcRecord* target = AcTopCreateRecord(top_, kBlockClass);
        AcSetVal(record_, address.c_str(), target);
        AcArraySetValueAtLocation(record_, array.c_str(), 0, target);
        AcDelete(target);
        AcRelease(target);
        continue;
      }
      try {
        AcRelease(AcGetValRef(record_, address.c_str()));
        AcRelease(AcArrayValueAtLocationRef(record_, array.c_str(), 0));
      } catch (...) {
        ++raised;
      }
    }
  });
  EXPECT_EQ(raised.load(), 0);
  AcSetVal(record_, address.c_str(), nullptr);
  AcArrayClear(record_, array.c_str(), 1);
}

std::atomic<AcNotificationHolder*> g_batch{nullptr};

void Keep(AcNotificationHolder* batch) {
  AcNotificationHolder* before = g_batch.exchange(batch);
  if (before) AcRelease(before);
}

// Two threads reading the texts of one batch at once get the same pointers.
TEST_F(ThreadsTest, OneBatchReadOnTwoThreadsGivesOnePointer) {
  AcNotifyRequest* request = CreateNotifyHandler(top_, Keep);
  AcAddNotify(request, record_, "watched");
  const std::string address = Addr("r");
  int differing = 0;
  for (int round = 0; round < 60; ++round) {
    const double v = round;
    AcSetVal(record_, address.c_str(), &v);
    adbtest::WaitForDeliveries();
    AcNotificationHolder* batch = g_batch.exchange(nullptr);
    ASSERT_NE(batch, nullptr);
    const char* seen[2][3] = {};
    std::latch start(2);
    std::thread a([&] {
      start.arrive_and_wait();
      seen[0][0] = AcChangeTagAt(batch, 0);
      seen[0][1] = AcChangeVariableGuidAt(batch, 0);
      seen[0][2] = AcChangeDescriptionAt(batch, 0);
    });
    start.arrive_and_wait();
    seen[1][0] = AcChangeTagAt(batch, 0);
    seen[1][1] = AcChangeVariableGuidAt(batch, 0);
    seen[1][2] = AcChangeDescriptionAt(batch, 0);
    a.join();
    for (int t = 0; t < 3; ++t) {
      if (seen[0][t] != seen[1][t]) ++differing;
    }
    EXPECT_STREQ(seen[0][0], "watched");
    AcRelease(batch);
  }
  EXPECT_EQ(differing, 0);
  AcRelease(request);
  Keep(nullptr);
}

}  // namespace
