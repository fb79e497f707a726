// Container frames, EO names, removal of blocks from the EO form and the reset of
// the synchronization.

#include "api/fortran/af_internal.h"
#include "hierarchy/eo/eo_internal.h"
#include "hierarchy/eo/eo_structural.h"
#include "hierarchy/hier_internal.h"
#include "hierarchy/kxhier.h"
#include "hierarchy/kxhierupd.h"
#include "platform/thread_cancel.h"

namespace hier_eo {
namespace {

const char* TypePrefix(int64_t type) {
  switch (type) {
    case -1: return "HIER_";
    case 8: return "FORT_";
    case 15: return "STR_";
    case 16: return "DESN_";
    case 17: return "CNST_";
    case 30: return "MSMT_";
    default: return "";
  }
}

// True when the container or any container above it has ports. Nothing is
// allocated: the removal of a block whose edit answered 14 asks it while its
// step records outcomes. A parent chain that loops ends once a second walker,
// going up at half the pace, is met: every container on the loop was asked by then.
bool PortsAbove(int64_t cntr) {
  int64_t behind = cntr;
  bool move = false;
  for (int64_t c = cntr; IsCntr(c);) {
    if (SettingsWord(c, setting::kPorts) != 0) return true;
    c = hier::Get(c, hier::cntr::kParent);
    if (move) behind = hier::Get(behind, hier::cntr::kParent);
    move = !move;
    if (c == behind) return false;
  }
  return false;
}

int64_t NameFound(int64_t cntr, const char* name, int64_t type) {
  int64_t found = 0;
  kxHier_FindImmItem(cntr, name, type, &found);
  return found;
}

// The reset of one container's own blocks and flags: mode 0 takes the EO states
// back and clears the EO library's flags, mode 1 clears the port flags only.
void ResetContainer(int64_t cntr, int64_t mode) {
  if (mode != 0 && mode != 1) return;
  for (int32_t procType : st_proctypes) {
    int64_t t = procType;
    ForEachHeader(cntr, t, [&](int64_t out) {
      int64_t item = ItemOf(out);
      if (item == 0) return;
      if (mode == 0) {
        int64_t state = hier::Get(item, hier::item::kEOState);
        if (ValidState(state)) hier::Set(item, hier::item::kEOState, st_resetstate[state]);
      }
      if (t == 1 || t == 30) {
        if (mode == 0)
          KXHIER_CLEARFLAGS(&out, &t);
        else
          KXHIER_CLEARPORTFLAGS(&out, &t);
      }
    });
  }
  int64_t containerKind = -1;
  if (mode == 0)
    KXHIER_CLEARFLAGS(&cntr, &containerKind);
  else
    KXHIER_CLEARPORTFLAGS(&cntr, &containerKind);
}

}  // namespace

bool DeleteByName(smeo_deleteblks_fn deleteBlocks, int64_t frame, const char* name) {
  if (deleteBlocks == nullptr) return false;
  // The message-buffer mark is given back however the removal ends (the sibling
  // raises, or the thread is cancelled in it): giving it back is the engine's own
  // bookkeeping, made with the thread's cancellation held off all the same.
  struct Mark {
    int64_t mark = DMS_MBUFG();
    Mark() = default;
    Mark(const Mark&) = delete;
    Mark& operator=(const Mark&) = delete;
    ~Mark() {
      acp_thread::HoldCancellation hold;
      DMS_MBUFR(&mark);
    }
  } mark;
  const char* names[1] = {name};
  deleteBlocks(frame, 1, names);
  return true;
}

bool CntrEOName(int64_t cntr, char* out) {
  out[0] = '\0';
  if (nbHier_GetName(0, cntr, out) == 0) return true;
  out[0] = '\0';
  return false;
}

void EONameOf(int64_t cntr, const char* name, int64_t type, char* out) {
  const char* prefix = "";
  // A unit-operation block's name never takes a prefix: nothing is looked up for it.
  if (name[0] != '\0' && type != hier::kTypeBlock && IsCntr(cntr)) {
    int64_t first = NameFound(cntr, name, 0);
    if (first != 0 && first != type) {
      int count = 0;
      for (int32_t t : st_proctypes)
        if (NameFound(cntr, name, t) != 0) ++count;
      if (count > 1) prefix = TypePrefix(type);
    }
  }
  CopyText(out, KXHIER_EONAME_BUFFER, prefix);
  AppendText(out, KXHIER_EONAME_BUFFER, name);
}

}  // namespace hier_eo

