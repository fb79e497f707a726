// Global objects in the EO form (reactions, the stream price, utilities and the
// global parameters, kept by the engine outside the hierarchy) and the
// custom-model global data blocks of each container.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>
#include <unordered_set>
#include <utility>

#include "api/fortran/af_internal.h"
#include "hierarchy/eo/eo_internal.h"
#include "hierarchy/eo/eo_structural.h"
#include "hierarchy/kxhier.h"
#include "hierarchy/kxhierupd.h"

namespace hier_eo {
namespace {

constexpr int64_t kReaction = 100;
constexpr int64_t kStreamPrice = 101;
constexpr int64_t kUtility = 102;
constexpr int64_t kGlobalParams = 103;

constexpr int64_t kReactionChainWord = 196;  // of the engine's global record
constexpr int64_t kStreamPriceWord = 184;    // of the engine's global record
constexpr int64_t kGlobalParamsWord = 95;    // of the global-parameters record
constexpr int64_t kUtilityType = 9;          // utilities: type-9 items of the top

// EO flag word of each kind: 0 not in the EO form, 1 added, 3 not added.
constexpr int64_t kFlagWord = 21;
constexpr int64_t kUtilityFlagWord = 28;

// Reaction words.
constexpr int64_t kReactionType = 13;
constexpr int64_t kReactionBlockCount = 17;
constexpr int64_t kReactionBlockList = 18;
constexpr int64_t kReactionEntryFirst = 6;  // entries of 6 words from word 6
constexpr int64_t kReactionEntryWords = 6;
// Utility words.
constexpr int64_t kUtilityBlockList = 27;
constexpr int64_t kUtilityEntryFirst = 2;  // entry size in word 0, entries from word 2

// The longest reaction chain walked: a chain that loops ends where it meets
// itself, and no chain is walked past this many links.
constexpr std::size_t kMaxChain = 1 << 20;

int64_t FlagWord(int64_t kind) { return kind == kUtility ? kUtilityFlagWord : kFlagWord; }

// The flag of an object; -1 when the handle names no record long enough to hold it.
int64_t Flag(int64_t object, int64_t kind) {
  int64_t w = FlagWord(kind);
  return hier::Has(object, w + 1) ? hier::Get(object, w) : -1;
}
void SetFlag(int64_t object, int64_t kind, int64_t value) {
  int64_t w = FlagWord(kind);
  if (hier::Has(object, w + 1)) hier::Set(object, w, value);
}

int64_t WordOf(int64_t record, int64_t k) { return hier::HasWords(record, k, 1) ? hier::Get(record, k) : 0; }

int64_t GlobalParams() { return WordOf(VXS_PARAM_RECORD, kGlobalParamsWord); }
int64_t StreamPrice() { return WordOf(VXS_GLOBAL_RECORD, kStreamPriceWord); }

// The reactions in chain order.
std::vector<int64_t> Reactions() {
  std::vector<int64_t> chain;
  std::unordered_set<int64_t> seen;
  for (int64_t r = WordOf(VXS_GLOBAL_RECORD, kReactionChainWord);
       r > 0 && hier::Has(r, 1) && chain.size() < kMaxChain && seen.insert(r).second; r = hier::Get(r, 0))
    chain.push_back(r);
  return chain;
}

bool EOCapable(int64_t reaction) {
  int64_t type = WordOf(reaction, kReactionType);
  return type == 2 || type == 3 || type == 300 || type == 400;
}

// The utilities: block headers of the top container's type-9 items, in walk
// order, each noted with its item as the walk finds it (HeldBlock), as
// HeadersOf walks them.
std::vector<hier::HeldBlock> Utilities() {
  const int64_t top = Top();
  struct Walk {
    int64_t cntr;
    HierIter* iter = nullptr;
    ~Walk() { kxHier_EndNext(cntr, &iter); }
  } walk{top};
  BeginWalk(top, kUtilityType, &walk.iter);
  std::vector<hier::HeldBlock> out;
  int64_t item = 0, type = 0;
  while (walk.iter != nullptr && nbHier_NextItem(top, &item, &type, &walk.iter) != 0)
    if (const int64_t header = hier::HeaderOf(item); header != 0) out.emplace_back(header, item);
  return out;
}

// The header to read a block noted before calls out through, for a read or a
// write that does nothing through a header that names no record: the header to
// act through (HeaderToActOn), freed() answering whether the engine freed the
// header noted, held; while the store relinked nothing, the header noted, freed
// or not (one freed, held, names no record until the hold ends), without asking.
template <typename Freed>
int64_t HeaderToReadThrough(const hier::HeldBlock& block, Freed freed) {
  return block.Unrelinked() ? block.Header() : HeaderToActOn(block, freed());
}

// Where a global object's list of the blocks that use it lies: `count` entries of
// `step` words from word `first` of the list record, the first word of each a block
// header. The record's words are found once, as the list is read: read its entries
// before anything allocates, frees or calls out.
struct UserList {
  const int64_t* words = nullptr;
  int64_t first = 0, step = 1, count = 0;
  int64_t Header(int64_t i) const { return words[first + i * step]; }
  // The first entry that names the header, read in place; -1 for none.
  int64_t Find(int64_t header) const {
    const int64_t end = first + count * step;
    for (int64_t w = first; w < end; w += step)
      if (words[w] == header) return (w - first) / step;
    return -1;
  }
};

// Finds the users of a walk, one after the other, in the list as it reads when
// each one's turn comes, in place: nothing is allocated. The engine keeps the list
// packed, so that a user taken out, or a block put in front, moves every later
// entry by one: each user is looked for where the user found before it stood,
// moved on by their distance in the walk, first in the direction the list runs and
// then in the other, each time at that entry and up to two entries either side of
// it, and only then through the whole list. The direction turns once a user is
// found just where the other direction puts it; a user found through the whole
// list sets it from where that user stands from the one before, the shorter way
// round the list (a list rotated runs on forwards past its end). A list that did
// not change costs one read a user; one shifted by one (again and again),
// reversed, rotated, or with neighbours swapped a few reads a user. A user the list
// no longer names costs a read of the whole list, as does one that stands further
// than two entries from both places the walk looks at first (after a list was
// sorted anew or shuffled, say: a walk over such a list reads it once for each
// user). The entries read are counted, all walks together.
class UserSearch {
 public:
  UserSearch() = default;
  UserSearch(const UserSearch&) = delete;
  UserSearch& operator=(const UserSearch&) = delete;
  // A walk's reads join the count as it ends (walks on other threads may end
  // meanwhile).
  ~UserSearch() { entriesRead_.fetch_add(read_, std::memory_order_relaxed); }
  // The entries every search ended so far read.
  static uint64_t EntriesRead() { return entriesRead_.load(std::memory_order_relaxed); }
  // Whether the list names the walk's i-th user, the header; i goes up from one
  // call to the next. The walk's first user stood at entry 0.
  bool Names(const UserList& users, int64_t header, int64_t i) {
    // Where the direction puts it first: a list that did not change reads that
    // entry only.
    if (const int64_t at = at_ + way_ * (i - last_); at >= 0 && at < users.count) {
      ++read_;
      if (users.Header(at) == header) return Found(at, i, way_);
    }
    return Looks(users, header, i);
  }

