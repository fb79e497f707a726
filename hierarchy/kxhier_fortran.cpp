// Fortran-callable forms of the hierarchy: every argument by reference, the
// hidden lengths of the character arguments after all explicit arguments, text
// in trimmed of trailing blanks and text out blank-padded to the caller's field.
// The forms that copy text or may allocate stop every exception through AfGuard
// and then answer 1 (failure).
#include <cstring>
#include <string>

#include "api/fortran/af_internal.h"
#include "hierarchy/hier_internal.h"

using namespace hier;

namespace {

// A character argument read in: the caller's characters up to its length or its
// first NUL, trailing blanks removed, NUL-terminated. The caller's field is only
// read (a constant may be passed).
class FortranIn {
 public:
  // The caller's text is cut at its first NUL, then its trailing blanks are dropped: a field "AB
  // " of length 4 gives "AB", "A" NUL "B " gives "A", and a null field or a length of 0 or less
  // gives the empty string.
  FortranIn(const char* field, int64_t length) {
    std::size_t n = field && length > 0 ? static_cast<std::size_t>(length) : 0;
    // The field is searched only when n is above zero, so a null field is never read.
    const char* end = n ? static_cast<const char*>(std::memchr(field, '\0', n)) : nullptr;
    if (end) n = static_cast<std::size_t>(end - field);
    while (n > 0 && field[n - 1] == ' ') --n;
    // With a null field n is already 0, so nothing past the empty literal is copied.
    text_.assign(field ? field : "", n);
  }
  const char* c_str() const { return text_.c_str(); }

 private:
  std::string text_;
};

// A name result: the C function writes into a buffer as large as the longest
// dotted name (KXHIER_NAME_BUFFER), whatever the caller's field, so it never runs
// past it; on the way back only the caller's `length` characters are written,
// blank-padded from the first NUL.
class FortranOut {
 public:
  // A null field or a length of 0 or less makes length_ 0, and the destructor then writes nothing
  // back.
  FortranOut(char* field, int64_t length)
      : field_(field), length_(field && length > 0 ? static_cast<std::size_t>(length) : 0) {}
  // The copy back runs when the wrapper's lambda leaves. If the C call raises and AfGuard catches
  // the exception, unwinding still runs it, and the field gets whatever the buffer holds. For
  // example, "FEED" into a field of 8 gives "FEED" and four blanks; into a field of 2 it gives
  // "FE" with no padding.
  ~FortranOut() {
    if (length_ == 0) return;
    // The last byte is never written: the name ends there at the latest.
    std::size_t n = std::strlen(work_);
    if (n > length_) n = length_;
    std::memcpy(field_, work_, n);
    std::memset(field_ + n, ' ', length_ - n);
  }
  FortranOut(const FortranOut&) = delete;
  FortranOut& operator=(const FortranOut&) = delete;

  char* get() { return work_; }

 private:
  char* field_;
  std::size_t length_;
  // The buffer starts zero-filled, so a call that writes nothing leaves the caller's field all
  // blanks.
  char work_[KXHIER_NAME_BUFFER + 1] = {};
};

// A null reference reads as 0, so an omitted argument reaches the C function as handle, type or
// flag 0.
int64_t V(const int64_t* p) { return p ? *p : 0; }

// A walk-state cell: the caller's 64-bit word holding the state pointer.
template <typename S>
S* Load(const int64_t* cell) {
  // The pointer's bits are copied out of the caller's 64-bit word rather than read through a cast.
  // A null cell yields no state, which the C step functions take as no open walk.
  S* p = nullptr;
  if (cell) std::memcpy(&p, cell, sizeof p);
  return p;
}
template <typename S>
void Store(int64_t* cell, S* p) {
  // A null cell gets nothing, and the state pointer is then held nowhere on the caller's side.
  if (cell) std::memcpy(cell, &p, sizeof p);
}

}  // namespace

