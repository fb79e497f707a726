// One walk over the registry of every generated record class: construction, binding,
// views, copies, assignment, Create, Empty, and every remote-method stub with every
// kind of answer, with reference counts checked around each step.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/support/adb_fixture.h"
#include "tools/recgen/acp_registry.h"

namespace {

using acp_registry::Answer;
using acp_registry::Class;
using acp_registry::Kind;
using acp_registry::Method;
using acp_registry::Sample;
using acp_registry::Type;

constexpr const char* kZeroGuid = "00000000-0000-0000-0000-000000000000";

const Class* FindClass(const std::string& name) {
  static const std::map<std::string, const Class*> byName = [] {
    std::map<std::string, const Class*> m;
    for (const Class* c : acp_registry::AllClasses()) m[c->name] = c;
    return m;
  }();
  auto it = byName.find(name);
  return it == byName.end() ? nullptr : it->second;
}

// The members of every level, root level first, as the class binds them.
std::vector<const acp_registry::Member*> ExpectedMembers(const Class& c) {
  std::vector<const Class*> chain;
  for (const Class* k = &c; k; k = FindClass(k->base)) chain.insert(chain.begin(), k);
  std::vector<const acp_registry::Member*> out;
  for (const Class* k : chain)
    for (int i = 0; i < k->ownCount; ++i) out.push_back(&k->members[i]);
  return out;
}

// The record GUID text a proxy holds (shared text), read through the protected field.
struct GuidTextPeek : AcpBaseRecord {
  static const AcpSharedText& Of(const AcpBaseRecord& r) {
    constexpr AcpSharedText AcpBaseRecord::*field = &GuidTextPeek::m_guidText;
    return r.*field;
  }
};

// Every member of the object is bound to it, with the expected GUIDs in order.
void ExpectBound(const Class& c, const AcpBaseRecord* object, const char* when) {
  SCOPED_TRACE(std::string(c.name) + ", " + when);
  ASSERT_NE(object, nullptr);
  std::vector<const acp_registry::Member*> expected = ExpectedMembers(c);
  ASSERT_EQ(static_cast<int>(expected.size()), c.totalCount);
  std::vector<const AcpVariableBase*> got(c.totalCount + 1, nullptr);
  const AcpVariableBase** end = c.memberList(*object, got.data());
  ASSERT_EQ(end - got.data(), c.totalCount);
  for (int i = 0; i < c.totalCount; ++i) {
    SCOPED_TRACE("member " + std::to_string(i + 1) + " " + expected[i]->name);
    EXPECT_EQ(got[i]->Owner(), object);
    EXPECT_STREQ(got[i]->AttributeGuid(), expected[i]->guid);
    if (expected[i]->kind == Kind::Calculated || expected[i]->kind == Kind::Input) {
      const char* q = static_cast<const AcpIOQualReal*>(got[i])->Qualifier();
      ASSERT_NE(q, nullptr);
      EXPECT_STREQ(q, expected[i]->kind == Kind::Calculated ? "Calculated" : "Input");
    }
  }
}

// A heap object owned for the duration of a check.
using Obj = std::unique_ptr<AcpBaseRecord>;

// Binds every member of object (of class c) to the member one place further on in
// elsewhere (of class c too), as member assignments between two objects do: each
// then has another owner and, where the class has more than one member, another GUID.
void BindElsewhere(const Class& c, AcpBaseRecord& object, const AcpBaseRecord& elsewhere) {
  std::vector<const AcpVariableBase*> mine(c.totalCount + 1, nullptr), theirs(c.totalCount + 1, nullptr);
  c.memberList(object, mine.data());
  c.memberList(elsewhere, theirs.data());
  for (int i = 0; i < c.totalCount; ++i)
    const_cast<AcpVariableBase*>(mine[i])->AcpVariableBase::operator=(*theirs[(i + 1) % c.totalCount]);
}

// Every member of object is bound to the member one place further on in elsewhere.
void ExpectBoundElsewhere(const Class& c, const AcpBaseRecord& object, const AcpBaseRecord& elsewhere,
                          const char* when) {
  SCOPED_TRACE(std::string(c.name) + ", " + when);
  std::vector<const AcpVariableBase*> mine(c.totalCount + 1, nullptr), theirs(c.totalCount + 1, nullptr);
  c.memberList(object, mine.data());
  c.memberList(elsewhere, theirs.data());
  for (int i = 0; i < c.totalCount; ++i) {
    EXPECT_EQ(mine[i]->Owner(), &elsewhere) << "member " << i + 1;
    EXPECT_STREQ(mine[i]->AttributeGuid(), theirs[(i + 1) % c.totalCount]->AttributeGuid()) << "member " << i + 1;
  }
}

// The number of failed checks the running test has recorded so far.
int FailedParts() {
  const ::testing::TestResult* r = ::testing::UnitTest::GetInstance()->current_test_info()->result();
  int n = 0;
  for (int i = 0; i < r->total_part_count(); ++i) n += r->GetTestPartResult(i).failed() ? 1 : 0;
  return n;
}

// Each suite runs over every class of its table in one test: per class, a fresh
// stand-in database named "registry" and the leak check of the shared fixture, and
// at the end one failure that names every class that failed.
class RegistryTest : public acptest::AdbTest {
 protected:
  template <class Check>
  void ForEachClass(const std::vector<const Class*>& classes, Check check) {
    std::vector<std::string> failing;
    for (const Class* c : classes) {
      SCOPED_TRACE(c->name);
      const int failedBefore = FailedParts();
      adbtest::Reset();
      const acptest::LiveSnapshot before = acptest::TakeSnapshot();
      top_.Reset(NewDatabase("registry"));
      if (top_) {
        check(*c);
      } else {
        ADD_FAILURE() << "no database";
      }
      top_.Reset();
      adbtest::WaitForDeliveries();
      EXPECT_EQ(acptest::CompareSnapshots(before, acptest::TakeSnapshot()), "") << "objects leaked by " << c->name;
      adbtest::ClearMethodAnswers();
      adbtest::ClearFailures();
      if (FailedParts() > failedBefore) failing.push_back(c->name);
    }
    std::string names;
    for (const std::string& n : failing) names += "\n  " + n;
    EXPECT_TRUE(failing.empty()) << failing.size() << " of " << classes.size() << " classes fail:" << names;
  }

