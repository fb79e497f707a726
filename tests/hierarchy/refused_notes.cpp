// Adds with the library's first allocation refused before each: the library notes
// every record of its own by handle in a table that grows as the heap hands out
// higher handles, so now and then an add needs memory for that note. Such an add
// answers 8 ("no memory ... for the library's notes"), never 1, which says the heap
// yielded no record; the container is left as it was, with no record kept, and the
// add made again works. Only the library's allocations are refused (the heap's own
// bookkeeping allocates as usual), so 1 is never a right answer here. A program of
// its own, since it replaces the global operator new.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "hierarchy/kxhier.h"
#include "tests/hierarchy/hier_fixture.h"
#include "tests/support/alloc_failures.h"

namespace {

class RefusedNotes : public HierTest {
 protected:
  void SetUp() override {
    HierTest::SetUp();
    failures_.Reset();
  }
  void TearDown() override {
    failures_.Disarm();
    HierTest::TearDown();
  }

  // The add with the library's first allocation refused: its code, and whether the
  // refusal struck.
  template <class Add>
  int64_t Refused(Add add, bool* struck) {
    failures_.Arm(1);
    const int64_t code = add();
    *struck = failures_.Refusals() != 0;
    failures_.Disarm();
    return code;
  }

  acptest::AllocFailures failures_;
};

// Adds into one container, every `every`-th a sub-container and the others blocks,
// until `adds` are made (and, with untilRefused, one sub-container's add was refused
// for its notes): the answers 0 or 8 only, an 8 with nothing changed.
struct Program {
  const char* what;
  int every;
  int adds;
  bool untilRefused;
};

TEST_F(RefusedNotes, AnAddRefusedMemoryForItsNotesAnswers8) {
  const Program programs[] = {
      {"every fifth add a container", 5, 4000, false},
      {"containers only", 1, 12000, true},
  };
  for (const Program& p : programs) {
    SCOPED_TRACE(p.what);
    vxs_reset();
    vxeo_reset();
    const int64_t a = Sub(Top(), "A");
    int refusedBlocks = 0, refusedContainers = 0;
    for (int k = 0; k < p.adds && !(p.untilRefused && refusedContainers > 0); ++k) {
      const bool container = k % p.every == 0;
      const std::string name = (container ? "C" : "B") + std::to_string(k);
      const int64_t header = container ? 0 : Header();
      int64_t made = -5;
      auto add = [&] {
        return container ? kxHier_AddHier(a, name.c_str(), 0, &made) : kxHier_AddBlk(a, name.c_str(), 1, header);
      };
      const int64_t count = kxHier_Count(a, 0, 1), records = vxs_live_records();
      bool struck = false;
      const int64_t code = Refused(add, &struck);
      if (code == 0) continue;
      ASSERT_EQ(code, 8) << name << (struck ? ", the library's allocation refused" : ", nothing refused");
      (container ? refusedContainers : refusedBlocks) += 1;
      int64_t ft = 0;
      EXPECT_EQ(kxHier_Count(a, 0, 1), count) << name;
      EXPECT_EQ(nbHier_FindImmItem(a, name.c_str(), 0, &ft), 0) << name;
      EXPECT_EQ(vxs_live_records(), records) << name;
      EXPECT_EQ(container ? made : W(header, 0), 0) << name;
      ASSERT_EQ(add(), 0) << name << " made again";
      EXPECT_EQ(kxHier_Count(a, 0, 1), count + 1) << name;
    }
    EXPECT_GT(refusedBlocks + refusedContainers, 0) << "no add needed memory for its notes";
    if (p.untilRefused) {
      EXPECT_GT(refusedContainers, 0) << "no container's add needed memory for its notes";
    }
    char msg[256] = {};
    EXPECT_EQ(vxs_check(msg, sizeof msg), 0) << msg;
  }
}

}  // namespace
