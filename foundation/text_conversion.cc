/*
 * Converts text between encodings and forms: code pages to UTF-8 through the Windows conversion
 * calls, UTF-8 and UTF-16 with its own loops, hexadecimal, Base64 and PEM bodies,
 * percent-encoding, Shift-JIS and JIS, plus byte-order-mark detection and small C-string helpers.
 * Most converters take a ByteString and either append to it or rewrite it, returning kOk or an
 * error code. The UTF rewrites build their result in a heap WorkBlock and set s only at the end,
 * while Base64 decoding writes over the input's own bytes and then resizes. The helpers in the
 * anonymous namespace are compile-time tables and stateless loops, so the public calls need no
 * order among themselves.
 */
#include "foundation/text_conversion.h"

#include <array>
#include <cstdint>
#include <cstring>

#include "platform/codepage.h"
#include "platform/heap.h"

namespace tw {
namespace {

// Indexed by a nibble 0..15: AppendHexLower uses the lower set, PercentEncode the upper.
constexpr char kHexLower[] = "0123456789abcdef";
constexpr char kHexUpper[] = "0123456789ABCDEF";
// The two alphabets differ only at values 62 and 63; MakeBase64Values builds the matching reverse
// tables.
constexpr char kBase64Std[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kBase64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr int kBase64DefaultLineBytes = 48;  // 64 characters
// Written in place of a UTF-8 sequence cut short, and only in lenient decoding.
constexpr char16_t kReplacementChar = 0xFFFD;

// Indexed by document encoding value; DocumentEncodingName falls back to the first entry for any
// value out of range.
constexpr const char* kDocumentEncodingNames[] = {"ASCII",    "UTF-8",    "UTF-16LE",
                                                  "UTF-16BE", "UTF-32LE", "UTF-32BE"};

// ShiftJisToJis writes this before the first pair of a double-byte run, and kEscAscii to end the
// run and the text.
constexpr char kEscDoubleByte[] = "\x1B$B";
constexpr char kEscAscii[] = "\x1B(B";

// Half-width katakana 0xA1..0xDF as JIS X 0208 codes of the full-width letters.
constexpr uint16_t kHalfWidthKanaToJis[63] = {
    0x2123, 0x2156, 0x2157, 0x2122, 0x2126, 0x2572, 0x2521, 0x2523,  // A1 .. A8
    0x2525, 0x2527, 0x2529, 0x2563, 0x2565, 0x2567, 0x2543, 0x213C,  // A9 .. B0
    0x2522, 0x2524, 0x2526, 0x2528, 0x252A, 0x252B, 0x252D, 0x252F,  // B1 .. B8
    0x2531, 0x2533, 0x2535, 0x2537, 0x2539, 0x253B, 0x253D, 0x253F,  // B9 .. C0
    0x2541, 0x2544, 0x2546, 0x2548, 0x254A, 0x254B, 0x254C, 0x254D,  // C1 .. C8
    0x254E, 0x254F, 0x2552, 0x2555, 0x2558, 0x255B, 0x255E, 0x255F,  // C9 .. D0
    0x2560, 0x2561, 0x2562, 0x2564, 0x2566, 0x2568, 0x2569, 0x256A,  // D1 .. D8
    0x256B, 0x256C, 0x256D, 0x256F, 0x2573, 0x212B, 0x212C,          // D9 .. DF
};

// A flag with bit 0 set means PercentEncode copies the byte as is. The index is the byte minus 32,
// so only 32..127 are covered and control and high bytes are always escaped.
constexpr PercentTable MakeUnreservedTable() {
  PercentTable t{};
  for (int c = 32; c < 128; ++c) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '.' || c == '_' || c == '~' || c == '*';
    t.flags[c - 32] = keep ? 1 : 0;
  }
  return t;
}

// A heap work block released with its owner.
class WorkBlock {
 public:
  // A zero request still asks for one byte, so a null get() means only that the allocation failed,
  // whatever the size.
  explicit WorkBlock(size_t bytes) : p_(static_cast<uint8_t*>(win::HeapAlloc(bytes ? bytes : 1))) {}
  ~WorkBlock() { win::HeapFree(p_); }
  WorkBlock(const WorkBlock&) = delete;
  WorkBlock& operator=(const WorkBlock&) = delete;
  uint8_t* get() const { return p_; }

