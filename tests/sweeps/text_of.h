// A string's text as a sweep reads it back: without the library's own allocations,
// which a sweep may be refusing.
#pragma once

#include <string>

#include "core/astring.h"
#include "platform/com/com.h"

namespace sweeptest {

inline std::string TextOf(const AString& s) { return s.WValue() ? ComNarrowFromWide(s.WValue()) : ""; }

}  // namespace sweeptest
