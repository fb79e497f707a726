// Per-thread initialization, the in-process class registry and the class tables,
// GUID text and task memory.

#include <dlfcn.h>
#include <pthread.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/com/com_internal.h"
#include "platform/thread_cancel.h"
#include "tests/platform/com/class_server.h"
#include "tests/support/cancelled_thread.h"
#include "tests/support/finishes_in_time.h"
#include "tests/platform/com/com_test_util.h"

namespace {

using acptest::FinishesInTime;
using comtest::CountedObject;
using comtest::LeakCheckedTest;
using comtest::W;

// ---- Per-thread initialization ---------------------------------------------------

// Runs f on a fresh thread, so that the thread's initialization count starts at zero.
template <class F>
void OnFreshThread(F f) {
  std::thread t(f);
  t.join();
}


enum Call { kInit, kInitMulti, kUninit, kCreate };

struct Step {
  Call call;
  HRESULT hr;  // answer of the call; for kCreate the answer of CoCreateInstance
};

struct InitScript {
  const char* name;
  std::vector<Step> steps;
};

std::ostream& operator<<(std::ostream& os, const InitScript& s) { return os << s.name; }

// A class that is never registered: creation answers REGDB_E_CLASSNOTREG once
// the thread is initialized, CO_E_NOTINITIALIZED before.
const CLSID kNeverRegistered = {0x0BADC0DE, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};

const InitScript kInitScripts[] = {
    {"CreateBeforeInit", {{kCreate, CO_E_NOTINITIALIZED}}},
    {"FirstInitThenAgain", {{kInit, S_OK}, {kInit, S_FALSE}, {kInit, S_FALSE}}},
    {"CreateAfterInit", {{kInit, S_OK}, {kCreate, REGDB_E_CLASSNOTREG}, {kUninit, S_OK}}},
    {"BalancedUninitEndsInit",
     {{kInit, S_OK}, {kInit, S_FALSE}, {kUninit, S_OK}, {kCreate, REGDB_E_CLASSNOTREG}, {kUninit, S_OK},
      {kCreate, CO_E_NOTINITIALIZED}}},
    {"InitAgainAfterUninit", {{kInit, S_OK}, {kUninit, S_OK}, {kInit, S_OK}, {kUninit, S_OK}}},
    {"ExtraUninitIsHarmless",
     {{kUninit, S_OK}, {kUninit, S_OK}, {kInit, S_OK}, {kCreate, REGDB_E_CLASSNOTREG}, {kUninit, S_OK}}},
    {"OtherModeRefused",
     {{kInit, S_OK}, {kInitMulti, RPC_E_CHANGED_MODE}, {kUninit, S_OK}, {kCreate, CO_E_NOTINITIALIZED}}},
    {"MultiThreadedMode", {{kInitMulti, S_OK}, {kInitMulti, S_FALSE}, {kInit, RPC_E_CHANGED_MODE}}},
};

class Initialization : public LeakCheckedTest, public ::testing::WithParamInterface<InitScript> {};

TEST_P(Initialization, CountsPerThread) {
  OnFreshThread([] {
    int k = 0;
    for (const Step& s : GetParam().steps) {
      SCOPED_TRACE(testing::Message() << "step " << k++);
      switch (s.call) {
        case kInit:
          EXPECT_EQ(CoInitialize(nullptr), s.hr);
          break;
        case kInitMulti:
          EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), s.hr);
          break;
        case kUninit:
          CoUninitialize();
          break;
        case kCreate: {
          void* p = reinterpret_cast<void*>(1);
          EXPECT_EQ(CoCreateInstance(kNeverRegistered, nullptr, CLSCTX_ALL, IID_IUnknown, &p), s.hr);
          EXPECT_EQ(p, nullptr) << "a failed creation hands out no pointer";
          break;
        }
      }
    }
  });
}

INSTANTIATE_TEST_SUITE_P(Table, Initialization, ::testing::ValuesIn(kInitScripts),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(InitializationThreads, OneThreadsInitializationDoesNotCoverAnother) {
  ASSERT_EQ(CoInitialize(nullptr), S_OK) << "the test's own thread starts uninitialized";
  OnFreshThread([] {
    void* p = nullptr;
    EXPECT_EQ(CoCreateInstance(kNeverRegistered, nullptr, CLSCTX_ALL, IID_IUnknown, &p), CO_E_NOTINITIALIZED);
    EXPECT_EQ(CoInitialize(nullptr), S_OK) << "each thread's first initialization answers S_OK";
    CoUninitialize();
  });
  void* p = nullptr;
  EXPECT_EQ(CoCreateInstance(kNeverRegistered, nullptr, CLSCTX_ALL, IID_IUnknown, &p), REGDB_E_CLASSNOTREG);
  CoUninitialize();
}

TEST(InitializationThreads, ReservedArgumentMustBeNull) {
  OnFreshThread([] {
    int reserved = 0;
    EXPECT_EQ(CoInitialize(&reserved), E_INVALIDARG);
    void* p = nullptr;
    EXPECT_EQ(CoCreateInstance(kNeverRegistered, nullptr, CLSCTX_ALL, IID_IUnknown, &p), CO_E_NOTINITIALIZED);
  });
}

// Asks for the class and releases what it made; the answer of CoCreateInstance.
HRESULT Create(REFCLSID clsid) {
  void* p = reinterpret_cast<void*>(1);
  HRESULT hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &p);
  EXPECT_EQ(hr == S_OK, p != nullptr) << "an object exactly when the creation succeeds";
  if (p) static_cast<IUnknown*>(p)->Release();
  return hr;
}

// ---- Class registry -----------------------------------------------------------------

// A class factory with a visible reference count that makes CountedObject-like
// products, or fails with a set HRESULT.
class TestFactory final : public IClassFactory {
 public:
  explicit TestFactory(bool answersClassFactory = true) : answers_(answersClassFactory) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown || (answers_ && riid == IID_IClassFactory)) {
      *ppv = static_cast<IClassFactory*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
  ULONG STDMETHODCALLTYPE Release() override { return --refs; }
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
    ++creates;
    if (outer) return CLASS_E_NOAGGREGATION;
    if (fail != S_OK) {
      *ppv = reinterpret_cast<void*>(1);  // junk that the caller must not see
      return fail;
    }
    return product.QueryInterface(riid, ppv);
  }
  HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }

  std::atomic<ULONG> refs{1};
  int creates = 0;
  HRESULT fail = S_OK;
  CountedObject product;

 private:
  bool answers_;
};

// Every registry test runs on an initialized thread and revokes what it registered.
class ClassRegistry : public LeakCheckedTest {
 protected:
  void SetUp() override {
    LeakCheckedTest::SetUp();
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
  }
  void TearDown() override {
    CoUninitialize();
    LeakCheckedTest::TearDown();
  }
};

