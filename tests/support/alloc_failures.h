// The library's own allocations as a failure source for RunFailureSweep: the n-th
// `operator new` that the library (libacp.so) makes on the arming thread, counted
// from the arming, throws std::bad_alloc (a nothrow form answers null). Nothing
// else fails: the stand-in database, the COM subset, the test's own code and other
// threads allocate as usual.
//
// An allocation is the library's when the code that asked for it lies in
// libacp.so, or lies in the C++ run-time (std::string, containers, shared
// pointers) called from libacp.so.
//
// The C functions that raise let the failure out as std::bad_alloc or as the COM
// error E_OUTOFMEMORY (a text that could not be made); SweepRun::Raises takes
// either as the injected failure. After a run the database's live objects, BSTRs
// and SAFEARRAYs must be back at their counts from the reset (as AdbFailures);
// objects of the library itself that a run lost are found by the leak checker of
// the sanitizer build.
//
// Linking this file replaces the process's global operator new and delete; a
// test program that uses AllocFailures gets them with it.
#pragma once

#include <string>

#include "tests/support/failure_sweep.h"

namespace acptest {

class AllocFailures : public FailureSource {
 public:
  // keepDatabases: as for AdbFailures.
  explicit AllocFailures(bool keepDatabases = false) : keepDatabases_(keepDatabases) {}
  const char* Name() const override { return "library allocation"; }
  void Reset() override;
  void Arm(int n) override;
  int Refusals() const override;
  void Disarm() override;
  std::string Leaks() override;
  HRESULT Code() const override { return E_OUTOFMEMORY; }

  // The library's allocations counted since arming (for a test of the source).
  static long long Counted();
  // Bytes that operator new handed out (to anyone) and operator delete has not
  // taken back yet: what a call keeps is the change across it.
  static long long LiveBytes();

 private:
  LiveSnapshot before_;
  bool keepDatabases_;
};

}  // namespace acptest
