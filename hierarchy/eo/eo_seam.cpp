// The EO calls of the hierarchy store: a new container fetches its EO frame, and
// an entry about to leave the store leaves the EO form first.
#include <new>

#include "hierarchy/eo/eo_internal.h"
#include "hierarchy/eo_seam.h"
#include "hierarchy/kxhierupd.h"

namespace hier_eo {

int64_t FetchFrame(int64_t cntr) {
  // A lookup that could not be made leaves the frame unfetched, its words as the
  // container was made: the frame is looked up again at its next use.
  try {
    return kxHier_CntrGetFrame(cntr);
  } catch (const CouldNotLook&) {
    return 0;
  }
}

// The entry leaves the EO form under its EO name (with its type prefix when its
// name clashes), formed while it is still filed.
// Once its removal went out, a block reads out of the EO form, so that one the
// store keeps after all (a later call of the removal raised) is not taken for one
// the form holds: 2, to be added again, when its state asked a change of the form,
// else 0.
int64_t DeleteItem(int64_t cntr, const char* name, int64_t type, int64_t item) {
  const RemovalUnderWay removing(item);
  char eoName[KXHIER_EONAME_BUFFER];
  EONameOf(cntr, name, type, eoName);
  const bool block = type != hier::kTypeContainer && hier::Has(item, hier::item::kWords);
  const EOWords before = block ? ReadWords(item) : EOWords{0, 0};
  RemovalRecord record{before, AsksChange(before.state) ? 2 : 0, false};
  return RemoveFromEO(cntr, eoName, type, type == hier::kTypeContainer ? -1 : item, block ? &record : nullptr);
}

bool BeingRemoved(int64_t entry) { return RemovalUnderWay::OfEntry(entry); }

}  // namespace hier_eo