 private:
  // Beside where the direction puts it, where the other puts it and beside that
  // (an entry read already is not read again), then through the whole list.
  bool Looks(const UserList& users, int64_t header, int64_t i) {
    const int64_t distance = i - last_;
    const int64_t ahead = at_ + way_ * distance, back = at_ - way_ * distance;
    uint64_t read = 0;
    const auto names = [&](int64_t k, bool again) {
      if (k < 0 || k >= users.count || (again && k >= ahead - 2 && k <= ahead + 2)) return false;
      ++read;
      return users.Header(k) == header;
    };
    int64_t found = -1, way = way_;
    if (names(ahead - 1, false)) {
      found = ahead - 1;
    } else if (names(ahead + 1, false)) {
      found = ahead + 1;
    } else if (names(ahead - 2, false)) {
      found = ahead - 2;
    } else if (names(ahead + 2, false)) {
      found = ahead + 2;
    } else if (names(back, true)) {
      found = back;
    } else {
      for (const int64_t k : {back - 1, back + 1, back - 2, back + 2})
        if (names(k, true)) {
          found = k;
          break;
        }
    }
    // Just where the other direction puts it, the next user after the last (beside
    // it, so that looking beside where this direction puts it may find it first).
    if (found >= 0 && found == back) way = -way_;
    read_ += read;
    if (found >= 0) return Found(found, i, way);
    const int64_t k = users.Find(header);
    read_ += static_cast<uint64_t>(k >= 0 ? k + 1 : users.count);
    if (k < 0) return false;
    int64_t step = k - at_;
    if (2 * step > users.count) step -= users.count;
    if (-2 * step > users.count) step += users.count;
    return Found(k, i, step >= 0 ? 1 : -1);
  }
  bool Found(int64_t at, int64_t i, int64_t way) {
    way_ = way;
    at_ = at;
    last_ = i;
    return true;
  }
  int64_t at_ = 0;    // where the last user found stood
  int64_t last_ = 0;  // its place in the walk
  int64_t way_ = 1;   // the direction the list runs: 1 in the walk's order, -1 reversed
  uint64_t read_ = 0;  // the entries this walk's searches read
  static inline constinit std::atomic<uint64_t> entriesRead_{0};
};

// A reaction's: its stated count, never more than its list record holds.
UserList ReactionUsers(int64_t reaction) {
  if (!hier::Has(reaction, kReactionBlockList + 1)) return {};
  const hier::View words(reaction);
  const int64_t list = words[kReactionBlockList], stated = words[kReactionBlockCount];
  const int64_t room = (hier::Len(list) - kReactionEntryFirst) / kReactionEntryWords;
  if (room <= 0 || stated <= 0) return {};
  return {&ib0[hier::Pos(list)], kReactionEntryFirst, kReactionEntryWords, std::min(stated, room)};
}

// A utility's; an entry size of 0 or less means none.
UserList UtilityUsers(int64_t utility) {
  const int64_t list = WordOf(utility, kUtilityBlockList);
  const int64_t length = hier::Len(list);
  if (length <= 0) return {};
  const int64_t* words = &ib0[hier::Pos(list)];
  const int64_t size = words[0];
  if (size <= 0) return {};
  return {words, kUtilityEntryFirst, size, std::max<int64_t>((length - kUtilityEntryFirst) / size, 0)};
}

// The global objects whose addition to the EO form is out, on whatever thread each
// was made, the newest call first (on one thread, the innermost). A removal of one
// that goes out while its addition is out (kxGlb_delete, from inside the sibling
// function or from a thread it starts) is noted beside it: the addition's answer,
// which the removal overtook, is then neither written nor posted, and the object
// reads as its removal left it (0, not in the EO form), so that the next manual
// update adds it again while the engine still has it. A utility, a block header of
// the top, is known by its item too (utilities: the objects' blocks, noted before
// the call, which outlive it; null for other kinds): a removal by the header the
// engine renewed it with meanwhile is its removal. The index of the objects, and
// the room for that of the items, are made before the call, so that noting
// allocates nothing; the items' index is filled only once a removal arrives.
class AdditionOut : public InFlightNode {
 public:
  AdditionOut(int64_t kind, const std::vector<int64_t>& objects,
              const std::vector<hier::HeldBlock>* utilities = nullptr)
      : kind_(kind), utilities_(utilities), removed_(objects.size(), 0) {
    index_.reserve(objects.size());
    for (std::size_t i = 0; i < objects.size(); ++i) index_.emplace_back(objects[i], i);
    std::sort(index_.begin(), index_.end());
    if (utilities != nullptr) items_.reserve(utilities->size());
    additions_.Enter(*this);
  }
  ~AdditionOut() { additions_.Leave(*this); }
  // The removal of the object, of the kind, went out: in every addition out that
  // carries it.
  static void NoteRemoved(int64_t object, int64_t kind) {
    additions_.Each([object, kind](AdditionOut& a) {
      if (a.kind_ != kind) return;
      for (auto at = Find(a.index_, object); at != a.index_.end() && at->first == object; ++at)
        a.removed_[at->second] = 1;
      if (a.utilities_ == nullptr) return;
      a.IndexItems();
      const int64_t item = ItemOf(object);
      for (auto at = Find(a.items_, item); item != 0 && at != a.items_.end() && at->first == item; ++at)
        if ((*a.utilities_)[at->second].ItemSame()) a.removed_[at->second] = 1;
    });
  }
  // True when the i-th object's removal went out during the call.
  bool Removed(std::size_t i) const { return removed_[i] != 0; }

