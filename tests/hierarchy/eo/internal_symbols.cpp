/*
 * Resolves functions hidden inside the loaded libacp by reading the library's own file from disk.
 * Load finds that file through dladdr on an exported function and reads it whole. It then maps the
 * name of each function symbol with a nonzero value, in every SHT_SYMTAB section, to that value,
 * and keeps the load base beside them. InternalSymbol builds this table once, as a function-local
 * static, and answers base plus value; any failure prints a message and aborts.
 */
#include "tests/hierarchy/eo/internal_symbols.h"

#include <dlfcn.h>
#include <elf.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <vector>

#include "hierarchy/kxhierupd.h"

namespace eotest {
namespace {

struct Library {
  std::map<std::string, uintptr_t> symbols;
  uintptr_t base = 0;
};

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "internal symbol lookup: %s\n", what.c_str());
  std::abort();
}

Library Load() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&kxBlkHdr_MarkAction), &info) == 0 || info.dli_fname == nullptr)
    Fail("libacp not found");
  // Read whole, in one call: a character at a time, the library's file (tens of
  // megabytes under the sanitizers) took seconds, paid by every process of the tests.
  std::ifstream file(info.dli_fname, std::ios::binary | std::ios::ate);
  // Opening with ios::ate leaves the read position at the end, so tellg gives the file size; a
  // failed open yields -1, which aborts.
  const std::streamoff size = file ? static_cast<std::streamoff>(file.tellg()) : -1;
  if (size < 0) Fail("cannot read " + std::string(info.dli_fname));
  std::vector<char> bytes(static_cast<std::size_t>(size));
  if (!file.seekg(0) || !file.read(bytes.data(), size)) Fail("cannot read " + std::string(info.dli_fname));
  if (bytes.size() < sizeof(Elf64_Ehdr)) Fail("short file");
  Elf64_Ehdr eh;
  std::memcpy(&eh, bytes.data(), sizeof eh);
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64)
    Fail("not a 64-bit ELF file");
  auto section = [&](std::size_t i) {
    Elf64_Shdr sh;
    std::memcpy(&sh, bytes.data() + eh.e_shoff + i * eh.e_shentsize, sizeof sh);
    return sh;
  };
  Library lib;
  lib.base = reinterpret_cast<uintptr_t>(info.dli_fbase);
  for (std::size_t i = 0; i < eh.e_shnum; ++i) {
    Elf64_Shdr sh = section(i);
    if (sh.sh_type != SHT_SYMTAB) continue;
    Elf64_Shdr strtab = section(sh.sh_link);
    for (std::size_t k = 0; k < sh.sh_size / sizeof(Elf64_Sym); ++k) {
      Elf64_Sym sym;
      std::memcpy(&sym, bytes.data() + sh.sh_offset + k * sizeof sym, sizeof sym);
      // Undefined symbols (value 0) and non-function symbols are skipped; a repeated name keeps
      // the last value seen.
      if (sym.st_value == 0 || ELF64_ST_TYPE(sym.st_info) != STT_FUNC) continue;
      lib.symbols[bytes.data() + strtab.sh_offset + sym.st_name] = sym.st_value;
    }
  }
  if (lib.symbols.empty()) Fail("no symbol table (stripped library)");
  return lib;
}

}  // namespace

void* InternalSymbol(const std::string& name) {
  static const Library lib = Load();
  auto it = lib.symbols.find(name);
  if (it == lib.symbols.end()) Fail("missing " + name);
  // Symbol values in a shared object are offsets from its load base, so adding dli_fbase gives the
  // run-time address.
  return reinterpret_cast<void*>(lib.base + it->second);
}

}  // namespace eotest
