// Record access costs against the raw database calls (IAdbRecord) on the stand-in
// database, as ratios within one run.
//
// Reads of one real attribute: through a typed member (AcpReal), through the flat C
// function AcGetValR and through the Fortran-callable AFGETVALR, each against the raw
// GetValue call. The raw call is measured twice: with the attribute's BSTR made once
// outside the loop (the floor), and with it allocated from the narrow GUID text on
// every call. The targets are set against the
// floor: at most 1.15 for the typed member, 1.6 for AcGetValR, 2 for AFGETVALR.
//
// A short text read through the Fortran-callable AFGETVALC into variables of 16, 10^3
// and 10^6 characters: what the longer variables add is their blank fill, and the
// ratios to the 16-character read show it.
//
// Proxy construction for the generated record class with the most members (own and
// inherited): AcpAirCooler, 165 members. A proxy made from an existing record (taking
// a reference, or adopting the caller's) asks the record for its GUID and takes or
// keeps one reference, so the baseline of both is the raw Guid call with an
// AddRef/Release pair, with the target 5. A copy, and a view of a proxy of a base
// class as AcpAirCooler, ask nothing: they take the source's record with a reference
// of their own and share its GUID text. They are set against the same baseline (the
// target 5) and against the AddRef/Release pair alone, the least any copy of a
// reference-counted handle costs. The plain AcpBaseRecord made from a record shows
// what the members add.
//
// The stand-in database runs as a program gets it: it records nothing (no test
// reset switches its call log on here), so every case pays what a program pays.
//
// At the end the program prints every case's time, then the ratios with their
// targets. Read the ratios, not the times: each ratio is timed apart with its
// two cases interleaved in short blocks (ratio_report.h), and the median of the
// pairs is given, the quartiles in brackets. Load on the machine moves it by a few
// percent at most, where a ratio divided from the times printed above can move by
// half; the state of the machine and the process's memory layout can still move it
// by up to a tenth from run to run, so compare a few runs near a target.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "api/c/acp_c.h"
#include "api/fortran/acp_fortran.h"
#include "bench/ratio_report.h"
#include "core/members.h"
#include "records/flowsheet/heat_transfer.h"

namespace {

constexpr const char* kClass = "B0B0B0B0-1111-4222-8333-444455556666";
constexpr const char* kAttr = "b0000000-0000-4000-8000-000000000001";
// The flat interfaces' address of the attribute: real, scalar.
constexpr const char* kAddress = "r*b0000000-0000-4000-8000-000000000001";
constexpr double kValue = 273.15;
// A text attribute and its short value, read into Fortran variables of several lengths.
constexpr const char* kTextAddress = "c*b0000000-0000-4000-8000-000000000002";
constexpr const char* kText = "water";

// The database and one record with one real attribute, made through the flat C
// interface so that the C, Fortran, typed and raw reads all reach the same record:
// the raw reads use the record interface under the handle's proxy.
struct Bench {
  AcManager* manager = nullptr;
  AcTop* top = nullptr;
  AcRecord* handle = nullptr;
  AfHandle fortranHandle = 0;
  AcpBaseRecord* record = nullptr;  // the handle's proxy, borrowed
  AcpReal real;
  BSTR attr = nullptr;                     // the attribute's GUID, made once
  std::vector<char> fortranAddress;        // kAddress as a Fortran character variable
  std::vector<char> fortranTextAddress;    // kTextAddress likewise
  std::vector<char> textVariable;          // the longest Fortran variable read into
  std::unique_ptr<AcpAirCooler> cooler;    // the source of the copies

  Bench() {
    CoInitialize(nullptr);
    manager = AcGetManager();
    if (!manager) Fail("no database manager");
    top = AcMgrCreateDatabase(manager, "bench");
    if (!top) Fail("no database");
    handle = AcTopCreateRecord(top, kClass);
    record = ConvertToAcpBaseRecord(handle);
    if (!record || !record->Record()) Fail("no record");
    fortranHandle = static_cast<AfHandle>(reinterpret_cast<intptr_t>(handle));
    real.Initialize(record, kAttr);
    real = kValue;
    attr = ComBstrFromNarrow(kAttr);
    fortranAddress.assign(kAddress, kAddress + std::strlen(kAddress));
    fortranTextAddress.assign(kTextAddress, kTextAddress + std::strlen(kTextAddress));
    textVariable.assign(1000000, '#');
    AcSetVal(handle, kTextAddress, kText);
    cooler = std::make_unique<AcpAirCooler>(record->Record(), true);
    Check();
  }
  ~Bench() {
    cooler.reset();
    SysFreeString(attr);
    AcRelease(handle);
    AcRelease(top);
    AcRelease(manager);
    CoUninitialize();
  }