 private:
  using Index = std::vector<std::pair<int64_t, std::size_t>>;  // (object or item, i), sorted
  static Index::iterator Find(Index& index, int64_t key) {
    return std::lower_bound(index.begin(), index.end(), std::pair<int64_t, std::size_t>(key, 0));
  }
  // The utilities' items as they were noted, into the room made for them.
  void IndexItems() {
    if (itemsIndexed_) return;
    itemsIndexed_ = true;
    for (std::size_t i = 0; i < utilities_->size(); ++i)
      if ((*utilities_)[i].Named()) items_.emplace_back((*utilities_)[i].Item(), i);
    std::sort(items_.begin(), items_.end());
  }
  int64_t kind_;
  const std::vector<hier::HeldBlock>* utilities_;
  Index index_, items_;
  bool itemsIndexed_ = false;
  std::vector<uint8_t> removed_;
  static inline constinit InFlight<AdditionOut> additions_{};
};

// The top's structural mark, taken by the global objects' additions as the first
// of them goes out (StructuralMarkTaken): a mark made while any of them is out
// stands; one given back when the first does not return.
class TopMarkTaken {
 public:
  TopMarkTaken(int64_t top, const hier::HeldContainer& held) : top_(top), held_(held) {}
  // Just before each addition's call.
  void Going() {
    if (!taken_ && held_.Live()) taken_.emplace(top_, held_);
  }
  // After each addition's call returned.
  void Returned() {
    if (taken_) taken_->Sent();
  }

