// The same random run of hierarchy calls, once with freed heap handles handed out
// again at once and once with the heap's full quarantine, answers alike: no answer
// may depend on which handle a record gets. The engine here also frees headers of
// blocks that are still filed, the case a back-link alone cannot tell apart, and
// walks left open go on across the changes.
#include <random>
#include <string>
#include <vector>

#include "hier_fixture.h"
#include "tests/support/handle_reuse.h"

namespace {

class ReuseDiff : public HierTest {
 protected:
  // One run: what each call answered, as text that names records by name only.
  static std::vector<std::string> Run(uint32_t seed, int64_t quarantine) {
    vxs_reset();
    kxHierStk_Clear();
    acptest::ShortQuarantine q(quarantine);
    std::mt19937 rng(seed);
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    std::vector<std::string> log;
    std::vector<int64_t> cntrs{Top()};
    std::vector<int64_t> headers;  // live headers of the engine's
    const int64_t types[] = {1, 15, 20, 30};
    auto name = [&](const char* prefix) { return prefix + std::to_string(rng() % 6); };
    auto said = [&](const std::string& what, int64_t code) { log.push_back(what + "=" + std::to_string(code)); };
    auto named = [&](int64_t h) { return h == 0 ? std::string("-") : Name(h); };
    // Walks left open across the calls, stepped now and then.
    HierIter* flat = nullptr;
    HierRecIter* deep = nullptr;
    int64_t flatOver = 0, deepOver = 0;
    auto stepWalks = [&] {
      int64_t out = 0, t = 0, parent = 0, depth = 0;
      if (flat == nullptr) {
        flatOver = cntrs[pick(cntrs.size())];
        kxHier_BegNext(flatOver, rng() % 2 ? 0 : types[pick(4)], &flat);
      } else if (kxHier_NextItem(flatOver, &out, &t, &flat)) {
        log.push_back("flat step " + named(out));
      } else {
        log.push_back("flat end");
        kxHier_EndNext(flatOver, &flat);
      }
      if (deep == nullptr) {
        deepOver = cntrs[0];
        kxHier_BegRecNext(deepOver, rng() % 2 ? 0 : types[pick(4)], static_cast<int64_t>(rng() % 2), 1, &deep);
      } else if (kxHier_RecNextItem(deepOver, &parent, &out, &t, &depth, &deep)) {
        log.push_back("deep step " + named(out) + ":" + std::to_string(depth));
      } else {
        log.push_back("deep end");
        kxHier_EndRecNext(deepOver, &deep);
      }
    };
    for (int step = 0; step < 300; ++step) {
      int64_t c = cntrs[pick(cntrs.size())];
      if (rng() % 2) stepWalks();
      switch (rng() % 9) {
        case 0: {
          std::string n = name("C");
          int64_t made = 0;
          said("addhier " + n, kxHier_AddHier(c, n.c_str(), 0, &made));
          if (made != 0) cntrs.push_back(made);
          break;
        }
        case 1:
        case 2: {
          std::string n = name("B");
          int64_t h = Header();
          int64_t code = kxHier_AddBlk(c, n.c_str(), types[pick(4)], h);
          said("addblk " + n, code);
          if (code == 0) headers.push_back(h); else DMS_ATFREE(&h);
          break;
        }
        case 3: {  // a block removed, then its header freed by the engine
          std::string n = name("B");
          int64_t t = types[pick(4)], ft = 0;
          int64_t h = kxHier_FindImmItem(c, n.c_str(), t, &ft);
          said("remove " + n, kxHier_RemoveItem(c, n.c_str(), t));
          for (std::size_t k = 0; h != 0 && k < headers.size(); ++k)
            if (headers[k] == h) {
              DMS_ATFREE(&h);
              headers.erase(headers.begin() + static_cast<std::ptrdiff_t>(k));
              break;
            }
          break;
        }
        case 4: {  // a header freed while its block stays filed
          if (headers.empty()) break;
          std::size_t k = pick(headers.size());
          DMS_ATFREE(&headers[k]);
          headers.erase(headers.begin() + static_cast<std::ptrdiff_t>(k));
          break;
        }
        case 5: {
          if (cntrs.size() < 2 || rng() % 3 != 0) break;
          std::size_t k = 1 + pick(cntrs.size() - 1);
          said("delete " + Name(cntrs[k]), kxHier_DeleteHier(cntrs[k]));
          // Whatever went with it is no container any more.
          std::vector<int64_t> live;
          for (int64_t x : cntrs)
            if (kxBlkHdr_GetType(x) == -1 && (x == cntrs[0] || kxBlkHdr_GetCntr(x) != 0)) live.push_back(x);
          cntrs = live;
          break;
        }
        case 6: {
          std::string n = name("B");
          int64_t ft = 0;
          log.push_back("find " + n + " " + named(kxHier_FindItem(cntrs[0], n.c_str(), 0, &ft)) + " " +
                        std::to_string(ft));
          log.push_back("first " + named(kxHier_GetFirstObj(c, types[pick(4)])));
          break;
        }
        case 7: {
          std::string seen = "walk";
          HierIter* it = nullptr;
          int64_t out = 0, t = 0;
          kxHier_BegNext(c, types[pick(4)], &it);
          while (kxHier_NextItem(c, &out, &t, &it)) seen += " " + named(out);
          kxHier_EndNext(c, &it);
          log.push_back(seen);
          break;
        }
        case 8: {
          std::string seen = "rec";
          HierRecIter* it = nullptr;
          int64_t parent = 0, out = 0, t = 0, depth = 0;
          kxHier_BegRecNext(cntrs[0], 0, static_cast<int64_t>(rng() % 2), 1, &it);
          while (kxHier_RecNextItem(cntrs[0], &parent, &out, &t, &depth, &it))
            seen += " " + named(out) + ":" + std::to_string(depth);
          kxHier_EndRecNext(cntrs[0], &it);
          log.push_back(seen);
          for (int64_t h : headers) log.push_back("hdr " + named(h) + " " + std::to_string(kxBlkHdr_GetType(h)));
          break;
        }
      }
      char msg[256] = {};
      if ((step % 20 == 19 || step == 299) && vxs_check(msg, sizeof msg) != 0) {
        log.push_back(std::string("heap damaged: ") + msg);
        break;
      }
    }
    if (flat) kxHier_EndNext(flatOver, &flat);
    if (deep) kxHier_EndRecNext(deepOver, &deep);
    return log;
  }
};

TEST_F(ReuseDiff, AnswersDoNotDependOnHandleReuse) {
  for (uint32_t seed = 1; seed <= 160; ++seed) {
    std::vector<std::string> reused = Run(seed, 0), kept = Run(seed, VXS_HANDLE_QUARANTINE);
    std::size_t k = 0;
    while (k < reused.size() && k < kept.size() && reused[k] == kept[k]) ++k;
    if (k < reused.size() || k < kept.size()) {
      ADD_FAILURE() << "seed " << seed << ", answer " << k << ": reused \""
                    << (k < reused.size() ? reused[k] : "<end>") << "\", kept \""
                    << (k < kept.size() ? kept[k] : "<end>") << "\"";
    }
  }
}

}  // namespace
