// EO services of the engine stand-in: function lookup by name over real shared
// libraries, run class, EO status channel, message-buffer marks, name conversion,
// and the one ordered trace they and the sibling doubles record into while
// recording is on.
#include "platform/engine/eo_services.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/engine/recording.h"

namespace {

bool EnvironmentSaysRecord() {
  const char* e = std::getenv("ACP_STANDIN_RECORD");
  return e != nullptr && std::strcmp(e, "1") == 0;
}

// Orders pairs of names held as text, and finds them by views of the text
// without making a key.
struct NamesLess {
  using is_transparent = void;
  using View = std::pair<std::string_view, std::string_view>;
  static View Of(const std::pair<std::string, std::string>& p) { return {p.first, p.second}; }
  static View Of(const View& p) { return p; }
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    return Of(a) < Of(b);
  }
};

std::string OwnFolder();
std::string DefaultLibraryPath(const std::string& own);
bool SameFolder(const std::string& a, const std::string& b);

struct EoState {
  std::mutex lock;
  // Read without the lock on every call: whether anything is recorded at all.
  std::atomic<bool> recording{EnvironmentSaysRecord()};
  std::atomic<int64_t> lookups{0};
  std::vector<vxeo::TraceEntry> trace;
  int64_t dropped = 0;  // entries that could not be made since the trace was last emptied
  int64_t runClass = 0;
  int64_t nextMark = 1;
  std::string libraryPath;  // empty: the default
  // Worked out when the library loads, so that no lookup makes it: the folder this
  // library was loaded from, and the default folder of the lookups.
  const std::string ownFolder = OwnFolder();
  const std::string defaultPath = DefaultLibraryPath(ownFolder);
  const bool defaultIsOwn = SameFolder(defaultPath, ownFolder);
  // Whether the folder in use is this library's own, where the sibling libraries built
  // with it lie under the names the build gave them.
  bool pathIsOwn = defaultIsOwn;
  // Files opened so far, by path: one reference kept for the life of the process,
  // as the engine keeps a library loaded once it was found. The number is the
  // library handle handed out.
  std::map<std::string, std::pair<void*, int64_t>, std::less<>> opened;
  // The files the last vxeo_forget_libraries took from `opened`, still referenced
  // until the next one, so that opening them again finds them loaded.
  std::map<std::string, std::pair<void*, int64_t>, std::less<>> forgotten;
  // Functions a test hid: looked up as if their library did not export them.
  std::set<std::pair<std::string, std::string>, NamesLess> hidden;
};

EoState& State() {
  static EoState* s = new EoState;  // never destroyed: libraries may record at exit
  return *s;
}

// Made at load, so that the environment is read then.
[[maybe_unused]] const EoState& gLoaded = State();

bool Recording() { return State().recording.load(std::memory_order_relaxed); }

// Every read of the trace goes through this, under the lock: a check must never
// pass on a trace that was not kept, nor on one that a switch-off emptied between
// the question and the read, nor on one that misses a call.
void RequireWholeTrace(const EoState& s) {
  if (!Recording())
    throw std::logic_error(
        "engine stand-in: recording is off, so no trace of the EO services and sibling libraries was kept; "
        "call vxeo_reset() or vxeo_set_recording(1) first, or run with ACP_STANDIN_RECORD=1");
  if (s.dropped != 0)
    throw std::logic_error("engine stand-in: " + std::to_string(s.dropped) +
                           " trace entries could not be made (memory ran out while recording), so the trace misses "
                           "calls; empty it (vxeo::TraceClear() or vxeo_reset()) before the calls a check reads");
}

// Empties the trace (callers hold the lock).
void EmptyTrace(EoState& s) {
  std::vector<vxeo::TraceEntry>().swap(s.trace);  // gives the memory back too
  s.dropped = 0;
}

// A folder as an absolute path: a relative one is taken from the working folder of
// the moment (when the library loads, the one the loader resolved a relative path
// against). "" when it is relative and the working folder cannot be read: no folder.
std::string Absolute(const std::string& folder) {
  if (!folder.empty() && folder[0] == '/') return folder;
  char cwd[PATH_MAX];
  if (getcwd(cwd, sizeof cwd) == nullptr || cwd[0] != '/') return std::string();
  if (folder.empty() || folder == ".") return cwd;
  return std::string(cwd) + "/" + (folder.compare(0, 2, "./") == 0 ? folder.substr(2) : folder);
}

