// The record of the EO work's calls out in flight, kept for the whole process:
// whichever thread asks while a call is out (the calling thread, or one that a
// sibling function starts and joins), it sees what the call carries. Internal to
// the EO synchronization; nothing here is exported.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>

namespace hier_eo {

template <typename Node>
class InFlight;

// One entry of a record of calls in flight: a node that lives on the stack of the
// call it stands for, entered once it is whole and left by its destructor, so that
// it leaves the record however the call is left (an exception, or the thread's end
// by a cancellation or pthread_exit, whose unwind runs the destructors).
class InFlightNode {
 protected:
  InFlightNode() = default;
  ~InFlightNode() = default;
  InFlightNode(const InFlightNode&) = delete;
  InFlightNode& operator=(const InFlightNode&) = delete;

 private:
  template <typename>
  friend class InFlight;
  InFlightNode* older_ = nullptr;  // entered before it
  InFlightNode* newer_ = nullptr;  // entered after it
};

// The nodes of one kind in flight in the process, the newest first (on one thread,
// the innermost call first). A lookup from any thread walks them under a lock that
// entering and leaving take too, so that no lookup reads a node while it is entered
// or left, nor after its owner left it; the count of nodes, read before the lock,
// spares the lock while none is in flight. Nothing here allocates. The functions
// that a lookup calls for each node must not enter, leave or look up nodes of the
// same record (the lock is not recursive).
template <typename Node>
class InFlight {
 public:
  constexpr InFlight() = default;
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;

  void Enter(Node& node) noexcept {
    const std::lock_guard<std::mutex> lock(mutex_);
    InFlightNode& n = node;
    n.older_ = newest_;
    n.newer_ = nullptr;
    if (newest_ != nullptr) newest_->newer_ = &n;
    newest_ = &n;
    count_.fetch_add(1, std::memory_order_relaxed);
  }
  // The node may stand anywhere in the record: a thread that a call out started
  // may outlive the call.
  void Leave(Node& node) noexcept {
    const std::lock_guard<std::mutex> lock(mutex_);
    InFlightNode& n = node;
    (n.newer_ != nullptr ? n.newer_->older_ : newest_) = n.older_;
    if (n.older_ != nullptr) n.older_->newer_ = n.newer_;
    n.older_ = n.newer_ = nullptr;
    count_.fetch_sub(1, std::memory_order_relaxed);
  }
  // True when fn(node) answers true for a node in flight; none is asked after it.
  template <typename Fn>
  bool Any(Fn fn) {
    if (count_.load(std::memory_order_acquire) == 0) return false;
    const std::lock_guard<std::mutex> lock(mutex_);
    for (InFlightNode* n = newest_; n != nullptr; n = n->older_)
      if (fn(static_cast<Node&>(*n))) return true;
    return false;
  }
  // Calls fn(node) for every node in flight.
  template <typename Fn>
  void Each(Fn fn) {
    Any([&fn](Node& node) {
      fn(node);
      return false;
    });
  }
  // The nodes in flight (for tests).
  std::size_t Count() const { return count_.load(std::memory_order_acquire); }

 private:
  std::mutex mutex_;
  std::atomic<std::size_t> count_{0};
  InFlightNode* newest_ = nullptr;
};

}  // namespace hier_eo
