// The engine's EO services of libvxstore.so: function lookup by library and name,
// the run class, the EO status channel, the message-buffer marks, the message
// buffer's EO query and the heap-words-to-text conversion; and the test controls
// of this stand-in: one ordered trace of the calls made to these services and to
// the sibling engine libraries, the run class a test sets, and the folder where
// libraries are looked up by name.
//
// Every DMS_* argument is passed by reference, integers as 64-bit words; every
// character argument is its characters, blank-padded to a length that is passed
// by value after all explicit arguments (no terminator).
//
// Recording. The trace is the one record this stand-in keeps of what it was asked
// (the status channel's entries, the message-buffer marks and queries, the lookups,
// the name conversions, and every call of the sibling doubles, the event callback
// among them). It is a test facility and off in a program that does not ask for
// it: nothing is recorded, nothing of the calls is kept, and the services and the
// doubles answer as they always do (scripted answers and hooks included). It is
// switched on by
//   - vxeo_reset(), as every test's set-up calls it;
//   - vxeo_set_recording(1);
//   - the environment variable ACP_STANDIN_RECORD=1, read when the library loads
//     and again at every vxs_reset() (vxeo_reset() switches recording on in any
//     case): a program being debugged records without being rebuilt. The object
//     database's stand-in reads the same variable.
// While on, every call adds one entry holding its arguments (about 270 bytes,
// more for long lists and texts) and the trace is kept until vxeo_reset(),
// vxeo::TraceClear() or vxeo_set_recording(0); a manual EO update of a container
// of 20 blocks that adds them all makes 205 entries (about 60 KB) and takes about
// 1.3 to 1.5 times as long as without (bench/eo_update_bench.cpp, run with
// --benchmark_filter=Recording, measures both). Reading the trace while
// recording is off throws std::logic_error: a check can never pass on a trace
// that was never kept.
// Recording never raises into a call: an entry that cannot be made or kept
// (memory ran out) is dropped and counted, and the call goes on as it would
// without recording. Reading the trace then throws std::logic_error too, until it
// is emptied: a check never passes on a trace with a call missing.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "platform/engine/vxstore.h"

