// The class table beside libacp_com.so (acp_com.classes, the same in the build tree
// as in an installed package) serves the database's class to a program that does not
// link the database, and a table that the user names in ACP_COM_CLASSES is read
// before it. Answers 0 when all of it holds and says what failed otherwise.

#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/adb_api/adb_interfaces.h"
#include "platform/com/com.h"

namespace {

int g_failures = 0;

void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "FAILED: %s\n", what);
  ++g_failures;
}

// By the name the class table gives it, its SONAME (ACP_ADB_SONAME, from the build): a
// loaded library answers to that name without a search of the folders (which, under
// the sanitizers, are the sanitizer run-time's, not this program's run path).
bool DatabaseLoaded() {
  void* h = dlopen(ACP_ADB_SONAME, RTLD_LAZY | RTLD_NOLOAD);
  if (h) dlclose(h);
  return h != nullptr;
}

HRESULT CreateManager() {
  void* p = nullptr;
  HRESULT hr = CoCreateInstance(AdbComInterfaces::CLSID_AdbManager, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &p);
  if (p) static_cast<IUnknown*>(p)->Release();
  return hr;
}

}  // namespace

int main() {
  if (DatabaseLoaded()) {
    std::fprintf(stderr, "the database library is linked into this program: nothing to show\n");
    return 1;
  }
  if (CoInitialize(nullptr) != S_OK) return 1;

  // A user's table that names the class shadows the installed one, here with a
  // library that is not there.
  const char* tmp = std::getenv("TMPDIR");
  std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/acp_com_classes_XXXXXX";
  int fd = mkstemp(path.data());
  if (fd < 0) return 1;
  OLECHAR clsid[39];
  StringFromGUID2(AdbComInterfaces::CLSID_AdbManager, clsid, 39);
  std::string line = ComNarrowFromWide(clsid) + " /nonexistent/libacp_adb.so\n";
  bool written = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  close(fd);
  Check(written, "the user's table is written");
  setenv("ACP_COM_CLASSES", path.c_str(), 1);
  long before = ComClassTableLoadCount();
  Check(CreateManager() == REGDB_E_CLASSNOTREG, "the user's table decides for the class it names");
  Check(ComClassTableLoadCount() == before + 1, "the user's table names one library");
  Check(!DatabaseLoaded(), "the installed table is not read for a class the user's table names");
  unsetenv("ACP_COM_CLASSES");
  unlink(path.c_str());

  before = ComClassTableLoadCount();
  Check(CreateManager() == S_OK, "the installed table serves the database's class");
  Check(ComClassTableLoadCount() == before + 1, "the database is loaded once");
  Check(DatabaseLoaded(), "the database is loaded");
  Check(CreateManager() == S_OK, "a second manager");
  Check(ComClassTableLoadCount() == before + 1, "the loaded database serves the class from then on");

  CoUninitialize();
  if (g_failures == 0) std::puts("the installed class table serves the database");
  return g_failures == 0 ? 0 : 1;
}
