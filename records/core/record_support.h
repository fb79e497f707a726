// What every generated record header needs: the record core, the attribute members
// and the collection and reference member templates.
#pragma once

#include "collections/acp_array.h"
#include "collections/acp_reference.h"
#include "core/acp_base_record.h"
#include "core/acp_export.h"
#include "core/astring.h"
#include "core/members.h"
#include "core/tags.h"
#include "core/untyped_array.h"
