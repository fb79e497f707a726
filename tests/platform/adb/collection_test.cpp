// Keyed collections driven by the collection methods by path, for every kind of ID.

#include <vector>

#include "tests/support/adb_fixture.h"
#include "tests/support/array_protocol.h"
#include "tests/support/refused_allocation.h"

namespace {

using namespace acptest;
using adbtest::Iface;

// The attribute key through which Call reaches the record's collection; it is written in lower
// case, and one test sends it in upper case and expects to reach the same collection.
constexpr const char* kCollectionAttr = "7a1f0c2e-5b8d-4e61-9f3a-2c4d6e8f0a1b";
// The class of rec_ and of each records_ entry, all created in SetUp.
constexpr const char* kCollectionClass = "C207F388-5BE1-4AA2-AD7C-357A0731FA7F";

using namespace acptest::array_protocol;

// The ID kinds each parameterised test runs under; KindName gives each kind the suffix of its
// instantiated test name.
enum class IdKind { None, Integer, Real, Text, Boolean, Record };

// The final "?" is reached only by a value outside the enum.
const char* KindName(IdKind k) {
  switch (k) {
    case IdKind::None:
      return "None";
    case IdKind::Integer:
      return "Integer";
    case IdKind::Real:
      return "Real";
    case IdKind::Text:
      return "Text";
    case IdKind::Boolean:
      return "Boolean";
    case IdKind::Record:
      return "Record";
  }
  return "?";
}

// A call's HRESULT together with its out value, so a test can check both; failing calls are
// expected to leave the value empty.
struct Result {
  HRESULT hr;
  Var value;
};

// Gives each test a new database, the record under test (rec_) and four more records, which serve
// as record IDs and record values; every collection call goes to rec_.
class CollectionTest : public AdbTest {
 protected:
  // The database has to exist before the records it creates; an ASSERT failure here stops the test
  // before its body runs.
  void SetUp() override {
    AdbTest::SetUp();
    top_.Reset(NewDatabase("collections"));
    ASSERT_TRUE(top_);
    ASSERT_EQ(top_->CreateRecord(Bstr(kCollectionClass), rec_.Out()), S_OK);
    for (auto& r : records_) ASSERT_EQ(top_->CreateRecord(Bstr(kCollectionClass), r.Out()), S_OK);
  }
  // Releases the records, then the database that made them, in the reverse of SetUp's order, and
  // only then runs the base teardown.
  void TearDown() override {
    for (auto& r : records_) r.Reset();
    rec_.Reset();
    top_.Reset();
    AdbTest::TearDown();
  }

  // Builds the path {attribute key, method key} and calls it on rec_; attr lets a test reach
  // another collection of the same record, as the growth test does with keys of its own.
  Result Call(const char* method, std::initializer_list<Var> args, const char* attr = kCollectionAttr) {
    VarArray path = VarArray::Texts({attr, method});
    VarArray a(args);
    Result r;
    r.hr = rec_->CallMethodPath(path, a, r.value.Out());
    return r;
  }
  // For methods that answer an integer: a wrong HRESULT or type fails the expectation, but the
  // test goes on and reads lVal from whatever came back.
  int Int(const char* method, std::initializer_list<Var> args) {
    Result r = Call(method, args);
    EXPECT_EQ(r.hr, S_OK) << method;
    EXPECT_EQ(r.value.Type(), VT_I4) << method;
    return r.value.Get().lVal;
  }

