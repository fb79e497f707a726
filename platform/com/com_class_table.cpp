// The class tables: where CoCreateInstance finds the in-process server of a class
// that no library loaded so far has registered, as COM finds a server through its
// class registry.
//
// Order. The in-process registry (CoRegisterClassObject) is asked first: a library
// already loaded that registered the class wins and no table is read. Only on a miss
// are the tables read, in this order:
//   1. the file that the environment variable ACP_COM_CLASSES names, when it is set
//      and not empty: a user's own servers;
//   2. acp_com.classes in the real folder of libacp_com.so itself (symbolic links
//      resolved, found when the library loads): the installed package's servers.
//      The build tree holds the same file beside its libraries. A build that gives
//      its libraries a postfix names the table after the library as built
//      (acp_comd.classes beside libacp_comd.so).
// The first line of the first table that names the class decides, so a user's table
// shadows the installed one; a class that no table names answers REGDB_E_CLASSNOTREG.
//
// Format. Plain text, one class a line:
//     {6864483F-B4C1-4633-B223-887806A85624}  libacp_adb.so
// the CLSID in registry text form (braces, hexadecimal digits of either case), one or
// more blanks (spaces or tabs), then the library's file name: the rest of the line
// without the blanks (and a carriage return) around it, so a name may hold blanks
// inside. A name that does not start with '/' is taken relative to the real folder of
// the table (the folder of the table file once symbolic links are resolved, as the
// dynamic loader takes $ORIGIN), never from a search path, so that a table moves with
// its libraries and a link to a table still finds them. A UTF-8 byte-order mark at the
// start of a table is skipped. Empty lines and lines whose first non-blank character
// is '#' are comments. Any other line that is not of this form (no CLSID, a malformed
// CLSID, no blank after it, no name, a NUL byte, more than 4096 bytes not counting the
// carriage return of a CR LF line end) is skipped. A table is read only when it is a
// regular file; a missing file, a folder, a device or a pipe counts as no table.
//
// Loading. The library a line names is loaded with dlopen(RTLD_NOW) and registers its
// classes as it loads (a static initializer calling CoRegisterClassObject); then the
// registry is asked again. A library that loads is loaded once per process and stays
// loaded; when the registry still has no factory for the class, the library's
// class-object entry is asked, when it exports one (COM_SERVER_GET_CLASS_OBJECT in
// com.h, as an in-process server hands out its class objects): so a class whose
// registration failed at load (for lack of memory among others) is still served. A
// class that neither serves answers REGDB_E_CLASSNOTREG from then on without loading
// the library again. A library that does not load (missing, not a library, a symbol it
// needs not found) leaves nothing behind and is tried again the next time its class is
// asked for.
//
// No lock of ours is held while a library loads: the dynamic loader holds its own lock
// while it runs a library's load-time code, and that code may create classes (and so
// load more libraries) on the loading thread while other threads ask for classes. On
// threads of its own that it waits for, it may create only classes that need no load:
// classes registered already, or served by a library kept as loaded (below). A worker
// that asks for a class that a table names for a library not kept (one not loaded yet,
// the loading library itself, or one opened inside that load) calls dlopen, which waits
// for the loader's lock; the loading thread holds that lock until its load-time code
// returns, which waits for the worker, so the process hangs. A library is kept as
// loaded (with its entry) once the dlopen that loaded it has returned, outside any
// other load of this thread, so its load-time code is done; a request for a class of a
// library kept so asks the registry and the entry and nothing else, and answers at once
// whatever other loads are running. A request for a library not kept yet opens it: the
// loader orders the loads itself, so a thread that asks for a class whose library
// another thread is loading waits in dlopen until that load is done and then finds the
// class registered; a library's load-time code runs once however many threads ask.
//
// A load may re-enter the tables: a library's load-time code may ask for a class that
// the same library serves (its own, before it registered it, or through another
// library whose load-time code asks back). Each thread notes the libraries it is
// loading; a request on that thread for one of them answers at once that the class is
// not registered yet, and a library opened inside another load of the same thread (it
// may be that load's dependency, its load-time code still running) is not kept: the
// next request outside opens it again, which the loader answers at once.
//
// A short lock guards only the libraries kept, bounded by the libraries the tables
// name: nothing grows with the calls. An exception that leaves a library's load-time
// code ends the program with a message that names the library, as an exception
// leaving a static initializer does: the loader is left in the middle of a load and
// cannot be used again. Running out of memory while a table is read answers as a
// class that no table names; nothing is kept, and the next request reads the tables
// again. The folder of libacp_com.so is kept once its real path is known: when it
// cannot be resolved (for lack of memory among others), the table beside the path the
// library was loaded by serves that request, and the next one tries again.

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "platform/com/com_internal.h"
#include "platform/thread_cancel.h"