 private:
  uint8_t* p_;
};

// Writes one UTF-16 code unit low byte first and advances pos by 2: all UTF-16 in this file is
// little-endian.
inline void PutUnit(uint8_t* out, size_t& pos, uint32_t unit) {
  out[pos++] = static_cast<uint8_t>(unit & 0xFF);
  out[pos++] = static_cast<uint8_t>(unit >> 8);
}

// Decodes UTF-8 into UTF-16LE bytes at out (room for 2 * n bytes). Returns the byte count, or
// -1 for input that cannot be text. Lenient: a cut-short sequence becomes U+FFFD; strict: fails.
long DecodeUtf8(const uint8_t* s, size_t n, uint8_t* out, bool strict) {
  // Every input byte yields at most one 2-byte unit, and a 4-byte sequence yields two units, so 2
  // * n bytes of room suffice.
  size_t pos = 0;
  size_t i = 0;
  while (i < n) {
    uint32_t b = s[i];
    if (b < 0x80) {
      PutUnit(out, pos, b);
      ++i;
      continue;
    }
    // Lenient mode fails here too: only a sequence cut short is replaced.
    if (b < 0xC0 || b >= 0xF8) return -1;  // stray continuation, or a 5/6-byte form
    // need is the count of continuation bytes, and the mask keeps the lead's payload bits; for
    // example, 0xC3 gives need 1, mask 0x1F and value 3.
    int need = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : 1;
    uint32_t value = b & (0x3F >> need);
    int got = 0;
    // Stops at the input's end or at the first byte that is not 10xxxxxx. For C3 A9, value becomes
    // (3 << 6) | 0x29 = 0xE9.
    while (got < need && i + 1 + got < n && (s[i + 1 + got] & 0xC0) == 0x80) {
      value = (value << 6) | (s[i + 1 + got] & 0x3F);
      ++got;
    }
    if (got < need) {
      // The byte that broke the sequence is not part of it: it is read again on its own.
      if (strict) return -1;
      PutUnit(out, pos, kReplacementChar);
      // Skips only the lead and the continuation bytes read, so E2 82 41 gives U+FFFD and then
      // 'A'.
      i += 1 + got;
      continue;
    }
    i += 1 + need;
    // The smallest value each length may encode: C0 80 decodes to 0 < 0x80 and fails. Leads
    // 0xF5..0xF7 pass the first test but exceed 0x10FFFF below.
    static constexpr uint32_t kMinimum[4] = {0, 0x80, 0x800, 0x10000};
    if (value < kMinimum[need]) return -1;              // overlong
    if (value >= 0xD800 && value <= 0xDFFF) return -1;  // encoded surrogate
    if (value > 0x10FFFF) return -1;
    // Beyond the BMP a surrogate pair is written. U+1F600 becomes 0xF600 after the subtraction,
    // giving the high unit 0xD800 + 0x3D = 0xD83D and the low unit 0xDC00 + 0x200 = 0xDE00.
    if (value >= 0x10000) {
      value -= 0x10000;
      PutUnit(out, pos, 0xD800 + (value >> 10));
      PutUnit(out, pos, 0xDC00 + (value & 0x3FF));
    } else {
      PutUnit(out, pos, value);
    }
  }
  return static_cast<long>(pos);
}

// Encodes UTF-16LE bytes as UTF-8 at out (room for 2 * n bytes). -1 for a bad surrogate.
long EncodeUtf8(const uint8_t* s, size_t n, uint8_t* out) {
  // An odd byte count cannot hold whole units. A lone low surrogate, or a high one not followed by
  // a low one, fails the whole call.
  if (n % 2 != 0) return -1;
  size_t pos = 0;
  size_t units = n / 2;
  for (size_t i = 0; i < units; ++i) {
    uint32_t c = s[2 * i] | (s[2 * i + 1] << 8);
    if (c >= 0xDC00 && c <= 0xDFFF) return -1;
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 >= units) return -1;
      uint32_t d = s[2 * i + 2] | (s[2 * i + 3] << 8);
      if (d < 0xDC00 || d > 0xDFFF) return -1;
      // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, written below as F0 9F 98 80.
      c = 0x10000 + ((c - 0xD800) << 10) + (d - 0xDC00);
      ++i;
    }
    // Output stays within 2 * n: a lone unit (2 bytes in) gives at most 3 bytes out, and a pair (4
    // bytes in) gives 4.
    if (c < 0x80) {
      out[pos++] = static_cast<uint8_t>(c);
    } else if (c < 0x800) {
      out[pos++] = static_cast<uint8_t>(0xC0 | (c >> 6));
      out[pos++] = static_cast<uint8_t>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out[pos++] = static_cast<uint8_t>(0xE0 | (c >> 12));
      out[pos++] = static_cast<uint8_t>(0x80 | ((c >> 6) & 0x3F));
      out[pos++] = static_cast<uint8_t>(0x80 | (c & 0x3F));
    } else {
      out[pos++] = static_cast<uint8_t>(0xF0 | (c >> 18));
      out[pos++] = static_cast<uint8_t>(0x80 | ((c >> 12) & 0x3F));
      out[pos++] = static_cast<uint8_t>(0x80 | ((c >> 6) & 0x3F));
      out[pos++] = static_cast<uint8_t>(0x80 | (c & 0x3F));
    }
  }
  return static_cast<long>(pos);
}

// Each byte's value in the standard or the URL-safe alphabet, -1 outside it: certificates are
// decoded from PEM several times a handshake.
constexpr std::array<int8_t, 256> MakeBase64Values(bool url_safe) {
  std::array<int8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    int v = -1;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    if (c >= '0' && c <= '9') v = c - '0' + 52;
    if (c == (url_safe ? '-' : '+')) v = 62;
    if (c == (url_safe ? '_' : '/')) v = 63;
    t[static_cast<size_t>(c)] = static_cast<int8_t>(v);
  }
  return t;
}
constexpr std::array<int8_t, 256> kBase64StdValues = MakeBase64Values(false);
constexpr std::array<int8_t, 256> kBase64UrlValues = MakeBase64Values(true);

// Guards the table index: values outside 0..255 belong to neither alphabet.
inline int Base64Value(int c, bool url_safe) {
  if (c < 0 || c > 255) return -1;
  return (url_safe ? kBase64UrlValues : kBase64StdValues)[static_cast<size_t>(c)];
}

