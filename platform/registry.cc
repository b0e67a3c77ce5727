/*
 * Emulates the home platform's registry calls over a text file: three root keys hold a tree of
 * keys and typed values, kept in memory and read again whenever the file's path or identity
 * changes. Reading calls take the process's recursive mutex, run Refresh, turn the handle and sub
 * key into a path of case-folded names, and work on the tree. A change is serialised whole,
 * written to a locked temporary file beside the registry and renamed over it, while a lock file
 * beside it keeps writers of all processes in turn. RegistryTransaction holds both locks across
 * several calls and saves once at commit. Before use, the file, its folders up to the root and its
 * lock file must be owned by this user or root and not writable by others; a refusal leaves its
 * reason in a per-thread text.
 */
#include "platform/registry.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/codepage.h"
#include "platform/handle.h"
#include "platform/process_tables.h"

namespace win {
namespace {

// Names the registry file when set and not empty; otherwise DefaultPath puts it under the home
// folder.
constexpr char kPathVariable[] = "TW_REGISTRY_FILE";
constexpr char kDefaultSubPath[] = "/.config/tarnwick/registry.txt";
// Written as the first line of every saved file; the parser skips it because it starts with ';'.
constexpr char kFileHeader[] = "; tarnwick registry\n";
// Appended to the registry path to name the lock file, e.g. "registry.txt" gets
// "registry.txt.lock" in the same folder.
constexpr char kLockSuffix[] = ".lock";
// Limit in UTF-16 units on one key name, enforced both when a sub key is split and when a key name
// is read from the file.
constexpr size_t kMaxKeyNameLength = 255;

// A registry names the libraries this process loads: it is read and written only when no other
// user can change it, the folder that holds it or any folder above.
constexpr char kTextUntrusted[] = "The registry file ";
// Pieces of a refusal text: the registry path, one of these reasons and the path at fault are
// joined by CheckFolders, CheckOpened and WriteLock.
constexpr char kTextOthersOwn[] = " is not trusted: another user owns ";
constexpr char kTextOthersWrite[] = " is not trusted: other users can write ";
constexpr char kTextLink[] = " is not trusted: a link stands at ";
constexpr char kTextLocked[] = ": registry is locked by another process";
// Another process holds the write lock for a few file operations; one that holds it longer (a
// stopped writer, another user's process) ends the wait after this long on the monotonic clock.
constexpr auto kLockWait = std::chrono::seconds(5);
// With the five-second limit, a blocked writer tries flock about 2500 times before giving up.
constexpr auto kLockPoll = std::chrono::milliseconds(2);

// The index into this array is both the Registry::roots slot and the offset of the root handle
// value that RootIndex checks.
constexpr const char* kRootNames[] = {"HKEY_CLASSES_ROOT", "HKEY_CURRENT_USER",
                                      "HKEY_LOCAL_MACHINE"};
constexpr int kRootCount = 3;

// ---------------------------------------------------------------------------------------------
// Text helpers. Names and strings are UTF-16 inside; the file is UTF-8, with a lone surrogate
// kept as its three-byte generalised form so that every UTF-16 string survives a round trip.

void AppendUtf8(std::string& out, char32_t c) {
  // Standard UTF-8 widths by code point: U+00E9 becomes C3 A9 and U+1F600 becomes F0 9F 98 80. A
  // lone surrogate such as U+D800 takes the three-byte branch (ED A0 80), which FromUtf8 accepts
  // back.
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool IsHigh(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLow(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// Calls f(code point, is_lone_surrogate) for each character.
template <class F>
void ForEachCodePoint(std::u16string_view s, F f) {
  for (size_t i = 0; i < s.size(); ++i) {
    char16_t c = s[i];
    // Only a high surrogate directly followed by a low one forms a pair: D83D DE00 gives 0x10000 +
    // (0x3D << 10) + 0x200 = U+1F600. Any other surrogate is passed alone with the flag set.
    if (IsHigh(c) && i + 1 < s.size() && IsLow(s[i + 1])) {
      f(0x10000 + ((static_cast<char32_t>(c) - 0xD800) << 10) + (s[i + 1] - 0xDC00), false);
      ++i;
    } else {
      f(static_cast<char32_t>(c), IsHigh(c) || IsLow(c));
    }
  }
}

std::string ToUtf8(std::u16string_view s) {
  std::string out;
  ForEachCodePoint(s, [&](char32_t c, bool) { AppendUtf8(out, c); });
  return out;
}

// Decodes UTF-8 (generalised: encoded surrogates allowed). False on malformed input.
bool FromUtf8(std::string_view s, std::u16string& out) {
  out.clear();
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    char32_t c;
    int extra;
    if (b < 0x80) {
      c = b;
      extra = 0;
    } else if ((b & 0xE0) == 0xC0) {
      c = b & 0x1F;
      extra = 1;
    } else if ((b & 0xF0) == 0xE0) {
      c = b & 0x0F;
      extra = 2;
    } else if ((b & 0xF8) == 0xF0) {
      c = b & 0x07;
      extra = 3;
    } else {
      return false;
    }
    // Rejects a sequence cut short by the end of input before its continuation bytes are read, so
    // s[i + k] stays in range.
    if (extra > 0 && i + extra >= s.size()) return false;
    for (int k = 1; k <= extra; ++k) {
      auto t = static_cast<unsigned char>(s[i + k]);
      if ((t & 0xC0) != 0x80) return false;
      c = (c << 6) | (t & 0x3F);
    }
    // Rejects overlong forms (C0 80 decodes to 0, below the two-byte minimum 0x80) and values past
    // U+10FFFF; surrogate values pass, matching what AppendUtf8 writes.
    static constexpr char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (c < kMin[extra] || c > 0x10FFFF) return false;
    // Code points above U+FFFF are split into a pair again: U+1F600 gives 0xF600, so D800 + 0x3D
    // and DC00 + 0x200.
    if (c >= 0x10000) {
      c -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (c >> 10));
      out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
    i += 1 + extra;
  }
  return true;
}

// Case folding for key and value names: ASCII, Latin-1, Greek and Cyrillic letters.
char16_t Fold(char16_t c) {
  // Upper-cases by fixed offsets: 'a' 0x61 to 0x41, 0xE9 to 0xC9 (0xF7 excluded), Greek 0x3B1 to
  // 0x391 except 0x3C2, Cyrillic 0x430 to 0x410, and 0x451 to 0x401 by the 0x50 offset.
  if (c >= u'a' && c <= u'z') return static_cast<char16_t>(c - 0x20);
  if ((c >= 0xE0 && c <= 0xFE && c != 0xF7)) return static_cast<char16_t>(c - 0x20);
  if (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) return static_cast<char16_t>(c - 0x20);
  if (c >= 0x430 && c <= 0x44F) return static_cast<char16_t>(c - 0x20);
  if (c >= 0x450 && c <= 0x45F) return static_cast<char16_t>(c - 0x50);
  return c;
}

// Folded names are the map keys of the tree, so lookups ignore case while Value::name and
// Key::name keep the first spelling.
std::u16string Folded(std::u16string_view s) {
  std::u16string out(s);
  for (char16_t& c : out) c = Fold(c);
  return out;
}

// Text of the "A" calls: the ANSI code page, converted over `n` bytes (-1: up to the NUL).
bool AnsiToWide(const char* s, int n, std::u16string& out) {
  out.clear();
  // A null pointer or zero length gives an empty string and success, so a null sub key or value
  // name means the key itself or the unnamed value.
  if (s == nullptr || n == 0) return true;
  if (n < 0) n = static_cast<int>(std::strlen(s));
  if (n == 0) return true;
  // Two passes: the first asks for the length in UTF-16 units, the second converts into a string
  // of exactly that size; a zero length or a mismatch is failure.
  int len = MultiByteToWideChar(CP_ACP, 0, s, n, nullptr, 0);
  if (len <= 0) return false;
  out.resize(static_cast<size_t>(len));
  return MultiByteToWideChar(CP_ACP, 0, s, n, out.data(), len) == len;
}

bool WideToAnsi(std::u16string_view s, std::string& out) {
  out.clear();
  // Same two-pass scheme towards the ANSI code page; no NUL is added, so a caller that wants one
  // must have it in s.
  if (s.empty()) return true;
  int n = static_cast<int>(s.size());
  int len = WideCharToMultiByte(CP_ACP, 0, s.data(), n, nullptr, 0, nullptr, nullptr);
  if (len <= 0) return false;
  out.resize(static_cast<size_t>(len));
  return WideCharToMultiByte(CP_ACP, 0, s.data(), n, out.data(), len, nullptr, nullptr) == len;
}

// A null name from a W call means an empty name, as in AnsiToWide.
std::u16string WideOrEmpty(const char16_t* s) { return s == nullptr ? std::u16string() : s; }

bool IsStringType(DWORD type) {
  return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
}

// Reads the bytes as UTF-16 units in host order; an odd trailing byte is dropped, e.g. 5 bytes
// give 2 characters.
std::u16string BytesToChars(const std::vector<uint8_t>& data) {
  std::u16string s(data.size() / 2, u'\0');
  std::memcpy(s.data(), data.data(), s.size() * 2);
  return s;
}

std::vector<uint8_t> CharsToBytes(std::u16string_view s) {
  std::vector<uint8_t> data(s.size() * 2);
  if (!s.empty()) std::memcpy(data.data(), s.data(), data.size());
  return data;
}

// ---------------------------------------------------------------------------------------------
// The tree.

struct Value {
  std::u16string name;  // spelling as first created
  DWORD type = REG_NONE;
  std::vector<uint8_t> data;
};

// A node of the tree; its parent's map owns it, so erasing that entry frees the whole subtree.
struct Key {
  // Spelling as first created; the parent's map key is its folded form.
  std::u16string name;
  std::map<std::u16string, std::unique_ptr<Key>> children;  // by folded name
  std::map<std::u16string, Value> values;                   // by folded name
};

// A path below a root: folded names.
struct KeyPath {
  // Index into Registry::roots and kRootNames.
  int root = 0;
  // Folded names from the root down. A handle keeps this path rather than a Key pointer, so it
  // survives the tree being rebuilt by a reread and reports ERROR_KEY_DELETED once its key is
  // gone.
  std::vector<std::u16string> names;
};

// What Refresh compares to decide whether the file changed: existence, device, inode, size and
// modification time to the nanosecond; any difference forces a reread.
struct FileIdentity {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  bool operator==(const FileIdentity& o) const {
    return exists == o.exists && dev == o.dev && ino == o.ino && size == o.size &&
           mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec;
  }
};

class WriteLock;

struct Registry {
  std::recursive_mutex lock;  // held across a transaction by its thread
  std::string path;           // of the loaded tree; empty before the first load
  // Identity of the file the tree was last read from or saved to.
  FileIdentity identity;
  // The file last read or written stays open, so that its inode cannot be reused by a later
  // replacement that would then look unchanged.
  int loaded_fd = -1;
  // An open transaction: the file lock it holds, and whether the tree changed since it began.
  int transaction_depth = 0;
  // Set by a change inside a transaction; Commit saves only when it is set.
  bool transaction_dirty = false;
  // Set when a nested transaction ends without Commit; the outer Commit then writes nothing and
  // returns ERROR_WRITE_FAULT.
  bool transaction_failed = false;
  // Owned by the outermost transaction and deleted when the depth returns to zero.
  WriteLock* transaction_lock = nullptr;
  // Result of taking the lock and of Refresh at the start of the transaction; Commit refuses with
  // it when changes are pending.
  LONG transaction_error = ERROR_SUCCESS;
  // The thread's refusal text at that start, kept because every later Refresh clears the thread's
  // text.
  std::string transaction_refusal;
  // Three root keys; DeleteAt refuses an empty path, so they are never removed.
  Key roots[kRootCount];
  // Open key handles by id; RegCloseKey erases them and OpenRegistryKeyCount reports their number.
  std::map<uintptr_t, KeyPath> handles;
};

// What follows the registry's name in the name of the temporary file a write renames over it
// (then six letters or digits): a name no user gives a file of his.
constexpr char kTemporarySuffix[] = ".~tw-writing-";

// The transactions this thread runs. A writer waits for another process's write lock before it
// takes the process's lock, so that the process's reads go on meanwhile; inside a transaction the
// thread holds both already.
thread_local int thread_transaction_depth = 0;

Registry& State() {
  // Handed to KeepProcessTable so the state outlives static destructors that still close keys.
  static Registry* r = KeepProcessTable(new Registry);  // keys closed from static destructors
  return *r;
}

// A path that cannot be stat'ed counts as absent, with all other fields zero.
FileIdentity Identify(const std::string& path) {
  FileIdentity id;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    id.exists = true;
    id.dev = st.st_dev;
    id.ino = st.st_ino;
    id.size = st.st_size;
    id.mtime = st.st_mtim;
  }
  return id;
}

// Falls back from HOME to the password entry of the real user id, and to /tmp when neither gives a
// folder.
std::string DefaultPath() {
  const char* home = std::getenv("HOME");
  std::string base;
  if (home != nullptr && home[0] != 0) {
    base = home;
  } else {
    struct passwd pw {};
    struct passwd* found = nullptr;
    char buf[4096];
    if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &found) == 0 && found != nullptr) {
      base = found->pw_dir;
    } else {
      base = "/tmp";
    }
  }
  return base + kDefaultSubPath;
}

// ---------------------------------------------------------------------------------------------
// File format.

void AppendHexByte(std::string& out, uint8_t b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out += kDigits[b >> 4];
  out += kDigits[b & 15];
}

void AppendQuoted(std::string& out, std::u16string_view s) {
  out += '"';
  ForEachCodePoint(s, [&](char32_t c, bool lone) {
    switch (c) {
      case '\\': out += "\\\\"; return;
      case '"': out += "\\\""; return;
      case '\n': out += "\\n"; return;
      case '\r': out += "\\r"; return;
      case '\t': out += "\\t"; return;
      default: break;
    }
    if (lone || c < 0x20 || c == 0x7F) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
      out += buf;
    } else {
      AppendUtf8(out, c);
    }
  });
  out += '"';
}