namespace {

constexpr char kUserTableVariable[] = "ACP_COM_CLASSES";
// Named after this library as the build names it (platform/com/CMakeLists.txt).
#ifndef ACP_COM_CLASS_TABLE
#define ACP_COM_CLASS_TABLE "acp_com.classes"
#endif
constexpr char kInstalledTableName[] = ACP_COM_CLASS_TABLE;
constexpr size_t kMaxLineBytes = 4096;  // a carriage return before the newline not counted
constexpr size_t kClsidChars = 38;      // "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}"
constexpr char kByteOrderMark[] = "\xEF\xBB\xBF";

// A library loaded through a table, kept once its load is done.
struct Server {
  std::string library;
  ComServerGetClassObjectFn entry;  // null when the library exports none
};

struct Loader {
  std::mutex lock;             // held only to read or add a server, never across dlopen
  std::vector<Server> loaded;  // each library once
};

// Never destroyed, as the class registry: lookups may run while the process shuts
// down. Made in place, so that its first use cannot fail for lack of memory.
Loader& TheLoader() noexcept {
  alignas(Loader) static unsigned char storage[sizeof(Loader)];
  static Loader* l = new (storage) Loader();
  return *l;
}

// A library this thread is loading: one frame on the stack of each dlopen of ours
// running on it, the innermost first.
struct LoadFrame {
  const std::string* library;
  LoadFrame* outer;
};
thread_local LoadFrame* t_loading = nullptr;

bool LoadingOnThisThread(const std::string& library) {
  for (const LoadFrame* f = t_loading; f; f = f->outer)
    if (*f->library == library) return true;
  return false;
}

std::atomic<long> g_loadCalls{0};

std::string FolderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

struct FreeDeleter {
  void operator()(char* p) const { std::free(p); }
};

// The path with every symbolic link resolved; empty when it cannot be resolved
// (a missing file among others).
std::string RealPath(const char* path) {
  std::unique_ptr<char, FreeDeleter> real(realpath(path, nullptr));
  return real ? std::string(real.get()) : std::string();
}

// acp_com.classes beside this library, as an absolute path when the library's own
// path can be resolved, which is then kept; beside the path the library was loaded by
// when it cannot be resolved, which is tried again the next time. Empty when the
// library cannot be located.
std::string InstalledTable() {
  static std::atomic<const std::string*> kept{nullptr};  // never freed once kept
  if (const std::string* table = kept.load(std::memory_order_acquire)) return *table;
  Dl_info info{};
  if (!dladdr(reinterpret_cast<void*>(&TheLoader), &info) || !info.dli_fname || !*info.dli_fname) {
    return std::string();
  }
  std::string real = RealPath(info.dli_fname);
  if (real.empty()) return FolderOf(info.dli_fname) + "/" + kInstalledTableName;
  auto* table = new std::string(FolderOf(real) + "/" + kInstalledTableName);
  const std::string* before = nullptr;
  if (!kept.compare_exchange_strong(before, table, std::memory_order_acq_rel)) {
    delete table;  // another thread kept the same path first
    return *before;
  }
  return *table;
}

// Found when the library loads: a relative path that the loader was given would
// otherwise follow the working folder.
struct LocateAtLoad {
  LocateAtLoad() {
    try {
      InstalledTable();
    } catch (...) {
      acp_thread::PassCancellation();
    }
  }
} g_locateAtLoad;

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// The library that one line (without its newline) names for clsid; false for a line
// that names another class, a comment and a malformed line.
bool LineNames(const std::string& line, REFCLSID clsid, std::string* library) {
  size_t k = 0;
  while (k < line.size() && IsBlank(line[k])) ++k;
  if (line.size() - k < kClsidChars + 1) return false;  // the CLSID and a blank at least
  OLECHAR text[kClsidChars + 1];
  for (size_t i = 0; i < kClsidChars; ++i) text[i] = static_cast<unsigned char>(line[k + i]);
  text[kClsidChars] = 0;
  CLSID named;
  if (CLSIDFromString(text, &named) != S_OK || !IsBlank(line[k + kClsidChars])) return false;
  if (named != clsid) return false;
  size_t begin = k + kClsidChars, end = line.size();
  while (begin < end && IsBlank(line[begin])) ++begin;
  while (end > begin && IsBlank(line[end - 1])) --end;
  if (begin == end) return false;
  library->assign(line, begin, end - begin);
  return true;
}

// A file descriptor closed when it goes out of scope, so that a cancellation of the
// thread in read() lets it go too. close() is a cancellation point, and one that a
// pending cancellation ends never closes: Close() holds the thread's cancellation off
// around it (the next cancellation point ends the thread instead), so that the
// descriptor is always closed, also from the destructor, where no unwind may start.
// It gives the descriptor up before it closes it, so that it is never closed twice.
struct OpenFile {
  explicit OpenFile(int f) : fd(f) {}
  int fd;
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile() { Close(); }
  void Close() {
    if (fd < 0) return;
    acp_thread::HoldCancellation hold;
    close(std::exchange(fd, -1));
  }
};

std::atomic<void (*)()> g_tableOpened{nullptr};

// The library that the first line of the table at given names for clsid, resolved
// against the table's real folder; false when no line names it or the table is not a
// regular file that can be read to its end.
bool FindInTable(const char* given, REFCLSID clsid, std::string* library) {
  const std::string path = RealPath(given);
  if (path.empty()) return false;
  // Not blocking: a pipe is refused below rather than waited on.
  OpenFile file(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  const int fd = file.fd;
  if (fd < 0) return false;
  if (void (*opened)() = g_tableOpened.load(std::memory_order_acquire)) opened();
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  std::string line;
  bool skip = false;  // the line being read is malformed
  bool first = true;  // the first bytes of the table, which may be a byte-order mark
  bool found = false, failed = false;
  char buf[4096];
  while (!found) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failed = true;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n && !found; ++i) {
      char c = buf[i];
      if (c == '\n') {
        found = !skip && LineNames(line, clsid, library);
        line.clear();
        skip = false;
        first = false;
      } else if (c == '\0' || line.size() > kMaxLineBytes || (line.size() == kMaxLineBytes && c != '\r')) {
        // Past the limit; one more byte is kept when it may be the carriage return of
        // a CR LF line end, and the byte after it is past the limit unless the newline.
        skip = true;
        line.clear();
        first = false;
      } else if (!skip) {
        line.push_back(c);
        if (first && line.size() == sizeof kByteOrderMark - 1) {
          if (line == kByteOrderMark) line.clear();
          first = false;
        }
      }
    }
  }
  file.Close();
  if (!found && !failed && !skip) found = LineNames(line, clsid, library);  // a last line without newline
  if (found && (*library)[0] != '/') *library = FolderOf(path) + "/" + *library;
  return found;
}

