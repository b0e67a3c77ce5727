/*
 * Turns text and Automation values into printable strings for the host. It converts between UTF-8
 * and UTF-16, lower-cases ASCII, and prints HRESULTs as hex. FormatVariant works by type: a
 * by-reference value is read through a shallow copy and formatted again, byte arrays show their
 * length and a hex preview, DECIMALs are written out digit by digit, and other types fall back to
 * the system's conversion to BSTR. QuoteForEvent and QuoteForLine both use Escaped and
 * Utf8SequenceAt, so they escape the same bytes. Widen fails on bytes that are not UTF-8, while
 * Narrow returns an empty string instead of failing.
 */
#include "examples/value_text.h"

#include <cstdio>

#include "platform/automation.h"
#include "platform/bstr.h"
#include "platform/codepage.h"
#include "platform/safearray.h"

namespace cobalin_host {

namespace {

using win::BSTR;
using win::FAILED;
using win::HRESULT;
using win::SUCCEEDED;
using win::VARIANT;

// Bytes of a byte array shown after its length.
constexpr size_t kHexPreviewBytes = 32;
// Event texts longer than this are cut, so a large Log message stays one readable line.
constexpr size_t kEventTextLimit = 400;

// The magnitude and scale of a DECIMAL in decimal digits, with its sign.
std::string FormatDecimal(const win::DECIMAL& d) {
  // 96-bit magnitude as three 32-bit words, most significant first, divided by ten repeatedly.
  uint32_t words[3] = {d.Hi32, static_cast<uint32_t>(d.Lo64 >> 32),
                       static_cast<uint32_t>(d.Lo64)};
  std::string digits;
  // This is long division. Each pass divides the 96-bit number by ten, carrying each word's
  // remainder into the next word, and the last remainder is the lowest digit, which goes in front.
  // For 1234, the passes yield 4, 3, 2 and 1, giving "1234".
  while (words[0] != 0 || words[1] != 0 || words[2] != 0) {
    uint64_t rest = 0;
    for (uint32_t& w : words) {
      uint64_t cur = (rest << 32) | w;
      w = static_cast<uint32_t>(cur / 10);
      rest = cur % 10;
    }
    digits.insert(digits.begin(), static_cast<char>('0' + rest));
  }
  if (digits.empty()) digits = "0";
  const size_t scale = d.scale;
  if (scale > 0) {
    // With digits "5" and scale 3, three zeros are added to make "0005", and the point goes at 4 -
    // 3 = 1, giving "0.005".
    if (digits.size() <= scale) digits.insert(0, scale - digits.size() + 1, '0');
    digits.insert(digits.size() - scale, ".");
  }
  // A zero with the sign bit set, such as "0.00", prints without a minus.
  const bool zero = digits.find_first_not_of("0.") == std::string::npos;
  return ((d.sign & win::DECIMAL_NEG) != 0 && !zero ? "-" : "") + digits;
}

std::string FormatByteArray(win::SAFEARRAY* array) {
  if (array == nullptr) return "<0 bytes>";
  // If both bound calls fail, these defaults give a count of zero.
  win::LONG lower = 0, upper = -1;
  win::SafeArrayGetLBound(array, 1, &lower);
  win::SafeArrayGetUBound(array, 1, &upper);
  const size_t count = upper >= lower ? static_cast<size_t>(upper - lower) + 1 : 0;
  std::string out = "<" + std::to_string(count) + " bytes>";
  void* data = nullptr;
  // For an empty array, or when the data can't be accessed, only the length text is returned.
  if (count == 0 || FAILED(win::SafeArrayAccessData(array, &data))) return out;
  const auto* bytes = static_cast<const unsigned char*>(data);
  out += ' ';
  for (size_t i = 0; i < count && i < kHexPreviewBytes; ++i) {
    char buf[4];
    std::snprintf(buf, sizeof buf, "%02x", bytes[i]);
    out += buf;
  }
  // A 40-byte array shows 64 hex digits for its first 32 bytes, then "...".
  if (count > kHexPreviewBytes) out += "...";
  win::SafeArrayUnaccessData(array);
  return out;
}

// The length of the UTF-8 sequence that starts at s[i]; 0 when the bytes there are no UTF-8.
size_t Utf8SequenceAt(std::string_view s, size_t i) {
  const auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = at(i);
  if (c < 0x80) return 1;
  // Continuation bytes, 0xC0, 0xC1 and 0xF5 and above cannot start a sequence. A sequence cut off
  // by the end of the string also gives 0.
  const size_t n = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((at(i + k) & 0xC0) != 0x80) return 0;
  }
  // A second byte below 0xA0 after 0xE0, or below 0x90 after 0xF0, marks an overlong form. Above
  // 0x9F after 0xED it marks a surrogate, and above 0x8F after 0xF4 it is past U+10FFFF. For
  // example, ED A0 80 gives 0.
  const unsigned char d = at(i + 1);  // overlong forms, surrogates, beyond U+10FFFF
  if ((c == 0xE0 && d < 0xA0) || (c == 0xED && d > 0x9F) || (c == 0xF0 && d < 0x90) ||
      (c == 0xF4 && d > 0x8F)) {
    return 0;
  }
  return n;
}

// C escapes for quotes, backslashes and control characters, \xHH for bytes that are no UTF-8.
std::string Escaped(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    const size_t n = Utf8SequenceAt(text, i);
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // Valid multi-byte sequences are copied unchanged, so only single bytes are checked for
    // escaping.
    if (n > 1) {
      out.append(text.substr(i, n));
      i += n;
      continue;
    }
    ++i;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // An invalid byte is escaped on its own, so a lone 0xFF becomes \xff.
        if (n == 0 || c < ' ' || c == 0x7F) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

}  // namespace

std::optional<std::u16string> Widen(std::string_view utf8) {
  // Empty input returns early, because the converter's 0 would otherwise be read as a failure.
  if (utf8.empty()) return std::u16string();
  // Strict: bytes that are no UTF-8 would become U+FFFD, and a file name another file's.
  const int n = win::MultiByteToWideChar(win::CP_UTF8, win::MB_ERR_INVALID_CHARS, utf8.data(),
                                         static_cast<int>(utf8.size()), nullptr, 0);
  if (n <= 0) return std::nullopt;
  std::u16string out(static_cast<size_t>(n), u'\0');
  if (win::MultiByteToWideChar(win::CP_UTF8, win::MB_ERR_INVALID_CHARS, utf8.data(),
                               static_cast<int>(utf8.size()), out.data(), n) != n) {
    return std::nullopt;
  }
  return out;
}

std::string Narrow(std::u16string_view text) {
  if (text.empty()) return {};
  int n = win::WideCharToMultiByte(win::CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                   nullptr, 0, nullptr, nullptr);
  // When the size query returns 0 or less, the result is an empty string.
  std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) {
    win::WideCharToMultiByte(win::CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                             out.data(), n, nullptr, nullptr);
  }
  return out;
}