// Key names: "%" and control characters as %XX of their UTF-8 bytes; a lone surrogate's bytes too.
void AppendKeyName(std::string& out, std::u16string_view name) {
  // Backslash never occurs in a name, as SplitSubKey splits on it and DecodeKeyName rejects it;
  // ']' is escaped because it ends a header, '%' because it starts an escape, e.g. "a%b" becomes
  // "a%25b".
  std::string utf8 = ToUtf8(name);
  for (size_t i = 0; i < utf8.size(); ++i) {
    auto b = static_cast<unsigned char>(utf8[i]);
    // A lead byte ED followed by A0..BF is an encoded surrogate; all three bytes become %XX, e.g.
    // a lone D800 becomes %ed%a0%80.
    bool surrogate = b == 0xED && i + 1 < utf8.size() &&
                     (static_cast<unsigned char>(utf8[i + 1]) & 0xE0) == 0xA0;
    if (surrogate) {
      for (size_t k = 0; k < 3 && i < utf8.size(); ++k, ++i) {
        out += '%';
        AppendHexByte(out, static_cast<uint8_t>(utf8[i]));
      }
      // Undoes the inner loop's last increment so the outer ++i lands on the byte after the
      // sequence.
      --i;
    } else if (b < 0x20 || b == 0x7F || b == '%' || b == ']') {
      out += '%';
      AppendHexByte(out, b);
    } else {
      out += static_cast<char>(b);
    }
  }
}

void AppendHex(std::string& out, const std::vector<uint8_t>& data) {
  for (size_t i = 0; i < data.size(); ++i) {
    if (i > 0) out += ',';
    AppendHexByte(out, data[i]);
  }
}

// Returns the text without its final NUL only for an even length of at least two bytes ending in a
// NUL unit; anything else makes AppendValue fall back to the hex form, which keeps the bytes as
// they are.
std::optional<std::u16string> SingleString(const std::vector<uint8_t>& data) {
  if (data.size() < 2 || data.size() % 2 != 0) return std::nullopt;
  std::u16string s = BytesToChars(data);
  if (s.back() != 0) return std::nullopt;
  s.pop_back();
  return s;
}

// REG_MULTI_SZ as its strings: each ends with a NUL, and one more NUL ends the list.
std::optional<std::vector<std::u16string>> MultiString(const std::vector<uint8_t>& data) {
  // An empty item (two NULs in a row) fails, because the multi: form cannot carry an empty string
  // and the parser rejects one; "a\0b\0\0" gives {"a", "b"}.
  if (data.size() < 2 || data.size() % 2 != 0) return std::nullopt;
  std::u16string s = BytesToChars(data);
  if (s.back() != 0) return std::nullopt;
  s.pop_back();
  std::vector<std::u16string> items;
  size_t start = 0;
  while (start < s.size()) {
    size_t end = s.find(u'\0', start);
    if (end == std::u16string::npos || end == start) return std::nullopt;
    items.push_back(s.substr(start, end - start));
    start = end + 1;
  }
  return items;
}

