// What the Fortran driver of the database link needs besides the link itself: a
// database made by the user-interface side, the engine's hierarchy that mirrors it,
// the file-names block, and checks against the set-up's records and counts.
//
//   top: B1 (block), S1 (stream), H1 (container holding B2)
//   database "case1": root -> FS; FS blocks B1, H1; FS streams S1;
//                     H1 "Simulation" -> FS2; FS2 blocks B2
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "api/c/acp_c.h"
#include "hierarchy/kxhier.h"
#include "hierarchy/kxhier_ads.h"
#include "platform/adb/adb_control.h"
#include "platform/com/com.h"
#include "platform/engine/vxstore.h"

namespace {

constexpr const char* kBlocks = "acf*17d557ee-0e3b-4f65-89cf-8988433f57bb";
constexpr const char* kStreams = "acf*74fd7dac-6707-4cc1-80de-36fadfa7800b";
constexpr const char* kSub = "acf*2a6bf3bc-c8a1-42b2-b1cb-b8deca24df04";

AcTop* g_ui = nullptr;
std::vector<AcRecord*> g_records;  // FS, B1, S1, H1, FS2, B2 in this order (1-based "which")
adbtest::Counts g_before;

AcRecord* Make(const char* cls) {
  AcRecord* r = AcTopCreateRecord(g_ui, cls);
  g_records.push_back(r);
  return r;
}

int64_t Header(int64_t cntr, const char* name, int64_t type) {
  int64_t n = 8, h = 0, i = 0;
  DMS_ALLOCI(&n, &h, &i);
  kxHier_AddBlk(cntr, name, type, h);
  return h;
}

}  // namespace

extern "C" {

// Makes the database and the hierarchy; the headers of B1, S1, H1 and B2 out.
void ads_setup(int64_t* b1, int64_t* s1, int64_t* h1, int64_t* b2) {
  CoInitialize(nullptr);
  AcRelease(AcGetManager());  // the process keeps its manager from the first call on
  g_before = adbtest::LiveCounts();
  AcManager* manager = AcGetManager();
  g_ui = AcMgrCreateDatabase(manager, "case1");
  AcRelease(manager);
  AcRecord* fs = Make("0C1B0347-8CDF-4384-9334-B8D0AFED0470");
  AcRecord* rb1 = Make("9D89EB47-491E-46D2-972E-6F78C9F34042");
  AcRecord* rs1 = Make("AB7B1965-2243-4E5C-823B-248CA12113FC");
  AcRecord* rh1 = Make("9D89EB47-491E-46D2-972E-6F78C9F34042");
  AcRecord* fs2 = Make("0C1B0347-8CDF-4384-9334-B8D0AFED0470");
  AcRecord* rb2 = Make("9D89EB47-491E-46D2-972E-6F78C9F34042");
  AcRecord* root = AcTopTopRecord(g_ui);
  AcSetVal(root, "f*149049bb-db00-453c-9f0a-ce5f829dfa6a", fs);
  AcRelease(root);
  AcArrayAppend(fs, kBlocks, "B1", rb1);
  AcArrayAppend(fs, kBlocks, "H1", rh1);
  AcArrayAppend(fs, kStreams, "S1", rs1);
  AcArrayAppend(rh1, kSub, "Simulation", fs2);
  AcArrayAppend(fs2, kBlocks, "B2", rb2);

  int64_t top = kxHier_GetTopCntr();
  *b1 = Header(top, "B1", 1);
  *s1 = Header(top, "S1", 15);
  kxHier_AddHier(top, "H1", 0, h1);
  *b2 = Header(*h1, "B2", 1);
}

// Writes the database file name (length characters) blank-padded into the block.
void ads_set_file_name(const char* name, size_t length) {
  char* field = DMS_FNAMES + VXS_FNAMES_ADS_OFFSET;
  std::memset(field, ' ', VXS_FNAMES_ADS_LENGTH);
  std::memcpy(field, name, length < VXS_FNAMES_ADS_LENGTH ? length : VXS_FNAMES_ADS_LENGTH);
}

// The user-interface side's top handle, and its records by number.
int64_t ads_ui_top() { return reinterpret_cast<int64_t>(g_ui); }
int64_t ads_record(int32_t which) {
  return which >= 1 && which <= static_cast<int32_t>(g_records.size())
             ? reinterpret_cast<int64_t>(g_records[static_cast<size_t>(which - 1)])
             : 0;
}

// 1 when the handle's record is the set-up record of that number (0 for none).
int32_t ads_same(int64_t handle, int32_t which) {
  auto* h = reinterpret_cast<AcRecord*>(handle);
  if (which == 0) return h == nullptr;
  const char* guid = h ? AcGuid(h) : nullptr;
  return guid && std::strcmp(guid, AcGuid(reinterpret_cast<AcRecord*>(ads_record(which)))) == 0;
}

// How many times the synchronizer synced in, out, and was shut down.
void ads_sync_counts(int32_t* in, int32_t* out, int32_t* down) {
  adbtest::DatabaseInfo info = adbtest::Database("case1");
  *in = info.syncIns;
  *out = info.syncOuts;
  *down = info.shutDowns;
}

// A record's text and real array values under a key (NUL-terminated arguments).
int32_t ads_text_at(int64_t owner, const char* address, const char* key, char* text, size_t length) {
  std::vector<char> buffer(length + 1);
  int n =
      AcArrayValueAtC(reinterpret_cast<AcRecord*>(owner), address, key, buffer.data(), static_cast<int>(length + 1));
  std::memset(text, ' ', length);
  std::memcpy(text, buffer.data(), static_cast<size_t>(n));
  return n;
}
double ads_real_at(int64_t owner, const char* address, const char* key) {
  double v = -1;
  AcArrayValueAtR(reinterpret_cast<AcRecord*>(owner), address, key, &v);
  return v;
}
int32_t ads_length(int64_t owner, const char* address) {
  return AcArrayLength(reinterpret_cast<AcRecord*>(owner), address);
}

// Releases the set-up's handles; 1 when the database's records and tops are back
// to the counts before the set-up.
int32_t ads_finish() {
  for (AcRecord* r : g_records) AcRelease(r);
  AcRelease(g_ui);
  adbtest::Counts now = adbtest::LiveCounts();
  bool ok = now.records.references == g_before.records.references && now.tops.objects == g_before.tops.objects &&
            now.managers.references == g_before.managers.references;
  CoUninitialize();
  return ok;
}

}  // extern "C"