const CLSID kClassA = {0xA0A0A0A0, 0x0001, 0x0002, {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80}};
const CLSID kClassB = {0xB0B0B0B0, 0x0001, 0x0002, {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80}};

TEST_F(ClassRegistry, CreatesThroughTheRegisteredFactory) {
  TestFactory factory;
  DWORD cookie = 0;
  ASSERT_EQ(CoRegisterClassObject(kClassA, &factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie), S_OK);
  EXPECT_NE(cookie, 0u);
  EXPECT_EQ(factory.refs, 2u) << "the registry keeps a reference to the factory";

  void* p = nullptr;
  ASSERT_EQ(CoCreateInstance(kClassA, nullptr, CLSCTX_ALL, IID_IDispatch, &p), S_OK);
  EXPECT_EQ(p, static_cast<IDispatch*>(&factory.product));
  EXPECT_EQ(factory.product.Refs(), 2u);
  EXPECT_EQ(factory.refs, 2u) << "the factory is not kept by a creation";
  static_cast<IUnknown*>(p)->Release();

  EXPECT_EQ(CoCreateInstance(kClassB, nullptr, CLSCTX_ALL, IID_IDispatch, &p), REGDB_E_CLASSNOTREG);
  EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);
  EXPECT_EQ(factory.refs, 1u) << "revoking releases the factory";
  EXPECT_EQ(CoCreateInstance(kClassA, nullptr, CLSCTX_ALL, IID_IDispatch, &p), REGDB_E_CLASSNOTREG);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(CoRevokeClassObject(cookie), CO_E_OBJNOTREG) << "a cookie is good once";
}

TEST_F(ClassRegistry, ErrorsOfTheFactoryAndTheProductReachTheCaller) {
  TestFactory factory;
  DWORD cookie = 0;
  ASSERT_EQ(CoRegisterClassObject(kClassA, &factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie), S_OK);
  struct Row {
    const char* what;
    HRESULT fail;
    const IID* iid;
    IUnknown* outer;
    HRESULT hr;
  };
  CountedObject outer;
  const IID kOther = {0x12345678, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}};
  const Row rows[] = {
      {"factory fails", E_OUTOFMEMORY, &IID_IUnknown, nullptr, E_OUTOFMEMORY},
      {"product lacks the interface", S_OK, &kOther, nullptr, E_NOINTERFACE},
      {"aggregation", S_OK, &IID_IUnknown, &outer, CLASS_E_NOAGGREGATION},
  };
  for (const Row& r : rows) {
    factory.fail = r.fail;
    void* p = reinterpret_cast<void*>(1);
    EXPECT_EQ(CoCreateInstance(kClassA, r.outer, CLSCTX_ALL, *r.iid, &p), r.hr) << r.what;
    EXPECT_EQ(p, nullptr) << r.what;
  }
  EXPECT_EQ(factory.product.Refs(), 1u);
  EXPECT_EQ(outer.Refs(), 1u);
  EXPECT_EQ(CoCreateInstance(kClassA, nullptr, CLSCTX_ALL, IID_IUnknown, nullptr), E_POINTER);
  EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);
  EXPECT_EQ(factory.refs, 1u);
}

TEST_F(ClassRegistry, FactoryWithoutClassFactoryInterfaceIsRefused) {
  TestFactory factory(false);
  DWORD cookie = 0;
  ASSERT_EQ(CoRegisterClassObject(kClassA, &factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie), S_OK);
  void* p = nullptr;
  EXPECT_EQ(CoCreateInstance(kClassA, nullptr, CLSCTX_ALL, IID_IUnknown, &p), E_NOINTERFACE);
  EXPECT_EQ(factory.creates, 0);
  EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);
  EXPECT_EQ(factory.refs, 1u);
}

// Three registrations of one class, with another class's between them, revoked in
// every order: after each revocation the latest one left makes the class.
TEST_F(ClassRegistry, LaterRegistrationWinsUntilRevoked) {
  int order[] = {0, 1, 2};
  do {
    SCOPED_TRACE(testing::Message() << "revoked in the order " << order[0] << order[1] << order[2]);
    TestFactory factories[3], other;
    DWORD cookies[3] = {}, otherCookie = 0;
    ASSERT_EQ(CoRegisterClassObject(kClassA, &factories[0], CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookies[0]),
              S_OK);
    ASSERT_EQ(CoRegisterClassObject(kClassB, &other, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &otherCookie), S_OK);
    for (int k = 1; k < 3; ++k) {
      ASSERT_EQ(CoRegisterClassObject(kClassA, &factories[k], CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookies[k]),
                S_OK);
    }
    EXPECT_NE(cookies[0], cookies[1]);
    EXPECT_NE(cookies[1], cookies[2]);
    bool left[3] = {true, true, true};
    for (int step = 0; step <= 3; ++step) {
      int latest = left[2] ? 2 : left[1] ? 1 : left[0] ? 0 : -1;
      int before[3] = {factories[0].creates, factories[1].creates, factories[2].creates};
      void* p = nullptr;
      HRESULT hr = CoCreateInstance(kClassA, nullptr, CLSCTX_ALL, IID_IUnknown, &p);
      if (p) static_cast<IUnknown*>(p)->Release();
      EXPECT_EQ(hr, latest < 0 ? REGDB_E_CLASSNOTREG : S_OK) << "step " << step;
      for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(factories[k].creates - before[k], k == latest ? 1 : 0) << "step " << step << ", factory " << k;
      }
      if (step == 3) break;
      EXPECT_EQ(CoRevokeClassObject(cookies[order[step]]), S_OK);
      EXPECT_EQ(CoRevokeClassObject(cookies[order[step]]), CO_E_OBJNOTREG) << "a cookie is good once";
      left[order[step]] = false;
      EXPECT_EQ(factories[order[step]].refs, 1u) << "revoking releases the factory";
    }
    EXPECT_EQ(Create(kClassB), S_OK) << "the other class is still served";
    EXPECT_EQ(other.creates, 1);
    EXPECT_EQ(CoRevokeClassObject(otherCookie), S_OK);
    EXPECT_EQ(other.refs, 1u);
  } while (std::next_permutation(std::begin(order), std::end(order)));
}

