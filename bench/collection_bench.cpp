// Keyed-collection operations against the record core's call by path on the stand-in
// database, as ratios within one run.
//
// ValueAt and Append of an AcpArray<AString, double> are set against
// AcpBaseRecord::CallMethodPath given the same path and arguments packed by hand, as
// any caller of the protocol packs them on every call (the attribute GUID, the method
// GUID and the ID as new BSTRs, the value as VT_R8), with the answer cleared: what the
// template adds is its frame. The same calls straight on IAdbRecord, with the path
// and argument arrays built per call, are shown beside them. The Append cases clear
// the collection every 4096 calls, outside the timing, in both loops alike. The
// stand-in database runs as a program gets it, recording nothing. The ratios are
// timed with the two cases interleaved (ratio_report.h): read them, not ratios of
// the times printed above them.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "bench/ratio_report.h"
#include "collections/acp_array.h"
#include "core/array_methods.h"

namespace {

constexpr const char* kClass = "C0C0C0C0-1111-4222-8333-444455556666";
constexpr const char* kAttr = "c0000000-0000-4000-8000-000000000001";
constexpr int kClearEvery = 4096;

struct Bench {
  IAdbManager* manager = nullptr;
  IAdbTop* top = nullptr;
  AcpBaseRecord* owner = nullptr;
  AcpArray<AString, double> array;
  AString key{"METHANE"};

  Bench() {
    CoInitialize(nullptr);
    manager = AcpFactory::Manager();
    if (!manager) Fail("no database manager");
    BSTR name = ComBstrFromNarrow("bench");
    manager->CreateDatabase(name, &top);
    SysFreeString(name);
    if (!top) Fail("no database");
    owner = new AcpBaseRecord(top, kClass);
    array.Initialize(owner, kAttr);
    array.Append(key, 0.70);
    if (array.ValueAt(key) != 0.70) Fail("ValueAt does not answer the appended value");
  }
  ~Bench() {
    delete owner;
    top->Release();
    manager->Release();
    CoUninitialize();
  }
  [[noreturn]] static void Fail(const char* what) {
    std::fprintf(stderr, "collection_bench: %s\n", what);
    std::exit(1);
  }
  // The collection back to its one element.
  void Refill() {
    array.Clear(false);
    array.Append(key, 0.70);
  }
};

Bench& Shared() {
  static Bench b;
  return b;
}

// The record core's call by path with the path and n arguments packed by hand.
double CoreCall(AcpBaseRecord* owner, const char* method, VARIANT* args, int n) {
  VARIANT path[2];
  AcpVariableBase::ValueToVariant(kAttr, path[0]);
  AcpVariableBase::ValueToVariant(method, path[1]);
  VARIANT answer = owner->CallMethodPath(2, path, n, args);
  double out = answer.vt == VT_R8 ? answer.dblVal : AcpMissingReal;
  VariantClear(&answer);
  VariantClear(&path[0]);
  VariantClear(&path[1]);
  return out;
}

// The same call straight on the record interface, its arrays built per call; the
// arguments are moved into their array (the caller does not clear them).
double RawCall(IAdbRecord* record, const char* method, VARIANT* args, int n) {
  SAFEARRAY* path = SafeArrayCreateVector(VT_VARIANT, 0, 2);
  VARIANT* p = nullptr;
  SafeArrayAccessData(path, reinterpret_cast<void**>(&p));
  AcpVariableBase::ValueToVariant(kAttr, p[0]);
  AcpVariableBase::ValueToVariant(method, p[1]);
  SafeArrayUnaccessData(path);
  SAFEARRAY* argArray = SafeArrayCreateVector(VT_VARIANT, 0, n);
  VARIANT* a = nullptr;
  SafeArrayAccessData(argArray, reinterpret_cast<void**>(&a));
  for (int i = 0; i < n; ++i) a[i] = args[i];
  SafeArrayUnaccessData(argArray);
  VARIANT answer;
  VariantInit(&answer);
  record->CallMethodPath(path, argArray, &answer);
  double out = answer.vt == VT_R8 ? answer.dblVal : AcpMissingReal;
  VariantClear(&answer);
  SafeArrayDestroy(argArray);
  SafeArrayDestroy(path);
  return out;
}

void ValueAt(int64_t n) {
  Bench& b = Shared();
  for (int64_t i = 0; i < n; ++i) benchmark::DoNotOptimize(b.array.ValueAt(b.key));
}

void CoreValueAt(int64_t n) {
  Bench& b = Shared();
  for (int64_t i = 0; i < n; ++i) {
    VARIANT id;
    AcpVariableBase::ValueToVariant(b.key, id);
    benchmark::DoNotOptimize(CoreCall(b.owner, AcpArrayMethod::ValueAt, &id, 1));
    VariantClear(&id);
  }
}

void RawValueAt(int64_t n) {
  Bench& b = Shared();
  for (int64_t i = 0; i < n; ++i) {
    VARIANT id;
    AcpVariableBase::ValueToVariant(b.key, id);
    benchmark::DoNotOptimize(RawCall(b.owner->Record(), AcpArrayMethod::ValueAt, &id, 1));
  }
}

// The ID and value of the appends, packed by hand.
void PackAppend(Bench& b, VARIANT (&args)[2]) {
  AcpVariableBase::ValueToVariant(b.key, args[0]);
  AcpVariableBase::ValueToVariant(0.5, args[1]);
}

void Append(int64_t n) {
  Bench& b = Shared();
  for (int64_t i = 0; i < n; ++i) b.array.Append(b.key, 0.5);
}

void CoreAppend(int64_t n) {
  Bench& b = Shared();
  for (int64_t i = 0; i < n; ++i) {
    VARIANT args[2];
    PackAppend(b, args);
    CoreCall(b.owner, AcpArrayMethod::Append, args, 2);
    VariantClear(&args[0]);
  }
}

void RawAppend(int64_t n) {
  Bench& b = Shared();
  for (int64_t i = 0; i < n; ++i) {
    VARIANT args[2];
    PackAppend(b, args);
    RawCall(b.owner->Record(), AcpArrayMethod::Append, args, 2);  // the arguments move into the call
  }
}

void Refill() { Shared().Refill(); }

// The appends grow the collection: it is brought back to its one element, outside
// the timing, at least every kClearEvery calls.
constexpr Case kCases[] = {
    {"BM_ValueAt", ValueAt},
    {"BM_CoreValueAt", CoreValueAt},
    {"BM_RawValueAt", RawValueAt},
    {"BM_Append", Append, Refill, kClearEvery},
    {"BM_CoreAppend", CoreAppend, Refill, kClearEvery},
    {"BM_RawAppend", RawAppend, Refill, kClearEvery},
};

constexpr Ratio kRatios[] = {
    {"AcpArray<AString,double>::ValueAt / CallMethodPath", "BM_ValueAt", "BM_CoreValueAt", 1.2},
    {"AcpArray<AString,double>::Append / CallMethodPath", "BM_Append", "BM_CoreAppend", 1.2},
    {"AcpArray<AString,double>::ValueAt / IAdbRecord call", "BM_ValueAt", "BM_RawValueAt", 0},
    {"AcpArray<AString,double>::Append / IAdbRecord call", "BM_Append", "BM_RawAppend", 0},
};

}  // namespace

int main(int argc, char** argv) {
  Shared();
  return RunWithRatios(argc, argv, [] {}, kCases, kRatios);
}
