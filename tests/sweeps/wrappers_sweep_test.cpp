// Failure sweep over the generated class-method wrappers, both forms of every one,
// driven by the wrapper registry: one database call after another fails while the
// wrapper runs on a record of an open database. The method call swallows the
// failure and the wrapper answers its missing value; wrapping a returned record
// lets the COM error out of the C form only; no exception ever leaves the
// Fortran-callable form. Every form of every wrapper leaves the floating-point
// status clear, also when it answers a record and when the COM error leaves it.
// Every form runs again with the library's own allocations failing one after
// another, and again with one BSTR after another refused: the C form lets memory
// that ran out for a text, a proxy or a handle out (E_OUTOFMEMORY or
// std::bad_alloc), the Fortran-callable form answers its failure value, and no
// reference or handle is left behind.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "api/acp_wrappers.h"
#include "api/c/acp_c.h"
#include "core/values.h"
#include "tests/support/alloc_failures.h"
#include "tests/support/failure_sweep.h"
#include "tools/recgen/acp_registry.h"
#include "tools/recgen/acp_wrapper_registry.h"

namespace {

using acp_registry::Type;
using acp_wrappers::WrapAnswer;
using acp_wrappers::WrapCall;
using acp_wrappers::Wrapper;
using acptest::Fp;
using acptest::SweepRun;
using acptest::Var;

constexpr const char* kWrappedClass = "9D89EB47-491E-46D2-972E-6F78C9F34042";

class WrappersSweep : public acptest::AdbTest {};

// The answer the database gives to the wrapped method when nothing fails.
Var AnswerFor(Type result, AcRecord* record) {
  switch (result) {
    case Type::Int:
      return Var::I4(5);
    case Type::Double:
      return Var::R8(2.5);
    case Type::Bool:
      return Var::Bool(1);
    case Type::String:
      return Var::Text("ok");
    case Type::Record:
      return Var::Dispatch(ConvertToAcpBaseRecord(record)->Record());
    default:
      return Var();
  }
}

// Whether the wrapper makes a text: for a text argument or its text result.
bool MakesText(const Wrapper& w) {
  if (w.result == Type::String) return true;
  for (int i = 0; i < w.argc; ++i)
    if (w.args[i].type == Type::String) return true;
  return false;
}

// One form of one wrapper on a fresh database, under the sweep.
void Scenario(SweepRun& run, const Wrapper& w, bool fortran) {
  AcManager* mgr = AcGetManager();
  AcTop* top = AcMgrCreateDatabase(mgr, "wrappers");
  AcRelease(mgr);
  AcRecord* self = AcTopCreateRecord(top, kWrappedClass);
  AcRecord* other = AcTopCreateRecord(top, kWrappedClass);
  if (!self || !other) {
    ADD_FAILURE() << "set-up failed";
  } else {
    adbtest::SetMethodAnswer(w.guid, AnswerFor(w.result, other));
    char buffer[8];
    std::memset(buffer, '#', sizeof buffer);
    WrapCall call;
    call.buffer = buffer;
    call.bufferLength = 8;
    call.fortranLength = 8;
    for (acp_wrappers::WrapArg& a : call.args) {
      a.text = "t";
      a.handle = other;
    }
    WrapAnswer out;
    run.Arm();
    const std::string what = fortran ? w.fName : w.cName;
    bool struck = false, raised = false;
    if (fortran) {
      struck = run.Swallows(what, [&] { w.callF(self, call, out); });
    } else if (w.result == Type::Record) {
      struck = run.Struck([&] { raised = run.MayRaise(what, [&] { w.callC(self, call, out); }, Fp::Cleared); });
    } else if (MakesText(w)) {
      // Memory that runs out for a text argument or the text result lets the C
      // form raise; it then answers nothing.
      bool answered = false;
      struck = run.SwallowsDatabaseFailure(what, [&] {
        w.callC(self, call, out);
        answered = true;
      });
      raised = !answered;
    } else {
      struck = run.Swallows(what, [&] { w.callC(self, call, out); });
    }
    switch (raised && w.result != Type::Record ? Type::Void : w.result) {
      case Type::Int:
        EXPECT_EQ(fortran ? out.f : out.i, struck ? AcpMissingInteger : 5) << what;
        break;
      case Type::Double:
        EXPECT_EQ(out.d, struck ? AcpMissingReal : 2.5) << what;
        break;
      case Type::Bool:
        if (fortran) {
          EXPECT_EQ(out.f, struck ? 0 : 1) << what;
        } else {
          EXPECT_EQ(out.b, !struck) << what;
        }
        break;
      case Type::String:
        if (fortran) {
          EXPECT_EQ(std::string(buffer, 8), struck ? std::string(8, ' ') : "ok      ") << what;
        } else {
          EXPECT_EQ(out.count, struck ? 0 : 2) << what;
        }
        break;
      case Type::Record:
        if (!struck) {
          ASSERT_NE(out.handle, nullptr) << what;
          EXPECT_STREQ(AcGuid(static_cast<AcRecord*>(out.handle)), AcGuid(other)) << what;
        } else if (out.handle) {
          // The method's failure swallowed: a handle on no record.
          EXPECT_STREQ(AcGuid(static_cast<AcRecord*>(out.handle)), "") << what;
        } else {
          // Wrapping the answer failed: out of the C form, the failure value of the other.
          EXPECT_TRUE(fortran || raised) << what;
        }
        break;
      default:
        break;
    }
    AcRelease(static_cast<AcRecord*>(out.handle));
  }
  AcRelease(other);
  AcRelease(self);
  AcRelease(top);
}

TEST_F(WrappersSweep, EveryWrapperBothForms) {
  acptest::AdbFailures calls;
  acptest::AllocFailures memory;
  acptest::BstrFailures texts;
  acptest::FailureSource* const sources[] = {&calls, &memory, &texts};
  for (acptest::FailureSource* source : sources) {
    int runs = 0;
    for (const Wrapper* w : acp_wrappers::AllWrappers()) {
      for (bool fortran : {false, true}) {
        SCOPED_TRACE(fortran ? w->fName : w->cName);
        runs += acptest::RunFailureSweep(*source, [&](SweepRun& run) { Scenario(run, *w, fortran); },
                                         {.maxRuns = 20, .maxFailingRuns = 1, .quiet = true});
        if (HasFailure()) return;
      }
    }
    std::printf("[  SWEEP   ] %zu wrappers, both forms: %d runs with an injected %s failure\n",
                acp_wrappers::AllWrappers().size(), runs, source->Name());
  }
}

}  // namespace