using namespace hier_eo;

extern "C" {

// ---- frames ---------------------------------------------------------------------------

int64_t kxHier_CntrGetFrame(int64_t cntr) {
  if (!IsCntr(cntr)) return 0;
  if (hier::Get(cntr, hier::cntr::kFrameExplicit) == -1) {
    if (hier::Get(cntr, hier::cntr::kFrameStatus) == 0) hier::Set(cntr, hier::cntr::kFrameStatus, 1);
    return hier::Get(cntr, hier::cntr::kFrame);
  }
  if (DMS_INQ_IRNCLS() != 1) return 0;
  auto getFrame = FindSibling<smeo_get_cntrframe_fn>("vxsync", "smeo_get_cntrframe");
  hier::HeldContainer held(cntr);
  int64_t frame = getFrame != nullptr ? getFrame(static_cast<int32_t>(cntr), 0) : 0;
  if (!held.Live()) return frame;
  hier::Set(cntr, hier::cntr::kFrame, frame);
  int64_t status = hier::Get(cntr, hier::cntr::kFrameStatus);
  hier::Set(cntr, hier::cntr::kFrameStatus, frame == 0 ? 0 : status == 0 ? 1 : status);
  return frame;
}

int64_t KXHIER_CNTRGETFRAME_F(const int64_t* cntr) {
  return AfGuard(int64_t{0}, [&] { return kxHier_CntrGetFrame(*cntr); });
}

void kxHier_CntrSetFrame(int64_t cntr, int64_t frame) {
  if (!IsCntr(cntr)) return;
  hier::Set(cntr, hier::cntr::kFrame, frame);
  int64_t status = hier::Get(cntr, hier::cntr::kFrameStatus);
  hier::Set(cntr, hier::cntr::kFrameStatus, frame == 0 ? 0 : status == 0 ? 1 : status);
  hier::Set(cntr, hier::cntr::kFrameExplicit, -1);
}

void KXHIER_CNTRSETFRAME_F(const int64_t* cntr, const int64_t* frame) {
  kxHier_CntrSetFrame(*cntr, *frame);
}

int64_t kxHier_FrameGetCntr(int64_t frame) {
  int64_t top = Top();
  if (kxHier_CntrGetFrame(top) == frame) return top;
  // The containers below the top, each before its sub-containers; the last one
  // that holds the frame is the answer. Memory that runs out raises: it is never
  // taken for a frame that no container holds.
  int64_t found = 0;
  WalkContainers<Nothing>(
      top,
      [&](int64_t c, const Nothing* outer) -> std::optional<Nothing> {
        if (outer != nullptr && kxHier_CntrGetFrame(c) == frame) found = c;
        return Nothing{};
      },
      [](int64_t, Nothing&, Nothing*) {});
  return found;
}

// ---- EO names -------------------------------------------------------------------------

int64_t kxHier_UnclashBlkName(int64_t blockHeader, char* out) {
  if (out == nullptr) return 0;
  char name[KXHIER_SHORT_NAME_BUFFER];
  // A block's name, container and type, as kxBlkHdr_GetName, kxBlkHdr_GetCntr and
  // kxBlkHdr_GetType answer them, read through one lookup of its item.
  if (const int64_t item = hier::ItemOf(blockHeader); item > 0) {
    const hier::View words(item);
    hier::ReadName(words, name);
    const int64_t cntr = words[hier::item::kCntr], type = words[hier::item::kType];
    EONameOf(cntr, name, type, out);
    return 0;
  }
  kxBlkHdr_GetName(blockHeader, name);
  EONameOf(kxBlkHdr_GetCntr(blockHeader), name, kxBlkHdr_GetType(blockHeader), out);
  return 0;
}

int64_t kxHier_UnclashStreamName(int64_t blockHeader, char* out) {
  return kxHier_UnclashBlkName(blockHeader, out);
}

int64_t kxHier_UnclashRelBlkName(int64_t base, int64_t blockHeader, char* out) {
  if (out == nullptr) return 0;
  if (base == 0) base = Top();
  out[0] = '\0';
  int64_t cntr = kxBlkHdr_GetCntr(blockHeader);
  if (cntr != 0 && cntr != base) {
    char dotted[KXHIER_NAME_BUFFER];
    dotted[0] = '\0';
    // A container too deep (or a chain that never reaches base) has no name: its
    // code is answered rather than a name without its path.
    if (int64_t code = nbHier_GetName(base, cntr, dotted); code != 0) return code;
    CopyText(out, KXHIER_RELEONAME_BUFFER, dotted);
    AppendText(out, KXHIER_RELEONAME_BUFFER, ".");
  }
  char eoName[KXHIER_EONAME_BUFFER];
  kxHier_UnclashBlkName(blockHeader, eoName);
  AppendText(out, KXHIER_RELEONAME_BUFFER, eoName);
  return 0;
}

int64_t kxHier_UnclashRelStreamName(int64_t base, int64_t blockHeader, char* out) {
  return kxHier_UnclashRelBlkName(base, blockHeader, out);
}

int64_t kxHier_UnclashGlobalObjName(char* out, int64_t object, int64_t kind) {
  if (kind < 100 || kind > 103) return -1;
  if (out == nullptr) return 0;
  char name[9];
  GlobalObjName(object, kind, name);
  bool found = name[0] != '\0' && NameFound(Top(), name, 0) != 0;
  CopyText(out, KXHIER_EONAME_BUFFER, found && kind == 100 ? "RXN_" : "");
  AppendText(out, KXHIER_EONAME_BUFFER, name);
  return 0;
}

}  // extern "C"