// The library that the tables name for clsid; false when none names it.
bool NamedInTables(REFCLSID clsid, std::string* library) {
  const char* user = std::getenv(kUserTableVariable);
  if (user && *user && FindInTable(user, clsid, library)) return true;
  const std::string installed = InstalledTable();
  return !installed.empty() && FindInTable(installed.c_str(), clsid, library);
}

// The entry of the library when it is kept as loaded; false when it is not.
bool KeptServer(Loader& l, const std::string& library, ComServerGetClassObjectFn* entry) {
  std::lock_guard<std::mutex> g(l.lock);
  for (const Server& s : l.loaded) {
    if (s.library == library) {
      *entry = s.entry;
      return true;
    }
  }
  return false;
}

// Threads that asked at once may each have loaded it: kept once.
void Keep(Loader& l, const std::string& library, ComServerGetClassObjectFn entry) {
  std::lock_guard<std::mutex> g(l.lock);
  for (const Server& s : l.loaded)
    if (s.library == library) return;
  l.loaded.push_back(Server{library, entry});
}

[[noreturn]] void ServerThrew(const char* library) noexcept {
  const char* what = "an exception";
  try {
    throw;
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  std::fprintf(stderr, "acp_com: the class server %s threw while it loaded (%s); ending the program\n", library,
               what);
  std::fflush(stderr);
  std::abort();
}

// dlopen is declared not to throw, yet a library's load-time code may throw through
// it: called through a pointer that the compiler cannot see through, so that the
// handler below is kept.
void* (*volatile g_dlopen)(const char*, int) = dlopen;

// Loads the library; null when it does not load. Holds no lock of ours; the library
// is noted as loading on this thread while dlopen runs.
void* OpenServer(const std::string& library) noexcept {
  g_loadCalls.fetch_add(1, std::memory_order_relaxed);
  LoadFrame frame{&library, t_loading};
  t_loading = &frame;
  void* handle = nullptr;
  try {
    handle = g_dlopen(library.c_str(), RTLD_NOW);
  } catch (...) {
    // Thrown by the library's load-time code through the loader, which is left in the
    // middle of the load holding its lock: nothing can load or look up a symbol again.
    // (glibc ends the unwind of a cancellation in that code at the loader's own
    // frames: it never comes here, and the loader is left in the same state.)
    ServerThrew(library.c_str());
  }
  t_loading = frame.outer;
  return handle;
}

}  // namespace

namespace com_detail {

ComServerGetClassObjectFn LoadClassServer(REFCLSID clsid) {
  Loader& l = TheLoader();
  std::string library;
  ComServerGetClassObjectFn entry = nullptr;
  try {
    if (!NamedInTables(clsid, &library)) return nullptr;
    if (KeptServer(l, library, &entry)) return entry;  // its load is done
  } catch (const std::bad_alloc&) {
    return nullptr;  // no memory for a name: as if no table named the class
  }
  // Asked again by this thread's own load of it: still running, nothing registered yet.
  if (LoadingOnThisThread(library)) return nullptr;
  void* handle = OpenServer(library);
  if (!handle) return nullptr;
  entry = reinterpret_cast<ComServerGetClassObjectFn>(dlsym(handle, COM_SERVER_GET_CLASS_OBJECT));
  if (t_loading) return entry;  // inside another load of this thread: its own may not be done
  try {
    Keep(l, library, entry);
  } catch (const std::bad_alloc&) {
    // Not kept: the next request opens it again, which the loader answers at once.
  }
  return entry;
}

}  // namespace com_detail

extern "C" long ComClassTableLoadCount(void) { return g_loadCalls.load(std::memory_order_relaxed); }

extern "C" void ComSetClassTableOpenedHook(void (*hook)(void)) { g_tableOpened.store(hook, std::memory_order_release); }