  IAdbRecord* NewRecord(const char* cls = "5B0C2B58-0C7B-4B44-A1F6-6E1A3E0F21C7") {
    acptest::Bstr b(cls);
    IAdbRecord* r = nullptr;
    EXPECT_EQ(top_->CreateRecord(b, &r), S_OK);
    return r;
  }
  static long Refs(IAdbRecord* r) { return adbtest::RefCount(r); }

  void ConstructorsBindEveryMemberAndShareTheRecord(const Class& c);
  void EmptyIsUnboundWithItsMembersBound(const Class& c);
  void CopiesAndViewsBindTheirOwnMembersWhereverTheSourceMembersPoint(const Class& c);
  void StubsSendTheirGuidAndArgumentsAndConvertEveryAnswer(const Class& c);
  void StubsOnEmptyMakeNoCallAndAnswerTheSentinels(const Class& c);
  void StubsSwallowDatabaseErrors(const Class& c);

  acptest::Ptr<IAdbTop> top_;
};

// The remote methods are walked over the classes that declare some.
std::vector<const Class*> ClassesWithMethods() {
  std::vector<const Class*> out;
  for (const Class* c : acp_registry::AllClasses())
    if (c->methodCount > 0) out.push_back(c);
  return out;
}

TEST(RegistryTable, HoldsTheCoreAndFlowsheetFamilies) {
  std::map<std::string, int> perFamily;
  std::set<std::string> names;
  for (const Class* c : acp_registry::AllClasses()) {
    ++perFamily[c->family];
    EXPECT_TRUE(names.insert(c->name).second) << c->name;
    if (std::strcmp(c->name, "AcpBase") != 0) {
      EXPECT_NE(FindClass(c->base), nullptr) << c->name;
    }
  }
  EXPECT_EQ(perFamily["core"], 5);
  EXPECT_EQ(perFamily["flowsheet"], 136);
  EXPECT_EQ(perFamily["economics"], 344);
  for (const char* n : {"AcpBase", "AcpDataMover", "AcpSynchronizer", "AcpTestStream", "AcpTestStreamInherit",
                        "AcpTopRecord", "AcpTJunctionMixer", "AcpTjunctionSplitter", "Acp3PhaseSeparator"})
    EXPECT_NE(FindClass(n), nullptr) << n;
}

// Of the remote methods with a text result, the property holder's XML alone tells a
// null BSTR answer (no text) from the empty text; the stubs' table test checks both.
TEST(RegistryTable, OnlyThePropertyHoldersXmlGivesNoTextForANullAnswer) {
  std::vector<std::string> marked;
  int texts = 0;
  for (const Class* c : acp_registry::AllClasses()) {
    for (int k = 0; k < c->methodCount; ++k) {
      const acp_registry::Method& m = c->methods[k];
      if (m.result == Type::String) ++texts;
      if (m.nullTextIsNoText) marked.push_back(std::string(c->name) + "::" + m.name);
    }
  }
  EXPECT_EQ(marked, std::vector<std::string>{"AcpPropertyHolder::GetXmlRepresentation"});
  EXPECT_GT(texts, 1);
}

void RegistryTest::ConstructorsBindEveryMemberAndShareTheRecord(const Class& c) {
  // The record every constructor works on.
  IAdbRecord* rec = nullptr;
  Obj made;
  if (c.root) {
    made.reset(c.create(top_.Get()));
    rec = made->Record();
    ASSERT_NE(rec, nullptr);
    acptest::Ptr<IAdbRecord> root(adbtest::RootRecord("registry"));
    EXPECT_EQ(rec, root.Get());
  } else {
    made.reset(c.fromTop(top_.Get()));
    rec = made->Record();
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(adbtest::RecordClass(rec), c.guid);  // exactly as written, case kept
  }
  ExpectBound(c, made.get(), c.root ? "Create" : "constructor from the top");
  EXPECT_STREQ(made->Guid(), adbtest::RecordGuid(rec).c_str());
  const long base = Refs(rec);

  {
    Obj r(c.fromRecord(rec, true));
    EXPECT_EQ(r->Record(), rec);
    EXPECT_EQ(Refs(rec), base + 1);
    ExpectBound(c, r.get(), "constructor from a record");
  }
  EXPECT_EQ(Refs(rec), base);
  {
    rec->AddRef();
    Obj r(c.fromRecord(rec, false));  // adopts the reference just taken
    EXPECT_EQ(Refs(rec), base + 1);
    ExpectBound(c, r.get(), "constructor adopting a record");
  }
  EXPECT_EQ(Refs(rec), base);
  {
    Obj copy(c.copy(*made));
    EXPECT_EQ(copy->Record(), rec);
    EXPECT_EQ(Refs(rec), base + 1);
    ExpectBound(c, copy.get(), "copy");
  }
  EXPECT_EQ(Refs(rec), base);
  for (int k = 0; k < c.viewCount; ++k) {
    const Class* a = FindClass(c.views[k]);
    ASSERT_NE(a, nullptr) << c.views[k];
    Obj src(a->fromRecord(rec, true));
    Obj view(c.view(k, *src));
    ASSERT_TRUE(view) << c.views[k];
    EXPECT_EQ(view->Record(), rec);
    EXPECT_EQ(Refs(rec), base + 2);
    ExpectBound(c, view.get(), (std::string("view of ") + c.views[k]).c_str());
    ExpectBound(*a, src.get(), "view source");
  }
  EXPECT_EQ(c.view(c.viewCount, *made), nullptr);
  EXPECT_EQ(Refs(rec), base);

  // Assignment: the target shares the source's record; its members stay its own.
  {
    Obj target(c.fromRecord(nullptr, true));
    acptest::Ptr<IAdbRecord> other(NewRecord());
    Obj first(c.fromRecord(other.Get(), true));
    const long otherBase = Refs(other.Get());
    c.assign(*first, *made);
    EXPECT_EQ(first->Record(), rec);
    EXPECT_EQ(Refs(other.Get()), otherBase - 1);
    EXPECT_EQ(Refs(rec), base + 1);
    ExpectBound(c, first.get(), "assignment");
    c.assign(*first, *first);  // self-assignment changes nothing
    EXPECT_EQ(first->Record(), rec);
    EXPECT_EQ(Refs(rec), base + 1);
    ExpectBound(c, first.get(), "self-assignment");
    c.assign(*target, *made);
    EXPECT_EQ(Refs(rec), base + 2);
    first.reset();
    EXPECT_EQ(target->Record(), rec);
    ExpectBound(c, target.get(), "assignment to an unbound object");
  }
  EXPECT_EQ(Refs(rec), base);

  // Create.
  {
    Obj created(c.create(top_.Get()));
    ASSERT_NE(created->Record(), nullptr);
    if (c.root) {
      EXPECT_EQ(created->Record(), rec);
      EXPECT_EQ(Refs(rec), base + 1);
    } else {
      EXPECT_NE(created->Record(), rec);
      EXPECT_EQ(adbtest::RecordClass(created->Record()), c.guid);
    }
    ExpectBound(c, created.get(), "Create");
  }
  EXPECT_EQ(Refs(rec), base);

  if (!c.root) {
    const char* other = "a1b2c3d4-0000-4000-8000-00000000abcd";
    Obj withGuid(c.fromTopGuid(top_.Get(), other));
    EXPECT_EQ(adbtest::RecordClass(withGuid->Record()), other);
    ExpectBound(c, withGuid.get(), "constructor from a top and a class GUID");
    // No top: a proxy on no record that holds the class GUID as its record GUID.
    Obj noTop(c.fromTop(nullptr));
    EXPECT_EQ(noTop->Record(), nullptr);
    ASSERT_TRUE(GuidTextPeek::Of(*noTop).HasText());
    EXPECT_STREQ(GuidTextPeek::Of(*noTop).Narrow(), c.guid);
    Obj created(c.create(nullptr));
    EXPECT_EQ(created->Record(), nullptr);
    ASSERT_TRUE(GuidTextPeek::Of(*created).HasText());
    EXPECT_STREQ(GuidTextPeek::Of(*created).Narrow(), c.guid);
    ExpectBound(c, created.get(), "Create without a top");
  }
}

void RegistryTest::EmptyIsUnboundWithItsMembersBound(const Class& c) {
  AcpBaseRecord* e = c.empty();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Record(), nullptr);
  EXPECT_STREQ(e->Guid(), "");
  ExpectBound(c, e, "Empty");
  if (c.root) {
    EXPECT_FALSE(GuidTextPeek::Of(*e).HasText());
  } else {
    ASSERT_TRUE(GuidTextPeek::Of(*e).HasText());
    EXPECT_STREQ(GuidTextPeek::Of(*e).Narrow(), kZeroGuid);
  }
  // A copy of Empty is unbound as well.
  Obj copy(c.copy(*e));
  EXPECT_EQ(copy->Record(), nullptr);
  ExpectBound(c, copy.get(), "copy of Empty");
}

