// A server for the class-table tests that registers nothing as it loads and serves
// comtest::ServedClass(COMTEST_ENTRY_SERVES) through its class-object entry alone. How
// the entry answers is set through ComtestEntryAnswer (one of the EntryAnswer values
// below, S_OK with its factory until set); ComtestEntryFactoryRefs tells the
// references its factory holds (1: only its own).

#include <unistd.h>

#include <atomic>
#include <stdexcept>

#include "platform/com/com.h"
#include "tests/platform/com/class_server.h"

namespace {

enum EntryAnswer { kFactory = 0, kThrowsStd = 1, kThrowsOther = 2, kFalseWithFactory = 3, kWaitsForCancellation = 4 };

std::atomic<int> g_answer{kFactory};
std::atomic<int> g_waiting{0};

// Counts its references, so that a test sees the one the entry handed out come back.
class Factory final : public IClassFactory {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    return comtest::FactoryInterface(this, riid, ppv);
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
  ULONG STDMETHODCALLTYPE Release() override { return --refs; }
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    auto* p = new comtest::Product;
    HRESULT hr = p->QueryInterface(riid, ppv);
    p->Release();
    return hr;
  }
  HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }

  std::atomic<ULONG> refs{1};  // its own, never given up: it lives as long as the process
};

Factory g_factory;

}  // namespace

extern "C" __attribute__((visibility("default"))) void ComtestEntryAnswer(int answer) { g_answer = answer; }
extern "C" __attribute__((visibility("default"))) unsigned long ComtestEntryFactoryRefs() { return g_factory.refs; }
extern "C" __attribute__((visibility("default"))) int ComtestEntryWaiting() { return g_waiting; }

extern "C" __attribute__((visibility("default"))) HRESULT ComServerGetClassObject(REFCLSID clsid, REFIID riid,
                                                                                   void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (clsid != comtest::ServedClass(COMTEST_ENTRY_SERVES)) return CLASS_E_CLASSNOTAVAILABLE;
  switch (g_answer.load()) {
    case kThrowsStd:
      throw std::runtime_error("comtest: this entry throws");
    case kThrowsOther:
      throw 7;  // no std::exception
    case kWaitsForCancellation:
      ++g_waiting;
      for (;;) usleep(1000);  // a cancellation point
    case kFalseWithFactory: {
      HRESULT hr = g_factory.QueryInterface(riid, ppv);
      return FAILED(hr) ? hr : S_FALSE;
    }
    default:
      return g_factory.QueryInterface(riid, ppv);
  }
}
