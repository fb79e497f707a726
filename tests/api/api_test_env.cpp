// Makes the library's process-wide database manager before the first test, so that
// the leak check of every test starts from the same counts.
#include <gtest/gtest.h>

#include "api/c/acp_c.h"
#include "platform/com/com.h"

namespace {

class ManagerCache : public ::testing::Environment {
 public:
  void SetUp() override {
    CoInitialize(nullptr);
    AcRelease(AcGetManager());
    CoUninitialize();
  }
};

const ::testing::Environment* const kManagerCache = ::testing::AddGlobalTestEnvironment(new ManagerCache);

}  // namespace
