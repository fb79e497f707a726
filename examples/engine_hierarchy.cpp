// Plays the engine's side of the flowsheet hierarchy: builds containers, blocks and
// streams in the engine heap, finds them by name and dotted path, walks them flat
// and depth-first, renames, keeps the container stack and tears everything down.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "hierarchy/kxhier.h"
#include "platform/engine/vxstore.h"

namespace {

int failures = 0;

void Expect(bool ok, const char* what) {
  std::printf("  %-52s %s\n", what, ok ? "ok" : "FAILED");
  if (!ok) ++failures;
}

// A block header as the engine keeps it: a small heap record of its own.
int64_t NewHeader() {
  int64_t n = 8, h = 0, i = 0;
  DMS_ALLOCI(&n, &h, &i);
  return h;
}

int64_t AddItem(int64_t cntr, const char* name, int64_t type) {
  int64_t bh = NewHeader();
  int64_t code = kxHier_AddBlk(cntr, name, type, bh);
  if (code != 0) {
    std::printf("  adding %s answered %lld\n", name, static_cast<long long>(code));
    ++failures;
  }
  return bh;
}

// The dotted name of a walked entry: a container by its handle, an item by its header.
std::string_view Name(int64_t h, int64_t type, char (&buffer)[KXHIER_NAME_BUFFER]) {
  std::memset(buffer, 0, sizeof buffer);
  int64_t code = type == -1 ? kxHier_GetCntrName(h, buffer) : kxHier_GetName(0, h, buffer);
  if (code != 0) std::strcpy(buffer, "?");
  return buffer;
}

}  // namespace

extern "C" int PlayHierarchy(void) {
  enum : int64_t { kBlock = 1, kStream = 15, kContainer = -1 };
  std::printf("hierarchy:\n");
  const int64_t top = kxHier_GetTopCntr();
  Expect(top != 0, "top container made on first use");

  // The main flowsheet: a feed heater, a column and the streams between them.
  const int64_t heater = AddItem(top, "HEATER", kBlock);
  AddItem(top, "FEED", kStream);
  AddItem(top, "HOTFEED", kStream);
  int64_t area = 0;
  Expect(kxHier_AddHier(top, "AREA2", 0, &area) == 0, "sub-container AREA2 added");
  int64_t column = AddItem(area, "C101", kBlock);
  AddItem(area, "TOPS", kStream);
  AddItem(area, "BOTTOMS", kStream);

  // A find answers the item's block header (a container answers itself).
  int64_t found = 0;
  Expect(kxHier_FindItem(top, "AREA2.C101", kBlock, &found) == column && found == kBlock,
         "AREA2.C101 found by dotted path");
  Expect(kxHier_FindItem(top, "HEATER", kBlock, &found) == heater, "HEATER found by name");
  Expect(kxHier_FindItem(top, "AREA2", 0, &found) == area && found == kContainer,
         "AREA2 found as a container");
  Expect(kxHier_AddBlk(top, "HEATER", kBlock, NewHeader()) == 3,
         "a second HEATER refused (name in use)");
  Expect(kxBlkHdr_GetCntr(column) == area, "C101's header knows its container");
  Expect(kxHier_Count(top, kStream, 1) == 2 && kxHier_Count(top, kStream, 0) == 4,
         "2 streams in the top, 4 in all");

  std::printf("  depth-first walk:\n");
  HierRecIter* it = nullptr;
  char name[KXHIER_NAME_BUFFER];
  if (kxHier_BegRecNext(top, 0, 0, 1, &it) == 0) {
    int64_t parent = 0, item = 0, type = 0, depth = 0;
    while (kxHier_RecNextItem(top, &parent, &item, &type, &depth, &it))
      std::printf("    %*s%s (type %lld)\n", static_cast<int>(2 * depth), "",
                  Name(item, type, name).data(),
                  static_cast<long long>(type));
    kxHier_EndRecNext(top, &it);
  }

  Expect(kxHier_RenItem(area, "TOPS", kStream, "OVHD") == 0, "TOPS renamed OVHD");
  Expect(kxHier_FindItem(top, "AREA2.OVHD", kStream, &found) != 0, "AREA2.OVHD found");
  Expect(kxHier_CntrSetMode(area, 1) == 0 && kxHier_CntrGetMode(area) == 1,
         "AREA2 mode setting kept");

  kxHierStk_Push(top);
  kxHierStk_Push(area);
  Expect(kxHierStk_Peek() == area, "container stack: AREA2 on top");
  kxHierStk_Pop();
  Expect(kxHierStk_Pop() == top && kxHierStk_IsEmpty(), "container stack emptied");

  Expect(kxHier_RemoveItem(top, "AREA2", kContainer) == 7, "AREA2 not removed while it holds items");
  Expect(nbHier_RemoveAll(area) == 0 && kxHier_RemoveItem(top, "AREA2", kContainer) == 0,
         "AREA2 emptied, then removed");
  Expect(nbHier_RemoveAll(top) == 0 && kxHier_Count(top, 0, 0) == 0, "top container emptied");
  return failures;
}
