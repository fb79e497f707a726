// The first calls of a fresh process into the class registry and the class tables,
// with one allocation refused: each answers a failure or succeeds, and the next call
// works. Each case runs in a program of its own (a death test re-runs this one), so
// that the registry and the loader are made by the call under test; this program has
// its own binary because it replaces the global operator new.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <new>
#include <ostream>
#include <string>

#include "platform/adb_api/adb_interfaces.h"
#include "platform/com/com.h"
#include "tests/platform/com/class_server.h"
#include "tests/support/fresh_process_sweep.h"
#include "tests/support/refused_allocation.h"

namespace {

// ---- The first calls --------------------------------------------------------------

using acptest::kHeld;
using acptest::kNotReached;
using acptest::kWrong;
using acptest::Outcome;

int g_failures = 0;

void Check(bool ok, const char* what, HRESULT hr) {
  if (ok) return;
  std::fprintf(stderr, "%s (0x%08X)\n", what, static_cast<unsigned>(hr));
  ++g_failures;
}

// A factory on the stack with a visible count, making itself.
class CountedFactory final : public IClassFactory {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    return comtest::FactoryInterface(this, riid, ppv);
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
  ULONG STDMETHODCALLTYPE Release() override { return --refs; }
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown*, REFIID riid, void** ppv) override {
    return QueryInterface(riid, ppv);
  }
  HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }
  std::atomic<ULONG> refs{1};
};

HRESULT Create(REFCLSID clsid) {
  void* p = reinterpret_cast<void*>(1);
  HRESULT hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &p);
  Check((hr == S_OK) == (p != nullptr), "an object exactly when the creation succeeds", hr);
  if (p) static_cast<IUnknown*>(p)->Release();
  return hr;
}

std::string ClassText(REFCLSID clsid) {
  OLECHAR text[39];
  StringFromGUID2(clsid, text, 39);
  return ComNarrowFromWide(text);
}

// CoCreateInstance of a class that a table names, first of all: the registry is made,
// the table read, the server loaded and its class registered, all in the one call.
Outcome CreateATableClassFirst(long n) {
  const CLSID clsid = comtest::ServedClass(1);
  const std::string library = std::string(COMTEST_SERVERS_DIR) + "/libcomtest_served_1.so";
  const std::string table = testing::TempDir() + "comtest_first_use_" + std::to_string(getpid()) + ".classes";
  std::ofstream(table) << ClassText(clsid) << " " << library << "\n";
  setenv("ACP_COM_CLASSES", table.c_str(), 1);
  if (CoInitialize(nullptr) != S_OK) return kWrong;

  void* p = reinterpret_cast<void*>(1);
  acptest::RefuseAllocation(n);
  HRESULT first = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &p);
  bool struck = acptest::StopRefusing();
  Check(first == S_OK || first == E_OUTOFMEMORY || first == REGDB_E_CLASSNOTREG, "the first call's answer", first);
  Check((first == S_OK) == (p != nullptr), "an object exactly when the first call succeeds", first);
  if (p) static_cast<IUnknown*>(p)->Release();

  // The server's load-time code runs once: when its own registration was refused, it
  // registered nothing, and its class is not served in this process.
  HRESULT registered = E_FAIL;
  if (void* h = dlopen(library.c_str(), RTLD_LAZY | RTLD_NOLOAD)) {
    if (auto answer = reinterpret_cast<HRESULT (*)()>(dlsym(h, "ComtestServerRegistered"))) registered = answer();
    dlclose(h);
  }
  HRESULT again = Create(clsid);
  if (registered == E_OUTOFMEMORY) {
    Check(first == REGDB_E_CLASSNOTREG && again == REGDB_E_CLASSNOTREG, "a server that could not register", again);
  } else {
    Check(again == S_OK, "the next call", again);
  }
  CoUninitialize();
  std::remove(table.c_str());
  return g_failures ? kWrong : struck ? kHeld : kNotReached;
}

// CoCreateInstance of the database first of all, through the table installed beside
// libacp_com.so: the database's load-time code (its lock, its state, its registration)
// and its factory run in the one call. A refusal there answers a failure, or the
// class is still served (through the library's class-object entry when its
// registration was refused); the next call makes the database.
Outcome CreateTheDatabaseFirst(long n) {
  unsetenv("ACP_COM_CLASSES");
  if (CoInitialize(nullptr) != S_OK) return kWrong;
  void* p = reinterpret_cast<void*>(1);
  acptest::RefuseAllocation(n);
  HRESULT first = CoCreateInstance(AdbComInterfaces::CLSID_AdbManager, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &p);
  bool struck = acptest::StopRefusing();
  // Class not registered: a table that could not be read.
  Check(first == S_OK || first == E_OUTOFMEMORY || first == REGDB_E_CLASSNOTREG, "the first call's answer", first);
  Check((first == S_OK) == (p != nullptr), "an object exactly when the first call succeeds", first);
  if (p) static_cast<IUnknown*>(p)->Release();
  HRESULT again = Create(AdbComInterfaces::CLSID_AdbManager);
  Check(again == S_OK, "the next call", again);
  CoUninitialize();
  return g_failures ? kWrong : struck ? kHeld : kNotReached;
}

// CoRegisterClassObject first of all, as a server registering from its static
// initializer: the registry is made by the call.
Outcome RegisterFirst(long n) {
  const CLSID clsid = comtest::ServedClass(40);
  CountedFactory factory;
  DWORD cookie = 7;
  acptest::RefuseAllocation(n);
  HRESULT first = CoRegisterClassObject(clsid, &factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie);
  bool struck = acptest::StopRefusing();
  if (CoInitialize(nullptr) != S_OK) return kWrong;
  Check(first == S_OK || first == E_OUTOFMEMORY, "the first call's answer", first);
  if (first != S_OK) {
    Check(cookie == 0 && factory.refs == 1, "a refused registration keeps nothing", first);
    Check(Create(clsid) == REGDB_E_CLASSNOTREG, "a refused registration is not served", first);
    first = CoRegisterClassObject(clsid, &factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie);
    Check(first == S_OK, "the next call", first);
  }
  Check(Create(clsid) == S_OK, "the registered class is served", first);
  Check(CoRevokeClassObject(cookie) == S_OK, "the registration is revoked", first);
  Check(factory.refs == 1, "the factory is released", first);
  CoUninitialize();
  return g_failures ? kWrong : struck ? kHeld : kNotReached;
}

struct FirstCall {
  const char* name;
  Outcome (*run)(long n);
};

std::ostream& operator<<(std::ostream& os, const FirstCall& c) { return os << c.name; }

const FirstCall kFirstCalls[] = {
    {"CreateATableClass", CreateATableClassFirst},
    {"RegisterAClass", RegisterFirst},
    {"CreateTheDatabase", CreateTheDatabaseFirst},
};

class FirstUse : public ::testing::TestWithParam<FirstCall> {};

// Refuses the 1st, 2nd, ... allocation of the call, each in a fresh process, until the
// call makes fewer allocations than the one refused.
TEST_P(FirstUse, ARefusedAllocationFailsTheCallAndTheNextCallWorks) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const FirstCall& c = GetParam();
  acptest::SweepInFreshProcesses([&](long n) { return c.run(n); }, 200);
}

INSTANTIATE_TEST_SUITE_P(Sweep, FirstUse, ::testing::ValuesIn(kFirstCalls),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
