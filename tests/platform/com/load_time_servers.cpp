// Libraries whose load-time code does more than register a class, for the class-table
// tests. Built with COMTEST_THROWS: its static initializer throws. Built with
// COMTEST_ASKS=n: as it loads it creates comtest::ServedClass(n), which a class table
// names, having first written one byte to the file descriptor that COMTEST_LOADING_FD
// names (when set) and waited a little, so that a test can ask for another class on
// another thread while this library's load-time code runs; ComtestPluginAnswer gives
// the answer of that creation.

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "platform/com/com.h"
#include "platform/com/com_init.h"
#include "tests/platform/com/class_server.h"

namespace {

#ifdef COMTEST_THROWS
struct Refusal {
  Refusal() { throw std::runtime_error("comtest: this server refuses to load"); }
} g_refusal;
#endif

#ifdef COMTEST_ASKS
HRESULT g_answer = E_UNEXPECTED;

struct Creation {
  Creation() {
    if (const char* fd = getenv("COMTEST_LOADING_FD")) {
      char loading = 'L';
      if (write(atoi(fd), &loading, 1) != 1) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    HRESULT init = CoInitialize(nullptr);
    void* p = nullptr;
    g_answer = CoCreateInstance(comtest::ServedClass(COMTEST_ASKS), nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &p);
    if (p) static_cast<IUnknown*>(p)->Release();
    if (SUCCEEDED(init)) CoUninitialize();
  }
} g_creation;
#endif

}  // namespace

#ifdef COMTEST_ASKS
extern "C" __attribute__((visibility("default"))) HRESULT ComtestPluginAnswer() { return g_answer; }
#endif
