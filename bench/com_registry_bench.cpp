// The COM subset's class registry at 10^3 and 3 * 10^4 registrations: each case
// registers n class objects, creates one object of each class and revokes them all,
// the earliest first (the last in its class's order). Three patterns of ids: a class
// each, one class for all, and a class each whose two halves cancel in a weak hash.
// Every case reports its time per registration; it should stay flat as the registry
// grows. At the end the program prints, for each pattern (BM_Registry/0 a class
// each, /1 one class, /2 halves cancelling), the time per registration at 3 * 10^4
// relative to 10^3 (a cost that grew with the count made it about 40).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/size_report.h"
#include "platform/com/com.h"
#include "platform/com/com_init.h"

namespace {

const CLSID kBase = {0xB0B0B0B0, 0x0003, 0x0004, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}};

enum Ids { kOneEach, kOneClass, kCrafted };

CLSID IdOf(Ids ids, int64_t k) {
  CLSID c = kBase;
  if (ids == kOneEach) c.Data1 = static_cast<uint32_t>(k);
  if (ids == kCrafted) {
    // The first 8 bytes are the last 8 times the 64-bit golden ratio.
    uint64_t low = static_cast<uint64_t>(k) + 1;
    uint64_t high = low * 0x9E3779B97F4A7C15ull;
    c.Data1 = static_cast<uint32_t>(high >> 32);
    c.Data2 = static_cast<uint16_t>(high >> 16);
    c.Data3 = static_cast<uint16_t>(high);
    std::memcpy(c.Data4, &low, sizeof low);
  }
  return c;
}

// A factory whose objects are itself: creating costs a reference, no allocation.
class Factory final : public IClassFactory {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown || riid == IID_IClassFactory) {
      *ppv = static_cast<IClassFactory*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override { return --refs_; }
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
    if (outer) return CLASS_E_NOAGGREGATION;
    return QueryInterface(riid, ppv);
  }
  HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }

 private:
  std::atomic<ULONG> refs_{1};
};

// range(0) registrations, range(1) the pattern of ids.
void BM_Registry(benchmark::State& state) {
  const int64_t n = state.range(0);
  const Ids ids = static_cast<Ids>(state.range(1));
  Factory factory;
  std::vector<CLSID> clsids;
  for (int64_t k = 0; k < n; ++k) clsids.push_back(IdOf(ids, k));
  std::vector<DWORD> cookies(static_cast<size_t>(n));
  for (auto _ : state) {
    for (int64_t k = 0; k < n; ++k) {
      if (CoRegisterClassObject(clsids[k], &factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookies[k]) != S_OK)
        state.SkipWithError("a registration was refused");
    }
    for (int64_t k = 0; k < n; ++k) {
      void* p = nullptr;
      if (CoCreateInstance(clsids[k], nullptr, CLSCTX_ALL, IID_IUnknown, &p) == S_OK)
        static_cast<IUnknown*>(p)->Release();
    }
    for (int64_t k = 0; k < n; ++k) CoRevokeClassObject(cookies[k]);
  }
  size_report::PerItem(state, n);
}

void Sizes(benchmark::internal::Benchmark* b) {
  for (int64_t ids : {kOneEach, kOneClass, kCrafted})
    for (int64_t n : {1000, 30000}) b->Args({n, ids});
  b->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_Registry)->Apply(Sizes);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (FAILED(CoInitialize(nullptr))) return 1;
  size_report::Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  CoUninitialize();
  return 0;
}