  Ptr<IAdbTop> top_;
  Ptr<IAdbRecord> rec_;
  // Four records, so Id for the Record kind gives four distinct IDs through k % 4.
  Ptr<IAdbRecord> records_[4];
};

// Runs each test once for every IdKind; Id and DistinctIds let the same steps serve each kind.
class CollectionKindTest : public CollectionTest, public ::testing::WithParamInterface<IdKind> {
 protected:
  // Distinct IDs of the kind (the kind None has one ID only: VT_EMPTY; Boolean two).
  Var Id(int k) {
    // For k = 2: Integer gives 102, Real 2.5, Text "id2", Boolean VARIANT_FALSE (2 % 2 is 0) and
    // Record records_[2].
    switch (GetParam()) {
      case IdKind::None:
        return Var();
      case IdKind::Integer:
        return Var::I4(100 + k);
      case IdKind::Real:
        return Var::R8(0.5 + k);
      case IdKind::Text:
        return Var::Text("id" + std::to_string(k));
      case IdKind::Boolean:
        return Var::Bool(k % 2 ? VARIANT_TRUE : VARIANT_FALSE);
      case IdKind::Record:
        return Var::Dispatch(records_[k % 4].Get());
    }
    return Var();
  }
  // Id(0) to Id(DistinctIds() - 1) are pairwise different, so a test that fills this many elements
  // can expect each ID at its own location.
  int DistinctIds() const {
    switch (GetParam()) {
      case IdKind::None:
        return 1;
      case IdKind::Boolean:
        return 2;
      default:
        return 4;
    }
  }
  // Compares the tag first and then the payload: texts by content, records by pointer identity;
  // any other tag counts as different, so an unexpected result type fails the check.
  static bool SameId(const Var& a, const Var& b) {
    if (a.Type() != b.Type()) return false;
    switch (a.Type()) {
      case VT_EMPTY:
        return true;
      case VT_I4:
        return a.Get().lVal == b.Get().lVal;
      case VT_R8:
        return a.Get().dblVal == b.Get().dblVal;
      case VT_BSTR:
        return a.TextValue() == b.TextValue();
      case VT_BOOL:
        return (a.Get().boolVal != 0) == (b.Get().boolVal != 0);
      case VT_DISPATCH:
        return a.Get().pdispVal == b.Get().pdispVal;
      default:
        return false;
    }
  }
  // Fills elements 0..n-1 with Id(i) and values "v<i>".
  void Fill(int n) {
    // An ASSERT inside a void helper returns from Fill only, so the calling test carries on after
    // a failed append.
    for (int i = 0; i < n; ++i) ASSERT_EQ(Call(kAppend, {Id(i), Var::Text("v" + std::to_string(i))}).hr, S_OK);
  }
  // Reads the values from the stored elements through adbtest::Collection rather than through the
  // collection methods under test.
  std::vector<std::string> Values() {
    std::vector<std::string> out;
    for (const adbtest::Element& e : adbtest::Collection(rec_.Get(), kCollectionAttr)) out.push_back(e.value.text);
    return out;
  }
};

TEST_P(CollectionKindTest, AppendLengthAndReadsByLocation) {
  EXPECT_EQ(Int(kLength, {}), 0);
  int n = DistinctIds();
  Fill(n);
  EXPECT_EQ(Int(kLength, {}), n);
  for (int i = 0; i < n; ++i) {
    Result id = Call(kIDAtLocation, {Var::I4(i)});
    ASSERT_EQ(id.hr, S_OK);
    EXPECT_TRUE(SameId(id.value, Id(i))) << i;
    Result v = Call(kValueAtLocation, {Var::I4(i)});
    ASSERT_EQ(v.hr, S_OK);
    EXPECT_EQ(v.value.TextValue(), "v" + std::to_string(i));
  }
}

TEST_P(CollectionKindTest, FindByIdAndValueAnswerFirstMatchOrMinusOne) {
  int n = DistinctIds();
  Fill(n);
  // The duplicate sits at location n; FindID must still answer i for Id(i), which is the first
  // match.
  ASSERT_EQ(Call(kAppend, {Id(0), Var::Text("dup")}).hr, S_OK);  // append does not look for the ID
  for (int i = 0; i < n; ++i) {
    EXPECT_EQ(Int(kFindID, {Id(i)}), i);
    EXPECT_EQ(Int(kFindValue, {Var::Text("v" + std::to_string(i))}), i);
  }
  EXPECT_EQ(Int(kFindValue, {Var::Text("dup")}), n);
  EXPECT_EQ(Int(kFindValue, {Var::Text("V0")}), -1) << "texts compare case-sensitively";
  // Every stored value is a text, so the integer 0 matches none of them.
  EXPECT_EQ(Int(kFindValue, {Var::I4(0)}), -1);
  if (GetParam() != IdKind::None) {
    // An ID of another type never matches.
    Var other = GetParam() == IdKind::Text ? Var::I4(100) : Var::Text("100");
    EXPECT_EQ(Int(kFindID, {other}), -1);
  }
}

TEST_P(CollectionKindTest, ReadsAndWritesById) {
  int n = DistinctIds();
  Fill(n);
  // Sets the unit row directly on the element at location n - 1, the last one filled.
  adbtest::SetElementUnitRow(rec_.Get(), kCollectionAttr, n - 1, 17);
  Result v = Call(kValueAt, {Id(n - 1)});
  ASSERT_EQ(v.hr, S_OK);
  EXPECT_EQ(v.value.TextValue(), "v" + std::to_string(n - 1));
  EXPECT_EQ(Int(kUnitRowAt, {Id(n - 1)}), 17);
  // For None, n is 1 and Id(0) is the same element as Id(n - 1), so it answers 17 too.
  EXPECT_EQ(Int(kUnitRowAt, {Id(0)}), n == 1 ? 17 : 0);

  // The text "v0" is replaced by a real, so a set does not have to keep the value's type.
  ASSERT_EQ(Call(kSetValueAt, {Id(0), Var::R8(4.25)}).hr, S_OK);
  v = Call(kValueAt, {Id(0)});
  ASSERT_EQ(v.value.Type(), VT_R8);
  EXPECT_EQ(v.value.Get().dblVal, 4.25);

  ASSERT_EQ(Call(kRemoveAt, {Id(0)}).hr, S_OK);
  EXPECT_EQ(Int(kLength, {}), n - 1);
  // Only with distinct IDs can Id(0) be absent while other elements remain.
  if (n > 1) {
    EXPECT_EQ(Int(kFindID, {Id(0)}), -1);
  }
}

TEST_P(CollectionKindTest, WritesByLocationAndInsertBefore) {
  int n = DistinctIds();
  Fill(n);
  // After this insert the length is n + 1, so location n + 1 on the next call equals the length
  // and appends.
  ASSERT_EQ(Call(kInsertBefore, {Var::I4(0), Id(n - 1), Var::Text("first")}).hr, S_OK);
  ASSERT_EQ(Call(kInsertBefore, {Var::I4(n + 1), Id(0), Var::Text("last")}).hr, S_OK)
      << "inserting at the length appends";
  std::vector<std::string> want{"first"};
  for (int i = 0; i < n; ++i) want.push_back("v" + std::to_string(i));
  want.push_back("last");
  // For n = 4 the expected order is first, v0, v1, v2, v3, last.
  EXPECT_EQ(Values(), want);

  ASSERT_EQ(Call(kSetValueAtLocation, {Var::I4(1), Var::Text("changed")}).hr, S_OK);
  // Changes only the ID at location 1; its value stays "changed".
  ASSERT_EQ(Call(kSetID, {Var::I4(1), Id(n - 1)}).hr, S_OK);
  Result id = Call(kIDAtLocation, {Var::I4(1)});
  EXPECT_TRUE(SameId(id.value, Id(n - 1)));
  EXPECT_EQ(Values()[1], "changed");

  // Removing location 0 shifts every element down one; the element now at 0 has unit row 0 until
  // it is set.
  ASSERT_EQ(Call(kRemoveAtLocation, {Var::I4(0)}).hr, S_OK);
  EXPECT_EQ(Values().front(), "changed");
  EXPECT_EQ(Int(kUnitRowAtLocation, {Var::I4(0)}), 0);
  adbtest::SetElementUnitRow(rec_.Get(), kCollectionAttr, 0, 3);
  EXPECT_EQ(Int(kUnitRowAtLocation, {Var::I4(0)}), 3);

  ASSERT_EQ(Call(kClear, {Var::Bool(0)}).hr, S_OK);
  EXPECT_EQ(Int(kLength, {}), 0);
}

TEST_P(CollectionKindTest, AbsentIdsAndBadLocationsFail) {
  int n = DistinctIds();
  // For Integer, n is 4: IDs 100 to 102 are stored and 103 is absent; for Boolean only
  // VARIANT_FALSE is stored. None fills its single element.
  Fill(n - (n > 1 ? 1 : 0));  // Id(n-1) is absent unless the kind has one ID only
  if (n > 1) {
    for (const char* m : {kValueAt, kRemoveAt, kUnitRowAt}) {
      Result r = Call(m, {Id(n - 1)});
      EXPECT_EQ(r.hr, DISP_E_BADINDEX) << m;
      EXPECT_EQ(r.value.Type(), VT_EMPTY);
    }
    EXPECT_EQ(Call(kSetValueAt, {Id(n - 1), Var::I4(1)}).hr, DISP_E_BADINDEX);
    EXPECT_EQ(Int(kFindID, {Id(n - 1)}), -1);
  }
}

// The generator yields names such as
// IdKinds/CollectionKindTest.AppendLengthAndReadsByLocation/Integer.
INSTANTIATE_TEST_SUITE_P(IdKinds, CollectionKindTest,
                         ::testing::Values(IdKind::None, IdKind::Integer, IdKind::Real, IdKind::Text,
                                           IdKind::Boolean, IdKind::Record),
                         [](const ::testing::TestParamInfo<IdKind>& info) { return KindName(info.param); });

// Locations: every location form refuses -1 and the length (insert: length + 1),
// and a location that is not an integer.
TEST_F(CollectionTest, EveryLocationFormChecksItsLocation) {
  // Three elements: locations 0 to 2 are valid, and 3 is also valid for an insert.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Call(kAppend, {Var::I4(i), Var::I4(i * 10)}).hr, S_OK);
  struct Row {
    const char* method;
    int extraArgs;  // after the location
    // The length, 3, for every method except InsertBeforeLocation, which accepts 3 as an append
    // and first refuses 4.
    int firstBad;   // the smallest location out of range
  } rows[] = {
      {kIDAtLocation, 0, 3},      {kValueAtLocation, 0, 3},   {kUnitRowAtLocation, 0, 3},
      {kRemoveAtLocation, 0, 3},  {kSetID, 1, 3},             {kSetValueAtLocation, 1, 3},
      {kInsertBefore, 2, 4},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.method);
    // The extra arguments are valid integers, so only the location can make the call fail.
    auto call = [&](Var loc) {
      if (row.extraArgs == 0) return Call(row.method, {loc});
      if (row.extraArgs == 1) return Call(row.method, {loc, Var::I4(5)});
      return Call(row.method, {loc, Var::I4(5), Var::I4(50)});
    };
    EXPECT_EQ(call(Var::I4(-1)).hr, DISP_E_BADINDEX);
    EXPECT_EQ(call(Var::I4(row.firstBad)).hr, DISP_E_BADINDEX);
    // A text "1" or a real 1.0 would name a valid location, yet each is refused by its type.
    EXPECT_EQ(call(Var::Text("1")).hr, DISP_E_TYPEMISMATCH);
    EXPECT_EQ(call(Var::R8(1.0)).hr, DISP_E_TYPEMISMATCH);
    // Checked after every row, so a refused call that still changed the store would show here.
    EXPECT_EQ(Int(kLength, {}), 3) << "a failing call changes nothing";
  }
}

