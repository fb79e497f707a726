// The untyped array member: each operation is one collection call by path with
// the arguments in the protocol's order.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/array_methods.h"
#include "core/untyped_array.h"
#include "tests/core/core_test_util.h"

namespace {

using adbtest::Iface;
using coretest::CoreTest;
using coretest::Var;

// The class of the record each test builds, and the attribute GUID the array is bound to; every
// path call checked below begins with kArrayAttr.
constexpr const char* kArrayClass = "3E3E3E3E-1111-4222-8333-444455556666";
constexpr const char* kArrayAttr = "30000000-0000-4000-8000-0000000000aa";
// A failure code handed to the fake database; the tests only check what the array answers when a
// call fails with it, never the code itself.
constexpr HRESULT kArrayFail = static_cast<HRESULT>(0x80049999);

// Gives the text Described produces for a BSTR argument, e.g. Quoted("x") is BSTR "x"; used to
// check the attribute GUID sent as the unit-row argument.
std::string Quoted(const char* s) { return std::string("BSTR \"") + s + "\""; }

// Each test gets a fresh record of kArrayClass under top_ and an array bound to kArrayAttr on that
// record.
class UntypedArrayTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    // The fixture owns record_ and deletes it in TearDown before the base fixture's own teardown
    // runs.
    record_ = new AcpBaseRecord(top_, kArrayClass);
    // array_ is default-constructed as a member, so it is bound to its owner and attribute only
    // here, after the record exists.
    array_.Initialize(record_, kArrayAttr);
    // Clearing after the record is made and the array bound keeps those calls out of what each
    // test inspects.
    adbtest::ClearCalls();
  }
  void TearDown() override {
    delete record_;
    CoreTest::TearDown();
  }
  AcpBaseRecord* record_ = nullptr;
  AcpUntypedArray array_;
};

