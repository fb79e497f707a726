// A first pass over every service of the COM subset.

#include <gtest/gtest.h>

#include "platform/com/com.h"

namespace {

// After the last test of this binary nothing the COM subset counts is alive.
class CountsBackToZero : public ::testing::Environment {
 public:
  // Runs once after the last test of the binary, so these checks catch a leak from any test linked
  // into it, not only from this file.
  void TearDown() override {
    EXPECT_EQ(ComLiveBstrCount(), 0) << "BSTRs leaked";
    EXPECT_EQ(ComLiveSafeArrayCount(), 0) << "SAFEARRAYs leaked";
    EXPECT_EQ(ComLiveErrorInfoCount(), 0) << "error-info objects leaked";
  }
};

// The registration happens in a namespace-scope initializer, before main runs the tests.
// GoogleTest takes ownership of the environment, so the object made with new is not deleted here.
[[maybe_unused]] ::testing::Environment* const kCountsBackToZero =
    ::testing::AddGlobalTestEnvironment(new CountsBackToZero);

}  // namespace

TEST(ComSmoke, EveryServiceAnswers) {
  const long bstrs = ComLiveBstrCount();
  const long arrays = ComLiveSafeArrayCount();

  BSTR b = ComBstrFromNarrow("abc");
  EXPECT_EQ(SysStringLen(b), 3u);

  VARIANT v;
  VariantInit(&v);
  v.vt = VT_I4;
  v.lVal = 42;
  // Converts in place, with source and destination being the same VARIANT: the VT_I4 value 42
  // becomes the BSTR "42", which v then owns.
  ASSERT_EQ(VariantChangeType(&v, &v, 0, VT_BSTR), S_OK);
  EXPECT_EQ(ComNarrowFromWide(v.bstrVal), "42");

  SAFEARRAY* sa = SafeArrayCreateVector(VT_VARIANT, 0, 2);
  ASSERT_NE(sa, nullptr);
  LONG i = 1;
  // The put copies v into the array, so v is still cleared separately.
  EXPECT_EQ(SafeArrayPutElement(sa, &i, &v), S_OK);
  VariantClear(&v);
  v.vt = VT_ARRAY | VT_VARIANT;
  // v now owns sa; clearing v destroys the array, and clearing w destroys the copy that
  // VariantCopy made.
  v.parray = sa;
  VARIANT w;
  VariantInit(&w);
  EXPECT_EQ(VariantCopy(&w, &v), S_OK);
  VariantClear(&v);
  VariantClear(&w);
  SysFreeString(b);

  EXPECT_EQ(CoInitialize(nullptr), S_OK);
  void* p = nullptr;
  EXPECT_EQ(CoCreateInstance(GUID_NULL, nullptr, CLSCTX_ALL, IID_IUnknown, &p), REGDB_E_CLASSNOTREG);
  CoUninitialize();

  LPOLESTR text = nullptr;
  ASSERT_EQ(StringFromCLSID(IID_IDispatch, &text), S_OK);
  EXPECT_EQ(ComNarrowFromWide(text), "{00020400-0000-0000-C000-000000000046}");
  CoTaskMemFree(text);

  IErrorInfo* info = nullptr;
  ASSERT_EQ(ComMakeErrorInfo(IID_IDispatch, reinterpret_cast<const OLECHAR*>(u"boom"),
                             &info),
            S_OK);
  // SetErrorInfo keeps its own reference to info, so releasing ours here leaves the object alive
  // for the call below.
  SetErrorInfo(0, info);
  info->Release();
  try {
    // The test expects the thrown _com_error to take the pending error info: its description and
    // IID come from the object made above, not from these arguments.
    _com_issue_errorex(E_FAIL, nullptr, IID_IUnknown);
  } catch (const _com_error& e) {
    EXPECT_EQ(e.Error(), E_FAIL);
    EXPECT_EQ(e.DescriptionNarrow(), "boom");
    EXPECT_TRUE(e.Iid() == IID_IDispatch);
  }
  // By now the _com_error from the catch has been destroyed, so no error-info object may remain.
  EXPECT_EQ(ComLiveErrorInfoCount(), 0);
  _clearfp();

  EXPECT_EQ(ComLiveBstrCount(), bstrs);
  EXPECT_EQ(ComLiveSafeArrayCount(), arrays);
}