  [[noreturn]] static void Fail(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
  }
  // Every read path answers the value written, so no case measures a failed read.
  void Check() {
    double c = 0, f = 0;
    if (!AcGetValR(handle, kAddress, &c) || c != kValue) Fail("AcGetValR does not read the value");
    if (AFGETVALR(&fortranHandle, kAddress, &f, std::strlen(kAddress)) != 1 || f != kValue) {
      Fail("AFGETVALR does not read the value");
    }
    if (static_cast<double>(real) != kValue) Fail("AcpReal does not read the value");
    const size_t n = std::strlen(kText);
    if (AFGETVALC(&fortranHandle, fortranTextAddress.data(), textVariable.data(), fortranTextAddress.size(),
                  textVariable.size()) != static_cast<int64_t>(n) ||
        std::memcmp(textVariable.data(), kText, n) != 0 || textVariable.back() != ' ') {
      Fail("AFGETVALC does not read the text");
    }
  }
};

Bench& Shared() {
  static Bench b;
  return b;
}

// ---- Reads -------------------------------------------------------------------

// One raw read of the real attribute through the database interface.
inline void RawRead(AdbComInterfaces::IAdbRecord* rec, BSTR attr) {
  VARIANT v;
  VariantInit(&v);
  BSTR aux = nullptr;
  rec->GetValue(attr, &aux, &v);
  benchmark::DoNotOptimize(v.dblVal);
  SysFreeString(aux);
  VariantClear(&v);
}

void RawGetValue(int64_t n) {
  AdbComInterfaces::IAdbRecord* rec = Shared().record->Record();
  BSTR attr = Shared().attr;
  for (int64_t i = 0; i < n; ++i) RawRead(rec, attr);
}

void RawGetValueTextGuid(int64_t n) {
  AdbComInterfaces::IAdbRecord* rec = Shared().record->Record();
  for (int64_t i = 0; i < n; ++i) {
    BSTR attr = ComBstrFromNarrow(kAttr);
    RawRead(rec, attr);
    SysFreeString(attr);
  }
}

void AcpRealRead(int64_t n) {
  AcpReal& real = Shared().real;
  for (int64_t i = 0; i < n; ++i) {
    double d = real;
    benchmark::DoNotOptimize(d);
  }
}

void AcGetValRRead(int64_t n) {
  AcRecord* handle = Shared().handle;
  for (int64_t i = 0; i < n; ++i) {
    double d = 0;
    bool ok = AcGetValR(handle, kAddress, &d);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(d);
  }
}

// The address as a Fortran character variable: no NUL, its length passed hidden.
void AfGetValRRead(int64_t n) {
  const AfHandle* handle = &Shared().fortranHandle;
  const std::vector<char>& address = Shared().fortranAddress;
  for (int64_t i = 0; i < n; ++i) {
    double d = 0;
    int64_t ok = AFGETVALR(handle, address.data(), &d, address.size());
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(d);
  }
}

// The short text into a Fortran variable of `length` characters.
template <size_t length>
void AfGetValCRead(int64_t n) {
  const AfHandle* handle = &Shared().fortranHandle;
  const std::vector<char>& address = Shared().fortranTextAddress;
  char* variable = Shared().textVariable.data();
  for (int64_t i = 0; i < n; ++i) {
    int64_t got = AFGETVALC(handle, address.data(), variable, address.size(), length);
    benchmark::DoNotOptimize(got);
    benchmark::ClobberMemory();
  }
}

// ---- Proxy construction -------------------------------------------------------

void RawAddRefRelease(int64_t n) {
  AdbComInterfaces::IAdbRecord* rec = Shared().record->Record();
  for (int64_t i = 0; i < n; ++i) {
    rec->AddRef();
    rec->Release();
  }
}

void RawGuidAddRefRelease(int64_t n) {
  AdbComInterfaces::IAdbRecord* rec = Shared().record->Record();
  for (int64_t i = 0; i < n; ++i) {
    BSTR guid = nullptr;
    rec->Guid(&guid);
    benchmark::DoNotOptimize(guid);
    rec->AddRef();
    SysFreeString(guid);
    rec->Release();
  }
}

void BaseProxyFromRecord(int64_t n) {
  AdbComInterfaces::IAdbRecord* rec = Shared().record->Record();
  for (int64_t i = 0; i < n; ++i) {
    AcpBaseRecord proxy(rec, true);
    benchmark::DoNotOptimize(&proxy);
  }
}

void ProxyFromRecordAddRef(int64_t n) {
  AdbComInterfaces::IAdbRecord* rec = Shared().record->Record();
  for (int64_t i = 0; i < n; ++i) {
    AcpAirCooler proxy(rec, true);
    benchmark::DoNotOptimize(&proxy);
  }
}

// The caller hands over a reference of its own (taken here), which the proxy
// releases when it goes.
void ProxyFromRecordAdopt(int64_t n) {
  AdbComInterfaces::IAdbRecord* rec = Shared().record->Record();
  for (int64_t i = 0; i < n; ++i) {
    rec->AddRef();
    AcpAirCooler proxy(rec, false);
    benchmark::DoNotOptimize(&proxy);
  }
}

void ProxyCopy(int64_t n) {
  const AcpAirCooler& source = *Shared().cooler;
  for (int64_t i = 0; i < n; ++i) {
    AcpAirCooler copy(source);
    benchmark::DoNotOptimize(&copy);
  }
}

// A view of a proxy of the root class as the widest class.
void ProxyView(int64_t n) {
  const AcpBase source(*Shared().cooler);
  for (int64_t i = 0; i < n; ++i) {
    AcpAirCooler view(source);
    benchmark::DoNotOptimize(&view);
  }
}

constexpr Case kCases[] = {
    {"BM_RawGetValue", RawGetValue},
    {"BM_RawGetValueTextGuid", RawGetValueTextGuid},
    {"BM_AcpRealRead", AcpRealRead},
    {"BM_AcGetValR", AcGetValRRead},
    {"BM_AfGetValR", AfGetValRRead},
    {"BM_AfGetValC16", AfGetValCRead<16>},
    {"BM_AfGetValC1000", AfGetValCRead<1000>},
    {"BM_AfGetValC1000000", AfGetValCRead<1000000>},
    {"BM_RawAddRefRelease", RawAddRefRelease},
    {"BM_RawGuidAddRefRelease", RawGuidAddRefRelease},
    {"BM_BaseProxyFromRecord", BaseProxyFromRecord},
    {"BM_ProxyFromRecordAddRef", ProxyFromRecordAddRef},
    {"BM_ProxyFromRecordAdopt", ProxyFromRecordAdopt},
    {"BM_ProxyCopy", ProxyCopy},
    {"BM_ProxyView", ProxyView},
};

// ---- Summary -------------------------------------------------------------------

constexpr Ratio kRatios[] = {
    {"AcpReal read / raw GetValue (BSTR made once)", "BM_AcpRealRead", "BM_RawGetValue", 1.15},
    {"AcpReal read / raw GetValue (BSTR made per call)", "BM_AcpRealRead", "BM_RawGetValueTextGuid", 0},
    {"AcGetValR / raw GetValue (BSTR made once)", "BM_AcGetValR", "BM_RawGetValue", 1.6},
    {"AcGetValR / raw GetValue (BSTR made per call)", "BM_AcGetValR", "BM_RawGetValueTextGuid", 0},
    {"AFGETVALR / raw GetValue (BSTR made once)", "BM_AfGetValR", "BM_RawGetValue", 2.0},
    {"AFGETVALR / raw GetValue (BSTR made per call)", "BM_AfGetValR", "BM_RawGetValueTextGuid", 0},
    {"AFGETVALC, 16 characters / raw GetValue (BSTR made once)", "BM_AfGetValC16", "BM_RawGetValue", 0},
    {"AFGETVALC, 10^3 characters / 16 characters", "BM_AfGetValC1000", "BM_AfGetValC16", 0},
    {"AFGETVALC, 10^6 characters / 16 characters", "BM_AfGetValC1000000", "BM_AfGetValC16", 0},
    {"AcpAirCooler(record, true) / raw Guid+AddRef+Release", "BM_ProxyFromRecordAddRef", "BM_RawGuidAddRefRelease",
     5.0},
    {"AcpAirCooler(record, false) / raw Guid+AddRef+Release", "BM_ProxyFromRecordAdopt", "BM_RawGuidAddRefRelease",
     5.0},
    {"AcpAirCooler copy / raw Guid+AddRef+Release", "BM_ProxyCopy", "BM_RawGuidAddRefRelease", 5.0},
    {"AcpAirCooler copy / raw AddRef+Release", "BM_ProxyCopy", "BM_RawAddRefRelease", 0},
    {"AcpAirCooler view of AcpBase / raw Guid+AddRef+Release", "BM_ProxyView", "BM_RawGuidAddRefRelease", 5.0},
    {"AcpAirCooler view of AcpBase / raw AddRef+Release", "BM_ProxyView", "BM_RawAddRefRelease", 0},
    {"AcpBaseRecord(record, true) / raw Guid+AddRef+Release", "BM_BaseProxyFromRecord", "BM_RawGuidAddRefRelease",
     0},
};

}  // namespace

int main(int argc, char** argv) {
  return RunWithRatios(argc, argv, [] { Shared(); }, kCases, kRatios);
}