std::string Narrow(BSTR text) {
  return Narrow(std::u16string_view(text == nullptr ? u"" : text, win::SysStringLen(text)));
}

std::string HexHresult(HRESULT hr) {
  char buf[16];
  // The cast to unsigned makes a failure code print as eight hex digits starting with 8, not as a
  // negative number.
  std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(hr));
  return buf;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Only ASCII letters change, so the bytes of UTF-8 sequences stay intact.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string QuoteForEvent(std::string text) {
  bool cut = false;
  // The cut counts bytes and may split a UTF-8 sequence. Escaped then writes the broken tail as
  // \xHH.
  if (text.size() > kEventTextLimit) {
    text.resize(kEventTextLimit);
    cut = true;
  }
  // Empty text is always quoted, so it prints as "". Cut text is always quoted too, so its "..."
  // sits inside the quotes.
  bool plain = !text.empty() && !cut;
  for (unsigned char c : text) {
    // Spaces, control bytes, quotes, backslashes and '=' force quoting, but bytes of 0x80 and
    // above do not.
    if (c <= ' ' || c == '"' || c == '\\' || c == '=' || c == 0x7F) plain = false;
  }
  if (plain) return text;
  return "\"" + Escaped(text) + (cut ? "...\"" : "\"");
}

std::string QuoteForLine(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const size_t n = Utf8SequenceAt(text, i);
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // Quoting happens only for invalid UTF-8 or a control byte. A text such as a b"c stays
    // unquoted.
    if (n == 0 || c < ' ' || c == 0x7F) return "\"" + Escaped(text) + "\"";
    i += n;
  }
  return std::string(text);
}