// Picks a readable form where the data allows and raw bytes otherwise: a REG_DWORD of 1 is
// dword:00000001, but a REG_DWORD of 3 bytes or a REG_SZ without its NUL is written as hex(type):
// bytes, so ParseValueLine restores type and data exactly.
void AppendValue(std::string& out, const Value& v) {
  // The unnamed value is written as @.
  if (v.name.empty()) {
    out += '@';
  } else {
    AppendQuoted(out, v.name);
  }
  out += '=';
  if (v.type == REG_DWORD && v.data.size() == 4) {
    uint32_t d;
    std::memcpy(&d, v.data.data(), 4);
    char buf[24];
    std::snprintf(buf, sizeof buf, "dword:%08x", d);
    out += buf;
    return;
  }
  if (v.type == REG_QWORD && v.data.size() == 8) {
    uint64_t q;
    std::memcpy(&q, v.data.data(), 8);
    char buf[32];
    std::snprintf(buf, sizeof buf, "qword:%016llx", static_cast<unsigned long long>(q));
    out += buf;
    return;
  }
  if (v.type == REG_SZ || v.type == REG_EXPAND_SZ) {
    if (auto s = SingleString(v.data)) {
      if (v.type == REG_EXPAND_SZ) out += "expand:";
      AppendQuoted(out, *s);
      return;
    }
  }
  if (v.type == REG_MULTI_SZ) {
    if (auto items = MultiString(v.data); items && !items->empty()) {
      out += "multi:";
      for (size_t i = 0; i < items->size(); ++i) {
        if (i > 0) out += ',';
        AppendQuoted(out, (*items)[i]);
      }
      return;
    }
  }
  if (v.type == REG_BINARY) {
    out += "hex:";
  } else {
    char buf[24];
    // Any other type carries its number in hex, e.g. type 0x10 gives hex(10):.
    std::snprintf(buf, sizeof buf, "hex(%x):", static_cast<unsigned>(v.type));
    out += buf;
  }
  AppendHex(out, v.data);
}

// Writes the header, then values and children in folded-name order, each child after a blank line
// with its escaped name added to the path; recursion is as deep as the tree.
void AppendKey(std::string& out, const Key& key, const std::string& path) {
  out += '[';
  out += path;
  out += "]\n";
  for (const auto& [folded, v] : key.values) {
    AppendValue(out, v);
    out += '\n';
  }
  for (const auto& [folded, child] : key.children) {
    std::string child_path = path;
    child_path += '\\';
    AppendKeyName(child_path, child->name);
    out += '\n';
    AppendKey(out, *child, child_path);
  }
}

std::string Serialise(const Registry& r) {
  std::string out = kFileHeader;
  for (int i = 0; i < kRootCount; ++i) {
    // Roots with neither values nor subkeys are left out, so an empty tree saves as the header
    // line alone.
    if (r.roots[i].children.empty() && r.roots[i].values.empty()) continue;
    out += '\n';
    AppendKey(out, r.roots[i], kRootNames[i]);
  }
  return out;
}

// Parsing. The reader is lenient: a line it cannot read is skipped, so one damaged line costs that
// line only.
class LineParser {
 public:
  // A cursor over one line; each method consumes input only as far as it matches, and callers
  // check AtEnd to reject trailing text.
  explicit LineParser(std::string_view s) : s_(s) {}
  bool AtEnd() const { return pos_ >= s_.size(); }
  bool Eat(char c) {
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  bool EatWord(std::string_view w) {
    // Case-sensitive prefix match; substr clamps at the line end, so a short line simply fails.
    if (s_.substr(pos_, w.size()) == w) {
      pos_ += w.size();
      return true;
    }
    return false;
  }
  bool Quoted(std::u16string& out) {
    if (!Eat('"')) return false;
    std::string utf8;
    out.clear();
    auto flush = [&]() {
      std::u16string part;
      if (!FromUtf8(utf8, part)) return false;
      out += part;
      utf8.clear();
      return true;
    };
    while (pos_ < s_.size()) {
      char c = s_[pos_++];
      if (c == '"') return flush();
      if (c != '\\') {
        utf8 += c;
        continue;
      }
      if (pos_ >= s_.size()) return false;
      char e = s_[pos_++];
      switch (e) {
        case '\\': utf8 += '\\'; break;
        case '"': utf8 += '"'; break;
        case 'n': utf8 += '\n'; break;
        case 'r': utf8 += '\r'; break;
        case 't': utf8 += '\t'; break;
        case 'u': {
          if (!Eat('{')) return false;
          unsigned long cp = 0;
          int digits = 0;
          while (pos_ < s_.size() && s_[pos_] != '}') {
            int d = HexDigit(s_[pos_++]);
            // At most six hex digits, which with the 0x10FFFF check below bounds cp.
            if (d < 0 || ++digits > 6) return false;
            cp = cp * 16 + static_cast<unsigned long>(d);
          }
          if (!Eat('}') || digits == 0 || cp > 0x10FFFF) return false;
          if (!flush()) return false;
          if (cp >= 0x10000) {
            cp -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (cp >> 10));
            out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
          } else {
            out += static_cast<char16_t>(cp);
          }
          break;
        }
        default: return false;
      }
    }
    return false;
  }
  // Fails on no digits or more than max_digits, so dword: takes at most 8 digits and cannot
  // overflow; leading zeros count toward the limit.
  bool HexNumber(uint64_t& out, size_t max_digits) {
    out = 0;
    size_t digits = 0;
    while (pos_ < s_.size() && HexDigit(s_[pos_]) >= 0) {
      if (++digits > max_digits) return false;
      out = out * 16 + static_cast<uint64_t>(HexDigit(s_[pos_++]));
    }
    return digits > 0;
  }
  // Comma-separated pairs of hex digits up to the line end, e.g. "01,ff" gives {0x01, 0xFF}; an
  // empty rest gives no bytes, while a trailing comma or a lone digit fails.
  bool HexBytes(std::vector<uint8_t>& out) {
    out.clear();
    if (AtEnd()) return true;
    do {
      if (pos_ + 2 > s_.size()) return false;
      int hi = HexDigit(s_[pos_]);
      int lo = HexDigit(s_[pos_ + 1]);
      if (hi < 0 || lo < 0) return false;
      out.push_back(static_cast<uint8_t>(hi * 16 + lo));
      pos_ += 2;
    } while (Eat(','));
    return AtEnd();
  }
  static int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

// Reads name=data, where a prefix chooses the type and no prefix means a quoted REG_SZ. String
// types get back the NUL that AppendValue dropped.
std::optional<Value> ParseValueLine(std::string_view line) {
  LineParser p(line);
  Value v;
  if (!p.Eat('@') && !p.Quoted(v.name)) return std::nullopt;
  if (!p.Eat('=')) return std::nullopt;
  auto with_nul = [](std::u16string s) {
    s += u'\0';
    return CharsToBytes(s);
  };
  std::u16string text;
  uint64_t number = 0;
  if (p.EatWord("dword:")) {
    if (!p.HexNumber(number, 8) || !p.AtEnd()) return std::nullopt;
    // At most 8 hex digits were accepted, so the value fits 32 bits and the cast loses nothing.
    auto d = static_cast<uint32_t>(number);
    v.type = REG_DWORD;
    v.data.resize(4);
    std::memcpy(v.data.data(), &d, 4);
  } else if (p.EatWord("qword:")) {
    if (!p.HexNumber(number, 16) || !p.AtEnd()) return std::nullopt;
    v.type = REG_QWORD;
    v.data.resize(8);
    std::memcpy(v.data.data(), &number, 8);
  } else if (p.EatWord("expand:")) {
    if (!p.Quoted(text) || !p.AtEnd()) return std::nullopt;
    v.type = REG_EXPAND_SZ;
    v.data = with_nul(text);
  } else if (p.EatWord("multi:")) {
    std::u16string all;
    do {
      // Each item must be non-empty; items are joined with NULs and with_nul adds the list's final
      // NUL.
      if (!p.Quoted(text) || text.empty()) return std::nullopt;
      all += text;
      all += u'\0';
    } while (p.Eat(','));
    if (!p.AtEnd()) return std::nullopt;
    v.type = REG_MULTI_SZ;
    v.data = with_nul(all);
  } else if (p.EatWord("hex:")) {
    v.type = REG_BINARY;
    if (!p.HexBytes(v.data)) return std::nullopt;
  } else if (p.EatWord("hex(")) {
    if (!p.HexNumber(number, 8) || !p.Eat(')') || !p.Eat(':')) return std::nullopt;
    // The type is taken as written, so types this file never names still round-trip.
    v.type = static_cast<DWORD>(number);
    if (!p.HexBytes(v.data)) return std::nullopt;
  } else {
    if (!p.Quoted(text) || !p.AtEnd()) return std::nullopt;
    v.type = REG_SZ;
    v.data = with_nul(text);
  }
  return v;
}

// Undoes AppendKeyName: %XX becomes a byte, then the whole is decoded as UTF-8. Fails on a cut-off
// escape, a non-hex digit, invalid UTF-8, an empty or over-long name, or a backslash.
bool DecodeKeyName(std::string_view s, std::u16string& out) {
  std::string bytes;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      bytes += s[i];
      continue;
    }
    // Needs two characters after '%': "%4" at the end of a part fails.
    if (i + 2 >= s.size()) return false;
    int hi = LineParser::HexDigit(s[i + 1]);
    int lo = LineParser::HexDigit(s[i + 2]);
    if (hi < 0 || lo < 0) return false;
    bytes += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return FromUtf8(bytes, out) && !out.empty() && out.size() <= kMaxKeyNameLength &&
         out.find(u'\\') == std::u16string::npos;
}

