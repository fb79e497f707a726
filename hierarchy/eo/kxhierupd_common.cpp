// Shared helpers of the EO synchronization: item and container access, settings
// words, sibling-library lookup and names held in heap words.
#include <cstring>
#include <new>

#include "hierarchy/eo/eo_internal.h"
#include "hierarchy/hier_internal.h"
#include "hierarchy/kxhier.h"

namespace hier_eo {

int64_t ItemOf(int64_t blockHeader) {
  // An item that no container files any more (its container was emptied) takes
  // no part in the EO work.
  return hier::FiledItemOf(blockHeader);
}

int64_t FiledItem(const hier::HeldBlock& block) { return block.FiledItem(); }

bool IsCntr(int64_t handle) { return handle != 0 && hier::IsContainer(handle); }

int64_t Top() { return kxHier_GetTopCntr(); }

// Answers 0 both for a non-container and for a word k that lies outside the settings record, so a
// stored 0 reads the same as no word.
int64_t SettingsWord(int64_t cntr, int64_t k) {
  if (!IsCntr(cntr)) return 0;
  int64_t s = hier::Get(cntr, hier::cntr::kSettings);
  if (!hier::HasWords(s, k, 1)) return 0;
  return hier::Get(s, k);
}

// Unlike ModeHeld, this first needs kxHier_GetHierOffset to answer 0; on false, *mode keeps
// whatever the caller put there.
bool ProcModeOf(int64_t cntr, int64_t* mode) {
  int64_t intIndex = 0, realIndex = 0;
  if (!IsCntr(cntr) || kxHier_GetHierOffset(cntr, &intIndex, &realIndex) != 0) return false;
  *mode = SettingsWord(cntr, hier::settings::kProcMode);
  return true;
}

// Skips the offset lookup, so a container whose settings hold no mode word reads mode 0.
int64_t ModeHeld(int64_t cntr) { return SettingsWord(cntr, hier::settings::kProcMode); }

void* FindSiblingAddress(const char* library, const char* function) {
  int64_t handle = 0;
  int64_t address = 0;
  DMS_FINDCFUN(library, function, &handle, &address, static_cast<int64_t>(std::strlen(library)),
               static_cast<int64_t>(std::strlen(function)));
  // Throws only when no address came back and the handle is negative; address 0 with a
  // non-negative handle returns nullptr, which callers must check.
  if (address == 0 && handle < 0) throw CouldNotLook();
  return reinterpret_cast<void*>(address);
}

void NameFromWords(int64_t record, int64_t w, char out[9]) {
  out[0] = '\0';
  if (!hier::HasWords(record, w, 2)) return;
  int64_t words[2] = {hier::Get(record, w), hier::Get(record, w + 1)};
  int64_t nwords = 2;
  int64_t length = 0;
  char text[8];
  DMS_INT2CS(&nwords, words, &length, text, 8);
  // The length is clamped to 0..8 so that out[length] stays inside the 9-byte buffer; trailing
  // blanks are then trimmed.
  if (length < 0) length = 0;
  if (length > 8) length = 8;
  std::memcpy(out, text, static_cast<std::size_t>(length));
  out[length] = '\0';
  while (length > 0 && out[length - 1] == ' ') out[--length] = '\0';
}

void GlobalObjName(int64_t object, int64_t kind, char out[9]) {
  // Kinds 100 and 102 read the name at the word position held in word 4 or word 7; kind 101 and
  // every other kind get a fixed name.
  if (kind == 100)
    NameFromWords(object, hier::Has(object, 5) ? hier::Get(object, 4) : -1, out);
  else if (kind == 102)
    NameFromWords(object, hier::Has(object, 8) ? hier::Get(object, 7) : -1, out);
  else
    CopyText(out, 9, kind == 101 ? "$TRMPRIC" : "$GLBPARM");
}

}  // namespace hier_eo
