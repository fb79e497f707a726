// Failure sweeps: a scenario run again and again with one injected failure moved
// to the 1st, 2nd, ... use of a failing service (a database call, a heap
// allocation), until a run leaves the failure unused.
//
// A family's sweep is a scenario plus its expectations:
//
//   TEST_F(RecordsSweep, Attributes) {
//     acptest::AdbFailures failures;
//     acptest::RunFailureSweep(failures, [&](acptest::SweepRun& run) {
//       ...set-up that may not fail...
//       run.Arm();
//       bool struck = run.Swallows("read", [&] { value = member; });
//       EXPECT_EQ(value, struck ? sentinel : stored);
//       ...
//     });
//   }
//
// The driver, at every step: resets the failing service, runs the scenario under a
// trace naming the step, checks that nothing escaped the scenario, and asks the
// failure source whether everything counted is back where it was (live database
// objects, BSTRs, SAFEARRAYs; the heap's records and its integrity check). It
// prints the number of runs it took.
#pragma once

#include <gtest/gtest.h>

#include <cfenv>
#include <exception>
#include <functional>
#include <initializer_list>
#include <new>
#include <string>

#include "tests/support/adb_fixture.h"

namespace acptest {

// What a sweep injects: one failure, at the n-th use counted from its arming.
class FailureSource {
 public:
  virtual ~FailureSource() = default;
  virtual const char* Name() const = 0;
  // Fresh state before each run, nothing armed.
  virtual void Reset() = 0;
  virtual void Arm(int n) = 0;
  // Uses refused since arming: 0 or 1 for a failure that strikes once, more for
  // one that, once struck, refuses every later use too.
  virtual int Refusals() const = 0;
  virtual void Disarm() = 0;
  // After a run: one line per thing not back where it was, "" when all are.
  virtual std::string Leaks() = 0;
  // The code the failure carries, for the calls that raise it (0: none raised).
  virtual HRESULT Code() const { return 0; }
};

// How a call must leave the floating-point status.
enum class Fp { Cleared, Any };

// One run of a scenario, with the failure at use Step() once armed.
class SweepRun {
 public:
  SweepRun(FailureSource& source, int step) : source_(source), step_(step) {}
  int Step() const { return step_; }
  // From here on the Step()-th use fails. Called once, after the set-up.
  void Arm();
  bool Armed() const { return armed_; }
  bool Fired() const { return Refusals() > 0; }
  int Refusals() const { return armed_ ? source_.Refusals() : 0; }

  // Runs call: whether a use was refused during it.
  template <class F>
  bool Struck(F&& call) {
    int before = Refusals();
    call();
    return Refusals() > before;
  }

  // The call must let nothing out, and must leave the floating-point status clear
  // when fp is Cleared. Answers whether the failure struck during it.
  template <class F>
  bool Swallows(const std::string& what, F&& call, Fp fp = Fp::Cleared) {
    std::feclearexcept(FE_ALL_EXCEPT);
    bool struck = false;
    try {
      struck = Struck(call);
    } catch (...) {
      ADD_FAILURE() << what << ": an exception escaped (" << Describe(std::current_exception()) << ")";
      return true;
    }
    if (fp == Fp::Cleared) ExpectFpCleared(what);
    return struck;
  }

  // The call must raise the COM error exception with the injected code when the
  // failure struck during it, and nothing otherwise (std::bad_alloc counts as the
  // code E_OUTOFMEMORY). Answers whether it raised.
  template <class F>
  bool Raises(const std::string& what, F&& call) {
    return Raising(what, call, true);
  }
  // As Raises, but the call may also swallow the failure (it calls the database
  // through a path that catches as well as one that raises). With fp Cleared the
  // call must leave the floating-point status clear whether it raised or not.
  template <class F>
  bool MayRaise(const std::string& what, F&& call, Fp fp = Fp::Any) {
    return Raising(what, call, false, fp);
  }
  // A call that swallows a failed database call, but lets memory that ran out for
  // a text or a proxy it makes leave as the out-of-memory code (std::bad_alloc or
  // E_OUTOFMEMORY): under a database failure as Swallows, under an allocation
  // failure as MayRaise. Answers whether the failure struck during it.
  template <class F>
  bool SwallowsDatabaseFailure(const std::string& what, F&& call, Fp fp = Fp::Cleared) {
    if (source_.Code() != E_OUTOFMEMORY) return Swallows(what, call, fp);
    return Struck([&] { Raising(what, call, false, fp); });
  }

