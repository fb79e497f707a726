// Narrow text (UTF-8) to and from wide text (UTF-16). Every conversion of the
// subset goes through these functions. Ill-formed input becomes U+FFFD, one per
// maximal ill-formed subpart, and nothing is read past the given length.

#include <cstring>
#include <new>

#include "platform/com/com.h"

namespace {

// The single code unit written in place of each maximal ill-formed subpart, and in place of each
// unpaired surrogate when converting from UTF-16.
constexpr char32_t kReplacement = 0xFFFD;

// Writes one code point as UTF-16; values from 0x10000 up are split into a surrogate pair. For
// example, U+1F600 minus 0x10000 is 0xF600, which gives 0xD800 + 0x3D = 0xD83D and 0xDC00 + 0x200
// = 0xDE00.
void AppendUtf16(std::u16string& out, char32_t c) {
  if (c < 0x10000) {
    out.push_back(static_cast<char16_t>(c));
  } else {
    c -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
  }
}

// Writes one code point in 1 to 4 UTF-8 bytes, chosen by its magnitude. For example, U+00E9 gives
// 0xC0 | 0x03 = 0xC3 and 0x80 | 0x29 = 0xA9.
void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

}  // namespace

std::u16string ComWideFromNarrow(const char* s, size_t len) {
  std::u16string out;
  if (!s) return out;
  const auto* p = reinterpret_cast<const unsigned char*>(s);
  // Each input byte yields at most one UTF-16 unit: a 4-byte sequence gives only two, so len is an
  // upper bound.
  out.reserve(len);
  size_t i = 0;
  while (i < len) {
    unsigned char b = p[i];
    if (b < 0x80) {
      out.push_back(b);
      ++i;
      continue;
    }
    int need;
    char32_t c;
    // Only the first continuation byte has a narrowed range; the later ones stay 0x80 to 0xBF.
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    // Lead bytes 0x80 to 0xC1 and 0xF5 to 0xFF fall to the else branch and each becomes one
    // replacement on its own.
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
      c = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      c = b & 0x0F;
      if (b == 0xE0) lo = 0xA0;  // no overlong forms
      if (b == 0xED) hi = 0x9F;  // no surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      c = b & 0x07;
      if (b == 0xF0) lo = 0x90;  // no overlong forms
      if (b == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
      out.push_back(static_cast<char16_t>(kReplacement));
      ++i;
      continue;
    }
    size_t j = i + 1;
    bool ok = true;
    for (int k = 0; k < need; ++k, ++j) {
      // A sequence cut off by len is one replacement, and j stops at len, so nothing past the
      // buffer is read.
      if (j >= len) {
        ok = false;
        break;
      }
      unsigned char t = p[j];
      // Because E0 allows only A0 to BF next, "E0 80" fails at k == 0 with j = i + 1. The E0 then
      // gives one U+FFFD, and the 80 is read again as its own replacement, which makes two in all.
      unsigned char tlo = k == 0 ? lo : 0x80;
      unsigned char thi = k == 0 ? hi : 0xBF;
      if (t < tlo || t > thi) {
        ok = false;
        break;
      }
      // Each continuation byte adds 6 bits to the bits kept from the lead byte.
      c = (c << 6) | (t & 0x3F);
    }
    if (ok) {
      AppendUtf16(out, c);
    } else {
      out.push_back(static_cast<char16_t>(kReplacement));
    }
    i = j;  // on failure j stops at the first byte that does not belong
  }
  return out;
}

std::u16string ComWideFromNarrow(const char* s) {
  if (!s) return std::u16string();
  return ComWideFromNarrow(s, std::strlen(s));
}

std::string ComNarrowFromWide(const OLECHAR* s, size_t len) {
  std::string out;
  if (!s) return out;
  out.reserve(len);
  for (size_t i = 0; i < len; ++i) {
    char32_t c = s[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      // A high surrogate combines only with an immediately following low one. For example, D83D
      // DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600; otherwise it alone becomes U+FFFD and
      // the next unit is read normally.
      if (i + 1 < len && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
        c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
        ++i;
      } else {
        c = kReplacement;
      }
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      // A low surrogate without a preceding high one.
      c = kReplacement;
    }
    AppendUtf8(out, c);
  }
  return out;
}

std::string ComNarrowFromWide(const OLECHAR* s) { return ComNarrowFromWide(s, ComWideLen(s)); }

size_t ComWideLen(const OLECHAR* s) {
  if (!s) return 0;
  size_t n = 0;
  while (s[n]) ++n;
  return n;
}

BSTR ComBstrFromNarrow(const char* s) {
  if (!s) return nullptr;
  std::u16string w;
  try {
    w = ComWideFromNarrow(s);
  } catch (const std::bad_alloc&) {
    throw _com_error(E_OUTOFMEMORY);
  }
  // Checked before the narrowing cast to UINT, so an oversized length is refused instead of being
  // truncated.
  if (w.size() > 0x7FFFFFF0u) throw _com_error(E_OUTOFMEMORY);
  BSTR b = SysAllocStringLen(reinterpret_cast<const OLECHAR*>(w.data()), static_cast<UINT>(w.size()));
  if (!b) throw _com_error(E_OUTOFMEMORY);
  return b;
}
