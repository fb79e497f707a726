// The Fortran-callable forms called the way a Fortran caller does: everything by
// reference, fixed-length blank-padded character fields with their lengths after
// the explicit arguments, walk states in the caller's 64-bit cells.
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "hier_fixture.h"

namespace {

// A character field of a given length inside a larger buffer, so that a write
// past the field is seen.
struct Field {
  // Fills the whole buffer with '#' as a guard, blanks the first len bytes and copies the text cut
  // to len; len must not exceed the 256-byte buffer, so Field("B1", 8) holds "B1", six blanks,
  // then '#'.
  explicit Field(const std::string& text, std::size_t length) : len(length) {
    std::memset(buf, '#', sizeof buf);
    std::memset(buf, ' ', len);
    std::memcpy(buf, text.data(), std::min(text.size(), len));
  }
  std::string str() const { return std::string(buf, len); }
  // True while every byte past the field is still '#', that is, no call wrote beyond the length it
  // was given.
  bool guardIntact() const {
    for (std::size_t k = len; k < sizeof buf; ++k)
      if (buf[k] != '#') return false;
    return true;
  }
  char buf[256];
  std::size_t len;
};

using Fortran = HierTest;

TEST_F(Fortran, BlankPaddedNamesInAndOut) {
  int64_t top = Top();
  int64_t type = 1, bh = Header(), zero = 0;
  Field name("B1", 8);
  // The field's length goes last, after the explicit arguments, the way a Fortran caller passes
  // hidden character lengths.
  EXPECT_EQ(KXHIER_ADDBLK_F(&top, name.buf, &type, &bh, name.len), 0);
  EXPECT_EQ(name.str(), "B1      ");
  EXPECT_TRUE(name.guardIntact());
  int64_t ft = 0;
  // The C lookup by the bare name finds the block, so the blank padding was trimmed on the way in.
  EXPECT_EQ(kxHier_FindImmItem(top, "B1", 1, &ft), bh);  // trailing blanks were not part of the name
  int64_t sub = 0;
  Field subName("SUB", 12);
  EXPECT_EQ(KXHIER_ADDHIER_F(&top, subName.buf, &zero, &sub, subName.len), 0);
  EXPECT_NE(sub, 0);
  Field out("", 20);
  // The output is the name padded with blanks to all 20 bytes, with nothing written past it.
  EXPECT_EQ(KXHIER_GETCNTRNAME_F(&sub, out.buf, out.len), 0);
  EXPECT_EQ(out.str(), "SUB                 ");
  EXPECT_TRUE(out.guardIntact());
  Field path("SUB", 16);
  int64_t any = 0;
  EXPECT_EQ(KXHIER_FINDITEM_F(&top, path.buf, &any, &ft, path.len), sub);
  // A match that is a container reports type -1 through the type output.
  EXPECT_EQ(ft, -1);
  Field imm("B1", 30);
  EXPECT_EQ(KXHIER_FINDIMMITEM_F(&top, imm.buf, &type, &ft, imm.len), bh);
}

TEST_F(Fortran, NameResultsAreCutToShortFields) {
  int64_t top = Top();
  int64_t sub = Sub(top, "SUBPLANT");
  int64_t bh = Blk(sub, "BLOCK123");
  int64_t zero = 0;
  struct Row {
    std::size_t len;
    const char* expect;
  } rows[] = {{0, ""}, {1, "S"}, {4, "SUBP"}, {17, "SUBPLANT.BLOCK123"}, {20, "SUBPLANT.BLOCK123   "}};
  for (const Row& r : rows) {
    Field f("previous text here", r.len);
    EXPECT_EQ(KXHIER_GETNAME_F(&zero, &bh, f.buf, f.len), 0);
    EXPECT_EQ(f.str(), r.expect);
    EXPECT_TRUE(f.guardIntact()) << r.len;
    Field g("x", r.len);
    EXPECT_EQ(KXBLKHDR_GETNAME_F(&bh, g.buf, g.len), 0);
    // The block header's own name is BLOCK123 alone, padded with blanks to the length and cut to
    // it, so length 4 expects "BLOC" and 20 expects BLOCK123 and twelve blanks.
    EXPECT_EQ(g.str(), std::string("BLOCK123").append(r.len > 8 ? r.len - 8 : 0, ' ').substr(0, r.len));
    EXPECT_TRUE(g.guardIntact());
  }
  // A failed name query leaves an all-blank field.
  int64_t loose = Header();
  Field f("abc", 6);
  // A header never added to any container has no name, so the call answers 1 and blanks the
  // field's old text.
  EXPECT_EQ(KXHIER_GETNAME_F(&zero, &loose, f.buf, f.len), 1);
  EXPECT_EQ(f.str(), "      ");
  // The container on top of the stack.
  Field c("abc", 10);
  // A zero handle asks for the container on top of the stack; with nothing pushed the call answers
  // 1, and after the push it names SUBPLANT.
  EXPECT_EQ(KXHIER_GETCNTRNAME_F(&zero, c.buf, c.len), 1);
  KXHIERSTK_PUSH_F(&sub);
  EXPECT_EQ(KXHIER_GETCNTRNAME_F(&zero, c.buf, c.len), 0);
  EXPECT_EQ(c.str(), "SUBPLANT  ");
}

TEST_F(Fortran, RenameRemoveReAddAndCount) {
  int64_t top = Top();
  int64_t type = 15, one = 1, zero = 0;
  Blk(top, "S1", 15);
  Field from("S1", 8), to("S2", 12);
  // The old and new names' lengths both follow the explicit arguments, in argument order.
  EXPECT_EQ(KXHIER_RENITEM_F(&top, from.buf, &type, to.buf, from.len, to.len), 0);
  int64_t ft = 0;
  EXPECT_NE(kxHier_FindImmItem(top, "S2", 15, &ft), 0);
  Field re("S2", 8);
  EXPECT_EQ(KXHIER_READDITEM_F(&top, re.buf, &type, re.len), 0);
  EXPECT_EQ(KXHIER_COUNT_F(&top, &zero, &one), 1);
  Field long9("TOOLONGXX", 9);
  // A nine-character new name is refused with 9, leaving S2 in place for the removal below.
  EXPECT_EQ(KXHIER_RENITEM_F(&top, re.buf, &type, long9.buf, re.len, long9.len), 9);
  EXPECT_EQ(KXHIER_REMOVEITEM_F(&top, re.buf, &type, re.len), 0);
  EXPECT_EQ(KXHIER_COUNT_F(&top, &zero, &one), 0);
  // Removing S2 a second time, now under type 0, answers 9 once it is gone.
  EXPECT_EQ(KXHIER_REMOVEITEM_F(&top, re.buf, &zero, re.len), 9);
  // A blank field is an empty name.
  Field blank("", 8);
  EXPECT_EQ(KXHIER_ADDBLK_F(&top, blank.buf, &one, &zero, blank.len), 9);
}

// Text inputs are only read: a caller may pass constants, which live in read-only
// memory, and its fields come back as they went in (a NUL and what follows it
// included).
class ReadOnlyText {
 public:
  // Maps one anonymous page, copies the text in and drops write permission, so any write through
  // the pointer faults; on a failed mmap get() returns null, and the text must fit in one page.
  explicit ReadOnlyText(const std::string& text) : size_(static_cast<std::size_t>(sysconf(_SC_PAGESIZE))) {
    void* p = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    page_ = static_cast<char*>(p == MAP_FAILED ? nullptr : p);
    if (!page_) return;
    std::memcpy(page_, text.data(), text.size());
    mprotect(page_, size_, PROT_READ);
  }
  ~ReadOnlyText() {
    if (page_) munmap(page_, size_);
  }
  const char* get() const { return page_; }

