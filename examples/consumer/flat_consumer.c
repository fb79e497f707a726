/* A C user of the installed headers: the flat interface on the stand-in database (a
 * record, a value written and read back through an attribute address string, a keyed
 * array), then a program playing the engine: it builds a small hierarchy in the engine
 * heap, names the database in the file-names block, opens it through the hierarchy's
 * database link and finds a block's record by its block header; it calls two class
 * methods through their C wrappers. Every step of the flat interface, the hierarchy and
 * the link is checked; the program answers 1 when one failed. The pieces between
 * "readme:" lines are the README's hierarchy and class-method samples and the database
 * link page's (tests/readme/ checks that they are the same). */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "api/acp_wrappers.h"
#include "api/c/acp_c.h"
#include "hierarchy/kxhier.h"
#include "hierarchy/kxhier_ads.h"
#include "platform/com/com_init.h"
#include "platform/engine/vxstore.h"

#define DATABASE "consumer-c"
#define BLOCK_CLASS "9D89EB47-491E-46D2-972E-6F78C9F34042"
#define FLOWSHEET_CLASS "0C1B0347-8CDF-4384-9334-B8D0AFED0470"
#define TOP_FLOWSHEET "f*149049bb-db00-453c-9f0a-ce5f829dfa6a"            /* root record: its flowsheet */
#define BLOCKS "acf*17d557ee-0e3b-4f65-89cf-8988433f57bb"                 /* flowsheet: blocks by name */
#define SUB_FLOWSHEETS "acf*2a6bf3bc-c8a1-42b2-b1cb-b8deca24df04"         /* block: "Simulation" */
#define TEMPERATURE "r*0f3a7c1e-6d52-4b89-a1e4-3c9b7d2e5f10"
#define FRACTIONS "acr*6b8d2f41-c5a9-4e37-8d16-0f4b7a2e9c53"

static int failures = 0;

// readme: hierarchy
/* A step that failed is printed and counted; the program answers 1 when any did. */
static void Check(int ok, const char* what) {
  if (!ok) {
    printf("flat: %s: FAILED\n", what);
    ++failures;
  }
}

// readme: end

static int SameRecord(AcRecord* a, AcRecord* b) {
  return a && b && strcmp(AcGuid(a), AcGuid(b)) == 0;
}

int main(void) {
  CoInitialize(NULL);
  AcManager* manager = AcGetManager();
  AcTop* ui = manager ? AcMgrCreateDatabase(manager, DATABASE) : NULL;
  AcRelease(manager);
  if (!ui) {
    puts("flat: no database");
    return 1;
  }

  /* Values through attribute address strings. */
  AcRecord* block = AcTopCreateRecord(ui, BLOCK_CLASS);
  double t = 351.25, back = 0;
  AcSetVal(block, TEMPERATURE, &t);
  Check(AcGetValR(block, TEMPERATURE, &back) && back == 351.25, "temperature written and read back");
  const double x = 0.7;
  AcArrayAppend(block, FRACTIONS, "METHANE", &x);
  Check(AcArrayLength(block, FRACTIONS) == 1, "keyed array appended");

  /* The database as the link reads it: the root record's flowsheet holds the
   * hierarchy block SUB, whose own flowsheet holds the block B1. */
  AcRecord* root = AcTopTopRecord(ui);
  AcRecord* fs = AcTopCreateRecord(ui, FLOWSHEET_CLASS);
  AcRecord* subBlock = AcTopCreateRecord(ui, BLOCK_CLASS);
  AcRecord* subFs = AcTopCreateRecord(ui, FLOWSHEET_CLASS);
  AcSetVal(root, TOP_FLOWSHEET, fs);
  AcArrayAppend(fs, BLOCKS, "SUB", subBlock);
  AcArrayAppend(subBlock, SUB_FLOWSHEETS, "Simulation", subFs);
  AcArrayAppend(subFs, BLOCKS, "B1", block);
  Check(root && AcArrayLength(subFs, BLOCKS) == 1, "database flowsheets made");

  // readme: wrappers
  /* Class methods, called by their GUIDs: AcpFlowsheet::AddBlock, AcpBlock::GetInlet. */
  AcFlowsheetAddBlock(fs, block, "B1");
  AcRecord* inlet = AcBlockGetInlet(block, "IN", 1); /* a new handle, also when there is no inlet */
  const char* guid = AcGuid(inlet);                  /* "" when it names no record */
  const int hasInlet = guid != NULL && guid[0] != '\0';
  AcRelease(inlet);
  // readme: end
  Check(!hasInlet, "no inlet: the stand-in answers no record for GetInlet");

  /* The engine's hierarchy: the top container, a sub-container SUB and in it the
   * block B1, whose block header is a record of the engine heap. */
  // readme: hierarchy
  const int64_t top = kxHier_GetTopCntr();
  // readme: end
  const int64_t heapRecords = vxs_live_records();
  // readme: hierarchy
  int64_t sub = 0, words = 8, header = 0, index = 0, foundType = 0;
  Check(top != 0, "top container");
  /* Owner 0: SUB is a sub-plant, which the searches of the containers above it look into. */
  Check(kxHier_AddHier(top, "SUB", 0, &sub) == 0 && sub != 0, "sub-container SUB added");
  /* B1's header: a new 8-word record of the engine heap (its handle and position). */
  DMS_ALLOCI(&words, &header, &index);
  Check(header != 0, "block header allocated");
  /* Type 1: a unit-operation block (-1 names a container). */
  Check(kxHier_AddBlk(sub, "B1", 1, header) == 0, "block B1 added to SUB");
  Check(kxHier_FindItem(top, "SUB.B1", 1, &foundType) == header && foundType == 1, "SUB.B1 found by its path");
  Check(kxHier_FindItem(top, "B1", 1, &foundType) == header, "B1 found from the top by its name alone");
  // readme: end

  // readme: link
  /* The file-names block: the database's name, blank-padded to the field. */
  char* field = DMS_FNAMES + VXS_FNAMES_ADS_OFFSET;
  memset(field, ' ', VXS_FNAMES_ADS_LENGTH);
  memcpy(field, DATABASE, strlen(DATABASE));

  /* The link: open the database named there, find B1's record by its header. */
  const int64_t openFlag = 1;
  AcTop* linked = (AcTop*)(intptr_t)KXHIER_GETADSTOP(&openFlag);
  Check(linked != NULL, "KXHIER_GETADSTOP opened the database");
  AcRecord* found = (AcRecord*)(intptr_t)KXHIER_GETACHANDLE(&header);
  Check(SameRecord(found, block), "KXHIER_GETACHANDLE found B1's record");
  AcRelease(found);
  KXHIER_CLOSEADS();
  AcRelease(linked); /* the link forgets its top on closing; it is ours to release */
  // readme: end

  // readme: hierarchy

  /* Taken down from the inside out, the hierarchy leaves nothing in the heap. */
  Check(kxHier_RemoveItem(sub, "B1", 1) == 0 && kxHier_RemoveItem(top, "SUB", -1) == 0, "hierarchy emptied");
  DMS_ATFREE(&header);
  // readme: end
  Check(vxs_live_records() == heapRecords, "every heap record of the hierarchy freed");
  memset(field, 0, VXS_FNAMES_ADS_LENGTH);

  printf("flat: record %s, T %g, B1 found through the link: %s\n", AcGuid(block), back,
         failures ? "FAILED" : "ok");
  AcRelease(subFs);
  AcRelease(subBlock);
  AcRelease(fs);
  AcRelease(root);
  AcRelease(block);
  AcRelease(ui);
  CoUninitialize();
  return failures != 0;
}
