// A library of its own that depends on none of the project's: its objects are set
// up before theirs and destroyed after them, at the program's end.
#pragma once

namespace acptest {

// Calls `call` when this library's objects are destroyed, and prints `passed` when it
// answers true; a false answer ends the program with status 1.
__attribute__((visibility("default"))) void CallWhenTheProgramEnds(bool (*call)(), const char* passed);

}  // namespace acptest
