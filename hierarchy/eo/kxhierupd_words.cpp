// A block's two EO words: what the EO form holds of it, and what is still asked.
// Every outcome of a call out that carries a block is written here, from the words
// as they stand after the call (eo_internal.h says the rule).
#include "hierarchy/eo/eo_internal.h"

namespace hier_eo {
namespace {

// Status step codes.
constexpr int64_t kAdd = 1, kInclude = 2, kExclude = 3, kEdit = 4, kUpdate = 5, kEOOnly = 6;

constexpr int64_t kTryLaterAction = 1;  // the pending action a "try later" writes
constexpr int64_t kExcludedAction = 4;  // the pending action of an exclusion
constexpr int64_t kEOOnlyAction = 5;

// Whether a block standing on `held` is where the step sends from.
bool SentFrom(int64_t step, Held held, int64_t state) {
  switch (step) {
    case kAdd:
      return held == Held::kOut || held == Held::kUnknown;
    case kInclude:
      return held == Held::kExcluded;
    case kExclude:
      // In the EO form, or reading 13 as classification leaves a block whose
      // exclusion it asks for.
      return held == Held::kIn || state == 13;
    case kEOOnly:
      return held == Held::kIn;
    case kEdit:
    case kUpdate:
      return held == Held::kIn || held == Held::kExcluded;
    default:
      return false;
  }
}

// The parked form of a standing: out of the form 1, in it 4, excluded 8.
int64_t Parked(Held held, int64_t state) {
  switch (held) {
    case Held::kOut:
      return 1;
    case Held::kIn:
      return 4;
    case Held::kExcluded:
      return 8;
    default:
      return state;
  }
}

// An excluded block with a change to make (9, 10) that is also to be included.
bool ExcludedWithChange(int64_t state) { return state == 9 || state == 10; }

// Whether an answer says what the EO form holds of the block: success, and a
// failure that writes a state (11, or 12 for an addition answered 5). "Try later",
// a failed inclusion or EO-only request and an edit answered 14 (the block is taken
// out and added again by the caller) leave the block's standing as it was.
bool SaysOfForm(int64_t step, bool ok, int64_t code) {
  if (code >= 15) return false;
  if (ok) return true;
  switch (step) {
    case kAdd:
    case kExclude:
    case kUpdate:
      return true;
    case kEdit:
      return code != 14;
    default:
      return false;
  }
}

// The words success leaves.
int64_t AfterSuccess(int64_t step, int64_t state, int64_t current) {
  switch (step) {
    case kAdd:
    case kEOOnly:
      return current;
    case kInclude:
      // 7 to 10 become 3 to 6.
      if (state < 7 || state > 10) return state;
      return state == 7 ? current : state - 4;
    case kExclude:
      // In the EO form, what stays asked of it is asked of the excluded block: 3
      // (14, 15) and 13 settled, 4 parked, 5 an edit, 6 a value change.
      switch (state) {
        case 4:
          return 8;
        case 5:
          return 9;
        case 6:
          return 10;
        default:
          return 13;
      }
    case kEdit:
    case kUpdate:
      // The change is made; an excluded block stays excluded, its inclusion still
      // asked.
      if (HeldBy(state) == Held::kIn) return current;
      return ExcludedWithChange(state) ? 7 : state;
    default:
      return state;
  }
}

}  // namespace

Held HeldBy(int64_t state) {
  switch (state) {
    case 0:
    case 1:
    case 2:
    case 16:
      return Held::kOut;
    case 3:
    case 4:
    case 5:
    case 6:
    case 14:
    case 15:
      return Held::kIn;
    case 7:
    case 8:
    case 9:
    case 10:
    case 13:
      return Held::kExcluded;
    case 12:
      return Held::kNoForm;
    default:
      return Held::kUnknown;
  }
}

bool AsksChange(int64_t state) {
  switch (state) {
    case 2:
    case 5:
    case 6:
    case 7:
    case 9:
    case 10:
    case 16:
      return true;
    default:
      return false;
  }
}

// Both words through one lookup of the item.
EOWords ReadWords(int64_t item) {
  const hier::View w(item);
  return {w[hier::item::kEOState], w[hier::item::kEOAction]};
}

void WriteWords(int64_t item, EOWords words) {
  hier::View w(item);
  w[hier::item::kEOState] = words.state;
  w[hier::item::kEOAction] = words.pending;
}

bool AsksInclusion(EOWords words) {
  return words.state == 7 || ExcludedWithChange(words.state) || (words.state == 8 && words.pending == kTryLaterAction);
}

EOWords Answered(int64_t step, bool ok, int64_t code, EOWords sent, EOWords now, int64_t current) {
  if (code < 0) return now;  // no outcome
  if (!SentFrom(step, HeldBy(now.state), now.state)) {
    // The engine's word (or a reset) moved the block off the standing the request
    // was sent from while the call was out: what the answer says of the form
    // stands against it, on the words the block was sent with and the pending
    // action the marks left; an answer that says nothing of the form leaves it.
    if (!SaysOfForm(step, ok, code) || !SentFrom(step, HeldBy(sent.state), sent.state)) return now;
    now.state = sent.state;
  }
  const Held held = HeldBy(now.state);
  if (code >= 15) {
    // An exclusion that did not happen leaves the block in the EO form, 13 (as
    // classification leaves it) among the states it is sent from.
    const Held where = step == kExclude ? Held::kIn : held;
    const int64_t state = step == kInclude || step == kEOOnly ? now.state : Parked(where, now.state);
    // The try-later action never takes the place of a request pending, nor of the
    // change an excluded block still asks (it would turn 9 and 10 into 7).
    const bool park = now.pending == 0 && !ExcludedWithChange(state);
    return {state, park ? kTryLaterAction : now.pending};
  }
  if (ok) return {AfterSuccess(step, now.state, current), now.pending};
  switch (step) {
    case kAdd:
      return {code == 5 ? 12 : 11, now.pending};
    case kExclude:
    case kUpdate:
      return {11, now.pending};
    case kEdit:
      return code == 14 ? now : EOWords{11, now.pending};
    default:
      return now;
  }
}

EOWords Removed(EOWords before, EOWords now, int64_t after, bool clearPending) {
  if (now.state != before.state) return now;
  return {after, clearPending && now.pending == before.pending ? 0 : now.pending};
}

EOWords Claimed(EOWords asked, bool exclusion) {
  if (!exclusion) return {asked.state, 0};
  return {asked.state == 14 || asked.state == 15 ? asked.state : 3, 0};
}

EOWords GivenBackOver(EOWords asked, EOWords now) {
  if (now.pending == 0) return {now.state, asked.pending};
  // A mark made meanwhile on no pending action, merged with the request as the
  // marking table merges a later mark: only an EO-only request gives way to an
  // exclusion.
  const bool exclusionStays = asked.pending == kExcludedAction && now.pending == kEOOnlyAction;
  return {now.state, exclusionStays ? kExcludedAction : now.pending};
}

EOWords GivenBack(EOWords asked, EOWords claimed, EOWords now) {
  if (now.state != claimed.state) return now;
  return {asked.state, GivenBackOver(asked, now).pending};
}

}  // namespace hier_eo