// The registry finds a class by the hash of its id: a pattern of ids that a weak hash
// sends to one bucket would make every registration, creation and revocation walk all
// the others. 30,000 ids of each pattern leave no bucket of the registry's table with
// more than a few (the time per registration at 1,000 and 30,000 is a ratio in
// bench/com_registry_bench.cpp).
TEST(ClassIdHash, PatternsOfIdsSpreadOverTheBuckets) {
  struct Row {
    const char* name;
    CLSID (*id)(uint32_t k);
  };
  const Row rows[] = {
      {"the first 4 bytes counting", [](uint32_t k) {
         CLSID c = kClassA;
         c.Data1 = k;
         return c;
       }},
      {"the last byte counting", [](uint32_t k) {
         CLSID c = kClassA;
         c.Data4[7] = static_cast<unsigned char>(k);
         c.Data4[6] = static_cast<unsigned char>(k >> 8);
         return c;
       }},
      // The first 8 bytes the last 8 times the 64-bit golden ratio: a hash that
      // multiplies one half and adds the other with xor sees one id.
      {"the halves cancelling", [](uint32_t k) {
         CLSID c{};
         uint64_t low = static_cast<uint64_t>(k) + 1;
         uint64_t high = low * 0x9E3779B97F4A7C15ull;
         c.Data1 = static_cast<uint32_t>(high >> 32);
         c.Data2 = static_cast<uint16_t>(high >> 16);
         c.Data3 = static_cast<uint16_t>(high);
         std::memcpy(c.Data4, &low, sizeof low);
         return c;
       }},
  };
  constexpr uint32_t kIds = 30000;
  for (const Row& r : rows) {
    std::unordered_map<CLSID, int, com_detail::ClsidHash> table;
    for (uint32_t k = 0; k < kIds; ++k) table.emplace(r.id(k), 0);
    ASSERT_EQ(table.size(), kIds) << r.name;
    size_t most = 0;
    for (size_t b = 0; b < table.bucket_count(); ++b) most = std::max(most, table.bucket_size(b));
    EXPECT_LE(most, 16u) << r.name << ": the fullest of " << table.bucket_count() << " buckets";
  }
}

TEST_F(ClassRegistry, RegistrationServesEveryInitializedThread) {
  TestFactory factory;
  DWORD cookie = 0;
  ASSERT_EQ(CoRegisterClassObject(kClassA, &factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie), S_OK);
  OnFreshThread([] {
    void* p = nullptr;
    EXPECT_EQ(CoCreateInstance(kClassA, nullptr, CLSCTX_ALL, IID_IUnknown, &p), CO_E_NOTINITIALIZED);
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    EXPECT_EQ(CoCreateInstance(kClassA, nullptr, CLSCTX_ALL, IID_IUnknown, &p), S_OK);
    static_cast<IUnknown*>(p)->Release();
    CoUninitialize();
  });
  EXPECT_EQ(factory.creates, 1);
  EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);
}

// A factory whose reference counting asks the registry for another class.
class CallingBackFactory final : public IClassFactory {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    return comtest::FactoryInterface(this, riid, ppv);
  }
  ULONG STDMETHODCALLTYPE AddRef() override {
    CallBack();
    return ++refs;
  }
  ULONG STDMETHODCALLTYPE Release() override {
    CallBack();
    return --refs;
  }
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown*, REFIID riid, void** ppv) override {
    return product.QueryInterface(riid, ppv);
  }
  HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }

  void CallBack() {
    void* p = nullptr;
    if (CoCreateInstance(kClassB, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &p) != REGDB_E_CLASSNOTREG) ++wrong;
  }

  std::atomic<ULONG> refs{1};
  int wrong = 0;
  CountedObject product;
};

TEST_F(ClassRegistry, AFactoryMayCallTheRegistryFromItsReferenceCounting) {
  FinishesInTime([] {
    CallingBackFactory factory;
    DWORD cookie = 0;
    if (CoRegisterClassObject(kClassA, &factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie) != S_OK) {
      return false;
    }
    void* p = nullptr;
    bool made = CoCreateInstance(kClassA, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &p) == S_OK && p;
    if (p) static_cast<IUnknown*>(p)->Release();
    bool revoked = CoRevokeClassObject(cookie) == S_OK;
    return made && revoked && factory.refs == 1 && factory.wrong == 0;
  });
}

TEST_F(ClassRegistry, BadRegistrationsAreRefused) {
  TestFactory factory;
  DWORD cookie = 5;
  EXPECT_EQ(CoRegisterClassObject(kClassA, nullptr, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie), E_INVALIDARG);
  EXPECT_EQ(CoRegisterClassObject(kClassA, &factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, nullptr),
            E_INVALIDARG);
  EXPECT_EQ(factory.refs, 1u);
  EXPECT_EQ(CoRevokeClassObject(0), CO_E_OBJNOTREG);
  EXPECT_EQ(CoRevokeClassObject(0xFFFFFFFFu), CO_E_OBJNOTREG);
}

// ---- Class tables -------------------------------------------------------------------

// Where the table that ACP_COM_CLASSES names is, for one case.
// kTableThroughLink: the variable names a symbolic link to the table, in another folder.
enum UserTable {
  kTableFile,
  kTableThroughLink,
  kNoVariable,
  kEmptyVariable,
  kTableIsAFolder,
  kTableIsADevice,
  kTableMissing
};

struct TableCase {
  const char* name;
  uint32_t served;        // the class asked for: comtest::ServedClass(served)
  UserTable where;
  std::string_view text;  // the table: @CLASS@ and @class@ the class in upper and lower case,
                          // @SERVERS@ the servers' folder, @LONG@ 4100 slashes, @FILL<n>@ the
                          // slashes that make its line n bytes long without its CR and LF
  const char* copy;       // a server copied into the table's folder first, or null
  HRESULT hr;
  long loads;       // libraries the first request has loaded (dlopen calls)
  long loadsAgain;  // and a second request
};

std::ostream& operator<<(std::ostream& os, const TableCase& c) { return os << c.name; }

using namespace std::string_view_literals;