// ---- removal from the EO form ---------------------------------------------------------

namespace hier_eo {

int64_t RemoveFromEO(int64_t cntr, const char* name, int64_t type, int64_t item, RemovalRecord* record) {
  if (type != -1) {
    if (!IsProcType(type) || !hier::Has(item, hier::item::kWords)) return 0;
    // In the EO form or excluded, or with its addition out (the form holds it once
    // the addition returns) and not removed during it, or carried by another step
    // call with no removal of it out since (the form holds it, whatever the engine
    // said meanwhile); not a block the engine said the form does not hold (16).
    // The calls out know the block by its item, whatever header names it.
    const Held held = HeldBy(hier::Get(item, hier::item::kEOState));
    if (held != Held::kIn && held != Held::kExcluded && !StepInFlight::Adding(item) && !StepInFlight::Holds(item))
      return 0;
  }
  if (cntr == 0) cntr = Top();
  if (!IsCntr(cntr)) return 0;
  // The sibling functions called below may delete the container: what they
  // leave is read and stamped only while it is still the container given.
  hier::HeldContainer held(cntr);
  // A unit-operation block with a header is cleaned up after its removal (an entry
  // of a type other than -1 got this far as an item record).
  const hier::HeldBlock block(type == hier::kTypeBlock ? hier::HeaderOf(item) : 0);
  // Every sibling function the removal may call is looked up before the first
  // call goes out (the frame's own among them): no lookup comes between the
  // removal and what records it (the container's stamp here, the item's state or
  // its leaving the store in the caller). One that is missing is skipped.
  const bool connections = PortsAbove(cntr) || hier::Get(cntr, hier::cntr::kReprocess) == 1;
  const auto unapply = connections ? FindSibling<smeo_conn_unapply_fn>("vxsync", "smeo_conn_unapply") : nullptr;
  const auto reapply = unapply != nullptr ? FindSibling<smeo_conn_reapply_fn>("vxsync", "smeo_conn_reapply") : nullptr;
  const auto deleteBlocks = FindSibling<smeo_deleteblks_fn>("vxsync", "smeo_deleteblks");
  const auto cleanup = deleteBlocks != nullptr && block.Live()
                           ? FindSibling<CleanupCustomRxn_fn>("vxtwin", "CleanupCustomRxn")
                           : nullptr;
  // The item, which the removal records, and by which it tells the step calls out
  // that carry the block, while it is still the record noted: the engine may free
  // the header meanwhile, and a new block take its handle.
  const hier::NotedRecord noted(record != nullptr || type != -1 ? item : 0);
  // The clean-up goes to the header that names the block's item once the removal
  // returned (the engine may have renewed the block meanwhile); when none does
  // (the block detached, or gone from the store), to the header it had as the
  // removal began, whatever the calls out did to the block (removed it, emptied or
  // deleted its container), unless the engine freed that header: it is held, so
  // that its handle names no other record meanwhile.
  const hier::HeapHold cleanupHeader(cleanup != nullptr ? block.Header() : 0);
  int64_t frame = kxHier_CntrGetFrame(cntr);

  int32_t unapplied = 0;
  if (held.Live() && unapply != nullptr) {
    int32_t one = 1;
    unapply(frame, &unapplied, 0, &one);
    // A container deleted meanwhile took the entry with it: nothing more goes out
    // under its frame.
    if (!held.Live()) return 0;
  }
  // The removal takes the container's structural mark as it goes out: a mark made
  // while it or the clean-up after it is out stands for a later update.
  std::optional<StructuralMarkTaken> taken;
  if (deleteBlocks != nullptr && held.Live()) taken.emplace(cntr, held);
  const bool sent = DeleteByName(deleteBlocks, frame, name != nullptr ? name : "");
  if (sent && taken) taken->Sent();
  // Recorded where it went out (a missing function is skipped as if it returned),
  // before the calls after it, which may raise.
  if (record != nullptr && noted.Same()) {
    WriteWords(item, Removed(record->before, ReadWords(item), record->after, record->clearPending));
    record->recorded = true;
  }
  if (type != -1 && noted.Same()) StepInFlight::NoteRemoved(item);
  if (const int64_t to = sent && cleanup != nullptr ? HeaderToActOn(block, cleanupHeader.Freed()) : 0; to != 0)
    cleanup(static_cast<int32_t>(to));
  if (unapplied != 0 && reapply != nullptr && held.Live()) reapply(frame, &unapplied);
  return 0;
}

}  // namespace hier_eo

extern "C" {

int64_t kxHier_EODeleteBlk(int64_t cntr, const char* name, int64_t type, int64_t item) {
  return RemoveFromEO(cntr, name, type, item, nullptr);
}

// ---- reset ----------------------------------------------------------------------------

void kxHier_ResetSync(int64_t cntr, int64_t mode) {
  kxGlb_resetEO();
  if (cntr == 0) cntr = Top();
  if (!IsCntr(cntr)) return;
  // Sub-containers first; the global objects are reset again on the way into
  // each of them, as every container's reset begins with them.
  WalkContainers<Nothing>(
      cntr,
      [](int64_t c, const Nothing* outer) -> std::optional<Nothing> {
        if (outer != nullptr) kxGlb_resetEO();
        return IsCntr(c) ? std::optional<Nothing>(Nothing{}) : std::nullopt;
      },
      [mode](int64_t c, Nothing&, Nothing*) { ResetContainer(c, mode); });
}

void KXHIER_RESETSYNC_F(const int64_t* cntr, const int64_t* mode) {
  AfGuard([&] { kxHier_ResetSync(*cntr, *mode); });
}

}  // extern "C"
