// Routines on the engine's own block, stream and message records: the EO
// exclusion and block-code tests, message entries, and the clearing of the flags
// the EO library keeps in the engine's records. Every read stays inside the
// record it reads; chains stop when they come back to a node already seen. The
// positions, counts and strides these records hold may be any 64-bit value: each
// is checked against the record before any sum or product is formed from it, so
// no bounds arithmetic can overflow.
#include <algorithm>
#include <unordered_set>

#include "hierarchy/eo/eo_internal.h"
#include "hierarchy/kxhier.h"
#include "hierarchy/kxhierupd.h"

namespace hier_eo {
namespace {

// Block header words as the EO synchronization reads them.
constexpr int64_t kSource = 2;        // streams: source block
constexpr int64_t kDest = 3;          // streams: destination block
constexpr int64_t kCodePos = 5;       // blocks: position X, block code at word X+4
constexpr int64_t kStreamName = 5;    // streams: words 5 and 6 the name
constexpr int64_t kNamePos = 7;       // position Y, name at words Y and Y+1
constexpr int64_t kStreamFlag = 12;   // streams
constexpr int64_t kMessages = 36;     // unit-operation blocks: message record
constexpr int64_t kHasPortList = 43;  // unit-operation blocks
constexpr int64_t kPortList = 47;
constexpr int64_t kFlagRecord = 48;
constexpr int64_t kFlagChain = 49;
constexpr int64_t kMeasFlagRecord = 21;  // type 30

// Settings words holding the container's EO objects.
constexpr int64_t kSpecGroups = 11;
constexpr int64_t kObjective = 14;
constexpr int64_t kVariables = 15;
constexpr int64_t kConnections = 18;
constexpr int64_t kPorts = 23;
constexpr int64_t kAliases = 24;

// Word k of a record, 0 when the record has no such word.
int64_t Word(int64_t record, int64_t k) { return hier::HasWords(record, k, 1) ? hier::Get(record, k) : 0; }

int64_t G() { return DMS_GLOBAL[7]; }

// The block code, at word X+4 for the position X in word 5; 0 when that word
// lies outside the record (or X+4 outside 64 bits).
int64_t BlockCode(int64_t header) {
  // Both words read through one lookup of the header, as Word reads each.
  const int64_t len = hier::Len(header);
  if (len <= 0) return 0;
  const hier::View words(header);
  int64_t at = 0;
  if (__builtin_add_overflow(len > kCodePos ? words[kCodePos] : 0, 4, &at)) return 0;
  return at >= 0 && at < len ? words[at] : 0;
}

// True when a block code is the engine's -G. No code equals the negation of the
// most negative G, which itself does not exist in 64 bits.
bool IsMinusG(int64_t code) { return G() != INT64_MIN && code == -G(); }

bool NameStartsWithDollar(int64_t record, int64_t w) {
  char name[9];
  NameFromWords(record, w, name);
  return name[0] == '$';
}

// Words [from, from + n) of a record set to 0, as far as the record reaches.
void ZeroRun(int64_t record, int64_t from, int64_t n) {
  int64_t len = hier::Len(record);
  if (n <= 0 || from >= len) return;
  // from < len: a run starting before the record ends at from + n, which cannot
  // overflow; one starting inside it is cut at the record's end before the sum.
  int64_t end = from < 0 ? std::min(from + n, len) : (n > len - from ? len : from + n);
  for (int64_t w = std::max<int64_t>(from, 0); w < end; ++w) hier::Set(record, w, 0);
}

// The same for a run that starts at word (w - 1) for a word w read from a record;
// a start below the smallest 64-bit value leaves the whole run before the record.
void ZeroRunFromWord(int64_t record, int64_t w, int64_t n) {
  int64_t from = 0;
  if (!__builtin_sub_overflow(w, 1, &from)) ZeroRun(record, from, n);
}

void ZeroRecord(int64_t record) { ZeroRun(record, 0, hier::Len(record)); }

// A list: stride in word 0, count in word 1, flags at word 4 + i x stride.
void ClearList(int64_t list) {
  if (!hier::Has(list, 2)) return;
  int64_t stride = hier::Get(list, 0);
  int64_t count = hier::Get(list, 1);
  int64_t len = hier::Len(list);
  if (count <= 0 || len <= 4) return;
  // The flags from word 4 on that lie inside the list, counted before any
  // position is formed: (len - 5) / stride + 1 of them going up, 4 / |stride| + 1
  // going down (-(4 / stride) never overflows), word 4 alone for stride 0.
  int64_t inside = stride > 0 ? (len - 5) / stride + 1 : stride < 0 ? -(4 / stride) + 1 : 1;
  for (int64_t i = 0, n = std::min(count, inside); i < n; ++i) hier::Set(list, 4 + i * stride, 0);
}

// Walks a chain of records linked through word 0 from `node`, calling visit on
// each record that has at least `words` words; stops at 0, a non-record, a short
// record or a node met before.
template <typename Visit>
void WalkChain(int64_t node, int64_t words, Visit visit) {
  std::unordered_set<int64_t> seen;
  while (node > 0 && hier::Has(node, words) && seen.insert(node).second) {
    visit(node);
    node = hier::Get(node, 0);
  }
}

// A chain headed by record `head`: from its word 1, each node's word 6 set to 0.
void ClearChain(int64_t head) {
  WalkChain(Word(head, 1), 7, [](int64_t node) { hier::Set(node, 6, 0); });
}

void ClearPortList(int64_t header) {
  if (Word(header, kHasPortList) != 0) ClearList(Word(header, kPortList));
}

// The container's settings record, made when missing; 0 for a non-container.
int64_t Settings(int64_t cntr) {
  int64_t intIndex = 0;
  int64_t realIndex = 0;
  if (!IsCntr(cntr) || KXHIER_GETHIEROFFSET_F(&cntr, &intIndex, &realIndex) != 0) return 0;
  return hier::Get(cntr, hier::cntr::kSettings);
}

void ClearPorts(int64_t settings) {
  WalkChain(Word(settings, kPorts), 9, [](int64_t node) {
    if (hier::Get(node, 7) != 0) ClearList(hier::Get(node, 8));
  });
}

void ClearObjectives(int64_t settings) {
  WalkChain(Word(settings, kObjective), 12, [](int64_t node) { hier::Set(node, 11, 0); });
}

}  // namespace
}  // namespace hier_eo

