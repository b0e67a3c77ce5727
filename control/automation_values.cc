/*
 * Converts values between this library's byte strings and OLE Automation types. Byte texts become
 * BSTRs and back through a Windows code page, signed 64-bit integers become VT_DECIMAL VARIANTs
 * and back, and byte buffers become one-dimensional SAFEARRAYs and back. The reading side unwraps
 * a VARIANT held by reference one level through Deref. It also accepts arrays of VARIANT whole
 * numbers, keeping each element's low byte through LowByte. Every function resets or initializes
 * its out value before doing any work.
 */
#include "control/automation_values.h"

#include <cstring>

#include "platform/codepage.h"
#include "platform/last_error.h"
#include "platform/safearray.h"

namespace tw {

namespace {

using win::VARIANT;

// The VARIANT a by-reference VARIANT points at.
const VARIANT& Deref(const VARIANT& v) {
  // Only one level is unwrapped, and a null pointer gives back the wrapper itself.
  if (v.vt == (win::VT_BYREF | win::VT_VARIANT) && v.pvarVal != nullptr) return *v.pvarVal;
  return v;
}

// VT_BOOL, the floating types and VT_DECIMAL are not whole-number types here, so LowByte refuses
// them.
bool IsWholeNumberType(win::VARTYPE vt) {
  switch (vt) {
    case win::VT_I1: case win::VT_UI1: case win::VT_I2: case win::VT_UI2: case win::VT_I4:
    case win::VT_UI4: case win::VT_I8: case win::VT_UI8: case win::VT_INT: case win::VT_UINT:
      return true;
    default:
      return false;
  }
}

// The low byte of a whole-number element.
bool LowByte(const VARIANT& element, uint8_t* out) {
  const VARIANT& v = Deref(element);
  bool by_ref = (v.vt & win::VT_BYREF) != 0;
  win::VARTYPE type = v.vt & ~win::VT_BYREF;
  // No range check is made: an element of 300 (0x12C) yields 44 (0x2C), and -1 yields 255.
  if (!IsWholeNumberType(type)) return false;
  if (by_ref && v.byref == nullptr) return false;
  // Every whole-number member starts at the same address; little-endian: the first byte is low.
  *out = by_ref ? *static_cast<const uint8_t*>(v.byref) : v.bVal;
  return true;
}

}  // namespace

win::HRESULT BstrFromBytes(const void* bytes, int n, int code_page, win::BSTR* out) {
  *out = nullptr;
  const char* text = static_cast<const char*>(bytes);
  // A negative n asks for the length up to the terminating zero; a null pointer or a zero length
  // gives an empty, non-null BSTR.
  if (text != nullptr && n < 0) n = static_cast<int>(std::strlen(text));
  if (text == nullptr || n <= 0) {
    *out = win::SysAllocStringLen(u"", 0);
    return *out != nullptr ? win::S_OK : win::E_OUTOFMEMORY;
  }
  const unsigned cp = static_cast<unsigned>(code_page);
  // One pass in the common case: no code page gives more UTF-16 units than it has bytes, so a
  // string of n characters holds the result (event texts can be whole received pieces).
  win::BSTR s = win::SysAllocStringForWrite(static_cast<win::UINT>(n));
  if (s == nullptr) return win::E_OUTOFMEMORY;
  // With a UTF-8 code page, "héllo" is 6 bytes but 5 UTF-16 units, so the 6-unit string is cut to
  // 5 below; a result equal to n needs no cut.
  int wide = win::MultiByteToWideChar(cp, 0, text, n, s, n);
  if (wide > 0 && wide < n) {
    std::memset(s + wide, 0, (static_cast<size_t>(n) - static_cast<size_t>(wide)) * sizeof(char16_t));
    win::SysReAllocStringLen(&s, s, static_cast<win::UINT>(wide));  // cut in place
  } else if (wide <= 0) {
    win::SysFreeString(s);
    // Any failure other than a too-small buffer is returned at once, as an HRESULT built the way
    // HRESULT_FROM_WIN32 builds one; only a too-small buffer goes on to measure and convert again
    // at the exact size.
    if (win::GetLastError() != win::ERROR_INSUFFICIENT_BUFFER) {
      return win::HResultOf(0x80070000u | (win::GetLastError() & 0xFFFF));
    }
    wide = win::MultiByteToWideChar(cp, 0, text, n, nullptr, 0);
    if (wide <= 0) return win::HResultOf(0x80070000u | (win::GetLastError() & 0xFFFF));
    s = win::SysAllocStringLen(nullptr, static_cast<win::UINT>(wide));
    if (s == nullptr) return win::E_OUTOFMEMORY;
    win::MultiByteToWideChar(cp, 0, text, n, s, wide);
  }
  *out = s;
  return win::S_OK;
}

int BytesFromBstr(win::BSTR text, int code_page, bool exact, ByteString& out) {
  out.Reset();
  // A null BSTR counts as empty text and succeeds.
  if (text == nullptr) return 0;
  int length = static_cast<int>(win::SysStringLen(text));
  // exact keeps every unit SysStringLen counts, embedded zeros included; otherwise the text stops
  // at its first zero, so "ab\0c" gives 4 or 2 units.
  if (!exact) {
    int k = 0;
    while (k < length && text[k] != 0) ++k;
    length = k;
  }
  if (length == 0) return 0;
  unsigned cp = static_cast<unsigned>(code_page);
  int n = win::WideCharToMultiByte(cp, 0, text, length, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return 0;  // nothing representable: an empty text
  if (out.Resize(n) != 0) return kErrOutOfMemory;
  win::WideCharToMultiByte(cp, 0, text, length, out.data(), n, nullptr,
                           nullptr);
  return 0;
}

void DecimalFromInt64(int64_t value, VARIANT* out) {
  win::VariantInit(out);
  out->vt = win::VT_DECIMAL;
  // A DECIMAL is the 96-bit Hi32:Lo64 divided by ten to the scale, with the sign kept apart; scale
  // 0 and Hi32 0 make it exactly Lo64. Example: -5 gives the negative sign and Lo64 5, and
  // INT64_MIN gives Lo64 2^63.
  out->decVal.scale = 0;
  out->decVal.Hi32 = 0;
  out->decVal.sign = value < 0 ? win::DECIMAL_NEG : 0;
  // The magnitude of INT64_MIN does not fit int64_t; computed unsigned.
  out->decVal.Lo64 = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
}

win::HRESULT Int64FromVariant(const VARIANT& value, int64_t* out) {
  *out = 0;
  win::Variant copy;
  // Converting a copy in place leaves the caller's VARIANT as given.
  win::HRESULT hr = win::VariantCopy(&copy, &value);
  if (hr != win::S_OK) return hr;
  // Any value VariantChangeType can turn into a DECIMAL is accepted, such as a text "42" or a
  // double.
  hr = win::VariantChangeType(&copy, &copy, 0, win::VT_DECIMAL);
  if (hr != win::S_OK) return hr;
  const win::DECIMAL& d = copy.decVal;
  if (d.scale != 0 || d.Hi32 != 0) return win::DISP_E_OVERFLOW;  // a fraction rounds away below
  bool negative = (d.sign & win::DECIMAL_NEG) != 0;
  // Positive values may reach INT64_MAX and negative ones go one further, to 2^63, whose negation
  // below wraps to INT64_MIN.
  if (!negative && d.Lo64 > static_cast<uint64_t>(INT64_MAX)) return win::DISP_E_OVERFLOW;
  if (negative && d.Lo64 > static_cast<uint64_t>(INT64_MAX) + 1) return win::DISP_E_OVERFLOW;
  *out = negative ? static_cast<int64_t>(0 - d.Lo64) : static_cast<int64_t>(d.Lo64);
  return win::S_OK;
}

win::HRESULT ByteArrayFromBytes(const void* bytes, int n, VARIANT* out) {
  win::VariantInit(out);
  // Empty input leaves out as VT_EMPTY and reports success rather than making an empty array.
  if (bytes == nullptr || n <= 0) return win::S_OK;
  win::SAFEARRAY* array = win::SafeArrayCreateVector(win::VT_UI1, 0, static_cast<win::ULONG>(n));
  if (array == nullptr) return win::E_OUTOFMEMORY;
  void* data = nullptr;
  // The new array is destroyed when it cannot be locked, so nothing is left allocated.
  if (win::SafeArrayAccessData(array, &data) != win::S_OK) {
    win::SafeArrayDestroy(array);
    return win::E_OUTOFMEMORY;
  }
  std::memcpy(data, bytes, static_cast<size_t>(n));
  win::SafeArrayUnaccessData(array);
  // vt is set only after the data is in place, so out stays VT_EMPTY on every failure.
  out->vt = win::VT_ARRAY | win::VT_UI1;
  out->parray = array;
  return win::S_OK;
}

int BytesFromByteArray(const VARIANT& value, ByteString& out) {
  out.Reset();
  const VARIANT& v = Deref(value);
  // Only arrays are read, by value or by reference; a single VT_UI1 is refused.
  if ((v.vt & win::VT_ARRAY) == 0) return kByteArrayRefused;
  win::SAFEARRAY* array = (v.vt & win::VT_BYREF) != 0
                              ? (v.pparray != nullptr ? *v.pparray : nullptr)
                              : v.parray;
  if (array == nullptr || win::SafeArrayGetDim(array) != 1) return kByteArrayRefused;
  win::VARTYPE element = v.vt & win::VT_TYPEMASK;
  win::LONG lower = 0;
  win::LONG upper = -1;
  // If either bound query fails, the defaults 0 and -1 give a count of 0 and an empty result.
  win::SafeArrayGetLBound(array, 1, &lower);
  win::SafeArrayGetUBound(array, 1, &upper);
  // Computed in 64 bits so that upper - lower + 1 cannot overflow; bounds -2 to 2 give 5.
  int64_t count = static_cast<int64_t>(upper) - lower + 1;
  if (count <= 0) return 0;
  if (count > INT32_MAX) return kErrOutOfMemory;

  // Signed and unsigned byte arrays are copied whole under one lock.
  if (element == win::VT_UI1 || element == win::VT_I1) {
    void* data = nullptr;
    if (win::SafeArrayAccessData(array, &data) != win::S_OK) return kByteArrayRefused;
    int rc = out.Append(data, static_cast<int>(count)) == 0 ? 0 : kErrOutOfMemory;
    win::SafeArrayUnaccessData(array);
    return rc;
  }
  // Any other element type, such as VT_BSTR, is refused.
  if (element != win::VT_VARIANT) return kByteArrayRefused;
  if (out.Resize(static_cast<int>(count)) != 0) return kErrOutOfMemory;
  uint8_t* bytes = reinterpret_cast<uint8_t*>(out.data());
  for (int64_t k = 0; k < count; ++k) {
    win::LONG index = static_cast<win::LONG>(lower + k);
    win::Variant item;
    // One bad element discards the whole result, so out is never partly filled.
    if (win::SafeArrayGetElement(array, &index, &item) != win::S_OK || !LowByte(item, &bytes[k])) {
      out.Reset();
      return kByteArrayRefused;
    }
  }
  return 0;
}

}  // namespace tw