// A copy or a view binds its members to itself with its class's GUIDs, whatever the
// source's members were bound to since the source was made; an assignment leaves the
// target's members as they are.
void RegistryTest::CopiesAndViewsBindTheirOwnMembersWhereverTheSourceMembersPoint(const Class& c) {
  acptest::Ptr<IAdbRecord> rec(c.root ? adbtest::RootRecord("registry") : NewRecord(c.guid));
  ASSERT_TRUE(rec);
  Obj elsewhere(c.fromRecord(rec.Get(), true));
  Obj source(c.fromRecord(rec.Get(), true));
  BindElsewhere(c, *source, *elsewhere);
  {
    Obj copy(c.copy(*source));
    ExpectBound(c, copy.get(), "copy of a source bound elsewhere");
  }
  {
    Obj copy(c.copy(*c.empty()));
    Obj again(c.copy(*copy));
    ExpectBound(c, again.get(), "copy of a copy of Empty");
  }
  ExpectBoundElsewhere(c, *source, *elsewhere, "the source after the copies");
  for (int k = 0; k < c.viewCount; ++k) {
    const Class* a = FindClass(c.views[k]);
    ASSERT_NE(a, nullptr) << c.views[k];
    Obj ancestorElsewhere(a->fromRecord(rec.Get(), true));
    Obj ancestor(a->fromRecord(rec.Get(), true));
    BindElsewhere(*a, *ancestor, *ancestorElsewhere);
    Obj view(c.view(k, *ancestor));
    ExpectBound(c, view.get(), (std::string("view of a source bound elsewhere, ") + c.views[k]).c_str());
  }
  // Assignment shares the record and touches no member, in either direction.
  Obj target(c.fromRecord(nullptr, true));
  c.assign(*target, *source);
  EXPECT_EQ(target->Record(), rec.Get());
  ExpectBound(c, target.get(), "assignment from a source bound elsewhere");
  c.assign(*source, *target);
  ExpectBoundElsewhere(c, *source, *elsewhere, "assignment to a target bound elsewhere");
}

