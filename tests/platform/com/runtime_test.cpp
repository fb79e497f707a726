// Per-thread initialization, the in-process class registry, GUID text and task
// memory.

#include <cstring>
#include <thread>
#include <vector>

#include "tests/platform/com/com_test_util.h"

namespace {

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

TEST_F(ClassRegistry, LaterRegistrationWinsUntilRevoked) {
  TestFactory first, second;
  DWORD c1 = 0, c2 = 0;
  ASSERT_EQ(CoRegisterClassObject(kClassA, &first, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &c1), S_OK);
  ASSERT_EQ(CoRegisterClassObject(kClassA, &second, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &c2), S_OK);
  EXPECT_NE(c1, c2);
  void* p = nullptr;
  ASSERT_EQ(CoCreateInstance(kClassA, nullptr, CLSCTX_ALL, IID_IUnknown, &p), S_OK);
  static_cast<IUnknown*>(p)->Release();
  EXPECT_EQ(second.creates, 1);
  EXPECT_EQ(CoRevokeClassObject(c2), S_OK);
  ASSERT_EQ(CoCreateInstance(kClassA, nullptr, CLSCTX_ALL, IID_IUnknown, &p), S_OK);
  static_cast<IUnknown*>(p)->Release();
  EXPECT_EQ(first.creates, 1) << "the earlier registration shows again";
  EXPECT_EQ(CoRevokeClassObject(c1), S_OK);
  EXPECT_EQ(first.refs, 1u);
  EXPECT_EQ(second.refs, 1u);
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
