// Notes, on the calling thread, which records the database has answered to
// anyone: a clean-up that is to delete a record it made first asks whether a call
// nested in its own (a database method or notification that called back in) was
// handed that record. Internal to the library.
#pragma once

#include <atomic>

namespace acp_detail {

// While it lasts, counts the proxies that the calling thread binds to the record
// of one GUID by wrapping a record the database answered (a read, a method's
// answer, a notification's record); a copy of a proxy is not counted, nor are
// proxies bound on other threads. Watches nest, each counting for itself.
class RecordWatch {
 public:
  // guid: the record's GUID as its proxies hold it (at most 63 characters).
  explicit RecordWatch(const char* guid);
  ~RecordWatch();
  RecordWatch(const RecordWatch&) = delete;
  RecordWatch& operator=(const RecordWatch&) = delete;

  // Proxies bound to the record on this thread since the watch began.
  int Bound() const { return bound_; }

  // Called for every proxy bound to an answered record: counts it in each watch of
  // the thread that names its GUID. Costs one relaxed load while no watch runs.
  static void Note(const char* guid) {
    if (running_.load(std::memory_order_relaxed) != 0) NoteSlow(guid);
  }

 private:
  static void NoteSlow(const char* guid);

  char guid_[64];
  int bound_ = 0;
  RecordWatch* outer_;
  static std::atomic<int> running_;
};

}  // namespace acp_detail
