/* The engine's C side of the session: the database link's lookups by block header,
 * values through the flat C interface, a class-method wrapper and the container's
 * time-profile record. Plain C over opaque handles; every handle released. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "api/acp_wrappers.h"
#include "api/c/acp_c.h"
#include "examples/session.h"
#include "hierarchy/kxhier_ads.h"

#define BLOCKS "acf*17d557ee-0e3b-4f65-89cf-8988433f57bb"
#define CONNECT_INLET "0a6fe07d-09e4-4602-bfac-278da5fcf2d6"

/* The record of a block or container, found through the link (a new handle). */
static AcRecord* RecordOf(int64_t header) { return (AcRecord*)(intptr_t)KXHIER_GETACHANDLE(&header); }

void EngineFindRecords(const SessionHierarchy* h) {
  struct {
    const char* what;
    int64_t header;
  } lookups[] = {{"HEATER", h->heater},
                 {"FEED", h->feed},
                 {"HOTFEED", h->hotfeed},
                 {"FC1", h->fc1},
                 {"C101 (its flowsheet)", h->c101},
                 {"C101.STAGE1", h->stages[0]}};
  int all = 1;
  for (size_t i = 0; i < sizeof lookups / sizeof lookups[0]; ++i) {
    AcRecord* r = RecordOf(lookups[i].header);
    printf("  %-22s %s\n", lookups[i].what, r ? AcGuid(r) : "(none)");
    all = all && r != NULL;
    AcRelease(r);
  }
  SessionCheck(all, "KXHIER_GETACHANDLE found every record");
  AcRecord* inside = RecordOf(h->c101);
  SessionCheck(AcArrayLength(inside, BLOCKS) == STAGES, "the column's flowsheet holds its 3 stages");
  AcRelease(inside);
}

void EngineValues(const SessionHierarchy* h) {
  AcRecord* fs = KXHIER_GetContainerFSCHandle(h->top);
  AcRecord* heater = RecordOf(h->heater);
  AcRecord* hotfeed = RecordOf(h->hotfeed);
  AcRecord* column = AcArrayValueAtRef(fs, BLOCKS, "C101"); /* the column block itself */
  double setT = 0, stages = 0, hotT = 0;
  SessionCheck(AcGetValR(heater, HEATER_OUTLET_T, &setT) && setT == 350.0, "HEATER set temperature 350 K read");
  SessionCheck(AcGetValR(column, COLUMN_STAGES, &stages) && stages == STAGES, "C101 number of stages 3 read");
  AcSetVal(hotfeed, STREAM_T, &setT);
  SessionCheck(AcGetValR(hotfeed, STREAM_T, &hotT) && hotT == setT, "HOTFEED temperature written");

  const int before = SessionDatabaseSaw(CONNECT_INLET);
  AcBlockConnectInlet(column, "F(IN)", hotfeed);
  SessionCheck(SessionDatabaseSaw(CONNECT_INLET) == before + 1, "AcBlockConnectInlet reached the database");

  AcRecord* profile = KXHIER_GetContainerTimeProfHandle(h->c101);
  AcRecord* again = KXHIER_GetContainerTimeProfHandle(h->c101);
  SessionCheck(profile && again && strcmp(AcGuid(profile), AcGuid(again)) == 0,
               "time-profile record of C101 made once, found after");
  AcRelease(profile);
  AcRelease(again);
  AcRelease(column);
  AcRelease(hotfeed);
  AcRelease(heater);
  AcRelease(fs);
}