TEST_F(CollectionTest, WrongNumberOfArgumentsIsRefusedAndNullArgumentsMeanNone) {
  struct Row {
    const char* method;
    size_t args;
  } rows[] = {
      {kAppend, 2},        {kClear, 1},           {kFindID, 1},         {kFindValue, 1},
      {kIDAtLocation, 1},  {kInsertBefore, 3},    {kLength, 0},         {kRemoveAt, 1},
      {kRemoveAtLocation, 1}, {kSetID, 2},        {kSetValueAt, 2},     {kSetValueAtLocation, 2},
      {kValueAt, 1},       {kValueAtLocation, 1}, {kUnitRowAt, 1},      {kUnitRowAtLocation, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.method);
    // Each method gets the wrong number of arguments: those taking none get one, and all the
    // others get none.
    Result r = row.args == 0 ? Call(row.method, {Var::I4(0)}) : Call(row.method, {});
    EXPECT_EQ(r.hr, E_INVALIDARG);
  }
  VarArray path = VarArray::Texts({kCollectionAttr, kLength});
  Var out;
  // A null argument array counts as no arguments, so Length succeeds.
  EXPECT_EQ(rec_->CallMethodPath(path, nullptr, out.Out()), S_OK);
  EXPECT_EQ(out.Get().lVal, 0);
  auto calls = adbtest::CallsOf(Iface::Record, 14);
  ASSERT_FALSE(calls.empty());
  // The call log records whether the argument array was null: the last logged call had none, the
  // first had an array.
  EXPECT_TRUE(calls.back().argsNull);
  EXPECT_FALSE(calls.front().argsNull);
}

