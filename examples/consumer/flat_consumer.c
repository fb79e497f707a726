/* A C user of the flat interface: a database on the stand-in, a record, a value
 * written and read back through an attribute address string, a keyed array. */
#include <stdint.h>
#include <stdio.h>

#include "api/c/acp_c.h"

extern int32_t CoInitialize(void* reserved);
extern void CoUninitialize(void);

int main(void) {
  CoInitialize(NULL);
  AcManager* manager = AcGetManager();
  AcTop* top = manager ? AcMgrCreateDatabase(manager, "consumer-c") : NULL;
  AcRelease(manager);
  if (!top) {
    puts("flat: no database");
    return 1;
  }
  AcRecord* block = AcTopCreateRecord(top, "9D89EB47-491E-46D2-972E-6F78C9F34042");
  double t = 351.25, back = 0;
  AcSetVal(block, "r*0f3a7c1e-6d52-4b89-a1e4-3c9b7d2e5f10", &t);
  int ok = AcGetValR(block, "r*0f3a7c1e-6d52-4b89-a1e4-3c9b7d2e5f10", &back) && back == 351.25;
  const double x = 0.7;
  AcArrayAppend(block, "acr*6b8d2f41-c5a9-4e37-8d16-0f4b7a2e9c53", "METHANE", &x);
  ok = ok && AcArrayLength(block, "acr*6b8d2f41-c5a9-4e37-8d16-0f4b7a2e9c53") == 1;
  printf("flat: record %s, T %g: %s\n", AcGuid(block), back, ok ? "ok" : "FAILED");
  AcRelease(block);
  AcRelease(top);
  CoUninitialize();
  return !ok;
}
