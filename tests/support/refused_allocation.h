// Every allocation of the process as a failure source for a test that must see the
// first calls of a fresh process: the n-th `operator new` made on the arming thread,
// counted from the arming, throws std::bad_alloc (a nothrow form answers null),
// whatever library asks. Other threads allocate as usual.
//
// Linking this file replaces the process's global operator new and delete; a program
// that links it must not link the library-only source (alloc_failures.h).
#pragma once

#include <cstddef>

namespace acptest {

// The n-th allocation on this thread from now on is refused.
void RefuseAllocation(long n);

// Stops refusing; whether the refusal struck.
bool StopRefusing();

// Counts the allocations of at least fromBytes bytes made on this thread from now
// on, refusing none; StopCounting answers their number. For growth by a count: the
// blocks a container takes as it grows are large, a call's own texts are not.
void CountAllocations(std::size_t fromBytes = 0);
long StopCounting();

}  // namespace acptest