TEST_F(CollectionTest, CollectionsArePerRecordAndAttributeAndKeepPathCase) {
  // Both appends use the empty ID (VT_EMPTY); the second reaches the same collection through the
  // upper-case key, hence a length of 2.
  ASSERT_EQ(Call(kAppend, {Var(), Var::I4(1)}).hr, S_OK);
  ASSERT_EQ(Call(kAppend, {Var(), Var::I4(2)}, "7A1F0C2E-5B8D-4E61-9F3A-2C4D6E8F0A1B").hr, S_OK);
  EXPECT_EQ(Int(kLength, {}), 2) << "attribute GUIDs compare without regard to case";
  // Another attribute key reaches a collection of its own, and an empty one.
  EXPECT_EQ(Call(kLength, {}, "00000000-0000-0000-0000-000000000001").value.Get().lVal, 0);
  VarArray path = VarArray::Texts({kCollectionAttr, kLength});
  VarArray none;
  Var out;
  // Another record of the same class has its own, empty, collection under the same key.
  ASSERT_EQ(records_[0]->CallMethodPath(path, none, out.Out()), S_OK);
  EXPECT_EQ(out.Get().lVal, 0);
  auto calls = adbtest::CallsOf(Iface::Record, 14);
  ASSERT_GE(calls.size(), 2u);
  // The log keeps each path exactly as sent: the first call's method key and the second call's
  // upper-case attribute.
  EXPECT_EQ(calls[0].path.at(1).text, kAppend) << "method GUIDs are logged as sent";
  EXPECT_EQ(calls[1].path.at(0).text, "7A1F0C2E-5B8D-4E61-9F3A-2C4D6E8F0A1B");
}

