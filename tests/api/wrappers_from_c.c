/* The wrapper header compiled as C: a few wrappers called from a C caller. */
#include <string.h>

#include "api/acp_wrappers.h"

/* Calls a text, a flag, a record and an integer wrapper on record and answers
 * the number of answers that were not what a C caller expects. */
int WrappersFromC(AcRecord* record) {
  char buffer[8];
  int wrong = 0;
  memset(buffer, '#', sizeof buffer);
  if (AcBaseObjectType(NULL, buffer, (int)sizeof buffer) != 0 || buffer[0] != '#') ++wrong;
  if (AcBaseCanCastTo(NULL, "AcpBlock")) ++wrong;
  if (AcBlockGetInlet(NULL, "IN", 1) != NULL) ++wrong;
  if (AcBaseNumberOfVariables(record) != 99999999) ++wrong;
  AcFlowsheetAddBlock(record, NULL, "B1");
  return wrong;
}