const TableCase kTableCases[] = {
    {"AbsoluteName", 1, kTableFile, "@CLASS@ @SERVERS@/libcomtest_served_1.so\n", nullptr, S_OK, 1, 0},
    // Found only beside the table: the servers' folder is on no search path.
    {"RelativeNameFromTheTablesFolder", 2, kTableFile,
     "# a server beside this table\n@class@\tlibcomtest_served_2.so", "libcomtest_served_2.so", S_OK, 1, 0},
    // Each malformed line names the class with a library that would not serve it.
    {"MalformedLinesAreSkipped", 3, kTableFile,
     "\n   \n"
     "# @CLASS@ @SERVERS@/libcomtest_silent.so\n"
     "garbage\n"
     "@CLASS@\n"
     "@CLASS@  \t \n"
     "@CLASS@@SERVERS@/libcomtest_silent.so\n"
     "{5E57C1A5-7AB1-4C0E-9A11-5E2B00000003 @SERVERS@/libcomtest_silent.so\n"
     "5E57C1A5-7AB1-4C0E-9A11-5E2B00000003} @SERVERS@/libcomtest_silent.so\n"
     "{5E57C1A5-7AB1-4C0E-9A11-5E2B0000000G} @SERVERS@/libcomtest_silent.so\n"
     "@CLASS@ @SERVERS@/libcomtest_silent.so\0 tail\n"
     "@CLASS@ @LONG@@SERVERS@/libcomtest_silent.so\n"
     "  \t@CLASS@ \t @SERVERS@/libcomtest_served_3.so \t\r\n"
     "@CLASS@ @SERVERS@/libcomtest_silent.so\n"sv,
     nullptr, S_OK, 1, 0},
    {"ByteOrderMarkBeforeTheFirstLine", 11, kTableFile, "\xEF\xBB\xBF@CLASS@ @SERVERS@/libcomtest_served_11.so\n",
     nullptr, S_OK, 1, 0},
    // The carriage return of a CR LF line end is not part of the 4096 bytes.
    {"LineLimitWithoutTheCarriageReturn", 12, kTableFile,
     "@CLASS@ @SERVERS@@FILL4097@/libcomtest_silent.so\n"
     "@CLASS@ @SERVERS@@FILL4097@/libcomtest_silent.so\r\n"
     "@CLASS@ @SERVERS@@FILL4096@/libcomtest_silent.so\r\r\n"
     "@CLASS@ @SERVERS@@FILL4096@/libcomtest_served_12.so\r\n",
     nullptr, S_OK, 1, 0},
    // The server is beside the table, not beside the link.
    {"RelativeNameFromTheRealFolderOfALinkedTable", 13, kTableThroughLink, "@CLASS@ libcomtest_served_13.so\n",
     "libcomtest_served_13.so", S_OK, 1, 0},
    {"LibraryThatDoesNotRegisterTheClass", 6, kTableFile, "@CLASS@ @SERVERS@/libcomtest_silent.so\n", nullptr,
     REGDB_E_CLASSNOTREG, 1, 0},
    // Nothing loaded: tried again at the next request.
    {"MissingLibrary", 7, kTableFile, "@CLASS@ @SERVERS@/libcomtest_absent.so\n", nullptr, REGDB_E_CLASSNOTREG, 1,
     1},
    {"FileThatIsNoLibrary", 8, kTableFile, "@CLASS@ user.classes\n", nullptr, REGDB_E_CLASSNOTREG, 1, 1},
    {"ClassInNoTable", 9, kTableFile, "{5E57C1A5-7AB1-4C0E-9A11-5E2B00000001} @SERVERS@/libcomtest_absent.so\n",
     nullptr, REGDB_E_CLASSNOTREG, 0, 0},
    // The rows below name the class in a table that is not read (a read would try
    // the missing library).
    {"NoVariable", 10, kNoVariable, "@CLASS@ @SERVERS@/libcomtest_absent.so\n", nullptr, REGDB_E_CLASSNOTREG, 0,
     0},
    {"EmptyVariable", 10, kEmptyVariable, "@CLASS@ @SERVERS@/libcomtest_absent.so\n", nullptr,
     REGDB_E_CLASSNOTREG, 0, 0},
    {"TableIsAFolder", 10, kTableIsAFolder, "@CLASS@ @SERVERS@/libcomtest_absent.so\n", nullptr,
     REGDB_E_CLASSNOTREG, 0, 0},
    // Endless: read, it would never end.
    {"TableIsADevice", 10, kTableIsADevice, "", nullptr, REGDB_E_CLASSNOTREG, 0, 0},
    {"TableMissing", 10, kTableMissing, "@CLASS@ @SERVERS@/libcomtest_absent.so\n", nullptr, REGDB_E_CLASSNOTREG,
     0, 0},
};

std::string ClassText(REFCLSID clsid) {
  OLECHAR text[39];
  StringFromGUID2(clsid, text, 39);
  return ComNarrowFromWide(text);
}