TEST_F(CollectionTest, RecordValuesHoldNoReferenceAndComeBackWithOne) {
  IAdbRecord* r = records_[1].Get();
  long before = adbtest::RefCount(r);
  ASSERT_EQ(Call(kAppend, {Var::Text("a"), Var::Dispatch(r)}).hr, S_OK);
  // Storing a record as a value adds no reference to it.
  EXPECT_EQ(adbtest::RefCount(r), before);
  {
    Result v = Call(kValueAt, {Var::Text("a")});
    ASSERT_EQ(v.value.Type(), VT_DISPATCH);
    EXPECT_EQ(v.value.Get().pdispVal, r);
    // The answered Var holds one reference, which it releases when it leaves the block (checked
    // just below).
    EXPECT_EQ(adbtest::RefCount(r), before + 1);
  }
  EXPECT_EQ(adbtest::RefCount(r), before);
  EXPECT_EQ(Int(kFindValue, {Var::Dispatch(r)}), 0) << "records compare by identity";
  EXPECT_EQ(Int(kFindValue, {Var::Dispatch(records_[2].Get())}), -1);
  // A null record value is kept as such.
  ASSERT_EQ(Call(kAppend, {Var::Text("b"), Var::Dispatch(nullptr)}).hr, S_OK);
  Result v = Call(kValueAt, {Var::Text("b")});
  EXPECT_EQ(v.value.Type(), VT_DISPATCH);
  EXPECT_EQ(v.value.Get().pdispVal, nullptr);
}

