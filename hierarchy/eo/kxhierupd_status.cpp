// EO status of blocks and global objects after a step: the new EO state and the
// status entries posted to the engine, with the two fixed sets of messages.
#include <algorithm>
#include <cstring>

#include "hierarchy/eo/eo_internal.h"
#include "hierarchy/kxhier.h"
#include "hierarchy/kxhierupd.h"

namespace hier_eo {
namespace {

// Messages by outcome code; code 0 is never sent.
constexpr const char* st_eomsg[15] = {
    "Succeeded",
    "EO formulation failed, see error summary for the block.",
    "EO formulation failed, the block has an invalid name.",
    "EO formulation failed, the block has not been simulated.",
    "EO formulation failed, the block has solids.",
    "EO formulation failed, the block does not have an open form.",
    "EO include or exclude failed, an EO represenation of the blockwas not located.",
    "EO update failed, an EO represenation of the block was not located.",
    "EO update failed, see error summary for the block.",
    "EO structural change failed, see error summary for the block.",
    "EO structural change failed, an EO represenation of the block wasnot located.",
    "Fatal Error in EO formulation, will not synchronize remaining blocks.",
    "EO formulation not attempted due to fatal error in previuos block.",
    "EO formulation failed, the block is specified with no energy balance.",
    "Dual execution model update failed, attempt to recreate block.",
};

// Headings used when message lines follow the entry.
constexpr const char* st_eomsgwarn[15] = {
    "Succeeded with warnings.",
    "EO formulation failed.",
    "EO formulation failed, the block has an invalid name.",
    "EO formulation failed, the block has not been simulated.",
    "EO formulation failed, the block has solids.",
    "EO formulation failed, the block does not have an open form.",
    "EO include or exclude failed, an EO represenation of the blockwas not located.",
    "EO update failed, an EO represenation of the block was not located.",
    "EO update failed.",
    "EO structural change failed.",
    "EO structural change failed, an EO represenation of the block wasnot located.",
    "Fatal Error in EO formulation, will not synchronize remaining blocks.",
    "EO formulation not attempted due to fatal error in previuos block.",
    "EO formulation failed, the block is specified with no energy balance.",
    "Dual execution model update failed, attempt to recreate block.",
};

constexpr int64_t kBlockMessages = 36;  // block header word: the block's message record

// A text argument: its characters and both lengths. An absent text goes as a
// single blank with length 0.
struct TextArg {
  const char* chars;
  int64_t length;      // the length the engine reads
  int64_t characters;  // the characters passed
};
TextArg Absent() { return {" ", 0, 1}; }
TextArg Given(const char* text) {
  if (text == nullptr || *text == '\0') return Absent();
  int64_t n = static_cast<int64_t>(std::strlen(text));
  return {text, n, n};
}

// The item's name blank-padded to 8 characters and its own length.
struct Name8 {
  char chars[8];
  int64_t length;
};
Name8 Pad8(const char* name) {
  Name8 n{};
  std::size_t len = std::min<std::size_t>(std::strlen(name), 8);
  std::memset(n.chars, ' ', 8);
  std::memcpy(n.chars, name, len);
  n.length = static_cast<int64_t>(len);
  return n;
}

void Post(int64_t type, const Name8& name, int64_t state, const TextArg& cntr, const TextArg& text,
          int64_t continued) {
  DMS_EOSTATUS(&type, name.chars, &name.length, &state, cntr.chars, &cntr.length, text.chars,
               &text.length, &continued, 8, cntr.characters, text.characters);
}

}  // namespace

void PostItemState(int64_t type, const char* name, int64_t state, const char* containerName) {
  Post(type, Pad8(name), state, Given(containerName), Absent(), 0);
}

namespace {

constexpr int64_t kStepEdit = 4;
constexpr int64_t kCodeRecreate = 14;

// The state of a block in the EO form and current: 3, or 14 or 15 by its block
// code.
int64_t CurrentState(int64_t blockHeader, int64_t type) {
  const int64_t variant = KXBLKHDR_EO_VARIANT(&blockHeader, &type);
  return variant == 1 ? 14 : variant == 2 ? 15 : 3;
}

}  // namespace

namespace {

// The block's status entry as it stands: the message of the code, and the message
// entries it gained since linesBefore as continuation entries.
void PostStatus(int64_t blockHeader, int64_t item, int64_t type, int64_t code, const char* containerName,
                int64_t linesBefore) {
  const int64_t state = hier::Get(item, hier::item::kEOState);
  char stored[KXHIER_SHORT_NAME_BUFFER];
  hier::ReadName(item, stored);
  Name8 name = Pad8(stored);
  TextArg cntr = Given(containerName);

  int64_t count = KXBLKHDR_MSG_COUNT(&blockHeader, &type);
  int64_t from = std::max<int64_t>(linesBefore, 0);
  bool lines = (code == 0 || code == 1 || code == 8 || code == 9) && count > linesBefore;
  if (!lines) {
    Post(type, name, state, cntr, code == 0 ? Absent() : Given(st_eomsg[code]), 0);
    return;
  }
  TextArg heading = Given(st_eomsgwarn[code]);
  if (code == 0) heading.length = 0;
  Post(type, name, state, cntr, heading, 1);
  // One continuation entry per new message entry; never more than the message
  // record has words.
  int64_t messages =
      hier::Has(blockHeader, kBlockMessages + 1) ? hier::Get(blockHeader, kBlockMessages) : 0;
  int64_t room = hier::Len(messages);
  // from is 0 or below count, so count - from cannot overflow, nor from + room below it.
  int64_t last = count - from > room ? from + room : count;
  for (int64_t k = from; k < last; ++k) {
    int64_t lineCount = 0;
    int64_t position = 0;
    KXBLKHDR_MSG_LINE(&blockHeader, &k, &lineCount, &position);
    int64_t continued = k + 1 < last ? 1 : 0;
    DMS_EOSTATUSML(&type, name.chars, &name.length, &state, cntr.chars, &cntr.length, &lineCount,
                   &position, &continued, 8, cntr.characters);
  }
}

}  // namespace

int64_t RecordStepAnswer(int64_t blockHeader, int64_t item, int64_t step, int64_t ok, int64_t code, bool record,
                         const EOWords* sent) {
  if (item == 0 || code < 0) return 0;
  const int64_t type = hier::Get(item, hier::item::kType);
  const EOWords now = ReadWords(item);
  const bool success = ok != 0 && code < 15;
  if (record)
    WriteWords(item, Answered(step, ok != 0, code, sent != nullptr ? *sent : now, now,
                              success ? CurrentState(blockHeader, type) : 3));
  // A try-later answer posts nothing.
  if (code >= 15) return 0;
  // An edit answered 14 takes the block out of the EO form, to be added again: the
  // removal calls out, and the call may free the block, or delete or empty the
  // container that files it, which takes the block with it: nothing is reported
  // for it then. It may also renew the block: the entry goes by the header that
  // names the item once the removal returned.
  const Held held = HeldBy(now.state);
  if (record && step == kStepEdit && code == kCodeRecreate && ok == 0 &&
      (held == Held::kIn || held == Held::kExcluded)) {
    // A detached block (header 0) has no header to mark: the block keeps its edit,
    // sent again once the engine completes it.
    if (blockHeader == 0) return 0;
    const hier::HeldBlock block(blockHeader);
    const bool filed = block.ItemFiled() != 0;
    kxBlkHdr_MarkAction(blockHeader, 5, 1);
    if (filed && block.ItemFiled() == 0) return 0;
    return block.HeaderNow();
  }
  return blockHeader;
}

void PostStepStatus(int64_t blockHeader, int64_t item, int64_t code, const char* containerName,
                    int64_t linesBefore) {
  PostStatus(blockHeader, item, hier::Get(item, hier::item::kType), code, containerName, linesBefore);
}

namespace {
int64_t MessageRecord(int64_t blockHeader, int64_t type) {
  return type == hier::kTypeBlock && hier::Has(blockHeader, kBlockMessages + 1) ? hier::Get(blockHeader, kBlockMessages)
                                                                                : 0;
}
}  // namespace

MessagesNoted NoteMessages(int64_t blockHeader, int64_t type) {
  // The record's count, as KXBLKHDR_MSG_COUNT reads it.
  MessagesNoted noted{blockHeader, MessageRecord(blockHeader, type), 0, 0, 0};
  if (noted.record != 0) {
    noted.count = hier::Has(noted.record, 1) ? hier::Get(noted.record, 0) : 0;
    noted.headerHold = DMS_HOLDH(&noted.header);
    noted.recordHold = DMS_HOLDH(&noted.record);
  }
  return noted;
}

void ReleaseMessages(MessagesNoted& noted) {
  if (noted.headerHold == 0 && noted.recordHold == 0) return;
  DMS_UNHOLD(&noted.headerHold);
  DMS_UNHOLD(&noted.recordHold);
  noted.headerHold = noted.recordHold = 0;
}

int64_t LinesBefore(const MessagesNoted& noted, int64_t blockHeader) {
  // The header and the record noted are held: no other record takes their handles
  // meanwhile, so the header sent is the one at its handle, and so is the record. (A
  // header that names the item is no freed one; a record freed since holds no entry
  // to post.)
  if (blockHeader == noted.header) return noted.count;
  // The engine renewed the block while the call was out. The record noted carried
  // over to the new header says which of its entries are new; a record of the new
  // header's own does not, and all it holds are posted. A block without a record as
  // the call went out counted none.
  return noted.record != 0 && MessageRecord(blockHeader, hier::kTypeBlock) == noted.record ? noted.count : 0;
}

int64_t BlockStepStatus(int64_t blockHeader, int64_t step, int64_t ok, int64_t code, const char* containerName,
                        int64_t linesBefore, bool record, const EOWords* sent) {
  if (blockHeader == 0) return 1;
  if (code < 0) return 0;
  const int64_t item = ItemOf(blockHeader);
  if (item == 0) return 1;
  // RecordStepAnswer answers the header that names the item, filed, after a
  // removal it made; 0 for no status. (Only an edit answered 14 calls out, and its
  // entry has no continuation entries.)
  if (const int64_t header = RecordStepAnswer(blockHeader, item, step, ok, code, record, sent); header != 0)
    PostStepStatus(header, item, code, containerName, linesBefore);
  return 0;
}

int64_t PostBlockState(int64_t blockHeader, const char* containerName) {
  const int64_t item = blockHeader != 0 ? ItemOf(blockHeader) : 0;
  if (item == 0) return 1;
  PostStatus(blockHeader, item, hier::Get(item, hier::item::kType), 0, containerName, 0);
  return 0;
}

}  // namespace hier_eo