std::string Replaced(std::string s, std::string_view from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// Each @FILL<n>@ replaced by the slashes that make its line n bytes long, the line's
// CR and LF not counted.
std::string Filled(std::string s) {
  for (size_t at = s.find("@FILL"); at != std::string::npos; at = s.find("@FILL", at)) {
    size_t close = s.find('@', at + 1);
    size_t want = std::stoul(s.substr(at + 5, close - at - 5));
    s.erase(at, close + 1 - at);
    size_t begin = s.rfind('\n', at), end = s.find_first_of("\r\n", at);
    begin = begin == std::string::npos ? 0 : begin + 1;
    if (end == std::string::npos) end = s.size();
    s.insert(at, want - (end - begin), '/');
  }
  return s;
}

bool IsLoaded(const std::string& library) {
  void* h = dlopen(library.c_str(), RTLD_LAZY | RTLD_NOLOAD);
  if (h) dlclose(h);
  return h != nullptr;
}

// Each case writes its table into a folder of its own and names it (or not) in
// ACP_COM_CLASSES; the variable is unset again afterwards.
class ClassTable : public ClassRegistry {
 protected:
  void SetUp() override {
    ClassRegistry::SetUp();
    std::string pattern = testing::TempDir() + "comtest_classes_XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    unsetenv("ACP_COM_CLASSES");
  }
  void TearDown() override {
    unsetenv("ACP_COM_CLASSES");
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
    ClassRegistry::TearDown();
  }
  // Writes the table into the folder and names it in ACP_COM_CLASSES.
  void UseTable(const std::string& text) {
    std::string path = folder_ + "/user.classes";
    std::ofstream(path, std::ios::binary) << text;
    setenv("ACP_COM_CLASSES", path.c_str(), 1);
  }
  // The test server served through its class-object entry (class 21), loaded by a
  // first request through the table, and its controls; library null when not loaded.
  struct EntryServer {
    CLSID clsid = comtest::ServedClass(21);
    void* library = nullptr;
    void (*answer)(int) = nullptr;  // as entry_server.cpp numbers the answers
    unsigned long (*factoryRefs)() = nullptr;
    int (*waiting)() = nullptr;  // calls that reached the entry's wait
  };
  EntryServer LoadEntryServer() {
    EntryServer e;
    const std::string server = std::string(COMTEST_SERVERS_DIR) + "/libcomtest_entry.so";
    UseTable(ClassText(e.clsid) + " " + server + "\n");
    EXPECT_EQ(Create(e.clsid), S_OK) << "served through the entry";
    e.library = dlopen(server.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (e.library == nullptr) return e;
    e.answer = reinterpret_cast<void (*)(int)>(dlsym(e.library, "ComtestEntryAnswer"));
    e.factoryRefs = reinterpret_cast<unsigned long (*)()>(dlsym(e.library, "ComtestEntryFactoryRefs"));
    e.waiting = reinterpret_cast<int (*)()>(dlsym(e.library, "ComtestEntryWaiting"));
    return e;
  }
  std::string folder_;
};

class ClassTableCases : public ClassTable, public ::testing::WithParamInterface<TableCase> {};

TEST_P(ClassTableCases, FindsTheServerOrAnswersClassNotRegistered) {
  const TableCase& c = GetParam();
  const CLSID clsid = comtest::ServedClass(c.served);
  std::string text(c.text);
  text = Replaced(text, "@CLASS@", ClassText(clsid));
  std::string lower = ClassText(clsid);
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  text = Replaced(text, "@class@", lower);
  text = Replaced(text, "@SERVERS@", COMTEST_SERVERS_DIR);
  text = Replaced(text, "@LONG@", std::string(4100, '/'));
  text = Filled(text);
  if (c.copy) {
    std::filesystem::copy_file(std::string(COMTEST_SERVERS_DIR) + "/" + c.copy, folder_ + "/" + c.copy);
  }
  UseTable(text);
  switch (c.where) {
    case kTableFile:
      break;
    case kTableThroughLink: {
      std::filesystem::create_directory(folder_ + "/elsewhere");
      std::filesystem::create_symlink(folder_ + "/user.classes", folder_ + "/elsewhere/linked.classes");
      setenv("ACP_COM_CLASSES", (folder_ + "/elsewhere/linked.classes").c_str(), 1);
      break;
    }
    case kNoVariable:
      unsetenv("ACP_COM_CLASSES");
      break;
    case kEmptyVariable:
      setenv("ACP_COM_CLASSES", "", 1);
      break;
    case kTableIsAFolder:
      setenv("ACP_COM_CLASSES", folder_.c_str(), 1);
      break;
    case kTableIsADevice:
      setenv("ACP_COM_CLASSES", "/dev/zero", 1);
      break;
    case kTableMissing:
      setenv("ACP_COM_CLASSES", (folder_ + "/none.classes").c_str(), 1);
      break;
  }
  long before = ComClassTableLoadCount();
  EXPECT_EQ(Create(clsid), c.hr);
  EXPECT_EQ(ComClassTableLoadCount() - before, c.loads) << "libraries loaded by the first request";
  before = ComClassTableLoadCount();
  EXPECT_EQ(Create(clsid), c.hr) << "the same answer again";
  EXPECT_EQ(ComClassTableLoadCount() - before, c.loadsAgain) << "libraries loaded by the second request";
}

INSTANTIATE_TEST_SUITE_P(Table, ClassTableCases, ::testing::ValuesIn(kTableCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ClassTable, AClassRegisteredByALoadedLibraryWinsOverTheTable) {
  const CLSID clsid = comtest::ServedClass(5);
  const std::string server = std::string(COMTEST_SERVERS_DIR) + "/libcomtest_served_5.so";
  UseTable(ClassText(clsid) + " " + server + "\n");
  TestFactory factory;
  DWORD cookie = 0;
  ASSERT_EQ(CoRegisterClassObject(clsid, &factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie), S_OK);
  long before = ComClassTableLoadCount();
  EXPECT_EQ(Create(clsid), S_OK);
  EXPECT_EQ(factory.creates, 1) << "made by the registered factory";
  EXPECT_EQ(ComClassTableLoadCount(), before);
  EXPECT_FALSE(IsLoaded(server)) << "the table's library is not loaded while the class is registered";
  EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);
  EXPECT_EQ(factory.refs, 1u);

  EXPECT_EQ(Create(clsid), S_OK) << "revoked: now the table's server";
  EXPECT_EQ(factory.creates, 1);
  EXPECT_EQ(ComClassTableLoadCount(), before + 1);
  EXPECT_TRUE(IsLoaded(server));
}

// How many times the load-time code of a server ran; -1 when it is not loaded.
int ServerLoads(const std::string& library) {
  void* h = dlopen(library.c_str(), RTLD_LAZY | RTLD_NOLOAD);
  if (!h) return -1;
  auto loads = reinterpret_cast<int (*)()>(dlsym(h, "ComtestServerLoads"));
  int n = loads ? loads() : -1;
  dlclose(h);
  return n;
}

TEST_F(ClassTable, ThreadsAskingAtOnceLoadTheServerOnce) {
  const CLSID clsid = comtest::ServedClass(4);
  const std::string server = std::string(COMTEST_SERVERS_DIR) + "/libcomtest_served_4.so";
  UseTable(ClassText(clsid) + " " + server + "\n");
  long before = ComClassTableLoadCount();
  std::atomic<int> made{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&made, clsid] {
      if (CoInitialize(nullptr) != S_OK) return;
      for (int k = 0; k < 20; ++k) {
        void* p = nullptr;
        if (CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &p) == S_OK && p) {
          static_cast<IUnknown*>(p)->Release();
          ++made;
        }
      }
      CoUninitialize();
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(made, 8 * 20);
  EXPECT_EQ(ServerLoads(server), 1) << "its load-time code ran once";
  // Threads that asked while it was loading each opened it (the loader made them wait
  // for the load); none opens it once it is loaded.
  long loads = ComClassTableLoadCount() - before;
  EXPECT_GE(loads, 1);
  EXPECT_LE(loads, 8);
  before = ComClassTableLoadCount();
  EXPECT_EQ(Create(clsid), S_OK);
  EXPECT_EQ(ComClassTableLoadCount(), before);
}

// One thread loads a plugin whose load-time code creates a class that a table serves
// (the loader's lock held, then ours asked for) while another thread asks for another
// table class (ours held, then the loader's asked for, were ours kept across loading).
TEST_F(ClassTable, PluginCreatingATableClassAsItLoadsWhileAnotherThreadAsks) {
  const std::string servers = COMTEST_SERVERS_DIR;
  UseTable(ClassText(comtest::ServedClass(14)) + " " + servers + "/libcomtest_served_14.so\n" +
           ClassText(comtest::ServedClass(15)) + " " + servers + "/libcomtest_served_15.so\n");
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    FinishesInTime([&servers] {
      int loading[2];
      if (pipe(loading) != 0) return false;
      setenv("COMTEST_LOADING_FD", std::to_string(loading[1]).c_str(), 1);
      HRESULT plugin = E_FAIL, other = E_FAIL;
      std::thread loader([&] {
        if (CoInitialize(nullptr) != S_OK) return;
        void* h = dlopen((servers + "/libcomtest_asking.so").c_str(), RTLD_NOW);
        auto answer = h ? reinterpret_cast<HRESULT (*)()>(dlsym(h, "ComtestPluginAnswer")) : nullptr;
        if (answer) plugin = answer();
        CoUninitialize();
      });
      std::thread asker([&] {
        char c;
        if (read(loading[0], &c, 1) != 1 || CoInitialize(nullptr) != S_OK) return;
        void* p = nullptr;
        other = CoCreateInstance(comtest::ServedClass(15), nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &p);
        if (p) static_cast<IUnknown*>(p)->Release();
        CoUninitialize();
      });
      loader.join();
      asker.join();
      if (plugin != S_OK || other != S_OK) {
        std::fprintf(stderr, "plugin's creation 0x%08X, other thread's 0x%08X\n", static_cast<unsigned>(plugin),
                     static_cast<unsigned>(other));
      }
      return plugin == S_OK && other == S_OK;
    });
  }
}

// A load that re-enters the tables: the loading thread's own nested request for a
// library that is still loading returns at once from the loader. Another thread that
// asks for the class meanwhile waits for the whole load and then finds the class.
struct ReentrantLoad {
  const char* name;
  uint32_t asked;           // the class both threads ask for
  const char* servers[2];   // the libraries the load runs, the first one asked for first
  HRESULT serversAsked[2];  // what each one's own request while it loaded answered
};

const ReentrantLoad kReentrantLoads[] = {
    // Asks for its own class before it registers it: not there yet.
    {"ServerAskingForItsOwnClass", 17, {"libcomtest_self_asking.so", nullptr}, {REGDB_E_CLASSNOTREG, S_OK}},
    // a asks for b's class; b, loading inside a's load, asks for a's, not registered yet.
    {"ServersAskingForEachOthersClass",
     18,
     {"libcomtest_pair_a.so", "libcomtest_pair_b.so"},
     {S_OK, REGDB_E_CLASSNOTREG}},
};

TEST_F(ClassTable, AThreadAskingDuringALoadThatReentersWaitsForIt) {
  const std::string servers = COMTEST_SERVERS_DIR;
  UseTable(ClassText(comtest::ServedClass(17)) + " " + servers + "/libcomtest_self_asking.so\n" +
           ClassText(comtest::ServedClass(18)) + " " + servers + "/libcomtest_pair_a.so\n" +
           ClassText(comtest::ServedClass(19)) + " " + servers + "/libcomtest_pair_b.so\n");
  for (const ReentrantLoad& c : kReentrantLoads) {
    SCOPED_TRACE(c.name);
    FinishesInTime([&c, &servers] {
      int loading[2];
      if (pipe(loading) != 0) return false;
      setenv("COMTEST_LOADING_FD", std::to_string(loading[1]).c_str(), 1);
      const CLSID clsid = comtest::ServedClass(c.asked);
      HRESULT first = E_FAIL, second = E_FAIL;
      std::thread loader([&] {
        if (CoInitialize(nullptr) != S_OK) return;
        first = Create(clsid);
        CoUninitialize();
      });
      std::thread asker([&] {
        char byte;
        if (read(loading[0], &byte, 1) != 1 || CoInitialize(nullptr) != S_OK) return;
        second = Create(clsid);
        CoUninitialize();
      });
      loader.join();
      asker.join();
      bool ok = first == S_OK && second == S_OK;
      if (!ok) {
        std::fprintf(stderr, "loading thread 0x%08X, asking thread 0x%08X\n", static_cast<unsigned>(first),
                     static_cast<unsigned>(second));
      }
      for (int k = 0; k < 2 && c.servers[k]; ++k) {
        const std::string library = servers + "/" + c.servers[k];
        int loads = ServerLoads(library);
        void* h = dlopen(library.c_str(), RTLD_LAZY | RTLD_NOLOAD);
        auto asked = h ? reinterpret_cast<HRESULT (*)()>(dlsym(h, "ComtestServerAsked")) : nullptr;
        HRESULT answer = asked ? asked() : E_FAIL;
        if (h) dlclose(h);
        if (loads != 1 || answer != c.serversAsked[k]) {
          std::fprintf(stderr, "%s: load-time code ran %d times, its request answered 0x%08X\n", c.servers[k], loads,
                       static_cast<unsigned>(answer));
          ok = false;
        }
      }
      return ok;
    });
  }
}

// Class 1's library is loaded and never registered it. While another thread loads an
// unrelated server, whose load-time code waits until the request below has answered, a
// request for class 1 answers (one that waited for that load would never answer, and
// the watchdog would end the test); the server's load-time code then asks for class 1
// on a thread of its own and waits for the answer, which comes although the loading
// thread holds the loader's lock.
TEST_F(ClassTable, AClassOfALoadedLibraryAnswersAtOnceDuringAnUnrelatedLoad) {
  const std::string servers = COMTEST_SERVERS_DIR;
  const CLSID unregistered = comtest::ServedClass(1), held = comtest::ServedClass(20);
  UseTable(ClassText(unregistered) + " " + servers + "/libcomtest_silent.so\n" + ClassText(held) + " " + servers +
           "/libcomtest_slow_worker_asking.so\n");
  FinishesInTime([&] {
    if (Create(unregistered) != REGDB_E_CLASSNOTREG) return false;  // its library loaded and kept
    int loading[2], release[2];
    if (pipe(loading) != 0 || pipe(release) != 0) return false;
    setenv("COMTEST_LOADING_FD", std::to_string(loading[1]).c_str(), 1);
    setenv("COMTEST_RELEASE_FD", std::to_string(release[0]).c_str(), 1);
    HRESULT heldAnswer = E_FAIL;
    std::thread loader([&] {
      if (CoInitialize(nullptr) != S_OK) return;
      heldAnswer = Create(held);
      CoUninitialize();
    });
    char byte = 'G';
    if (read(loading[0], &byte, 1) != 1) {
      loader.join();
      return false;
    }
    HRESULT meanwhile = Create(unregistered);  // the load is waiting for the byte below
    bool released = write(release[1], &byte, 1) == 1;
    loader.join();
    void* h = dlopen((servers + "/libcomtest_slow_worker_asking.so").c_str(), RTLD_LAZY | RTLD_NOLOAD);
    auto answer = h ? reinterpret_cast<HRESULT (*)()>(dlsym(h, "ComtestPluginAnswer")) : nullptr;
    HRESULT worker = answer ? answer() : E_FAIL;
    if (h) dlclose(h);
    bool ok = released && meanwhile == REGDB_E_CLASSNOTREG && heldAnswer == REGDB_E_CLASSNOTREG &&
              worker == REGDB_E_CLASSNOTREG;
    if (!ok) {
      std::fprintf(stderr, "meanwhile 0x%08X, the held load 0x%08X, its worker 0x%08X\n",
                   static_cast<unsigned>(meanwhile), static_cast<unsigned>(heldAnswer), static_cast<unsigned>(worker));
    }
    return ok;
  });
}

// CoCreateInstance is a C function: an exception that a library's class-object entry
// raises is answered as a class that no library serves, and so is a success code other
// than S_OK, whose class object is released. Either way nothing is kept, and the next
// request is served.
TEST_F(ClassTable, AClassObjectEntryThatThrowsOrAnswersAnotherSuccessServesNothingAndKeepsNothing) {
  const EntryServer e = LoadEntryServer();
  ASSERT_TRUE(e.library && e.answer && e.factoryRefs);
  const CLSID clsid = e.clsid;
  const auto answer = e.answer;
  const auto factoryRefs = e.factoryRefs;
  EXPECT_EQ(factoryRefs(), 1u);
  struct Row {
    const char* entry;
    int answer;  // as entry_server.cpp numbers them
  };
  const Row rows[] = {{"answers S_FALSE", 3}, {"throws a std::exception", 1}, {"throws something else", 2}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.entry);
    answer(row.answer);
    EXPECT_EQ(Create(clsid), REGDB_E_CLASSNOTREG);
    EXPECT_EQ(factoryRefs(), 1u) << "the class object handed out is released";
    answer(0);
    EXPECT_EQ(Create(clsid), S_OK) << "the next request";
    EXPECT_EQ(factoryRefs(), 1u);
  }
  dlclose(e.library);
}

