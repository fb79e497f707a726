// The timing report. AcpStartBuiltin begins a measurement; AcpEndBuiltin writes
// the report file "<second><first><n>.txt", n counting the reports of the process
// from 0, and releases the measurement's sections.
#pragma once

#include "core/acp_export.h"

ACP_C_EXPORT void AcpStartBuiltin(char* first, char* second);
ACP_C_EXPORT void AcpEndBuiltin(void);