// Returns the child with the same folded name if present, keeping its existing spelling; otherwise
// adds one spelled as given.
Key* ChildOrCreate(Key& parent, const std::u16string& name) {
  std::u16string folded = Folded(name);
  auto it = parent.children.find(folded);
  if (it != parent.children.end()) return it->second.get();
  auto child = std::make_unique<Key>();
  child->name = name;
  Key* raw = child.get();
  parent.children.emplace(std::move(folded), std::move(child));
  return raw;
}

// The key of a "[...]" line, made when missing; null when the line names no valid key.
Key* KeyOfHeader(Registry& r, std::string_view path) {
  // The first part must equal a root name exactly, case included; each later part is decoded and
  // made if missing, so a header for a deep key also creates its parents.
  size_t sep = path.find('\\');
  std::string_view root_name = path.substr(0, sep);
  Key* key = nullptr;
  for (int i = 0; i < kRootCount; ++i) {
    if (root_name == kRootNames[i]) key = &r.roots[i];
  }
  if (key == nullptr) return nullptr;
  while (sep != std::string_view::npos) {
    size_t next = path.find('\\', sep + 1);
    std::string_view part =
        path.substr(sep + 1, next == std::string_view::npos ? next : next - sep - 1);
    std::u16string name;
    if (!DecodeKeyName(part, name)) return nullptr;
    key = ChildOrCreate(*key, name);
    sep = next;
  }
  return key;
}

// Lines split on LF, with one trailing CR removed. A header that cannot be read sets current to
// null, dropping value lines until the next good header. A value name repeated in one key keeps
// the last line; a repeated header adds to the same key.
void Parse(Registry& r, std::string_view text) {
  Key* current = nullptr;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line[0] == ';') continue;
    if (line[0] == '[') {
      current = line.size() >= 2 && line.back() == ']'
                    ? KeyOfHeader(r, line.substr(1, line.size() - 2))
                    : nullptr;
      continue;
    }
    if (current == nullptr) continue;
    if (auto v = ParseValueLine(line)) {
      std::u16string folded = Folded(v->name);
      current->values.insert_or_assign(std::move(folded), std::move(*v));
    }
  }
}

void ClearTree(Registry& r) {
  // Keeps the three root objects; only their contents go.
  for (Key& root : r.roots) {
    root.children.clear();
    root.values.clear();
  }
}

// Why this thread's last registry call was refused; empty when it was not. A plain array: thread
// storage with a destructor would keep the server library loaded for as long as the thread lives.
thread_local char refusal[2048];

// Keeps the reason for this thread, cut to 2047 bytes plus a NUL, and passes rc through so a
// caller can return it directly.
LONG Refuse(LONG rc, const std::string& text) {
  const size_t n = std::min(text.size(), sizeof refusal - 1);
  std::memcpy(refusal, text.data(), n);
  refusal[n] = '\0';
  return rc;
}

// Another user may neither own the object nor write it; an object of another user's, or of root,
// in a folder others can write is safe only where the folder is sticky.
const char* Distrust(const struct stat& st) {
  // A folder of this user's with mode 0775 fails on group write; a root-owned folder of mode 1777
  // passes because it is sticky; a file of mode 0666 fails anywhere.
  if (st.st_uid != ::geteuid() && st.st_uid != 0) return kTextOthersOwn;
  if ((st.st_mode & 022) != 0 && !(S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0)) {
    return kTextOthersWrite;
  }
  return nullptr;
}

std::string FolderOf(const std::string& path) {
  // "/a/b" gives "/a", "/a" gives "/", and a name without a slash gives ".".
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// ERROR_SUCCESS when the folders that hold path, up to the root, are trusted (the first existing
// one, where path's folder is still to be made).
LONG CheckFolders(const std::string& registry, const std::string& path) {
  std::string folder = FolderOf(path);
  char* real = nullptr;
  // Climbs to the nearest folder that exists and resolves it through any links; if not even "/" or
  // "." resolves, nothing is checked.
  while ((real = ::realpath(folder.c_str(), nullptr)) == nullptr && folder != "/" && folder != ".") {
    folder = FolderOf(folder);
  }
  if (real == nullptr) return ERROR_SUCCESS;
  std::string at = real;
  std::free(real);
  // Checks each resolved folder up to and including "/"; the first one that fails refuses the call
  // with that folder in the text.
  for (;;) {
    struct stat st {};
    if (::stat(at.c_str(), &st) != 0) return static_cast<LONG>(ErrorFromErrno(errno));
    if (const char* why = Distrust(st)) {
      return Refuse(ERROR_ACCESS_DENIED, kTextUntrusted + registry + why + at);
    }
    if (at == "/") return ERROR_SUCCESS;
    at = FolderOf(at);
  }
}

// ERROR_SUCCESS when the registry at path may be read and written: its folders and, where it is a
// link, those of the file it names.
LONG CheckRegistry(const std::string& path) {
  // The folders of the path as given come first; when the registry is itself a symlink, the
  // folders of its final target must pass too.
  LONG rc = CheckFolders(path, path);
  struct stat st {};
  if (rc == ERROR_SUCCESS && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    if (char* real = ::realpath(path.c_str(), nullptr)) {
      rc = CheckFolders(path, real);
      std::free(real);
    }
  }
  return rc;
}

// The file read or its lock, checked on the open descriptor itself.
LONG CheckOpened(int fd, const std::string& registry, const std::string& path) {
  // Checks through the descriptor, so the object judged is the one actually read or locked,
  // whatever the name points to later.
  struct stat st {};
  if (::fstat(fd, &st) != 0) return static_cast<LONG>(ErrorFromErrno(errno));
  const char* why = Distrust(st);
  return why == nullptr ? static_cast<LONG>(ERROR_SUCCESS) : Refuse(ERROR_ACCESS_DENIED, kTextUntrusted + registry + why + path);
}

void KeepLoaded(Registry& r, int fd) {
  // The previous descriptor is closed only when a new one takes its place, so the last loaded file
  // stays open between calls.
  if (r.loaded_fd >= 0) ::close(r.loaded_fd);
  r.loaded_fd = fd;
}

// Reads the file again when another writer (this process or another) replaced it since. A file
// that is not trusted leaves the tree empty, and the call refused.
LONG Refresh(Registry& r) {
  // Cleared first, so RegistryErrorText describes only this call.
  refusal[0] = '\0';
  std::string path = RegistryFilePath();
  LONG rc = CheckRegistry(path);
  FileIdentity id = Identify(path);
  // Nothing to do while the file keeps the identity recorded at the last read or save and the path
  // is unchanged; clearing r.path elsewhere forces a reread.
  if (rc == ERROR_SUCCESS && path == r.path && id == r.identity) return ERROR_SUCCESS;
  ClearTree(r);
  // An untrusted file leaves r.path empty, so the next call checks again instead of matching the
  // old identity.
  r.path = rc == ERROR_SUCCESS ? path : "";
  r.identity = id;
  // A missing file is an empty registry, not an error.
  if (rc != ERROR_SUCCESS || !id.exists) return rc;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // A file that exists but cannot be opened also reads as empty.
  if (fd < 0) return ERROR_SUCCESS;
  if ((rc = CheckOpened(fd, path, path)) != ERROR_SUCCESS) {
    ::close(fd);
    r.path.clear();
    return rc;
  }
  std::string text;
  char buf[65536];
  // Reads to end of file, retrying on EINTR; a read error stops with what was read so far.
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  struct stat st {};
  // Identity comes from the descriptor actually read, not the earlier stat of the name, so a file
  // replaced between the two counts as changed next time.
  if (::fstat(fd, &st) == 0) {
    r.identity.dev = st.st_dev;
    r.identity.ino = st.st_ino;
    r.identity.size = st.st_size;
    r.identity.mtime = st.st_mtim;
  }
  KeepLoaded(r, fd);
  Parse(r, text);
  return ERROR_SUCCESS;
}

LONG MakeParentDirs(const std::string& path) {
  // Creates each folder above the file with mode 0700, skipping the leading slash; for
  // "/h/u/x/r.txt" it tries /h, /h/u and /h/u/x, and an existing folder is fine.
  for (size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    std::string dir = path.substr(0, slash);
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      return static_cast<LONG>(ErrorFromErrno(errno));
    }
  }
  return ERROR_SUCCESS;
}

