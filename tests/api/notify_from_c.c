/* A notification callback as a C program writes it: it reads the texts of every
 * notification of its batch and then releases the batch. C cannot catch an
 * exception, so an accessor that raises ends the callback where it stands. */
#include <stdatomic.h>

#include "api/c/acp_c.h"

static atomic_int started;  /* batches the callback began */
static atomic_int finished; /* batches it read to the end and released */

void NotifyFromC(AcNotificationHolder* batch) {
  atomic_fetch_add(&started, 1);
  int n = AcNotifcationCount(batch);
  for (int k = 0; k < n; ++k) {
    AcChangeTagAt(batch, k);
    AcChangeVariableAt(batch, k);
    AcChangeVariableGuidAt(batch, k);
    AcChangeDescriptionAt(batch, k);
  }
  AcRelease(batch);
  atomic_fetch_add(&finished, 1);
}

int NotifyFromCStarted(void) { return atomic_load(&started); }
int NotifyFromCFinished(void) { return atomic_load(&finished); }
void NotifyFromCReset(void) {
  atomic_store(&started, 0);
  atomic_store(&finished, 0);
}

/* A callback that releases record handles once its batch tells of the awaited
 * change of their record: the handle the changing call was given (and another
 * handle on the same record, when armed with one), released while that call
 * lasts. */
#include <string.h>

static AcRecord* doomed[2];
static const char* awaited;
static atomic_int doomedReleased;

void ReleaseOnChange(AcNotificationHolder* batch) {
  int n = AcNotifcationCount(batch);
  for (int k = 0; k < n; ++k) {
    const char* description = AcChangeDescriptionAt(batch, k);
    if (!description || !awaited || strcmp(description, awaited) != 0) continue;
    for (int d = 0; d < 2; ++d) {
      if (!doomed[d]) continue;
      AcRelease(doomed[d]);
      doomed[d] = NULL;
      atomic_fetch_add(&doomedReleased, 1);
    }
  }
  AcRelease(batch);
}

void ReleaseOnChangeArm(AcRecord* record, AcRecord* other, const char* description) {
  doomed[0] = record;
  doomed[1] = other;
  awaited = description;
  atomic_store(&doomedReleased, 0);
}

int ReleaseOnChangeReleased(void) { return atomic_load(&doomedReleased); }
