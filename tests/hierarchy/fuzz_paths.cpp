// Fuzz entry for names and dotted paths given to the hierarchy. The input is a
// list of lines; the first byte of a line picks an operation, the rest is its
// text: C adds a container below the current one and enters it, U goes up,
// B adds a block (type from the second byte), F finds a path, I finds a name
// among the current container's own entries, R renames, X removes, W walks.
// Texts go to the C forms as given (up to a NUL) and to the Fortran-callable
// forms as fields of exactly their length.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "hierarchy/kxhier.h"
#include "platform/engine/eo_services.h"
#include "platform/engine/vxstore.h"

namespace {

void Require(bool ok) {
  if (!ok) std::abort();
}

// A Fortran character field of exactly the text's length.
struct FieldCopy {
  explicit FieldCopy(const std::string& text) : len(text.size()), buf(new char[text.size() ? text.size() : 1]) {
    std::memcpy(buf.get(), text.data(), text.size());
  }
  std::size_t len;
  std::unique_ptr<char[]> buf;
};

bool IsCode(int64_t v) { return v == 2 || v == 9; }

void CheckFound(int64_t top, int64_t rec, int64_t foundType) {
  if (rec == 0) {
    Require(foundType == 0);
    return;
  }
  Require(foundType == -1 || (foundType >= 1 && foundType <= 37));
  char name[KXHIER_NAME_BUFFER];
  std::memset(name, 'Z', sizeof name);
  int64_t code = nbHier_GetName(0, rec, name);
  Require(code == 0 || code == 1);
  Require(std::strlen(name) < KXHIER_NAME_BUFFER);
  if (code == 0 && name[0] != '\0') {
    // The found record is filed under its last segment in its container.
    const char* last = std::strrchr(name, '.');
    last = last ? last + 1 : name;
    int64_t owner = ib0[DMS_LOCATI(&rec) + 3];
    int64_t ft = 0;
    Require(nbHier_FindImmItem(owner, last, foundType, &ft) == rec);
    Require(ft == foundType);
    (void)top;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vxs_reset();
  vxeo_reset();
  kxHierStk_Clear();
  const int64_t top = kxHier_GetTopCntr();
  std::vector<int64_t> path{top};
  std::string input(reinterpret_cast<const char*>(data), size);
  std::size_t at = 0;
  int ops = 0;
  while (at < input.size() && ops++ < 256) {
    std::size_t end = input.find('\n', at);
    if (end == std::string::npos) end = input.size();
    std::string line = input.substr(at, end - at);
    at = end + 1;
    if (line.empty()) continue;
    const char op = line[0];
    std::string text = line.substr(1);
    const int64_t cur = path.back();
    int64_t type = 1;
    if (op == 'B' || op == 'F' || op == 'I' || op == 'R' || op == 'X') {
      if (!text.empty()) {
        type = static_cast<int8_t>(text[0]) % 40;  // -39 to 39: valid and invalid types
        text = text.substr(1);
      }
    }
    const char* c = text.c_str();
    const std::size_t clen = std::strlen(c);
    switch (op) {
      case 'C': {
        int64_t made = 0;
        int64_t code = kxHier_AddHier(cur, c, 0, &made);
        Require(code == 0 || code == 3 || code == 9);
        Require((code == 0) == (made != 0));
        Require(code != 9 || clen == 0 || clen > 8 || std::strchr(c, '.') != nullptr);
        if (made) path.push_back(made);
        break;
      }
      case 'U':
        if (path.size() > 1) path.pop_back();
        break;
      case 'B': {
        FieldCopy f(text);
        int64_t bh = 0, idx = 0, n = 8;
        DMS_ALLOCI(&n, &bh, &idx);
        int64_t code = KXHIER_ADDBLK_F(&cur, f.buf.get(), &type, &bh, static_cast<int64_t>(f.len));
        Require(code == 0 || code == 3 || code == 9);
        if (code == 0) Require(ib0[DMS_LOCATI(&bh)] != 0);
        break;
      }
      case 'F': {
        int64_t ft = 0;
        int64_t rec = nbHier_FindItem(top, c, type, &ft);
        if (!IsCode(rec)) CheckFound(top, rec, ft);
        int64_t kft = 0;
        int64_t kx = kxHier_FindItem(top, c, type, &kft);
        FieldCopy f(text);
        int64_t fft = 0;
        int64_t fx = KXHIER_FINDITEM_F(&top, f.buf.get(), &type, &fft, static_cast<int64_t>(f.len));
        if (text.find('\0') == std::string::npos && (text.empty() || text.back() != ' ')) {
          Require(fx == kx);
          Require(fft == kft);
        }
        break;
      }
      case 'I': {
        int64_t ft = 0;
        int64_t rec = nbHier_FindImmItem(cur, c, type, &ft);
        if (!IsCode(rec)) CheckFound(top, rec, ft);
        if (clen > 8) Require(rec == 0 || IsCode(rec));
        break;
      }
      case 'R': {
        std::size_t bar = text.find('|');
        std::string from = text.substr(0, bar), to = bar == std::string::npos ? "" : text.substr(bar + 1);
        FieldCopy a(from), b(to);
        int64_t code = KXHIER_RENITEM_F(&cur, a.buf.get(), &type, b.buf.get(), static_cast<int64_t>(a.len),
                                        static_cast<int64_t>(b.len));
        Require(code == 0 || code == 3 || code == 9 || code == 10);
        break;
      }
      case 'X': {
        int64_t code = kxHier_RemoveItem(cur, c, type);
        Require(code == 0 || code == 7 || code == 9 || code == 10);
        if (code == 0 && type == -1) {
          // The container left: leave it if it was on the path.
          for (std::size_t k = 1; k < path.size(); ++k)
            if (vxs_record_kind(path[k]) == 0) {
              path.resize(k);
              break;
            }
        }
        break;
      }
      case 'W': {
        HierRecIter* it = nullptr;
        nbHier_BegRecNext(top, type % 2 ? 0 : -1, text.size() & 1, 1, &it);
        int64_t parent = 0, rec = 0, t = 0, depth = 0, n = 0;
        while (nbHier_RecNextItem(top, &parent, &rec, &t, &depth, &it)) {
          Require(++n < 100000);
          char name[KXHIER_NAME_BUFFER];
          Require(nbHier_GetName(0, rec, name) <= 1);
          char fname[5];
          int64_t zero = 0;
          int64_t bh = t == -1 ? rec : ib0[DMS_LOCATI(&rec) + 6];
          KXHIER_GETNAME_F(&zero, &bh, fname, sizeof fname);
        }
        nbHier_EndRecNext(top, &it);
        break;
      }
      default:
        break;
    }
  }
  char msg[256];
  Require(vxs_check(msg, sizeof msg) == 0);
  kxHierStk_Clear();
  return 0;
}