using namespace hier_eo;

extern "C" {

int64_t kxBlkHdr_EOStepStatus(int64_t blockHeader, int64_t step, int64_t ok, int64_t code,
                              const char* containerName, int64_t linesBefore) {
  return BlockStepStatus(blockHeader, step, ok, code, containerName, linesBefore, true, nullptr);
}

void kxGlb_EOStatus(int64_t kind, int64_t object, int64_t step, int64_t ok) {
  if (kind < 100 || kind > 103) return;
  int64_t flagWord = kind == 102 ? 28 : 21;
  if (!hier::Has(object, flagWord + 1)) return;
  int64_t state = 0;
  if (step == 1) {
    hier::Set(object, flagWord, ok != 0 ? 1 : 3);
    state = ok != 0 ? 3 : 12;
  } else if (step == 5) {
    state = 5;
  } else {
    return;
  }
  if (kind == 100) return;
  int64_t type = kind == 101 ? 101 : kind == 102 ? 9 : 103;
  Name8 name{};
  if (kind == 102) {
    char utility[9];
    NameFromWords(object, hier::Get(object, 7), utility);
    name = Pad8(utility);
  } else {
    name = Pad8(kind == 101 ? "$TRMPRIC" : "$GLBPARM");
  }
  Post(type, name, state, Absent(), Absent(), 0);
}

}  // extern "C"
