/*
 * Turns the ordered trace that the engine services record into readable step names and per-block
 * tallies for the EO tests. Bookkeeping calls are dropped, and engine events, status entries and
 * message-buffer queries become short strings that later filters match by prefix. The per-block
 * readers walk the whole trace in order. They match a header in each list request's first array,
 * and match a removal by the block's EO name among its texts, since a removal sends names, not
 * headers. Every call reads the trace afresh, so it sees the trace as it stands at that moment.
 */
#include "tests/hierarchy/eo/eo_flow.h"

#include <algorithm>
#include <set>

#include "platform/engine/siblings/sibling_script.h"

namespace eotest {
namespace {

// Only trailing blanks go, so a padded text field such as "X   " compares equal to "X".
std::string Trimmed(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

const std::set<std::string>& Bookkeeping() {
  // A function-local static, built on first use and shared by every later Flow call.
  static const std::set<std::string> names{"DMS_FINDCFUN", "DMS_INQ_IRNCLS", "DMS_INT2CS",
                                           "DMS_MBUFG", "DMS_MBUFR", "DMS_EOSTATUSML"};
  return names;
}

}  // namespace

std::vector<std::string> Flow() {
  std::vector<std::string> out;
  for (const vxeo::TraceEntry& e : vxeo::Trace()) {
    if (Bookkeeping().count(e.function) != 0) continue;
    // An event is named by its first integer, so event 19 reads "event19".
    if (e.function == "rtoevent_do_callback")
      out.push_back("event" + std::to_string(e.ints[0]));
    else if (e.function == "DMS_EOSTATUS")
      out.push_back("status " + Trimmed(e.texts[0]) + " " + std::to_string(e.ints[2]));
    else if (e.function == "DMS_MBUFEO")
      out.push_back("mbufeo " + std::to_string(e.ints[0]));
    else
      out.push_back(e.function);
  }
  return out;
}

std::vector<std::string> FlowOf(const std::vector<std::string>& prefixes) {
  std::vector<std::string> out;
  for (const std::string& s : Flow())
    for (const std::string& p : prefixes)
      if (s.rfind(p, 0) == 0) {
        out.push_back(s);
        break;
      }
  return out;
}

std::vector<std::vector<int64_t>> Lists(const char* function) {
  std::vector<std::vector<int64_t>> out;
  for (const vxeo::TraceEntry& e : vxeo::TraceOf(function))
    out.push_back(e.arrays.empty() ? std::vector<int64_t>{} : e.arrays[0]);
  return out;
}

std::vector<StatusEntry> StatusEntries() {
  std::vector<StatusEntry> out;
  for (const vxeo::TraceEntry& e : vxeo::TraceOf("DMS_EOSTATUS"))
    out.push_back({Trimmed(e.texts[0]), e.ints[2], e.texts[2].substr(0, static_cast<size_t>(e.ints[4])),
                   e.ints[5], e.texts[1].substr(0, static_cast<size_t>(e.ints[3])), e.ints[0]});
  return out;
}

int64_t StatusesOf(const char* name) {
  int64_t n = 0;
  for (const StatusEntry& e : StatusEntries()) n += e.name == name ? 1 : 0;
  return n;
}

int64_t SentOf(const char* function, int64_t header) {
  int64_t n = 0;
  for (const vxeo::TraceEntry& e : vxeo::TraceOf(function))
    for (const std::vector<int64_t>& list : e.arrays) n += std::count(list.begin(), list.end(), header);
  return n;
}

std::map<std::string, int> StepsSent(int64_t block, std::size_t unsent) {
  static const std::set<std::string> steps{"smeo_editblocks", "smeo_addvelmorablks", "smeo_includeblks",
                                           "smeo_updateblocks", "smeo_eoonlyblocks"};
  std::map<std::string, int> sent;
  const std::vector<vxeo::TraceEntry> trace = vxeo::Trace();
  for (std::size_t at = 0; at < trace.size(); ++at) {
    const vxeo::TraceEntry& e = trace[at];
    // Skipping the entry at `unsent` leaves out a call that raised; its default SIZE_MAX skips
    // nothing.
    if (at == unsent || steps.count(e.function) == 0 || e.arrays.empty()) continue;
    std::string step = e.function;
    // One function serves both directions: ints[2] nonzero is an inclusion, zero an exclusion.
    if (step == "smeo_includeblks") step += e.ints.at(2) != 0 ? " 1" : " 0";
    for (int64_t h : e.arrays[0])
      if (h == block) ++sent[step];
  }
  return sent;
}

std::string SentOrder(int64_t block, const std::string& eoName) {
  static const std::map<std::string, char> letters{{"smeo_editblocks", 'E'},   {"smeo_addvelmorablks", 'A'},
                                                   {"smeo_updateblocks", 'U'}, {"smeo_eoonlyblocks", 'O'}};
  std::string out;
  for (const vxeo::TraceEntry& e : vxeo::Trace()) {
    if (e.function == "smeo_deleteblks") {
      // A removal counts only when the block's EO name is among the names it sent.
      if (std::find(e.texts.begin(), e.texts.end(), eoName) != e.texts.end()) out += 'R';
      continue;
    }
    const auto letter = letters.find(e.function);
    const bool include = e.function == "smeo_includeblks";
    if ((letter == letters.end() && !include) || e.arrays.empty()) continue;
    if (std::find(e.arrays[0].begin(), e.arrays[0].end(), block) == e.arrays[0].end()) continue;
    out += include ? (e.ints.at(2) != 0 ? 'I' : 'X') : letter->second;
  }
  return out;
}

bool InEOForm(int64_t state) { return (state >= 3 && state <= 6) || state == 14 || state == 15; }

bool SentIntoEOForm(int64_t block, const std::string& eoName, bool wasIn, std::size_t unsent) {
  bool in = wasIn;
  const std::vector<vxeo::TraceEntry> trace = vxeo::Trace();
  for (std::size_t at = 0; at < trace.size(); ++at) {
    const vxeo::TraceEntry& e = trace[at];
    if (at == unsent) continue;
    if (e.function == "smeo_deleteblks") {
      if (std::find(e.texts.begin(), e.texts.end(), eoName) != e.texts.end()) in = false;
      continue;
    }
    const bool add = e.function == "smeo_addvelmorablks", include = e.function == "smeo_includeblks";
    if ((!add && !include) || e.arrays.empty()) continue;
    if (std::find(e.arrays[0].begin(), e.arrays[0].end(), block) == e.arrays[0].end()) continue;
    // An exclusion takes the block out only when it answered 0: "try later" or a
    // failure leaves it where it was.
    if (vxsib::Result(e.function, static_cast<int32_t>(block)) == 0) in = !(include && e.ints.at(2) == 0);
  }
  return in;
}

size_t Lookups(const char* function) {
  size_t n = 0;
  for (const vxeo::TraceEntry& e : vxeo::TraceOf("DMS_FINDCFUN"))
    if (Trimmed(e.texts[1]) == function) ++n;
  return n;
}

}  // namespace eotest