// The method GUIDs are the database's protocol: written out here as the database
// expects them, not taken from the library's table.
TEST_F(UntypedArrayTest, EveryOperationSendsItsPathAndArgumentsInOrder) {
  // The same two arguments serve every row; the lambdas capture them by reference, and the loop
  // checks after each call that they are unchanged.
  Var id(coretest::Text("key"));
  Var value(coretest::R8(2.5));
  // The Described texts expected for id and value wherever they are sent.
  const std::string ID = "BSTR \"key\"";
  const std::string VALUE = "R8 2.5";
  // One operation: its label, the call to make, the method GUID expected as the second path
  // element, and the expected argument texts in order.
  struct Row {
    const char* label;
    std::function<void(AcpUntypedArray&)> call;
    const char* method;
    std::vector<std::string> args;
  };
  // Integer positions are sent first as I4, then the id, then the value: InsertBeforeLocation(2,
  // id, value) must send {"I4 2", ID, VALUE}, and Length sends no arguments but still an argument
  // list.
  const Row rows[] = {
      {"Append", [&](AcpUntypedArray& a) { a.Append(id.get(), value.get()); }, "3F9CB685-35D7-4328-B775-09BD12A7A1AE", {ID, VALUE}},
      {"FindID", [&](AcpUntypedArray& a) { a.FindID(id.get()); }, "C1629C0C-6140-4BDB-90A0-EA287548449E", {ID}},
      {"FindValue", [&](AcpUntypedArray& a) { a.FindValue(value.get()); }, "ECFB5347-7569-4BC2-8E4E-6B64E6389896", {VALUE}},
      {"IDAtLocation", [&](AcpUntypedArray& a) { Var v(a.IDAtLocation(4)); }, "78ED98C2-1AE5-4AD1-821F-DF074C713721", {"I4 4"}},
      {"InsertBeforeLocation", [&](AcpUntypedArray& a) { a.InsertBeforeLocation(2, id.get(), value.get()); },
       "4DF04B57-CA54-445D-8FE7-9F319C73E31C", {"I4 2", ID, VALUE}},
      {"Length", [&](AcpUntypedArray& a) { a.Length(); }, "9C5CDE8A-02AC-4CA7-8E30-7FF416471742", {}},
      {"RemoveAt", [&](AcpUntypedArray& a) { a.RemoveAt(id.get()); }, "962455EA-E7D3-4C3B-BD9A-497E10F32B9B", {ID}},
      {"RemoveAtLocation", [&](AcpUntypedArray& a) { a.RemoveAtLocation(3); }, "5A53BDD0-CC7F-4F07-9E52-C0E5B824F254",
       {"I4 3"}},
      {"SetID", [&](AcpUntypedArray& a) { a.SetID(1, id.get()); }, "2A6D03B5-F50E-415D-AE3A-8A9CC67EBD79", {"I4 1", ID}},
      {"SetValueAt", [&](AcpUntypedArray& a) { a.SetValueAt(id.get(), value.get()); }, "FC5F6558-D1F8-458A-86C2-FA080C7F1A31",
       {ID, VALUE}},
      {"SetValueAtLocation", [&](AcpUntypedArray& a) { a.SetValueAtLocation(5, value.get()); },
       "37235A64-DD35-4CA8-A865-70002E63BE8C", {"I4 5", VALUE}},
      {"ValueAt", [&](AcpUntypedArray& a) { Var v(a.ValueAt(id.get())); }, "26963576-2743-4DB7-8E48-1FD1949371B4", {ID}},
      {"ValueAtLocation", [&](AcpUntypedArray& a) { Var v(a.ValueAtLocation(6)); }, "80563A90-3D33-4162-8855-8635B0DB8FD7",
       {"I4 6"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    // Cleared per row so the count of exactly one call belongs to this row's operation alone.
    adbtest::ClearCalls();
    r.call(array_);
    auto calls = adbtest::CallsOf(Iface::Record);
    // ASSERT ends the row before calls[0] is read when no call was made.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].slot, 14);
    // The path is always the attribute GUID followed by the method GUID, never the record's own
    // GUID.
    EXPECT_EQ(coretest::PathTexts(calls[0]), (std::vector<std::string>{kArrayAttr, r.method}));
    EXPECT_FALSE(calls[0].argsNull);
    EXPECT_EQ(coretest::Described(calls[0].args), r.args);
    // The caller's VARIANTs are copied and stay as they were.
    EXPECT_EQ(coretest::Narrow(id.get().bstrVal), "key");
    EXPECT_EQ(value.get().dblVal, 2.5);
  }
}

// Each method GUID must be 36 characters, the hyphenated textual GUID form, contain no lowercase
// letter, and differ from every GUID listed before it.
TEST_F(UntypedArrayTest, MethodGuidsAreSentInUpperCaseAsWritten) {
  const char* guids[] = {AcpArrayMethod::Append,       AcpArrayMethod::Clear,
                         AcpArrayMethod::FindID,       AcpArrayMethod::FindValue,
                         AcpArrayMethod::IDAtLocation, AcpArrayMethod::InsertBeforeLocation,
                         AcpArrayMethod::Length,       AcpArrayMethod::RemoveAt,
                         AcpArrayMethod::RemoveAtLocation, AcpArrayMethod::SetID,
                         AcpArrayMethod::SetValueAt,   AcpArrayMethod::SetValueAtLocation,
                         AcpArrayMethod::ValueAt,      AcpArrayMethod::ValueAtLocation,
                         AcpArrayMethod::unitRowAt,    AcpArrayMethod::unitRowAtLocation,
                         AcpArrayMethod::unitRow};
  std::vector<std::string> seen;
  for (const char* g : guids) {
    std::string s(g);
    EXPECT_EQ(s.size(), 36u) << s;
    // Only lowercase letters fail; digits, hyphens and uppercase hex letters pass.
    for (char c : s) EXPECT_FALSE(c >= 'a' && c <= 'z') << s;
    // Each GUID is compared with all earlier ones, so a duplicate anywhere in the list fails at
    // its second occurrence.
    for (const std::string& other : seen) EXPECT_NE(other, s);
    seen.push_back(s);
  }
}

// Runs every operation against the fake database's real collection; positions are zero-based.
TEST_F(UntypedArrayTest, WorksAgainstTheDatabasesCollection) {
  Var k1(coretest::Text("a")), k2(coretest::Text("b")), k3(coretest::Text("c"));
  Var v1(coretest::I4(10)), v2(coretest::I4(20)), v3(coretest::I4(30));
  array_.Append(k1.get(), v1.get());
  array_.Append(k3.get(), v3.get());
  // Worked trace: after the two appends the collection is [a:10, c:30]; inserting before location
  // 1 gives [a:10, b:20, c:30], hence length 3, b found at 1, and value 30 found at 2.
  array_.InsertBeforeLocation(1, k2.get(), v2.get());
  EXPECT_EQ(array_.Length(), 3);
  EXPECT_EQ(array_.FindID(k2.get()), 1);
  EXPECT_EQ(array_.FindValue(v3.get()), 2);
  Var missing(coretest::Text("zz"));
  EXPECT_EQ(array_.FindID(missing.get()), -1);  // the database's answer passes through
  Var id1(array_.IDAtLocation(1));
  EXPECT_EQ(coretest::Narrow(id1.get().bstrVal), "b");
  Var val(array_.ValueAt(k3.get()));
  EXPECT_EQ(val.get().lVal, 30);
  // Continuing the trace: a becomes 99, b becomes 10, c is renamed zz keeping 30, a is removed
  // leaving [b, zz], then location 0 is removed leaving only zz:30.
  Var v9(coretest::I4(99));
  array_.SetValueAtLocation(0, v9.get());
  Var first(array_.ValueAtLocation(0));
  EXPECT_EQ(first.get().lVal, 99);
  array_.SetValueAt(k2.get(), v1.get());
  array_.SetID(2, missing.get());
  array_.RemoveAt(k1.get());
  array_.RemoveAtLocation(0);
  // The elements are read straight from the fake database, so the result does not depend on the
  // array's own read methods.
  auto elements = adbtest::Collection(record_->Record(), kArrayAttr);
  ASSERT_EQ(elements.size(), 1u);
  EXPECT_EQ(elements[0].id.text, "zz");
  EXPECT_EQ(elements[0].value.i, 30);
  // A database error is swallowed: mutators have no effect, integers are the sentinel.
  Var badValue(array_.ValueAtLocation(17));
  EXPECT_EQ(badValue.get().vt, VT_EMPTY);
  array_.RemoveAtLocation(17);
  EXPECT_EQ(array_.Length(), 1);
  // When Length fails, the answer is 99999999, the integer sentinel, not the failure code.
  adbtest::FailMethod(AcpArrayMethod::Length, kArrayFail);
  EXPECT_EQ(array_.Length(), 99999999);
}

// An owner with a null record makes integer reads answer 99999999 and VARIANT reads answer
// VT_EMPTY, while mutators do nothing; Calls() being empty shows that no interface at all was
// reached.
TEST_F(UntypedArrayTest, UnboundOwnerAnswersSentinelsAndReachesNoDatabase) {
  AcpBaseRecord unbound(static_cast<IAdbRecord*>(nullptr), false);
  AcpUntypedArray a(&unbound, kArrayAttr);
  Var id(coretest::I4(1));
  Var value(coretest::R8(1.0));
  adbtest::ClearCalls();
  EXPECT_EQ(a.Length(), 99999999);
  EXPECT_EQ(a.FindID(id.get()), 99999999);
  EXPECT_EQ(a.FindValue(value.get()), 99999999);
  EXPECT_EQ(a.unitRow(), 99999999);
  EXPECT_EQ(a.unitRowAtLocation(0), 99999999);
  // The three returned VARIANTs are checked by value; all are VT_EMPTY.
  for (VARIANT v : {a.ValueAt(id.get()), a.ValueAtLocation(0), a.IDAtLocation(0)}) EXPECT_EQ(v.vt, VT_EMPTY);
  a.Append(id.get(), value.get());
  a.InsertBeforeLocation(0, id.get(), value.get());
  a.RemoveAt(id.get());
  a.RemoveAtLocation(0);
  a.SetID(0, id.get());
  a.SetValueAt(id.get(), value.get());
  a.SetValueAtLocation(0, value.get());
  EXPECT_TRUE(adbtest::Calls().empty());
}

// The element's own unit row is kept only when it is an I4 that is neither 0 nor 99999999, and
// negatives count as values; otherwise, or when the call fails, the attribute's unit row, 42 here,
// is asked for and answered.
TEST_F(UntypedArrayTest, UnitRowAtLocationFallsBackToTheAttributesUnitRow) {
  struct Row {
    const char* label;
    VARIANT elementAnswer;
    bool fail;
    int expected;
    bool askedAttribute;
  };
  Row rows[] = {
      {"own unit row", coretest::I4(5), false, 5, false},
      {"zero", coretest::I4(0), false, 42, true},
      {"sentinel", coretest::I4(99999999), false, 42, true},
      {"negative is a value", coretest::I4(-2), false, -2, false},
      {"not an integer", coretest::R8(5.0), false, 42, true},
      {"empty", coretest::Empty(), false, 42, true},
      {"database error", coretest::I4(5), true, 42, true},
  };
  // Set once for all rows; answers and failures are reset per row so one row's setting cannot leak
  // into the next.
  adbtest::SetUnitRow(kArrayAttr, 42);
  for (Row& r : rows) {
    SCOPED_TRACE(r.label);
    adbtest::ClearMethodAnswers();
    adbtest::ClearFailures();
    if (r.fail) {
      adbtest::SetMethodFailure(AcpArrayMethod::unitRowAtLocation, kArrayFail, "no row");
    } else {
      adbtest::SetMethodAnswer(AcpArrayMethod::unitRowAtLocation, r.elementAnswer);
    }
    adbtest::ClearCalls();
    EXPECT_EQ(array_.unitRowAtLocation(3), r.expected);
    auto calls = adbtest::CallsOf(Iface::Record);
    // The first call is always the path call with I4 3; a second call appears only when the array
    // falls back to the attribute.
    ASSERT_EQ(calls.size(), r.askedAttribute ? 2u : 1u);
    EXPECT_EQ(calls[0].slot, 14);
    EXPECT_EQ(coretest::PathTexts(calls[0]), (std::vector<std::string>{kArrayAttr, "4A1EBE1B-40FA-4E6C-84C9-9C86266F653B"}));
    EXPECT_EQ(coretest::Described(calls[0].args), (std::vector<std::string>{"I4 3"}));
    if (r.askedAttribute) {
      // The unit row of the attribute is a record method, not a path call.
      EXPECT_EQ(calls[1].slot, 13);
      EXPECT_EQ(calls[1].texts.at(0), AcpArrayMethod::unitRow);
      EXPECT_EQ(coretest::Described(calls[1].args), (std::vector<std::string>{Quoted(kArrayAttr)}));
    }
    // Row holds raw VARIANTs, so each one is cleared after its row.
    VariantClear(&r.elementAnswer);
  }
}

// A view built from another member takes that member's owner and GUID, so its path calls start
// with realGuid; assigning the view to a default-constructed array carries the GUID over.
TEST_F(UntypedArrayTest, ViewOfAnotherMemberUsesItsGuid) {
  const char* realGuid = "30000000-0000-4000-8000-0000000000bb";
  AcpReal real(record_, realGuid);
  AcpUntypedArray view(real);
  EXPECT_STREQ(view.AttributeGuid(), realGuid);
  EXPECT_EQ(view.Owner(), record_);
  adbtest::ClearCalls();
  view.Length();
  auto calls = adbtest::CallsOf(Iface::Record, 14);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(coretest::PathTexts(calls[0]), (std::vector<std::string>{realGuid, AcpArrayMethod::Length}));
  AcpUntypedArray copy;
  copy = view;
  EXPECT_STREQ(copy.AttributeGuid(), realGuid);
}

}  // namespace