// ---- remote methods

// The answers a test installs, and what each result type makes of them.
enum class AnswerKind { Empty, I4, R8, Bool, Text, NullText, Record };
constexpr AnswerKind kAnswers[] = {AnswerKind::Empty, AnswerKind::I4,       AnswerKind::R8,    AnswerKind::Bool,
                                   AnswerKind::Text,  AnswerKind::NullText, AnswerKind::Record};
const char* KindName(AnswerKind k) {
  switch (k) {
    case AnswerKind::Empty: return "EMPTY";
    case AnswerKind::I4: return "I4";
    case AnswerKind::R8: return "R8";
    case AnswerKind::Bool: return "BOOL";
    case AnswerKind::Text: return "BSTR";
    case AnswerKind::NullText: return "null BSTR";
    case AnswerKind::Record: return "DISPATCH";
  }
  return "?";
}

class MethodCase {
 public:
  MethodCase(const Method& m, IAdbRecord* argRecord) : m_(m) {
    for (int k = 0; k < m.argc; ++k) {
      acp_registry::SampleArg& a = sample_.args[k];
      texts_[k] = "text " + std::to_string(k);
      a.text = texts_[k].c_str();
      a.i = 10 + k;
      a.d = 1.5 + k;
      a.b = (k % 2) == 0;
      a.record = argRecord;
      if (m.args[k].type == Type::Variant) {
        // Handed over to the method, which clears it.
        acptest::Var text = acptest::Var::Text("handed over");
        VariantInit(&variants_[k]);
        VariantCopy(&variants_[k], text.Ptr());
        a.variant = &variants_[k];
      }
    }
  }
  const Sample& sample() const { return sample_; }

