// Values by attribute and by path, record references, built-in and scripted methods.

#include <cfenv>

#include <functional>

#include "tests/support/adb_fixture.h"
#include "tests/support/refused_allocation.h"

namespace {

using namespace acptest;
using adbtest::Iface;

// Tests how a record in a fresh database named "values" stores and returns values, and how it
// answers method calls. The values cover plain values, qualified values reached by a path, record
// references, deletion and calls through CallMethod. SetUp makes the database and one record,
// rec_. TearDown releases the record, then the database, then runs the base fixture's teardown.
// adbtest helpers set up side state (unit texts, method answers, stored values, floating-point
// raising, recording) and read internal state that the interface does not expose. Attribute and
// method GUIDs are given in both letter cases to check that they match without regard to case.
constexpr const char* kValueAttr = "db0b17a3-4e13-4b5f-b4f2-b18b6bd0f59d";
// The same attribute as kValueAttr in upper case: reads and writes through either one must reach
// one value.
constexpr const char* kAttrUpper = "DB0B17A3-4E13-4B5F-B4F2-B18B6BD0F59D";
constexpr const char* kValueClass = "C207F388-5BE1-4AA2-AD7C-357A0731FA7F";
constexpr const char* kValueDelete = "29F5B8E6-0D25-438A-A737-25C677293C63";
constexpr const char* kUnitRow = "E418B3BF-CE7E-4158-93C8-4D4E7DB6FC56";
constexpr const char* kAccessName = "606098A3-FB0E-49BB-9675-C406B3ECF2BD";
constexpr const char* kSynchronizer = "0c6eba8b-f31b-45b7-8202-167c88e8869c";

class ValuesTest : public AdbTest {
 protected:
  // A fatal failure here keeps the test body from running, so the tests use top_ and rec_ without
  // checking them.
  void SetUp() override {
    AdbTest::SetUp();
    top_.Reset(NewDatabase("values"));
    ASSERT_TRUE(top_);
    ASSERT_EQ(top_->CreateRecord(Bstr(kValueClass), rec_.Out()), S_OK);
    ASSERT_TRUE(rec_);
  }
  // Both pointers are released before AdbTest::TearDown, so no record or database interface is
  // still held while the base fixture cleans up.
  void TearDown() override {
    rec_.Reset();
    top_.Reset();
    AdbTest::TearDown();
  }
  // Uses EXPECT because ASSERT cannot return from a function that returns a value; if creation
  // fails, r comes back empty.
  Ptr<IAdbRecord> NewRecord() {
    Ptr<IAdbRecord> r;
    EXPECT_EQ(top_->CreateRecord(Bstr(kValueClass), r.Out()), S_OK);
    return r;
  }
  // Reads the plain value of attr from rec_. GetValue also gives an auxiliary text, which aux
  // receives as narrow text, or as "<null>" when no string came back, so a null text is told apart
  // from an empty one.
  Var Get(const char* attr, std::string* aux = nullptr) {
    Var v;
    Bstr a;
    EXPECT_EQ(rec_->GetValue(Bstr(attr), a.Out(), v.Out()), S_OK);
    if (aux) *aux = a.Get() ? a.Narrow() : "<null>";
    return v;
  }
  Ptr<IAdbTop> top_;
  Ptr<IAdbRecord> rec_;
};

// Every kind of value written by SetValue reads back equal and as a copy.
TEST_F(ValuesTest, ValuesRoundTripAsDeepCopiesAndEmptyClears) {
  struct Row {
    const char* what;
    Var value;
  };
  // The two BOOL rows differ: VARIANT_TRUE is -1 and the other sends 1, which must read back as 1.
  Row rows[] = {
      {"I4", Var::I4(-7)},           {"R8", Var::R8(2.5)},
      {"BOOL true", Var::Bool(VARIANT_TRUE)}, {"BOOL 1", Var::Bool(1)},
      {"text", Var::Text("Stream \xC3\xA9 1")}, {"empty text", Var::Text("")},
  };
  for (Row& row : rows) {
    SCOPED_TRACE(row.what);
    ASSERT_EQ(rec_->SetValue(Bstr(kValueAttr), row.value.Get()), S_OK);
    Var back = Get(kAttrUpper);  // attribute GUIDs compare without regard to case
    ASSERT_EQ(back.Type(), row.value.Type());
    switch (row.value.Type()) {
      case VT_I4:
        EXPECT_EQ(back.Get().lVal, row.value.Get().lVal);
        break;
      case VT_R8:
        EXPECT_EQ(back.Get().dblVal, row.value.Get().dblVal);
        break;
      case VT_BOOL:
        EXPECT_EQ(back.Get().boolVal, row.value.Get().boolVal) << "kept as sent, not normalized";
        break;
      default:
        EXPECT_EQ(back.TextValue(), row.value.TextValue());
        // Different BSTR pointers show the store kept its own copy. This holds for the "empty
        // text" row too, since an empty BSTR is still an allocation.
        EXPECT_NE(back.Get().bstrVal, row.value.Get().bstrVal);
        break;
    }
  }
  // Writing VT_EMPTY removes the entry rather than storing an empty value: GetValue gives VT_EMPTY
  // and StoredValue finds nothing.
  ASSERT_EQ(rec_->SetValue(Bstr(kValueAttr), Var().Get()), S_OK);
  EXPECT_EQ(Get(kValueAttr).Type(), VT_EMPTY);
  VARIANT stored;
  EXPECT_FALSE(adbtest::StoredValue(rec_.Get(), kValueAttr, &stored));
}

TEST_F(ValuesTest, TextsKeepEmbeddedNulsAndNullTextsStayNull) {
  const OLECHAR text[] = {'a', 0, 'b', 0};
  Var withNul;
  withNul.Ptr()->vt = VT_BSTR;
  // Length 3 with a NUL at index 1. Reading back length 3 with 'b' at index 2 shows the copy
  // follows SysStringLen and does not stop at the first NUL.
  withNul.Ptr()->bstrVal = SysAllocStringLen(text, 3);
  ASSERT_EQ(rec_->SetValue(Bstr(kValueAttr), withNul.Get()), S_OK);
  Var back = Get(kValueAttr);
  ASSERT_EQ(back.Type(), VT_BSTR);
  ASSERT_EQ(SysStringLen(back.Get().bstrVal), 3u);
  EXPECT_EQ(back.Get().bstrVal[2], 'b');

  // A VT_BSTR with a null pointer reads back the same way, not as VT_EMPTY and not as an allocated
  // empty string.
  ASSERT_EQ(rec_->SetValue(Bstr(kValueAttr), Var::NullText().Get()), S_OK);
  back = Get(kValueAttr);
  EXPECT_EQ(back.Type(), VT_BSTR);
  EXPECT_EQ(back.Get().bstrVal, nullptr);
}

TEST_F(ValuesTest, TypesTheDatabaseDoesNotKeepAreRefusedWithErrorInfo) {
  LONG n = 5;
  Var byRef;
  byRef.Ptr()->vt = VT_BYREF | VT_I4;
  byRef.Ptr()->byref = &n;
  // By-reference values point into caller memory. Both SetValue and SetValuePath refuse them with
  // DISP_E_BADVARTYPE, and SetValue also leaves error info.
  EXPECT_EQ(rec_->SetValue(Bstr(kValueAttr), byRef.Get()), DISP_E_BADVARTYPE);
  IErrorInfo* info = nullptr;
  ASSERT_EQ(GetErrorInfo(0, &info), S_OK);
  info->Release();
  VarArray path = VarArray::Texts({kValueAttr, "Input"});
  EXPECT_EQ(rec_->SetValuePath(path, byRef.Get()), DISP_E_BADVARTYPE);
  byRef.Ptr()->vt = VT_EMPTY;  // nothing of it is owned
  // Neither refused write stored anything.
  EXPECT_EQ(Get(kValueAttr).Type(), VT_EMPTY);
}

TEST_F(ValuesTest, ArraysAreKeptWithTheirElements) {
  VarArray arr{Var::I4(1), Var::Text("two"), Var::R8(3.0)};
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_ARRAY | VT_VARIANT;
  // v borrows the SAFEARRAY owned by arr and is never cleared, so the array is freed once, by arr.
  v.parray = arr.Get();
  ASSERT_EQ(rec_->SetValue(Bstr(kValueAttr), v), S_OK);
  Var back = Get(kValueAttr);
  ASSERT_EQ(back.Type(), VT_ARRAY | VT_VARIANT);
  // A different array pointer shows the elements were copied. The upper bound of 2 matches three
  // zero-based elements, and element 1 ("two") is still a BSTR.
  ASSERT_NE(back.Get().parray, arr.Get());
  LONG ub = -1;
  SafeArrayGetUBound(back.Get().parray, 1, &ub);
  EXPECT_EQ(ub, 2);
  VARIANT e;
  LONG i = 1;
  SafeArrayGetElement(back.Get().parray, &i, &e);
  EXPECT_EQ(e.vt, VT_BSTR);
  // SafeArrayGetElement gives a copy of the element, which must be cleared.
  VariantClear(&e);
}

TEST_F(ValuesTest, UnitTextIsTheAuxiliaryTextRecordSettingWinning) {
  std::string aux;
  // With no unit text set, the auxiliary text is null. A per-attribute setting gives "kPa", and a
  // setting for rec_ alone then wins with "bar", even though it was keyed in upper case.
  Get(kValueAttr, &aux);
  EXPECT_EQ(aux, "<null>");
  adbtest::SetUnitText(kValueAttr, "kPa");
  Get(kValueAttr, &aux);
  EXPECT_EQ(aux, "kPa");
  adbtest::SetUnitText(kAttrUpper, "bar", rec_.Get());
  Get(kValueAttr, &aux);
  EXPECT_EQ(aux, "bar");
}

TEST_F(ValuesTest, QualifiedValuesByPathAreKeptApartFromThePlainValue) {
  ASSERT_EQ(rec_->SetValue(Bstr(kValueAttr), Var::R8(1.0).Get()), S_OK);
  VarArray calc = VarArray::Texts({kValueAttr, "Calculated"});
  VarArray input = VarArray::Texts({kValueAttr, "Input"});
  VarArray plain = VarArray::Texts({kValueAttr});
  // The two qualifiers and the plain value are three separate entries: 2.0, 3.0 and 1.0. A
  // one-element path reaches the plain value.
  ASSERT_EQ(rec_->SetValuePath(calc, Var::R8(2.0).Get()), S_OK);
  ASSERT_EQ(rec_->SetValuePath(input, Var::R8(3.0).Get()), S_OK);
  struct Row {
    SAFEARRAY* path;
    double want;
  } rows[] = {{calc, 2.0}, {input, 3.0}, {plain, 1.0}};
  for (const Row& row : rows) {
    Var v;
    ASSERT_EQ(rec_->GetValuePath(row.path, v.Out()), S_OK);
    ASSERT_EQ(v.Type(), VT_R8);
    EXPECT_EQ(v.Get().dblVal, row.want);
  }
  EXPECT_EQ(Get(kValueAttr).Get().dblVal, 1.0);
  // Qualifiers compare exactly.
  VarArray lower = VarArray::Texts({kValueAttr, "calculated"});
  Var v;
  // A qualifier with different case is not an error: the call succeeds and gives VT_EMPTY.
  ASSERT_EQ(rec_->GetValuePath(lower, v.Out()), S_OK);
  EXPECT_EQ(v.Type(), VT_EMPTY);
  // Bad paths.
  VarArray three = VarArray::Texts({kValueAttr, "Input", "x"});
  VarArray notText{Var::I4(3)};
  // Paths longer than two elements, paths with a non-text element and a null array are all refused
  // with E_INVALIDARG.
  EXPECT_EQ(rec_->GetValuePath(three, v.Out()), E_INVALIDARG);
  EXPECT_EQ(rec_->GetValuePath(notText, v.Out()), E_INVALIDARG);
  EXPECT_EQ(rec_->GetValuePath(nullptr, v.Out()), E_INVALIDARG);
}

TEST_F(ValuesTest, ReferencesAreKeptWithoutHoldingTheRecord) {
  Ptr<IAdbRecord> other = NewRecord();
  long before = adbtest::RefCount(other.Get());
  ASSERT_EQ(rec_->SetValue(Bstr(kValueAttr), Var::Dispatch(other.Get()).Get()), S_OK);
  // Storing a dispatch does not change the record's reference count, yet the reference outlives
  // the object, as checked below.
  EXPECT_EQ(adbtest::RefCount(other.Get()), before) << "the database holds no reference";

  Ptr<IAdbRecord> ref;
  ASSERT_EQ(rec_->GetReference(Bstr(kAttrUpper), ref.Out()), S_OK);
  EXPECT_EQ(ref.Get(), other.Get());
  // While the object is alive, GetReference returns that same object with one added reference.
  EXPECT_EQ(adbtest::RefCount(other.Get()), before + 1);
  ref.Reset();

  Var v = Get(kValueAttr);
  ASSERT_EQ(v.Type(), VT_DISPATCH);
  // GetValue returns the reference as VT_DISPATCH holding one reference. v is emptied before
  // other.Reset() so that no reference is left.
  EXPECT_EQ(adbtest::RefCount(other.Get()), before + 1);

  // The object goes away, the reference still finds the record (a new object).
  std::string guid = adbtest::RecordGuid(other.Get());
  v = Var();
  other.Reset();
  // After every reference is gone, the reference still resolves to a record with the same GUID.
  ASSERT_EQ(rec_->GetReference(Bstr(kValueAttr), ref.Out()), S_OK);
  ASSERT_TRUE(ref);
  EXPECT_EQ(adbtest::RecordGuid(ref.Get()), guid);

  // A null dispatch clears it.
  ASSERT_EQ(rec_->SetValue(Bstr(kValueAttr), Var::Dispatch(nullptr).Get()), S_OK);
  ASSERT_EQ(rec_->GetReference(Bstr(kValueAttr), ref.Out()), S_OK);
  EXPECT_FALSE(ref);
  // A plain value is no reference.
  ASSERT_EQ(rec_->SetValue(Bstr(kValueAttr), Var::I4(4).Get()), S_OK);
  ASSERT_EQ(rec_->GetReference(Bstr(kValueAttr), ref.Out()), S_OK);
  EXPECT_FALSE(ref);
}

TEST_F(ValuesTest, DeleteFailsLaterCallsAndReferencesReadAsNone) {
  Ptr<IAdbRecord> victim = NewRecord();
  ASSERT_EQ(rec_->SetValue(Bstr(kValueAttr), Var::Dispatch(victim.Get()).Get()), S_OK);
  size_t records = adbtest::Database("values").records;
  Var r;
  // Calls the delete method with no arguments. The database's record count drops by one.
  ASSERT_EQ(victim->CallMethod(Bstr(kValueDelete), nullptr, r.Out()), S_OK);
  EXPECT_TRUE(adbtest::RecordDeleted(victim.Get()));
  EXPECT_EQ(adbtest::Database("values").records, records - 1);

  Bstr g;
  // Every call tried on the deleted record fails with ADB_E_RECORD_DELETED, including a second
  // delete.
  EXPECT_EQ(victim->Guid(g.Out()), adbtest::ADB_E_RECORD_DELETED);
  EXPECT_EQ(victim->SetValue(Bstr(kValueAttr), Var::I4(1).Get()), adbtest::ADB_E_RECORD_DELETED);
  EXPECT_EQ(victim->CallMethod(Bstr(kValueDelete), nullptr, r.Out()), adbtest::ADB_E_RECORD_DELETED);

  Ptr<IAdbRecord> ref;
  // A reference to the deleted record reads as no record, and as VT_EMPTY through GetValue.
  ASSERT_EQ(rec_->GetReference(Bstr(kValueAttr), ref.Out()), S_OK);
  EXPECT_FALSE(ref);
  EXPECT_EQ(Get(kValueAttr).Type(), VT_EMPTY);
}

TEST_F(ValuesTest, UnitRowAndAccessNameAnswerPerAttributeSettings) {
  struct Row {
    const char* method;
    VARTYPE unset;
  } rows[] = {{kUnitRow, VT_EMPTY}, {kAccessName, VT_EMPTY}};
  for (const Row& row : rows) {
    VarArray args{Var::Text(kValueAttr)};
    Var r;
    ASSERT_EQ(rec_->CallMethod(Bstr(row.method), args, r.Out()), S_OK);
    EXPECT_EQ(r.Type(), row.unset);
  }
  // Sets database-wide unit row 12 and access name "PRES" for the attribute, plus unit row 5 for
  // other only. rec_ gets 12 and other gets 5, so the per-record setting wins only for its own
  // record.
  adbtest::SetUnitRow(kValueAttr, 12);
  adbtest::SetAccessName(kValueAttr, "PRES");
  Ptr<IAdbRecord> other = NewRecord();
  adbtest::SetUnitRow(kValueAttr, 5, other.Get());
  VarArray args{Var::Text(kAttrUpper)};
  Var r;
  // Method GUIDs compare without regard to case.
  ASSERT_EQ(rec_->CallMethod(Bstr("e418b3bf-ce7e-4158-93c8-4d4e7db6fc56"), args, r.Out()), S_OK);
  ASSERT_EQ(r.Type(), VT_I4);
  EXPECT_EQ(r.Get().lVal, 12);
  ASSERT_EQ(other->CallMethod(Bstr(kUnitRow), args, r.Out()), S_OK);
  EXPECT_EQ(r.Get().lVal, 5);
  ASSERT_EQ(rec_->CallMethod(Bstr(kAccessName), args, r.Out()), S_OK);
  EXPECT_EQ(r.TextValue(), "PRES");
  VarArray none{};
  // The attribute argument is required: an empty argument array gives E_INVALIDARG.
  EXPECT_EQ(rec_->CallMethod(Bstr(kUnitRow), none, r.Out()), E_INVALIDARG);
}

TEST_F(ValuesTest, SynchronizerIsOneRecordPerDatabase) {
  Ptr<IAdbRecord> root;
  ASSERT_EQ(top_->RootRecord(root.Out()), S_OK);
  VarArray args{Var::Text("ENGINE"), Var::Text("GUI")};
  Var a, b;
  ASSERT_EQ(root->CallMethod(Bstr(kSynchronizer), args, a.Out()), S_OK);
  // Two calls with the same arguments return the same object, so there is one synchronizer record
  // per database.
  ASSERT_EQ(root->CallMethod(Bstr(kSynchronizer), args, b.Out()), S_OK);
  ASSERT_EQ(a.Type(), VT_DISPATCH);
  EXPECT_EQ(a.Get().pdispVal, b.Get().pdispVal);
  EXPECT_EQ(adbtest::RecordClass(a.Get().pdispVal), "BBBB9796-3B88-465E-B815-33371D7E9320");
  // Its own methods answer nothing.
  Var r;
  // The synchronizer record's own methods succeed with VT_EMPTY.
  ASSERT_EQ(static_cast<IAdbRecord*>(a.Get().pdispVal)
                ->CallMethod(Bstr("efb6e63e-d29b-4495-b056-baa7df249a1a"), nullptr, r.Out()),
            S_OK);
  EXPECT_EQ(r.Type(), VT_EMPTY);
}

TEST_F(ValuesTest, OtherMethodsAnswerEmptyUnlessAnAnswerIsInstalled) {
  const char* m = "5ff7aee2-5679-46eb-a8e6-e205b961539e";
  VarArray args{Var::Text("AcpBlock")};
  Var r;
  ASSERT_EQ(rec_->CallMethod(Bstr(m), args, r.Out()), S_OK);
  EXPECT_EQ(r.Type(), VT_EMPTY);

  // The answer is installed under upper-case letters and still answers the lower-case call.
  adbtest::SetMethodAnswer("5FF7AEE2-5679-46EB-A8E6-E205B961539E", Var::Bool(1));
  ASSERT_EQ(rec_->CallMethod(Bstr(m), args, r.Out()), S_OK);
  EXPECT_EQ(r.Type(), VT_BOOL);

  // An installed function replaces the fixed answer. It returns the length of the first argument:
  // "AcpBlock" has 8 characters, so it gives 8.
  adbtest::SetMethodFunction(m, [](const adbtest::MethodCall& c, VARIANT* out) {
    LONG i = 0;
    VARIANT a;
    SafeArrayGetElement(c.args, &i, &a);
    out->vt = VT_I4;
    out->lVal = static_cast<LONG>(SysStringLen(a.bstrVal));
    VariantClear(&a);
    return S_OK;
  });
  ASSERT_EQ(rec_->CallMethod(Bstr(m), args, r.Out()), S_OK);
  EXPECT_EQ(r.Get().lVal, 8);

  // An installed failure returns its HRESULT, leaves the result VT_EMPTY and sets "not now" as the
  // error description.
  adbtest::SetMethodFailure(m, E_ACCESSDENIED, "not now");
  EXPECT_EQ(rec_->CallMethod(Bstr(m), args, r.Out()), E_ACCESSDENIED);
  EXPECT_EQ(r.Type(), VT_EMPTY);
  EXPECT_EQ(TakeErrorDescription(), "not now");

  // Clearing the answers restores the default empty answer.
  adbtest::ClearMethodAnswers();
  ASSERT_EQ(rec_->CallMethod(Bstr(m), args, r.Out()), S_OK);
  EXPECT_EQ(r.Type(), VT_EMPTY);
}

TEST_F(ValuesTest, FailingScriptedFunctionsLeaveErrorInfo) {
  const char* m = "3458a085-2781-4d09-af89-24c171c35d42";
  struct Row {
    bool ownInfo;
    const char* want;
  } rows[] = {{false, "the scripted answer failed"}, {true, "own words"}};
  for (const Row& row : rows) {
    // row is captured by reference, which holds because the function is called within the same
    // iteration. When the function leaves no error info, the database supplies its own
    // description; otherwise the function's own info is kept.
    adbtest::SetMethodFunction(m, [&](const adbtest::MethodCall&, VARIANT* out) {
      out->vt = VT_I4;  // dropped: the call fails
      if (row.ownInfo) {
        IErrorInfo* info = nullptr;
        ComMakeErrorInfo(AdbComInterfaces::IID_IAdbRecord, reinterpret_cast<const OLECHAR*>(u"own words"), &info);
        SetErrorInfo(0, info);
        info->Release();
      }
      return E_UNEXPECTED;
    });
    Var r;
    EXPECT_EQ(rec_->CallMethod(Bstr(m), nullptr, r.Out()), E_UNEXPECTED);
    EXPECT_EQ(r.Type(), VT_EMPTY);
    EXPECT_EQ(TakeErrorDescription(), row.want);
  }
}

TEST_F(ValuesTest, ScriptedAnswerComesBeforeBuiltInAndCollectionMethods) {
  adbtest::SetMethodAnswer(kValueDelete, Var::I4(9));
  Var r;
  // The installed answer is given instead of the built-in delete: the call returns 9 and the
  // record is not deleted.
  ASSERT_EQ(rec_->CallMethod(Bstr(kValueDelete), nullptr, r.Out()), S_OK);
  EXPECT_EQ(r.Get().lVal, 9);
  EXPECT_FALSE(adbtest::RecordDeleted(rec_.Get()));

  const char* length = "9C5CDE8A-02AC-4CA7-8E30-7FF416471742";
  // In a two-element path, the first element is the attribute and the second is the method. The
  // function returns c.attribute, which matches kValueAttr as given.
  adbtest::SetMethodFunction(length, [](const adbtest::MethodCall& c, VARIANT* out) {
    out->vt = VT_BSTR;
    out->bstrVal = ComBstrFromNarrow(c.attribute.c_str());
    return S_OK;
  });
  VarArray path = VarArray::Texts({kValueAttr, length});
  VarArray none{};
  ASSERT_EQ(rec_->CallMethodPath(path, none, r.Out()), S_OK);
  EXPECT_EQ(r.TextValue(), kValueAttr);
}

TEST_F(ValuesTest, FloatingPointFlagIsRaisedInsideChosenCalls) {
  std::feclearexcept(FE_ALL_EXCEPT);
  // The test expects the record call made by Get to be the one chosen by slot 10, and SetValue not
  // to be chosen.
  adbtest::RaiseFloatingPoint(FE_DIVBYZERO, Iface::Record, 10);
  Var v = Get(kValueAttr);
  EXPECT_TRUE(std::fetestexcept(FE_DIVBYZERO));
  std::feclearexcept(FE_ALL_EXCEPT);
  ASSERT_EQ(rec_->SetValue(Bstr(kValueAttr), Var::I4(1).Get()), S_OK);
  EXPECT_FALSE(std::fetestexcept(FE_DIVBYZERO)) << "slot 12 is not chosen";
  // With no interface or slot given, Guid raises both flags. _clearfp returns the status word and
  // clears it, and after raising 0 nothing is set.
  adbtest::RaiseFloatingPoint(FE_OVERFLOW | FE_INVALID);
  Bstr g;
  ASSERT_EQ(rec_->Guid(g.Out()), S_OK);
  EXPECT_EQ(_clearfp() & (_SW_OVERFLOW | _SW_INVALID), _SW_OVERFLOW | _SW_INVALID);
  adbtest::RaiseFloatingPoint(0);
  ASSERT_EQ(rec_->Guid(g.Out()), S_OK);
  EXPECT_EQ(_clearfp(), 0u);
}

TEST_F(ValuesTest, DirectStorageBypassesLogAndNotifications) {
  adbtest::ClearCalls();
  // Direct writes go in without adding anything to the call log. Lookups match the attribute in
  // either case, and return false for a qualifier that was never written.
  adbtest::SetStoredValue(rec_.Get(), kValueAttr, Var::R8(7.0));
  adbtest::SetStoredValue(rec_.Get(), kValueAttr, Var::R8(8.0), "Input");
  EXPECT_TRUE(adbtest::Calls().empty());
  Var v;
  ASSERT_TRUE(adbtest::StoredValue(rec_.Get(), kAttrUpper, v.Out()));
  EXPECT_EQ(v.Get().dblVal, 7.0);
  ASSERT_TRUE(adbtest::StoredValue(rec_.Get(), kValueAttr, v.Out(), "Input"));
  EXPECT_EQ(v.Get().dblVal, 8.0);
  EXPECT_FALSE(adbtest::StoredValue(rec_.Get(), kValueAttr, v.Out(), "Calculated"));
}

// A value written where one is stored takes the stored one's place: only a value of
// a new attribute (or qualifier) makes an entry. With nothing watching, a rewrite
// then allocates less than the first write.
TEST_F(ValuesTest, ARewriteMakesNoNewEntry) {
  // The Bstr and the paths are built outside the counted span, so their allocations are not
  // counted.
  Bstr attr(kValueAttr);
  VarArray plain = VarArray::Texts({kValueAttr});
  VarArray input = VarArray::Texts({kValueAttr, "Input"});
  struct Row {
    const char* what;
    std::function<HRESULT(int)> write;
  } rows[] = {
      {"SetValue", [&](int n) { return rec_->SetValue(attr, Var::I4(n).Get()); }},
      {"SetValuePath", [&](int n) { return rec_->SetValuePath(plain, Var::I4(n).Get()); }},
      {"SetValuePath qualified", [&](int n) { return rec_->SetValuePath(input, Var::I4(n).Get()); }},
  };
  adbtest::SetRecording(false);  // the log's entries allocate too
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Each row gets a fresh record, so its first write has to make the entry.
    rec_ = NewRecord();
    long allocations[2] = {};
    for (int n = 0; n < 2; ++n) {
      acptest::CountAllocations();
      // Only the write is counted, including the temporary Var, which costs the same on both
      // writes.
      const HRESULT hr = row.write(n);
      allocations[n] = acptest::StopCounting();
      ASSERT_EQ(hr, S_OK);
    }
    // The rewrite must allocate strictly fewer blocks than the first write.
    EXPECT_LT(allocations[1], allocations[0]) << "the first write made " << allocations[0];
  }
  adbtest::SetRecording(true);
  Var v;
  // rec_ is left from the qualified row, whose second write stored 1 under "Input".
  ASSERT_TRUE(adbtest::StoredValue(rec_.Get(), kValueAttr, v.Out(), "Input"));
  EXPECT_EQ(v.Get().lVal, 1);
}

}  // namespace
