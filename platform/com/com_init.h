/* COM start and stop for the calling thread, as C and C++ callers declare them.
 *
 * The flat C interface never starts COM: a C program calls CoInitialize on each
 * thread that uses the library before its first call and CoUninitialize after its
 * last, as many times as it started. platform/com/com.h, the C++ subset, includes
 * this header. */
#ifndef ACP_PLATFORM_COM_COM_INIT_H
#define ACP_PLATFORM_COM_COM_INIT_H

#include <stdint.h>

#if defined(__GNUC__)
#define COM_API __attribute__((visibility("default")))
#else
#define COM_API
#endif

typedef int32_t HRESULT;
typedef uint32_t DWORD;

#define SUCCEEDED(hr) (((HRESULT)(hr)) >= 0)
#define FAILED(hr) (((HRESULT)(hr)) < 0)
#define S_OK ((HRESULT)0)
#define S_FALSE ((HRESULT)1)
/* The thread was started in the other threading mode. */
#define RPC_E_CHANGED_MODE ((HRESULT)0x80010106L)

#define COINIT_APARTMENTTHREADED 0x2
#define COINIT_MULTITHREADED 0x0

#ifdef __cplusplus
extern "C" {
#endif

/* Starts COM on the calling thread, apartment-threaded. S_OK the first time,
 * S_FALSE when the thread had already started it (stop it as often as it was
 * started), RPC_E_CHANGED_MODE when it runs in the other mode; reserved must be
 * null. */
COM_API HRESULT CoInitialize(void* reserved);
/* As CoInitialize, in the mode given by flags (a COINIT_ value). */
COM_API HRESULT CoInitializeEx(void* reserved, DWORD flags);
/* Undoes one successful start on the calling thread. */
COM_API void CoUninitialize(void);

#ifdef __cplusplus
}
#endif

#endif /* ACP_PLATFORM_COM_COM_INIT_H */