// The folder this library was loaded from, fixed when it loads as an absolute path,
// so that a relative path the loader was given (LD_LIBRARY_PATH=lib) or a path
// without a folder never follows a later change of the working folder ("" when it
// cannot be made absolute).
std::string OwnFolder() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&DMS_FINDCFUN), &info) != 0 && info.dli_fname != nullptr) {
    std::string self = info.dli_fname;
    std::size_t slash = self.rfind('/');
    if (slash == 0) return "/";
    if (slash != std::string::npos) return Absolute(self.substr(0, slash));
  }
  return Absolute(".");
}

// The sibling libraries' folder: VXSTORE_LIBRARY_PATH, fixed when the library loads
// as an absolute path (a relative one never follows a later change of the working
// folder; "" when it cannot be made absolute), else this library's own.
std::string DefaultLibraryPath(const std::string& own) {
  if (const char* env = std::getenv("VXSTORE_LIBRARY_PATH"); env != nullptr && *env != '\0')
    return Absolute(env);
  return own;
}

// Whether two paths name one folder, however each is spelled ("" names none).
bool SameFolder(const std::string& a, const std::string& b) {
  if (a.empty() || b.empty()) return false;
  if (a == b) return true;
  struct stat sa{}, sb{};
  return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

const std::string& CurrentPath(const EoState& s) {
  return s.libraryPath.empty() ? s.defaultPath : s.libraryPath;
}

// The characters of a blank-padded argument up to its first NUL, without the
// trailing blanks (length clamped at 0); a view of the caller's text.
std::string_view Trimmed(const char* text, int64_t length) {
  if (text == nullptr || length <= 0) return {};
  std::string_view s(text, static_cast<std::size_t>(length));
  s = s.substr(0, s.find('\0'));
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// A text terminated in a buffer of the caller's; false when it does not fit.
template <std::size_t N>
bool Terminated(char (&out)[N], std::initializer_list<std::string_view> parts) {
  std::size_t at = 0;
  for (std::string_view part : parts) {
    if (part.size() >= N - at) return false;
    std::memcpy(out + at, part.data(), part.size());
    at += part.size();
  }
  out[at] = '\0';
  return true;
}

// The characters of a blank-padded argument, as passed (length clamped at 0).
std::string Chars(const char* text, int64_t length) {
  if (text == nullptr || length <= 0) return std::string();
  return std::string(text, static_cast<std::size_t>(length));
}

// The sibling libraries built with this library, each as the name it is looked up by
// and the file the build names it ("vxsync=libvxsync.so,vxmodel=libvxmodel.so,...",
// platform/engine/siblings): in this library's own folder, a project that gives its
// libraries a postfix (a Debug build's libvxsyncd.so) has them found all the same.
// Any other library, and every library of a folder named by the user, is
// lib<name>.so. The list is read when this library is compiled; a lookup makes no
// text of its own.
#ifndef VXSTORE_SIBLING_FILES
#define VXSTORE_SIBLING_FILES ""
#endif
struct BuiltFile {
  std::string_view name;
  std::string_view file;
};

constexpr std::size_t BuiltFileCount(std::string_view files) {
  return files.empty() ? 0 : static_cast<std::size_t>(std::count(files.begin(), files.end(), ',')) + 1;
}

template <std::size_t N>
constexpr std::array<BuiltFile, N> BuiltFiles(std::string_view files) {
  std::array<BuiltFile, N> built{};
  for (BuiltFile& b : built) {
    const std::size_t end = std::min(files.find(','), files.size());
    const std::string_view entry = files.substr(0, end);
    const std::size_t equals = std::min(entry.find('='), entry.size());
    b = {entry.substr(0, equals), entry.substr(std::min(equals + 1, entry.size()))};
    files.remove_prefix(end < files.size() ? end + 1 : end);
  }
  return built;
}

constexpr auto kBuiltFiles = BuiltFiles<BuiltFileCount(VXSTORE_SIBLING_FILES)>(VXSTORE_SIBLING_FILES);

std::string_view BuiltFileOf(std::string_view library) {
  for (const BuiltFile& b : kBuiltFiles)
    if (b.name == library && !b.file.empty()) return b.file;
  return {};
}

bool SafeLibraryName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

int64_t Val(const int64_t* p) { return p != nullptr ? *p : 0; }

// A character argument as passed: its characters and their given length.
struct CharArg {
  const char* text;
  int64_t length;
};

// Records a call of this library while recording is on.
void Record(const char* function, std::initializer_list<int64_t> ints, std::initializer_list<CharArg> texts = {}) {
  vxeo::TraceRecord("vxstore", function, [&](vxeo::TraceEntry& e) {
    e.ints = ints;
    for (const CharArg& t : texts) e.texts.push_back(Chars(t.text, t.length));
  });
}

}  // namespace

extern "C" {

// Trace: texts {library, function}; ints {libraryLength, functionLength,
// libraryHandle out, 1 when an address was found else 0}.
//
// The lookup makes no allocation of its own but the one that keeps a library
// opened for the first time: a program's lookups never raise. When that
// allocation is refused the lookup could not be made: libraryHandle -1. A path or
// name longer than the buffers below names no file or function there can be: not
// found.
void DMS_FINDCFUN(const char* library, const char* function, int64_t* libraryHandle,
                  int64_t* address, int64_t libraryLength, int64_t functionLength) {
  EoState& s = State();
  s.lookups.fetch_add(1, std::memory_order_relaxed);
  const std::string_view lib = Trimmed(library, libraryLength);
  const std::string_view fun = Trimmed(function, functionLength);
  int64_t handle = 0;
  bool couldNotLook = false;
  void* found = nullptr;
  char path[PATH_MAX];
  char name[1024];
  bool look = SafeLibraryName(lib) && !fun.empty() && Terminated(name, {fun});
  if (look) {
    std::lock_guard<std::mutex> g(s.lock);
    const std::string_view built = s.pathIsOwn ? BuiltFileOf(lib) : std::string_view();
    look = !CurrentPath(s).empty() && s.hidden.find(NamesLess::View{lib, fun}) == s.hidden.end() &&
           (built.empty() ? Terminated(path, {CurrentPath(s), "/lib", lib, ".so"})
                          : Terminated(path, {CurrentPath(s), "/", built}));
  }
  // Opened anew on every call; a second reference to a file already held is
  // given back at once so that each file stays loaded exactly once.
  if (void* h = look ? dlopen(path, RTLD_NOW | RTLD_LOCAL) : nullptr; h != nullptr) {
    std::lock_guard<std::mutex> g(s.lock);
    auto it = s.opened.find(std::string_view(path));
    if (it == s.opened.end()) {
      try {
        int64_t number = static_cast<int64_t>(s.opened.size()) + 1;
        it = s.opened.emplace(path, std::make_pair(h, number)).first;
      } catch (const std::exception&) {  // memory ran out: the library is not kept
        dlclose(h);
        h = nullptr;
        couldNotLook = true;
      }
    } else if (it->second.first == h) {
      dlclose(h);
    } else {
      // The same path now names another file: keep the new one.
      it->second.first = h;
    }
    if (h != nullptr) {
      handle = it->second.second;
      dlerror();
      found = dlsym(it->second.first, name);
    }
  }
  const int64_t answered = couldNotLook ? -1 : found != nullptr ? handle : 0;
  if (libraryHandle != nullptr) *libraryHandle = answered;
  if (address != nullptr) *address = reinterpret_cast<int64_t>(found);
  Record("DMS_FINDCFUN", {libraryLength, functionLength, answered, found != nullptr ? 1 : 0},
         {{library, libraryLength}, {function, functionLength}});
}

// Trace: ints {answer}.
int64_t DMS_INQ_IRNCLS(void) {
  int64_t rc;
  {
    EoState& s = State();
    std::lock_guard<std::mutex> g(s.lock);
    rc = s.runClass;
  }
  Record("DMS_INQ_IRNCLS", {rc});
  return rc;
}

// Trace: texts {name, containerName, text} (each its given character length);
// ints {type, nameLength, state, containerNameLength, textLength, continued,
// nameChars, containerNameChars, textChars}.
void DMS_EOSTATUS(const int64_t* type, const char* name, const int64_t* nameLength,
                  const int64_t* state, const char* containerName,
                  const int64_t* containerNameLength, const char* text, const int64_t* textLength,
                  const int64_t* continued, int64_t nameChars, int64_t containerNameChars,
                  int64_t textChars) {
  Record("DMS_EOSTATUS",
         {Val(type), Val(nameLength), Val(state), Val(containerNameLength), Val(textLength),
          Val(continued), nameChars, containerNameChars, textChars},
         {{name, nameChars}, {containerName, containerNameChars}, {text, textChars}});
}

// Trace: texts {name, containerName}; ints {type, nameLength, state,
// containerNameLength, lineCount, linePosition, continued, nameChars,
// containerNameChars}.
void DMS_EOSTATUSML(const int64_t* type, const char* name, const int64_t* nameLength,
                    const int64_t* state, const char* containerName,
                    const int64_t* containerNameLength, const int64_t* lineCount,
                    const int64_t* linePosition, const int64_t* continued, int64_t nameChars,
                    int64_t containerNameChars) {
  Record("DMS_EOSTATUSML",
         {Val(type), Val(nameLength), Val(state), Val(containerNameLength), Val(lineCount),
          Val(linePosition), Val(continued), nameChars, containerNameChars},
         {{name, nameChars}, {containerName, containerNameChars}});
}

// Trace: ints {mark handed out}.
int64_t DMS_MBUFG(void) {
  int64_t mark;
  {
    EoState& s = State();
    std::lock_guard<std::mutex> g(s.lock);
    mark = s.nextMark++;
  }
  Record("DMS_MBUFG", {mark});
  return mark;
}

// Trace: ints {mark}.
void DMS_MBUFR(const int64_t* mark) {
  Record("DMS_MBUFR", {Val(mark)});
}

// Trace: ints {header, type, flag}.
void DMS_MBUFEO(const int64_t* header, const int64_t* type, const int64_t* flag) {
  Record("DMS_MBUFEO", {Val(header), Val(type), Val(flag)});
}

// Trace: ints {nwords, length out, textLength}; arrays {the words the text's length
// covers: at most nwords, never more than the text reads}.
void DMS_INT2CS(const int64_t* nwords, const int64_t* words, int64_t* length, char* text,
                int64_t textLength) {
  int64_t n = Val(nwords);
  if (n < 0) n = 0;
  int64_t last = 0;
  if (text != nullptr && textLength > 0) {
    for (int64_t i = 0; i < textLength; ++i) {
      char c = ' ';
      if (i / 4 < n && words != nullptr) {  // i < 4 * n, without a product that overflows
        uint64_t w = static_cast<uint64_t>(words[i / 4]);
        c = static_cast<char>((w >> (8 * (i % 4))) & 0xFFu);
        if (c == '\0') c = ' ';
      }
      text[i] = c;
      if (c != ' ') last = i + 1;
    }
  }
  if (length != nullptr) *length = last;
  const int64_t covered = textLength > 0 ? std::min(n, textLength / 4 + (textLength % 4 != 0)) : 0;
  vxeo::TraceRecord("vxstore", "DMS_INT2CS", [&](vxeo::TraceEntry& e) {
    e.ints = {Val(nwords), last, textLength};
    e.arrays.emplace_back();
    if (words != nullptr) e.arrays.back().assign(words, words + covered);
  });
}

void vxeo_set_run_class(int64_t runClass) {
  EoState& s = State();
  std::lock_guard<std::mutex> g(s.lock);
  s.runClass = runClass;
}

int64_t vxeo_run_class(void) {
  EoState& s = State();
  std::lock_guard<std::mutex> g(s.lock);
  return s.runClass;
}

int vxeo_set_library_path(const char* folder) {
  std::string path;
  if (folder != nullptr && *folder != '\0') {
    path = Absolute(folder);
    if (path.empty()) return -1;  // relative, and the working folder unknown
  }
  const bool own = !path.empty() && SameFolder(path, State().ownFolder);
  EoState& s = State();
  std::lock_guard<std::mutex> g(s.lock);
  s.libraryPath = std::move(path);
  s.pathIsOwn = s.libraryPath.empty() ? s.defaultIsOwn : own;
  return 0;
}

const char* vxeo_library_path(void) {
  EoState& s = State();
  std::lock_guard<std::mutex> g(s.lock);
  static thread_local std::string answer;
  answer = CurrentPath(s);
  return answer.c_str();
}

void vxeo_forget_libraries(void) {
  // The references of the files forgotten are kept until the next call, so that a
  // lookup opening one again finds it loaded rather than loading it afresh (which
  // a test that forgets at every step would pay each time). Nothing is allocated.
  EoState& s = State();
  std::map<std::string, std::pair<void*, int64_t>, std::less<>> previous;
  {
    std::lock_guard<std::mutex> g(s.lock);
    previous.swap(s.forgotten);
    s.forgotten.swap(s.opened);
  }
  for (auto& [path, entry] : previous) dlclose(entry.first);
}

void vxeo_reset(void) {
  EoState& s = State();
  std::lock_guard<std::mutex> g(s.lock);
  EmptyTrace(s);
  s.recording.store(true);
  s.runClass = 0;
  s.nextMark = 1;
  s.libraryPath.clear();
  s.pathIsOwn = s.defaultIsOwn;
  s.hidden.clear();
}

void vxeo_set_recording(int on) {
  EoState& s = State();
  std::lock_guard<std::mutex> g(s.lock);
  s.recording.store(on != 0);
  if (on == 0) EmptyTrace(s);
}

int vxeo_recording(void) { return Recording() ? 1 : 0; }

int64_t vxeo_recorded_entries(void) {
  EoState& s = State();
  std::lock_guard<std::mutex> g(s.lock);
  return static_cast<int64_t>(s.trace.size());
}

int64_t vxeo_dropped_entries(void) {
  EoState& s = State();
  std::lock_guard<std::mutex> g(s.lock);
  return s.dropped;
}

int64_t vxeo_lookup_count(void) { return State().lookups.load(std::memory_order_relaxed); }

void vxeo_hide_function(const char* library, const char* function) {
  if (library == nullptr || function == nullptr) return;
  EoState& s = State();
  std::lock_guard<std::mutex> g(s.lock);
  s.hidden.emplace(library, function);
}

void vxeo_text_to_words(const char* text, int64_t* words, int64_t nwords) {
  if (words == nullptr || nwords <= 0) return;
  std::size_t n = text != nullptr ? std::strlen(text) : 0;
  for (int64_t k = 0; k < nwords; ++k) {
    uint64_t w = 0;
    for (int b = 0; b < 4; ++b) {
      std::size_t i = static_cast<std::size_t>(4 * k + b);
      unsigned char c = i < n ? static_cast<unsigned char>(text[i]) : ' ';
      w |= static_cast<uint64_t>(c) << (8 * b);
    }
    words[k] = static_cast<int64_t>(w);
  }
}

}  // extern "C"

namespace vxeo {

void RecordingFromEnvironment() {
  if (EnvironmentSaysRecord()) State().recording.store(true);
}

void TraceRecordWith(const char* library, const char* function, void (*fill)(TraceEntry&, const void*),
                     const void* fillArgs) noexcept {
  EoState& s = State();
  std::lock_guard<std::mutex> g(s.lock);
  // Asked again under the lock: recording may have been switched off meanwhile.
  if (!s.recording.load(std::memory_order_relaxed)) return;
  try {
    TraceEntry e;
    e.library = library;
    e.function = function;
    fill(e, fillArgs);
    s.trace.push_back(std::move(e));
  } catch (const std::exception&) {  // memory ran out (std::bad_alloc, std::length_error)
    ++s.dropped;
  }
}

std::vector<TraceEntry> Trace() {
  EoState& s = State();
  std::lock_guard<std::mutex> g(s.lock);
  RequireWholeTrace(s);
  return s.trace;
}

std::vector<TraceEntry> TraceOf(std::string_view function) {
  EoState& s = State();
  std::lock_guard<std::mutex> g(s.lock);
  RequireWholeTrace(s);
  std::vector<TraceEntry> out;
  for (const TraceEntry& e : s.trace)
    if (e.function == function) out.push_back(e);
  return out;
}

std::vector<std::string> TraceNames() {
  EoState& s = State();
  std::lock_guard<std::mutex> g(s.lock);
  RequireWholeTrace(s);
  std::vector<std::string> out;
  out.reserve(s.trace.size());
  for (const TraceEntry& e : s.trace) out.push_back(e.function);
  return out;
}

void TraceClear() {
  EoState& s = State();
  std::lock_guard<std::mutex> g(s.lock);
  s.trace.clear();
  s.dropped = 0;
}

}  // namespace vxeo