  // The arguments of the logged call are those of the sample, in order and by type.
  void ExpectSent(const adbtest::Call& call, IAdbRecord* argRecord) const {
    ASSERT_EQ(call.name, "CallMethod");
    ASSERT_FALSE(call.texts.empty());
    EXPECT_EQ(call.texts[0], m_.guid);  // exactly as written
    ASSERT_FALSE(call.argsNull);
    ASSERT_EQ(static_cast<int>(call.args.size()), m_.argc);
    for (int k = 0; k < m_.argc; ++k) {
      SCOPED_TRACE("argument " + std::to_string(k + 1));
      const adbtest::Value& v = call.args[k];
      switch (m_.args[k].type) {
        case Type::String:
          EXPECT_EQ(v.vt, VT_BSTR);
          EXPECT_EQ(v.text, texts_[k]);
          break;
        case Type::Int:
          EXPECT_EQ(v.vt, VT_I4);
          EXPECT_EQ(v.i, 10 + k);
          break;
        case Type::Double:
          EXPECT_EQ(v.vt, VT_R8);
          EXPECT_EQ(v.r, 1.5 + k);
          break;
        case Type::Bool:
          EXPECT_EQ(v.vt, VT_BOOL);
          EXPECT_EQ(v.i, (k % 2) == 0 ? 1 : 0);  // true travels as 1, not -1
          break;
        case Type::Record:
          EXPECT_EQ(v.vt, VT_DISPATCH);
          if (argRecord) {
            EXPECT_EQ(v.object, static_cast<const void*>(static_cast<IDispatch*>(argRecord)));
          } else {
            EXPECT_TRUE(v.null);
          }
          break;
        case Type::Variant:
          EXPECT_EQ(v.vt, VT_BSTR);
          EXPECT_EQ(v.text, "handed over");
          break;
        default:
          ADD_FAILURE() << "unexpected argument type";
      }
    }
  }