// Shift-JIS double-byte code to the two JIS X 0208 bytes.
void SjisToJisPair(int s1, int s2, int* j1, int* j2) {
  // Leads 0x81..0x9F use base 0x70, later leads 0xB0. A trail byte below 0x9F gives the odd row,
  // and 0x80 and up subtract one more to skip 0x7F; from 0x9F up, the trail gives the even row.
  // For example, 82 A0 gives j1 = 2 * 0x12 = 0x24 and j2 = 0xA0 - 0x7E = 0x22.
  int base = s1 <= 0x9F ? 0x70 : 0xB0;
  if (s2 < 0x9F) {
    *j1 = 2 * (s1 - base) - 1;
    *j2 = s2 - (s2 >= 0x80 ? 0x20 : 0x1F);
  } else {
    *j1 = 2 * (s1 - base);
    *j2 = s2 - 0x7E;
  }
}

// The inverse of SjisToJisPair: 0x24 0x22 gives s1 = (0x25 >> 1) + 0x70 = 0x82 and, since j1 is
// even, s2 = 0x22 + 0x7E = 0xA0. Odd rows add 0x20 from j2 0x60 up, so the trail byte never
// becomes 0x7F.
void JisToSjisPair(int j1, int j2, int* s1, int* s2) {
  *s1 = ((j1 + 1) >> 1) + (j1 <= 0x5E ? 0x70 : 0xB0);
  if (j1 & 1) {
    *s2 = j2 + (j2 >= 0x60 ? 0x20 : 0x1F);
  } else {
    *s2 = j2 + 0x7E;
  }
}

// The JIS code of a half-width katakana byte, merging a following sound mark where the letter
// takes it. *used is 1 or 2 bytes.
int HalfWidthKanaToJis(const uint8_t* p, int* used) {
  int b = p[0];
  // b must be 0xA1..0xDF, as ShiftJisToJis checks, which gives indexes 0..62.
  int code = kHalfWidthKanaToJis[b - 0xA1];
  int next = p[1];  // the NUL at worst
  *used = 1;
  if (next == 0xDE) {
    if ((b >= 0xB6 && b <= 0xC4) || (b >= 0xCA && b <= 0xCE)) {  // ka..to, ha..ho
      *used = 2;
      // The voiced form is taken as the plain letter's code plus 1; with the semi-voiced mark
      // below, plus 2.
      return code + 1;
    }
    if (b == 0xB3) {  // u -> vu
      *used = 2;
      return 0x2574;
    }
  } else if (next == 0xDF && b >= 0xCA && b <= 0xCE) {  // ha..ho -> pa..po
    *used = 2;
    return code + 2;
  }
  return code;
}

// Only space, tab, CR and LF count; TrimToString and LooksLikeBase64 share this set.
bool IsPemWhitespace(int c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// ASCII only: every case-insensitive helper here compares bytes 0x80 and above unchanged.
int ToLowerAscii(int c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }

}  // namespace

const PercentTable kUnreservedTable = MakeUnreservedTable();

// ---- Code pages ----

int AppendAsUtf8(ByteString& s, const char* text, int n, unsigned codepage) {
  // A null text appends nothing and succeeds; n < 0 means the text is NUL-terminated.
  if (!text) return kOk;
  if (n < 0) n = static_cast<int>(std::strlen(text));
  if (n == 0) return kOk;
  // The text goes through UTF-16 to reach UTF-8, and each step calls twice: first with no buffer
  // to learn the size, then to fill. A second count that differs from the first is an error.
  int units = win::MultiByteToWideChar(codepage, 0, text, n, nullptr, 0);
  if (units <= 0) return kErrTextConversion;
  WorkBlock wide(static_cast<size_t>(units) * 2);
  if (!wide.get()) return kErrOutOfMemory;
  auto* w = reinterpret_cast<char16_t*>(wide.get());
  if (win::MultiByteToWideChar(codepage, 0, text, n, w, units) != units) return kErrTextConversion;
  int bytes = win::WideCharToMultiByte(win::CP_UTF8, 0, w, units, nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) return kErrTextConversion;
  WorkBlock utf8(static_cast<size_t>(bytes));
  if (!utf8.get()) return kErrOutOfMemory;
  auto* u = reinterpret_cast<char*>(utf8.get());
  if (win::WideCharToMultiByte(win::CP_UTF8, 0, w, units, u, bytes, nullptr, nullptr) != bytes) {
    return kErrTextConversion;
  }
  // Every failure before this append leaves s untouched.
  return s.Append(u, bytes);
}

// ---- Own UTF conversions ----

namespace {
int Utf8ToUtf16Mode(ByteString& s, bool strict) {
  // On any failure s keeps its UTF-8 bytes, since it is set only at the end.
  if (s.empty()) return kOk;
  size_t n = static_cast<size_t>(s.length());
  WorkBlock work(2 * n);
  if (!work.get()) return kErrOutOfMemory;
  long got = DecodeUtf8(s.bytes(), n, work.get(), strict);
  if (got < 0) return kErrTextConversion;
  return s.Set(work.get(), static_cast<int>(got));
}
}  // namespace

int Utf8ToUtf16(ByteString& s) { return Utf8ToUtf16Mode(s, false); }

int Utf8ToUtf16Strict(ByteString& s) { return Utf8ToUtf16Mode(s, true); }