bool WriteAll(int fd, const std::string& text) {
  // Loops over partial writes and EINTR; a write of zero bytes counts as failure.
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// True when the name still leads to the file behind fd, so Save writes only the temporary it
// created.
bool IsSameFile(int fd, const std::string& path) {
  struct stat a {}, b {};
  return ::fstat(fd, &a) == 0 && ::stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
}

// The registries whose leftovers this process has swept: once is enough, and again only after a
// write of its own failed.
std::mutex swept_lock;
std::vector<std::string>& Swept() {
  // Kept past static destruction like the registry state; guarded by swept_lock.
  static auto* swept = KeepProcessTable(new std::vector<std::string>);
  return *swept;
}

// Records path and returns true only the first time, so WriteLock sweeps each registry's folder
// once.
bool FirstSweep(const std::string& path) {
  std::lock_guard<std::mutex> guard(swept_lock);
  if (std::find(Swept().begin(), Swept().end(), path) != Swept().end()) return false;
  Swept().push_back(path);
  return true;
}

void ForgetSweep(const std::string& path) {
  // Lets the next WriteLock for this registry sweep again.
  std::lock_guard<std::mutex> guard(swept_lock);
  std::erase(Swept(), path);
}

// Writes the whole tree to a temporary file beside the registry and renames it over it.
LONG Save(Registry& r) {
  // The whole tree is written every time; only rename replaces the file, so a failed step leaves
  // the previous one in place.
  std::string text = Serialise(r);
  LONG rc = MakeParentDirs(r.path);
  if (rc != ERROR_SUCCESS) return rc;
  // mkostemp replaces the six X's with letters or digits, giving names of the shape
  // RemoveStaleTemporaries looks for.
  std::string tmp = r.path + kTemporarySuffix + "XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return static_cast<LONG>(ErrorFromErrno(errno));
  ::fchmod(fd, 0600);
  // Held while written, so that no sweep takes it for a dead writer's leftover.
  bool ok = ::flock(fd, LOCK_EX | LOCK_NB) == 0 && IsSameFile(fd, tmp) && WriteAll(fd, text) &&
            ::fsync(fd) == 0;
  // errno is saved at once so the cleanup below cannot change the reported cause.
  int err = errno;
  // Contents are flushed with fsync before rename, so readers see either the old file or the
  // complete new one.
  if (ok && ::rename(tmp.c_str(), r.path.c_str()) != 0) {
    err = errno;
    ok = false;
  }
  if (!ok) {
    ::close(fd);
    ::unlink(tmp.c_str());
    ForgetSweep(r.path);
    // ENOSPC maps to ERROR_DISK_FULL, EACCES and EPERM to ERROR_ACCESS_DENIED, anything else to
    // ERROR_WRITE_FAULT.
    return err == ENOSPC ? static_cast<LONG>(ERROR_DISK_FULL)
                         : (err == EACCES || err == EPERM ? static_cast<LONG>(ERROR_ACCESS_DENIED)
                                                          : static_cast<LONG>(ERROR_WRITE_FAULT));
  }
  ::flock(fd, LOCK_UN);
  // The renamed file's descriptor becomes the loaded one, and the fresh identity keeps this
  // process's next Refresh from rereading its own write.
  KeepLoaded(r, fd);
  r.identity = Identify(r.path);
  return ERROR_SUCCESS;
}

// A change outside a transaction is written at once; inside one it waits for the commit.
LONG SaveChange(Registry& r) {
  // Inside a transaction only the flag is set; Commit writes once.
  if (r.transaction_depth > 0) {
    r.transaction_dirty = true;
    return ERROR_SUCCESS;
  }
  LONG rc = Save(r);
  if (rc != ERROR_SUCCESS) r.path.clear();  // drop the change: the next call reads the file again
  return rc;
}

// A temporary file beside the registry that no writer holds is what a writer that died part-way
// left. Other files beside it are the user's, whatever their names.
void RemoveStaleTemporaries(const std::string& path) {
  // Splits the path into its folder (kept with its slash) and the prefix a temporary's name starts
  // with.
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  const std::string prefix = (slash == std::string::npos ? path : path.substr(slash + 1)) + kTemporarySuffix;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return;
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name(e->d_name);
    // Only names of exactly the prefix plus six alphanumerics qualify; any other file in the
    // folder is left alone.
    if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) continue;
    const std::string_view random = name.substr(prefix.size());
    if (!std::all_of(random.begin(), random.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); })) {
      continue;
    }
    // O_NOFOLLOW refuses a link, and O_NONBLOCK keeps the open from hanging on a FIFO under that
    // name.
    const int fd = ::openat(::dirfd(dir), e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat st {}, now {};
    // Removes the entry only if it is a regular file owned by this user, no writer holds its lock,
    // and the name still leads to the same inode after locking.
    if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
        ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        ::fstatat(::dirfd(dir), e->d_name, &now, AT_SYMLINK_NOFOLLOW) == 0 &&
        now.st_dev == st.st_dev && now.st_ino == st.st_ino) {
      ::unlinkat(::dirfd(dir), e->d_name, 0);
    }
    if (fd >= 0) ::close(fd);
  }
  ::closedir(dir);
}

// Serialises writers across processes: read, change and write happen under one lock on a file
// beside the registry, so two writers never lose each other's change.
// The lock file is never followed through a link and is checked like the registry. rc() is not
// ERROR_SUCCESS when the lock is not held: nothing is then written.
class WriteLock {
 public:
  // Steps in order: trust the registry, make folders, open the lock file without following links,
  // check the opened file, then wait for the lock. The first failure stays in rc_; an fd_ already
  // opened is closed by the destructor.
  explicit WriteLock(const std::string& path) {
    std::string lock_path = path + kLockSuffix;
    if ((rc_ = CheckRegistry(path)) != ERROR_SUCCESS) return;
    if ((rc_ = MakeParentDirs(lock_path)) != ERROR_SUCCESS) return;
    fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    struct stat st {};
    if (fd_ < 0) {  // a link whose target cannot be made answers EACCES, not ELOOP
      // ELOOP, or a symlink found at the lock path, becomes a trust refusal; other errors map from
      // errno.
      rc_ = errno == ELOOP || (::lstat(lock_path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) ? Refuse(ERROR_ACCESS_DENIED, kTextUntrusted + path + kTextLink + lock_path)
                           : static_cast<LONG>(ErrorFromErrno(errno));
      return;
    }
    if ((rc_ = CheckOpened(fd_, path, lock_path)) != ERROR_SUCCESS) return;
    const auto deadline = std::chrono::steady_clock::now() + kLockWait;
    // Retries on EWOULDBLOCK and EINTR every kLockPoll until kLockWait has passed on steady_clock;
    // any other error or the deadline refuses with ERROR_LOCK_VIOLATION.
    while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      if ((errno != EWOULDBLOCK && errno != EINTR) || std::chrono::steady_clock::now() >= deadline) {
        rc_ = Refuse(ERROR_LOCK_VIOLATION, lock_path + kTextLocked);
        return;
      }
      std::this_thread::sleep_for(kLockPoll);
    }
    // The sweep runs only with the write lock held, and each temporary is also tried for its own
    // lock.
    if (FirstSweep(path)) RemoveStaleTemporaries(path);
  }
  ~WriteLock() {
    if (fd_ >= 0) ::close(fd_);  // closing drops the lock
  }
  WriteLock(const WriteLock&) = delete;
  WriteLock& operator=(const WriteLock&) = delete;
  // ERROR_SUCCESS only when the lock is held; callers return anything else before changing the
  // tree.
  LONG rc() const { return rc_; }

 private:
  int fd_ = -1;
  LONG rc_ = ERROR_SUCCESS;
};

// ---------------------------------------------------------------------------------------------
// Paths and handles.

int RootIndex(HKEY key) {
  // Root handles are the three values from 0x80000000 up; 0x80000001 is index 1, the root written
  // as HKEY_CURRENT_USER. Any other value is looked up among opened handles.
  auto v = reinterpret_cast<uintptr_t>(key);
  if (v >= 0x80000000u && v < 0x80000000u + kRootCount) return static_cast<int>(v - 0x80000000u);
  return -1;
}

