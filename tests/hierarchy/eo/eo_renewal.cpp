#include "tests/hierarchy/eo/eo_renewal.h"

#include <algorithm>
#include <map>
#include <optional>

#include "tests/support/handle_reuse.h"

namespace eotest {
namespace {

// The name of every container and block header the store files, by handle.
std::map<int64_t, std::string> NamesFiled() {
  std::map<int64_t, std::string> names;
  std::vector<int64_t> containers{kxHier_GetTopCntr()};
  names[containers[0]] = "top";
  while (!containers.empty()) {
    const int64_t c = containers.back();
    containers.pop_back();
    HierIter* iter = nullptr;
    if (kxHier_BegNext(c, 0, &iter) != 0) continue;
    int64_t handle = 0, type = 0;
    while (iter != nullptr && kxHier_NextItem(c, &handle, &type, &iter) != 0) {
      char name[KXHIER_NAME_BUFFER] = {};
      if (type == hier::kTypeContainer) {
        containers.push_back(handle);
        kxHier_GetCntrName(handle, name);
      } else {
        kxBlkHdr_GetName(handle, name);
      }
      names[handle] = name;
    }
    kxHier_EndNext(c, &iter);
  }
  return names;
}

// The renewed block's headers: `old` as the run began, `now` naming its item at
// the end; a request by `old` after the renewal (trace entry `renewedAt` on) went
// by a header that no longer named the item, unless the two are one.
struct RenewedHeaders {
  const std::map<int64_t, std::string>& names;
  std::string name;
  int64_t old, now;
  std::size_t renewedAt;
  std::string Of(int64_t h, std::size_t at) const {
    if (h == now || (h == old && at < renewedAt)) return name;
    if (h == old) return name + " (by a header that no longer names it)";
    const auto n = names.find(h);
    return n != names.end() ? n->second : "#" + std::to_string(h);
  }
};

// What the trace sent to the sibling libraries and posted, in order: each call by
// function, with the blocks it carried (its list, its object, its clean-up's
// header) or the names it removed; each status entry by name and state, and each
// continuation entry after it by its message's line count. Left out:
// smeo_queryAutoComp, asked as a block is classified, which an update does before
// any call out of it (a block detached in a call is asked again by the next).
std::string SentAndPosted(const RenewedHeaders& headers) {
  std::string out;
  const std::vector<vxeo::TraceEntry> trace = vxeo::Trace();
  for (std::size_t at = 0; at < trace.size(); ++at) {
    const vxeo::TraceEntry& e = trace[at];
    std::string line;
    if (e.function == "DMS_EOSTATUS") {
      line = "status " + e.texts[0].substr(0, e.texts[0].find(' ')) + " " + std::to_string(e.ints[2]) +
             (e.ints[5] != 0 ? " continued" : "");
    } else if (e.function == "DMS_EOSTATUSML") {
      line = "message of " + std::to_string(e.ints[4]) + " lines" + (e.ints[6] != 0 ? " continued" : "");
    } else if (e.function == "DMS_MBUFEO") {
      line = "mbufeo " + headers.Of(e.ints[0], at);
    } else if ((e.library.rfind("vxsync", 0) == 0 || e.library == "vxtwin" || e.library == "vxunits") &&
               e.function != "smeo_queryAutoComp") {
      line = e.function;
      if (e.function == "smeo_includeblks") line += e.ints.at(2) != 0 ? " 1" : " 0";
      if (!e.arrays.empty())
        for (int64_t h : e.arrays[0]) line += " " + headers.Of(h, at);
      else if (e.function == "smeo_deleteblks")
        for (const std::string& n : e.texts) line += " " + n;
      else if (e.function == "CleanupCustomRxn")
        line += " " + headers.Of(e.ints.at(0), at);
      else if (e.function.size() > 2 && e.function.compare(e.function.size() - 2, 2, "_c") == 0 && e.ints.size() > 1)
        line += " " + headers.Of(e.ints[1], at);
    } else {
      continue;
    }
    out += line + "\n";
  }
  return out;
}

}  // namespace

std::vector<RenewalRow> Renewals() { return {std::begin(kRenewals), std::end(kRenewals)}; }

std::vector<RenewalRow> RenewalsAndADetach() {
  std::vector<RenewalRow> rows = Renewals();
  rows.push_back({"detached, not completed before the operation ends", Renewal::kDetached});
  return rows;
}

std::vector<RenewalRow> RenewalsInsideItsRemoval() {
  return {*std::find_if(std::begin(kRenewals), std::end(kRenewals),
                        [](const RenewalRow& rn) { return rn.renewal == Renewal::kFreedNoDetach; })};
}

std::string RenewalTest::Run(const std::function<RenewalScene()>& make, const char* function, const RenewalRow& rn,
                             bool inside) {
  const RenewalScene s = make();
  const std::map<int64_t, std::string> names = NamesFiled();
  const int64_t item = Item(s.header);
  RenewedHeaders headers{names, s.name, s.header, s.header, 0};
  bool renewed = false;
  auto renew = [&] {
    if (s.before) s.before();
    headers.now = Renew(s.cntr, s.name, s.type, s.header, rn.renewal, s.dest);
    if (s.alongside) s.alongside(headers.now);
    headers.renewedAt = vxeo::Trace().size();
    renewed = true;
  };
  vxeo::TraceClear();
  if (!inside) {
    renew();
    vxeo::TraceClear();
    headers.renewedAt = 0;
  }
  bool called = false;
  if (inside || s.next) {
    vxsib::SetHook(function, [&] {
      vxsib::SetHook(function, nullptr);
      called = true;
      if (inside) renew();
      if (s.next) s.next(headers.now);
    });
  }
  const int64_t answer = s.operation(inside ? s.header : headers.now);
  vxsib::SetHook(function, nullptr);
  EXPECT_TRUE(renewed && (called || !s.next)) << "the operation made no call of " << function;
  if (rn.renewal == Renewal::kDetached) {
    EXPECT_EQ(kxHier_AddBlk(s.cntr, s.name, s.type, s.header), 0);
    headers.now = s.header;
  }
  std::string out = "answer " + std::to_string(answer) + "\n" + SentAndPosted(headers);
  if (s.then) {
    vxeo::TraceClear();
    headers.renewedAt = 0;
    s.then();
    out += "then:\n" + SentAndPosted(headers);
  }
  static const char* const kStandings[] = {"out", "in", "excluded", "unknown"};
  const bool filed = headers.now != 0 && vxs_record_kind(item) != 0 && Item(headers.now) == item;
  out += std::string(s.name);
  if (filed)
    out += " state " + std::to_string(State(headers.now)) + "/" + std::to_string(Pending(headers.now)) + ", form " +
           kStandings[static_cast<int>(vxsib::FormOf(static_cast<int32_t>(headers.now)))];
  else
    out += " not filed";
  if (s.words) out += ", " + s.words(headers.now);
  out += ", live records " + std::to_string(vxs_live_records()) + "\n";
  EXPECT_EQ(vxs_check(nullptr, 0), 0);
  ExpectNoMisfits();
  return out;
}

void RenewalTest::ExpectInsideAsBefore(const std::function<RenewalScene()>& make, const char* function,
                                       const std::vector<RenewalRow>& renewals) {
  for (const int quarantine : {-1, 0})
  for (const RenewalRow& rn : renewals) {
    SCOPED_TRACE(std::string(rn.what) + " inside " + function +
                 (quarantine < 0 ? ", the heap's quarantine" : ", no quarantine"));
    std::string runs[2];
    for (const bool inside : {false, true}) {
      Fresh();
      std::optional<acptest::ShortQuarantine> q;
      if (quarantine >= 0) q.emplace(quarantine);
      runs[inside] = Run(make, function, rn, inside);
    }
    EXPECT_EQ(runs[0], runs[1]) << "renewed before the operation, then inside it";
  }
}

}  // namespace eotest
