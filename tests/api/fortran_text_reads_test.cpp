// The Fortran-callable text reads (AFGETVALC and the array text reads) into
// variables of any declared length: what they answer and what they allocate
// depend on the text, not on the variable's length. A program of its own, since it
// counts allocations through a replaced global operator new.
#include <sys/resource.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api/fortran/acp_fortran.h"
#include "api_test_util.h"
#include "tests/support/mapped_field.h"
#include "tests/support/refused_allocation.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ACP_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ACP_SANITIZED 1
#endif

using namespace apitest;
using acptest::MappedField;

namespace {

constexpr size_t kMiB = size_t{1} << 20;

// A Fortran character variable holding a text: exactly its length, no terminator.
struct FText {
  std::vector<char> chars;
  explicit FText(const std::string& s) : chars(s.begin(), s.end()) {}
  const char* get() const { return chars.data(); }
  AfSlot len() const { return chars.size(); }
};

// One of the four text reads, into a variable of a declared length.
struct TextRead {
  const char* name;
  std::function<int64_t(char* variable, size_t length)> read;
};

class FortranTextReadTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    rec_ = reinterpret_cast<AfHandle>(record_);
    // No call log: its growth would count among the allocations looked for.
    adbtest::SetRecording(false);
  }

  // The text as the attribute's value, and as both the ID and the value of the
  // array's only element.
  void Store(const std::string& text) {
    text_ = text;
    AcSetVal(record_, Addr("c").c_str(), text.c_str());
    AcArrayClear(record_, Addr("acc", kAttrB).c_str(), 1);
    AcArrayAppend(record_, Addr("acc", kAttrB).c_str(), text.c_str(), text.c_str());
  }

  // Every text read, each reading the stored text: the value, the element's value
  // by its ID and at its location, and the element's ID.
  std::vector<TextRead> Reads() {
    return {
        {"AFGETVALC",
         [this](char* v, size_t n) { return AFGETVALC(&rec_, value_.get(), v, value_.len(), n); }},
        {"AFARRAYVALUEATC",
         // The key is made here, so that a read allocates only what the function does.
         [this, key = std::make_shared<FText>(text_)](char* v, size_t n) {
           return AFARRAYVALUEATC(&rec_, array_.get(), key->get(), v, array_.len(), key->len(), n);
         }},
        {"AFARRAYVALUEATLOCATIONC",
         [this](char* v, size_t n) { return AFARRAYVALUEATLOCATIONC(&rec_, array_.get(), &first_, v, array_.len(), n); }},
        {"AFARRAYIDATLOCATIONC",
         [this](char* v, size_t n) { return AFARRAYIDATLOCATIONC(&rec_, array_.get(), &first_, v, array_.len(), n); }},
    };
  }

  AfHandle rec_ = 0;
  FText value_{Addr("c")};
  FText array_{Addr("acc", kAttrB)};
  int32_t first_ = 0;
  std::string text_;
};

// A short text into a variable of 64 MiB: the text and blanks to the variable's
// end, and no allocation anywhere near the variable's length.
TEST_F(FortranTextReadTest, AShortTextInAHugeVariableAllocatesByTheText) {
  Store("water");
  for (const TextRead& r : Reads()) {
    MappedField variable(64 * kMiB);
    ASSERT_TRUE(variable.mapped());
    acptest::CountAllocations(64 * 1024);
    const int64_t n = r.read(variable.get(), variable.size());
    EXPECT_EQ(acptest::StopCounting(), 0) << r.name;
    EXPECT_EQ(n, 5) << r.name;
    EXPECT_EQ(variable.head(5), "water") << r.name;
    EXPECT_TRUE(variable.blanksFrom(5)) << r.name;
  }
}

