// Texts and values of the sample host: UTF-8 and UTF-16 conversion, and the VARIANTs the control
// answers with as one line of text each.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/com_types.h"
#include "platform/variant.h"

namespace cobalin_host {

// UTF-16 of UTF-8 text; nothing for bytes that are not UTF-8.
std::optional<std::u16string> Widen(std::string_view utf8);
std::string Narrow(std::u16string_view text);
std::string Narrow(win::BSTR text);
std::string HexHresult(win::HRESULT hr);
std::string Lower(std::string_view s);
// A text for an event line: quoted with C escapes when it would not read back as one word.
std::string QuoteForEvent(std::string text);
// A text for an error line: as it is, or quoted and escaped as for an event when it holds a
// control character or bytes that are no UTF-8, so that the line stays one line.
std::string QuoteForLine(std::string_view text);
// The value a VARIANT holds (through one reference), as text.
std::string FormatVariant(const win::VARIANT& v);
// A number from a VARIANT (through references), for the progress bar.
std::optional<int64_t> VariantInt64(const win::VARIANT& v);

}  // namespace cobalin_host