// How a request's thread is cancelled: while it waits in the class-object entry, before
// it asks (the first cancellation point on its way ends it), or by the thread itself
// once the first table is open (the next cancellation point ends it).
enum class Cancel { kInEntry, kPending, kAtOpen };

// A request on a thread of its own (a cancellation of the test's thread would meet
// gtest's own handlers): initializes COM and asks for the class once.
struct Request {
  CLSID clsid;
  Cancel cancel;
  std::atomic<bool> cancelAsked{false};
};

thread_local bool t_cancelAtOpen = false;
void CancelAtOpen() {
  if (!std::exchange(t_cancelAtOpen, false)) return;
  pthread_cancel(pthread_self());
}

void* AskOnce(void* arg) {
  acptest::ClearStackAtThreadEnd();
  auto* r = static_cast<Request*>(arg);
  CoInitialize(nullptr);
  t_cancelAtOpen = r->cancel == Cancel::kAtOpen;
  if (r->cancel == Cancel::kPending) {
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
    while (!r->cancelAsked) std::this_thread::yield();
    pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
  }
  void* p = nullptr;
  HRESULT hr = CoCreateInstance(r->clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &p);
  if (p) static_cast<IUnknown*>(p)->Release();
  CoUninitialize();
  return reinterpret_cast<void*>(static_cast<intptr_t>(hr));
}