extern "C" {

ACP_EXPORT int64_t KXHIER_ADDHIER_F(const int64_t* parent, const char* name, const int64_t* owner, int64_t* cntr,
                                    int64_t nameLen) {
  // The name is trimmed before the call; an exception answers 1 and leaves cntr as the C call left
  // it.
  return AfGuard(int64_t{1}, [&]() -> int64_t {
    FortranIn n(name, nameLen);
    return kxHier_AddHier(V(parent), n.c_str(), V(owner), cntr);
  });
}

ACP_EXPORT int64_t KXHIER_ADDBLK_F(const int64_t* cntr, const char* name, const int64_t* type,
                                   const int64_t* blockHeader, int64_t nameLen) {
  return AfGuard(int64_t{1}, [&]() -> int64_t {
    FortranIn n(name, nameLen);
    return kxHier_AddBlk(V(cntr), n.c_str(), V(type), V(blockHeader));
  });
}

// The path is trimmed like a name. Here an exception answers 0 rather than 1, as it does for the
// other lookups and counts below.
ACP_EXPORT int64_t KXHIER_FINDITEM_F(const int64_t* cntr, const char* path, const int64_t* type, int64_t* foundType,
                                     int64_t pathLen) {
  return AfGuard(int64_t{0}, [&]() -> int64_t {
    FortranIn p(path, pathLen);
    return kxHier_FindItem(V(cntr), p.c_str(), V(type), foundType);
  });
}

ACP_EXPORT int64_t KXHIER_FINDIMMITEM_F(const int64_t* cntr, const char* name, const int64_t* type,
                                        int64_t* foundType, int64_t nameLen) {
  return AfGuard(int64_t{0}, [&]() -> int64_t {
    FortranIn n(name, nameLen);
    return kxHier_FindImmItem(V(cntr), n.c_str(), V(type), foundType);
  });
}

ACP_EXPORT int64_t KXHIER_GETNAME_F(const int64_t* base, const int64_t* blockHeader, char* name,
                                    int64_t nameLen) {
  return AfGuard(int64_t{1}, [&]() -> int64_t {
    FortranOut n(name, nameLen);
    return kxHier_GetName(V(base), V(blockHeader), n.get());
  });
}

ACP_EXPORT int64_t KXHIER_GETCNTRNAME_F(const int64_t* cntr, char* name, int64_t nameLen) {
  return AfGuard(int64_t{1}, [&]() -> int64_t {
    FortranOut n(name, nameLen);
    return kxHier_GetCntrName(V(cntr), n.get());
  });
}

ACP_EXPORT int64_t KXHIER_REMOVEITEM_F(const int64_t* cntr, const char* name, const int64_t* type, int64_t nameLen) {
  return AfGuard(int64_t{1}, [&]() -> int64_t {
    FortranIn n(name, nameLen);
    return kxHier_RemoveItem(V(cntr), n.c_str(), V(type));
  });
}

// The two hidden lengths come after every explicit argument, in the order of the character
// arguments: the old name's first, then the new name's.
ACP_EXPORT int64_t KXHIER_RENITEM_F(const int64_t* cntr, const char* oldName, const int64_t* type, const char* newName,
                                    int64_t oldNameLen, int64_t newNameLen) {
  return AfGuard(int64_t{1}, [&]() -> int64_t {
    FortranIn o(oldName, oldNameLen);
    FortranIn n(newName, newNameLen);
    return nbHier_RenItem(V(cntr), o.c_str(), V(type), n.c_str());
  });
}

ACP_EXPORT int64_t KXHIER_READDITEM_F(const int64_t* cntr, const char* name, const int64_t* type, int64_t nameLen) {
  return AfGuard(int64_t{1}, [&]() -> int64_t {
    FortranIn n(name, nameLen);
    return kxHier_ReAddItem(V(cntr), n.c_str(), V(type));
  });
}

ACP_EXPORT int64_t KXHIER_COUNT_F(const int64_t* cntr, const int64_t* type, const int64_t* immediateOnly) {
  return AfGuard(int64_t{0}, [&]() -> int64_t {
    return nbHier_Count(V(cntr), V(type), V(immediateOnly));
  });
}

ACP_EXPORT int64_t KXHIER_BEGNEXT_F(const int64_t* cntr, const int64_t* type, int64_t* iter) {
  return AfGuard(int64_t{1}, [&]() -> int64_t {
    // The state pointer goes into the caller's word only after the C call returns, so an exception
    // leaves that word as it was.
    HierIter* st = nullptr;
    int64_t r = nbHier_BegNext(V(cntr), V(type), &st);
    Store(iter, st);
    return r;
  });
}

ACP_EXPORT int64_t KXHIER_NEXTITEM_F(const int64_t* cntr, int64_t* out, int64_t* itemType, int64_t* iter) {
  return AfGuard(int64_t{1}, [&]() -> int64_t {
    // The state is loaded from the caller's word, stepped, and stored back, because the step
    // receives the pointer's address and may change it.
    HierIter* st = Load<HierIter>(iter);
    int64_t r = kxHier_NextItem(V(cntr), out, itemType, &st);
    Store(iter, st);
    return r;
  });
}

ACP_EXPORT int64_t KXHIER_ENDNEXT_F(const int64_t* cntr, int64_t* iter) {
  return AfGuard(int64_t{1}, [&]() -> int64_t {
    HierIter* st = Load<HierIter>(iter);
    // An empty cell ends nothing and answers 0 without calling the C function, so a second end is
    // harmless.
    if (st == nullptr) return 0;
    int64_t r = nbHier_EndNext(V(cntr), &st);
    // Storing the state back writes into the caller's word whatever pointer the end left.
    Store(iter, st);
    return r;
  });
}

ACP_EXPORT int64_t KXHIER_BEGRECNEXT_F(const int64_t* cntr, const int64_t* type, const int64_t* postOrder,
                                       const int64_t* withContainers, int64_t* iter) {
  return AfGuard(int64_t{1}, [&]() -> int64_t {
    HierRecIter* st = nullptr;
    int64_t r = nbHier_BegRecNext(V(cntr), V(type), V(postOrder), V(withContainers), &st);
    Store(iter, st);
    return r;
  });
}

ACP_EXPORT int64_t KXHIER_RECNEXTITEM_F(const int64_t* cntr, int64_t* parent, int64_t* out, int64_t* itemType,
                                        int64_t* depth, int64_t* iter) {
  return AfGuard(int64_t{1}, [&]() -> int64_t {
    // This follows the same load, step and store-back pattern as the flat walk, with the recursive
    // walk's state.
    HierRecIter* st = Load<HierRecIter>(iter);
    int64_t r = kxHier_RecNextItem(V(cntr), parent, out, itemType, depth, &st);
    Store(iter, st);
    return r;
  });
}

ACP_EXPORT int64_t KXHIER_ENDRECNEXT_F(const int64_t* cntr, int64_t* iter) {
  return AfGuard(int64_t{1}, [&]() -> int64_t {
    HierRecIter* st = Load<HierRecIter>(iter);
    if (st == nullptr) return 0;
    int64_t r = nbHier_EndRecNext(V(cntr), &st);
    Store(iter, st);
    return r;
  });
}

// These forward unguarded: the header is passed by value and the answer is returned as it stands.
ACP_EXPORT int64_t KXBLKHDR_GETCNTR_F(const int64_t* blockHeader) { return kxBlkHdr_GetCntr(V(blockHeader)); }
ACP_EXPORT int64_t KXBLKHDR_GETTYPE_F(const int64_t* blockHeader) { return kxBlkHdr_GetType(V(blockHeader)); }

ACP_EXPORT int64_t KXBLKHDR_GETNAME_F(const int64_t* blockHeader, char* name, int64_t nameLen) {
  return AfGuard(int64_t{1}, [&]() -> int64_t {
    FortranOut n(name, nameLen);
    return kxBlkHdr_GetName(V(blockHeader), n.get());
  });
}

ACP_EXPORT int64_t KXBLKHDR_QUERYEOSTATE_F(const int64_t* blockHeader) {
  return AfGuard(int64_t{0}, [&]() -> int64_t {
    return kxBlkHdr_QueryEOState(V(blockHeader));
  });
}
ACP_EXPORT int64_t KXBLKHDR_ISCHILD_F(const int64_t* blockHeader, const int64_t* cntr) {
  return AfGuard(int64_t{0}, [&]() -> int64_t {
    return kxBlkHdr_IsChild(V(blockHeader), V(cntr));
  });
}

// The stack forms take no text and allocate nothing here, so they forward without AfGuard.
ACP_EXPORT int64_t KXHIERSTK_INIT_F(void) { return kxHierStk_Init(); }
ACP_EXPORT int64_t KXHIERSTK_PUSH_F(const int64_t* cntr) { return kxHierStk_Push(V(cntr)); }
ACP_EXPORT int64_t KXHIERSTK_POP_F(void) { return kxHierStk_Pop(); }
ACP_EXPORT int64_t KXHIERSTK_PEEK_F(void) { return kxHierStk_Peek(); }
ACP_EXPORT int64_t KXHIERSTK_ISEMPTY_F(void) { return kxHierStk_IsEmpty(); }
ACP_EXPORT int64_t KXHIERSTK_CLEAR_F(void) { return kxHierStk_Clear(); }

ACP_EXPORT int64_t KXHIER_GETTOPCNTR_F(void) { return kxHier_GetTopCntr(); }
ACP_EXPORT int64_t KXHIER_GETHIEROFFSET_F(const int64_t* cntr, int64_t* intIndex, int64_t* realIndex) {
  return AfGuard(int64_t{1}, [&]() -> int64_t {
    return kxHier_GetHierOffset(V(cntr), intIndex, realIndex);
  });
}
ACP_EXPORT int64_t KXHIER_GETFIRSTOBJ_F(const int64_t* cntr, const int64_t* type) {
  return AfGuard(int64_t{0}, [&]() -> int64_t {
    return kxHier_GetFirstObj(V(cntr), V(type));
  });
}
ACP_EXPORT int64_t KXHIER_CNTRISSUBPLANT_F(const int64_t* cntr) { return kxHier_CntrIsSubplant(V(cntr)); }
ACP_EXPORT int64_t KXHIER_DELETEHIER_F(const int64_t* cntr) {
  // An exception while the hierarchy is deleted answers 1.
  return AfGuard(int64_t{1}, [&]() -> int64_t { return nbHier_DeleteHier(V(cntr)); });
}
// The list is handed on untouched for the C function to fill; an exception answers 0.
ACP_EXPORT int64_t KXHIER_FNDSTREAMS_F(const int64_t* cntr, int64_t* list) {
  return AfGuard(int64_t{0}, [&]() -> int64_t {
    return kxHier_FndStreams(V(cntr), list);
  });
}
ACP_EXPORT int64_t KXHIER_FNDUOSBLOCKS_F(const int64_t* cntr, int64_t* list) {
  return AfGuard(int64_t{0}, [&]() -> int64_t {
    return kxHier_FndUOSBlocks(V(cntr), list);
  });
}

// Each use makes a pair of unguarded forms. For example, ACP_SETTING_F(MODE, Mode) gives
// KXHIER_CNTRGETMODE_F, calling kxHier_CntrGetMode, and KXHIER_CNTRSETMODE_F, calling
// kxHier_CntrSetMode with the value read through V.
#define ACP_SETTING_F(UPPER, Name)                                                          \
  ACP_EXPORT int64_t KXHIER_CNTRGET##UPPER##_F(const int64_t* cntr) {                         \
    return kxHier_CntrGet##Name(V(cntr));                                                    \
  }                                                                                          \
  ACP_EXPORT int64_t KXHIER_CNTRSET##UPPER##_F(const int64_t* cntr, const int64_t* value) {  \
    return kxHier_CntrSet##Name(V(cntr), V(value));                                          \
  }
