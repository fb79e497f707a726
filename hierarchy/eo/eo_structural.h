// A container's structural mark, as the calls out that take it record it.
// Internal to the EO synchronization; nothing here is exported.
#pragma once

#include <cstdint>

#include "hierarchy/hier_internal.h"
#include "hierarchy/hier_layout.h"

namespace hier_eo {

// The structural mark (kxBlkHdr_MarkAction's action 7: word 13 = 1, word 12 = 2)
// asks for the container's connections to be reprocessed. The calls out that take
// it (the reprocessing; a removal from the container's EO form, an edit or an
// addition step of its blocks and, for the top, the global objects' additions,
// after which no reprocessing goes out for it) take it as they go out: made just
// before the call, this clears word 13 and stamps word 12 current (1), so that a
// mark made while the call is out (from inside the sibling function) stands for
// the next call that takes it. When the call does not return (it raises, or the
// thread ends in it) the request was not sent: the words are given back as they
// were, unless the call wrote them since (a mark made during it stands). The
// container must be live when it is taken; nothing is written once it went.
class StructuralMarkTaken {
 public:
  // Both words are read and written through one lookup of the container.
  StructuralMarkTaken(int64_t cntr, const hier::HeldContainer& held) : cntr_(cntr), held_(held) {
    hier::View words(cntr);
    frameStatus_ = words[hier::cntr::kFrameStatus];
    reprocess_ = words[hier::cntr::kReprocess];
    words[hier::cntr::kReprocess] = 0;
    words[hier::cntr::kFrameStatus] = 1;
  }
  ~StructuralMarkTaken() {
    if (sent_ || !held_.Live()) return;
    hier::View words(cntr_);
    if (words[hier::cntr::kReprocess] != 0 || words[hier::cntr::kFrameStatus] != 1) return;
    words[hier::cntr::kReprocess] = reprocess_;
    words[hier::cntr::kFrameStatus] = frameStatus_;
  }
  StructuralMarkTaken(const StructuralMarkTaken&) = delete;
  StructuralMarkTaken& operator=(const StructuralMarkTaken&) = delete;
  // The call returned: the request went out with it.
  void Sent() { sent_ = true; }

 private:
  int64_t cntr_;
  const hier::HeldContainer& held_;
  int64_t frameStatus_, reprocess_;
  bool sent_ = false;
};

}  // namespace hier_eo
