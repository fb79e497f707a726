// EO actions and states: the type tables built on first use, the consistency
// check, pass selection of step lists, marking and classification.
#include <cstdio>
#include <cstdlib>

#include "api/fortran/af_internal.h"
#include "hierarchy/eo/eo_internal.h"
#include "hierarchy/kxhier.h"
#include "hierarchy/kxhierupd.h"

namespace hier_eo {

int64_t st_procmodesync[kModes] = {1, 1};

namespace {

TypeTables BuildTables() {
  kxHier_CheckPassOrder(st_procpass, kProcTypes, NUM_PROCPASS);
  TypeTables t{};
  for (int i = 0; i < kProcTypes; ++i) t.passByType[st_proctypes[i]] = st_procpass[i];
  // Types 1, 15 and 8 in both modes; 16, 30 and 37 in mode 0; 34 in mode 1.
  static constexpr int32_t kBoth[] = {1, 15, 8};
  static constexpr int32_t kModeZero[] = {16, 30, 37};
  static constexpr int32_t kModeOne[] = {34};
  for (int32_t type : kBoth) t.typeEnabled[type][0] = t.typeEnabled[type][1] = 1;
  for (int32_t type : kModeZero) t.typeEnabled[type][0] = 1;
  for (int32_t type : kModeOne) t.typeEnabled[type][1] = 1;
  return t;
}

// Removes a block (item: the item its header names) from the EO form and records
// it where it is sent (RemovalRecord): the block reads `after` (2 to be added
// again, 0 out of the form), its pending action cleared when clearPending, unless
// a mark wrote over them while the removal was out; when nothing went out (not in
// the EO form) it reads so all the same, while it is still the item noted. The
// sibling functions may renew the block (its item completed with a new header, or
// the same one again), remove it from the store, or move it (its header filed
// again, in another container or the same). Answers the header the caller goes on
// with: the one that names the item once the removal returned; when none does
// (detached) or the item is gone, the header given, unless the engine freed it (it
// names the item it was filed with again, if any); 0 otherwise. A block whose
// removal is under way already (a call out of it let this caller in) is left to
// it: nothing is sent, and 0.
int64_t DeleteFromEO(int64_t blockHeader, int64_t item, int64_t type, int64_t after, bool clearPending) {
  if (RemovalUnderWay::OfEntry(item)) return 0;
  const RemovalUnderWay removing(item);
  char name[KXHIER_EONAME_BUFFER];
  kxHier_UnclashBlkName(blockHeader, name);
  RemovalRecord record{ReadWords(item), after, clearPending};
  // Both known by their records, not their handles: the heap may hand the item's
  // handle to the block's new item meanwhile, or the header's to another record.
  const hier::HeldBlock block(blockHeader, item);
  const hier::HeapHold header(blockHeader);
  RemoveFromEO(hier::Get(item, hier::item::kCntr), name, type, item, &record);
  if (!record.recorded && block.ItemSame())
    WriteWords(item, Removed(record.before, ReadWords(item), after, clearPending));
  return HeaderToActOn(block, header.Freed());
}

// What classifying a block makes of it, worked out without writing anything: its
// step flags and, for an item (item non-zero), the EO state it is given with
// pending action 0; or, for a stream that the exclusion test puts out of the EO
// form, leavesEO (it is removed and given state 0, with no flags).
struct BlockClass {
  int32_t flags = 0;
  int64_t item = 0;
  int64_t state = 0;
  bool leavesEO = false;
  // The pending action stays: an exclusion waiting for the addition, or the try-later
  // action of an excluded block whose change was tried later (its inclusion asked).
  bool keepPending = false;
};

BlockClass ClassOf(int64_t blockHeader, int64_t manual, int64_t level) {
  BlockClass c;
  if (!hier::Has(blockHeader, 1) || hier::Get(blockHeader, hier::blkhdr::kItem) == 0) {
    c.flags = EOSTEP_ADD;
    return c;
  }
  int64_t item = ItemOf(blockHeader);
  if (item == 0) return c;  // a container or a header naming no item
  int64_t type = hier::Get(item, hier::item::kType);
  if (type == hier::kTypeStream && KXBLKHDR_EO_EXCLUDED(&blockHeader, &type) == 2) {
    c.item = item;
    c.leavesEO = true;
    return c;
  }

  int64_t pending = hier::Get(item, hier::item::kEOAction);
  int64_t state = hier::Get(item, hier::item::kEOState);
  if (!ValidPending(pending) || !ValidState(state)) return c;
  c.item = item;
  // An exclusion asked of a block the EO form does not hold: one waiting to be
  // added (2, 16) waits for the addition, the block classified as without it and
  // the exclusion pending for the update after the one that adds it; one parked
  // out of the form (1) has nothing to exclude, and the request is used up.
  if (pending == 4 && (state == 1 || state == 2 || state == 16)) {
    c.keepPending = state != 1;
    pending = 0;
  }
  int32_t r = 0;
  bool stop = false;
  if (pending == 4) {
    r = st_flagsexclude[state];
    stop = true;
  } else if (pending == 5) {
    r = st_flagseoonly[state];
  }
  const int32_t next = st_eostate[state][pending];
  c.state = next;
  c.flags = r;
  if (next == 12 || stop) return c;
  // An excluded block whose inclusion or change was tried later (7 to 10 with
  // pending action 1) is parked excluded with its inclusion still asked (8,
  // pending 1): a manual update includes it, and it then reads parked in the EO
  // form (4), its change not made, as a block in the form whose change was tried
  // later reads. One excluded by an exclusion (13) is parked with nothing asked.
  if (next == 8 && AsksInclusion({state, pending})) c.keepPending = true;

  if (level > 0) {
    if (manual != 0) {
      if (next <= 2 || (next >= 7 && next <= 13)) r |= st_flagsman[next];
      if (c.keepPending && AsksInclusion({next, pending})) r |= EOSTEP_INCLUDE;
    } else if ((next >= 3 && next <= 6) || next == 14 || next == 15) {
      r |= st_flagsauto[next];
    }
  }
  if (level == 2 && r != EOSTEP_ADD && r != EOSTEP_STATUS) {
    if (next == 16) {
      c.state = 2;
      c.flags = EOSTEP_STATUS;
      return c;
    }
    r |= st_flagslevel2[next];
  }
  c.flags = r;
  return c;
}

// Stamps a container as needing a structural update and a reprocessing of its
// connections.
void StampStructural(int64_t cntr) {
  if (!IsCntr(cntr)) return;
  hier::Set(cntr, hier::cntr::kReprocess, 1);
  hier::Set(cntr, hier::cntr::kFrameStatus, 2);
}

}  // namespace

const TypeTables& Tables() {
  static const TypeTables tables = BuildTables();
  return tables;
}

int32_t PassOfType(int64_t type) {
  return type >= 0 && type < kTypeSlots ? Tables().passByType[type] : 0;
}

int64_t PassInsertPosition(int64_t type, int64_t count, const int32_t* types) {
  int32_t pass = PassOfType(type);
  int64_t at = 0;
  for (int64_t i = 0; i < count; ++i)
    if (PassOfType(types[i]) <= pass) at = i + 1;
  return at;
}

bool IsProcType(int64_t type) {
  for (int32_t t : st_proctypes)
    if (t == type) return true;
  return false;
}

bool UpdateWouldWork(int64_t blockHeader, int64_t type, int64_t mode, int64_t manual, int64_t level) {
  const BlockClass c = ClassOf(blockHeader, manual, level);
  if (c.leavesEO) return true;
  return c.flags != 0 && mode >= 0 && mode < kModes && st_procmodesync[mode] != 0 && type >= 0 &&
         type < kTypeSlots && Tables().typeEnabled[type][mode] != 0;
}

}  // namespace hier_eo

