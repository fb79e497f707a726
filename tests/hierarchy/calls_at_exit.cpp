// The engine may call the hierarchy while the program ends, after the library's
// own objects have been destroyed: here from the destructor of an object of
// another library that is set up before the hierarchy's library and so ends after
// it (late_caller.cpp, which knows the calls only as the pointers given to it).
// The calls then work as at any other time: the library's tables are never
// destroyed. Every build checks the answers; the sanitizer build also reports a
// table used after its destruction.

#include <cstdio>

#include "hierarchy/kxhier.h"
#include "platform/engine/vxstore.h"
#include "tests/hierarchy/late_caller.h"

namespace {

int64_t gTop = 0;

bool CallAtTheEnd() {
  int64_t header = 0, pos = 0, words = 4, sub = 0;
  DMS_ALLOCI(&words, &header, &pos);
  return header != 0 && kxHier_AddHier(gTop, "LATE", 0, &sub) == 0 && kxHier_AddBlk(sub, "B", 1, header) == 0 &&
         kxHier_Count(sub, 1, 1) == 1 && kxHier_RemoveItem(sub, "B", 1) == 0 && kxHier_Count(gTop, 1, 1) == 1 &&
         kxHier_DeleteHier(gTop) == 0;
}

}  // namespace

int main() {
  int64_t header = 0, pos = 0, words = 4;
  DMS_ALLOCI(&words, &header, &pos);
  if (kxHier_AddHier(0, "TOP", 0, &gTop) != 0 || header == 0 || kxHier_AddBlk(gTop, "A", 1, header) != 0) {
    std::fputs("calls_at_exit: the hierarchy could not be made\n", stderr);
    return 1;
  }
  acptest::CallWhenTheProgramEnds(CallAtTheEnd,
                                  "calls_at_exit: 6 calls at the program's end answered as at any other time");
  return 0;
}