#ifdef __cplusplus
extern "C" {
#endif

// Finds `function` of the sibling library `library` ("vxsync", "vxmodel", ...).
// The library is looked up by name at every call: <library path>/lib<name>.so is
// opened and the symbol searched, nothing is remembered between calls (in the
// folder of libvxstore.so itself, however the path names it, a sibling library
// built here is opened by the file name the build gave it: libvxsyncd.so where a
// project gives its Debug libraries the postfix d; any other folder, one named by
// VXSTORE_LIBRARY_PATH or vxeo_set_library_path, is searched for lib<name>.so
// whatever the build's names). A library
// that cannot be found or opened, a function it does not export, or a library
// name other than letters, digits and underscores gives libraryHandle 0 and
// address 0. libraryHandle is a small positive number naming the path the
// library was opened by (<library path>/lib<name>.so), not the file: one file
// reached under two paths (a symbolic link) is loaded once but has two handles,
// and a path that comes to name another file keeps its handle.
// A lookup answers three ways: found (address non-zero, libraryHandle above 0),
// missing (both 0) and could not look: when memory runs out keeping a library
// opened for the first time, address is 0 and libraryHandle -1, which says
// nothing of whether the function exists; a later lookup tries again. A lookup
// never raises. Once a library is kept, looking its functions up allocates
// nothing.
VXS_API void DMS_FINDCFUN(const char* library, const char* function, int64_t* libraryHandle,
                          int64_t* address, int64_t libraryLength, int64_t functionLength);

// The engine's run class (vxeo_set_run_class; 0 at start and after vxeo_reset).
VXS_API int64_t DMS_INQ_IRNCLS(void);

// One EO status entry: item type, item name (nameChars characters) with its length
// without padding, EO state, container name and its length, message and its length,
// continued (1 when continuation entries follow), then the three character lengths.
VXS_API void DMS_EOSTATUS(const int64_t* type, const char* name, const int64_t* nameLength,
                          const int64_t* state, const char* containerName,
                          const int64_t* containerNameLength, const char* text,
                          const int64_t* textLength, const int64_t* continued, int64_t nameChars,
                          int64_t containerNameChars, int64_t textChars);

// One continuation entry: the block fields as for DMS_EOSTATUS, then one message
// entry as its number of 80-character lines and the heap position of its text.
VXS_API void DMS_EOSTATUSML(const int64_t* type, const char* name, const int64_t* nameLength,
                            const int64_t* state, const char* containerName,
                            const int64_t* containerNameLength, const int64_t* lineCount,
                            const int64_t* linePosition, const int64_t* continued,
                            int64_t nameChars, int64_t containerNameChars);

// A mark of the engine's message buffer (1, 2, 3 ... since the last reset), and
// giving a mark back.
VXS_API int64_t DMS_MBUFG(void);
VXS_API void DMS_MBUFR(const int64_t* mark);

// The message buffer's EO query of one block.
VXS_API void DMS_MBUFEO(const int64_t* header, const int64_t* type, const int64_t* flag);

// A name held in nwords heap words, four characters to a word (the word's low four
// bytes, first character lowest), turned into text: text receives the characters,
// blank-padded (NUL bytes read as blanks) to textLength; length receives the number
// of characters up to the last non-blank one (at most textLength).
VXS_API void DMS_INT2CS(const int64_t* nwords, const int64_t* words, int64_t* length, char* text,
                        int64_t textLength);

// ---- test controls ------------------------------------------------------------

// Sets the answer of DMS_INQ_IRNCLS.
VXS_API void vxeo_set_run_class(int64_t runClass);
// The answer DMS_INQ_IRNCLS gives, read without recording a call (the test doubles
// read it so).
VXS_API int64_t vxeo_run_class(void);

// Folder searched by DMS_FINDCFUN. At start: the environment variable
// VXSTORE_LIBRARY_PATH when set, else the folder of libvxstore.so itself (where the
// build puts every library), made absolute when the library loads. A folder given
// here is made absolute at the call, a relative one against the working folder of
// the moment, so that no later change of the working folder moves it (nor makes a
// library kept by the path answer for another folder). A null or empty folder
// restores the default. Answers 0; -1 for a relative folder when the working folder
// cannot be read (it was removed, say), the folder in use left as it was. A relative
// VXSTORE_LIBRARY_PATH that cannot be made absolute when the library loads is no
// folder: vxeo_library_path answers "" and every lookup answers missing until a
// folder is set here.
VXS_API int vxeo_set_library_path(const char* folder);
// The folder in use, absolute ("" for none); the text stays valid until the next call
// that changes it.
VXS_API const char* vxeo_library_path(void);

// Hides one function of a sibling library: DMS_FINDCFUN answers address 0 for it
// (and records the lookup) as if the library did not export it, while the
// library's other functions are found as before. Until vxeo_reset.
VXS_API void vxeo_hide_function(const char* library, const char* function);

// Forgets every library the lookups kept, as a process starts without any: the
// next lookup of each opens it again and makes the allocation that keeping it
// takes. For tests of a process's first lookups. The references are given back at
// the next call, so the functions found before may be gone after that one (their
// library unloaded): none of them is called after it. Allocates nothing.
VXS_API void vxeo_forget_libraries(void);

// Empties the trace and switches recording on, sets the run class to 0, restarts
// the message-buffer marks, restores the default library folder and shows every
// hidden function again. Does not touch the heap (vxs_reset).
VXS_API void vxeo_reset(void);

// Switches recording on (non-zero) or off; switching it off drops the trace.
VXS_API void vxeo_set_recording(int on);
// 1 while recording is on, else 0.
VXS_API int vxeo_recording(void);
// Entries held across every record this stand-in keeps of its calls (the trace);
// 0 while recording is off.
VXS_API int64_t vxeo_recorded_entries(void);
// Entries dropped since the trace was last emptied (vxeo_reset, vxeo::TraceClear,
// switching recording off) because memory ran out while they were made or kept.
VXS_API int64_t vxeo_dropped_entries(void);
// DMS_FINDCFUN calls since the library loaded: a counter, kept whether recording
// is on or not (a benchmark counts lookups with it without recording).
VXS_API int64_t vxeo_lookup_count(void);

// Four characters to a word, as DMS_INT2CS reads them: writes ceil(n/4) words
// (at most nwords) holding the first n characters of text, blank-padded.
VXS_API void vxeo_text_to_words(const char* text, int64_t* words, int64_t nwords);

#ifdef __cplusplus
}  // extern "C"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vxeo {

