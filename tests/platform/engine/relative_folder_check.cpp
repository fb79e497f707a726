// libvxstore.so loaded by a relative path (as LD_LIBRARY_PATH=lib gives the loader),
// and with a relative VXSTORE_LIBRARY_PATH: the sibling libraries' folder is the
// absolute folder meant when the library loaded, also after the working folder
// changes; a relative VXSTORE_LIBRARY_PATH that cannot be made absolute (the working
// folder removed) is no folder, where nothing is found, until one is set. A program
// that does not link the library, so that it loads it itself; each way in a process
// of its own. Answers 0 when all of it holds.

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace {

std::string Real(const std::string& path) {
  char* r = realpath(path.c_str(), nullptr);
  std::string out = r ? r : "";
  free(r);
  return out;
}

std::string FolderOf(const std::string& path) { return path.substr(0, path.rfind('/')); }
std::string NameOf(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// Loads the library from `from` by the relative path `relative`, leaves for the
// root folder and compares the folder the library answers with `want`.
int Check(const char* what, const std::string& from, const std::string& relative, const std::string& want) {
  if (chdir(from.c_str()) != 0) return 1;
  void* lib = dlopen(relative.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    std::fprintf(stderr, "%s: %s\n", what, dlerror());
    return 1;
  }
  auto folder = reinterpret_cast<const char* (*)()>(dlsym(lib, "vxeo_library_path"));
  if (folder == nullptr || chdir("/") != 0) return 1;
  std::string got = folder();
  if (got.empty() || got[0] != '/' || Real(got) != Real(want)) {
    std::fprintf(stderr, "FAILED: %s: the folder is \"%s\", not \"%s\"\n", what, got.c_str(), want.c_str());
    return 1;
  }
  return 0;
}

// Loads the library by its absolute path with the working folder removed and a
// relative VXSTORE_LIBRARY_PATH: no folder, no lookup found, until the library's own
// folder is set.
int CheckRefused(const std::string& library, const std::string& folder) {
  char scratch[] = "/tmp/acp-relative-folder-XXXXXX";
  if (mkdtemp(scratch) == nullptr || chdir(scratch) != 0 || rmdir(scratch) != 0) return 1;
  setenv("VXSTORE_LIBRARY_PATH", NameOf(folder).c_str(), 1);
  void* lib = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    std::fprintf(stderr, "no working folder: %s\n", dlerror());
    return 1;
  }
  auto path = reinterpret_cast<const char* (*)()>(dlsym(lib, "vxeo_library_path"));
  auto setPath = reinterpret_cast<int (*)(const char*)>(dlsym(lib, "vxeo_set_library_path"));
  auto find = reinterpret_cast<void (*)(const char*, const char*, int64_t*, int64_t*, int64_t, int64_t)>(
      dlsym(lib, "DMS_FINDCFUN"));
  if (path == nullptr || setPath == nullptr || find == nullptr) return 1;
  auto found = [&] {
    int64_t handle = -2, address = -2;
    find("vxsync", "smeo_updateblocks", &handle, &address, 6, 17);
    return handle > 0 && address != 0 ? 1 : handle == 0 && address == 0 ? 0 : -1;
  };
  int failures = 0;
  if (std::string(path()) != "" || found() != 0) {
    std::fprintf(stderr, "FAILED: no working folder: the folder is \"%s\", the lookup %d\n", path(), found());
    ++failures;
  }
  if (setPath(folder.c_str()) != 0 || Real(path()) != Real(folder) || found() != 1) {
    std::fprintf(stderr, "FAILED: no working folder: the library's folder set, the lookup %d\n", found());
    ++failures;
  }
  return failures;
}

template <class F>
int InChild(F f) {
  pid_t pid = fork();
  if (pid == 0) _exit(f());
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return 1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main() {
  const std::string library = ACP_VXSTORE_LIBRARY;
  const std::string folder = FolderOf(library);
  const std::string parent = FolderOf(folder);
  const std::string relative = NameOf(folder) + "/" + NameOf(library);
  unsetenv("VXSTORE_LIBRARY_PATH");
  int failures = InChild([&] { return Check("a relative load path", parent, relative, folder); });
  failures += InChild([&] { return Check("a path in the working folder", folder, "./" + NameOf(library), folder); });
  failures += InChild([&] {
    setenv("VXSTORE_LIBRARY_PATH", NameOf(folder).c_str(), 1);
    return Check("a relative VXSTORE_LIBRARY_PATH", parent, relative, folder);
  });
  failures += InChild([&] { return CheckRefused(library, folder); });
  return failures == 0 ? 0 : 1;
}