// Texts shorter and longer than the stack's scratch, each into variables shorter,
// as long and longer: the text cut at the variable's length and blank-padded, its
// full length for a variable of no length (nothing written), and no allocation
// beyond a few times the text.
TEST_F(FortranTextReadTest, TextsAroundTheScratchIntoVariablesOfEveryLength) {
  for (size_t t : {size_t{0}, size_t{1}, size_t{5}, size_t{254}, size_t{255}, size_t{256}, size_t{257}, size_t{511},
                   size_t{512}, size_t{3000}}) {
    std::string text(t, ' ');
    for (size_t k = 0; k < t; ++k) text[k] = static_cast<char>('a' + k * 7 % 26);
    Store(text);
    std::vector<size_t> lengths = {0, 1, 254, 255, 256, 257, 4096, 4 * kMiB};
    for (size_t d : {t - 1, t, t + 1})
      if (t > 0) lengths.push_back(d);
    for (const TextRead& r : Reads()) {
      for (size_t length : lengths) {
        MappedField variable(length);
        ASSERT_TRUE(variable.mapped());
        acptest::CountAllocations(4 * t + 4096);
        const int64_t n = r.read(variable.get(), length);
        EXPECT_EQ(acptest::StopCounting(), 0) << r.name << " text " << t << " variable " << length;
        const size_t fits = std::min(t, length);
        EXPECT_EQ(n, static_cast<int64_t>(length == 0 ? t : fits)) << r.name << " text " << t << " variable " << length;
        EXPECT_EQ(variable.head(fits), text.substr(0, fits)) << r.name << " text " << t << " variable " << length;
        EXPECT_TRUE(variable.blanksFrom(fits)) << r.name << " text " << t << " variable " << length;
      }
    }
  }
}

// A failed read (no such element, a value that is no text, a database error)
// answers 0 with the variable all blanks, however long the variable.
TEST_F(FortranTextReadTest, FailedReadsAnswerZeroAndBlanks) {
  Store(std::string(600, 'x'));
  int32_t none = 5;
  FText real(Addr("r", kAttrB));
  double v = 1.5;
  AcSetVal(record_, Addr("r", kAttrB).c_str(), &v);
  struct Row {
    const char* what;
    std::function<int64_t(char*, size_t)> read;
  } rows[] = {
      {"no element at the location",
       [&](char* p, size_t n) { return AFARRAYVALUEATLOCATIONC(&rec_, array_.get(), &none, p, array_.len(), n); }},
      {"a real value", [&](char* p, size_t n) { return AFGETVALC(&rec_, real.get(), p, real.len(), n); }},
  };
  for (const Row& row : rows) {
    for (size_t length : {size_t{8}, size_t{1000}, 4 * kMiB}) {
      MappedField variable(length);
      EXPECT_EQ(row.read(variable.get(), length), 0) << row.what << " " << length;
      EXPECT_TRUE(variable.blanksFrom(0)) << row.what << " " << length;
    }
  }
  // The database refuses one of the calls a long text's read makes: the first read
  // or the read into a buffer of the text's length answers as a failed read; a
  // refused question of the length only costs another read.
  const std::string text(600, 'x');
  for (auto [call, answer] : {std::pair{1, 0}, {2, 600}, {3, 0}}) {
    MappedField variable(1000);
    adbtest::FailNthCall(call, E_FAIL, "refused");
    EXPECT_EQ(Reads()[0].read(variable.get(), variable.size()), answer) << call;
    EXPECT_EQ(variable.head(answer), text.substr(0, answer)) << call;
    EXPECT_TRUE(variable.blanksFrom(answer)) << call;
    adbtest::ClearFailures();
  }
  SetErrorInfo(0, nullptr);
}

// One allocation refused at each n in turn, whoever asks for it (the copy of the
// address or of the key, the buffer of a long text, the database's own), during a
// read of 5, 300 and 10^4 characters into a variable of 2^20 that holds other
// characters: every read answers the text whole or 0 with the variable all blanks,
// never 0 with the variable as it was.
TEST_F(FortranTextReadTest, ARefusedAllocationAnswersTheTextOrZeroAndBlanks) {
  MappedField variable(kMiB);
  ASSERT_TRUE(variable.mapped());
  for (size_t t : {size_t{5}, size_t{300}, size_t{10000}}) {
    std::string text(t, ' ');
    for (size_t k = 0; k < t; ++k) text[k] = static_cast<char>('a' + k * 11 % 26);
    Store(text);
    for (const TextRead& r : Reads()) {
      long n = 1;
      for (bool struck = true; struck; ++n) {
        ASSERT_LT(n, 2000) << r.name << " text " << t << ": refusals never ran out";
        std::memset(variable.get(), '#', variable.size());
        acptest::RefuseAllocation(n);
        const int64_t got = r.read(variable.get(), variable.size());
        struck = acptest::StopRefusing();
        SCOPED_TRACE(std::string(r.name) + " text " + std::to_string(t) + ", allocation " + std::to_string(n) +
                     (struck ? " refused" : " (none refused)"));
        if (got == 0) {
          ASSERT_TRUE(struck);
          ASSERT_TRUE(variable.blanksFrom(0));
        } else {
          ASSERT_EQ(got, static_cast<int64_t>(t));
          ASSERT_EQ(variable.head(t), text);
          ASSERT_TRUE(variable.blanksFrom(t));
        }
      }
      EXPECT_GT(n, 2) << r.name << " text " << t << ": no allocation was refused";
    }
  }
  SetErrorInfo(0, nullptr);
}

