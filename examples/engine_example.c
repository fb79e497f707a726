/* Plays the calculation engine: opens a database on the in-memory stand-in through
 * the flat C interface, creates records, writes and reads values of every kind,
 * fills and reads a keyed array, links two records and releases every handle; then
 * builds, searches, walks and tears down a flowsheet hierarchy in the engine heap.
 *
 *   engine_example [database-name]
 */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "api/c/acp_c.h"

/* COM start and end for the calling thread, from the platform's COM library (the
 * engine does this itself; the C interface never does). */
extern int32_t CoInitialize(void* reserved);
extern void CoUninitialize(void);

/* A block record class and a few attribute GUIDs of the example. */
#define BLOCK_CLASS "9D89EB47-491E-46D2-972E-6F78C9F34042"
#define TEMPERATURE "r*0f3a7c1e-6d52-4b89-a1e4-3c9b7d2e5f10"
#define STAGES "i*8e21b4d7-93c6-4f0a-b58e-1d7f2a6c9e34"
#define ACTIVE "b*c47e9a13-2b8d-4e65-9f01-6a3d5c8b7e22"
#define LABEL "c*2d6f8b4a-71e3-4c9d-8a25-9e0b3f6d1c47"
#define FEED "f*a93c5e71-4d2b-48f6-b7e0-5c1a9d3f2b68"
/* A keyed array: text IDs (component names), real values (mole fractions). */
#define FRACTIONS "acr*6b8d2f41-c5a9-4e37-8d16-0f4b7a2e9c53"

static int failures = 0;

/* engine_hierarchy.cpp: builds, searches, walks and tears down a hierarchy;
 * answers the number of failed checks. */
int PlayHierarchy(void);

static void expect(int ok, const char* what) {
  printf("  %-52s %s\n", what, ok ? "ok" : "FAILED");
  if (!ok) ++failures;
}

int main(int argc, char** argv) {
  const char* name = argc > 1 ? argv[1] : "example";
  CoInitialize(NULL);

  AcManager* manager = AcGetManager();
  if (!manager) {
    fprintf(stderr, "the database manager cannot be created\n");
    return 1;
  }
  AcTop* top = AcMgrCreateDatabase(manager, name);
  AcRelease(manager); /* the top handle stays usable */
  if (!top) {
    fprintf(stderr, "database %s cannot be created\n", name);
    return 1;
  }
  printf("opened database \"%s\"\n", AcTopConnectionString(top));

  AcRecord* root = AcTopTopRecord(top);
  printf("root record %s\n", AcGuid(root));

  AcRecord* column = AcTopCreateRecord(top, BLOCK_CLASS);
  AcRecord* feed = AcTopCreateRecord(top, BLOCK_CLASS);
  printf("created block %s\n", AcGuid(column));
  printf("created block %s\n", AcGuid(feed));

  printf("values:\n");
  double t = 351.25;
  int stages = 24;
  bool active = true;
  AcSetVal(column, TEMPERATURE, &t);
  AcSetVal(column, STAGES, &stages);
  AcSetVal(column, ACTIVE, &active);
  AcSetVal(column, LABEL, "C-101 main column");
  AcSetVal(column, FEED, feed);

  double t2 = 0;
  int stages2 = 0;
  bool active2 = false;
  char label[64];
  expect(AcGetValR(column, TEMPERATURE, &t2) && t2 == 351.25, "temperature 351.25 read back");
  expect(AcGetValI(column, STAGES, &stages2) && stages2 == 24, "24 stages read back");
  expect(AcGetValB(column, ACTIVE, &active2) && active2, "active flag read back");
  int n = AcGetValC(column, LABEL, label, sizeof label);
  expect(n == 17 && strcmp(label, "C-101 main column") == 0, "label read back");
  char shortLabel[6];
  n = AcGetValC(column, LABEL, shortLabel, sizeof shortLabel);
  printf("  label in a 6-byte buffer: \"%s\" (%d characters; full length %d)\n", shortLabel, n,
         AcGetValC(column, LABEL, NULL, 0));
  AcRecord* linked = AcGetValRef(column, FEED);
  expect(linked && strcmp(AcGuid(linked), AcGuid(feed)) == 0, "feed reference read back");
  AcRelease(linked);
  expect(!AcGetValI(column, TEMPERATURE, &stages2), "temperature is not an integer");
  AcSetVal(column, TEMPERATURE, NULL); /* an empty value: the attribute is missing */
  expect(!AcGetValR(column, TEMPERATURE, &t2), "temperature cleared");

  printf("keyed array (component -> mole fraction):\n");
  const char* names[] = {"METHANE", "ETHANE", "PROPANE"};
  const double fractions[] = {0.70, 0.20, 0.10};
  for (int i = 0; i < 3; ++i) AcArrayAppend(column, FRACTIONS, names[i], &fractions[i]);
  int length = AcArrayLength(column, FRACTIONS);
  expect(length == 3, "three elements");
  for (int i = 0; i < length; ++i) {
    char id[32];
    double x = 0;
    AcArrayIDAtLocationC(column, FRACTIONS, i, id, sizeof id);
    AcArrayValueAtLocationR(column, FRACTIONS, i, &x);
    printf("  [%d] %-8s %.2f\n", i, id, x);
  }
  double ethane = 0;
  expect(AcArrayValueAtR(column, FRACTIONS, "ETHANE", &ethane) && ethane == 0.20, "ETHANE found by ID");
  expect(AcArrayFindID(column, FRACTIONS, "PROPANE") == 2, "PROPANE at location 2");
  double propane = 0.15;
  AcArraySetValueAt(column, FRACTIONS, "PROPANE", &propane);
  AcArrayRemoveAt(column, FRACTIONS, "METHANE");
  expect(AcArrayLength(column, FRACTIONS) == 2, "METHANE removed");
  expect(AcArrayFindID(column, FRACTIONS, "METHANE") == -1, "METHANE no longer found");
  AcArrayClear(column, FRACTIONS, 1);
  expect(AcArrayLength(column, FRACTIONS) == 0, "array cleared");

  AcDelete(feed);
  expect(AcGetValRef(column, FEED) == NULL, "reference to the deleted feed reads as none");
  AcRelease(feed);
  AcRelease(column);
  AcRelease(root);
  AcRelease(top);
  CoUninitialize();

  /* The engine's hierarchy of containers, blocks and streams in its own heap. */
  failures += PlayHierarchy();

  if (failures) {
    printf("%d check(s) failed\n", failures);
    return 1;
  }
  printf("done: every handle released, the hierarchy emptied\n");
  return 0;
}
