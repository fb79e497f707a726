// The links between block headers and their items, kept beside the heap's words
// so that a handle the heap gives the library is never taken for a block header.
#include <algorithm>
#include <climits>
#include <new>
#include <vector>

#include "hierarchy/hier_internal.h"

namespace hier {

namespace {

// By handle, what the handle is to the library: the item a linked block header
// was linked to (a value above 0), a record of the library's own (below 0), or
// neither (0). A back-link alone cannot tell a block header from a record of the
// library's own that took its handle after the engine freed it: several of those
// hold small integers in word 0 that can equal an item's handle. So the links are
// kept here too, and a handle the heap gives the library detaches its item at once
// (TakeHandle). Nor can the words of a record tell the engine's from the library's,
// so the library's own are noted here as well, from their allocation to their free;
// a handle is never both at once, as the heap gives one record at a time to it.
// Handles are below 2^31 and the table is as long as the highest handle noted,
// bounded as the heap's own per-handle tables are.
//
// An own record's entry holds its length in words (-1 - length, the integer part
// of a mixed record), kept through its resizes: a heap the engine starts afresh
// says nothing to the library, and an entry left over from the old heap then
// counts only for a record of just that length at that handle, until the heap
// gives the handle to the library or a collector grows the caller's list there.
// Never destroyed: the engine may call while the program ends, after the library's
// objects are gone.
std::vector<int32_t>& gLinks = *new std::vector<int32_t>();

int64_t LinkedItem(int64_t bh) {
  if (bh <= 0 || static_cast<uint64_t>(bh) >= gLinks.size()) return 0;
  int32_t v = gLinks[static_cast<std::size_t>(bh)];
  return v > 0 ? v : 0;
}

void ForgetLink(int64_t bh) {
  if (LinkedItem(bh) != 0) gLinks[static_cast<std::size_t>(bh)] = 0;
}

int32_t OwnEntry(int64_t words) {
  constexpr int64_t kLongest = INT32_MAX - 1;  // a longer record is noted as this long
  return static_cast<int32_t>(-1 - std::clamp<int64_t>(words, 0, kLongest));
}

// The entry of a handle noted as one of the library's own records; 0 for any other.
int32_t* OwnSlot(int64_t h) {
  if (h <= 0 || static_cast<uint64_t>(h) >= gLinks.size()) return nullptr;
  int32_t* v = &gLinks[static_cast<std::size_t>(h)];
  return *v < 0 ? v : nullptr;
}

}  // namespace

// Relinks(): each change of the header an item names.
uint64_t links::relinks = 0;

bool NoteOwn(int64_t handle, int64_t words) {
  if (handle <= 0 || handle > INT32_MAX) return true;  // names no record
  if (!CoverHandle(gLinks, handle)) return false;
  gLinks[static_cast<std::size_t>(handle)] = OwnEntry(words);
  return true;
}

void OwnResized(int64_t handle) {
  if (int32_t* v = OwnSlot(handle)) *v = OwnEntry(Len(handle));
}

void ForgetOwn(int64_t handle) {
  if (int32_t* v = OwnSlot(handle)) *v = 0;
}

bool OwnRecord(int64_t handle) {
  const int32_t* v = OwnSlot(handle);
  return v != nullptr && *v == OwnEntry(Len(handle));
}

namespace {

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
  if (iv[item::kType] >= 1 && iv[item::kType] <= kMaxType && iv[item::kBlkHdr] == bh) {
    iv[item::kBlkHdr] = 0;
    Relinked();
  }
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
  if (handle <= 0 || static_cast<uint64_t>(handle) >= gLinks.size()) return;
  // Whatever was noted of the handle was of a record that is gone: a link of a
  // header the engine freed, or a record of the library's own that a heap started
  // afresh dropped.
  int32_t& entry = gLinks[static_cast<std::size_t>(handle)];
  int32_t was = entry;
  entry = 0;
  if (was > 0) Detach(was, handle);
}

}  // namespace hier