 private:
  std::size_t size_;
  char* page_ = nullptr;
};

TEST_F(Fortran, TextInputsAreOnlyRead) {
  int64_t top = Top();
  Blk(top, "AB");
  Sub(top, "CD");
  // Eight bytes with a NUL inside, so the check also covers the bytes past the NUL.
  const std::string text("AB\0CD   ", 8);
  ReadOnlyText field(text), other(std::string("XY      ", 8));
  ASSERT_NE(field.get(), nullptr);
  ASSERT_NE(other.get(), nullptr);
  const int64_t n = static_cast<int64_t>(text.size());
  struct Row {
    const char* what;
    int64_t (*call)(int64_t top, const char* f, const char* g, int64_t n);
    // -2 is a sentinel meaning any nonzero handle is accepted.
    int64_t expect;  // -2: a handle, not 0
  } rows[] = {
      {"find", [](int64_t t, const char* f, const char*, int64_t len) {
         int64_t type = 1, ft = 0;
         return KXHIER_FINDITEM_F(&t, f, &type, &ft, len);
       }, -2},
      {"find immediate", [](int64_t t, const char* f, const char*, int64_t len) {
         int64_t type = 1, ft = 0;
         return KXHIER_FINDIMMITEM_F(&t, f, &type, &ft, len);
       }, -2},
      {"re-add", [](int64_t t, const char* f, const char*, int64_t len) {
         int64_t type = 1;
         return KXHIER_READDITEM_F(&t, f, &type, len);
       }, 0},
      {"add block", [](int64_t t, const char* f, const char*, int64_t len) {
         int64_t type = 2, bh = 0;
         return KXHIER_ADDBLK_F(&t, f, &type, &bh, len);
       }, 0},
      {"add container", [](int64_t t, const char* f, const char*, int64_t len) {
         int64_t sub = 0, owner = 0;
         return KXHIER_ADDHIER_F(&t, f, &owner, &sub, len);
       }, 0},
      {"rename", [](int64_t t, const char* f, const char* g, int64_t len) {
         int64_t type = 1;
         return KXHIER_RENITEM_F(&t, f, &type, g, len, len);
       }, 0},
      {"rename back", [](int64_t t, const char* f, const char* g, int64_t len) {
         int64_t type = 1;
         return KXHIER_RENITEM_F(&t, g, &type, f, len, len);
       }, 0},
      {"remove", [](int64_t t, const char* f, const char*, int64_t len) {
         int64_t type = 2;
         return KXHIER_REMOVEITEM_F(&t, f, &type, len);
       }, 0},
  };
  // The rows run in order on the same field and container: rename back restores what rename
  // changed, and remove with type 2 expects 0 because add block put a type-2 item in under this
  // field.
  for (const Row& r : rows) {
    int64_t got = r.call(top, field.get(), other.get(), n);
    if (r.expect == -2)
      EXPECT_NE(got, 0) << r.what;
    else
      EXPECT_EQ(got, r.expect) << r.what;
    // After each call all eight bytes must match the input, the NUL and trailing blanks included.
    EXPECT_EQ(std::string(field.get(), text.size()), text) << r.what;
  }
}

TEST_F(Fortran, FlatWalkThroughCells) {
  int64_t top = Top();
  int64_t b1 = Blk(top, "B1");
  int64_t b2 = Blk(top, "B2");
  int64_t type = 1, cell = 0, out = 0, t = 0;
  // Type 1 walks the blocks, met here in the order they were added; the walk state lives in cell,
  // which is nonzero once begun.
  KXHIER_BEGNEXT_F(&top, &type, &cell);
  ASSERT_NE(cell, 0);
  EXPECT_EQ(KXHIER_NEXTITEM_F(&top, &out, &t, &cell), 1);
  EXPECT_EQ(out, b1);
  EXPECT_EQ(KXHIER_NEXTITEM_F(&top, &out, &t, &cell), 1);
  EXPECT_EQ(out, b2);
  EXPECT_EQ(KXHIER_NEXTITEM_F(&top, &out, &t, &cell), 0);
  // Ending clears the cell to 0, which is what makes the second end below harmless.
  EXPECT_EQ(KXHIER_ENDNEXT_F(&top, &cell), 0);
  EXPECT_EQ(cell, 0);
  EXPECT_EQ(KXHIER_ENDNEXT_F(&top, &cell), 0);  // a cell holding 0: nothing
}

TEST_F(Fortran, RecursiveWalkThroughCells) {
  int64_t top = Top();
  int64_t a = Sub(top, "A");
  int64_t x = Blk(a, "X");
  // With post set to 1 a container is met after its contents, so X comes first at depth 2 with
  // parent A, then A itself.
  int64_t type = 0, post = 1, with = 1, cell = 0;
  KXHIER_BEGRECNEXT_F(&top, &type, &post, &with, &cell);
  int64_t parent = 0, out = 0, t = 0, depth = 0;
  ASSERT_EQ(KXHIER_RECNEXTITEM_F(&top, &parent, &out, &t, &depth, &cell), 1);
  EXPECT_EQ(out, x);
  EXPECT_EQ(parent, a);
  EXPECT_EQ(depth, 2);
  ASSERT_EQ(KXHIER_RECNEXTITEM_F(&top, &parent, &out, &t, &depth, &cell), 1);
  EXPECT_EQ(out, a);
  EXPECT_EQ(KXHIER_RECNEXTITEM_F(&top, &parent, &out, &t, &depth, &cell), 0);
  KXHIER_ENDRECNEXT_F(&top, &cell);
  EXPECT_EQ(cell, 0);
  EXPECT_EQ(KXHIER_ENDRECNEXT_F(&top, &cell), 0);
}

TEST_F(Fortran, BlockHeaderStackTopAndSettingsTwins) {
  int64_t top = KXHIER_GETTOPCNTR_F();
  EXPECT_EQ(top, kxHier_GetTopCntr());
  int64_t a = Sub(top, "A");
  int64_t bh = Blk(a, "X", 8);
  EXPECT_EQ(KXBLKHDR_GETCNTR_F(&bh), a);
  EXPECT_EQ(KXBLKHDR_GETTYPE_F(&bh), 8);
  EXPECT_EQ(KXBLKHDR_QUERYEOSTATE_F(&bh), 0);
  EXPECT_EQ(KXBLKHDR_ISCHILD_F(&bh, &top), 1);
  EXPECT_EQ(KXHIER_CNTRISSUBPLANT_F(&a), 1);
  int64_t type = 8;
  EXPECT_EQ(KXHIER_GETFIRSTOBJ_F(&a, &type), bh);
  int64_t i = 0, r = 0;
  EXPECT_EQ(KXHIER_GETHIEROFFSET_F(&a, &i, &r), 0);
  EXPECT_NE(i, 0);
  EXPECT_EQ(KXHIERSTK_ISEMPTY_F(), 1);
  EXPECT_EQ(KXHIERSTK_PUSH_F(&a), 0);
  EXPECT_EQ(KXHIERSTK_PEEK_F(), a);
  EXPECT_EQ(KXHIERSTK_POP_F(), a);
  KXHIERSTK_PUSH_F(&a);
  EXPECT_EQ(KXHIERSTK_CLEAR_F(), 0);
  EXPECT_EQ(KXHIERSTK_INIT_F(), 0);
  using G = int64_t (*)(const int64_t*);
  using S = int64_t (*)(const int64_t*, const int64_t*);
  struct Row {
    G get;
    S set;
    int64_t value;
  } rows[] = {{KXHIER_CNTRGETMODE_F, KXHIER_CNTRSETMODE_F, 2},
              {KXHIER_CNTRGETUSERMODE_F, KXHIER_CNTRSETUSERMODE_F, 1},
              {KXHIER_CNTRGETTOGETHER_F, KXHIER_CNTRSETTOGETHER_F, 2},
              {KXHIER_CNTRGETUSERTOGETHER_F, KXHIER_CNTRSETUSERTOGETHER_F, 1},
              {KXHIER_CNTRGETPROCMODE_F, KXHIER_CNTRSETPROCMODE_F, 2},
              {KXHIER_CNTRGETUSERPROCMODE_F, KXHIER_CNTRSETUSERPROCMODE_F, 1},
              {KXHIER_CNTRGETSTRSUMRPT_F, KXHIER_CNTRSETSTRSUMRPT_F, 1},
              {KXHIER_CNTRGETSTRADSRPT_F, KXHIER_CNTRSETSTRADSRPT_F, 1}};
  int64_t three = 3, zero = 0;
  // Each setting must read back what was set; 3 is refused with 2, and reading through a zero
  // handle answers -1.
  for (const Row& row : rows) {
    EXPECT_EQ(row.set(&a, &row.value), 0);
    EXPECT_EQ(row.get(&a), row.value);
    EXPECT_EQ(row.set(&a, &three), 2);
    EXPECT_EQ(row.get(&zero), -1);
  }
  EXPECT_EQ(W(W(a, 8), 33), 11);
  int64_t list = 0;
  EXPECT_EQ(KXHIER_FNDUOSBLOCKS_F(&top, &list), 1);
  EXPECT_EQ(list, 0);  // X is of type 8
  EXPECT_EQ(KXHIER_FNDSTREAMS_F(&top, &list), 1);
  EXPECT_EQ(DMS_LENTHI(&list), 4);
  EXPECT_EQ(KXHIER_DELETEHIER_F(&a), 0);
}

TEST_F(Fortran, EOStreamWalkThroughCells) {
  int64_t top = Top();
  int64_t s1 = Header();
  kxHier_AddBlk(top, "S1", 15, s1);
  int64_t cell = 0, s = 0, o = 0;
  EXPECT_EQ(KXHIER_EOSTREAM_BEGNEXT_F(&top, &cell), 0);
  ASSERT_NE(cell, 0);
  // The top's lone type-15 item comes back as the stream, with the top as its owner.
  EXPECT_EQ(KXHIER_EOSTREAM_NEXTITEM_F(&top, &s, &o, &cell), 1);
  EXPECT_EQ(s, s1);
  EXPECT_EQ(o, top);
  EXPECT_EQ(KXHIER_EOSTREAM_NEXTITEM_F(&top, &s, &o, &cell), 0);
  EXPECT_EQ(KXHIER_EOSTREAM_ENDNEXT_F(&top, &cell), 0);
  EXPECT_EQ(cell, 0);
  EXPECT_EQ(KXHIER_EOSTREAM_ENDNEXT_F(&top, &cell), 0);
}

}  // namespace