// Splits "a\b\c" into folded names, keeping the spelling in `spelled`.
LONG SplitSubKey(std::u16string_view sub, std::vector<std::u16string>& spelled) {
  // Names are kept as spelled and folded later by Resolve. "Software\Foo\" gives {"Software",
  // "Foo"}: one trailing backslash is dropped, but an empty part from a leading or doubled
  // backslash, or a part over 255 units, gives ERROR_INVALID_PARAMETER.
  spelled.clear();
  if (sub.empty()) return ERROR_SUCCESS;
  if (sub.back() == u'\\') sub.remove_suffix(1);
  size_t start = 0;
  for (;;) {
    size_t end = sub.find(u'\\', start);
    std::u16string_view part =
        sub.substr(start, end == std::u16string_view::npos ? end : end - start);
    if (part.empty() || part.size() > kMaxKeyNameLength) return ERROR_INVALID_PARAMETER;
    spelled.emplace_back(part);
    if (end == std::u16string_view::npos) break;
    start = end + 1;
  }
  return ERROR_SUCCESS;
}

// Walks folded names from the root; null as soon as one is missing.
Key* Find(Registry& r, const KeyPath& path) {
  Key* key = &r.roots[path.root];
  for (const std::u16string& folded : path.names) {
    auto it = key->children.find(folded);
    if (it == key->children.end()) return nullptr;
    key = it->second.get();
  }
  return key;
}

// The path of an open key or root plus a sub key. Fails for unknown handles and deleted keys.
LONG Resolve(Registry& r, HKEY key, std::u16string_view sub, KeyPath& out,
             std::vector<std::u16string>* spelled_out = nullptr) {
  // A root handle starts from an empty path; any other must be open with its key still present.
  // The sub key is only split and folded, not looked up, so out may name a key that does not
  // exist.
  int root = RootIndex(key);
  if (root >= 0) {
    out.root = root;
    out.names.clear();
  } else {
    auto it = r.handles.find(reinterpret_cast<uintptr_t>(key));
    if (it == r.handles.end()) return ERROR_INVALID_HANDLE;
    out = it->second;
    if (Find(r, out) == nullptr) return ERROR_KEY_DELETED;
  }
  std::vector<std::u16string> spelled;
  LONG rc = SplitSubKey(sub, spelled);
  if (rc != ERROR_SUCCESS) return rc;
  for (const auto& s : spelled) out.names.push_back(Folded(s));
  if (spelled_out != nullptr) *spelled_out = std::move(spelled);
  return ERROR_SUCCESS;
}

HKEY NewKeyHandle(Registry& r, KeyPath path) {
  // The handle's value is the id from NewHandleId, never a Key address.
  uintptr_t id = NewHandleId();
  r.handles.emplace(id, std::move(path));
  return reinterpret_cast<HKEY>(id);
}

// Finds the open key `key` itself (sub key empty); fails for unknown handles and deleted keys.
LONG OpenedKey(Registry& r, HKEY key, Key*& out) {
  KeyPath path;
  LONG rc = Resolve(r, key, {}, path);
  if (rc != ERROR_SUCCESS) return rc;
  out = Find(r, path);
  if (out == nullptr) return ERROR_KEY_DELETED;
  return ERROR_SUCCESS;
}

// ---------------------------------------------------------------------------------------------
// The calls, on UTF-16 names.

LONG OpenKey(HKEY key, std::u16string_view sub, HKEY* result) {
  // result is nulled first so a failing call leaves no stale handle.
  if (result == nullptr) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  Registry& r = State();
  std::lock_guard<std::recursive_mutex> guard(r.lock);
  LONG rc = Refresh(r);
  if (rc != ERROR_SUCCESS) return rc;
  KeyPath path;
  rc = Resolve(r, key, sub, path);
  if (rc != ERROR_SUCCESS) return rc;
  // Unlike CreateKey, a missing key is ERROR_FILE_NOT_FOUND and nothing is created.
  if (Find(r, path) == nullptr) return ERROR_FILE_NOT_FOUND;
  *result = NewKeyHandle(r, std::move(path));
  return ERROR_SUCCESS;
}

LONG CreateKey(HKEY key, std::u16string_view sub, HKEY* result, DWORD* disposition) {
  if (result == nullptr) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  Registry& r = State();
  std::optional<WriteLock> file_lock;
  // The file lock is taken before the process mutex and only outside a transaction, whose thread
  // holds it already; a wait for another process thus leaves this process's readers free.
  if (thread_transaction_depth == 0) file_lock.emplace(RegistryFilePath());
  std::lock_guard<std::recursive_mutex> guard(r.lock);
  // A refused lock ends the call before the tree is touched.
  LONG rc = file_lock ? file_lock->rc() : static_cast<LONG>(ERROR_SUCCESS);
  if (rc == ERROR_SUCCESS) rc = Refresh(r);
  if (rc != ERROR_SUCCESS) return rc;
  KeyPath path;
  std::vector<std::u16string> spelled;
  rc = Resolve(r, key, sub, path, &spelled);
  if (rc != ERROR_SUCCESS) return rc;
  KeyPath base = path;
  // Drops the sub key's names to reach the key the handle named; Resolve proved it exists, so Find
  // finds it.
  base.names.resize(path.names.size() - spelled.size());
  Key* k = Find(r, base);
  bool created = false;
  for (const std::u16string& name : spelled) {
    auto it = k->children.find(Folded(name));
    // created turns true if any level was missing: "A\B" with only A present creates B and reports
    // REG_CREATED_NEW_KEY.
    if (it == k->children.end()) created = true;
    k = ChildOrCreate(*k, name);
  }
  // Nothing is written when every level existed.
  if (created) {
    rc = SaveChange(r);
    if (rc != ERROR_SUCCESS) return rc;
  }
  if (disposition != nullptr)
    *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  *result = NewKeyHandle(r, std::move(path));
  return ERROR_SUCCESS;
}

// Copies `data` into the caller's buffer with the home platform's size rules.
LONG ReturnData(const std::vector<uint8_t>& data, BYTE* out, DWORD* size) {
  // Without a size pointer there is nothing to copy, and passing a buffer then is an error.
  // Otherwise *size becomes the data length; a buffer of 10 bytes for 12 gives ERROR_MORE_DATA and
  // copies nothing.
  if (out != nullptr && size == nullptr) return ERROR_INVALID_PARAMETER;
  if (size == nullptr) return ERROR_SUCCESS;
  DWORD room = *size;
  *size = static_cast<DWORD>(data.size());
  if (out == nullptr) return ERROR_SUCCESS;
  if (room < data.size()) return ERROR_MORE_DATA;
  if (!data.empty()) std::memcpy(out, data.data(), data.size());
  return ERROR_SUCCESS;
}

// String data of the "W" calls gets a NUL when it was stored without one and the buffer has room.
LONG ReturnWideData(const Value& v, BYTE* out, DWORD* size) {
  // room is read before ReturnData replaces *size with the data length.
  DWORD room = size != nullptr ? *size : 0;
  LONG rc = ReturnData(v.data, out, size);
  if (rc == ERROR_SUCCESS && out != nullptr && IsStringType(v.type) && v.data.size() % 2 == 0) {
    bool has_nul =
        v.data.size() >= 2 && v.data[v.data.size() - 1] == 0 && v.data[v.data.size() - 2] == 0;
    // 4 bytes "ab" stored without a NUL and a 6-byte buffer get zero bytes at offsets 4 and 5,
    // while *size still reports 4.
    if (!has_nul && room >= v.data.size() + 2) {
      out[v.data.size()] = 0;
      out[v.data.size() + 1] = 0;
    }
  }
  return rc;
}

// String data of the "A" calls: converted to the ANSI code page, with its NUL.
bool AnsiData(const Value& v, std::vector<uint8_t>& out) {
  // Other types pass through unchanged; strings get a NUL if they lack one before conversion, so
  // the size reported counts ANSI bytes with it.
  if (!IsStringType(v.type)) {
    out = v.data;
    return true;
  }
  std::u16string chars = BytesToChars(v.data);
  if (chars.empty() || chars.back() != 0) chars += u'\0';
  std::string ansi;
  if (!WideToAnsi(chars, ansi)) return false;
  out.assign(ansi.begin(), ansi.end());
  return true;
}

// *type is set as soon as the value is found, even when the buffer then proves too small; a failed
// ANSI conversion gives ERROR_NO_UNICODE_TRANSLATION.
LONG QueryValue(HKEY key, std::u16string_view name, DWORD* type, BYTE* data, DWORD* size,
                bool ansi) {
  Registry& r = State();
  std::lock_guard<std::recursive_mutex> guard(r.lock);
  LONG rc = Refresh(r);
  if (rc != ERROR_SUCCESS) return rc;
  Key* k = nullptr;
  rc = OpenedKey(r, key, k);
  if (rc != ERROR_SUCCESS) return rc;
  auto it = k->values.find(Folded(name));
  if (it == k->values.end()) return ERROR_FILE_NOT_FOUND;
  const Value& v = it->second;
  if (type != nullptr) *type = v.type;
  if (!ansi) return ReturnWideData(v, data, size);
  std::vector<uint8_t> converted;
  if (!AnsiData(v, converted)) return ERROR_NO_UNICODE_TRANSLATION;
  return ReturnData(converted, data, size);
}

