// An EO operation during one of whose calls out the engine renews a block (through
// its retain word, or by freeing its header and filing a new one on the item),
// against the same operation with the same renewal made before it: each request
// goes out as many times, to the header that names the block's item as it goes
// out, and leaves the same words, the same EO form and as many live records.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tests/hierarchy/eo/eo_fixture.h"

namespace eotest {

// What a row sets up on a fresh engine.
struct RenewalScene {
  // The block the engine renews: filed in cntr under name and type, by header; a
  // new header of a stream takes dest as its destination.
  int64_t cntr = 0;
  const char* name = "B";
  int64_t type = 1;
  int64_t header = 0;
  int64_t dest = 0;
  // What the engine reads of the block just before it renews it (the words it
  // carries over to the new header), when anything.
  std::function<void()> before;
  // What the engine writes beside the store as it renews the block, given the
  // header that names the item then (0: none): its entry in a global object's list,
  // a stream's ends, a scripted answer for the new header.
  std::function<void(int64_t now)> alongside;
  // What the engine does next inside the same call, in both runs (after the
  // renewal, or with none made there), given the header that names the item then.
  std::function<void(int64_t now)> next;
  // The operation, given the header that names the block's item as it begins; its
  // answer (0 for one that has none).
  std::function<int64_t(int64_t header)> operation;
  // What follows the operation in both runs (the next update), when anything does.
  std::function<void()> then;
  // Words read at the end and compared with the trace (a utility's flag), given the
  // header that names the block's item then.
  std::function<std::string(int64_t now)> words;
};

class RenewalTest : public EoTest {
 protected:
  // For each renewal, at the heap's quarantine and at none: the scene `make` sets
  // up, its block renewed before the operation, against the same scene with the
  // block renewed inside the first call of `function` that the operation makes.
  void ExpectInsideAsBefore(const std::function<RenewalScene()>& make, const char* function,
                            const std::vector<RenewalRow>& renewals);

 private:
  // One run: what the operation and what follows it sent and posted, a line an
  // entry, and the words they left.
  std::string Run(const std::function<RenewalScene()>& make, const char* function, const RenewalRow& rn,
                  bool inside);
};

// The fixture's renewals (kRenewals); the same and a block only detached (kDetached:
// no header names its item until the run completes it again, with the same header,
// once the operation is over); the one renewal that can come inside the block's own
// removal from the EO form, where the store refuses a detach (kxHier_RemoveItem
// answers 11): its header freed, a new one filed on the item.
std::vector<RenewalRow> Renewals();
std::vector<RenewalRow> RenewalsAndADetach();
std::vector<RenewalRow> RenewalsInsideItsRemoval();

}  // namespace eotest