 private:
  const Method& m_;
  Sample sample_;
  std::string texts_[sizeof(Sample::args) / sizeof(Sample::args[0])];
  VARIANT variants_[sizeof(Sample::args) / sizeof(Sample::args[0])];
};

// Checks the converted answer of a call that was answered with `kind`.
void ExpectConverted(const Method& m, AnswerKind kind, Answer& a, IAdbRecord* answered, long answeredBase) {
  SCOPED_TRACE(std::string("answer ") + KindName(kind));
  EXPECT_EQ(a.type, m.result);
  switch (m.result) {
    case Type::Void:
      break;
    case Type::Int:
      if (kind == AnswerKind::Empty) {
        EXPECT_EQ(a.i, 99999999);
      }
      if (kind == AnswerKind::I4) {
        EXPECT_EQ(a.i, 7);
      }
      break;
    case Type::Double:
      if (kind == AnswerKind::Empty) {
        EXPECT_EQ(a.d, 1e38);
      }
      if (kind == AnswerKind::R8) {
        EXPECT_EQ(a.d, 2.5);
      }
      break;
    case Type::Bool:
      if (kind == AnswerKind::Empty) {
        EXPECT_FALSE(a.b);
      }
      if (kind == AnswerKind::Bool || kind == AnswerKind::I4) {
        EXPECT_TRUE(a.b);
      }
      break;
    case Type::String:
      // An empty text, never no text; only a method marked so gives no text for a null BSTR.
      EXPECT_EQ(a.textPresent, !(kind == AnswerKind::NullText && m.nullTextIsNoText));
      EXPECT_EQ(a.text, kind == AnswerKind::Text ? "answer" : "");
      break;
    case Type::Variant:
      EXPECT_EQ(a.variant.vt, kind == AnswerKind::Empty    ? VT_EMPTY
                              : kind == AnswerKind::I4     ? VT_I4
                              : kind == AnswerKind::R8     ? VT_R8
                              : kind == AnswerKind::Bool   ? VT_BOOL
                              : kind == AnswerKind::Text || kind == AnswerKind::NullText ? VT_BSTR
                                                                                         : VT_DISPATCH);
      VariantClear(&a.variant);
      break;
    case Type::Record: {
      ASSERT_TRUE(a.object);
      const Class* y = FindClass(m.resultClass);
      ASSERT_NE(y, nullptr) << m.resultClass;
      ExpectBound(*y, a.object.get(), "record result");
      if (kind == AnswerKind::Record) {
        EXPECT_EQ(a.object->Record(), answered);
        EXPECT_EQ(adbtest::RefCount(answered), answeredBase + 1);  // exactly one reference
      } else {
        EXPECT_EQ(a.object->Record(), nullptr);
      }
      a.object.reset();
      if (kind == AnswerKind::Record) {
        EXPECT_EQ(adbtest::RefCount(answered), answeredBase);
      }
      break;
    }
  }
}

