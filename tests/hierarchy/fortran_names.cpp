// The Fortran-callable name reads into character fields of any declared length: the
// name cut at the field's length and blank-padded, and nothing allocated by the
// field's length. A program of its own, since it counts allocations through a
// replaced global operator new.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "hier_fixture.h"
#include "tests/support/mapped_field.h"
#include "tests/support/refused_allocation.h"

namespace {

using acptest::MappedField;
using FortranNames = HierTest;

TEST_F(FortranNames, NamesIntoFieldsOfAnyLengthAllocateNothingByTheirLength) {
  // Containers of 8-character names as deep as a dotted name reaches, and a block
  // beside the deepest: the two have the longest dotted names there are.
  std::vector<int64_t> chain = {Top()};
  for (int level = 1;; ++level) {
    const std::string name = "LEVEL" + std::to_string(100 + level);
    int64_t sub = 0;
    ASSERT_EQ(kxHier_AddHier(chain.back(), name.c_str(), 0, &sub), 0);
    char probe[KXHIER_NAME_BUFFER] = {};
    if (kxHier_GetCntrName(sub, probe) != 0) break;  // one level too deep
    chain.push_back(sub);
  }
  ASSERT_GE(chain.size(), 3u);
  const int64_t cntr = chain.back();
  const int64_t bh = Blk(chain[chain.size() - 2], "BLOCK123");
  char dotted[KXHIER_NAME_BUFFER] = {};
  ASSERT_EQ(kxHier_GetName(0, bh, dotted), 0);
  char cntrName[KXHIER_NAME_BUFFER] = {};
  ASSERT_EQ(kxHier_GetCntrName(cntr, cntrName), 0);
  ASSERT_GT(std::strlen(dotted), 90u) << dotted;

  int64_t zero = 0;
  struct Form {
    const char* name;
    std::string expected;
    std::function<int64_t(char*, int64_t)> read;
  } forms[] = {
      {"KXHIER_GETNAME_F", std::string(dotted), [&](char* f, int64_t n) { return KXHIER_GETNAME_F(&zero, &bh, f, n); }},
      {"KXHIER_GETCNTRNAME_F", std::string(cntrName), [&](char* f, int64_t n) { return KXHIER_GETCNTRNAME_F(&cntr, f, n); }},
      {"KXBLKHDR_GETNAME_F", "BLOCK123", [&](char* f, int64_t n) { return KXBLKHDR_GETNAME_F(&bh, f, n); }},
  };
  const size_t d = std::strlen(dotted);
  for (const Form& form : forms) {
    for (size_t length : {size_t{1}, size_t{8}, d - 1, d, d + 1, size_t{KXHIER_NAME_BUFFER},
                          size_t{KXHIER_NAME_BUFFER} + 1, size_t{4096}, size_t{64} << 20}) {
      MappedField field(length);
      ASSERT_TRUE(field.mapped());
      acptest::CountAllocations(1024);
      EXPECT_EQ(form.read(field.get(), static_cast<int64_t>(length)), 0) << form.name << " " << length;
      EXPECT_EQ(acptest::StopCounting(), 0) << form.name << " " << length;
      const size_t fits = std::min(form.expected.size(), length);
      EXPECT_EQ(field.head(fits), form.expected.substr(0, fits)) << form.name << " " << length;
      EXPECT_TRUE(field.blanksFrom(fits)) << form.name << " " << length;
    }
  }
}

}  // namespace
