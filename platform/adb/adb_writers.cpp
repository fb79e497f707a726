// The writers' table of a request's queue (adb_writers.h): open addressing with linear
// probing, a count removed by moving back the counts after it.

#include "platform/adb/adb_writers.h"

#include <algorithm>
#include <new>
#include <utility>

namespace adb {

std::size_t WriterCounts::Home(uint64_t writer) const noexcept {
  return static_cast<std::size_t>((writer * 0x9E3779B97F4A7C15ull) >> 32) & (capacity_ - 1);
}

void WriterCounts::Rehash(std::size_t capacity) {
  auto slots = std::make_unique<WriterCount[]>(capacity);
  std::unique_ptr<WriterCount[]> old = std::exchange(slots_, std::move(slots));
  const std::size_t oldCapacity = std::exchange(capacity_, capacity);
  for (std::size_t i = 0; i < oldCapacity; ++i) {
    if (old[i].writer == 0) continue;
    std::size_t at = Home(old[i].writer);
    while (slots_[at].writer != 0) at = (at + 1) & (capacity_ - 1);
    slots_[at] = old[i];
  }
}

void WriterCounts::MakeRoomForOne() {
  if ((size_ + 1) * 2 > capacity_) {
    Rehash(std::max(kFewestPlaces, capacity_ * 2));
  } else if (capacity_ > kFewestPlaces && (size_ + 1) * 8 <= capacity_) {
    // Far larger than its counts (a backlog of many writers partly told): made to fit
    // in one step, a quarter in use.
    std::size_t fit = kFewestPlaces;
    while (fit < 4 * (size_ + 1)) fit *= 2;
    try {
      Rehash(fit);
    } catch (const std::bad_alloc&) {  // the larger table serves
    }
  }
}

WriterCount* WriterCounts::Find(uint64_t writer) noexcept {
  if (size_ == 0) return nullptr;
  for (std::size_t at = Home(writer);; at = (at + 1) & (capacity_ - 1)) {
    if (slots_[at].writer == writer) return &slots_[at];
    if (slots_[at].writer == 0) return nullptr;
  }
}

WriterCount* WriterCounts::FindOrAdd(uint64_t writer) noexcept {
  if (capacity_ == 0) return nullptr;
  std::size_t at = Home(writer);
  for (; slots_[at].writer != 0; at = (at + 1) & (capacity_ - 1)) {
    if (slots_[at].writer == writer) return &slots_[at];
  }
  if ((size_ + 1) * 2 > capacity_) return nullptr;
  ++size_;
  slots_[at].writer = writer;
  return &slots_[at];
}

void WriterCounts::TakeOne(WriterCount* count) noexcept {
  ++count->taken;
  if (--count->waiting == 0 && !count->inChain) Remove(count);
}

Inbox* WriterCounts::Unchain(WriterCount* count) noexcept {
  Inbox* next = std::exchange(count->next, nullptr);
  count->inChain = false;
  if (count->waiting == 0) Remove(count);
  return next;
}

// The counts after it that a probe from their home passes through its place move back
// into it, so that no probe meets a free place before its count.
void WriterCounts::Remove(WriterCount* count) noexcept {
  const std::size_t mask = capacity_ - 1;
  std::size_t hole = static_cast<std::size_t>(count - slots_.get());
  for (std::size_t at = (hole + 1) & mask; slots_[at].writer != 0; at = (at + 1) & mask) {
    const std::size_t home = Home(slots_[at].writer);
    // Whether home lies cyclically in (hole, at]: the count stays.
    const bool stays = hole < at ? (home > hole && home <= at) : (home > hole || home <= at);
    if (stays) continue;
    slots_[hole] = slots_[at];
    hole = at;
  }
  slots_[hole] = WriterCount{};
  if (--size_ == 0) GiveBackRoom();
}

// A table with no count: the room past the fewest places goes (a table of the fewest
// places stays, for the next change).
void WriterCounts::GiveBackRoom() noexcept {
  if (capacity_ <= kFewestPlaces) return;
  slots_.reset();
  capacity_ = 0;
}

void WriterCounts::Clear() noexcept {
  bool chained = false;
  for (std::size_t i = 0; i < capacity_; ++i) chained = chained || slots_[i].inChain;
  if (!chained) {
    for (std::size_t i = 0; i < capacity_; ++i) slots_[i] = WriterCount{};
    size_ = 0;
    GiveBackRoom();
    return;
  }
  // A removal moves counts back only into the place it empties or wraps round to
  // places already looked at, which hold chained counts: each place is looked at
  // until it holds a chained count or none.
  for (std::size_t i = 0; i < capacity_; ++i) {
    while (slots_[i].writer != 0 && !slots_[i].inChain) Remove(&slots_[i]);
    slots_[i].waiting = 0;
  }
}

}  // namespace adb
