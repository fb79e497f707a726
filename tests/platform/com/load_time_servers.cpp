// Libraries whose load-time code does more than register a class, for the class-table
// tests. Built with COMTEST_THROWS: its static initializer throws. Built with
// COMTEST_ASKS=n: as it loads it creates comtest::ServedClass(n), which a class table
// names, having first written one byte to the file descriptor that COMTEST_LOADING_FD
// names (when set) and then waited, so that a test can ask for another class on
// another thread while this library's load-time code runs: until a byte can be read
// from the file descriptor that COMTEST_RELEASE_FD names, when set, or else
// COMTEST_LOAD_MS milliseconds (100 unless given). ComtestPluginAnswer gives the
// answer of that creation. Built with
// COMTEST_ASKS_ON_WORKER as well, it makes that creation on a thread of its own and
// waits for it.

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
#ifndef COMTEST_LOAD_MS
#define COMTEST_LOAD_MS 100
#endif

HRESULT g_answer = E_UNEXPECTED;

HRESULT Ask() {
  HRESULT init = CoInitialize(nullptr);
  void* p = nullptr;
  HRESULT hr = CoCreateInstance(comtest::ServedClass(COMTEST_ASKS), nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &p);
  if (p) static_cast<IUnknown*>(p)->Release();
  if (SUCCEEDED(init)) CoUninitialize();
  return hr;
}

struct Creation {
  Creation() {
    if (const char* fd = getenv("COMTEST_LOADING_FD")) {
      char loading = 'L';
      if (write(atoi(fd), &loading, 1) != 1) return;
      if (const char* release = getenv("COMTEST_RELEASE_FD")) {
        if (read(atoi(release), &loading, 1) != 1) return;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(COMTEST_LOAD_MS));
      }
    }
#ifdef COMTEST_ASKS_ON_WORKER
    std::thread worker([] { g_answer = Ask(); });
    worker.join();
#else
    g_answer = Ask();
#endif
  }
} g_creation;
#endif

}  // namespace

#ifdef COMTEST_ASKS
extern "C" __attribute__((visibility("default"))) HRESULT ComtestPluginAnswer() { return g_answer; }
#endif
