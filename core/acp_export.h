// The one export macro of libacp: every exported class, template instantiation and
// function carries it; everything else is hidden.
#pragma once

#if defined(__GNUC__)
#define ACP_EXPORT __attribute__((visibility("default")))
#else
#define ACP_EXPORT
#endif

#define ACP_C_EXPORT extern "C" ACP_EXPORT