ACP_SETTING_F(MODE, Mode)
ACP_SETTING_F(USERMODE, UserMode)
ACP_SETTING_F(TOGETHER, Together)
ACP_SETTING_F(USERTOGETHER, UserTogether)
ACP_SETTING_F(PROCMODE, ProcMode)
ACP_SETTING_F(USERPROCMODE, UserProcMode)
ACP_SETTING_F(STRSUMRPT, StrSumRpt)
ACP_SETTING_F(STRADSRPT, StrAdsRpt)
#undef ACP_SETTING_F

ACP_EXPORT int64_t KXHIER_EOSTREAM_BEGNEXT_F(const int64_t* cntr, int64_t* iter) {
  // kxHier_EOStream_BegNext clears the state before it checks the container or allocates. A begin
  // that answers 2 or 8 therefore stores 0 in the caller's word, and a later step on that word
  // answers 0.
  return AfGuard(int64_t{1}, [&]() -> int64_t {
    EOStreamIter* st = nullptr;
    int64_t r = kxHier_EOStream_BegNext(V(cntr), &st);
    Store(iter, st);
    return r;
  });
}

ACP_EXPORT int64_t KXHIER_EOSTREAM_NEXTITEM_F(const int64_t* cntr, int64_t* stream, int64_t* owner,
                                              int64_t* iter) {
  // Nothing is stored back, since kxHier_EOStream_NextItem reads the state through the pointer's
  // address but never changes it.
  return AfGuard(int64_t{1}, [&]() -> int64_t {
    EOStreamIter* st = Load<EOStreamIter>(iter);
    return kxHier_EOStream_NextItem(V(cntr), stream, owner, &st);
  });
}

ACP_EXPORT int64_t KXHIER_EOSTREAM_ENDNEXT_F(const int64_t* cntr, int64_t* iter) {
  // A successful end frees the state and clears the pointer, so the caller's word becomes 0, and a
  // second end on it answers 0. A state the end refuses (answer 9) is stored back unchanged.
  return AfGuard(int64_t{1}, [&]() -> int64_t {
    EOStreamIter* st = Load<EOStreamIter>(iter);
    int64_t r = kxHier_EOStream_EndNext(V(cntr), &st);
    Store(iter, st);
    return r;
  });
}

}  // extern "C"
