// The missing-value sentinels: the answer of every read of the record model when
// the stored value is absent, of another type, unreadable, or the proxy is unbound.
// A stored 99999999 or 1e38 reads the same as a missing value.
#pragma once

inline constexpr int AcpMissingInteger = 99999999;
inline constexpr double AcpMissingReal = 1e38;
