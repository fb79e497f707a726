// The one export macro of libacp: every exported class, template instantiation and
// function carries it; everything else is hidden.
#pragma once

#if defined(__GNUC__)
#define ACP_EXPORT __attribute__((visibility("default")))
#else
#define ACP_EXPORT
#endif

// An exported function with C linkage; headers that C callers include use it too.
#ifdef __cplusplus
#define ACP_C_EXPORT extern "C" ACP_EXPORT
#else
#define ACP_C_EXPORT ACP_EXPORT
#endif