// Descriptors open in the process.
size_t OpenFiles() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// A thread cancelled inside CoCreateInstance, in the class-object entry or while the
// class tables are read, ends as cancelled and not the process: the cancellation is
// no exception of the entry's to answer. Nothing of the request is kept (the class
// object's references, a table's descriptor, the registry's or the tables' lock, a
// library noted as loading), and the class is served to the next request. A table
// that is no regular file (a folder) is closed on the normal path, where its close()
// ends the thread.
TEST_F(ClassTable, AThreadCancelledInsideCoCreateInstanceEndsCancelledAndKeepsNothing) {
  const EntryServer e = LoadEntryServer();
  ASSERT_TRUE(e.library && e.answer && e.factoryRefs && e.waiting);
  const CLSID clsid = e.clsid;
  const auto answer = e.answer;
  const auto factoryRefs = e.factoryRefs;
  const auto waiting = e.waiting;
  const std::string entryTable = ClassText(clsid) + " " + COMTEST_SERVERS_DIR + "/libcomtest_entry.so\n";
  struct Row {
    const char* where;
    int answer;  // as entry_server.cpp numbers them
    Cancel cancel;
    bool folder;  // ACP_COM_CLASSES names a folder
  };
  const Row rows[] = {{"in the class-object entry", 4, Cancel::kInEntry, false},
                      {"while the class tables are read", 0, Cancel::kPending, false},
                      {"once the table is open", 0, Cancel::kAtOpen, false},
                      {"once the table, a folder, is open", 0, Cancel::kAtOpen, true}};
  ComSetClassTableOpenedHook(CancelAtOpen);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.where);
    if (row.folder) setenv("ACP_COM_CLASSES", folder_.c_str(), 1);
    const size_t files = OpenFiles();
    const long loads = ComClassTableLoadCount();
    const int entered = waiting();
    answer(row.answer);
    Request request{clsid, row.cancel};
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, nullptr, AskOnce, &request), 0);
    if (row.cancel == Cancel::kInEntry) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (waiting() == entered && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    if (row.cancel != Cancel::kAtOpen) {
      ASSERT_EQ(pthread_cancel(thread), 0);
    }
    request.cancelAsked = true;
    void* result = nullptr;
    ASSERT_EQ(pthread_join(thread, &result), 0);
    UseTable(entryTable);
    EXPECT_EQ(result, PTHREAD_CANCELED) << "the request answered instead";
    EXPECT_EQ(factoryRefs(), 1u) << "no reference on the class object kept";
    EXPECT_EQ(OpenFiles(), files) << "no table left open";
    EXPECT_EQ(ComClassTableLoadCount(), loads) << "the kept library is not loaded again";
    answer(0);
    EXPECT_EQ(Create(clsid), S_OK) << "the next request";
    EXPECT_EQ(factoryRefs(), 1u);
  }
  ComSetClassTableOpenedHook(nullptr);
  dlclose(e.library);
}

// Frames with guard zones under the sanitizer, depth of them, then a cancellation
// point that ends the thread.
__attribute__((noinline)) int DeepThenCancelled(int depth) {
  char bytes[40];
  std::memset(bytes, depth, sizeof bytes);
  if (depth == 0) {
    pthread_cancel(pthread_self());
    pthread_testcancel();
  } else {
    bytes[1] = static_cast<char>(DeepThenCancelled(depth - 1));
  }
  return bytes[depth % sizeof bytes];
}

long g_formattedDuringUnwind = 0;  // characters written

// Formats text in its destructor with the cancellation held off: run by the unwind,
// its frame and the stream's code lie where the ended frames were.
struct FormatsWhenEnded {
  ~FormatsWhenEnded() {
    acp_thread::HoldCancellation hold;
    std::ostringstream text;
    text << 3.25 << ' ' << 1e300;
    g_formattedDuringUnwind = static_cast<long>(text.tellp());
  }
};

void* CancelledUnderAFormattingDestructor(void*) {
  FormatsWhenEnded formats;
  DeepThenCancelled(100);
  return nullptr;
}

// A destructor that holds the cancellation off may work during the unwind of a
// cancellation over the stack of the frames it ended: none of their poison is left
// for the sanitizer to take for a bad access in the destructor's own frame or in
// the code it calls.
TEST(CancellationHeld, ADestructorRunByTheUnwindWorksOverTheEndedFrames) {
  g_formattedDuringUnwind = 0;
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, nullptr, CancelledUnderAFormattingDestructor, nullptr), 0);
  void* result = nullptr;
  ASSERT_EQ(pthread_join(thread, &result), 0);
  EXPECT_EQ(result, PTHREAD_CANCELED);
  EXPECT_EQ(g_formattedDuringUnwind, static_cast<long>(sizeof "3.25 1e+300" - 1));
}

