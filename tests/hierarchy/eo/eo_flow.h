// Reading the ordered trace of an EO operation as a flow of named steps: sibling
// calls by function name, engine events as "event19" and so on, status entries as
// "status <name> <state>", and the message buffer's EO query as "mbufeo <header>".
// The engine services' bookkeeping calls (lookups, run class, name conversion,
// message-buffer marks) are left out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/engine/eo_services.h"

namespace eotest {

// The whole trace as a flow.
std::vector<std::string> Flow();
// Only the flow entries whose text starts with one of the prefixes.
std::vector<std::string> FlowOf(const std::vector<std::string>& prefixes);
// The list argument of each call of a list function, in call order.
std::vector<std::vector<int64_t>> Lists(const char* function);
// The status entries: name, state, text, continued, container name, type.
struct StatusEntry {
  std::string name;
  int64_t state;
  std::string text;
  int64_t continued;
  std::string cntr;
  int64_t type;
};
std::vector<StatusEntry> StatusEntries();
// How many status entries name the block `name`.
int64_t StatusesOf(const char* name);
// How many times a list request of `function` carried the header.
int64_t SentOf(const char* function, int64_t header);
// How many times the function was looked up by name.
size_t Lookups(const char* function);
// How many times the trace sends a block to each step of the EO library, by
// function ("smeo_includeblks" with " 1" or " 0" for an inclusion or an
// exclusion), leaving out the trace entry at `unsent` (a call that raised).
std::map<std::string, int> StepsSent(int64_t block, std::size_t unsent = SIZE_MAX);

// What the trace sent for a block, in order, a letter a request: E edit, A addition,
// I inclusion, X exclusion, U value change, O EO-only, R a removal of its EO name
// (eoName).
std::string SentOrder(int64_t block, const std::string& eoName);

// True for the EO states of a block in the EO form: 3 to 6, 14 and 15.
bool InEOForm(int64_t state);
// Whether the trace, the entry at `unsent` left out, leaves the block in the EO
// form: an add or an inclusion that it answered 0 (as the doubles' script answers
// for it) went out after the last exclusion of it answered 0 and the last removal
// of its EO name (eoName) that went out; or none of those went out and it was in
// the form before (wasIn). A block may read in the EO form only when this holds.
bool SentIntoEOForm(int64_t block, const std::string& eoName, bool wasIn, std::size_t unsent = SIZE_MAX);

}  // namespace eotest