int Utf16ToUtf8(ByteString& s) {
  if (s.empty()) return kOk;
  size_t n = static_cast<size_t>(s.length());
  WorkBlock work(2 * n);
  if (!work.get()) return kErrOutOfMemory;
  long got = EncodeUtf8(s.bytes(), n, work.get());
  if (got < 0) return kErrTextConversion;
  return s.Set(work.get(), static_cast<int>(got));
}

int Utf16BeToUtf8(ByteString& s) {
  // The big-endian input is swapped to little-endian in place for the shared encoder; an odd
  // length fails before any swap.
  if (s.length() % 2 != 0) return kErrTextConversion;
  s.SwapBytePairs();
  int rc = Utf16ToUtf8(s);
  if (rc != kOk) s.SwapBytePairs();  // leave the input as it was
  return rc;
}

int Utf8ToLatin1(ByteString& s) {
  if (s.empty()) return kOk;
  size_t n = static_cast<size_t>(s.length());
  // Decoding is lenient, so a cut-short sequence becomes U+FFFD and then '?'. The result is
  // compacted inside the same block, where out never passes i / 2.
  WorkBlock work(2 * n);
  if (!work.get()) return kErrOutOfMemory;
  long got = DecodeUtf8(s.bytes(), n, work.get(), false);
  if (got < 0) return kErrTextConversion;
  uint8_t* w = work.get();
  size_t out = 0;
  for (long i = 0; i < got; i += 2) {
    uint32_t unit = w[i] | (w[i + 1] << 8);
    // A high surrogate here always has its low half next, because DecodeUtf8 writes the two
    // together.
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      i += 2;  // a pair is one character, and one "?"
      unit = '?';
    } else if (unit > 0xFF) {
      unit = '?';
    }
    w[out++] = static_cast<uint8_t>(unit);
  }
  return s.Set(w, static_cast<int>(out));
}

int SwapThenUtf8ToUtf16(ByteString& s) {
  // Converts first and swaps after, so a success leaves big-endian UTF-16 in s, and a failure
  // leaves the UTF-8 unswapped.
  int rc = Utf8ToUtf16(s);
  if (rc == kOk) s.SwapBytePairs();
  return rc;
}

// ---- Hexadecimal ----