void RegistryTest::StubsSendTheirGuidAndArgumentsAndConvertEveryAnswer(const Class& c) {
  Obj self(c.root ? c.create(top_.Get()) : c.fromTop(top_.Get()));
  IAdbRecord* rec = self->Record();
  ASSERT_NE(rec, nullptr);
  acptest::Ptr<IAdbRecord> argRecord(NewRecord());
  acptest::Ptr<IAdbRecord> answered(NewRecord());
  AcpBaseRecord plain(rec, true);  // a plain proxy, as the flat interfaces hold one
  const long selfBase = Refs(rec), argBase = Refs(argRecord.Get());

  for (int mi = 0; mi < c.methodCount; ++mi) {
    const Method& m = c.methods[mi];
    SCOPED_TRACE(std::string(c.name) + "::" + m.name);
    for (AnswerKind kind : kAnswers) {
      acptest::Var answer;
      switch (kind) {
        case AnswerKind::Empty: break;
        case AnswerKind::I4: answer = acptest::Var::I4(7); break;
        case AnswerKind::R8: answer = acptest::Var::R8(2.5); break;
        case AnswerKind::Bool: answer = acptest::Var::Bool(VARIANT_TRUE); break;
        case AnswerKind::Text: answer = acptest::Var::Text("answer"); break;
        case AnswerKind::NullText: answer = acptest::Var::NullText(); break;
        case AnswerKind::Record: answer = acptest::Var::Dispatch(answered.Get()); break;
      }
      adbtest::SetMethodAnswer(m.guid, answer);
      const long answeredBase = Refs(answered.Get());  // the installed answer holds one
      // 0: member function; 1: stub on the object; 2: stub on a plain proxy.
      for (int mode = 0; mode < 3; ++mode) {
        SCOPED_TRACE("mode " + std::to_string(mode));
        IAdbRecord* argRec = mode == 1 ? nullptr : argRecord.Get();  // mode 1 sends unbound records
        MethodCase mc(m, argRec);
        adbtest::ClearCalls();
        Answer a;
        AcpBaseRecord& target = mode == 2 ? plain : *self;
        m.invoke(target, mode != 0, mc.sample(), a);
        std::vector<adbtest::Call> calls = adbtest::CallsOf(adbtest::Iface::Record, 13);
        ASSERT_EQ(calls.size(), 1u);  // exactly one database call
        EXPECT_EQ(calls[0].self, adbtest::RecordGuid(rec));
        mc.ExpectSent(calls[0], argRec);
        ExpectConverted(m, kind, a, answered.Get(), answeredBase);
        EXPECT_EQ(Refs(rec), selfBase);
        EXPECT_EQ(Refs(argRecord.Get()), argBase);
        EXPECT_EQ(Refs(answered.Get()), answeredBase);
      }
    }
  }
  adbtest::ClearMethodAnswers();
}

void RegistryTest::StubsOnEmptyMakeNoCallAndAnswerTheSentinels(const Class& c) {
  AcpBaseRecord* e = c.empty();
  acptest::Ptr<IAdbRecord> argRecord(NewRecord());
  const long argBase = Refs(argRecord.Get());
  for (int mi = 0; mi < c.methodCount; ++mi) {
    const Method& m = c.methods[mi];
    SCOPED_TRACE(std::string(c.name) + "::" + m.name);
    for (bool direct : {false, true}) {
      MethodCase mc(m, argRecord.Get());
      adbtest::ClearCalls();
      Answer a;
      m.invoke(*e, direct, mc.sample(), a);
      EXPECT_TRUE(adbtest::CallsOf(adbtest::Iface::Record, 13).empty());
      ExpectConverted(m, AnswerKind::Empty, a, nullptr, 0);
      EXPECT_EQ(Refs(argRecord.Get()), argBase);
    }
  }
}

