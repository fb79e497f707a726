// The sibling libraries found by the names the EO update asks for, in the folder of
// the library's own build, and an EO update of one block that reaches vxsync.
// With a library and a function named (eo_lookup vxsync smeo_updateblocks), only
// that function is looked up, in the folder VXSTORE_LIBRARY_PATH names, and the file
// it was found in is printed.
#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "hierarchy/kxhier.h"
#include "hierarchy/kxhierupd.h"
#include "platform/engine/eo_services.h"
#include "platform/engine/vxstore.h"

namespace {

int64_t Find(const char* library, const char* function) {
  int64_t handle = 0, address = 0;
  DMS_FINDCFUN(library, function, &handle, &address, static_cast<int64_t>(std::strlen(library)),
               static_cast<int64_t>(std::strlen(function)));
  return address;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3) {
    const int64_t address = Find(argv[1], argv[2]);
    Dl_info info{};
    if (address == 0 || dladdr(reinterpret_cast<void*>(address), &info) == 0) {
      std::fprintf(stderr, "eo_lookup: %s of %s not found in %s\n", argv[2], argv[1], vxeo_library_path());
      return 1;
    }
    std::printf("eo_lookup: %s of %s found in %s\n", argv[2], argv[1], info.dli_fname);
    return 0;
  }
  const char* const lookups[][2] = {{"vxsync", "smeo_updateblocks"}, {"vxmodel", "QMDGlobalDataBlks"},
                                    {"vxunits", "pdf_init_defuom_c"}, {"vxtwin", "CleanupCustomRxn"},
                                    {"vxsolve", "rtoevent_do_callback"}};
  int failures = 0, found = 0;
  for (const auto& l : lookups) {
    if (Find(l[0], l[1]) == 0) {
      std::fprintf(stderr, "eo_lookup: %s of %s not found in %s\n", l[1], l[0], vxeo_library_path());
      ++failures;
    } else {
      ++found;
    }
  }
  int64_t words = 8, header = 0, at = 0;
  DMS_ALLOCI(&words, &header, &at);
  ib0[at + 4] = 100;  // a unit operation's model code
  if (kxHier_AddBlk(kxHier_GetTopCntr(), "HEATER", 1, header) != 0) ++failures;
  kxBlkHdr_MarkAction(header, 2, 0);
  vxeo_set_recording(1);
  const int64_t result = kxHier_CntrEOUpdateMan(0, 0, 1, 1);
  const std::size_t added = vxeo::TraceOf("smeo_addvelmorablks").size();
  std::printf("eo_lookup: %d of 5 sibling libraries found; EO update %lld, %zu call(s) of vxsync's "
              "smeo_addvelmorablks\n",
              found, static_cast<long long>(result), added);
  return failures == 0 && result == 0 && added > 0 && kxBlkHdr_QueryEOState(header) == 3 ? 0 : 1;
}
