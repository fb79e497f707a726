// A small in-process server for the class-table tests, built once per served class:
// as it loads it registers the class whose first field is COMTEST_SERVED (the rest
// as comtest::ServedClass makes it), as an installed server registers its classes.
// Built without COMTEST_SERVED it registers nothing. ComtestServerLoads tells how many
// times its load-time code ran, ComtestServerRegistered what its registration answered.

#include <atomic>
#include <new>

#include "platform/com/com.h"
#include "tests/platform/com/class_server.h"

namespace {
std::atomic<int> g_loads{0};
HRESULT g_registered = E_UNEXPECTED;
}  // namespace

extern "C" __attribute__((visibility("default"))) int ComtestServerLoads() { return g_loads; }
extern "C" __attribute__((visibility("default"))) HRESULT ComtestServerRegistered() { return g_registered; }

#ifdef COMTEST_SERVED
namespace {

class Product final : public IUnknown {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid != IID_IUnknown) {
      *ppv = nullptr;
      return E_NOINTERFACE;
    }
    *ppv = this;
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }

 private:
  std::atomic<ULONG> refs_{1};
};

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
    auto* p = new (std::nothrow) Product;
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
    static Factory factory;
    DWORD cookie = 0;
    g_registered = CoRegisterClassObject(comtest::ServedClass(COMTEST_SERVED), &factory, CLSCTX_INPROC_SERVER,
                                         REGCLS_MULTIPLEUSE, &cookie);
  }
} g_registration;

}  // namespace
#endif
