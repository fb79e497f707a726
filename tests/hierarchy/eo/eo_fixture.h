// Fixture and builders for the EO synchronization tests: a fresh engine heap, an
// empty trace and script for every test, and the engine's own block, stream and
// message records built word by word.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "hierarchy/hier_layout.h"
#include "hierarchy/kxhier.h"
#include "hierarchy/kxhierupd.h"
#include "platform/engine/eo_services.h"
#include "platform/engine/siblings/sibling_script.h"
#include "tests/hierarchy/eo/internal_symbols.h"

namespace eotest {

// The engine's G (eighth word of its global block) in these tests.
constexpr int64_t kG = 4242;

// Block header layout used by the builders: 64 words; blocks keep their code
// position X = 50 (code at word 54) and name position Y = 56 (name at 56, 57).
constexpr int64_t kHeaderWords = 64;
constexpr int64_t kCodeAt = 54;
constexpr int64_t kNameAt = 56;

// A new zero-filled integer record.
int64_t NewRecord(int64_t words);
// A name of up to 8 characters in words at and at + 1 of a record, as the engine
// keeps names.
void PutName(int64_t record, int64_t at, const char* name);
// A block header of the given type filed in the container under `name`. Streams
// (type 15) keep their name in words 5 and 6; other types at words Y, Y+1.
int64_t AddBlock(int64_t cntr, const char* name, int64_t type);
// The same header, filed nowhere (the engine completes an item with it).
int64_t NewHeader(const char* name, int64_t type);
// How the engine renews a block through its retain word: detached and completed
// again with the same header; detached, its header freed (or kept), completed with
// a new one; or its header freed with no detach and a new one filed on the item.
// kDetached is the first half alone: detached, and not completed (yet).
enum class Renewal { kSameHeader, kFreedNewHeader, kKeptNewHeader, kFreedNoDetach, kDetached };
struct RenewalRow {
  const char* what;
  Renewal renewal;
};
extern const RenewalRow kRenewals[4];
// Renews block `name` of the type in cntr, whose header is `header` (its item
// stays); a new header of a stream takes `dest` as its destination. Answers the header
// that names the item then (0 for kDetached: none).
int64_t Renew(int64_t cntr, const char* name, int64_t type, int64_t header, Renewal renewal, int64_t dest = 0);
// A block header that is filed nowhere.
int64_t LooseHeader();
void SetCode(int64_t header, int64_t code);
// Streams: source and destination blocks, and the word-12 flag.
void SetEnds(int64_t header, int64_t source, int64_t dest);
// Runs op with the events made before it, or (inside) inside the first call op makes
// of the sibling function `function`; the trace is cleared just before op.
void WithEvents(bool inside, const char* function, const std::function<void()>& events,
                const std::function<void()>& op);
// Message record of a block: entries in storage order, each given by its number
// of 80-character lines; word 4 set to G so that all entries count. Returns it.
int64_t SetMessages(int64_t header, const std::vector<int64_t>& lines, int64_t head = 8);
// Appends an entry in front of the stored ones (the newest first), as the engine
// does when a step adds a message.
void AddMessageInFront(int64_t header, int64_t lines);
// The same in the record the header holds, resized: its handle stays.
void AddMessageInPlace(int64_t header, int64_t lines);
// The engine's global objects, as its records hold them: a global-parameters and
// a stream-price record filed in the engine's data blocks, a reaction of a type
// named at words 22 and 23 (not filed), a utility (a type-9 block of the top).
constexpr int64_t kObjectWords = 30;
int64_t NewReaction(const char* name, int64_t type);
struct GlobalObjects {
  int64_t params, price, utility;
};
GlobalObjects FileGlobalObjects(int64_t top);
// Sets a global object's flag word by hand (word 28 of a utility, kind 102; word
// 21 of the others) and tells the vxsync double's EO form what it then holds of the
// object: 1 (added) the object, 3 (not added) unknown, 0 nothing.
void SetFlag(int64_t object, int64_t kind, int64_t flag);
// A utility of the top (type 9) whose one user is a stream of the top in EO state 3
// with the given source, so that marked with action 1 it leaves the EO form (its
// source is not a connected block); its flag set (SetFlag). The utility; the
// stream in *stream.
int64_t UtilityWithStreamUser(int64_t top, const char* name, const char* streamName, int64_t source, int64_t flag,
                              int64_t* stream);
// The blocks that use a reaction, as its list record holds them (6-word entries
// from word 6), the count the reaction states apart.
void SetReactionBlocks(int64_t reaction, const std::vector<int64_t>& blocks, int64_t statedCount);
// Streams S0 and T of the top, both from block X and in the EO form (state 3), so
// that each marked with action 1 leaves the EO form.
struct LeavingStreams {
  int64_t x, s0, t;
};
LeavingStreams TwoLeavingStreams(int64_t top);
// Reaction R1 (type 300, in the EO form) of the top whose users are those streams.
struct ReactionUsers {
  int64_t x, s0, t, reaction;
};
ReactionUsers ReactionWithTwoStreamUsers(int64_t top);
// A sub-container.
int64_t AddCntr(int64_t parent, const char* name);
// Word k of a container's settings record (made on demand).
void SetSetting(int64_t cntr, int64_t k, int64_t value);

inline int64_t Item(int64_t header) { return hier::Get(header, 0); }
inline int64_t State(int64_t header) { return hier::Get(Item(header), hier::item::kEOState); }
inline int64_t Pending(int64_t header) { return hier::Get(Item(header), hier::item::kEOAction); }
inline void SetPending(int64_t header, int64_t a) { hier::Set(Item(header), hier::item::kEOAction, a); }

// What the EO form holds of a block in EO state s: 0 to 2 and 16 nothing, 3 to 6,
// 14 and 15 the block, 7 to 10 and 13 the block excluded; 11, 12 and a state
// outside 0 to 16 are unknown.
vxsib::Standing StandingOf(int64_t s);
// Sets a block's EO state by hand and tells the vxsync double's EO form what it
// then holds of the block (StandingOf).
void SetState(int64_t header, int64_t s);
// Tells the vxsync double's EO form what it holds of every block of the types the
// EO update takes that a container tree files (cntr 0: the top), from the EO
// states they read: after kxHier_ResetSync, say. (A reset also marks the global
// objects not added: a test that has them added again forgets the form first,
// vxsib::ForgetForm.)
void TellFormFromStates(int64_t cntr = 0);
// kxBlkHdr_MarkAction, telling the vxsync double's EO form that a block marked
// with action 6 or 8 is not held (the engine marks so a block the EO form lost).
int64_t MarkAction(int64_t header, int64_t action, int64_t update);
// Every request that did not fit the vxsync double's EO form, reported as a test
// failure, and forgotten.
void ExpectNoMisfits();
// Every word of a record, looked up afresh.
inline std::vector<int64_t> Words(int64_t record) {
  std::vector<int64_t> w;
  for (int64_t k = 0; k < hier::Len(record); ++k) w.push_back(hier::Get(record, k));
  return w;
}

// The trace entries of one function, and how many there are.
std::vector<vxeo::TraceEntry> Calls(const char* function);
size_t CountOf(const char* function);

// Every test ends asserting that no request did not fit the EO form the vxsync
// double keeps (vxsib::Misfits), as does every Fresh() within a test.
// A fresh heap and engine stand-in, nothing scripted, no EO form kept, an empty
// trace, the synchronization on in both modes.
void FreshEngine();

class EoTest : public ::testing::Test {
 protected:
  void SetUp() override { Fresh(); }
  void TearDown() override;
  // A fresh heap and engine stand-in, nothing scripted, an empty trace, an empty
  // EO form (the misfits of what came before reported).
  void Fresh();
  int64_t top = 0;
};

}  // namespace eotest