 private:
  int64_t top_;
  const hier::HeldContainer& held_;
  std::optional<StructuralMarkTaken> taken_;
};

// Adds one of the single objects (global parameters, stream price) when it is
// not in the EO form, and its removal is not under way (an update let in by the
// removal's calls out leaves it to the removal). The object is held for the call, so
// that no record made meanwhile takes its handle: one the engine freed meanwhile
// names no record, and kxGlb_EOStatus writes and posts nothing for it; one whose
// removal went out meanwhile stands as the removal left it.
void AddSingle(int64_t frame, int64_t object, int64_t kind, const char* function, TopMarkTaken& mark) {
  if (object == 0 || Flag(object, kind) != 0 || RemovalUnderWay::OfObject(object, kind)) return;
  int32_t result = 0;
  const hier::HeapHold held(object);
  const AdditionOut out(kind, {object});
  mark.Going();
  CallSibling<smeo_addobject_fn>("vxsync", function, frame, object, &result);
  mark.Returned();
  if (!out.Removed(0)) kxGlb_EOStatus(kind, object, 1, result == 0 ? 1 : 0);
}

// Calls a list function of the sibling over 32-bit handles; the results.
std::vector<int32_t> AddList(int64_t frame, const std::vector<int64_t>& objects, const char* function,
                             TopMarkTaken& mark) {
  std::vector<int32_t> list(objects.begin(), objects.end());
  std::vector<int32_t> results(list.size(), 0);
  mark.Going();
  CallSibling<smeo_blocks_fn>("vxsync", function, frame, list.data(), results.data(),
                              static_cast<int32_t>(list.size()));
  mark.Returned();
  return results;
}

// Calls act(header, after) for each block a global object lists, in list order.
// Acting on one may call out (a stream leaves the EO form), and the call may
// remove blocks, renew them, empty or delete their containers, free headers or
// change the list, which is the engine's (it writes a renewed block's new header
// into its entry): the users are noted first by their items, their headers held,
// and each is acted on at its turn through the header that names its item then
// (HeaderToActOn: when none does, the header noted, unless the engine freed it),
// while the object's list, read again in place (UserSearch), still names that
// header. after() answers the header to act through after a call out of the act
// (0: none). A block that left the store is still acted on by its header: its mark
// does nothing. Nothing is allocated once the first act began, so that a refused
// allocation never stops the walk between two acts (a removal made again would
// act on the first ones twice).
template <typename ListOf, typename Act>
void ForEachUser(ListOf listOf, Act act) {
  std::vector<int64_t> first;
  {
    // Read in place (the room made for the headers moves no heap record).
    const UserList users = listOf();
    first.resize(static_cast<std::size_t>(users.count));
    for (int64_t i = 0; i < users.count; ++i) first[static_cast<std::size_t>(i)] = users.Header(i);
  }
  const std::vector<hier::HeldBlock> blocks(first.begin(), first.end());
  const hier::HeapHolds held(first);
  UserSearch search;
  for (std::size_t i = 0; i < first.size(); ++i) {
    const int64_t header = HeaderToActOn(blocks[i], held.Freed(i));
    if (header == 0) continue;
    if (i > 0 && !search.Names(listOf(), header, static_cast<int64_t>(i))) continue;
    if (header == first[i]) {
      act(header, [&] { return HeaderToActOn(blocks[i], held.Freed(i)); });
      continue;
    }
    // A new header (the engine renewed the block) is held for the act, as the noted
    // ones are; nothing is allocated.
    const hier::HeapHold acted(header);
    act(header, [&] {
      const int64_t now = blocks[i].HeaderNow();
      return now != 0 ? now : acted.Freed() ? 0 : header;
    });
  }
}

// Marks a utility's users, the utility noted as it was (utility) and its header
// held (freed() answers whether the engine freed it): its list is read at each
// user's turn through the header to act through on it then (HeaderToReadThrough:
// its block may be renewed by a call out of a mark), none once no header is.
template <typename Freed>
void MarkUsers(const hier::HeldBlock& utility, Freed freed) {
  ForEachUser([&] { return UtilityUsers(HeaderToReadThrough(utility, freed)); },
              [](int64_t header, auto) { kxBlkHdr_MarkAction(header, 1, 0); });
}

// The custom-model blocks of a container, through a list with room for its
// unit-operation blocks.
std::vector<int32_t> CustomModelBlocks(int64_t cntr) {
  std::vector<int32_t> blocks = GlobalDataBlocks(cntr, nbHier_Count(cntr, hier::kTypeBlock, 1));
  blocks.erase(std::remove(blocks.begin(), blocks.end(), 0), blocks.end());
  return blocks;
}

// Whether a container nested too deep to be named, or one below it, holds a
// custom-model block that the synchronization would take through a step of its
// container's mode (the one its settings hold). The tree is walked without a call
// per level, and none of its work is done; a container without unit-operation
// blocks has no custom-model blocks to ask for.
bool CustomWorkSkipped(int64_t cntr, int64_t level, int64_t manual) {
  return AnyInTree(cntr, [&](int64_t c) {
    if (nbHier_Count(c, hier::kTypeBlock, 1) <= 0) return false;
    const int64_t mode = ModeHeld(c);
    for (int32_t block : CustomModelBlocks(c))
      if (UpdateWouldWork(block, hier::kTypeBlock, mode, manual, level)) return true;
    return false;
  });
}

}  // namespace
}  // namespace hier_eo