// One call, as recorded: integer arguments (by value or read through their
// pointers) in `ints`, in the order of the argument list, hidden character lengths
// last; character arguments exactly as passed (their full given length, blanks
// included) in `texts`; arrays (block-header lists and the like) in `arrays`.
// The services of this library record (library "vxstore"):
//   DMS_FINDCFUN    texts {library, function}; ints {libraryLength, functionLength,
//                   libraryHandle out (-1: could not look), 1 when an address was found else 0}
//   DMS_INQ_IRNCLS  ints {answer}
//   DMS_EOSTATUS    texts {name, containerName, text}; ints {type, nameLength, state,
//                   containerNameLength, textLength, continued, nameChars,
//                   containerNameChars, textChars}
//   DMS_EOSTATUSML  texts {name, containerName}; ints {type, nameLength, state,
//                   containerNameLength, lineCount, linePosition, continued,
//                   nameChars, containerNameChars}
//   DMS_MBUFG       ints {mark handed out};  DMS_MBUFR ints {mark}
//   DMS_MBUFEO      ints {header, type, flag}
//   DMS_INT2CS      ints {nwords, length out, textLength}; arrays {the words the text covers}
// The sibling doubles record under their own library name; their layouts are
// written beside each of them (platform/engine/siblings).
struct TraceEntry {
  std::string library;   // "vxstore", "vxsync", "vxmodel", "vxunits", "vxtwin", "vxsolve"
  std::string function;  // "DMS_EOSTATUS", "smeo_editblocks", ...
  std::vector<int64_t> ints;
  std::vector<std::string> texts;
  std::vector<std::vector<int64_t>> arrays;
};

// Appends one entry for a call of `function` of `library` while recording is on;
// `fill(entry)` writes the call's arguments into it, so that nothing is built while
// recording is off. The sibling libraries' test doubles record through this too,
// so that there is one order across all of them. Memory that runs out while the
// entry is made or kept drops it and counts it (vxeo_dropped_entries): the call
// that records is never raised into, and `fill` may allocate freely.
template <class Fill>
void TraceRecord(const char* library, const char* function, const Fill& fill) noexcept;
// TraceRecord's work, for any fill: `fill(entry, fillArgs)`.
VXS_API void TraceRecordWith(const char* library, const char* function,
                             void (*fill)(TraceEntry& entry, const void* fillArgs),
                             const void* fillArgs) noexcept;
// A copy of the trace, in call order. Throws std::logic_error while recording is
// off, or when an entry was dropped since the trace was last emptied, as do
// TraceOf and TraceNames.
VXS_API std::vector<TraceEntry> Trace();
// The entries of one function, in call order.
VXS_API std::vector<TraceEntry> TraceOf(std::string_view function);
// The function names in call order (handy for order checks).
VXS_API std::vector<std::string> TraceNames();
// Empties the trace and forgets the entries dropped; recording stays as it is.
VXS_API void TraceClear();

template <class Fill>
void TraceRecord(const char* library, const char* function, const Fill& fill) noexcept {
  if (vxeo_recording() == 0) return;
  TraceRecordWith(
      library, function, [](TraceEntry& entry, const void* f) { (*static_cast<const Fill*>(f))(entry); }, &fill);
}

}  // namespace vxeo
#endif