bool IsHexDigit(int c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int HexDigitValue(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Two digits, high one first: "4f" gives 4 * 16 + 15 = 79. Returns -1 if either digit is not hex.
int HexPairToByte(const char* pair) {
  int hi = HexDigitValue(static_cast<unsigned char>(pair[0]));
  if (hi < 0) return -1;
  int lo = HexDigitValue(static_cast<unsigned char>(pair[1]));
  if (lo < 0) return -1;
  return hi * 16 + lo;
}

template <int N>
int AppendHexLower(InlineString<N>& s, const void* bytes, int n) {
  if (n <= 0) return kOk;
  int old = s.length();
  // Each byte takes two characters; the 64-bit sum keeps the size test itself from overflowing.
  // Bytes 0A FF 10 append "0aff10".
  if (static_cast<int64_t>(old) + 2 * static_cast<int64_t>(n) >= INT32_MAX) return kErrOutOfMemory;
  int rc = s.Resize(old + 2 * n);
  if (rc != kOk) return rc;
  const auto* b = static_cast<const uint8_t*>(bytes);
  char* out = s.data() + old;
  for (int i = 0; i < n; ++i) {
    out[2 * i] = kHexLower[b[i] >> 4];
    out[2 * i + 1] = kHexLower[b[i] & 15];
  }
  return kOk;
}
template int AppendHexLower(InlineString<99>&, const void*, int);
template int AppendHexLower(InlineString<20>&, const void*, int);

bool EqualsNoCase(std::string_view a, std::string_view b) {
  // Case is folded for ASCII only, and the lengths must match first, so "ABC" against "abcd" is
  // false.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const int x = ToLowerAscii(static_cast<unsigned char>(a[i]));
    if (x != ToLowerAscii(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

int AppendFromHex(ByteString& s, const char* text) {
  if (!text) return kOk;
  size_t n = std::strlen(text);
  // Every character is checked before s grows, so an odd length or a bad digit leaves s as it was.
  if (n % 2 != 0) return kErrTextConversion;
  for (size_t i = 0; i < n; ++i) {
    if (!IsHexDigit(static_cast<unsigned char>(text[i]))) return kErrTextConversion;
  }
  if (n / 2 >= static_cast<size_t>(INT32_MAX - s.length())) return kErrOutOfMemory;
  int old = s.length();
  int rc = s.Resize(old + static_cast<int>(n / 2));
  if (rc != kOk) return rc;
  uint8_t* out = s.bytes() + old;
  for (size_t i = 0; i < n; i += 2) out[i / 2] = static_cast<uint8_t>(HexPairToByte(text + i));
  return kOk;
}

// Reads hex digits from the start up to the first other character, with no sign: "1aF" gives 431.
// Beyond eight digits only the low 32 bits stay, as unsigned arithmetic wraps.
uint32_t HexToUInt(const char* text) {
  uint32_t v = 0;
  if (!text) return 0;
  for (int d; (d = HexDigitValue(static_cast<unsigned char>(*text))) >= 0; ++text) {
    v = v * 16 + static_cast<uint32_t>(d);
  }
  return v;
}

int64_t ParseSignedHex(const char* text) {
  if (!text) return 0;
  bool negative = false;
  // Takes one optional sign. The magnitude wraps modulo 2^64 and is negated unsigned, so "-10"
  // gives -16.
  if (*text == '+' || *text == '-') negative = *text++ == '-';
  uint64_t v = 0;
  for (int d; (d = HexDigitValue(static_cast<unsigned char>(*text))) >= 0; ++text) {
    v = v * 16 + static_cast<uint64_t>(d);
  }
  return static_cast<int64_t>(negative ? 0 - v : v);
}

int32_t ParseHex(const char* text) {
  // Keeps the low 32 bits of the signed result, so "FFFFFFFF" and "-1" both give -1.
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(ParseSignedHex(text))));
}

// ---- Base64 ----

bool IsBase64Char(int c) { return Base64Value(c, false) >= 0; }

bool IsBase64Space(int c) { return IsPemWhitespace(c); }

template <int N>
int Base64Encode(InlineString<N>& s, const void* bytes, int n, bool line_breaks, int line_length,
                 bool url_safe) {
  if (n < 0) return kErrInvalidValue;
  // A zero line_length with line breaks fails. Any length that is not a positive multiple of 4
  // falls back to 48 bytes a line, while 76 gives 57. line_bytes is thus always a multiple of 3,
  // and the i % line_bytes test below meets it exactly.
  if (line_breaks && line_length == 0) return kErrInvalidValue;
  if (n == 0) return kOk;
  int line_bytes =
      (line_length > 0 && line_length % 4 == 0) ? line_length / 4 * 3 : kBase64DefaultLineBytes;
  int64_t groups = (static_cast<int64_t>(n) + 2) / 3;
  int64_t size = groups * 4;
  // A CR LF goes before each line after the first: n = 100 at 48 bytes a line reserves 34 * 4 + 2
  // * 2 = 140 characters.
  if (line_breaks) size += (static_cast<int64_t>(n) - 1) / line_bytes * 2;
  if (static_cast<int64_t>(s.length()) + size >= INT32_MAX) return kErrOutOfMemory;
  int old = s.length();
  int rc = s.Resize(old + static_cast<int>(size));
  if (rc != kOk) return rc;
  const char* alphabet = url_safe ? kBase64Url : kBase64Std;
  const auto* b = static_cast<const uint8_t*>(bytes);
  char* out = s.data() + old;
  for (int i = 0; i < n; i += 3) {
    if (line_breaks && i > 0 && i % line_bytes == 0) {
      *out++ = '\r';
      *out++ = '\n';
    }
    int left = n - i;
    // Bytes past the end are taken as zero. Their sextets become '=' in the standard alphabet and
    // are left out in the URL-safe one.
    uint32_t v = static_cast<uint32_t>(b[i]) << 16;
    if (left > 1) v |= static_cast<uint32_t>(b[i + 1]) << 8;
    if (left > 2) v |= b[i + 2];
    *out++ = alphabet[v >> 18];
    *out++ = alphabet[(v >> 12) & 63];
    if (left > 1) {
      *out++ = alphabet[(v >> 6) & 63];
    } else if (!url_safe) {
      *out++ = '=';
    }
    if (left > 2) {
      *out++ = alphabet[v & 63];
    } else if (!url_safe) {
      *out++ = '=';
    }
  }
  // URL-safe output has no padding, so it may be shorter than reserved.
  return s.Resize(static_cast<int>(out - s.data()));
}
template int Base64Encode(InlineString<99>&, const void*, int, bool, int, bool);
template int Base64Encode(InlineString<20>&, const void*, int, bool, int, bool);

// Decodes in place, since every 4 characters give at most 3 bytes and writing never catches
// reading. A strict failure returns -1 with the front of s already overwritten; otherwise the
// result is that of the final Resize.
int DecodeBase64(ByteString& s, bool url_safe, bool strict, bool skip_whitespace) {
  const uint8_t* in = s.bytes();
  int n = s.length();
  uint8_t* out = s.bytes();  // the output never overtakes the input
  int pos = 0;
  uint32_t acc = 0;
  int have = 0;  // characters in the current group
  int i = 0;
  const std::array<int8_t, 256>& values = url_safe ? kBase64UrlValues : kBase64StdValues;
  for (; i < n; ++i) {
    // Whole groups of four alphabet characters at once (the body of a line).
    while (have == 0 && i + 4 <= n) {
      // A negative value marks a byte outside the alphabet, and OR-ing the four finds any in one
      // test. Such a group is then taken character by character below.
      const int a = values[in[i]], b = values[in[i + 1]], c = values[in[i + 2]], d = values[in[i + 3]];
      if ((a | b | c | d) < 0) break;
      const uint32_t group = static_cast<uint32_t>(a << 18 | b << 12 | c << 6 | d);
      out[pos++] = static_cast<uint8_t>(group >> 16);
      out[pos++] = static_cast<uint8_t>(group >> 8);
      out[pos++] = static_cast<uint8_t>(group);
      i += 4;
    }
    if (i >= n) break;
    int c = in[i];
    // '=' ends the data; what follows is checked only in strict mode.
    if (c == '=') break;
    // With skip_whitespace, whitespace is skipped even in strict mode; other bytes outside the
    // alphabet are skipped only when not strict.
    if (skip_whitespace && IsPemWhitespace(c)) continue;
    int v = Base64Value(c, url_safe);
    if (v < 0) {
      if (strict) return -1;
      continue;
    }
    acc = (acc << 6) | static_cast<uint32_t>(v);
    if (++have == 4) {
      out[pos++] = static_cast<uint8_t>(acc >> 16);
      out[pos++] = static_cast<uint8_t>(acc >> 8);
      out[pos++] = static_cast<uint8_t>(acc);
      acc = 0;
      have = 0;
    }
  }
  // i < n only when the loop stopped at '='.
  bool padded = i < n;
  if (strict) {
    if (have == 1) return -1;
    int pads = 0;
    for (; i < n; ++i) {
      int c = in[i];
      if (c == '=') {
        ++pads;
      } else if (!(skip_whitespace && IsPemWhitespace(c))) {
        return -1;
      }
    }
    // Padding must fill the last group, so 2 characters want 2 '=' and 3 want 1. URL-safe input
    // may also carry no padding at all.
    int want = have == 0 ? 0 : 4 - have;
    bool padding_optional = url_safe && pads == 0;
    if (pads != want && !padding_optional) return -1;
  }
  // Leftover bits: 3 characters hold 18 bits, so "TWE=" leaves acc = 79236 and yields 79236 >> 10
  // = 0x4D and (79236 >> 2) & 0xFF = 0x61. Two characters give one byte, and one character gives a
  // byte only when '=' followed it.
  if (have == 1 && padded) {
    out[pos++] = static_cast<uint8_t>(acc << 2);
  } else if (have == 2) {
    out[pos++] = static_cast<uint8_t>(acc >> 4);
  } else if (have == 3) {
    out[pos++] = static_cast<uint8_t>(acc >> 10);
    out[pos++] = static_cast<uint8_t>(acc >> 2);
  }
  return s.Resize(pos);
}

// Returns 1 for whole Base64 lines. Whitespace may come only at line ends, there are at most two
// '=' with only whitespace after them, and the count, padding included, is a positive multiple of
// 4. "QUJD\r\nREVG" passes, but "QUJ D" fails because its space falls inside a line.
int LooksLikeBase64(const char* text, int n) {
  if (!text) return 0;
  size_t len = n < 0 ? std::strlen(text) : static_cast<size_t>(n);
  size_t i = 0;
  while (i < len && IsPemWhitespace(static_cast<unsigned char>(text[i]))) ++i;
  size_t count = 0;
  while (i < len) {
    int c = static_cast<unsigned char>(text[i]);
    if (Base64Value(c, false) >= 0) {
      ++count;
      ++i;
    } else if (IsPemWhitespace(c)) {
      bool line_break = false;
      size_t j = i;
      for (; j < len && IsPemWhitespace(static_cast<unsigned char>(text[j])); ++j) {
        if (text[j] == '\r' || text[j] == '\n') line_break = true;
      }
      if (j < len && !line_break) return 0;
      i = j;
    } else if (c == '=') {
      int pads = 0;
      while (i < len && text[i] == '=') {
        ++pads;
        ++i;
      }
      if (pads > 2) return 0;
      while (i < len && IsPemWhitespace(static_cast<unsigned char>(text[i]))) ++i;
      if (i < len) return 0;
      count += static_cast<size_t>(pads);
    } else {
      return 0;
    }
  }
  return count > 0 && count % 4 == 0 ? 1 : 0;
}

// True for a SEQUENCE tag whose length fills exactly the rest: 30 82 01 0A needs n = 4 + 266 =
// 270. Long-form lengths of 1 to 4 bytes are read, and 0x80 alone fails.
bool IsDerSequence(const void* data, int n) {
  const auto* b = static_cast<const uint8_t*>(data);
  if (b == nullptr || n < 2 || b[0] != 0x30) return false;
  uint64_t length = b[1];
  int header = 2;
  if (length & 0x80) {
    const int count = static_cast<int>(length & 0x7F);
    if (count == 0 || count > 4 || n < 2 + count) return false;
    length = 0;
    for (int i = 0; i < count; ++i) length = (length << 8) | b[2 + i];
    header += count;
  }
  return length == static_cast<uint64_t>(n - header);
}

int SetPemBody(ByteString& s, const char* marker, const void* data, int n) {
  // Null or empty data leaves s empty.
  if (!data || n <= 0) {
    s.Reset();
    return kOk;
  }
  const auto* b = static_cast<const uint8_t*>(data);
  bool binary = IsDerSequence(data, n);
  // DER data, or data with any byte of 0x80 or above, is kept as binary and not decoded.
  for (int i = 0; i < n && !binary; ++i) binary = b[i] >= 0x80;
  int rc = s.Set(data, n);
  if (rc != kOk || binary) return rc;
  // With no marker, or with one that is not found, the whole text is decoded.
  if (marker && *marker) {
    int at = s.Find(marker, 0);
    if (at >= 0) {
      int end = at + static_cast<int>(std::strlen(marker));
      int len = s.length();
      const char* p = s.data();
      // Moves end past the rest of the marker's line, which ends at an LF, at a CR not followed by
      // an LF, or at the text's end. For CR LF the loop steps over the CR and stops at the LF.
      while (end < len && p[end] != '\n' &&
             !(p[end] == '\r' && (end + 1 >= len || p[end + 1] != '\n'))) {
        ++end;
      }
      if (end < len) ++end;  // the line end itself
      s.EraseFront(end);
      // Cuts at the first "---", where the closing marker line starts.
      int dashes = s.Find("---", 0);
      if (dashes >= 0) {
        rc = s.Resize(dashes);
        if (rc != kOk) return rc;
      }
    }
  }
  // Decodes leniently in the standard alphabet, skipping whitespace, so the body's line breaks and
  // stray bytes drop out.
  DecodeBase64(s, false, false, true);
  return kOk;
}

// ---- Percent-encoding ----

int PercentEncode(ByteString& s, const char* text, const PercentTable& table) {
  if (!text) return kOk;
  for (const auto* p = reinterpret_cast<const uint8_t*>(text); *p; ++p) {
    int c = *p;
    int rc;
    // Only bit 0 of a flag is read. Every byte not kept, high ones included, becomes %XX in upper
    // case: space gives "%20" and 0xE9 gives "%E9".
    if (c >= 32 && c < 128 && (table.flags[c - 32] & 1)) {
      rc = s.AppendByte(static_cast<uint8_t>(c));
    } else {
      char esc[3] = {'%', kHexUpper[c >> 4], kHexUpper[c & 15]};
      rc = s.Append(esc, 3);
    }
    if (rc != kOk) return rc;
  }
  return kOk;
}

int UrlEncodeUnreserved(ByteString& s, const char* text) {
  return PercentEncode(s, text, kUnreservedTable);
}

// ---- Japanese conversions ----

int ShiftJisToJis(ByteString& s, const char* text) {
  if (!text) return kOk;
  const auto* p = reinterpret_cast<const uint8_t*>(text);
  // Tracks the current mode, so an escape is written only when the mode changes.
  bool double_byte = false;
  int rc = kOk;
  auto put_pair = [&](int j1, int j2) {
    if (!double_byte) {
      rc = s.Append(kEscDoubleByte, 3);
      // A failed append leaves its code in rc, and the main loop stops at its next test.
      if (rc != kOk) return;
      double_byte = true;
    }
    uint8_t pair[2] = {static_cast<uint8_t>(j1), static_cast<uint8_t>(j2)};
    rc = s.Append(pair, 2);
  };
  auto put_single = [&](uint8_t b) {
    if (double_byte) {
      rc = s.Append(kEscAscii, 3);
      if (rc != kOk) return;
      double_byte = false;
    }
    rc = s.AppendByte(b);
  };
  while (*p && rc == kOk) {
    int b = *p;
    bool lead = (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xEF);
    // A lead byte followed by the NUL fails the trail test and is copied alone, so the loop never
    // reads past the end.
    if (lead && p[1] >= 0x40 && p[1] <= 0xFC && p[1] != 0x7F) {
      int j1, j2;
      SjisToJisPair(b, p[1], &j1, &j2);
      put_pair(j1, j2);
      p += 2;
    } else if (b >= 0xA1 && b <= 0xDF) {
      int used = 1;
      int code = HalfWidthKanaToJis(p, &used);
      put_pair(code >> 8, code & 0xFF);
      p += used;
    } else {
      put_single(static_cast<uint8_t>(b));
      ++p;
    }
  }
  // The output always ends in single-byte mode.
  if (rc == kOk && double_byte) rc = s.Append(kEscAscii, 3);
  return rc;
}

int JisToShiftJis(ByteString& s, const char* text) {
  if (!text) return kOk;
  const auto* p = reinterpret_cast<const uint8_t*>(text);
  // The mode holds across characters until an escape or a line end changes it.
  enum { kSingle, kDouble, kKana } mode = kSingle;
  int rc = kOk;
  while (*p && rc == kOk) {
    int b = *p;
    if (b == 0x1B) {
      int next = p[1];
      if (next == '$') {
        mode = kDouble;
        // Escape sequences are dropped, not copied; when the text ends inside one, p stops on the
        // NUL instead of stepping over it.
        p += p[2] ? 3 : 2;
      } else if (next == 'K') {
        mode = kDouble;
        p += 2;
      } else if (next == '(') {
        // JIS X 0201 katakana comes in after ESC ( I.
        mode = p[2] == 'I' ? kKana : kSingle;
        p += p[2] ? 3 : 2;
      } else {
        mode = kSingle;
        p += next ? 2 : 1;
      }
      continue;
    }
    // A line end is copied and returns to single-byte mode.
    if (b == '\r' || b == '\n') {
      mode = kSingle;
      rc = s.AppendByte(static_cast<uint8_t>(b));
      ++p;
      continue;
    }
    // A pair needs both bytes in 0x21..0x7E; otherwise the byte is copied alone, even in
    // double-byte mode.
    if (mode == kDouble && b >= 0x21 && b <= 0x7E && p[1] >= 0x21 && p[1] <= 0x7E) {
      int s1, s2;
      JisToSjisPair(b, p[1], &s1, &s2);
      uint8_t pair[2] = {static_cast<uint8_t>(s1), static_cast<uint8_t>(s2)};
      rc = s.Append(pair, 2);
      p += 2;
      continue;
    }
    // 0x21..0x5F maps to 0xA1..0xDF, so 0x31 becomes 0xB1.
    if (mode == kKana && b >= 0x21 && b <= 0x5F) {
      rc = s.AppendByte(static_cast<uint8_t>(b + 0x80));
    } else {
      rc = s.AppendByte(static_cast<uint8_t>(b));
    }
    ++p;
  }
  return rc;
}

// ---- Document encoding marks ----

const char* DocumentEncodingName(int encoding) {
  if (encoding < 0 || encoding > kDocUtf32Be) return kDocumentEncodingNames[0];
  return kDocumentEncodingNames[encoding];
}

int DetectDocumentEncoding(const void* bytes, int n, int* mark_length) {
  const auto* b = static_cast<const uint8_t*>(bytes);
  int mark = 0;
  int encoding = kDocUtf8;
  // The length is checked first, so a short buffer never matches a longer mark.
  auto starts = [&](const char* m, int len) { return n >= len && std::memcmp(b, m, len) == 0; };
  if (!b || n <= 0) {
    encoding = kDocUtf8;
  } else if (starts("\xEF\xBB\xBF", 3)) {
    encoding = kDocUtf8;
    mark = 3;
  } else if (starts("\x00\x00\xFE\xFF", 4)) {
    encoding = kDocUtf32Be;
    mark = 4;
  } else if (starts("\xFE\xFF", 2)) {
    encoding = kDocUtf16Be;
    mark = 2;
  } else if (starts("\xFF\xFE\x00\x00", 4)) {
    encoding = kDocUtf32Le;
    mark = 4;
  } else if (starts("\xFF\xFE", 2)) {
    encoding = kDocUtf16Le;
    mark = 2;
  } else if (starts("<\x00?\x00", 4)) {
    encoding = kDocUtf16Le;
  } else if (starts("\x00<\x00?", 4)) {
    encoding = kDocUtf16Be;
  }
  if (mark_length) *mark_length = mark;
  return encoding;
}

// ---- Text tools ----

int TrimToString(ByteString& s, const char* text) {
  if (!text) {
    s.Reset();
    return kOk;
  }
  // Trims space, tab, CR and LF from both ends.
  const char* begin = text;
  while (*begin && IsPemWhitespace(static_cast<unsigned char>(*begin))) ++begin;
  const char* end = begin + std::strlen(begin);
  while (end > begin && IsPemWhitespace(static_cast<unsigned char>(end[-1]))) --end;
  return s.Set(begin, static_cast<int>(end - begin));
}

const char* StrChr(const char* text, int c) {
  if (!text) return nullptr;
  return std::strchr(text, c);
}

const char* StrStr(const char* haystack, const char* needle) {
  if (!haystack || !needle) return nullptr;
  return std::strstr(haystack, needle);
}

const char* StrIStr(const char* haystack, const char* needle) {
  // A null or empty haystack gives null even for an empty needle, and an empty needle matches a
  // non-empty haystack at its start.
  if (!haystack || !*haystack || !needle) return nullptr;
  if (!*needle) return haystack;
  for (const char* h = haystack; *h; ++h) {
    const char* a = h;
    const char* b = needle;
    while (*a && *b &&
           ToLowerAscii(static_cast<unsigned char>(*a)) ==
               ToLowerAscii(static_cast<unsigned char>(*b))) {
      ++a;
      ++b;
    }
    if (!*b) return h;
    // Reaching the haystack's end before the needle's means no later start can hold the needle
    // either.
    if (!*a) return nullptr;
  }
  return nullptr;
}

int StrNCmp(const char* a, const char* b, int n) {
  // n <= 0 returns 0 without reading either string.
  if (n <= 0) return 0;
  return std::strncmp(a, b, static_cast<size_t>(n));
}

int StrNICmp(const char* a, const char* b, int n) {
  // Stops early where both strings end. The result is the difference of the lowered bytes, so "ab"
  // against "aC" gives 'b' - 'c' = -1.
  for (int i = 0; i < n; ++i) {
    int ca = ToLowerAscii(static_cast<unsigned char>(a[i]));
    int cb = ToLowerAscii(static_cast<unsigned char>(b[i]));
    if (ca != cb) return ca - cb;
    if (ca == 0) return 0;
  }
  return 0;
}

char* SplitAtChar(char* text, int c) {
  if (!text) return nullptr;
  char* at = std::strchr(text, c);
  // c == 0 would find the terminator, so it is refused.
  if (!at || c == 0) return nullptr;
  *at = 0;
  return at + 1;
}

int FormatGuid(ByteString& s, const uint8_t guid[16]) {
  // The first three fields are read little-endian and the last eight bytes in order, so bytes 00
  // 11 22 33 start the string "33221100-".
  uint32_t d1 = guid[0] | (guid[1] << 8) | (guid[2] << 16) | (static_cast<uint32_t>(guid[3]) << 24);
  unsigned d2 = guid[4] | (guid[5] << 8);
  unsigned d3 = guid[6] | (guid[7] << 8);
  return s.Format("%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", d1, d2, d3, guid[8], guid[9],
                  guid[10], guid[11], guid[12], guid[13], guid[14], guid[15]);
}

bool HasNonAscii(const char* text) { return !IsAllAscii(text); }

bool IsAllAscii(const char* text) {
  // Null counts as all ASCII, so HasNonAscii(nullptr) is false.
  if (!text) return true;
  for (const auto* p = reinterpret_cast<const uint8_t*>(text); *p; ++p) {
    if (*p >= 0x80) return false;
  }
  return true;
}

}  // namespace tw
