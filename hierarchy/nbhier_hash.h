// Slot tables and name hashes: the two records every container owns in the
// engine's integer heap. A slot table holds one slot per filed item and chains
// the slots of each item type in filing order; a name hash maps (type, name) to a
// slot. Both grow on demand. Internal to the library.
//
// Handles and slot indices are 64-bit; -1 means none. Every heap word is read
// through the accessor of hier_layout.h, so nothing here holds a position across
// an allocation.
#pragma once

#include <cstdint>

// ---- slot table ----------------------------------------------------------------
// New table of 20 free slots; its handle, or 0 when the heap yields none (or no
// memory can be had to note it as the library's: *noNote is then set).
int64_t nbSlot_Create(bool* noNote = nullptr);
bool nbSlot_IsFull(int64_t table);
// Doubles the capacity (callers grow only a full table); same handle. Raises
// std::bad_alloc, with the table as it was, when no memory can be had.
int64_t nbSlot_Grow(int64_t table);
// The slot now holding the item, or -1 when no slot is free or the type is not
// one a table can file (-1 and 1 to 37).
int64_t nbSlot_Insert(int64_t table, int64_t item, int64_t type);
// 0, or 1 when the slot is not below the capacity (or holds nothing).
int64_t nbSlot_Remove(int64_t table, int64_t slot);
// The item in a slot and its type; 0 and type 0 for a free or out-of-range slot.
int64_t nbSlot_Get(int64_t table, int64_t slot, int64_t* type);
// One type's chain in filing order; type 0: every used slot in index order.
int64_t nbSlot_First(int64_t table, int64_t type);
int64_t nbSlot_Next(int64_t table, int64_t slot, int64_t type);
// The other way along one type's chain (type 0 is no chain: -1): its last slot,
// and the slot before one holding the type; -1 when none.
int64_t nbSlot_Last(int64_t table, int64_t type);
int64_t nbSlot_Prev(int64_t table, int64_t slot, int64_t type);
// Told by nbSlot_Remove of each used slot about to be emptied, while the slot
// still holds its record and its chain links, so that the walks standing on it can
// step off it before it may be filled again. One observer; null for none.
using nbSlot_RemoveObserver = void (*)(int64_t table, int64_t slot);
void nbSlot_Observe(nbSlot_RemoveObserver observer);

// ---- name hash -----------------------------------------------------------------
uint32_t nbHash_Key(const char* name, int64_t type);
uint32_t nbHash_NextPrime(uint32_t n);
// A new hash over a slot table; 0 when the heap yields any of its records, or no
// memory can be had to note one as the library's (*noNote is then set); none is
// then left allocated.
int64_t nbHash_Create(int64_t size, int64_t table, bool* noNote = nullptr);
int64_t nbHash_Find(int64_t hash, const char* name, int64_t type);
// Makes room in the pool for one more entry (doubling it when full), so that the
// next insert allocates nothing. Raises std::bad_alloc, with nothing changed, when
// no memory can be had.
void nbHash_Reserve(int64_t hash);
// Enters the name for the slot, making room first as nbHash_Reserve does (and
// raising as it does).
int64_t nbHash_Insert(int64_t hash, const char* name, int64_t type, int64_t slot);
int64_t nbHash_Remove(int64_t hash, const char* name, int64_t type);
int64_t nbHash_Grow(int64_t hash);
void nbHash_Clear(int64_t hash);
void nbHash_Free(int64_t hash);