// The exception went through the loader, which it left in the middle of a load: no
// answer is sound any more, and the next load on any thread would wait for ever.
TEST_F(ClassTable, AServerThatThrowsAsItLoadsEndsTheProgramNamingIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const CLSID clsid = comtest::ServedClass(16);
  UseTable(ClassText(clsid) + " " + COMTEST_SERVERS_DIR + "/libcomtest_throwing.so\n");
  EXPECT_DEATH(Create(clsid), "libcomtest_throwing\\.so.*refuses to load");
}

// ---- GUID text and task memory ------------------------------------------------------

struct GuidText {
  GUID guid;
  const char* text;
};

const GuidText kGuidTexts[] = {
    {{0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}}, "{00000000-0000-0000-0000-000000000000}"},
    {{0x00020400, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}}, "{00020400-0000-0000-C000-000000000046}"},
    {{0xFFFFFFFF, 0xFFFF, 0xFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
     "{FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF}"},
    {{0x6F17D581, 0xAB69, 0x45F6, {0xBE, 0xC6, 0xC5, 0xF0, 0x8E, 0x5C, 0x16, 0x71}},
     "{6F17D581-AB69-45F6-BEC6-C5F08E5C1671}"},
    {{0x0A0B0C0D, 0x0102, 0x0304, {0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C}},
     "{0A0B0C0D-0102-0304-0506-0708090A0B0C}"},
};

class GuidTextTest : public LeakCheckedTest {};

TEST_F(GuidTextTest, StringFromClsidIsBracedUpperCase) {
  for (const GuidText& r : kGuidTexts) {
    LPOLESTR text = nullptr;
    ASSERT_EQ(StringFromCLSID(r.guid, &text), S_OK);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(ComWideLen(text), 38u);
    EXPECT_EQ(ComNarrowFromWide(text), r.text);
    CoTaskMemFree(text);

    OLECHAR buf[39];
    EXPECT_EQ(StringFromGUID2(r.guid, buf, 39), 39) << "the count includes the terminator";
    EXPECT_EQ(ComNarrowFromWide(buf), r.text);
  }
  OLECHAR small[38];
  EXPECT_EQ(StringFromGUID2(GUID_NULL, small, 38), 0) << "no room for the terminator";
  EXPECT_EQ(StringFromCLSID(GUID_NULL, nullptr), E_INVALIDARG);
}

TEST_F(GuidTextTest, ClsidFromStringReadsBothCases) {
  for (const GuidText& r : kGuidTexts) {
    std::u16string upper = ComWideFromNarrow(r.text);
    std::u16string lower = upper;
    for (char16_t& c : lower) {
      if (c >= u'A' && c <= u'F') c = static_cast<char16_t>(c - u'A' + u'a');
    }
    for (const std::u16string* t : {&upper, &lower}) {
      CLSID g = {};
      ASSERT_EQ(CLSIDFromString(W(t->c_str()), &g), S_OK) << r.text;
      EXPECT_TRUE(g == r.guid) << r.text;
    }
  }
}

TEST_F(GuidTextTest, ClsidFromStringRefusesMalformedText) {
  const char16_t* bad[] = {
      u"",
      u"{",
      u"{6F17D581-AB69-45F6-BEC6-C5F08E5C1671",     // no closing brace
      u"6F17D581-AB69-45F6-BEC6-C5F08E5C1671",      // no braces
      u"{6F17D581-AB69-45F6-BEC6-C5F08E5C1671}x",   // trailing text
      u"{6F17D581-AB69-45F6-BEC6-C5F08E5C167G}",    // not hexadecimal
      u"{6F17D581AB69-45F6-BEC6-C5F08E5C16711}",    // dash moved
      u"{6F17D581-AB69-45F6-BEC6-C5F08E5C167}",     // one digit short
  };
  for (const char16_t* t : bad) {
    CLSID g = kClassA;
    EXPECT_EQ(CLSIDFromString(W(t), &g), CO_E_CLASSSTRING) << comtest::Show(t);
    EXPECT_TRUE(g == kClassA) << "a refused text leaves the GUID alone";
  }
  CLSID g = kClassA;
  EXPECT_EQ(CLSIDFromString(nullptr, &g), S_OK);
  EXPECT_TRUE(g == GUID_NULL);
  EXPECT_EQ(CLSIDFromString(W(u"{00000000-0000-0000-0000-000000000000}"), nullptr), E_INVALIDARG);
}

TEST(TaskMemory, AllocatesWritableBlocks) {
  for (size_t n : {size_t{0}, size_t{1}, size_t{39 * sizeof(OLECHAR)}, size_t{1} << 16}) {
    void* p = CoTaskMemAlloc(n);
    ASSERT_NE(p, nullptr) << n;
    std::memset(p, 0xAB, n);
    CoTaskMemFree(p);
  }
  CoTaskMemFree(nullptr);
}

TEST(InterfaceIds, WellKnownValues) {
  struct Row {
    const IID* iid;
    const char* text;
  };
  const Row rows[] = {
      {&IID_IUnknown, "{00000000-0000-0000-C000-000000000046}"},
      {&IID_IClassFactory, "{00000001-0000-0000-C000-000000000046}"},
      {&IID_IDispatch, "{00020400-0000-0000-C000-000000000046}"},
      {&IID_IErrorInfo, "{1CF2B120-547D-101B-8E65-08002B2BC119}"},
      {&GUID_NULL, "{00000000-0000-0000-0000-000000000000}"},
  };
  for (const Row& r : rows) {
    OLECHAR buf[39];
    ASSERT_EQ(StringFromGUID2(*r.iid, buf, 39), 39);
    EXPECT_EQ(ComNarrowFromWide(buf), r.text);
  }
  EXPECT_TRUE(IsEqualGUID(IID_IUnknown, IID_IUnknown));
  EXPECT_FALSE(IsEqualIID(IID_IUnknown, IID_IDispatch));
}

TEST(DispatchSlots, LateBoundSlotsAreNotImplemented) {
  CountedObject obj;
  IDispatch* d = &obj;
  UINT count = 7;
  EXPECT_EQ(d->GetTypeInfoCount(&count), E_NOTIMPL);
  EXPECT_EQ(count, 0u);
  ITypeInfo* info = reinterpret_cast<ITypeInfo*>(1);
  EXPECT_EQ(d->GetTypeInfo(0, 0, &info), E_NOTIMPL);
  EXPECT_EQ(info, nullptr);
  LPOLESTR name = nullptr;
  DISPID id = 0;
  EXPECT_EQ(d->GetIDsOfNames(IID_IUnknown, &name, 1, 0, &id), E_NOTIMPL);
  EXPECT_EQ(d->Invoke(0, IID_IUnknown, 0, 0, nullptr, nullptr, nullptr, nullptr), E_NOTIMPL);
}

}  // namespace
