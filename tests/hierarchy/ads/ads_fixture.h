// A database made by the user-interface side and the engine's hierarchy that
// mirrors it, for the tests of the database link:
//
//   hierarchy                     database (root record's flowsheet FS)
//   top                           FS
//     B1   block (type 1)           Blocks  B1, H1
//     S1   stream (type 15)         Streams S1
//     CTL  type 34                  type-34 items CTL
//     X8   type 8 (no record kind)
//     H1   container                H1's sub-flowsheets: "Simulation" -> FS2
//       B2 block                      FS2 Blocks B2
//       S2 stream                     FS2 Streams S2
//
// Each test starts with the link closed and the file name of database "case1" in
// the file-names block; TearDown closes the link, releases every top it handed
// out and every record handle of the set-up, and checks the heap and the counts.
#pragma once

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "tests/support/adb_fixture.h"
#include "api/c/acp_c.h"
#include "hierarchy/kxhier.h"
#include "hierarchy/kxhier_ads.h"
#include "platform/engine/eo_services.h"
#include "platform/engine/vxstore.h"

namespace adstest {

inline constexpr const char* kTopFlowsheet = "f*149049bb-db00-453c-9f0a-ce5f829dfa6a";
inline constexpr const char* kBlocks = "acf*17d557ee-0e3b-4f65-89cf-8988433f57bb";
inline constexpr const char* kStreams = "acf*74fd7dac-6707-4cc1-80de-36fadfa7800b";
inline constexpr const char* kType34 = "acf*fb9b9df0-1543-4ab6-b0c1-278f55795889";
inline constexpr const char* kSubFlowsheets = "acf*2a6bf3bc-c8a1-42b2-b1cb-b8deca24df04";
inline constexpr const char* kTimeProfile = "f*c82be252-df5e-4682-8a41-83b1c93fe22b";
inline constexpr const char* kTimeProfileClass = "09c3f461-c120-4167-8db2-51dbcf8f46ba";
inline constexpr const char* kFlowsheetClass = "0C1B0347-8CDF-4384-9334-B8D0AFED0470";
inline constexpr const char* kBlockClass = "9D89EB47-491E-46D2-972E-6F78C9F34042";
inline constexpr const char* kStreamClass = "AB7B1965-2243-4E5C-823B-248CA12113FC";
inline constexpr const char* kControllerClass = "41B71900-BAA0-46E2-B960-4A5231503D1B";
// Remote methods of the synchronizer and the root record.
inline constexpr const char* kGetSynchronizer = "0c6eba8b-f31b-45b7-8202-167c88e8869c";
inline constexpr const char* kSyncIn = "efb6e63e-d29b-4495-b056-baa7df249a1a";
inline constexpr const char* kSyncOut = "e57e37a3-efc3-4a66-aac3-f74c9357c693";
inline constexpr const char* kReadingOutput = "ce12e4e3-e63c-464e-9784-feadfc5e3bfa";
inline constexpr const char* kReadingSelectedOutput = "1f2873e9-1d09-4c88-b3c4-4c090d9c0784";

// Writes the database file name into the file-names block: the text, then blanks
// to the field's end (padded) or NULs (C style).
inline void SetFileName(const std::string& text, bool padded = true) {
  char* field = DMS_FNAMES + VXS_FNAMES_ADS_OFFSET;
  std::memset(field, padded ? ' ' : '\0', VXS_FNAMES_ADS_LENGTH);
  std::memcpy(field, text.data(), std::min<std::size_t>(text.size(), VXS_FNAMES_ADS_LENGTH));
}

class LinkTest : public acptest::AdbTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Opens the link (flag 1) and remembers the top for TearDown.
  AcTop* Open();
  // A record handle answered by the link, kept for TearDown; its GUID ("" for none).
  std::string Guid(int64_t handle);
  std::string Guid(AcRecord* handle) { return Guid(reinterpret_cast<int64_t>(handle)); }
  // A set-up record's GUID.
  std::string GuidOf(AcRecord* record) const { return AcGuid(record); }
  // A record of the set-up: made, kept, released in TearDown.
  AcRecord* Make(const char* classGuid);
  // Adds a block header of the type to a container.
  static int64_t Item(int64_t cntr, const char* name, int64_t type);

  AcTop* ui_ = nullptr;  // the user-interface side's top
  AcRecord* fs_ = nullptr;
  AcRecord* fs2_ = nullptr;
  AcRecord* b1_ = nullptr;
  AcRecord* b2_ = nullptr;
  AcRecord* s1_ = nullptr;
  AcRecord* s2_ = nullptr;
  AcRecord* ctl_ = nullptr;
  AcRecord* h1_ = nullptr;
  int64_t top_ = 0, hB1_ = 0, hS1_ = 0, hCTL_ = 0, hX8_ = 0, h1Cntr_ = 0, hB2_ = 0, hS2_ = 0;

 private:
  std::set<AcTop*> opened_;
  std::vector<void*> held_;
};

}  // namespace adstest
