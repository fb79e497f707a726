// libacp_com.so opened through a symbolic link in another folder, with the first
// realpath it makes refused for lack of memory (the one that finds its real folder as
// it loads): the next request tries again and finds the class table in the library's
// real folder, not beside the link. The program does not link libacp_com.so, so that
// its load-time code runs here; it replaces realpath for it. Answers 0 when it holds
// and says what failed otherwise.

#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "platform/adb_api/adb_interfaces.h"
#include "platform/com/com.h"

namespace {

std::atomic<bool> g_refuse{false};
std::atomic<int> g_refused{0};

int g_failures = 0;

void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "FAILED: %s\n", what);
  ++g_failures;
}

template <class F>
F Find(void* library, const char* name) {
  return reinterpret_cast<F>(dlsym(library, name));
}

}  // namespace

// Found before the C library's by every library of the process.
extern "C" __attribute__((visibility("default"))) char* realpath(const char* path, char* resolved) {
  static auto real = reinterpret_cast<char* (*)(const char*, char*)>(dlsym(RTLD_NEXT, "realpath"));
  if (g_refuse.exchange(false)) {
    ++g_refused;
    errno = ENOMEM;
    return nullptr;
  }
  return real(path, resolved);
}

int main() {
  const char* tmp = std::getenv("TMPDIR");
  std::string folder = std::string(tmp && *tmp ? tmp : "/tmp") + "/acp_com_link_XXXXXX";
  if (!mkdtemp(folder.data())) return 1;
  const std::string link = folder + "/libacp_com.so";
  if (symlink(ACP_COM_LIBRARY, link.c_str()) != 0) return 1;
  unsetenv("ACP_COM_CLASSES");

  g_refuse = true;
  void* com = dlopen(link.c_str(), RTLD_NOW | RTLD_GLOBAL);
  g_refuse = false;
  Check(com != nullptr, "libacp_com.so opens through the link");
  Check(g_refused == 1, "its load asked for its real path, which was refused");
  auto initialize = com ? Find<HRESULT (*)(void*)>(com, "CoInitialize") : nullptr;
  auto uninitialize = com ? Find<void (*)()>(com, "CoUninitialize") : nullptr;
  auto create = com ? Find<HRESULT (*)(REFCLSID, IUnknown*, DWORD, REFIID, void**)>(com, "CoCreateInstance") : nullptr;
  if (initialize && uninitialize && create && initialize(nullptr) == S_OK) {
    const IID unknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
    void* p = nullptr;
    HRESULT hr = create(AdbComInterfaces::CLSID_AdbManager, nullptr, CLSCTX_INPROC_SERVER, unknown, &p);
    if (p) static_cast<IUnknown*>(p)->Release();
    Check(hr == S_OK, "the table in the library's real folder serves the database");
    uninitialize();
  } else {
    Check(false, "COM starts on this thread");
  }
  unlink(link.c_str());
  rmdir(folder.c_str());
  if (g_failures == 0) std::puts("a refused realpath at load is tried again");
  return g_failures == 0 ? 0 : 1;
}
