// The links between block headers and their items, kept beside the heap's words
// so that a handle the heap gives the library is never taken for a block header.
#include <algorithm>
#include <climits>
#include <new>
#include <vector>

#include "hierarchy/hier_internal.h"

namespace hier {

namespace {

// The item each linked block header was linked to, by header handle (0: none).
// A back-link alone cannot tell a block header from a record of the library's own
// that took its handle after the engine freed it: several of those hold small
// integers in word 0 that can equal an item's handle. So the links are kept here
// too, and a handle the heap gives the library detaches its item at once
// (TakeHandle). Handles are below 2^31 and the table is as long as the highest
// linked one, bounded as the heap's own per-handle tables are.
std::vector<int32_t> gLinks;

int64_t LinkedItem(int64_t bh) {
  return bh > 0 && static_cast<uint64_t>(bh) < gLinks.size() ? gLinks[static_cast<std::size_t>(bh)] : 0;
}

void ForgetLink(int64_t bh) {
  if (LinkedItem(bh) != 0) gLinks[static_cast<std::size_t>(bh)] = 0;
}

// Detaches an item from the header handle it names, when it still names it. The
// item came from the table, whose entries go when their items are freed; the
// record's own words are checked all the same, so that an entry left over from a
// heap the engine started afresh touches nothing but a record that reads as an item
// naming that handle (10 words, word 0 from 1 to 37, word 6 the handle): a record
// of the engine's in the new heap that reads so gets 0 in word 6. Nothing the
// engine's interfaces offer tells of a new heap.
void Detach(int64_t it, int64_t bh) {
  if (it <= 0 || Len(it) != item::kWords) return;
  View iv(it);
  if (iv[item::kType] >= 1 && iv[item::kType] <= kMaxType && iv[item::kBlkHdr] == bh) iv[item::kBlkHdr] = 0;
}

}  // namespace

bool ReserveLink(int64_t bh) {
  if (bh <= 0 || bh > INT32_MAX) return true;  // names no record: nothing is linked
  return CoverHandle(gLinks, bh);
}

void LinkHeader(int64_t blockHeader, int64_t item) {
  if (!Has(blockHeader, 1)) return;
  if (int64_t was = LinkedItem(blockHeader); was != item) {
    // An item linked to this handle before lost its header: the engine freed it
    // and made a new one at the same handle for another block.
    Detach(was, blockHeader);
    if (static_cast<uint64_t>(blockHeader) < gLinks.size())
      gLinks[static_cast<std::size_t>(blockHeader)] = static_cast<int32_t>(item);
  }
  Set(blockHeader, blkhdr::kItem, item);
}

void UnlinkHeader(int64_t blockHeader, int64_t item) {
  if (item == 0 || LinkedItem(blockHeader) != item) return;
  ForgetLink(blockHeader);
  if (Has(blockHeader, 1) && Get(blockHeader, blkhdr::kItem) == item) Set(blockHeader, blkhdr::kItem, 0);
}

void TakeHandle(int64_t handle) {
  int64_t it = LinkedItem(handle);
  if (it == 0) return;
  ForgetLink(handle);
  Detach(it, handle);
}

}  // namespace hier