using namespace hier_eo;

extern "C" {

int64_t KXBLKHDR_EXTERNAL_FEED(const int64_t* blockHeader) {
  return hier::Has(*blockHeader, kSource + 1) && hier::Get(*blockHeader, kSource) == 0 ? 1 : 0;
}

int64_t KXBLKHDR_IS_SPAWN_BLK(const int64_t* blockHeader) {
  int64_t header = *blockHeader;
  return NameStartsWithDollar(header, Word(header, kNamePos)) ? 1 : 0;
}

int64_t KXBLKHDR_EO_VARIANT(const int64_t* blockHeader, const int64_t* type) {
  if (*type != hier::kTypeBlock) return 0;
  int64_t code = BlockCode(*blockHeader);
  return code == -1010 ? 1 : code == -1009 ? 2 : 0;
}

int64_t KXBLKHDR_EO_EXCLUDED(const int64_t* blockHeader, const int64_t* type) {
  int64_t header = *blockHeader;
  if (*type != hier::kTypeStream) {
    int64_t code = BlockCode(header);
    if (IsMinusG(code) || code == -9998) return 1;
    if (*type == hier::kTypeBlock && (code == -1 || code == -5)) return 1;
    if (*type == hier::kTypeBlock && DMS_ISCNNB2(&header) != 0) return 1;
    return 0;
  }
  int64_t source = Word(header, kSource);
  int64_t dest = Word(header, kDest);
  int64_t flagged = Word(header, kStreamFlag) != 0 ? 1 : 0;
  if (source == 0 && dest == 0) return NameStartsWithDollar(header, kStreamName) ? 1 : flagged;
  int64_t cntr = KXBLKHDR_GETCNTR_F(&header);
  if (dest != 0 && (source == 0 || KXBLKHDR_ISCHILD_F(&source, &cntr) == 0)) return flagged;
  if (source != 0 && DMS_ISCNNB2(&source) != 0 && KXBLKHDR_GETCNTR_F(&source) == cntr)
    return flagged;
  int64_t state = KXBLKHDR_QUERYEOSTATE_F(&header);
  return state >= 3 && state <= 10 ? 2 : 1;
}

int64_t KXBLKHDR_MSG_COUNT(const int64_t* blockHeader, const int64_t* type) {
  if (*type != hier::kTypeBlock) return 0;
  int64_t messages = Word(*blockHeader, kMessages);
  return Word(messages, 0);
}

void KXBLKHDR_MSG_LINE(const int64_t* blockHeader, const int64_t* k, int64_t* lineCount,
                       int64_t* position) {
  *lineCount = 0;
  *position = 0;
  int64_t m = Word(*blockHeader, kMessages);
  if (!hier::Has(m, 8)) return;
  int64_t len = hier::Len(m);
  int64_t g = G();
  // e = N - k, saturated: any e of 1 or less reads the first entry, and no walk
  // goes further than the record holds entries. An N of word 5 - 1 below the
  // smallest 64-bit value leaves e below 1 for every k.
  int64_t n = 0;
  bool belowRange = false;
  if (hier::Get(m, 4) == g || hier::Get(m, 5) == g)
    n = hier::Get(m, 0);
  else
    belowRange = __builtin_sub_overflow(hier::Get(m, 5), 1, &n);
  int64_t e = 0;
  if (!belowRange && __builtin_sub_overflow(n, *k, &e)) e = *k < 0 ? INT64_MAX : INT64_MIN;
  int64_t entry = hier::Get(m, 6);
  int64_t head = hier::Get(m, 7);
  if (head < 7) return;  // an entry's line count lies in its head
  // Each entry is its head and its lines of 20 words; every step stays in the record.
  auto lines = [&](int64_t at) -> int64_t {
    if (!hier::HasWords(m, at, head)) return -1;
    int64_t count = hier::Get(m, at + 6);
    return count >= 0 && count <= (len - at - head) / 20 ? count : -1;
  };
  for (int64_t step = 1; step < e; ++step) {
    int64_t count = lines(entry);
    if (count < 0) return;
    entry += head + count * 20;
  }
  int64_t count = lines(entry);
  if (count < 0) return;
  *lineCount = count;
  *position = hier::Pos(m) + entry + head;
}

void KXHIER_CLEARFLAGS(const int64_t* object, const int64_t* kind) {
  int64_t handle = *object;
  switch (*kind) {
    case 1:
      ClearPortList(handle);
      ZeroRecord(Word(handle, kFlagRecord));
      ClearChain(Word(handle, kFlagChain));
      break;
    case 30:
      ZeroRecord(Word(handle, kMeasFlagRecord));
      break;
    case -1: {
      int64_t s = Settings(handle);
      if (s == 0) return;
      ClearPorts(s);
      ClearObjectives(s);
      int64_t k = Word(s, kConnections);
      if (hier::Has(k, 5)) {
        hier::Set(k, 4, 0);
        int64_t q = hier::Get(k, 1);
        ZeroRunFromWord(q, Word(q, 8), hier::Get(k, 0));
      }
      ClearChain(Word(s, kSpecGroups));
      int64_t a = Word(s, kAliases);
      if (hier::Has(a, 2)) {
        int64_t q = hier::Get(a, 1);
        ZeroRunFromWord(q, Word(q, 3), hier::Get(a, 0));
      }
      int64_t v = Word(s, kVariables);
      if (hier::Has(v, 6)) ZeroRun(hier::Get(v, 5), 0, hier::Get(v, 0));
      break;
    }
    default:
      break;
  }
}

void KXHIER_CLEARPORTFLAGS(const int64_t* object, const int64_t* kind) {
  if (*kind == 1) {
    ClearPortList(*object);
  } else if (*kind == -1) {
    int64_t s = Settings(*object);
    if (s != 0) ClearPorts(s);
  }
}

void KXHIER_CLEAROBJV(const int64_t* cntr) {
  int64_t s = Settings(*cntr);
  if (s != 0) ClearObjectives(s);
}

}  // extern "C"
