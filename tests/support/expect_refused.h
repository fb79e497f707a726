// Checks that each of a set of reads refuses: it raises std::logic_error whose text
// holds every one of the given words.
#pragma once

#include <functional>
#include <initializer_list>
#include <span>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

namespace acptest {

inline void ExpectEachRefuses(std::span<const std::function<void()>> reads, std::initializer_list<const char*> words,
                              const std::string& whenNot) {
  for (const auto& read : reads) {
    try {
      read();
      ADD_FAILURE() << whenNot;
    } catch (const std::logic_error& e) {
      for (const char* w : words) EXPECT_NE(std::string(e.what()).find(w), std::string::npos) << e.what();
    }
  }
}

}  // namespace acptest