// The text changes between the calls one read makes (a long text is asked its
// length, then read again): the variable gets one text whole, cut at its length,
// never a mix of two. `texts` are stored one at each of the database's reads.
TEST_F(FortranTextReadTest, ATextChangedMeanwhileIsReadWholeFromOneCall) {
  auto make = [](char letter, size_t n) { return std::string(n, letter); };
  struct Row {
    const char* what;
    size_t length;
    std::vector<std::string> texts;
  } rows[] = {
      {"grows threefold at each call", 100000,
       {make('a', 600), make('b', 1800), make('c', 5400), make('d', 16200), make('e', 48600), make('f', 145800),
        make('g', 437400), make('h', 1312200)}},
      {"shrinks before its length is asked, then grows", 4096,
       {make('a', 300), make('b', 100), make('c', 700), make('d', 900), make('e', 2000), make('f', 3000)}},
      {"emptied before its length is asked", 4096, {make('a', 300), "", "", ""}},
      {"shortened to fit the stack before the second read", 4096, {make('a', 300), make('b', 1000), make('c', 20)}},
  };
  for (const Row& row : rows) {
    Store(row.texts[0]);
    size_t at = 0;
    AdbComInterfaces::IAdbRecord* db = Db(record_);
    adbtest::ActAtSlot(adbtest::Iface::Record, 10, [&] {
      const std::string& text = row.texts[std::min(at++, row.texts.size() - 1)];
      VARIANT v;
      VariantInit(&v);
      v.vt = VT_BSTR;
      v.bstrVal = ComBstrFromNarrow(text.c_str());
      adbtest::SetStoredValue(db, kAttrA, v);
      VariantClear(&v);
    });
    MappedField variable(row.length);
    const int64_t n = Reads()[0].read(variable.get(), row.length);
    adbtest::ClearFailures();
    ASSERT_GT(at, 0u) << row.what;
    // The text the last call read.
    const std::string& last = row.texts[std::min(at - 1, row.texts.size() - 1)];
    const size_t fits = std::min(last.size(), row.length);
    EXPECT_EQ(n, static_cast<int64_t>(fits)) << row.what;
    EXPECT_EQ(variable.head(fits), last.substr(0, fits)) << row.what;
    EXPECT_TRUE(variable.blanksFrom(fits)) << row.what;
  }
}

// Under a limit on the address space that leaves room for the caller's variable of
// 256 MiB but not for a second one, AFGETVALC reads a short text all the same. In a process
// of its own (the limit stays with it); not in a sanitizer's build, whose shadow
// memory no such limit leaves room for.
TEST_F(FortranTextReadTest, AShortTextInAHugeVariableUnderAnAddressSpaceLimit) {
#ifdef ACP_SANITIZED
  GTEST_SKIP() << "a sanitizer's shadow memory takes more address space than any limit here";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Store("water");
  auto body = [this] {
    MappedField variable(256 * kMiB);
    if (!variable.mapped()) std::_Exit(2);
    // The address space in use now, the variable's included, and 128 MiB more.
    unsigned long pages = 0;
    FILE* statm = std::fopen("/proc/self/statm", "r");
    if (!statm || std::fscanf(statm, "%lu", &pages) != 1) std::_Exit(3);
    std::fclose(statm);
    const rlim_t limit = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + 128 * kMiB;
    const rlimit r{limit, limit};
    if (setrlimit(RLIMIT_AS, &r) != 0) std::_Exit(4);
    if (Reads()[0].read(variable.get(), variable.size()) != 5) std::_Exit(5);
    if (variable.head(5) != "water" || variable.get()[5] != ' ' || variable.get()[variable.size() - 1] != ' ')
      std::_Exit(6);
    std::_Exit(0);
  };
  EXPECT_EXIT(body(), ::testing::ExitedWithCode(0), "");
#endif
}

}  // namespace
