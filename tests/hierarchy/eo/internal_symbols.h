// Reaches functions that libacp keeps to itself (hidden, so not in its dynamic
// symbol table) through the library file's full symbol table, so that tests can
// call the real ones inside the loaded library.
#pragma once

#include <string>

namespace eotest {

// Address of the named symbol in the loaded libacp; aborts the test program when
// it cannot be found.
void* InternalSymbol(const std::string& name);

template <typename Fn>
Fn Internal(const char* name) {
  return reinterpret_cast<Fn>(InternalSymbol(name));
}

}  // namespace eotest
