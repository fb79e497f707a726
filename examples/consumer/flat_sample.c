/* The flat C interface on the stand-in database: a new database, a block record, a
 * temperature written and read back through its attribute address string, a keyed
 * array and a text. Answers 0 when every value came back; says why when it stops
 * before. */
#include <stdbool.h>
#include <stdio.h>

#include "api/c/acp_c.h"
#include "platform/com/com_init.h"

#define BLOCK_CLASS "9D89EB47-491E-46D2-972E-6F78C9F34042"
#define TEMPERATURE "r*0f3a7c1e-6d52-4b89-a1e4-3c9b7d2e5f10" /* type letter, '*', attribute GUID */
#define FRACTIONS "acr*6b8d2f41-c5a9-4e37-8d16-0f4b7a2e9c53"  /* keyed array: text IDs, real values */
#define LABEL "c*2d6f8b4a-71e3-4c9d-8a25-9e0b3f6d1c47"

/* Says why the program stops; the exit status. */
static int stop(const char* why) {
  fprintf(stderr, "flat_sample: %s\n", why);
  return 1;
}

int main(void) {
  if (FAILED(CoInitialize(NULL))) return stop("COM did not start"); /* the C interface never starts COM */
  AcManager* mgr = AcGetManager();                /* null when no library serves the database class */
  if (!mgr) return stop("no database: no loaded library serves its class and no class table names one that does");
  AcTop* top = AcMgrCreateDatabase(mgr, "case1"); /* a new database of that name; a refusal raises */
  AcRelease(mgr);                                 /* the top handle stays usable */
  if (!top) return stop("the database \"case1\" was not created");

  AcRecord* block = AcTopCreateRecord(top, BLOCK_CLASS);
  double t = 351.25;
  AcSetVal(block, TEMPERATURE, &t);
  t = 0;
  bool ok = AcGetValR(block, TEMPERATURE, &t) && t == 351.25;
  const double x = 0.70;
  AcArrayAppend(block, FRACTIONS, "METHANE", &x);
  ok = ok && AcArrayLength(block, FRACTIONS) == 1;
  AcSetVal(block, LABEL, "heater");
  char label[64];
  int n = AcGetValC(block, LABEL, label, sizeof label); /* characters copied, NUL added */
  ok = ok && n == 6;
  printf("T = %g, label \"%s\": %s\n", t, n > 0 ? label : "", ok ? "ok" : "FAILED");

  AcRelease(block);                               /* handles are released in any order */
  AcRelease(top);
  CoUninitialize();
  return ok ? 0 : 1;
}