std::string FormatVariant(const VARIANT& v) {
  if ((v.vt & win::VT_BYREF) != 0) {
    // A null reference prints as empty, the same as VT_EMPTY.
    if (v.byref == nullptr) return "";
    const win::VARTYPE base = v.vt & ~win::VT_BYREF;
    if (base == win::VT_VARIANT) return FormatVariant(*v.pvarVal);
    // A shallow copy of the referenced value: read only, never cleared.
    VARIANT value{};
    value.vt = base;
    if ((base & win::VT_ARRAY) != 0) {
      value.parray = *v.pparray;
    } else {
      switch (base) {
        case win::VT_BSTR: value.bstrVal = *v.pbstrVal; break;
        case win::VT_I1: case win::VT_UI1: value.bVal = *v.pbVal; break;
        case win::VT_I2: case win::VT_UI2: case win::VT_BOOL: value.iVal = *v.piVal; break;
        case win::VT_I4: case win::VT_UI4: case win::VT_INT: case win::VT_UINT: case win::VT_ERROR:
          value.lVal = *v.plVal;
          break;
        case win::VT_R4: value.fltVal = *v.pfltVal; break;
        case win::VT_R8: case win::VT_DATE: value.dblVal = *v.pdblVal; break;
        case win::VT_I8: case win::VT_UI8: case win::VT_CY: value.llVal = *v.pllVal; break;
        case win::VT_DECIMAL: value.decVal = *v.pdecVal; break;
        // Referenced objects and any other unlisted types print as "(by reference)".
        default: return "(by reference)";
      }
    }
    return FormatVariant(value);
  }
  if ((v.vt & win::VT_ARRAY) != 0) {
    const win::VARTYPE element = v.vt & win::VT_TYPEMASK;
    // Only arrays of bytes get a preview.
    if (element == win::VT_UI1 || element == win::VT_I1) return FormatByteArray(v.parray);
    return "(array)";
  }
  switch (v.vt) {
    case win::VT_EMPTY: return "";
    case win::VT_NULL: return "Null";
    case win::VT_BSTR: return Narrow(v.bstrVal);
    case win::VT_BOOL: return v.boolVal != win::VARIANT_FALSE ? "True" : "False";
    case win::VT_I1: return std::to_string(static_cast<signed char>(v.cVal));
    case win::VT_UI1: return std::to_string(v.bVal);
    case win::VT_I2: return std::to_string(v.iVal);
    case win::VT_UI2: return std::to_string(v.uiVal);
    case win::VT_I4: case win::VT_INT: return std::to_string(v.lVal);
    case win::VT_UI4: case win::VT_UINT: return std::to_string(v.ulVal);
    case win::VT_I8: return std::to_string(v.llVal);
    case win::VT_UI8: return std::to_string(v.ullVal);
    case win::VT_DECIMAL: return FormatDecimal(v.decVal);
    case win::VT_ERROR: return "Error " + HexHresult(v.scode);
    case win::VT_DISPATCH: case win::VT_UNKNOWN: return "(object)";
    default: break;
  }
  win::Variant text;
  // Floats, doubles, dates and currency reach this point and take the system's BSTR form. The
  // Variant wrapper holds the converted string.
  if (SUCCEEDED(win::VariantChangeType(&text, &v, 0, win::VT_BSTR))) return Narrow(text.bstrVal);
  return "(type " + std::to_string(v.vt) + ")";
}

std::optional<int64_t> VariantInt64(const VARIANT& v) {
  win::Variant copy, number;
  // VariantCopyInd first follows a reference, so a VT_I4 held by reference converts. If the
  // conversion to VT_I8 fails, for example for the text "abc", the result is nullopt.
  if (FAILED(win::VariantCopyInd(&copy, &v))) return std::nullopt;
  if (FAILED(win::VariantChangeType(&number, &copy, 0, win::VT_I8))) return std::nullopt;
  return number.llVal;
}

}  // namespace cobalin_host