// A null BSTR is the empty text: an ID or value stored as either is found by the
// other, also as an element of an array value. Each is kept, answered and logged
// as it was sent.
TEST_F(CollectionTest, ANullTextAndAnEmptyTextAreOneIdAndValueAndEachIsKeptAsSent) {
  // TextOf makes a null BSTR or an empty one; ArrayOf makes an array value holding "a" and then
  // that null or empty text.
  auto TextOf = [](bool null) { return null ? Var::NullText() : Var::Text(""); };
  auto ArrayOf = [](bool null) {
    VarArray items = VarArray::Texts({"a", null ? nullptr : ""});
    Var v;
    // The array is copied into v, so v owns a copy apart from items.
    v.Ptr()->vt = VT_ARRAY | VT_VARIANT;
    EXPECT_EQ(SafeArrayCopy(items, &v.Ptr()->parray), S_OK);
    return v;
  };
  for (bool storedNull : {true, false}) {
    for (bool askedNull : {true, false}) {
      SCOPED_TRACE(std::string(storedNull ? "stored null" : "stored empty") +
                   (askedNull ? ", asked null" : ", asked empty"));
      // Each of the four combinations starts from a cleared collection: x at 0, the null or empty
      // text as both ID and value at 1, and z with the array value at 2.
      ASSERT_EQ(Call(kClear, {Var::Bool(0)}).hr, S_OK);
      ASSERT_EQ(Call(kAppend, {Var::Text("x"), Var::Text("y")}).hr, S_OK);
      ASSERT_EQ(Call(kAppend, {TextOf(storedNull), TextOf(storedNull)}).hr, S_OK);
      ASSERT_EQ(Call(kAppend, {Var::Text("z"), ArrayOf(storedNull)}).hr, S_OK);

      // Whichever form was stored and whichever is asked, lookups land on location 1 or 2.
      EXPECT_EQ(Int(kFindID, {TextOf(askedNull)}), 1);
      EXPECT_EQ(Int(kFindValue, {TextOf(askedNull)}), 1);
      EXPECT_EQ(Int(kFindValue, {ArrayOf(askedNull)}), 2);
      EXPECT_EQ(Int(kUnitRowAt, {TextOf(askedNull)}), 0);
      Result v = Call(kValueAt, {TextOf(askedNull)});
      ASSERT_EQ(v.hr, S_OK);
      ASSERT_EQ(v.value.Type(), VT_BSTR);
      EXPECT_EQ(v.value.Get().bstrVal == nullptr, storedNull) << "the value is answered as it was stored";
      Result id = Call(kIDAtLocation, {Var::I4(1)});
      ASSERT_EQ(id.value.Type(), VT_BSTR);
      EXPECT_EQ(id.value.Get().bstrVal == nullptr, storedNull) << "the ID is answered as it was stored";
      const std::vector<adbtest::Element> elems = adbtest::Collection(rec_.Get(), kCollectionAttr);
      ASSERT_EQ(elems.size(), 3u);
      EXPECT_EQ(elems[1].id.null, storedNull);
      EXPECT_EQ(elems[2].value.items.at(1).null, storedNull);

      // Setting through either form reaches element 1.
      ASSERT_EQ(Call(kSetValueAt, {TextOf(askedNull), Var::I4(5)}).hr, S_OK);
      EXPECT_EQ(adbtest::Collection(rec_.Get(), kCollectionAttr).at(1).value.i, 5);
      adbtest::ClearCalls();
      ASSERT_EQ(Call(kRemoveAt, {TextOf(askedNull)}).hr, S_OK);
      // The removal is logged with the form sent, even though it matched the other form.
      EXPECT_EQ(adbtest::CallsOf(Iface::Record, 14).at(0).args.at(0).Describe(),
                askedNull ? "BSTR null" : "BSTR \"\"") << "the log keeps what was sent";
      const std::vector<adbtest::Element> left = adbtest::Collection(rec_.Get(), kCollectionAttr);
      ASSERT_EQ(left.size(), 2u);
      EXPECT_EQ(left[0].id.text, "x");
      EXPECT_EQ(left[1].id.text, "z");
    }
  }
  // A text is no empty text.
  ASSERT_EQ(Call(kAppend, {Var::NullText(), Var::NullText()}).hr, S_OK);
  // A single space is a text, not the empty one, so it does not match the null ID just appended.
  EXPECT_EQ(Int(kFindID, {Var::Text(" ")}), -1);
  EXPECT_EQ(Int(kFindValue, {Var::Text("a")}), -1);
}

