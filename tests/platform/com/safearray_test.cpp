// One-dimensional SAFEARRAYs: bounds, locks, and the ownership of VARIANT, BSTR
// and interface elements through put, get, copy and destroy.

#include "tests/platform/com/com_test_util.h"

namespace {

using comtest::BstrText;
using comtest::CountedObject;
using comtest::LeakCheckedTest;
using comtest::MakeBstr;
using comtest::W;

class SafeArrayTest : public LeakCheckedTest {};

struct ElementType {
  VARTYPE vt;
  ULONG size;
  USHORT features;
};

// Every row with a variant, interface or text element type also carries that type's FADF flag next
// to FADF_HAVEVARTYPE, while plain number types carry FADF_HAVEVARTYPE alone. The sizes expect
// eight-byte BSTR and interface pointers and 24-byte VARIANTs.
TEST_F(SafeArrayTest, CreateDescribesTheElements) {
  const ElementType rows[] = {
      {VT_VARIANT, 24, FADF_HAVEVARTYPE | FADF_VARIANT},
      {VT_UNKNOWN, 8, FADF_HAVEVARTYPE | FADF_UNKNOWN},
      {VT_DISPATCH, 8, FADF_HAVEVARTYPE | FADF_DISPATCH},
      {VT_BSTR, 8, FADF_HAVEVARTYPE | FADF_BSTR},
      {VT_I4, 4, FADF_HAVEVARTYPE},
      {VT_R8, 8, FADF_HAVEVARTYPE},
      {VT_BOOL, 2, FADF_HAVEVARTYPE},
      {VT_UI1, 1, FADF_HAVEVARTYPE},
  };
  for (const ElementType& r : rows) {
    SCOPED_TRACE(r.vt);
    SAFEARRAY* sa = SafeArrayCreateVector(r.vt, 0, 3);
    ASSERT_NE(sa, nullptr);
    EXPECT_EQ(sa->cDims, 1);
    EXPECT_EQ(sa->cbElements, r.size);
    EXPECT_EQ(sa->fFeatures, r.features);
    // A new array starts with no locks, so the SafeArrayDestroy at the end of each pass is
    // expected to succeed.
    EXPECT_EQ(sa->cLocks, 0u);
    EXPECT_EQ(SafeArrayGetDim(sa), 1u);
    VARTYPE vt = 0;
    EXPECT_EQ(SafeArrayGetVartype(sa, &vt), S_OK);
    EXPECT_EQ(vt, r.vt);
    // New elements are zero: VT_EMPTY variants, null texts and interfaces.
    const auto* bytes = static_cast<const unsigned char*>(sa->pvData);
    // Checks every byte of the three-element data block, for example 72 bytes for VT_VARIANT and 3
    // for VT_UI1. The streamed k names the first byte that is not zero.
    for (ULONG k = 0; k < 3 * r.size; ++k) EXPECT_EQ(bytes[k], 0) << k;
    EXPECT_EQ(SafeArrayDestroy(sa), S_OK);
  }
}

TEST_F(SafeArrayTest, CreateRefusesTypesThatCannotBeElements) {
  // A refused create must return null and must not leave an array counted as live.
  const long before = ComLiveSafeArrayCount();
  // Each value here is a type that the test expects SafeArrayCreateVector to refuse as an element
  // type, whether it is a plain code or a modifier bit combined with VT_I4.
  const VARTYPE refused[] = {VT_EMPTY, VT_NULL, 15, VT_ARRAY | VT_I4, VT_BYREF | VT_I4, 0x0FFF};
  for (VARTYPE vt : refused) EXPECT_EQ(SafeArrayCreateVector(vt, 0, 1), nullptr) << vt;
  EXPECT_EQ(ComLiveSafeArrayCount(), before);
}

// Arguments for one SafeArrayCreateVector call; the count is unsigned, so an empty array is count
// 0.
struct Bounds {
  LONG lower;
  ULONG count;
};

TEST_F(SafeArrayTest, IndexesFollowTheLowerBound) {
  // Covers lower bounds of zero, one and minus two, and two empty arrays, one of them at lower
  // bound 5.
  const Bounds rows[] = {{0, 1}, {0, 5}, {1, 3}, {-2, 4}, {0, 0}, {5, 0}};
  for (const Bounds& r : rows) {
    SCOPED_TRACE(testing::Message() << "lower " << r.lower << " count " << r.count);
    SAFEARRAY* sa = SafeArrayCreateVector(VT_I4, r.lower, r.count);
    ASSERT_NE(sa, nullptr);
    LONG lb = 99, ub = 99;
    EXPECT_EQ(SafeArrayGetLBound(sa, 1, &lb), S_OK);
    EXPECT_EQ(SafeArrayGetUBound(sa, 1, &ub), S_OK);
    EXPECT_EQ(lb, r.lower);
    // Worked case: {5, 0} gives ub 4 and {0, 0} gives ub -1, so both element loops below run zero
    // times for the empty rows.
    EXPECT_EQ(ub, r.lower + static_cast<LONG>(r.count) - 1) << "an empty array has its upper bound below its lower";
    // Stores 100 + i so that each value records its own index; with lower -2 and count 4 the array
    // holds 98, 99, 100, 101.
    for (LONG i = lb; i <= ub; ++i) {
      LONG value = 100 + i;
      EXPECT_EQ(SafeArrayPutElement(sa, &i, &value), S_OK);
    }
    for (LONG i = lb; i <= ub; ++i) {
      LONG value = 0;
      EXPECT_EQ(SafeArrayGetElement(sa, &i, &value), S_OK);
      EXPECT_EQ(value, 100 + i);
      // Reads pvData directly: with lower bound -2, element -2 sits in slot 0.
      EXPECT_EQ(static_cast<LONG*>(sa->pvData)[i - lb], 100 + i) << "element i is stored at i - lower bound";
    }
    // The two neighbours of the valid range and the two ends of the LONG range. For an empty array
    // every one of them is outside.
    const LONG outside[] = {lb - 1, ub + 1, INT32_MIN, INT32_MAX};
    for (LONG i : outside) {
      LONG value = 7;
      EXPECT_EQ(SafeArrayGetElement(sa, &i, &value), DISP_E_BADINDEX) << i;
      EXPECT_EQ(SafeArrayPutElement(sa, &i, &value), DISP_E_BADINDEX) << i;
      // A refused get must leave its output untouched and a refused put must store nothing.
      EXPECT_EQ(value, 7);
    }
    // Only dimension 1 exists, so dimension 2 and dimension 0 are both out of range.
    EXPECT_EQ(SafeArrayGetLBound(sa, 2, &lb), DISP_E_BADINDEX);
    EXPECT_EQ(SafeArrayGetUBound(sa, 0, &ub), DISP_E_BADINDEX);
    EXPECT_EQ(SafeArrayDestroy(sa), S_OK);
  }
}

TEST_F(SafeArrayTest, VariantElementsAreCopiedInAndOut) {
  SAFEARRAY* sa = SafeArrayCreateVector(VT_VARIANT, 0, 3);
  ASSERT_NE(sa, nullptr);
  CountedObject obj;
  VARIANT text, unk;
  VariantInit(&text);
  text.vt = VT_BSTR;
  text.bstrVal = MakeBstr(u"abc");
  VariantInit(&unk);
  unk.vt = VT_UNKNOWN;
  unk.punkVal = &obj;  // borrowed: this VARIANT is never cleared

  LONG i0 = 0, i1 = 1, i2 = 2;
  // Snapshot of the live BSTR count, so the put below can be seen allocating exactly one copy.
  const long bstrs = ComLiveBstrCount();
  ASSERT_EQ(SafeArrayPutElement(sa, &i0, &text), S_OK);
  EXPECT_EQ(ComLiveBstrCount(), bstrs + 1) << "the array keeps its own copy of the text";
  ASSERT_EQ(SafeArrayPutElement(sa, &i1, &unk), S_OK);
  // obj starts at one reference of its own, as the end of the test shows. The put adds one, 1 to
  // 2.
  EXPECT_EQ(obj.Refs(), 2u) << "the array holds a reference of its own";
  // Frees the caller's BSTR but not the array's copy, and leaves text as VT_EMPTY; the later put
  // over element 1 stores that empty value.
  VariantClear(&text);

  VARIANT out;
  ASSERT_EQ(SafeArrayGetElement(sa, &i0, &out), S_OK);
  EXPECT_EQ(out.vt, VT_BSTR);
  EXPECT_EQ(BstrText(out.bstrVal), u"abc");
  // Compares against the slot in pvData itself, so equal text with a different pointer shows that
  // get returned a copy.
  EXPECT_NE(out.bstrVal, static_cast<VARIANT*>(sa->pvData)[0].bstrVal) << "get hands out a copy";
  VariantClear(&out);

  ASSERT_EQ(SafeArrayGetElement(sa, &i1, &out), S_OK);
  EXPECT_EQ(out.punkVal, &obj);
  // The copy handed out holds its own reference, 2 to 3, and clearing it gives that reference
  // back.
  EXPECT_EQ(obj.Refs(), 3u);
  VariantClear(&out);
  EXPECT_EQ(obj.Refs(), 2u);

  // Putting over an element frees what it held.
  ASSERT_EQ(SafeArrayPutElement(sa, &i1, &text), S_OK);  // text is VT_EMPTY now
  // Overwriting element 1 with VT_EMPTY releases the array's reference to obj, 2 to 1.
  EXPECT_EQ(obj.Refs(), 1u);
  // Element 2 was never written, so it reads back as the zeroed VARIANT, VT_EMPTY.
  ASSERT_EQ(SafeArrayGetElement(sa, &i2, &out), S_OK);
  EXPECT_EQ(out.vt, VT_EMPTY);

  ASSERT_EQ(SafeArrayPutElement(sa, &i2, &unk), S_OK);
  EXPECT_EQ(obj.Refs(), 2u);
  EXPECT_EQ(SafeArrayDestroy(sa), S_OK);
  EXPECT_EQ(obj.Refs(), 1u) << "destroying the array releases its elements";
}

TEST_F(SafeArrayTest, VariantElementsMayHoldArrays) {
  CountedObject obj;
  SAFEARRAY* inner = SafeArrayCreateVector(VT_DISPATCH, 0, 1);
  LONG i = 0;
  // For a VT_DISPATCH array the third argument is the interface pointer itself; the put takes a
  // reference, 1 to 2.
  ASSERT_EQ(SafeArrayPutElement(inner, &i, static_cast<IDispatch*>(&obj)), S_OK);
  VARIANT holder;
  VariantInit(&holder);
  holder.vt = VT_ARRAY | VT_DISPATCH;
  holder.parray = inner;

  SAFEARRAY* outer = SafeArrayCreateVector(VT_VARIANT, 0, 1);
  // The put deep-copies holder, nested array included, and the nested copy takes its own reference
  // on obj, 2 to 3.
  ASSERT_EQ(SafeArrayPutElement(outer, &i, &holder), S_OK);
  EXPECT_EQ(obj.Refs(), 3u) << "the nested array was copied with its element";
  // Clearing holder destroys inner and drops its reference, 3 to 2; inner must not be used after
  // this.
  VariantClear(&holder);
  EXPECT_EQ(obj.Refs(), 2u);
  SAFEARRAY* copy = nullptr;
  // SafeArrayCopy also copies the nested array, 2 to 3. Each of the two destroys below then
  // releases one reference, ending at obj's own.
  ASSERT_EQ(SafeArrayCopy(outer, &copy), S_OK);
  EXPECT_EQ(obj.Refs(), 3u);
  EXPECT_EQ(SafeArrayDestroy(outer), S_OK);
  EXPECT_EQ(SafeArrayDestroy(copy), S_OK);
  EXPECT_EQ(obj.Refs(), 1u);
}

// Interface and text elements are passed by value: the pointer itself goes in.
TEST_F(SafeArrayTest, InterfaceElementsHoldReferences) {
  for (VARTYPE vt : {VT_UNKNOWN, VT_DISPATCH}) {
    SCOPED_TRACE(vt);
    CountedObject a, b;
    SAFEARRAY* sa = SafeArrayCreateVector(vt, 0, 2);
    ASSERT_NE(sa, nullptr);
    LONG i0 = 0, i1 = 1;
    // a goes from its own single reference to 2.
    ASSERT_EQ(SafeArrayPutElement(sa, &i0, static_cast<IDispatch*>(&a)), S_OK);
    EXPECT_EQ(a.Refs(), 2u);
    // Overwriting element 0 releases a, 2 to 1, and references b, 1 to 2.
    ASSERT_EQ(SafeArrayPutElement(sa, &i0, static_cast<IDispatch*>(&b)), S_OK);
    EXPECT_EQ(a.Refs(), 1u) << "the replaced element is released";
    EXPECT_EQ(b.Refs(), 2u);
    // Here nullptr is the element value, not a missing argument, because interface elements are
    // passed as the pointer. The VT_VARIANT array in NullArgumentsAreRefused refuses a null value
    // pointer.
    ASSERT_EQ(SafeArrayPutElement(sa, &i1, nullptr), S_OK) << "a null interface is a valid element";

    IUnknown* got = nullptr;
    ASSERT_EQ(SafeArrayGetElement(sa, &i0, &got), S_OK);
    EXPECT_EQ(got, static_cast<IDispatch*>(&b));
    EXPECT_EQ(b.Refs(), 3u) << "get hands out a new reference";
    // Returns the reference that the get added, 3 to 2.
    got->Release();
    ASSERT_EQ(SafeArrayGetElement(sa, &i1, &got), S_OK);
    // A null element reads back as null, so no Release is due.
    EXPECT_EQ(got, nullptr);

    SAFEARRAY* copy = nullptr;
    // The copy holds its own reference to b, 2 to 3, and each destroy gives back one.
    ASSERT_EQ(SafeArrayCopy(sa, &copy), S_OK);
    EXPECT_EQ(b.Refs(), 3u);
    EXPECT_EQ(SafeArrayDestroy(sa), S_OK);
    EXPECT_EQ(b.Refs(), 2u);
    EXPECT_EQ(SafeArrayDestroy(copy), S_OK);
    EXPECT_EQ(b.Refs(), 1u);
  }
}

TEST_F(SafeArrayTest, TextElementsAreCopies) {
  // Lower bound 1: the valid indexes are 1 and 2, held in pvData slots 0 and 1.
  SAFEARRAY* sa = SafeArrayCreateVector(VT_BSTR, 1, 2);
  ASSERT_NE(sa, nullptr);
  // The length of 3 is given explicitly, so the embedded NUL and the 'b' after it are part of the
  // text.
  BSTR mine = SysAllocStringLen(W(u"a\0b"), 3);
  LONG i = 1;
  // A BSTR element is passed as the pointer itself; the array stores a copy, never mine.
  ASSERT_EQ(SafeArrayPutElement(sa, &i, mine), S_OK);
  EXPECT_NE(static_cast<BSTR*>(sa->pvData)[0], mine);
  ASSERT_EQ(SafeArrayPutElement(sa, &i, mine), S_OK) << "replacing frees the old copy";
  // Only the caller's string is freed; the get below shows the array's copy is unaffected.
  SysFreeString(mine);
  BSTR got = nullptr;
  ASSERT_EQ(SafeArrayGetElement(sa, &i, &got), S_OK);
  // The comparison uses an explicit length of 3, so it checks that the NUL and the trailing 'b'
  // survived both puts.
  EXPECT_EQ(BstrText(got), std::u16string(u"a\0b", 3));
  SysFreeString(got);
  i = 2;
  ASSERT_EQ(SafeArrayGetElement(sa, &i, &got), S_OK);
  // Element 2 was never written and reads back as a null BSTR.
  EXPECT_EQ(got, nullptr);
  SAFEARRAY* copy = nullptr;
  ASSERT_EQ(SafeArrayCopy(sa, &copy), S_OK);
  LONG lb = 0;
  // The result is not checked; lb is preset to 0, so a failed call shows up as a mismatch below.
  SafeArrayGetLBound(copy, 1, &lb);
  EXPECT_EQ(lb, 1) << "a copy keeps the bounds";
  // The original is destroyed before the copy is read, which shows that the copy does not share
  // its texts.
  EXPECT_EQ(SafeArrayDestroy(sa), S_OK);
  i = 1;
  ASSERT_EQ(SafeArrayGetElement(copy, &i, &got), S_OK);
  EXPECT_EQ(BstrText(got), std::u16string(u"a\0b", 3)) << "the copy owns its own texts";
  SysFreeString(got);
  EXPECT_EQ(SafeArrayDestroy(copy), S_OK);
}

TEST_F(SafeArrayTest, LockedArraysCannotBeDestroyed) {
  SAFEARRAY* sa = SafeArrayCreateVector(VT_VARIANT, 0, 2);
  ASSERT_NE(sa, nullptr);
  void* data = nullptr;
  // Each access adds a lock and hands out pvData.
  ASSERT_EQ(SafeArrayAccessData(sa, &data), S_OK);
  EXPECT_EQ(data, sa->pvData);
  ASSERT_EQ(SafeArrayAccessData(sa, &data), S_OK) << "locks nest";
  EXPECT_EQ(sa->cLocks, 2u);
  // Destroy is refused while any lock remains, and the array stays usable. Both locks have to be
  // released before it succeeds.
  EXPECT_EQ(SafeArrayDestroy(sa), DISP_E_ARRAYISLOCKED);
  EXPECT_EQ(SafeArrayUnaccessData(sa), S_OK);
  EXPECT_EQ(SafeArrayDestroy(sa), DISP_E_ARRAYISLOCKED);
  EXPECT_EQ(SafeArrayUnaccessData(sa), S_OK);
  // Once the count is back at zero, an extra unlock is refused and does not block the destroy that
  // follows.
  EXPECT_EQ(SafeArrayUnaccessData(sa), E_UNEXPECTED) << "more unlocks than locks";
  EXPECT_EQ(SafeArrayDestroy(sa), S_OK);
}

TEST_F(SafeArrayTest, CopyOfNothingIsNothing) {
  // A non-null preset, so the test can see SafeArrayCopy write null for a null source.
  SAFEARRAY* copy = reinterpret_cast<SAFEARRAY*>(1);
  EXPECT_EQ(SafeArrayCopy(nullptr, &copy), S_OK);
  EXPECT_EQ(copy, nullptr);
  // Destroying a null array is accepted as success.
  EXPECT_EQ(SafeArrayDestroy(nullptr), S_OK);
}

TEST_F(SafeArrayTest, NullArgumentsAreRefused) {
  SAFEARRAY* sa = SafeArrayCreateVector(VT_VARIANT, 0, 1);
  LONG i = 0, bound = 0;
  VARIANT v;
  VariantInit(&v);
  void* data = nullptr;
  VARTYPE vt = 0;
  // For a VT_VARIANT array a null index or a null value pointer is refused, unlike the null
  // interface value in InterfaceElementsHoldReferences.
  EXPECT_EQ(SafeArrayPutElement(sa, nullptr, &v), E_INVALIDARG);
  EXPECT_EQ(SafeArrayPutElement(sa, &i, nullptr), E_INVALIDARG);
  EXPECT_EQ(SafeArrayPutElement(nullptr, &i, &v), E_INVALIDARG);
  EXPECT_EQ(SafeArrayGetElement(sa, nullptr, &v), E_INVALIDARG);
  EXPECT_EQ(SafeArrayGetElement(sa, &i, nullptr), E_INVALIDARG);
  EXPECT_EQ(SafeArrayGetElement(nullptr, &i, &v), E_INVALIDARG);
  EXPECT_EQ(SafeArrayAccessData(sa, nullptr), E_INVALIDARG);
  EXPECT_EQ(SafeArrayAccessData(nullptr, &data), E_INVALIDARG);
  EXPECT_EQ(SafeArrayUnaccessData(nullptr), E_INVALIDARG);
  EXPECT_EQ(SafeArrayGetLBound(nullptr, 1, &bound), E_INVALIDARG);
  EXPECT_EQ(SafeArrayGetUBound(sa, 1, nullptr), E_INVALIDARG);
  EXPECT_EQ(SafeArrayGetVartype(nullptr, &vt), E_INVALIDARG);
  EXPECT_EQ(SafeArrayGetVartype(sa, nullptr), E_INVALIDARG);
  // SafeArrayGetDim returns a count, not an HRESULT, so a null array is reported as 0 dimensions.
  EXPECT_EQ(SafeArrayGetDim(nullptr), 0u);
  EXPECT_EQ(SafeArrayCopy(sa, nullptr), E_INVALIDARG);
  EXPECT_EQ(SafeArrayDestroy(sa), S_OK);
}

TEST_F(SafeArrayTest, LiveCountFollowsCreateCopyAndDestroy) {
  const long before = ComLiveSafeArrayCount();
  SAFEARRAY* a = SafeArrayCreateVector(VT_VARIANT, 0, 1);
  SAFEARRAY* b = nullptr;
  // The copy brings the count to before + 2, one for a and one for b.
  SafeArrayCopy(a, &b);
  EXPECT_EQ(ComLiveSafeArrayCount(), before + 2);
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_ARRAY | VT_VARIANT;
  // From here on v owns a; clearing v destroys it.
  v.parray = a;
  VARIANT w;
  VariantInit(&w);
  // VariantCopy copies the array itself, so a third array is live.
  VariantCopy(&w, &v);
  EXPECT_EQ(ComLiveSafeArrayCount(), before + 3);
  VariantClear(&v);
  // Clearing v destroys a, clearing w destroys its copy, and b is destroyed directly, which brings
  // the count back to before.
  VariantClear(&w);
  SafeArrayDestroy(b);
  EXPECT_EQ(ComLiveSafeArrayCount(), before);
}

}  // namespace
