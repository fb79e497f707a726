// The requests that did not fit the EO form the vxsync double keeps
// (platform/engine/siblings/sibling_script.h), for tests that run EO work against
// the sibling doubles: a program that uses it links vxsibling_script.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/engine/siblings/sibling_script.h"

namespace acptest {

// Every misfit since the last check, reported as one test failure, then forgotten;
// a form the double lost (memory ran out in it) is a failure too, as nothing was
// checked since: a test that refuses allocations tells the form again after each
// refused run (vxsib::ForgetForm, then TellForm).
inline void ExpectNoEOMisfits() {
  EXPECT_FALSE(vxsib::FormLost()) << "the EO form the vxsync double keeps was lost: nothing was checked since";
  const std::vector<std::string> misfits = vxsib::Misfits();
  if (misfits.empty()) return;
  std::string text;
  for (const std::string& m : misfits) text += "\n  " + m;
  ADD_FAILURE() << "requests that do not fit the EO form the vxsync double keeps:" << text;
  vxsib::ClearMisfits();
}

// What the EO form holds of a block in EO state s: 0 to 2 and 16 nothing, 3 to 6,
// 14 and 15 the block, 7 to 10 and 13 the block excluded; 11, 12 and a state
// outside 0 to 16 are unknown.
inline vxsib::Standing StandingOfEOState(int64_t s) {
  if ((s >= 0 && s <= 2) || s == 16) return vxsib::Standing::kOut;
  if ((s >= 3 && s <= 6) || s == 14 || s == 15) return vxsib::Standing::kIn;
  if ((s >= 7 && s <= 10) || s == 13) return vxsib::Standing::kExcluded;
  return vxsib::Standing::kUnknown;
}

}  // namespace acptest