// Runs `change` on the key under the write lock and saves; a failed save drops the change.
template <class F>
LONG ChangeKey(HKEY key, std::u16string_view sub, F change) {
  // Same lock order as CreateKey; change runs on the freshly refreshed tree, and an error from it
  // returns before any save.
  Registry& r = State();
  std::optional<WriteLock> file_lock;
  if (thread_transaction_depth == 0) file_lock.emplace(RegistryFilePath());
  std::lock_guard<std::recursive_mutex> guard(r.lock);
  LONG rc = file_lock ? file_lock->rc() : static_cast<LONG>(ERROR_SUCCESS);
  if (rc == ERROR_SUCCESS) rc = Refresh(r);
  if (rc != ERROR_SUCCESS) return rc;
  KeyPath path;
  rc = Resolve(r, key, sub, path);
  if (rc != ERROR_SUCCESS) return rc;
  rc = change(r, path);
  if (rc != ERROR_SUCCESS) return rc;
  // A failed save clears r.path inside SaveChange, so the next reread undoes the edit.
  return SaveChange(r);
}

LONG SetValue(HKEY key, std::u16string_view name, DWORD type, std::vector<uint8_t> data) {
  // Only DWORD and QWORD sizes are checked; other types take any data, which AppendValue can still
  // write in hex form.
  if ((type == REG_DWORD && data.size() != 4) || (type == REG_QWORD && data.size() != 8)) {
    return ERROR_INVALID_PARAMETER;
  }
  return ChangeKey(key, {}, [&](Registry& r, const KeyPath& path) -> LONG {
    Key* k = Find(r, path);
    if (k == nullptr) return ERROR_KEY_DELETED;
    std::u16string folded = Folded(name);
    auto it = k->values.find(folded);
    if (it == k->values.end()) {
      // A new value keeps the name as spelled in this call; an existing one keeps its first
      // spelling and takes the new type and data.
      it = k->values.emplace(std::move(folded), Value{std::u16string(name), type, {}}).first;
    }
    it->second.type = type;
    it->second.data = std::move(data);
    return ERROR_SUCCESS;
  });
}

LONG DeleteValue(HKEY key, std::u16string_view name) {
  return ChangeKey(key, {}, [&](Registry& r, const KeyPath& path) -> LONG {
    Key* k = Find(r, path);
    if (k == nullptr) return ERROR_KEY_DELETED;
    return k->values.erase(Folded(name)) == 0 ? ERROR_FILE_NOT_FOUND : ERROR_SUCCESS;
  });
}

// Deletes the key at `path`; `whole` allows subkeys.
LONG DeleteAt(Registry& r, const KeyPath& path, bool whole) {
  if (path.names.empty()) return ERROR_ACCESS_DENIED;  // a root stays
  Key* k = Find(r, path);
  if (k == nullptr) return ERROR_FILE_NOT_FOUND;
  // Without `whole`, subkeys refuse the delete with ERROR_ACCESS_DENIED; values alone do not.
  if (!whole && !k->children.empty()) return ERROR_ACCESS_DENIED;
  KeyPath parent = path;
  parent.names.pop_back();
  // The parent exists because the child was just found under it; erasing the map entry frees the
  // whole subtree.
  Find(r, parent)->children.erase(path.names.back());
  return ERROR_SUCCESS;
}

LONG DeleteKey(HKEY key, std::u16string_view sub) {
  // An empty sub key resolves to the handle's own key, which is then deleted; a root handle is
  // refused.
  return ChangeKey(key, sub,
                   [](Registry& r, const KeyPath& path) { return DeleteAt(r, path, false); });
}

LONG DeleteTree(HKEY key, const std::u16string* sub) {
  // With a sub key the whole subtree goes, that key included; without one the key's subkeys and
  // values are cleared while the key and its handles stay valid.
  if (sub != nullptr) {
    return ChangeKey(key, *sub,
                     [](Registry& r, const KeyPath& path) { return DeleteAt(r, path, true); });
  }
  return ChangeKey(key, {}, [](Registry& r, const KeyPath& path) -> LONG {
    Key* k = Find(r, path);
    if (k == nullptr) return ERROR_KEY_DELETED;
    k->children.clear();
    k->values.clear();
    return ERROR_SUCCESS;
  });
}

// The index-th subkey's (or value's) name, or ERROR_NO_MORE_ITEMS.
LONG NthName(HKEY key, DWORD index, bool values, std::u16string& name, Value* value) {
  // Index order is the maps' order, sorted by folded name, so indices shift as entries are added;
  // std::next makes each lookup linear in index.
  Registry& r = State();
  std::lock_guard<std::recursive_mutex> guard(r.lock);
  LONG rc = Refresh(r);
  if (rc != ERROR_SUCCESS) return rc;
  Key* k = nullptr;
  rc = OpenedKey(r, key, k);
  if (rc != ERROR_SUCCESS) return rc;
  if (values) {
    if (index >= k->values.size()) return ERROR_NO_MORE_ITEMS;
    auto it = std::next(k->values.begin(), index);
    name = it->second.name;
    // Copies the whole value so the caller can use it after the mutex is released.
    if (value != nullptr) *value = it->second;
  } else {
    if (index >= k->children.size()) return ERROR_NO_MORE_ITEMS;
    name = std::next(k->children.begin(), index)->second->name;
  }
  return ERROR_SUCCESS;
}

// Puts a name into a caller buffer counted in characters: on entry its size with the NUL, on
// success the length without it.
template <class Char>
LONG ReturnName(const std::basic_string<Char>& name, Char* out, DWORD* size) {
  // Name "abc" with *size 3 gives ERROR_MORE_DATA and *size 4; with *size 4 it copies "abc" plus
  // NUL and sets *size to 3.
  if (out == nullptr || size == nullptr) return ERROR_INVALID_PARAMETER;
  if (*size < name.size() + 1) {
    *size = static_cast<DWORD>(name.size() + 1);
    return ERROR_MORE_DATA;
  }
  std::copy(name.begin(), name.end(), out);
  out[name.size()] = 0;
  *size = static_cast<DWORD>(name.size());
  return ERROR_SUCCESS;
}

void ClearClass(DWORD* class_size, FILETIME* last_write) {
  // Classes and write times are not stored; the caller gets zero for both.
  if (class_size != nullptr) *class_size = 0;
  if (last_write != nullptr) *last_write = FILETIME{0, 0};
}

}  // namespace

std::string RegistryFilePath() {
  // Read on every call, so changing the variable points later calls at another file; Refresh
  // rereads because the path differs.
  const char* path = std::getenv(kPathVariable);
  if (path != nullptr && path[0] != 0) return path;
  return DefaultPath();
}

// Text of this thread's last refusal, or empty; Refresh clears it at the start of most calls.
const char* RegistryErrorText() { return refusal; }

RegistryTransaction::RegistryTransaction() {
  Registry& r = State();
  // Only the outermost transaction on this thread takes the file lock, before the process mutex as
  // in CreateKey; the mutex stays locked until the destructor, so other threads wait for the whole
  // transaction.
  WriteLock* file_lock =
      thread_transaction_depth++ == 0 ? new WriteLock(RegistryFilePath()) : nullptr;
  r.lock.lock();
  // Only the outermost level resets the state and records the lock and Refresh result with its
  // refusal text; nested levels share it.
  if (r.transaction_depth++ == 0) {
    r.transaction_lock = file_lock;
    r.transaction_dirty = false;
    r.transaction_failed = false;
    r.transaction_error = file_lock != nullptr ? file_lock->rc() : static_cast<LONG>(ERROR_SUCCESS);
    if (r.transaction_error == ERROR_SUCCESS) r.transaction_error = Refresh(r);
    r.transaction_refusal = refusal;
  }
}

