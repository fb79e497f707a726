// The writers' table of a request's queue: how many batches each writer has waiting
// there, found by the writer's id. It belongs to the queue (Inbox) and is used under
// the database's lock; it knows nothing else of the database.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace adb {

class Inbox;

// One writer's count in a queue.
struct WriterCount {
  uint64_t writer = 0;  // the writer's id; 0: a free place
  std::size_t waiting = 0;  // its batches waiting
  uint64_t taken = 0;       // its batches taken out to be told since its wait began (or the count was made)
  std::size_t added = 0;    // its batches put here by its call since it went past its share (while in a chain)
  // The writer waits for this queue at the end of its call: the queues it waits for are
  // chained through their counts (next: the next queue of the chain). A count in a
  // chain stays while it is there, even with none of its batches waiting.
  bool inChain = false;
  Inbox* next = nullptr;
};

// The counts of the writers that have batches waiting in one queue (or that wait for
// it): a table whose room follows the number of those writers, so that a writer's
// count is found in a constant time however many write. It grows by doubling; a table
// far larger than its counts is made to fit when room is next made, and a table left
// with no count gives its room back at once: all of it when it grew past the fewest
// places (the next room made is the fewest places again), none when it has the fewest.
// Room for one more count is made ahead (MakeRoomForOne), in the step of a change that
// may fail, so that a batch is counted without allocating. Counts move within the
// table: no pointer to one is kept across a change of it.
class WriterCounts {
 public:
  // The room a table that never grew past it keeps when it has no count: a queue that
  // one writer at a time uses makes no room again for each change.
  static constexpr std::size_t kFewestPlaces = 8;

  WriterCounts() = default;
  WriterCounts(const WriterCounts&) = delete;
  WriterCounts& operator=(const WriterCounts&) = delete;
  // Room for the count of one more writer; throws std::bad_alloc when it cannot be
  // made. A table far larger than its counts is made to fit when room can be had.
  void MakeRoomForOne();
  WriterCount* Find(uint64_t writer) noexcept;  // null when the writer has none
  // The writer's count, made when it has none; null when there is no room for it.
  WriterCount* FindOrAdd(uint64_t writer) noexcept;
  // One of the count's batches taken out to be told; the count goes with its last
  // one, unless it is in a chain.
  void TakeOne(WriterCount* count) noexcept;
  // The count leaves its chain (it goes when none of its batches waits); answers the
  // next queue of the chain.
  Inbox* Unchain(WriterCount* count) noexcept;
  // Every count goes but those in a chain, which are left with none waiting.
  void Clear() noexcept;
  std::size_t size() const noexcept { return size_; }
  std::size_t places() const noexcept { return capacity_; }

 private:
  std::size_t Home(uint64_t writer) const noexcept;
  void Rehash(std::size_t capacity);
  void Remove(WriterCount* count) noexcept;  // gives the room back when it was the last
  void GiveBackRoom() noexcept;
  std::unique_ptr<WriterCount[]> slots_;
  std::size_t capacity_ = 0;  // a power of two, or 0; at most half of it in use
  std::size_t size_ = 0;
};

}  // namespace adb
