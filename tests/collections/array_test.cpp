// Keyed collections: what every operation sends for each kind of ID and value, how
// every answer is decoded, that references and texts come back after success,
// database errors, an unbound or missing owner and a throw while a result is built,
// the unit-row fallbacks, round trips on the stand-in database for every kind of ID,
// and strings without text found again by every query and change.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include "api/c/acp_c.h"
#include "collections/acp_array.h"
#include "collections/acp_reference.h"
#include "core/untyped_array.h"
#include "records/columns/column_stages.h"
#include "records/data/balances.h"
#include "records/data/var_lists.h"
#include "records/flowsheet/blocks.h"
#include "records/flowsheet/components.h"
#include "records/flowsheet/flowsheet.h"
#include "records/flowsheet/streams.h"
#include "tests/collections/collection_test_util.h"
#include "tests/support/array_protocol.h"

namespace {

using colltest::CollectionTest;
using coretest::Var;
using colltest::Quoted;

using namespace acptest::array_protocol;
constexpr HRESULT kFail = static_cast<HRESULT>(0x80047777);

// One operation of every instantiation: its method GUID, what it is called with,
// and the arguments the database must see ("L" the location 4, "K" the ID, "V" the
// value, anything else literally).
template <class K, class V>
struct OpRow {
  const char* label;
  const char* method;
  std::function<void(AcpArray<K, V>&, const K&, const V&)> call;
  std::vector<std::string> args;
};

template <class K, class V>
std::vector<OpRow<K, V>> Operations() {
  using A = AcpArray<K, V>;
  return {
      {"Length", kLength, [](A& a, const K&, const V&) { a.Length(); }, {}},
      {"FindID", kFindID, [](A& a, const K& k, const V&) { a.FindID(k); }, {"K"}},
      {"FindValue", kFindValue, [](A& a, const K&, const V& v) { a.FindValue(v); }, {"V"}},
      {"IDAtLocation", kIDAtLocation, [](A& a, const K&, const V&) { (void)a.IDAtLocation(4); }, {"L"}},
      {"Append", kAppend, [](A& a, const K& k, const V& v) { a.Append(k, v); }, {"K", "V"}},
      {"Clear", kClear, [](A& a, const K&, const V&) { a.Clear(true); }, {"BOOL 1"}},
      {"Clear false", kClear, [](A& a, const K&, const V&) { a.Clear(false); }, {"BOOL 0"}},
      {"InsertBeforeLocation", kInsertBefore, [](A& a, const K& k, const V& v) { a.InsertBeforeLocation(4, k, v); },
       {"L", "K", "V"}},
      {"RemoveAt", kRemoveAt, [](A& a, const K& k, const V&) { a.RemoveAt(k); }, {"K"}},
      {"RemoveAtLocation", kRemoveAtLocation, [](A& a, const K&, const V&) { a.RemoveAtLocation(4); }, {"L"}},
      {"SetID", kSetID, [](A& a, const K& k, const V&) { a.SetID(4, k); }, {"L", "K"}},
      {"SetValueAt", kSetValueAt, [](A& a, const K& k, const V& v) { a.SetValueAt(k, v); }, {"K", "V"}},
      {"SetValueAtLocation", kSetValueAtLocation, [](A& a, const K&, const V& v) { a.SetValueAtLocation(4, v); },
       {"L", "V"}},
      {"ValueAt", kValueAt, [](A& a, const K& k, const V&) { (void)a.ValueAt(k); }, {"K"}},
      {"ValueAtLocation", kValueAtLocation, [](A& a, const K&, const V&) { (void)a.ValueAtLocation(4); }, {"L"}},
      {"unitRowAt", kUnitRowAt, [](A& a, const K& k, const V&) { a.unitRowAt(k); }, {"K"}},
      {"unitRowAtLocation", kUnitRowAtLocation, [](A& a, const K&, const V&) { a.unitRowAtLocation(4); }, {"L"}},
  };
}

class ArrayTest : public CollectionTest {
 protected:
  // Every operation of AcpArray<K,V> with the ID and value samples of their kinds:
  // path, method GUID, argument types and order as logged, one call by path (and the
  // owner's unit-row method after it where unitRowAtLocation falls back), the
  // caller's ID and value untouched and every reference on them given back.
  template <class K, class V>
  void CheckCell() {
    SCOPED_TRACE(colltest::TypeLabel<K>() + ", " + colltest::TypeLabel<V>());
    AcpArray<K, V> a(owner_, kAttr);
    K id = Sample<K>(true);
    V value = Sample<V>(false);
    const std::string idText = Described(id), valueText = Described(value);
    for (const OpRow<K, V>& row : Operations<K, V>()) {
      SCOPED_TRACE(row.label);
      const long idRefs = RefsOf(id), valueRefs = RefsOf(value);
      adbtest::ClearCalls();
      row.call(a, id, value);
      // By-value copies of a record ask its GUID (slot 15); the operation itself
      // makes one call by path (14), and a fallback one record method call (13).
      std::vector<adbtest::Call> calls;
      for (const adbtest::Call& c : adbtest::CallsOf(adbtest::Iface::Record))
        if (c.slot != 15) calls.push_back(c);
      ASSERT_GE(calls.size(), 1u);
      EXPECT_EQ(calls[0].slot, 14);
      EXPECT_EQ(coretest::PathTexts(calls[0]), (std::vector<std::string>{kAttr, row.method}));
      std::vector<std::string> expected;
      for (const std::string& t : row.args) expected.push_back(t == "L" ? "I4 4" : t == "K" ? idText : t == "V" ? valueText : t);
      EXPECT_FALSE(calls[0].argsNull);
      EXPECT_EQ(coretest::Described(calls[0].args), expected);
      const bool fallsBack = row.method == std::string(kUnitRowAtLocation);
      ASSERT_EQ(calls.size(), fallsBack ? 2u : 1u);
      if (fallsBack) {
        EXPECT_EQ(calls[1].slot, 13);
        EXPECT_EQ(calls[1].texts, (std::vector<std::string>{kUnitRow}));
        EXPECT_EQ(coretest::Described(calls[1].args), (std::vector<std::string>{Quoted(kAttr)}));
      }
      EXPECT_EQ(Described(id), idText);
      EXPECT_EQ(Described(value), valueText);
      EXPECT_EQ(RefsOf(id), idRefs);
      EXPECT_EQ(RefsOf(value), valueRefs);
    }
  }
};

TEST_F(ArrayTest, EveryOperationOfEveryKindCellSendsItsPathAndArguments) {
  CheckCell<int, int>();
  CheckCell<int, double>();
  CheckCell<int, AString>();
  CheckCell<int, AcpColumnStage>();
  CheckCell<double, double>();
  CheckCell<double, AcpVariableHistoryValue>();
  CheckCell<AString, int>();
  CheckCell<AString, double>();
  CheckCell<AString, AString>();
  CheckCell<AString, AcpStream>();
  CheckCell<AcpNoId, int>();
  CheckCell<AcpNoId, double>();
  CheckCell<AcpNoId, AString>();
  CheckCell<AcpNoId, AcpStream>();
  CheckCell<AcpComponent, double>();
  CheckCell<AcpComponent, AcpMaterialBalance>();
  CheckCell<AcpConnection, AcpStream>();
}

// A string with no text travels as a null BSTR in the queries and as an empty text
// in the changes; an empty text is an empty text everywhere.
TEST_F(ArrayTest, StringsWithoutTextAreSentAsEachOperationSendsThem) {
  AcpArray<AString, AString> a(owner_, kAttr);
  struct Row {
    const char* label;
    std::function<void(const AString&)> call;
    bool nullForNoText;
  };
  const Row rows[] = {
      {"FindID", [&](const AString& s) { a.FindID(s); }, true},
      {"FindValue", [&](const AString& s) { a.FindValue(s); }, true},
      {"ValueAt", [&](const AString& s) { AString v = a.ValueAt(s); }, true},
      {"unitRowAt", [&](const AString& s) { a.unitRowAt(s); }, true},
      {"Append", [&](const AString& s) { a.Append(s, s); }, false},
      {"InsertBeforeLocation", [&](const AString& s) { a.InsertBeforeLocation(0, s, s); }, false},
      {"RemoveAt", [&](const AString& s) { a.RemoveAt(s); }, false},
      {"SetID", [&](const AString& s) { a.SetID(0, s); }, false},
      {"SetValueAt", [&](const AString& s) { a.SetValueAt(s, s); }, false},
      {"SetValueAtLocation", [&](const AString& s) { a.SetValueAtLocation(0, s); }, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    for (bool noText : {true, false}) {
      adbtest::ClearCalls();
      r.call(noText ? AString() : AString(""));
      auto calls = adbtest::CallsOf(adbtest::Iface::Record, 14);
      ASSERT_EQ(calls.size(), 1u);
      for (const adbtest::Value& v : calls[0].args) {
        if (v.vt == VT_I4) continue;  // a location
        EXPECT_EQ(v.Describe(), noText && r.nullForNoText ? "BSTR null" : "BSTR \"\"");
      }
    }
  }
}

// A string that holds no text and an empty text name one ID and one value, however
// they were stored and however they are asked for: the queries send the first as a
// null text, the changes as an empty one, and the flat C interface has only the
// empty text. Each case stores an element under a decoy and then the element with
// the ID or value of the case (location 1), and asks for it with the ID or value
// of the row; the answer is where the ask landed (-1: nowhere).
class NoTextKeys : public CollectionTest {
 protected:
  // Flat C handles on one record of the test's database, which the class
  // interface reaches through the handle's proxy.
  void SetUp() override {
    CollectionTest::SetUp();
    manager_ = AcGetManager();
    ASSERT_NE(manager_, nullptr);
    ctop_ = AcMgrOpenDatabase(manager_, "core", false);
    ASSERT_NE(ctop_, nullptr);
    record_ = AcTopCreateRecord(ctop_, "5A1B2C3D-0000-4000-8000-00000000C0DE");
    ASSERT_NE(record_, nullptr);
  }
  void TearDown() override {
    AcRelease(record_);
    AcRelease(ctop_);
    AcRelease(manager_);
    CollectionTest::TearDown();
  }

  AcManager* manager_ = nullptr;
  AcTop* ctop_ = nullptr;
  AcRecord* record_ = nullptr;
};

TEST_F(NoTextKeys, AStringWithoutTextAndAnEmptyTextFindEachOtherInEveryQueryAndChange) {
  AcpBaseRecord* proxy = ConvertToAcpBaseRecord(record_);
  ASSERT_NE(proxy, nullptr);
  IAdbRecord* db = proxy->Record();
  AcpArray<AString, AString> a(proxy, kAttr);
  const std::string addr = std::string("acc*") + kAttr;
  const char* const c = addr.c_str();

  // The three strings of a case; the flat C interface spells the first as the second.
  enum Kind { kNone, kEmpty, kText };
  const char* const kKindName[] = {"no text", "empty text", "text"};
  auto String = [](Kind k) { return k == kNone ? AString() : AString(k == kEmpty ? "" : "t"); };
  auto Narrow = [](Kind k) { return k == kText ? "t" : ""; };
  auto Values = [&] {
    std::vector<std::string> v;
    for (const adbtest::Element& e : adbtest::Collection(db, kAttr)) v.push_back(e.value.text);
    return v;
  };
  auto LocationOfValue = [&](const std::string& text) {
    const std::vector<std::string> v = Values();
    for (std::size_t i = 0; i < v.size(); ++i)
      if (v[i] == text) return static_cast<int>(i);
    return -1;
  };

  // How the element of the case is stored: the decoy ("x", "y") first, then the
  // case's string as the ID (value "v") or as the value (ID "k").
  struct Store {
    const char* label;
    bool c;  // through the flat C interface: no text cannot be spelled there
    std::function<void(Kind, bool byValue)> store;
  };
  const Store stores[] = {
      {"Append", false,
       [&](Kind k, bool byValue) {
         a.Append(AString("x"), AString("y"));
         if (byValue)
           a.Append(AString("k"), String(k));
         else
           a.Append(String(k), AString("v"));
       }},
      {"SetID or SetValueAtLocation", false,
       [&](Kind k, bool byValue) {
         a.Append(AString("x"), AString("y"));
         a.Append(AString(byValue ? "k" : "old"), AString(byValue ? "old" : "v"));
         if (byValue)
           a.SetValueAtLocation(1, String(k));
         else
           a.SetID(1, String(k));
       }},
      {"AcArrayAppend", true,
       [&](Kind k, bool byValue) {
         AcArrayAppend(record_, c, "x", "y");
         if (byValue)
           AcArrayAppend(record_, c, "k", Narrow(k));
         else
           AcArrayAppend(record_, c, Narrow(k), "v");
       }},
  };

  // Each query or change that looks an element up, with where it landed.
  struct Ask {
    const char* label;
    bool c;
    bool byValue;
    std::function<int(Kind)> ask;
  };
  const Ask asks[] = {
      {"FindID", false, false, [&](Kind k) { return a.FindID(String(k)); }},
      {"FindValue", false, true, [&](Kind k) { return a.FindValue(String(k)); }},
      {"ValueAt", false, false,
       [&](Kind k) {
         AString v = a.ValueAt(String(k));
         return v.CValue() ? LocationOfValue(v.CValue()) : -1;
       }},
      {"unitRowAt", false, false,
       [&](Kind k) {
         adbtest::SetElementUnitRow(db, kAttr, 0, 20);
         adbtest::SetElementUnitRow(db, kAttr, 1, 21);
         const int row = a.unitRowAt(String(k));
         return row == 20 || row == 21 ? row - 20 : -1;
       }},
      {"SetValueAt", false, false,
       [&](Kind k) {
         a.SetValueAt(String(k), AString("new"));
         return LocationOfValue("new");
       }},
      {"RemoveAt", false, false,
       [&](Kind k) {
         a.RemoveAt(String(k));
         const std::vector<std::string> v = Values();
         return v.size() == 2 ? -1 : v.at(0) == "y" ? 1 : 0;
       }},
      {"AcArrayFindID", true, false, [&](Kind k) { return AcArrayFindID(record_, c, Narrow(k)); }},
      {"AcArrayFindValue", true, true, [&](Kind k) { return AcArrayFindValue(record_, c, Narrow(k)); }},
      {"AcArrayValueAtC", true, false,
       [&](Kind k) {
         char buffer[8] = {};
         const int n = AcArrayValueAtC(record_, c, Narrow(k), buffer, static_cast<int>(sizeof buffer));
         return n > 0 ? LocationOfValue(buffer) : -1;
       }},
      {"AcArraySetValueAt", true, false,
       [&](Kind k) {
         AcArraySetValueAt(record_, c, Narrow(k), "new");
         return LocationOfValue("new");
       }},
      {"AcArrayRemoveAt", true, false,
       [&](Kind k) {
         AcArrayRemoveAt(record_, c, Narrow(k));
         const std::vector<std::string> v = Values();
         return v.size() == 2 ? -1 : v.at(0) == "y" ? 1 : 0;
       }},
  };

  for (const Ask& ask : asks) {
    for (const Store& store : stores) {
      for (Kind stored : {kNone, kEmpty, kText}) {
        if (store.c && stored == kNone) continue;
        for (Kind asked : {kNone, kEmpty, kText}) {
          if (ask.c && asked == kNone) continue;
          SCOPED_TRACE(std::string(ask.label) + " with " + kKindName[asked] + ", stored by " + store.label +
                       " with " + kKindName[stored]);
          a.Clear(true);
          store.store(stored, ask.byValue);
          ASSERT_EQ(a.Length(), 2);
          const bool sameText = (stored == kText) == (asked == kText);
          EXPECT_EQ(ask.ask(asked), sameText ? 1 : -1);
        }
      }
    }
  }
  a.Clear(true);
}

// The answers a query can meet, and what each kind of result makes of them.
struct AnswerRow {
  const char* label;
  std::function<VARIANT(colltest::CollectionTest&)> make;
  int asInt;
  double asReal;
  const char* asText;  // null: no text
  bool asRecord;       // a proxy bound to the answered record
};

TEST_F(ArrayTest, EveryAnswerIsDecodedByItsExactTypeForEveryResultKind) {
  IAdbRecord* answered = Adopt(NewRecord());
  const std::string answeredGuid = colltest::GuidOf(answered);
  const AnswerRow rows[] = {
      {"I4 5", [](auto&) { return coretest::I4(5); }, 5, 1e38, nullptr, false},
      {"I4 0", [](auto&) { return coretest::I4(0); }, 0, 1e38, nullptr, false},
      {"I4 -1", [](auto&) { return coretest::I4(-1); }, -1, 1e38, nullptr, false},
      {"I4 99999999", [](auto&) { return coretest::I4(99999999); }, 99999999, 1e38, nullptr, false},
      {"I2 3", [](auto&) { VARIANT v = coretest::Typed(VT_I2); v.iVal = 3; return v; }, 99999999, 1e38, nullptr, false},
      {"R8 3.0", [](auto&) { return coretest::R8(3.0); }, 99999999, 3.0, nullptr, false},
      {"BSTR 3", [](auto&) { return coretest::Text("3"); }, 99999999, 1e38, "3", false},
      {"BSTR empty", [](auto&) { return coretest::Text(""); }, 99999999, 1e38, "", false},
      {"BSTR null", [](auto&) { return coretest::Typed(VT_BSTR); }, 99999999, 1e38, nullptr, false},
      {"EMPTY", [](auto&) { return coretest::Empty(); }, 99999999, 1e38, nullptr, false},
      {"DISPATCH record", [&](auto&) { return colltest::Dispatch(answered, VT_DISPATCH); }, 99999999, 1e38, nullptr,
       true},
      {"UNKNOWN record", [&](auto&) { return colltest::Dispatch(answered, VT_UNKNOWN); }, 99999999, 1e38, nullptr,
       false},
      {"DISPATCH null", [](auto&) { return colltest::Dispatch(nullptr, VT_DISPATCH); }, 99999999, 1e38, nullptr,
       false},
      {"DISPATCH refusing IAdbRecord", [](colltest::CollectionTest& t) { return colltest::Dispatch(t.Top(), VT_DISPATCH); },
       99999999, 1e38, nullptr, false},
  };
  AcpArray<int, int> ints(owner_, kAttr);
  AcpArray<double, double> reals(owner_, kAttr);
  AcpArray<AString, AString> texts(owner_, kAttr);
  AcpArray<AcpNoId, AcpStream> records(owner_, kAttr);
  AcpArray<AcpComponent, double> recordKeys(owner_, kAttr);
  for (const AnswerRow& r : rows) {
    SCOPED_TRACE(r.label);
    Var answer(r.make(*this));
    for (const char* method : {kLength, kFindID, kFindValue, kIDAtLocation, kValueAt, kValueAtLocation, kUnitRow,
                               kUnitRowAt, kUnitRowAtLocation})
      adbtest::SetMethodAnswer(method, answer.get());
    const long refs = Refs(answered);
    EXPECT_EQ(ints.Length(), r.asInt);
    EXPECT_EQ(ints.FindID(1), r.asInt);
    EXPECT_EQ(ints.FindValue(1), r.asInt);
    EXPECT_EQ(ints.IDAtLocation(0), r.asInt);
    EXPECT_EQ(ints.ValueAt(1), r.asInt);
    EXPECT_EQ(ints.ValueAtLocation(0), r.asInt);
    EXPECT_EQ(ints.unitRow(), r.asInt);
    EXPECT_EQ(reals.IDAtLocation(0), r.asReal);
    EXPECT_EQ(reals.ValueAt(1.0), r.asReal);
    EXPECT_EQ(reals.ValueAtLocation(0), r.asReal);
    for (AString s : {texts.IDAtLocation(0), texts.ValueAt(AString("k")), texts.ValueAtLocation(0)}) {
      if (r.asText) {
        ASSERT_NE(s.CValue(), nullptr);
        EXPECT_STREQ(s.CValue(), r.asText);
      } else {
        EXPECT_EQ(s.CValue(), nullptr);
      }
    }
    adbtest::ClearCalls();
    AcpNoId none = records.IDAtLocation(0);  // nothing is read, the call is made all the same
    (void)none;
    EXPECT_EQ(adbtest::CallsOf(adbtest::Iface::Record, 14).size(), 1u);
    {
      AcpStream byId = records.ValueAt(AcpNoId());
      AcpStream byLocation = records.ValueAtLocation(0);
      AcpComponent key = recordKeys.IDAtLocation(0);
      for (AcpBaseRecord* p : {static_cast<AcpBaseRecord*>(&byId), static_cast<AcpBaseRecord*>(&byLocation),
                               static_cast<AcpBaseRecord*>(&key)}) {
        EXPECT_EQ(p->Record() != nullptr, r.asRecord);
        EXPECT_EQ(std::string(p->Guid()), r.asRecord ? answeredGuid : "");
      }
      // Each bound result holds exactly one reference of its own.
      EXPECT_EQ(Refs(answered), refs + (r.asRecord ? 3 : 0));
    }
    EXPECT_EQ(Refs(answered), refs);
    adbtest::ClearMethodAnswers();
  }
}

// Every query and change gives back what it took, whether the database answered,
// failed, or was not called because the owner is bound to no record or the handle
// has no owner at all; neither of the last two reaches the database.
TEST_F(ArrayTest, CountsComeBackAfterSuccessErrorUnboundOwnerAndNoOwner) {
  AcpBaseRecord unbound(static_cast<IAdbRecord*>(nullptr), false);
  enum class Owner { Bound, Failing, Unbound, None };
  for (Owner o : {Owner::Bound, Owner::Failing, Owner::Unbound, Owner::None}) {
    SCOPED_TRACE(static_cast<int>(o));
    AcpArray<AString, AcpStream> a;  // no owner until bound below
    AcpArray<AcpComponent, AcpMaterialBalance> r;
    for (AcpVariableBase* h : {static_cast<AcpVariableBase*>(&a), static_cast<AcpVariableBase*>(&r)}) {
      if (o == Owner::Bound || o == Owner::Failing) h->Initialize(owner_, kAttr);
      if (o == Owner::Unbound) h->Initialize(&unbound, kAttr);
    }
    if (o == Owner::Failing) {
      for (const char* m : {kAppend, kFindID, kFindValue, kIDAtLocation, kInsertBefore, kLength, kRemoveAt, kSetID,
                            kSetValueAt, kSetValueAtLocation, kValueAt, kValueAtLocation, kUnitRowAt,
                            kUnitRowAtLocation, kUnitRow, kClear, kRemoveAtLocation})
        adbtest::FailMethod(m, kFail);
    }
    AcpStream stream(Adopt(NewRecord()), true);
    AcpComponent component(Adopt(NewRecord()), true);
    AcpMaterialBalance balance(Adopt(NewRecord()), true);
    const long refs[] = {Refs(stream.Record()), Refs(component.Record()), Refs(balance.Record())};
    const long bstrs = ComLiveBstrCount();
    adbtest::ClearCalls();
    a.Append(AString("s"), stream);
    a.InsertBeforeLocation(0, AString("t"), stream);
    a.SetValueAt(AString("s"), stream);
    a.SetValueAtLocation(0, stream);
    a.SetID(0, AString("u"));
    a.RemoveAt(AString("u"));
    a.Clear(false);
    r.Append(component, balance);
    r.SetID(0, component);
    const bool answers = o == Owner::Bound;
    EXPECT_EQ(a.FindValue(stream), answers ? -1 : 99999999);
    EXPECT_EQ(r.FindID(component), answers ? 0 : 99999999);
    EXPECT_EQ(r.FindValue(balance), answers ? 0 : 99999999);
    {
      AcpMaterialBalance v = r.ValueAt(component);
      AcpComponent k = r.IDAtLocation(0);
      AcpStream missing = a.ValueAt(AString("nothing"));
      EXPECT_EQ(v.Record() != nullptr, answers);
      EXPECT_EQ(k.Record() != nullptr, answers);
      EXPECT_EQ(missing.Record(), nullptr);
    }
    EXPECT_EQ(r.unitRowAt(component), 99999999);  // element row 0, attribute row none
    EXPECT_EQ(a.Length(), answers ? 1 : 99999999);  // the same attribute as r
    EXPECT_EQ(r.Length(), answers ? 1 : 99999999);
    r.RemoveAtLocation(0);
    EXPECT_EQ(Refs(stream.Record()), refs[0]);
    EXPECT_EQ(Refs(component.Record()), refs[1]);
    EXPECT_EQ(Refs(balance.Record()), refs[2]);
    EXPECT_EQ(ComLiveBstrCount(), bstrs);
    if (o == Owner::Unbound || o == Owner::None) {
      EXPECT_TRUE(adbtest::CallsOf(adbtest::Iface::Record, 14).empty());
      EXPECT_TRUE(adbtest::CallsOf(adbtest::Iface::Record, 13).empty());
    }
    adbtest::ClearFailures();
  }
}

// A member of any kind that was never bound (default-constructed, no owner) answers
// the access name as a member of an unbound owner does: a present text of length 0,
// with no call and no text left behind.
TEST_F(ArrayTest, NeverBoundMembersOfEveryKindAnswerAnEmptyAccessName) {
  struct Row {
    const char* kind;
    std::function<AString()> accessName;
  };
  const Row rows[] = {
      {"AcpVariableBase", [] { return AcpVariableBase().KxAccessName(); }},
      {"AcpReal", [] { return AcpReal().KxAccessName(); }},
      {"AcpInteger", [] { return AcpInteger().KxAccessName(); }},
      {"AcpBool", [] { return AcpBool().KxAccessName(); }},
      {"AcpString", [] { return AcpString().KxAccessName(); }},
      {"AcpIOQualReal", [] { return AcpIOQualReal().KxAccessName(); }},
      {"AcpUntypedArray", [] { return AcpUntypedArray().KxAccessName(); }},
      {"AcpArray<AString, double>", [] { return AcpArray<AString, double>().KxAccessName(); }},
      {"AcpArray<AcpComponent, AcpMaterialBalance>",
       [] { return AcpArray<AcpComponent, AcpMaterialBalance>().KxAccessName(); }},
      {"AcpReference<AcpFlowsheet>", [] { return AcpReference<AcpFlowsheet>().KxAccessName(); }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.kind);
    const long bstrs = ComLiveBstrCount();
    adbtest::ClearCalls();
    {
      AString name = r.accessName();
      ASSERT_NE(name.CValue(), nullptr);  // an empty text, not no text
      EXPECT_STREQ(name.CValue(), "");
    }
    EXPECT_TRUE(adbtest::Calls().empty());
    EXPECT_EQ(ComLiveBstrCount(), bstrs);
  }
}

// A record result whose record refuses its GUID: the COM error leaves the query, and
// the answer, the QueryInterface reference, the path and the argument are all given back.
// A record that another thread deleted after the query answered it reads as none.
TEST_F(ArrayTest, AThrowWhileARecordResultIsBuiltLeavesNothingBehind) {
  IAdbRecord* answered = Adopt(NewRecord());
  AcpComponent key(Adopt(NewRecord()), true);
  AcpArray<AcpComponent, AcpMaterialBalance> a(owner_, kAttr);
  struct Row {
    const char* label;
    const char* method;
    std::function<bool()> call;  // whether the result is bound to a record
  };
  const Row rows[] = {
      {"ValueAt", kValueAt, [&] { return a.ValueAt(key).Record() != nullptr; }},
      {"ValueAtLocation", kValueAtLocation, [&] { return a.ValueAtLocation(0).Record() != nullptr; }},
      {"IDAtLocation", kIDAtLocation, [&] { return a.IDAtLocation(0).Record() != nullptr; }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    Var answer(colltest::Dispatch(answered, VT_DISPATCH));
    adbtest::SetMethodAnswer(r.method, answer.get());
    const long refs = Refs(answered), keyRefs = Refs(key.Record()), bstrs = ComLiveBstrCount();
    adbtest::FailSlot(adbtest::Iface::Record, 15, kFail, "no GUID", 1);
    coretest::ExpectRaised([&] { r.call(); }, kFail, AdbComInterfaces::IID_IAdbRecord, "no GUID");
    EXPECT_EQ(Refs(answered), refs);
    EXPECT_EQ(Refs(key.Record()), keyRefs);
    EXPECT_EQ(ComLiveBstrCount(), bstrs);
    adbtest::FailSlot(adbtest::Iface::Record, 15, adbtest::ADB_E_RECORD_DELETED, "deleted", 1);
    bool bound = true;
    EXPECT_NO_THROW(bound = r.call());
    EXPECT_FALSE(bound);
    EXPECT_EQ(Refs(answered), refs);
    EXPECT_EQ(Refs(key.Record()), keyRefs);
    EXPECT_EQ(ComLiveBstrCount(), bstrs);
    adbtest::ClearFailures();
    adbtest::ClearMethodAnswers();
  }
}

// Running out of memory for a text while the arguments or the path are packed:
// the COM error leaves the operation before any call, and every VARIANT packed so
// far (texts, added references) is cleared, the by-value copies destroyed.
TEST_F(ArrayTest, AThrowWhilePackingLeavesNothingBehind) {
  AcpStream stream(Adopt(NewRecord()), true);
  AcpConnection connection(Adopt(NewRecord()), true);
  AcpArray<AString, AcpStream> texts(owner_, kAttr);
  AcpArray<AcpConnection, AcpStream> records(owner_, kAttr);
  const AString key("k");
  // texts: the BSTRs the operation makes before the call, all of them its own
  // packing (a record copied for a by-value argument makes none: a copy asks nothing).
  struct Row {
    const char* label;
    int texts;
    std::function<void()> call;
  };
  const Row rows[] = {
      {"InsertBeforeLocation", 3, [&] { texts.InsertBeforeLocation(0, key, stream); }},
      {"SetValueAt", 3, [&] { texts.SetValueAt(key, stream); }},
      {"FindID", 3, [&] { texts.FindID(key); }},
      {"ValueAt", 3, [&] { AcpStream v = texts.ValueAt(key); }},
      {"Append with records", 2, [&] { records.Append(connection, stream); }},
      {"SetID with a record", 2, [&] { records.SetID(1, connection); }},
      {"unitRowAt with a record", 2, [&] { records.unitRowAt(connection); }},
      {"Length", 2, [&] { texts.Length(); }},
  };
  for (const Row& r : rows) {
    for (int after = 0; after < r.texts; ++after) {
      SCOPED_TRACE(std::string(r.label) + " fails after " + std::to_string(after));
      const long streamRefs = Refs(stream.Record()), connectionRefs = Refs(connection.Record());
      const long bstrs = ComLiveBstrCount();
      adbtest::ClearCalls();
      ComFailBstrAllocationsAfter(after);
      coretest::ExpectRaised(r.call, E_OUTOFMEMORY, GUID_NULL);
      ComFailBstrAllocationsAfter(-1);
      EXPECT_TRUE(adbtest::CallsOf(adbtest::Iface::Record, 14).empty());
      EXPECT_EQ(Refs(stream.Record()), streamRefs);
      EXPECT_EQ(Refs(connection.Record()), connectionRefs);
      EXPECT_EQ(ComLiveBstrCount(), bstrs);
    }
  }
}

// unitRowAt falls back to the attribute's unit row only on 0; unitRowAtLocation on
// 0, 99999999 and every answer that is no integer. The fallback's answer is
// returned as it is.
TEST_F(ArrayTest, UnitRowFallbacks) {
  struct Row {
    const char* label;
    VARIANT element;
    int atResult;
    size_t atCalls;
    int atLocationResult;
    size_t atLocationCalls;
  };
  // The attribute's own unit row answers 12.
  Var own(coretest::I4(12));
  adbtest::SetMethodAnswer(kUnitRow, own.get());
  Row rows[] = {
      {"I4 7", coretest::I4(7), 7, 1, 7, 1},
      {"I4 -1", coretest::I4(-1), -1, 1, -1, 1},
      {"I4 0", coretest::I4(0), 12, 2, 12, 2},
      {"I4 99999999", coretest::I4(99999999), 99999999, 1, 12, 2},
      {"R8 3.0", coretest::R8(3.0), 99999999, 1, 12, 2},
      {"I2 3", [] { VARIANT v = coretest::Typed(VT_I2); v.iVal = 3; return v; }(), 99999999, 1, 12, 2},
      {"BSTR 3", coretest::Text("3"), 99999999, 1, 12, 2},
      {"EMPTY", coretest::Empty(), 99999999, 1, 12, 2},
  };
  AcpArray<int, AcpColumnStage> a(owner_, kAttr);
  for (Row& r : rows) {
    SCOPED_TRACE(r.label);
    Var element(r.element);
    adbtest::SetMethodAnswer(kUnitRowAt, element.get());
    adbtest::SetMethodAnswer(kUnitRowAtLocation, element.get());
    adbtest::ClearCalls();
    EXPECT_EQ(a.unitRowAt(3), r.atResult);
    EXPECT_EQ(adbtest::CallsOf(adbtest::Iface::Record).size(), r.atCalls);
    adbtest::ClearCalls();
    EXPECT_EQ(a.unitRowAtLocation(3), r.atLocationResult);
    EXPECT_EQ(adbtest::CallsOf(adbtest::Iface::Record).size(), r.atLocationCalls);
  }
  // A fallback whose own answer is 0 or missing passes it on.
  Var zero(coretest::I4(0));
  adbtest::SetMethodAnswer(kUnitRowAt, zero.get());
  adbtest::SetMethodAnswer(kUnitRow, zero.get());
  EXPECT_EQ(a.unitRowAt(3), 0);
  adbtest::FailMethod(kUnitRow, kFail);
  EXPECT_EQ(a.unitRowAt(3), 99999999);
  EXPECT_EQ(a.unitRowAtLocation(3), 99999999);
  adbtest::ClearFailures();
  // A database error in the element query: unitRowAtLocation still asks the attribute.
  adbtest::ClearMethodAnswers();
  adbtest::SetUnitRow(kAttr, 5);
  adbtest::FailMethod(kUnitRowAtLocation, kFail);
  EXPECT_EQ(a.unitRowAtLocation(0), 5);
  // An owner bound to no record: 99999999 from all three, and no call.
  AcpBaseRecord unbound(static_cast<IAdbRecord*>(nullptr), false);
  AcpArray<int, AcpColumnStage> u(&unbound, kAttr);
  adbtest::ClearCalls();
  EXPECT_EQ(u.unitRow(), 99999999);
  EXPECT_EQ(u.unitRowAt(1), 99999999);
  EXPECT_EQ(u.unitRowAtLocation(1), 99999999);
  EXPECT_TRUE(adbtest::CallsOf(adbtest::Iface::Record).empty());
}

// Round trips on the stand-in database for each kind of ID: the elements go in by
// every change and come back by every query.
template <class K, class V>
void RoundTrip(CollectionTest& t, AcpBaseRecord* owner, const K& k1, const K& k2, const K& k3, const V& v1, const V& v2) {
  AcpArray<K, V> a(owner, CollectionTest::kAttr);
  a.Clear(false);
  a.Append(k1, v1);
  a.Append(k3, v2);
  a.InsertBeforeLocation(1, k2, v2);
  EXPECT_EQ(a.Length(), 3);
  EXPECT_EQ(a.FindValue(v1), 0);
  EXPECT_EQ(t.Described(a.IDAtLocation(2)), t.Described(k3));
  EXPECT_EQ(t.Described(a.ValueAtLocation(1)), t.Described(v2));
  a.SetValueAtLocation(1, v1);
  EXPECT_EQ(t.Described(a.ValueAtLocation(1)), t.Described(v1));
  if constexpr (!std::is_same_v<K, AcpNoId>) {
    EXPECT_EQ(a.FindID(k3), 2);
    EXPECT_EQ(t.Described(a.ValueAt(k3)), t.Described(v2));
    a.SetValueAt(k3, v1);
    EXPECT_EQ(t.Described(a.ValueAt(k3)), t.Described(v1));
    a.SetID(0, k3);  // now two elements with ID k3: the first is found
    EXPECT_EQ(a.FindID(k3), 0);
    a.RemoveAt(k3);
    EXPECT_EQ(a.FindID(k1), -1);
    EXPECT_EQ(t.Described(a.IDAtLocation(0)), t.Described(k2));
  } else {
    a.RemoveAtLocation(0);
  }
  adbtest::SetElementUnitRow(t.OwnerRecord(), CollectionTest::kAttr, 0, 4);
  EXPECT_EQ(a.unitRowAtLocation(0), 4);
  EXPECT_EQ(a.Length(), 2);
  a.RemoveAtLocation(1);
  a.RemoveAtLocation(0);
  EXPECT_EQ(a.Length(), 0);
  a.Append(k1, v1);
  a.Clear(true);
  EXPECT_EQ(a.Length(), 0);
}

TEST_F(ArrayTest, RoundTripsOnTheDatabaseForEveryKindOfID) {
  {
    SCOPED_TRACE("int");
    RoundTrip<int, double>(*this, owner_, 1, 2, 3, 0.5, 1.5);
  }
  {
    SCOPED_TRACE("double");
    RoundTrip<double, double>(*this, owner_, 1.25, 2.25, 3.25, 10.0, 20.0);
  }
  {
    SCOPED_TRACE("AString");
    RoundTrip<AString, AString>(*this, owner_, AString("a"), AString("b"), AString("c"), AString("x"), AString("y"));
  }
  {
    SCOPED_TRACE("AcpNoId");
    RoundTrip<AcpNoId, int>(*this, owner_, AcpNoId(), AcpNoId(), AcpNoId(), 7, 8);
  }
  {
    SCOPED_TRACE("record IDs and values");
    AcpConnection c1(Adopt(NewRecord()), true), c2(Adopt(NewRecord()), true), c3(Adopt(NewRecord()), true);
    AcpStream s1(Adopt(NewRecord()), true), s2(Adopt(NewRecord()), true);
    RoundTrip<AcpConnection, AcpStream>(*this, owner_, c1, c2, c3, s1, s2);
  }
}

// The obvious faults of the handle itself.
TEST_F(ArrayTest, AGuidTextLongerThanTheFieldIsCutTo63Characters) {
  const std::string longGuid(70, 'a');
  AcpArray<int, int> a(owner_, longGuid.c_str());
  AcpArray<int, int> b;
  b.Initialize(owner_, longGuid.c_str());
  for (AcpArray<int, int>* h : {&a, &b}) {
    adbtest::ClearCalls();
    h->Length();
    auto calls = adbtest::CallsOf(adbtest::Iface::Record, 14);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].path[0].text, longGuid.substr(0, 63));
  }
}

TEST_F(ArrayTest, CopiesAndAssignmentsAddressTheSameAttribute) {
  auto* source = new AcpArray<int, int>(owner_, kAttr);
  AcpArray<int, int> copy(*source);
  AcpArray<int, int> assigned;
  assigned = *source;
  const AcpArray<int, int>& itself = assigned;
  assigned = itself;  // assignment to itself keeps what it addresses
  delete source;
  copy.Append(1, 10);
  assigned.Append(2, 20);
  EXPECT_EQ(copy.Length(), 2);
  EXPECT_EQ(std::string(assigned.AttributeGuid()), kAttr);
  EXPECT_EQ(assigned.Owner(), owner_);
  static_assert(sizeof(AcpArray<int, int>) == sizeof(AcpVariableBase));
  static_assert(!std::is_polymorphic_v<AcpArray<AString, AcpStream>>);
}

// The collection and reference members of the generated record classes are bound
// to their own object and reach their own record's attributes.
TEST_F(ArrayTest, RecordMembersUseTheirOwnRecordsAttributes) {
  AcpFlowsheet sheet(Adopt(NewRecord()), true);
  AcpBlock block(Adopt(NewRecord()), true);
  sheet.Blocks.Append("B1", block);
  EXPECT_EQ(sheet.Blocks.Length(), 1);
  AcpBlock found = sheet.Blocks.ValueAt("B1");
  EXPECT_EQ(found.Record(), block.Record());
  EXPECT_EQ(adbtest::Collection(sheet.Record(), "17d557ee-0e3b-4f65-89cf-8988433f57bb").size(), 1u);
  AcpTopRecord root(Adopt(NewRecord()), true);
  root.Flowsheet = sheet;
  AcpFlowsheet fetched = root.Flowsheet;
  EXPECT_EQ(fetched.Record(), sheet.Record());
  EXPECT_EQ(fetched.Blocks.Length(), 1);
  block.SubFlowsheets.Append("S", sheet);
  EXPECT_EQ(AcpFlowsheet(block.SubFlowsheets.ValueAtLocation(0)).Record(), sheet.Record());
}

// Only the listed pairs exist.
static_assert(AcpArrayProvided<int, int>::value);
static_assert(AcpArrayProvided<AcpSeReliefDeviceConfiguration, AcpSeReliefLoad>::value);
static_assert(!AcpArrayProvided<double, int>::value);
static_assert(!AcpArrayProvided<AcpComponent, int>::value);
static_assert(!AcpArrayProvided<AString, AcpNoId>::value);

}  // namespace