using namespace hier_eo;

extern "C" {

int64_t kxGlb_addEO(int64_t manual) {
  int64_t top = Top();
  const hier::HeldContainer held(top);
  int64_t frame = kxHier_CntrGetFrame(top);
  const bool add = manual == 1;
  TopMarkTaken mark(top, held);
  if (add) {
    AddSingle(frame, GlobalParams(), kGlobalParams, "smeo_addglobalparms", mark);
    AddSingle(frame, StreamPrice(), kStreamPrice, "smeo_addstreamprice", mark);
    std::vector<int64_t> utilities;
    std::vector<hier::HeldBlock> blocks;
    for (const hier::HeldBlock& u : Utilities())
      if (Flag(u.Header(), kUtility) == 0 && !RemovalUnderWay::OfObject(u.Header(), kUtility)) {
        utilities.push_back(u.Header());
        blocks.push_back(u);
      }
    if (!utilities.empty()) {
      // Noted by their items and held by their headers for the call: each is written
      // and posted through the header that names its item once the call returned
      // (the engine may have renewed it, its words copied to the new header), or,
      // when none does, through the header sent: one the engine moved, filed again
      // or removed from the top meanwhile is the utility sent, and is written and
      // posted; one it freed names no record (nothing is written or posted for it),
      // and one whose removal from the EO form went out meanwhile is not written.
      const hier::HeapHolds held(utilities);
      const AdditionOut out(kUtility, utilities, &blocks);
      std::vector<int32_t> results = AddList(frame, utilities, "smeo_addvelmorautils", mark);
      for (std::size_t i = 0; i < utilities.size(); ++i)
        if (!out.Removed(i))
          kxGlb_EOStatus(kUtility, HeaderToActOn(blocks[i], held.Freed(i)), 1, results[i] == 0 ? 1 : 0);
    }
  }
  std::vector<int64_t> reactions;
  for (int64_t r : Reactions()) {
    if (!EOCapable(r))
      SetFlag(r, kReaction, 3);
    else if (add && Flag(r, kReaction) == 0 && !RemovalUnderWay::OfObject(r, kReaction))
      reactions.push_back(r);
  }
  if (!reactions.empty()) {
    // Held for the call, as a single object is: a reaction freed meanwhile names no
    // record, and is not written; nor is one whose removal went out meanwhile.
    const hier::HeapHolds held(reactions);
    const AdditionOut out(kReaction, reactions);
    std::vector<int32_t> results = AddList(frame, reactions, "smeo_addvelmorarxns", mark);
    for (std::size_t i = 0; i < reactions.size(); ++i)
      if (!out.Removed(i)) SetFlag(reactions[i], kReaction, results[i] == 0 ? 1 : 3);
  }
  return 0;
}

void kxGlb_delete(int64_t object, int64_t kind) {
  if (kind < kReaction || kind > kGlobalParams) return;
  // A caller let in by a call out of this object's removal (a block's clean-up,
  // the removal itself) leaves the object to that removal, which sends it once.
  if (RemovalUnderWay::OfObject(object, kind)) return;
  // Every sibling function the removal calls is looked up before the first call
  // goes out (the top's frame among them), and the flag says "not in the EO form"
  // only once the removal was sent: an exception before it (memory ran out, a
  // lookup that could not be made) leaves the object in the EO form with its flag
  // as it was. One that is missing is skipped, and the rest goes on as if it had
  // returned.
  const auto cleanup =
      kind == kReaction ? FindSibling<CleanupCustomRxn_fn>("vxtwin", "CleanupCustomRxn") : nullptr;
  const auto deleteBlocks = FindSibling<smeo_deleteblks_fn>("vxsync", "smeo_deleteblks");
  // The object is held for the removal: a call may free it, and its handle is then
  // handed to no one else until the removal ends, so that whatever the engine makes
  // meanwhile is never written; one that stays is written whatever its words now
  // say (its name may change, or another object be made under its name). A
  // utility, a block header of the top, is known by its item too: one the engine
  // renews meanwhile is written through the header that names its item then.
  const RemovalUnderWay held(object, kind, hier::HeldBlock(kind == kUtility ? object : 0));
  // The name the removal is sent by, read before any call goes out.
  char name[KXHIER_EONAME_BUFFER];
  kxHier_UnclashGlobalObjName(name, object, kind);
  const int64_t frame = kxHier_CntrGetFrame(Top());
  if (kind == kReaction) {
    ForEachUser([object] { return ReactionUsers(object); }, [cleanup](int64_t header, auto after) {
      kxBlkHdr_MarkAction(header, 1, 0);
      // The mark may call out too, and free the header or renew the block.
      if (const int64_t to = cleanup != nullptr ? after() : 0; to != 0) cleanup(static_cast<int32_t>(to));
    });
  } else if (kind == kUtility) {
    MarkUsers(held.Utility(), [&held] { return held.Freed(); });
  }
  // An object the engine freed meanwhile (a utility: with no header naming its
  // item) is neither removed nor written; one that stays is removed by the name
  // read before, whatever became of it meanwhile (a utility removed from the top,
  // filed again or renewed).
  if (held.Now() == 0) return;
  // An object whose name cannot be read has nothing to remove: the empty name
  // would name the top container.
  if (name[0] != '\0') DeleteByName(deleteBlocks, frame, name);
  const int64_t now = held.Now();
  if (now == 0) return;
  SetFlag(now, kind, 0);
  // An addition of the object that is out (this removal was made from inside it)
  // was overtaken: it records nothing after its call.
  AdditionOut::NoteRemoved(now, kind);
  if (now != object) AdditionOut::NoteRemoved(object, kind);
  kxGlb_EOStatus(kind, now, 5, 0);
}

void KXGLB_DELETE_F(const int64_t* object, const int64_t* kind) {
  AfGuard([&] { kxGlb_delete(*object, *kind); });
}

void kxGlb_resetEO(void) {
  SetFlag(GlobalParams(), kGlobalParams, 0);
  SetFlag(StreamPrice(), kStreamPrice, 0);
  // Each utility the top files as the reset begins, noted by its item and held by
  // its header for the reset: marking the blocks of one may call out, and the call
  // may move, remove, renew or free the next. Each is reset through the header
  // that names its item at its turn (HeaderToActOn); only one the engine freed,
  // with no header naming its item, is not reset: its handle, held, names no
  // record, and neither its flag nor its list of users is read.
  const std::vector<hier::HeldBlock> blocks = Utilities();
  std::vector<int64_t> utilities;
  utilities.reserve(blocks.size());
  for (const hier::HeldBlock& u : blocks) utilities.push_back(u.Header());
  const hier::HeapHolds held(utilities);
  for (std::size_t i = 0; i < utilities.size(); ++i) {
    SetFlag(HeaderToActOn(blocks[i], held.Freed(i)), kUtility, 0);
    MarkUsers(blocks[i], [&] { return held.Freed(i); });
  }
  for (int64_t r : Reactions())
    if (EOCapable(r)) SetFlag(r, kReaction, 0);
}

int64_t kxGlb_UserEntriesRead(void) { return static_cast<int64_t>(UserSearch::EntriesRead()); }

int64_t kxHier_SyncGlobalDataBlks(int64_t cntr, int64_t level, int64_t manual) {
  bool wentWithout = false;
  return SyncGlobalDataBlocks(cntr, level, manual, &wentWithout);
}

}  // extern "C"