TEST_F(CollectionTest, ClearRemovesEveryElementWhateverTheFlagAndUnknownMethodsAnswerEmpty) {
  // VARIANT_TRUE is -1, so the flag takes the values 0, 1 and -1.
  for (VARIANT_BOOL flag : {VARIANT_BOOL(0), VARIANT_BOOL(1), VARIANT_TRUE}) {
    // An element with unit row 4 is placed directly, so every round has something to clear.
    adbtest::AppendElement(rec_.Get(), kCollectionAttr, Var::I4(1), Var::I4(2), 4);
    ASSERT_EQ(Call(kClear, {Var::Bool(flag)}).hr, S_OK);
    EXPECT_TRUE(adbtest::Collection(rec_.Get(), kCollectionAttr).empty());
  }
  // An unknown method key is not an error: it answers S_OK and an empty value.
  Result r = Call("11111111-2222-3333-4444-555555555555", {Var::I4(1)});
  EXPECT_EQ(r.hr, S_OK);
  EXPECT_EQ(r.value.Type(), VT_EMPTY);
  VarArray one = VarArray::Texts({kCollectionAttr});
  Var out;
  // A path of the attribute alone, naming no method, is refused.
  EXPECT_EQ(rec_->CallMethodPath(one, nullptr, out.Out()), E_INVALIDARG);
}

// An array grown one element at a time makes its room twice as large each time it
// runs out: 4,096 appends, or inserts at either end, take a few blocks, not one
// each (an element's block of 8 or more is over 1 KiB; a call's texts are smaller).
TEST_F(CollectionTest, AnArrayGrowsGeometrically) {
  constexpr int kElements = 4096;
  struct Row {
    const char* what;
    const char* method;
    bool atFront;      // InsertBeforeLocation: at 0, else past the last element
    const char* attr;  // an array of its own, which starts with no room
  } rows[] = {
      {"Append", kAppend, false, "7a1f0c2e-5b8d-4e61-9f3a-2c4d6e8f0a01"},
      {"InsertBeforeLocation past the last", kInsertBefore, false, "7a1f0c2e-5b8d-4e61-9f3a-2c4d6e8f0a02"},
      {"InsertBeforeLocation at the front", kInsertBefore, true, "7a1f0c2e-5b8d-4e61-9f3a-2c4d6e8f0a03"},
  };
  adbtest::SetRecording(false);  // the log's entries take blocks of their own
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    VarArray path = VarArray::Texts({row.attr, row.method});
    // Counts blocks of at least 1024 bytes until StopCounting; by the test's note, only element
    // blocks of 8 or more elements reach that size.
    acptest::CountAllocations(1024);
    for (int k = 0; k < kElements; ++k) {
      // For an insert, location k equals the current length, so the element goes past the last
      // one; the front rows use 0.
      VarArray args = row.method == kAppend ? VarArray({Var::I4(k), Var::I4(k)})
                                            : VarArray({Var::I4(row.atFront ? 0 : k), Var::I4(k), Var::I4(k)});
      Var out;
      // Each call's result goes unchecked; the length check after the loop covers them all.
      rec_->CallMethodPath(path, args, out.Out());
    }
    const long blocks = acptest::StopCounting();
    Result length = Call(kLength, {}, row.attr);
    EXPECT_EQ(length.value.Get().lVal, kElements);
    // If room doubles from 8, reaching 4096 takes the sizes 8, 16, up to 4096, ten blocks in all;
    // the bound of 12 leaves a little margin.
    EXPECT_LE(blocks, 12) << kElements << " elements took " << blocks << " blocks of at least 1 KiB";
  }
  adbtest::SetRecording(true);
}

}  // namespace
