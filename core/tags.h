// Empty tag types of the record model.
#pragma once

#include "core/acp_export.h"

// The key type of collections whose elements have no ID; it travels as VT_EMPTY.
class ACP_EXPORT AcpNoId {
 public:
  AcpNoId() = default;
  AcpNoId(const AcpNoId&) = default;
  AcpNoId& operator=(const AcpNoId&) = default;
  AcpNoId& operator=(AcpNoId&&) = default;
};

// Stands for the absent record: assigning it to a record reference clears the reference.
class ACP_EXPORT AcpNullRecord {};