LONG RegistryTransaction::Commit() {
  Registry& r = State();
  if (committed_) return ERROR_SUCCESS;
  committed_ = true;
  // Inner commits and unchanged transactions write nothing; only the outermost Commit of a changed
  // tree saves.
  if (r.transaction_depth > 1 || !r.transaction_dirty) return ERROR_SUCCESS;
  r.transaction_dirty = false;
  if (r.transaction_error != ERROR_SUCCESS) {  // no lock, or a registry not to be trusted
    r.path.clear();
    // The refusal text from the start is restored, since calls inside the transaction have cleared
    // it; clearing r.path drops the unsaved edits at the next read.
    return Refuse(r.transaction_error, r.transaction_refusal);
  }
  // An inner level ended without Commit, so the whole set of changes is dropped.
  if (r.transaction_failed) {
    r.path.clear();
    return ERROR_WRITE_FAULT;
  }
  LONG rc = Save(r);
  if (rc != ERROR_SUCCESS) r.path.clear();
  return rc;
}

RegistryTransaction::~RegistryTransaction() {
  Registry& r = State();
  if (!committed_) {
    // An uncommitted level marks the transaction failed; at the outermost level with pending
    // changes it also drops them by forcing a reread.
    r.transaction_failed = true;
    if (r.transaction_depth == 1 && r.transaction_dirty) r.path.clear();  // drop the changes
  }
  if (--r.transaction_depth == 0) {
    // Deleting the WriteLock closes the lock file, which lets other processes' writers in.
    delete r.transaction_lock;
    r.transaction_lock = nullptr;
    r.transaction_dirty = false;
    r.transaction_failed = false;
  }
  --thread_transaction_depth;
  // One unlock for each lock taken by a constructor, balancing the recursive mutex.
  r.lock.unlock();
}

long OpenRegistryKeyCount() {
  // Counts handles not yet closed; root handles are never in the table.
  Registry& r = State();
  std::lock_guard<std::recursive_mutex> guard(r.lock);
  return static_cast<long>(r.handles.size());
}

LONG RegOpenKeyExA(HKEY key, const char* sub_key, DWORD, REGSAM, HKEY* result) {
  std::u16string sub;
  // An ANSI sub key that cannot be converted is ERROR_INVALID_PARAMETER before the registry is
  // touched.
  if (!AnsiToWide(sub_key, -1, sub)) return ERROR_INVALID_PARAMETER;
  return OpenKey(key, sub, result);
}

LONG RegOpenKeyExW(HKEY key, const char16_t* sub_key, DWORD, REGSAM, HKEY* result) {
  return OpenKey(key, WideOrEmpty(sub_key), result);
}

LONG RegCreateKeyExA(HKEY key, const char* sub_key, DWORD, char*, DWORD, REGSAM, const void*,
                     HKEY* result, DWORD* disposition) {
  std::u16string sub;
  if (!AnsiToWide(sub_key, -1, sub)) return ERROR_INVALID_PARAMETER;
  return CreateKey(key, sub, result, disposition);
}

LONG RegCreateKeyExW(HKEY key, const char16_t* sub_key, DWORD, char16_t*, DWORD, REGSAM,
                     const void*, HKEY* result, DWORD* disposition) {
  return CreateKey(key, WideOrEmpty(sub_key), result, disposition);
}

LONG RegCloseKey(HKEY key) {
  // Root handles are never in the table, so closing one succeeds and does nothing; closing another
  // handle twice gives ERROR_INVALID_HANDLE.
  if (RootIndex(key) >= 0) return ERROR_SUCCESS;
  Registry& r = State();
  std::lock_guard<std::recursive_mutex> guard(r.lock);
  return r.handles.erase(reinterpret_cast<uintptr_t>(key)) == 0 ? ERROR_INVALID_HANDLE
                                                                : ERROR_SUCCESS;
}

LONG RegQueryValueExA(HKEY key, const char* name, DWORD*, DWORD* type, BYTE* data, DWORD* size) {
  std::u16string wide;
  if (!AnsiToWide(name, -1, wide)) return ERROR_INVALID_PARAMETER;
  return QueryValue(key, wide, type, data, size, true);
}

LONG RegQueryValueExW(HKEY key, const char16_t* name, DWORD*, DWORD* type, BYTE* data,
                      DWORD* size) {
  return QueryValue(key, WideOrEmpty(name), type, data, size, false);
}

LONG RegSetValueExA(HKEY key, const char* name, DWORD, DWORD type, const BYTE* data, DWORD size) {
  if (data == nullptr && size != 0) return ERROR_INVALID_PARAMETER;
  std::u16string wide;
  if (!AnsiToWide(name, -1, wide)) return ERROR_INVALID_PARAMETER;
  std::vector<uint8_t> bytes;
  // String data is converted over exactly size bytes, so a NUL counted in size is stored as a wide
  // NUL and one left out is not added.
  if (IsStringType(type)) {
    std::u16string chars;
    if (!AnsiToWide(reinterpret_cast<const char*>(data), static_cast<int>(size), chars)) {
      return ERROR_NO_UNICODE_TRANSLATION;
    }
    bytes = CharsToBytes(chars);
  } else if (size != 0) {
    bytes.assign(data, data + size);
  }
  return SetValue(key, wide, type, std::move(bytes));
}

LONG RegSetValueExW(HKEY key, const char16_t* name, DWORD, DWORD type, const BYTE* data,
                    DWORD size) {
  if (data == nullptr && size != 0) return ERROR_INVALID_PARAMETER;
  std::vector<uint8_t> bytes;
  // Wide data is stored byte for byte, NUL or not.
  if (size != 0) bytes.assign(data, data + size);
  return SetValue(key, WideOrEmpty(name), type, std::move(bytes));
}

LONG RegDeleteValueA(HKEY key, const char* name) {
  std::u16string wide;
  if (!AnsiToWide(name, -1, wide)) return ERROR_INVALID_PARAMETER;
  return DeleteValue(key, wide);
}

LONG RegDeleteValueW(HKEY key, const char16_t* name) { return DeleteValue(key, WideOrEmpty(name)); }

LONG RegDeleteKeyA(HKEY key, const char* sub_key) {
  std::u16string sub;
  if (!AnsiToWide(sub_key, -1, sub)) return ERROR_INVALID_PARAMETER;
  return DeleteKey(key, sub);
}

LONG RegDeleteKeyW(HKEY key, const char16_t* sub_key) {
  return DeleteKey(key, WideOrEmpty(sub_key));
}

LONG RegDeleteTreeA(HKEY key, const char* sub_key) {
  // A null sub key empties the key itself instead of deleting it.
  if (sub_key == nullptr) return DeleteTree(key, nullptr);
  std::u16string sub;
  if (!AnsiToWide(sub_key, -1, sub)) return ERROR_INVALID_PARAMETER;
  return DeleteTree(key, &sub);
}

LONG RegDeleteTreeW(HKEY key, const char16_t* sub_key) {
  if (sub_key == nullptr) return DeleteTree(key, nullptr);
  std::u16string sub = sub_key;
  return DeleteTree(key, &sub);
}

LONG RegEnumKeyExA(HKEY key, DWORD index, char* name, DWORD* name_size, DWORD*, char*,
                   DWORD* class_size, FILETIME* last_write) {
  std::u16string wide;
  LONG rc = NthName(key, index, false, wide, nullptr);
  if (rc != ERROR_SUCCESS) return rc;
  std::string ansi;
  // The name is converted before the class fields are cleared, so a failed conversion leaves the
  // caller's buffers untouched.
  if (!WideToAnsi(wide, ansi)) return ERROR_NO_UNICODE_TRANSLATION;
  ClearClass(class_size, last_write);
  // name_size counts ANSI bytes here, so a multibyte code page may need more than the wide length.
  return ReturnName(ansi, name, name_size);
}

LONG RegEnumKeyExW(HKEY key, DWORD index, char16_t* name, DWORD* name_size, DWORD*, char16_t*,
                   DWORD* class_size, FILETIME* last_write) {
  std::u16string wide;
  LONG rc = NthName(key, index, false, wide, nullptr);
  if (rc != ERROR_SUCCESS) return rc;
  ClearClass(class_size, last_write);
  return ReturnName(wide, name, name_size);
}

LONG RegEnumValueA(HKEY key, DWORD index, char* name, DWORD* name_size, DWORD*, DWORD* type,
                   BYTE* data, DWORD* data_size) {
  std::u16string wide;
  Value v;
  LONG rc = NthName(key, index, true, wide, &v);
  if (rc != ERROR_SUCCESS) return rc;
  std::string ansi;
  if (!WideToAnsi(wide, ansi)) return ERROR_NO_UNICODE_TRANSLATION;
  // The name is placed first; a name buffer too small returns ERROR_MORE_DATA before type or data
  // is filled.
  rc = ReturnName(ansi, name, name_size);
  if (rc != ERROR_SUCCESS) return rc;
  if (type != nullptr) *type = v.type;
  std::vector<uint8_t> converted;
  if (!AnsiData(v, converted)) return ERROR_NO_UNICODE_TRANSLATION;
  return ReturnData(converted, data, data_size);
}

}  // namespace win