 private:
  static std::string Describe(std::exception_ptr e);
  void CheckRaised(const std::string& what, bool struck, bool raised, HRESULT code, bool mustRaise);
  static void ExpectFpCleared(const std::string& what) {
    int flags = std::fetestexcept(FE_ALL_EXCEPT);
    EXPECT_EQ(flags, 0) << what << ": floating-point status left set";
  }

  template <class F>
  bool Raising(const std::string& what, F& call, bool mustRaise, Fp fp = Fp::Any) {
    if (fp == Fp::Cleared) std::feclearexcept(FE_ALL_EXCEPT);
    int before = Refusals();
    bool raised = false;
    HRESULT code = 0;
    try {
      call();
    } catch (const _com_error& e) {
      raised = true;
      code = e.Error();
    } catch (const std::bad_alloc&) {
      raised = true;  // memory that ran out, as the C functions let it out
      code = E_OUTOFMEMORY;
    } catch (...) {
      ADD_FAILURE() << what << ": an exception other than the COM error escaped ("
                    << Describe(std::current_exception()) << ")";
      return true;
    }
    CheckRaised(what, Refusals() > before, raised, code, mustRaise);
    if (fp == Fp::Cleared) ExpectFpCleared(what);
    return raised;
  }

  FailureSource& source_;
  int step_;
  bool armed_ = false;
};

struct SweepLimits {
  int maxRuns = 500;          // a scenario that never runs clean within these fails
  int maxFailingRuns = 3;     // stop reporting after this many failing runs
  bool quiet = false;         // no line with the number of runs (a caller that sums them)
};

// Runs the scenario with the failure at use 1, 2, ... until a run ends without
// the failure having struck. Answers the number of runs in which it struck.
int RunFailureSweep(FailureSource& source, const std::function<void(SweepRun&)>& scenario,
                    SweepLimits limits = {});

// One sweep of the scenario under each source in turn. A family's sweep passes all
// three: the database's calls (AdbFailures), the library's own allocations
// (AllocFailures) and the COM texts (BstrFailures).
inline void RunUnderEachSource(std::initializer_list<FailureSource*> sources,
                               const std::function<void(SweepRun&)>& scenario, SweepLimits limits = {}) {
  for (FailureSource* source : sources) RunFailureSweep(*source, scenario, limits);
}

// Database calls: the n-th call of any database object fails with a code of its
// own; floating-point flags are raised inside every call so that the clearing
// after it shows. Leaks: live database objects, BSTRs and SAFEARRAYs against the
// counts at Reset.
class AdbFailures : public FailureSource {
 public:
  static constexpr HRESULT kCode = static_cast<HRESULT>(0x80047A19);
  // keepDatabases: the databases a fixture made stay from run to run (only the
  // failure rules and the modes are reset).
  explicit AdbFailures(bool keepDatabases = false) : keepDatabases_(keepDatabases) {}
  const char* Name() const override { return "database call"; }
  void Reset() override;
  void Arm(int n) override;
  int Refusals() const override;
  void Disarm() override;
  std::string Leaks() override;
  HRESULT Code() const override { return kCode; }

 private:
  LiveSnapshot before_;
  bool armed_ = false;
  bool keepDatabases_;
};

// BSTR allocations: the n-th BSTR that anyone on the arming thread asks the COM
// run-time for (the library for a text it sends or reads, the database for a text
// it answers, a copy of a VARIANT or an argument array) is refused, once; the
// run-time answers null, which the library raises as E_OUTOFMEMORY and the
// database answers as E_OUTOFMEMORY. Leaks: as AdbFailures.
class BstrFailures : public FailureSource {
 public:
  // keepDatabases: as for AdbFailures.
  explicit BstrFailures(bool keepDatabases = false) : keepDatabases_(keepDatabases) {}
  const char* Name() const override { return "BSTR allocation"; }
  void Reset() override;
  void Arm(int n) override;
  int Refusals() const override;
  void Disarm() override;
  std::string Leaks() override;
  HRESULT Code() const override { return E_OUTOFMEMORY; }

 private:
  LiveSnapshot before_;
  long refusedAtArm_ = 0;
  bool armed_ = false;
  bool keepDatabases_;
};

}  // namespace acptest