namespace hier_eo {

int64_t SyncGlobalDataBlocks(int64_t cntr, int64_t level, int64_t manual, bool* wentWithout) {
  if (cntr == 0) cntr = Top();
  if (!IsCntr(cntr)) return 2;
  // A container nested too deep has no EO name: it is skipped with all below it,
  // and went without its work when a custom-model block there waited for a step.
  char name[KXHIER_NAME_BUFFER];
  if (!CntrEOName(cntr, name)) {
    if (CustomWorkSkipped(cntr, level, manual)) *wentWithout = true;
    return 1;
  }
  // Without its settings the container's mode is unknown: its custom-model
  // blocks keep their actions for a later update, and, when it has any, the
  // failure is answered.
  int64_t mode = -1;
  const bool haveMode = ProcModeOf(cntr, &mode);
  // A sibling function may delete the container: its blocks are then not asked
  // for, nor is whatever container has its handle synchronized in its place.
  const hier::HeldContainer held(cntr);
  int64_t frame = kxHier_CntrGetFrame(cntr);

  // Nested no deeper than containers can be named: a sub-container below that
  // depth answers at once.
  ForEachHeader(cntr, hier::kTypeContainer,
                [&](int64_t sub) { SyncGlobalDataBlocks(sub, level, manual, wentWithout); });

  if (!held.Live()) return 0;
  std::vector<int32_t> blocks = CustomModelBlocks(cntr);
  if (blocks.empty() || !held.Live()) return 0;
  if (!haveMode) {
    *wentWithout = true;
    return 1;
  }
  // While its custom-model blocks are sent the container's update counts as
  // running: an update of it, or of one of them, started meanwhile would send them
  // again.
  const RunningUpdate running(cntr, held);
  StepLists lists;
  for (int32_t block : blocks) lists.Classify(block, hier::kTypeBlock, manual, level, false);
  int32_t unapplied = 0;
  int32_t one = 1;
  // Classifying, and each call after it, may delete the container: nothing more
  // goes out under its frame then.
  if (lists.Structural() && held.Live()) ConnUnapply(frame, &unapplied, 0, &one);
  if (held.Live()) RunSteps(lists, {cntr, frame, name}, mode, 0);
  if (unapplied != 0 && held.Live()) ConnReapply(frame, &unapplied);
  return 0;
}

}  // namespace hier_eo
