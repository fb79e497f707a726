/*
 * Runs a scenario repeatedly, injecting a failure at step 1, 2, and so on, until a run's injected
 * failure no longer fires. Each run resets the source, lets the scenario arm it through
 * SweepRun::Arm, disarms it, and requires the snapshot counts to be back at their reset values.
 * SweepRun::CheckRaised ties a raised error to whether the failure struck. AdbFailures makes the
 * n-th database call fail. BstrFailures refuses a BSTR allocation and uses an AdbFailures for its
 * own reset and disarm.
 */
#include "tests/support/failure_sweep.h"

#include <cstdio>
#include <sstream>

namespace acptest {

void SweepRun::Arm() {
  // A second Arm is reported and ignored, so the source stays armed at the first request.
  if (armed_) {
    ADD_FAILURE() << "the scenario armed the failure twice";
    return;
  }
  armed_ = true;
  source_.Arm(step_);
}

std::string SweepRun::Describe(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const _com_error& c) {
    std::ostringstream o;
    // Describes the error by its HRESULT in hex, such as "_com_error 0x8007000e".
    o << "_com_error 0x" << std::hex << static_cast<unsigned>(c.Error());
    return o.str();
  } catch (const std::exception& s) {
    return s.what();
  } catch (...) {
    return "unknown exception";
  }
}

// A raise must come from the struck failure and carry source_.Code(). When nothing raised and
// mustRaise is set, the failure must not have struck. Otherwise nothing is checked.
void SweepRun::CheckRaised(const std::string& what, bool struck, bool raised, HRESULT code, bool mustRaise) {
  if (raised) {
    EXPECT_TRUE(struck) << what << ": raised without the injected failure";
    EXPECT_EQ(static_cast<unsigned>(code), static_cast<unsigned>(source_.Code()))
        << what << ": raised another code than the injected one";
  } else if (mustRaise) {
    EXPECT_FALSE(struck) << what << ": the injected failure was swallowed";
  }
}

namespace {

// Failures recorded so far in the running test.
int FailuresSoFar() {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  if (!info) return 0;
  const ::testing::TestResult* r = info->result();
  int n = 0;
  // Counts failed parts. The count is compared before and after a run to tell whether that run
  // added failures.
  for (int i = 0; i < r->total_part_count(); ++i)
    if (r->GetTestPartResult(i).failed()) ++n;
  return n;
}

}  // namespace

int RunFailureSweep(FailureSource& source, const std::function<void(SweepRun&)>& scenario, SweepLimits limits) {
  int struckRuns = 0;
  int failingRuns = 0;
  // Step n arms the failure at the n-th event. For a scenario with three events, steps 1 to 3
  // strike, step 4 does not fire, and 3 is returned.
  for (int step = 1;; ++step) {
    if (step > limits.maxRuns) {
      ADD_FAILURE() << "still failing at " << source.Name() << " " << step - 1 << ": the scenario never ran clean";
      break;
    }
    SCOPED_TRACE(std::string("failure at ") + source.Name() + " " + std::to_string(step));
    // Taken before Reset, so failures from the reset and from the leak check are charged to this
    // run.
    int failuresBefore = FailuresSoFar();
    source.Reset();
    SweepRun run(source, step);
    // An exception escaping the scenario fails the test, but the run is still disarmed and
    // leak-checked.
    try {
      scenario(run);
    } catch (const _com_error& e) {
      ADD_FAILURE() << "the scenario ended with _com_error 0x" << std::hex << static_cast<unsigned>(e.Error());
    } catch (const std::exception& e) {
      ADD_FAILURE() << "the scenario ended with an exception: " << e.what();
    } catch (...) {
      ADD_FAILURE() << "the scenario ended with an unknown exception";
    }
    // Both values are read before Disarm, so they describe the run as it ended.
    bool fired = run.Fired();
    bool armed = run.Armed();
    source.Disarm();
    std::string leaks = source.Leaks();
    EXPECT_EQ(leaks, "") << "not back where it was after the run";
    // A run that never armed would repeat identically at every later step, so the sweep stops.
    if (!armed) {
      ADD_FAILURE() << "the scenario never armed the failure";
      break;
    }
    if (!fired) break;
    ++struckRuns;
    // Only runs that added test failures count toward maxFailingRuns, which caps the output of a
    // broken scenario.
    if (FailuresSoFar() != failuresBefore && ++failingRuns >= limits.maxFailingRuns) {
      ADD_FAILURE() << "sweep stopped after " << failingRuns << " failing runs";
      break;
    }
  }
  if (limits.quiet) return struckRuns;
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::printf("[  SWEEP   ] %s%s%s: %d runs with an injected %s failure\n", info ? info->test_suite_name() : "",
              info ? "." : "", info ? info->name() : "", struckRuns, source.Name());
  if (info) ::testing::Test::RecordProperty("injected_failure_runs", struckRuns);
  return struckRuns;
}

// ---- database calls ------------------------------------------------------------

void AdbFailures::Reset() {
  // keepDatabases keeps existing databases and clears only pending failures and recorded calls;
  // otherwise the whole database is reset.
  if (keepDatabases_) {
    adbtest::WaitForDeliveries();
    adbtest::ClearFailures();
    adbtest::ClearCalls();
  } else {
    adbtest::Reset();
  }
  // Set for the run and turned off in Disarm, which also clears the thread's floating-point
  // exception flags.
  adbtest::RaiseFloatingPoint(FE_OVERFLOW | FE_INEXACT);
  armed_ = false;
  before_ = TakeSnapshot();
}

void AdbFailures::Arm(int n) {
  adbtest::FailNthCall(n, kCode, "injected by the sweep");
  armed_ = true;
}

// Reports a refusal when armed and no queued failure is left, meaning the injected failure was
// consumed.
int AdbFailures::Refusals() const { return armed_ && adbtest::PendingFailures() == 0 ? 1 : 0; }

void AdbFailures::Disarm() {
  adbtest::ClearFailures();
  adbtest::RaiseFloatingPoint(0);
  adbtest::WaitForDeliveries();
  armed_ = false;
  std::feclearexcept(FE_ALL_EXCEPT);
  // The error information a failing call left on the thread is replaced by the
  // next failure; it is dropped here so that its text is not counted.
  TakeErrorDescription();
}

std::string AdbFailures::Leaks() { return CompareSnapshots(before_, TakeSnapshot()); }

// ---- BSTR allocations ----------------------------------------------------------

void BstrFailures::Reset() {
  ComFailBstrAllocationsAfter(-1);
  AdbFailures counts(keepDatabases_);
  counts.Reset();
  armed_ = false;
  before_ = TakeSnapshot();
}

void BstrFailures::Arm(int n) {
  // Refusals is counted relative to this value, so it reports only the refusals made since Arm.
  refusedAtArm_ = ComRefusedBstrAllocations();
  ComFailOneBstrAllocationAfter(n - 1);
  armed_ = true;
}

int BstrFailures::Refusals() const {
  return armed_ ? static_cast<int>(ComRefusedBstrAllocations() - refusedAtArm_) : 0;
}

void BstrFailures::Disarm() {
  ComFailBstrAllocationsAfter(-1);
  armed_ = false;
  // AdbFailures' Disarm also clears database failures, waits for deliveries and drops leftover
  // error information.
  AdbFailures counts(keepDatabases_);
  counts.Disarm();
}

std::string BstrFailures::Leaks() { return CompareSnapshots(before_, TakeSnapshot()); }

}  // namespace acptest
