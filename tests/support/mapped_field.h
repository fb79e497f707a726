// A Fortran character field of any length, from one character to gigabytes, in a
// mapping of its own: the field ends where an unreadable page begins, so a write
// past it faults, and its pages take memory only once written (a huge field read
// into costs what the read writes into it).
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <string>

namespace acptest {

class MappedField {
 public:
  explicit MappedField(std::size_t length) : length_(length) {
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const std::size_t readable = (length + page - 1) / page * page;
    mapped_ = readable + page;
    void* p = mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) return;
    base_ = static_cast<char*>(p);
    madvise(base_, readable, MADV_HUGEPAGE);  // fewer faults for a huge field, where the system allows
    if (mprotect(base_ + readable, page, PROT_NONE) != 0) {
      munmap(base_, mapped_);
      base_ = nullptr;
      return;
    }
    field_ = base_ + readable - length;
    std::memset(field_, '#', length < page ? length : page);
  }
  ~MappedField() {
    if (base_) munmap(base_, mapped_);
  }
  MappedField(const MappedField&) = delete;
  MappedField& operator=(const MappedField&) = delete;

  bool mapped() const { return field_ != nullptr; }
  char* get() const { return field_; }
  std::size_t size() const { return length_; }
  // The first n characters.
  std::string head(std::size_t n) const { return std::string(field_, n < length_ ? n : length_); }
  // Whether every character from `from` to the field's end is a blank.
  bool blanksFrom(std::size_t from) const {
    for (std::size_t k = from; k < length_; ++k)
      if (field_[k] != ' ') return false;
    return true;
  }

 private:
  std::size_t length_;
  std::size_t mapped_ = 0;
  char* base_ = nullptr;
  char* field_ = nullptr;
};

}  // namespace acptest
