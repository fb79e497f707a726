// A small in-process server for the class-table tests, built once per served class:
// as it loads it registers the class whose first field is COMTEST_SERVED (the rest
// as comtest::ServedClass makes it), as an installed server registers its classes.
// Built without COMTEST_SERVED it registers nothing. ComtestServerLoads tells how many
// times its load-time code ran, ComtestServerRegistered what its registration answered.
//
// Built with COMTEST_ASKS=n as well, its load-time code first creates
// comtest::ServedClass(n) (ComtestServerAsked gives the answer), then writes one byte to
// the file descriptor that COMTEST_LOADING_FD names (when set) and waits 300 ms before it
// registers its own class: a load that re-enters the class tables (a server asking for
// its own class, or two servers each asking for the other's) and stays in progress long
// enough for another thread to ask meanwhile.

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <new>
#include <thread>

#include "platform/com/com.h"
#include "tests/platform/com/class_server.h"

namespace {
std::atomic<int> g_loads{0};
HRESULT g_registered = E_UNEXPECTED;
HRESULT g_asked = E_UNEXPECTED;
}  // namespace

extern "C" __attribute__((visibility("default"))) int ComtestServerLoads() { return g_loads; }
extern "C" __attribute__((visibility("default"))) HRESULT ComtestServerRegistered() { return g_registered; }
extern "C" __attribute__((visibility("default"))) HRESULT ComtestServerAsked() { return g_asked; }

#ifdef COMTEST_SERVED
namespace {

// Lives as long as the process: the registry keeps it.
class Factory final : public IClassFactory {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid != IID_IUnknown && riid != IID_IClassFactory) {
      *ppv = nullptr;
      return E_NOINTERFACE;
    }
    *ppv = static_cast<IClassFactory*>(this);
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
    if (outer) return CLASS_E_NOAGGREGATION;
    auto* p = new (std::nothrow) comtest::Product;
    if (!p) {
      *ppv = nullptr;
      return E_OUTOFMEMORY;
    }
    HRESULT hr = p->QueryInterface(riid, ppv);
    p->Release();
    return hr;
  }
  HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }
};

struct Registration {
  Registration() {
    ++g_loads;
#ifdef COMTEST_ASKS
    Ask();
#endif
    static Factory factory;
    DWORD cookie = 0;
    g_registered = CoRegisterClassObject(comtest::ServedClass(COMTEST_SERVED), &factory, CLSCTX_INPROC_SERVER,
                                         REGCLS_MULTIPLEUSE, &cookie);
  }
#ifdef COMTEST_ASKS
  static void Ask() {
    HRESULT init = CoInitialize(nullptr);
    void* p = nullptr;
    g_asked = CoCreateInstance(comtest::ServedClass(COMTEST_ASKS), nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &p);
    if (p) static_cast<IUnknown*>(p)->Release();
    if (SUCCEEDED(init)) CoUninitialize();
    if (const char* fd = getenv("COMTEST_LOADING_FD")) {
      char loading = 'L';
      if (write(atoi(fd), &loading, 1) != 1) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
  }
#endif
} g_registration;

}  // namespace
#endif
