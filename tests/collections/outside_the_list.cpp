// Must not compile: a pair or a referenced class that collections/instantiations.list
// does not hold (the collection tests compile this file and expect the refusal).
#include "collections/acp_array.h"
#include "collections/acp_reference.h"
#include "records/flowsheet/flowsheet.h"

#if defined(OUTSIDE_REFERENCE)
AcpReference<AcpTopRecord> outside;
#else
AcpArray<double, int> outside;
#endif