void RegistryTest::StubsSwallowDatabaseErrors(const Class& c) {
  Obj self(c.root ? c.create(top_.Get()) : c.fromTop(top_.Get()));
  for (int mi = 0; mi < c.methodCount; ++mi) {
    const Method& m = c.methods[mi];
    SCOPED_TRACE(std::string(c.name) + "::" + m.name);
    adbtest::SetMethodFailure(m.guid, E_FAIL, "refused");
    MethodCase mc(m, nullptr);
    Answer a;
    m.invoke(*self, false, mc.sample(), a);
    ExpectConverted(m, AnswerKind::Empty, a, nullptr, 0);
  }
  adbtest::ClearMethodAnswers();
  adbtest::ClearFailures();
}

// ---- the suites, each over its whole table in one test

// The economics equipment classes: views of project equipment with own members only,
// class GUIDs in upper case, and no attribute GUID shared with any other class.
TEST(RegistryTable, EconomicsClassesAreViewsOfProjectEquipment) {
  const std::vector<std::string> views = {"AcpProjectEquipment", "AcpBlock", "AcpBase"};
  std::map<std::string, std::string> bound;  // attribute GUID -> class, over every class
  for (const Class* c : acp_registry::AllClasses())
    for (int i = 0; i < c->ownCount; ++i) bound.emplace(c->members[i].guid, c->name);
  int classes = 0, own = 0, fewest = 1000, most = 0;
  for (const Class* c : acp_registry::AllClasses()) {
    if (std::string(c->family) != "economics") continue;
    SCOPED_TRACE(c->name);
    ++classes;
    own += c->ownCount;
    fewest = std::min(fewest, c->ownCount);
    most = std::max(most, c->ownCount);
    EXPECT_EQ(std::string(c->name).rfind("AcpEcon_", 0), 0u);
    EXPECT_STREQ(c->base, "AcpProjectEquipment");
    EXPECT_EQ(c->methodCount, 0);
    EXPECT_EQ(c->totalCount, 34 + c->ownCount);
    EXPECT_EQ(std::vector<std::string>(c->views, c->views + c->viewCount), views);
    ASSERT_NE(c->guid, nullptr);
    EXPECT_EQ(std::string(c->guid).find_first_of("abcdef"), std::string::npos) << c->guid;
    for (int i = 0; i < c->ownCount; ++i) {
      EXPECT_EQ(c->members[i].kind, Kind::Real);
      EXPECT_EQ(bound[c->members[i].guid], c->name) << c->members[i].guid;
    }
  }
  EXPECT_EQ(classes, 344);
  EXPECT_EQ(own, 1746 + 962);
  EXPECT_EQ(fewest, 1);
  EXPECT_EQ(most, 68);
}

TEST_F(RegistryTest, ConstructorsBindEveryMemberAndShareTheRecord) {
  ForEachClass(acp_registry::AllClasses(), [this](const Class& c) { ConstructorsBindEveryMemberAndShareTheRecord(c); });
}

TEST_F(RegistryTest, EmptyIsUnboundWithItsMembersBound) {
  ForEachClass(acp_registry::AllClasses(), [this](const Class& c) { EmptyIsUnboundWithItsMembersBound(c); });
}

TEST_F(RegistryTest, CopiesAndViewsBindTheirOwnMembersWhereverTheSourceMembersPoint) {
  ForEachClass(acp_registry::AllClasses(),
               [this](const Class& c) { CopiesAndViewsBindTheirOwnMembersWhereverTheSourceMembersPoint(c); });
}

TEST_F(RegistryTest, StubsSendTheirGuidAndArgumentsAndConvertEveryAnswer) {
  ForEachClass(ClassesWithMethods(),
               [this](const Class& c) { StubsSendTheirGuidAndArgumentsAndConvertEveryAnswer(c); });
}

TEST_F(RegistryTest, StubsOnEmptyMakeNoCallAndAnswerTheSentinels) {
  ForEachClass(ClassesWithMethods(), [this](const Class& c) { StubsOnEmptyMakeNoCallAndAnswerTheSentinels(c); });
}

TEST_F(RegistryTest, StubsSwallowDatabaseErrors) {
  ForEachClass(ClassesWithMethods(), [this](const Class& c) { StubsSwallowDatabaseErrors(c); });
}

}  // namespace