using namespace hier_eo;

extern "C" {

void kxHier_CheckPassOrder(const int32_t* pass, int64_t count, int64_t numPass) {
  if (pass != nullptr && count >= 0 && count <= 1 << 20 &&
      ProcPassConsistent(pass, static_cast<int>(count), static_cast<int>(numPass)))
    return;
  std::fputs("st_proctypes, st_procpass, or NUM_PROCPASS in kxhierupd are inconsistent\n", stderr);
  std::exit(1);
}

void kxHier_CheckProcTables(void) { (void)Tables(); }

int64_t kxHier_SelectPass(int64_t pass, int64_t mode, int64_t count, const int32_t* types,
                          int64_t* first, int64_t* end) {
  int64_t f = -1;
  int64_t e = -1;
  if (types != nullptr && mode >= 0 && mode < kModes && st_procmodesync[mode] != 0) {
    const TypeTables& t = Tables();
    for (int64_t i = 0; i < count; ++i) {
      int32_t type = types[i];
      if (type < 0 || type >= kTypeSlots) continue;
      if (t.passByType[type] != pass || t.typeEnabled[type][mode] == 0) continue;
      if (f < 0) f = i;
      e = i + 1;
    }
  }
  if (first != nullptr) *first = f;
  if (end != nullptr) *end = e;
  return f < 0 ? 0 : e - f;
}

void kxHier_InsertByPass(int32_t item, int32_t type, int64_t* count, int32_t* items,
                         int32_t* types) {
  if (count == nullptr || items == nullptr || types == nullptr || *count < 0) return;
  const int64_t at = PassInsertPosition(type, *count, types);
  for (int64_t i = *count; i > at; --i) {
    items[i] = items[i - 1];
    types[i] = types[i - 1];
  }
  items[at] = item;
  types[at] = type;
  *count += 1;
}

void kxGlb_setProcModeEOSync(int64_t mode, int64_t flag) {
  if (mode >= 0 && mode < kModes) st_procmodesync[mode] = flag;
}

int64_t kxBlkHdr_MarkAction(int64_t blockHeader, int64_t action, int64_t update) {
  if (!hier::Has(blockHeader, 1)) return 1;
  int64_t mark = hier::Get(blockHeader, hier::blkhdr::kItem);
  if (mark == 0) return 1;
  if (action < 0 || action > kMaxMarkAction) return 9;

  if (mark == -1) {
    if (!IsCntr(blockHeader)) return 0;
    // Action 5 removes a sub-container from its parent's EO form by its EO name;
    // the top container has no parent and nothing to leave.
    int64_t parent = kxBlkHdr_GetCntr(blockHeader);
    if (action == 5 && IsCntr(parent)) {
      // A removal of it under way (a call out of it let this caller in) sends it.
      if (RemovalUnderWay::OfEntry(blockHeader)) return 11;
      const RemovalUnderWay removing(blockHeader);
      char name[KXHIER_SHORT_NAME_BUFFER];
      kxBlkHdr_GetName(blockHeader, name);
      char eoName[KXHIER_EONAME_BUFFER];
      EONameOf(parent, name, hier::kTypeContainer, eoName);
      const hier::HeldContainer held(parent);
      int64_t frame = kxHier_CntrGetFrame(parent);
      auto blkfind = FindSibling<smeo_blkfind_fn>("vxsync", "smeo_blkfind");
      if (blkfind != nullptr && blkfind(frame, eoName) != 0 && held.Live())
        kxHier_EODeleteBlk(parent, eoName, -1, -1);
    } else if (action == 7) {
      StampStructural(blockHeader);
    }
    return 0;
  }

  int64_t item = ItemOf(blockHeader);
  if (item == 0) return 1;
  int64_t type = hier::Get(item, hier::item::kType);
  switch (action) {
    case 1:
    case 2: {
      if (action == 1 && type != hier::kTypeStream) break;
      int64_t excluded = KXBLKHDR_EO_EXCLUDED(&blockHeader, &type);
      if (excluded == 2) {
        if (type == hier::kTypeStream) DeleteFromEO(blockHeader, item, type, 0, true);
        return 1;
      }
      if (excluded == 1) return 1;
      break;
    }
    case 5:
      // Beyond 2: removed from the EO form when the form holds it, or may hold it
      // once its addition out returns (the removal stands over the addition's
      // answer; once one went out during that addition, the block is out of the
      // form), or holds it while another step call carries it; read 2 in any case.
      if (hier::Get(item, hier::item::kEOState) > 2 || StepInFlight::Adding(item) || StepInFlight::Holds(item)) {
        if (RemovalUnderWay::OfEntry(item)) return 11;
        // The mark goes on with the block once the removal returned, through the
        // header that names its item then (the engine may have renewed it), or
        // with the one the header given names (it moved the block meanwhile).
        blockHeader = DeleteFromEO(blockHeader, item, type, 2, false);
        item = blockHeader != 0 ? ItemOf(blockHeader) : 0;
        if (item == 0) return 1;
      }
      break;
    case 6:
      WriteWords(item, {0, 0});
      return 0;
    case 7:
      StampStructural(hier::Get(item, hier::item::kCntr));
      return 0;
    case 8:
      WriteWords(item, {16, hier::Get(item, hier::item::kEOAction)});
      return 0;
    default:
      break;
  }

  int64_t pending = hier::Get(item, hier::item::kEOAction);
  if (!ValidPending(pending)) return 0;
  int32_t next = st_markaction[action][pending];
  if (next == pending) return 0;
  // A mark writes what is asked: the pending action alone.
  hier::Set(item, hier::item::kEOAction, next);
  if (update == 0) return 0;
  int32_t one = 1;
  return kxHier_EOUpdate(hier::Get(item, hier::item::kCntr), blockHeader, 0, 0, 0, &one);
}

int64_t KXBLKHDR_MARKACTION_F(const int64_t* blockHeader, const int64_t* action,
                              const int64_t* update) {
  return AfGuard(int64_t{1}, [&] { return kxBlkHdr_MarkAction(*blockHeader, *action, *update); });
}

int32_t kxBlkHdr_EOStepFlags(int64_t blockHeader, int64_t manual, int64_t level) {
  const BlockClass c = ClassOf(blockHeader, manual, level);
  if (c.leavesEO) {
    DeleteFromEO(blockHeader, c.item, hier::kTypeStream, 0, false);
    return 0;
  }
  if (c.item != 0)
    WriteWords(c.item, {c.state, c.keepPending ? hier::Get(c.item, hier::item::kEOAction) : 0});
  return c.flags;
}

}  // extern "C"
