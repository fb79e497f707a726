// The record object model core in one include: the record proxy and manager
// factory, shared text and AString, the sentinels and conversions, the attribute
// members, the untyped array and the collection-method table, the tag types and
// change notifications.
#pragma once

#include "core/acp_base_record.h"
#include "core/acp_export.h"
#include "platform/adb_api/adb_interfaces.h"
#include "core/array_methods.h"
#include "core/astring.h"
#include "core/members.h"
#include "core/notify.h"
#include "core/shared_text.h"
#include "core/tags.h"
#include "core/timing.h"
#include "core/untyped_array.h"
#include "core/values.h"
