/*
 * Tokenizes XML, or lenient HTML-like markup, from a growing byte buffer with a state machine, and
 * reports each piece to a callbacks object while optionally building a DOM. Run dispatches on
 * state_ one step at a time, and the Step methods advance pos_ and pick the next state; within one
 * tag, Then chains the steps directly. Text runs go through FlushText into EmitCharacters or
 * EmitWhitespace. Start tags gather attributes, then CompleteStartTag pushes an OpenElement, and
 * EndTag and EndOneElement pop it and close its namespace scopes. DropConsumed trims bytes no
 * state still needs and shifts every offset by base_, and Flush drains the rest at end of input
 * and checks the final state. A failure is sticky: its code stays in failed_ and its text in
 * parse_error_.
 */
#include "formats/xml_parser.h"

#include <algorithm>
#include <new>
#include <climits>
#include <cstring>

#include "formats/xml_chars.h"
#include "foundation/text_conversion.h"
#include "platform/codepage.h"
#include "platform/heap.h"

namespace tw {

namespace {

using xml::kMaxCodePoint;
using xml::kReplacement;
using xml::EqualsText;
using xml::kXmlNamespace;
using xml::SameBytes;

constexpr char kTextOutOfMemory[] = "Out of memory.";
constexpr char kTextUnbalanced[] = "Unbalanced element tag.";
constexpr char kTextUnbalancedName[] = "Unbalanced element tag: ";
constexpr char kTextElementPrefix[] = "Unknown element prefix (can't find namespace).";
constexpr char kTextElementPrefixName[] = "Unknown element prefix (can't find namespace): ";
constexpr char kTextAttributePrefix[] = "Unknown attribute prefix (can't find namespace).";
constexpr char kTextAttributePrefixName[] = "Unknown attribute prefix (can't find namespace): ";
constexpr char kTextMarkup[] = "Invalid XML markup.";
constexpr char kTextLessThan[] = "Unescaped character < in the XML";
constexpr char kTextAmpersand[] = "Unescaped character & in the XML";
constexpr char kTextAttributeChar[] = "Invalid character %c used as the Attribute Name";
constexpr char kTextEndState[] = "Invalid end state for parser.";
constexpr char kTextUnbalancedDocument[] = "Document contains unbalanced elements.";
constexpr char kTextBadPath[] = "Invalid XPath.";
constexpr char kTextNoSuchChild[] = "No such child.";
constexpr char kTextTopElement[] = "Top element does not match start of path.";
constexpr char kTextNoDom[] = "DOM tree unavailable (set BuildDOM to TRUE and reparse).";
constexpr char kTextNoMarkup[] = "DOM tree unavailable: no XML markup was found in input text.";
constexpr char kTextManyRoots[] = "Invalid XML: the document has more than one root element.";
constexpr char kTextTextOutsideRoot[] =
    "Invalid XML: the document contains text outside the root element.";
constexpr char kTextNoSubtree[] = "Subtree not available unless KeepOriginalText is set.";
constexpr char kTextUtf16[] = "UTF-16 support not currently available.";
constexpr char kTextAttributeMissing[] = "Attribute does not exist.";
constexpr char kTextUnknown[] = "xmlpimpl: unknown error";
// Table limits are no memory shortage: the texts name the limit that was hit.
constexpr char kTextTooManyAttributes[] = "An XML element has too many attributes (more than 256).";
constexpr char kTextTooManyScopes[] =
    "Too many XML namespace declarations are in scope (more than 256).";
// Ties the limits written into the two texts above to the real table limits, so changing either
// limit without its text stops the build.
static_assert(PairTable256::kMaxPairs == 256 && XmlParser::kMaxScopes == 256);

struct CodeText {
  int code;
  const char* text;
};
// Default message for each error code, found by a linear search in XmlErrorText; a code not listed
// here gets kTextUnknown.
constexpr CodeText kErrorTexts[] = {
    {kErrOutOfMemory, kTextOutOfMemory},
    {kXmlErrAttributeMissing, kTextAttributeMissing},
    {kXmlErrUnbalancedTag, kTextUnbalanced},
    {kXmlErrElementPrefix, kTextElementPrefix},
    {kXmlErrAttributePrefix, kTextAttributePrefix},
    {kXmlErrMarkup, kTextMarkup},
    {kXmlErrEndState, kTextEndState},
    {kXmlErrUnbalancedDocument, kTextUnbalancedDocument},
    {kXmlErrBadPath, kTextBadPath},
    {kXmlErrNoSuchChild, kTextNoSuchChild},
    {kXmlErrTopElement, kTextTopElement},
    {kXmlErrNoDom, kTextNoDom},
    {kXmlErrManyRoots, kTextManyRoots},
    {kXmlErrTextOutsideRoot, kTextTextOutsideRoot},
    {kXmlErrNoSubtree, kTextNoSubtree},
    {kXmlErrUtf16Text, kTextUtf16},
};

// Tokenizer states.
enum State {
  kText = 0,
  kMarkupName = 1,
  kAfterLt = 2,
  kInTag = 3,
  kAttributeName = 4,
  kAfterAttributeName = 5,
  kAfterEquals = 6,
  kUnquoted = 7,
  kAfterTag = 8,
  kSingleQuoted = 9,
  kDoubleQuoted = 10,
  kEndTag = 11,
  // The four reference states share StepReference; value_state_ remembers which attribute-value
  // state resumes once a reference inside a value ends.
  kRefText = 13,
  kRefUnquoted = 14,
  kRefSingle = 15,
  kRefDouble = 16,
  kEndTagTail = 17,
  kCommentOpen = 18,
  kComment = 19,
  kCommentDash = 20,
  kCommentEnd = 21,
  kProcessing = 22,
  kBang = 23,
  kDeclaration = 24,
  kSection = 25,
  kSectionKeyword = 26,
  kDeclSingle = 27,
  kDeclDouble = 28,
  kDeclBracket = 29,
  kDoubleByteTrail = 30,
  kHtmlComment = 31,
};


// The XML 1.0 character range: tab, LF and CR below 0x20, then 0x20–0xD7FF, 0xE000–0xFFFD and
// 0x10000 up to kMaxCodePoint. Surrogates, 0xFFFE and 0xFFFF are rejected, so for example 0xFFFE
// returns false.
bool IsXmlChar(uint32_t cp) {
  if (cp < 0x20) return cp == 0x9 || cp == 0xA || cp == 0xD;
  if (cp <= 0xD7FF) return true;
  if (cp < 0xE000) return false;
  if (cp <= 0xFFFD) return true;
  return cp >= 0x10000 && cp <= kMaxCodePoint;
}

// A name is a few bytes: eight at a time costs less than a library search.
bool HasAmpersand(const char* p, int n) {
  // Word-at-a-time search: memcpy loads eight bytes without an alignment requirement, and the byte
  // loop below covers the tail. For n = 11, one word covers bytes 0–7 and the loop checks bytes
  // 8–10.
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, sizeof w);
    w ^= 0x2626262626262626ull;  // an '&' becomes a zero byte
    // The classic zero-byte test: a byte that was zero borrows in the subtraction and keeps its
    // high bit under ~w, so the mask is nonzero exactly when some byte equalled '&'.
    if (((w - 0x0101010101010101ull) & ~w & 0x8080808080808080ull) != 0) return true;
  }
  for (; i < n; ++i) {
    if (p[i] == '&') return true;
  }
  return false;
}

}  // namespace

// Used by CompleteStartTag when depth_ reaches kMaxDepth.
const char XmlParser::kDepthLimitText[] = "Elements nested too deeply (more than 256 levels).";

// Maps a code to its default text by linear search over kErrorTexts; unknown codes get the generic
// text.
const char* XmlErrorText(int code) {
  for (const CodeText& e : kErrorTexts) {
    if (e.code == code) return e.text;
  }
  return kTextUnknown;
}

// ---- State ----

int XmlParser::Fail(int code, const char* text) {
  // Makes the failure sticky: Run returns failed_ at once on every later call, and Flush hands the
  // recorded text on through CopyParseError.
  parse_error_.SetText(text);
  failed_ = code;
  return code;
}

// Sets only the error text, not failed_, so a query that fails leaves the parser usable; a null
// text falls back to the code's default message.
int XmlParser::SetParseError(int code, const char* text) {
  parse_error_.SetText(text ? text : XmlErrorText(code));
  return code;
}

void XmlParser::CopyParseError() { SetErrorText(parse_error_.c_str()); }

// Returns the tokenizer to the start of a document. The open_ and scopes_ tables stay allocated;
// depth_ and scope_count_ going to zero is what empties them.
void XmlParser::ClearState() {
  buffer_.Reset();
  pos_ = 0;
  base_ = 0;
  text_start_ = lt_ = name_start_ = value_start_ = ref_start_ = ws_start_ = section_start_ = 0;
  state_ = kText;
  value_state_ = kText;
  end_name_done_ = false;
  in_start_tag_ = false;
  in_script_ = false;
  waiting_ = false;
  at_end_ = false;
  failed_ = 0;
  value_.Reset();
  current_name_.Reset();
  element_name_.Reset();
  keyword_.Reset();
  reference_.Reset();
  parse_error_.Reset();
  depth_ = 0;
  scope_count_ = 0;
  attributes_.Clear(false);
  detected_ = false;
  // What a byte order mark or a declaration chose applies to one document only.
  encoding_ = use_encoding_;
  held_count_ = 0;
  partial_ = 0;
  partial_need_ = 0;
  partial_min_ = 0;
  high_surrogate_ = 0;
  literal_references_.clear();
  dom_.Clear();
  cursor_.Reset();
}

void XmlParser::Reset() {
  ClearState();
  open_.Clear();
  scopes_.Clear();
  attributes_.Clear(true);
}

// charset_mode() equal to 1 turns on double-byte handling; BuildTables is called on every sync,
// and reset optionally clears all parse state as well.
void XmlParser::SyncCharset(bool reset) {
  // The Japanese conversions go with double-byte text (Shift-JIS lead bytes).
  set_double_byte(charset_mode() == 1);
  BuildTables();
  if (reset) Reset();
}

// Returns the local part of a pending attribute's name: "a:b" gives "b". An index out of range or
// a missing entry gives an empty string.
const char* XmlParser::PendingAttributeName(int i) const {
  const ByteString* name = attributes_.FirstAt(i);
  if (i < 0 || i >= static_cast<int>(attributes_.Count()) || !name) return "";
  const char* colon = std::strchr(name->c_str(), ':');
  return colon ? colon + 1 : name->c_str();
}

const char* XmlParser::PendingAttributeValue(int i) const {
  const ByteString* value = attributes_.SecondAt(i);
  if (i < 0 || i >= static_cast<int>(attributes_.Count()) || !value) return "";
  return value->c_str();
}

// Walks from the innermost open element outward and returns the first DOM node id it finds; 0
// means no open element has a node.
uint32_t XmlParser::LastUnclosed() const {
  for (int i = depth_ - 1; i >= 0; --i) {
    const OpenElement* e = open_.At(i);
    if (e && e->dom) return e->dom;
  }
  return 0;
}

// Copies into the shared temp_ string, so each call overwrites the text the previous call
// returned. Returns null when the copy fails.
const char* XmlParser::Temp(const char* p, int n) {
  if (temp_.Set(p, n) != kOk) return nullptr;
  return temp_.c_str();
}

// The earliest buffer offset the current state may still read. Text states need the pending text,
// kAfterTag needs the pending whitespace, and every markup state needs its "<" so the construct
// can be read again from lt_.
int XmlParser::KeepFrom() const {
  switch (state_) {
    case kText:
    case kDoubleByteTrail:
    case kRefText:
    case kAfterLt:
      return text_start_;
    case kAfterTag:
      return ws_start_;
    default:
      return lt_;
  }
}

// Erases the consumed prefix and shifts every buffer-relative offset by the same amount, while
// base_ accumulates the absolute offset of buffer byte 0. For example, with keep = 100, base_ goes
// 0→100 and pos_ 150→50.
void XmlParser::DropConsumed() {
  const int keep = std::min(KeepFrom(), pos_);
  if (keep <= 0) return;
  buffer_.EraseFront(keep);
  base_ += keep;
  pos_ -= keep;
  text_start_ -= keep;
  lt_ -= keep;
  name_start_ -= keep;
  value_start_ -= keep;
  ref_start_ -= keep;
  ws_start_ -= keep;
  section_start_ -= keep;
  auto& refs = literal_references_;
  // Literal reference offsets are absolute. Those below the new base_ can no longer be asked
  // about, and lower_bound depends on the vector being sorted.
  refs.erase(refs.begin(), std::lower_bound(refs.begin(), refs.end(), base_));
}
// ---- Tokenizer ----

int XmlParser::Run() {
  // A step returns as soon as it needs a byte that is not yet present, leaving pos_ and state_
  // ready for the next call once more input is appended.
  if (failed_) return failed_;
  int rc = kOk;
  waiting_ = false;
  // The loop ends on an error, at the end of the buffer, or when a step sets waiting_ because the
  // bytes so far cannot decide the next move.
  while (rc == kOk && pos_ < buffer_.length() && !waiting_) {
    const uint8_t c = buffer_.bytes()[pos_];
    switch (state_) {
      case kText:
        rc = StepText();
        break;
      case kDoubleByteTrail:
        // The trail byte of a double-byte character is skipped whole, so it is never taken as "<"
        // or "&".
        ++pos_;
        state_ = kText;
        break;
      case kAfterLt:
        rc = StepAfterLt(c);
        break;
      case kMarkupName:
        rc = StepMarkupName(c);
        break;
      case kInTag:
        rc = StepInTag(c);
        break;
      case kAttributeName:
        rc = StepAttributeName(c);
        break;
      case kAfterAttributeName:
        rc = StepAfterAttributeName(c);
        break;
      case kAfterEquals:
        rc = StepAfterEquals(c);
        break;
      case kUnquoted:
        rc = StepUnquoted(c);
        break;
      case kSingleQuoted:
        rc = StepQuoted('\'', kRefSingle);
        break;
      case kDoubleQuoted:
        rc = StepQuoted('"', kRefDouble);
        break;
      case kAfterTag:
        rc = StepAfterTag();
        break;
      case kEndTag:
        rc = StepEndTag(c);
        break;
      case kEndTagTail:
        // After an end tag's name and any spaces, strict mode accepts nothing but ">"; lenient
        // mode skips bytes up to the next ">".
        if (strict_) {
          rc = Fail(kXmlErrMarkup, kTextMarkup);
        } else {
          ++pos_;
          if (c == '>') {
            state_ = kAfterTag;
            ws_start_ = pos_;
          }
        }
        break;
      case kRefText:
      case kRefUnquoted:
      case kRefSingle:
      case kRefDouble:
        rc = StepReference(c);
        break;
      case kBang:
        rc = StepBang(c);
        break;
      case kCommentOpen:
      case kComment:
      case kCommentDash:
      case kCommentEnd:
      case kHtmlComment:
        rc = StepComment(c);
        break;
      case kDeclaration:
      case kDeclSingle:
      case kDeclDouble:
      case kDeclBracket:
        rc = StepDeclaration(c);
        break;
      case kSectionKeyword:
      case kSection:
        rc = StepSection(c);
        break;
      case kProcessing:
        rc = StepProcessingInstruction(c);
        break;
      default:
        rc = FailCode(kXmlErrEndState);
        break;
    }
  }
  if (rc != kOk && !failed_) {
    // A callback's own code: keep it as the parser's result.
    failed_ = rc;
    if (parse_error_.empty()) parse_error_.SetText(XmlErrorText(rc));
  }
  return rc;
}

// The next step of a tag, taken at once rather than through the dispatch in Run, when Run would
// take it next: the steps of one tag chain forward and never back, so the calls stay shallow.
template <int kState>
int XmlParser::Then() {
  // Does nothing unless the previous step really landed in kState with a byte available, so Run's
  // dispatch covers every other case.
  if (state_ != kState || waiting_ || pos_ >= buffer_.length()) return kOk;
  const uint8_t c = buffer_.bytes()[pos_];
  if constexpr (kState == kAfterLt) return StepAfterLt(c);
  if constexpr (kState == kMarkupName) return StepMarkupName(c);
  if constexpr (kState == kInTag) return StepInTag(c);
  if constexpr (kState == kEndTag) return StepEndTag(c);
  if constexpr (kState == kAfterTag) return StepAfterTag();
  return kOk;
}

int XmlParser::StepText() {
  const uint8_t* b = buffer_.bytes();
  int end = buffer_.length();
  // text_stop_ flags the bytes this scan must stop at; all others stay in the pending text that
  // begins at text_start_.
  int p = pos_;
  while (p < end && !text_stop_[b[p]]) ++p;
  pos_ = p;
  if (p >= end) return kOk;
  uint8_t c = b[p];
  while (c == '<') {
    // The pending text is flushed once the "<" is known to start markup.
    lt_ = pos_++;
    state_ = kAfterLt;
    int rc = Then<kAfterLt>();
    // A tag read whole ends back in the text state: on with the text here, as Run would.
    if (rc != kOk || state_ != kText || waiting_ || pos_ >= buffer_.length()) return rc;
    b = buffer_.bytes();
    end = buffer_.length();
    p = pos_;
    while (p < end && !text_stop_[b[p]]) ++p;
    pos_ = p;
    if (p >= end) return kOk;
    c = b[p];
  }
  if (c == '&') {
    ref_start_ = pos_++;
    state_ = kRefText;
    return kOk;
  }
  // With flush_on_eol_, text is reported at each line end rather than held until the next markup.
  if (c == '\n') {
    ++pos_;
    return flush_on_eol_ ? FlushText(pos_, kFlushLineEnd) : kOk;
  }
  // A double-byte lead byte: its trail byte is never markup.
  ++pos_;
  state_ = kDoubleByteTrail;
  return kOk;
}

// Converted characters stand in names as "&#digits;" (the input conversion writes every character
// of a multi-byte encoding beyond ASCII so); they are name characters like the bytes of the tables.
// The bytes of one name character at p: 0 for none, -1 when the input so far cannot tell.
int XmlParser::ConvertedNameCharLength(int p) {
  // Recognizes "&#digits;" with one to seven digits. For example, "&#12354;" gives 8. Without an
  // input encoding nothing was converted, so the result is 0.
  const uint8_t* b = buffer_.bytes();
  const int end = buffer_.length();
  if (b[p] != '&' || encoding_ == kXmlEncodingNone) return 0;
  int i = p + 1;
  if (i < end && b[i] != '#') return 0;
  ++i;
  const int digits = i;
  // A run that ends without ";" yields -1 (waiting_) until more input arrives. More than seven
  // digits, or reaching end of input, means it is not a converted character.
  for (; i < end && i - digits <= 7; ++i) {
    if (b[i] == ';') return i > digits ? i + 1 - p : 0;
    if (b[i] < '0' || b[i] > '9') return 0;
  }
  if (i - digits > 7 || at_end_) return 0;
  waiting_ = true;
  return -1;
}

// Past a run of plain name bytes: the common case of a name, one byte at a time through the
// table instead of a state step each.
int XmlParser::SkipNameBytes(int p) const {
  // Unrolled by four for the common long run of name bytes; the second loop finishes the last few.
  const uint8_t* b = buffer_.bytes();
  const int end = buffer_.length();
  while (p + 4 <= end && name_table_[b[p]] && name_table_[b[p + 1]] && name_table_[b[p + 2]] &&
         name_table_[b[p + 3]]) {
    p += 4;
  }
  while (p < end && name_table_[b[p]]) ++p;
  return p;
}

// A name as read, with its converted characters turned into the parser's code page.
int XmlParser::TakeName(ByteString& name, int from, int to) {
  return TakeConverted(name, buffer_.data() + from, to - from);
}

int XmlParser::TakeConverted(ByteString& out, const char* text, int n) {
  // The fast path: with no conversion or no "&" the raw bytes are the result. text must lie inside
  // buffer_, because its offset there finds literal references.
  int rc = out.Set(text, n);
  if (rc != kOk || encoding_ == kXmlEncodingNone || !HasAmpersand(text, n)) return rc;
  ByteString decoded;
  const char* p = out.c_str();
  const char* end = p + out.length();
  // Absolute offset of text's first byte, comparable with the entries of literal_references_.
  const int64_t start = base_ + (text - buffer_.data());
  while (p < end && rc == kOk) {
    if (p[0] == '&' && p + 1 < end && p[1] == '#' &&
        !IsLiteralReference(start + (p - out.c_str()))) {
      // Digits stop accumulating once cp passes kMaxCodePoint. Since cp is at most 0x10FFFF before
      // each step, cp*10+9 still fits in 32 bits.
      uint32_t cp = 0;
      const char* q = p + 2;
      while (q < end && *q >= '0' && *q <= '9' && cp <= kMaxCodePoint) cp = cp * 10 + (*q++ - '0');
      // The conversion writes only characters beyond ASCII so.
      if (q < end && *q == ';' && cp >= 0x80 && cp <= kMaxCodePoint) {
        rc = AppendCodePageChar(cp, decoded);
        p = q + 1;
        continue;
      }
    }
    rc = decoded.AppendByte(static_cast<uint8_t>(*p++));
  }
  return rc == kOk ? out.Assign(decoded) : rc;
}

bool XmlParser::IsLiteralReference(int64_t offset) const {
  return std::binary_search(literal_references_.begin(), literal_references_.end(), offset);
}

// Notes each "&#" of the input in buffer bytes [from, end), which the conversion copied as they
// were: an "&" before such a "#" is the input's own too, as a converted character ends with ";".
int XmlParser::NoteLiteralReferences(int from, int end) {
  const char* b = buffer_.data();
  // Starts at index 1 or later so that b[i - 1] is always inside the buffer.
  for (int i = std::max(from, 1); i < end; ++i) {
    const void* hash = std::memchr(b + i, '#', static_cast<size_t>(end - i));
    if (!hash) break;
    i = static_cast<int>(static_cast<const char*>(hash) - b);
    // Only a "#" right after "&" is recorded, as the absolute offset of the "&", which
    // TakeConverted later skips as the input's own reference.
    if (b[i - 1] != '&') continue;
    try {
      literal_references_.push_back(base_ + i - 1);
    } catch (const std::bad_alloc&) {
      return kErrOutOfMemory;
    }
  }
  return kOk;
}

int XmlParser::AppendCodePageChar(uint32_t cp, ByteString& out) {
  // Characters beyond the first plane go as a surrogate pair, like every other character.
  char16_t units[2];
  int count = 1;
  // Surrogate pair arithmetic, for example 0x1F600: 0xF600 >> 10 = 0x3D gives 0xD83D, and 0xF600 &
  // 0x3FF = 0x200 gives 0xDE00.
  if (cp >= 0x10000) {
    units[0] = static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
    units[1] = static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
    count = 2;
  } else {
    units[0] = static_cast<char16_t>(cp);
  }
  char bytes[16];
  int got = win::WideCharToMultiByte(static_cast<unsigned>(parser_code_page_), 0, units, count,
                                     bytes, sizeof bytes, nullptr, nullptr);
  // A character the code page cannot take, or a failed conversion, becomes a single "?".
  if (got <= 0) {
    bytes[0] = '?';
    got = 1;
  }
  return out.Append(bytes, got);
}

int XmlParser::StepAfterLt(uint8_t c) {
  // A negative length means the bytes so far cannot tell, so the step waits without consuming
  // anything.
  const int name = NameCharLength(pos_, true);
  if (name < 0) return kOk;
  // Only now is the "<" known to start markup, so the text before it is flushed, ending at lt_.
  if (name > 0 || c == '/' || c == '?' || c == '!') {
    int rc = FlushText(lt_, kFlushBeforeMarkup);
    if (rc != kOk) return rc;
    state_ = kMarkupName;
    name_start_ = pos_;
    return Then<kMarkupName>();
  }
  // Otherwise the "<" is ordinary text. Leaving text_start_ untouched keeps it inside the pending
  // run.
  if (strict_ && validate_less_than_sign_) return Fail(kXmlErrMarkup, kTextLessThan);
  // Plain text: the "<" joins the pending text.
  state_ = kText;
  return kOk;
}

int XmlParser::StepMarkupName(uint8_t c) {
  // The byte right after "<" chooses the construct: "!" goes to comments, declarations and
  // sections, "?" to processing instructions, "/" to end tags.
  if (pos_ == lt_ + 1) {
    if (c == '!') {
      ++pos_;
      state_ = kBang;
      return kOk;
    }
    if (c == '?') {
      ++pos_;
      state_ = kProcessing;
      return kOk;
    }
    if (c == '/') {
      ++pos_;
      name_start_ = pos_;
      end_name_done_ = false;
      state_ = kEndTag;
      return Then<kEndTag>();
    }
  }
  // Reaching the end of the buffer mid-name leaves the state as it is, and the scan resumes from
  // pos_ on the next Run.
  pos_ = SkipNameBytes(pos_);
  if (pos_ >= buffer_.length()) return kOk;
  const int name = NameCharLength(pos_, false);
  if (name < 0) return kOk;
  if (name > 0) {
    pos_ += name;
    return kOk;
  }
  if (in_script_) {
    // Inside a script only its end tag is markup.
    text_start_ = lt_;
    state_ = kText;
    return kOk;
  }
  const char* qname = buffer_.data() + lt_ + 1;
  const int n = pos_ - lt_ - 1;
  // A plain name is exactly its raw bytes; that lets StepEndTag's fast path compare end tags with
  // the stored qname byte for byte.
  element_name_plain_ = encoding_ == kXmlEncodingNone || !HasAmpersand(qname, n);
  int rc = element_name_plain_ ? element_name_.Set(qname, n)
                               : TakeName(element_name_, lt_ + 1, pos_);
  if (rc != kOk) return Fail(rc, kTextOutOfMemory);
  // Attributes left from the previous start tag are dropped before this tag's attributes are
  // collected.
  if (attributes_.Count() > 0) attributes_.Clear(false);
  state_ = kInTag;
  return Then<kInTag>();
}

int XmlParser::BadAttributeNameChar(uint8_t c) {
  // The offending byte is formatted through %c into the message.
  ByteString text;
  text.Format(kTextAttributeChar, c);
  return Fail(kXmlErrMarkup, text.c_str());
}

int XmlParser::StepInTag(uint8_t c) {
  // Whitespace and "/" between attributes are skipped; a "/" counts only when it stands right
  // before ">".
  if (space_table_[c] || c == '/') {
    ++pos_;
    return kOk;
  }
  if (c == '>') {
    // "<a/>" is empty because the byte before ">" is "/".
    const bool empty = pos_ > 0 && buffer_.bytes()[pos_ - 1] == '/';
    int rc = CompleteStartTag(empty);
    if (rc != kOk) return rc;
    ++pos_;
    state_ = kAfterTag;
    ws_start_ = pos_;
    return Then<kAfterTag>();
  }
  const int name = NameCharLength(pos_, true);
  if (name < 0) return kOk;
  // Lenient mode takes any byte as a one-byte name start, so junk such as "<a %>" becomes an
  // attribute name.
  if (strict_ && name == 0) return BadAttributeNameChar(c);
  name_start_ = pos_;
  pos_ += name > 0 ? name : 1;
  state_ = kAttributeName;
  return kOk;
}

int XmlParser::StepAttributeName(uint8_t c) {
  pos_ = SkipNameBytes(pos_);
  if (pos_ >= buffer_.length()) return kOk;
  c = buffer_.bytes()[pos_];
  // An attribute name ends at whitespace, ">", "=" or "/"; any other byte, including converted
  // "&#...;" characters, extends it.
  const bool ends = space_table_[c] || c == '>' || c == '=' || c == '/';
  if (!ends) {
    const int name = NameCharLength(pos_, false);
    if (name < 0) return kOk;
    if (strict_ && name == 0) return BadAttributeNameChar(c);
    pos_ += name > 0 ? name : 1;
    return kOk;
  }
  // The name is taken before value_ is reset, because AddAttribute reads both current_name_ and
  // value_.
  int rc = TakeName(current_name_, name_start_, pos_);
  if (rc != kOk) return Fail(rc, kTextOutOfMemory);
  value_.Reset();
  if (space_table_[c]) {
    ++pos_;
    state_ = kAfterAttributeName;
  } else if (c == '=') {
    ++pos_;
    state_ = kAfterEquals;
  } else {
    rc = AddAttribute();
    if (rc != kOk) return rc;
    state_ = kInTag;  // reads the ">" or "/" again
  }
  return kOk;
}

int XmlParser::StepAfterAttributeName(uint8_t c) {
  if (space_table_[c]) {
    ++pos_;
    return kOk;
  }
  if (c == '=') {
    ++pos_;
    state_ = kAfterEquals;
    return kOk;
  }
  // A valueless attribute; the byte is read again in the tag.
  int rc = AddAttribute();
  if (rc != kOk) return rc;
  state_ = kInTag;
  return kOk;
}

int XmlParser::StepAfterEquals(uint8_t c) {
  if (space_table_[c]) {
    ++pos_;
    return kOk;
  }
  value_.Reset();
  if (c == '"' || c == '\'') {
    ++pos_;
    value_start_ = pos_;
    state_ = c == '"' ? kDoubleQuoted : kSingleQuoted;
    return kOk;
  }
  // An unquoted value that starts with a reference: value_start_ is set here so the raw segment
  // before the reference is empty.
  if (c == '&') {
    value_start_ = pos_;
    ref_start_ = pos_++;
    value_state_ = kUnquoted;
    state_ = kRefUnquoted;
    return kOk;
  }
  // "a=>" is an error in strict mode; lenient mode adds the attribute with an empty value and
  // reads the ">" again in the tag.
  if (c == '>') {
    if (strict_) return Fail(kXmlErrMarkup, kTextMarkup);
    int rc = AddAttribute();
    if (rc != kOk) return rc;
    state_ = kInTag;
    return kOk;
  }
  // Any other byte starts an unquoted value, which runs to whitespace or ">".
  value_start_ = pos_++;
  state_ = kUnquoted;
  return kOk;
}

int XmlParser::StepUnquoted(uint8_t c) {
  if (c == '&') {
    // The raw bytes since value_start_ are saved before the reference, whose expansion
    // EndReference appends next.
    int rc = value_.Append(buffer_.data() + value_start_, pos_ - value_start_);
    if (rc != kOk) return Fail(rc, kTextOutOfMemory);
    ref_start_ = pos_++;
    value_state_ = kUnquoted;
    state_ = kRefUnquoted;
    return kOk;
  }
  // Anything but whitespace or ">" continues the unquoted value.
  if (!space_table_[c] && c != '>') {
    ++pos_;
    return kOk;
  }
  int rc = value_.Append(buffer_.data() + value_start_, pos_ - value_start_);
  if (rc != kOk) return Fail(rc, kTextOutOfMemory);
  // "x=1/>": the slash ends an empty element, it is not part of the value.
  if (c == '>' && buffer_.bytes()[pos_ - 1] == '/' && value_.length() > 0) value_.PopBack();
  rc = AddAttribute();
  if (rc != kOk) return rc;
  if (space_table_[c]) ++pos_;
  state_ = kInTag;
  return kOk;
}

int XmlParser::StepQuoted(uint8_t quote, int ref_state) {
  const uint8_t* b = buffer_.bytes();
  const int end = buffer_.length();
  int p = pos_;
  while (p < end && b[p] != quote && b[p] != '&') ++p;
  pos_ = p;
  if (p >= end) return kOk;
  // value_ collects the raw segments between references, so the closing quote or "&" first appends
  // the segment that started at value_start_.
  int rc = value_.Append(buffer_.data() + value_start_, pos_ - value_start_);
  if (rc != kOk) return Fail(rc, kTextOutOfMemory);
  if (b[p] == '&') {
    ref_start_ = pos_++;
    // The quoted state is saved so EndReference returns to the same quote kind.
    value_state_ = state_;
    state_ = ref_state;
    return kOk;
  }
  ++pos_;
  rc = AddAttribute();
  if (rc != kOk) return rc;
  state_ = kInTag;
  return kOk;
}

int XmlParser::StepAfterTag() {
  const uint8_t* b = buffer_.bytes();
  const int end = buffer_.length();
  int p = pos_;
  while (p < end && space_table_[b[p]]) ++p;
  pos_ = p;
  if (pos_ >= end) return kOk;
  // Whitespace after a tag is reported as ignorable when markup follows or whitespace is not
  // preserved. Otherwise it becomes the start of the following text: "<a>  hi" then reports "
  // hi".
  if (b[pos_] == '<' || !preserve_whitespace_) {
    if (pos_ > ws_start_) {
      int rc = EmitWhitespace(buffer_.data() + ws_start_, pos_ - ws_start_);
      if (rc != kOk) return rc;
    }
    text_start_ = pos_;
  } else {
    text_start_ = ws_start_;
  }
  state_ = kText;
  return kOk;
}

int XmlParser::StepEndTag(uint8_t c) {
  const OpenElement* top = depth_ > 0 ? open_.At(depth_ - 1) : nullptr;
  // Fast path conditions: the tag starts right after "</", the innermost element's name was plain
  // under the current tables, and the byte just past the name is visible in the buffer.
  if (pos_ == name_start_ && !end_name_done_ && !in_script_ && top &&
      top->plain_tables == tables_version_ && plain_end_tags_) {
    // The end tag of the innermost element, "</qname>", matched where it stands.
    const int n = top->qname.length();
    const uint8_t* b = buffer_.bytes();
    if (pos_ + n < buffer_.length() && b[pos_ + n] == '>' &&
        SameBytes(b + pos_, top->qname.data(), static_cast<size_t>(n))) {
      // At the ">" while the element ends, as on the longer way.
      pos_ += n;
      // Strict, that is the match EndTag would find.
      int rc = strict_ ? EndOneElement(false, base_ + lt_, base_ + pos_ + 1)
                       : EndTag(buffer_.data() + name_start_, n, base_ + lt_, base_ + pos_ + 1);
      if (rc != kOk) return rc;
      ++pos_;
      state_ = kAfterTag;
      ws_start_ = pos_;
      return Then<kAfterTag>();
    }
  }
  // Second fast path, for a name made only of plain name bytes. It is skipped when "&" counts as a
  // name byte, because converted characters could then hide in the run.
  if (pos_ == name_start_ && !end_name_done_ && !in_script_ && name_start_table_[c]) {
    // "</name>" whole in the buffer, of plain name bytes: matched where it stands.
    const int p = SkipNameBytes(pos_ + 1);
    if (p < buffer_.length() && buffer_.bytes()[p] == '>' && plain_end_tags_ &&
        !name_table_[uint8_t{'&'}]) {
      pos_ = p;
      int rc = EndTag(buffer_.data() + name_start_, p - name_start_, base_ + lt_, base_ + p + 1);
      if (rc != kOk) return rc;
      ++pos_;
      state_ = kAfterTag;
      ws_start_ = pos_;
      return Then<kAfterTag>();
    }
  }
  if (pos_ == name_start_ && !end_name_done_) {
    // The first name byte of the slow path. If it cannot start a name, the "</" is text (lenient)
    // or an error (strict, when validating "<").
    const int name = NameCharLength(pos_, true);
    if (name < 0) return kOk;
    if (name == 0) {
      if (strict_ && validate_less_than_sign_) return Fail(kXmlErrMarkup, kTextLessThan);
      text_start_ = lt_;
      state_ = kText;
      return kOk;
    }
    pos_ += name;
    return kOk;
  }
  // The rest of the name, one character at a time, possibly over several Run calls. end_name_done_
  // keeps it from being read twice.
  if (!end_name_done_) {
    pos_ = SkipNameBytes(pos_);
    if (pos_ >= buffer_.length()) return kOk;
    c = buffer_.bytes()[pos_];
    const int name = NameCharLength(pos_, false);
    if (name < 0) return kOk;
    if (name > 0) {
      pos_ += name;
      return kOk;
    }
    end_name_done_ = true;
    int rc = TakeName(current_name_, name_start_, pos_);
    if (rc != kOk) return Fail(rc, kTextOutOfMemory);
    // Inside a lenient SCRIPT element, any end tag other than "</script>" (in any case) is plain
    // text.
    if (in_script_ && !current_name_.EqualsNoCase("SCRIPT")) {
      text_start_ = lt_;
      state_ = kText;
      return kOk;
    }
  }
  // Whitespace between the end tag's name and ">" is skipped.
  if (space_table_[c]) {
    ++pos_;
    return kOk;
  }
  // The end offset covers the ">" only when it is the current byte; otherwise the element ends
  // before the junk that kEndTagTail skips.
  const int64_t end_gt = base_ + pos_ + (c == '>' ? 1 : 0);
  // The name is read only before the first callback.
  int rc = EndTag(current_name_.c_str(), current_name_.length(), base_ + lt_, end_gt);
  if (rc != kOk) return rc;
  if (c == '>') {
    ++pos_;
    state_ = kAfterTag;
    ws_start_ = pos_;
  } else {
    state_ = kEndTagTail;
  }
  return kOk;
}

int XmlParser::StepReference(uint8_t c) {
  // Name characters and "#" extend the reference, so "&#x41;" and "&amp;" are read whole.
  if (IsNameChar(c) || c == '#') {
    ++pos_;
    return kOk;
  }
  const bool semicolon = c == ';';
  return EndReference(semicolon);
}

int XmlParser::EndReference(bool semicolon) {
  // The name lies between "&" and the terminator. Without ";" pos_ stays on the terminating byte,
  // which the resumed state then reads.
  const int name_begin = ref_start_ + 1;
  const int name_end = pos_;
  if (semicolon) ++pos_;
  int rc = kOk;
  // Text before the "&" is reported first, so the callbacks see text and expansion in input order.
  if (state_ == kRefText) {
    rc = FlushText(ref_start_, kFlushPlain);
    if (rc != kOk) return rc;
  }
  // The name is copied: callbacks may not look into the input buffer.
  ShortString name;
  rc = name.Set(buffer_.data() + name_begin, name_end - name_begin);
  if (rc != kOk) return Fail(rc, kTextOutOfMemory);
  rc = ResolveReference(name.c_str(), name.length(), semicolon, reference_);
  if (rc != kOk) return rc;
  // In text the expansion is reported at once. Inside a value it is appended, and the next raw
  // segment starts after the reference.
  if (state_ == kRefText) {
    if (!reference_.empty()) {
      rc = EmitCharacters(reference_.data(), reference_.length());
      if (rc != kOk) return rc;
    }
    text_start_ = pos_;
    state_ = kText;
  } else {
    rc = value_.AppendString(reference_);
    if (rc != kOk) return Fail(rc, kTextOutOfMemory);
    value_start_ = pos_;
    state_ = value_state_;
  }
  return kOk;
}

int XmlParser::ResolveReference(const char* name, int n, bool semicolon, ByteString& out) {
  out.Reset();
  // A bare "&" or "&;" is an error when strict; otherwise it is kept as written.
  if (n == 0) {
    if (strict_) return Fail(kXmlErrMarkup, kTextAmpersand);
    out.AppendByte('&');
    if (semicolon) out.AppendByte(';');
    return kOk;
  }
  // Predefined and numeric references are replaced only with a DOM or resolve_references_;
  // otherwise they are kept verbatim below.
  const bool resolve = build_dom_ || resolve_references_;
  static constexpr struct {
    const char* name;
    char value;
  } kPredefined[] = {{"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"apos", '\''}, {"quot", '"'}};
  bool predefined = false;
  for (const auto& p : kPredefined) {
    if (EqualsText(name, n, p.name)) {
      predefined = true;
      if (resolve) return out.AppendByte(static_cast<uint8_t>(p.value));
    }
  }
  // Numeric references: "#65" is decimal 65 and "#x41" is hex 0x41, both "A". Only a lowercase "x"
  // selects hex.
  const bool numeric = name[0] == '#';
  if (numeric && resolve) {
    const bool hex = n > 1 && name[1] == 'x';
    int i = hex ? 2 : 1;
    uint32_t cp = 0;
    // Stops at the first digit that takes the value past the last code point, so it never wraps.
    bool valid = i < n;
    for (; valid && i < n; ++i) {
      const int d = hex ? HexDigitValue(static_cast<uint8_t>(name[i]))
                        : (name[i] >= '0' && name[i] <= '9' ? name[i] - '0' : -1);
      if (d < 0) {
        valid = false;
        break;
      }
      // Accumulation ends at the first bad digit or once cp passes kMaxCodePoint, so the value
      // never wraps.
      cp = cp * (hex ? 16 : 10) + static_cast<uint32_t>(d);
      if (cp > kMaxCodePoint) valid = false;
    }
    if (valid && strict_) valid = IsXmlChar(cp);
    if (!valid && strict_) return Fail(kXmlErrMarkup, kTextMarkup);
    // Surrogate code points never become characters; without strict checking, an invalid or
    // surrogate reference falls through and is kept verbatim.
    if (valid && cp <= kMaxCodePoint && !(cp >= 0xD800 && cp <= 0xDFFF)) {
      return AppendCodePageChar(cp, out);
    }
  }
  // Anything not replaced keeps its source spelling "&name" plus ";" if it had one.
  int rc = out.AppendByte('&');
  if (rc == kOk) rc = out.Append(name, n);
  if (rc == kOk && semicolon) rc = out.AppendByte(';');
  if (rc != kOk) return Fail(rc, kTextOutOfMemory);
  // Only named, non-predefined references go to EvalEntity, which may rewrite out in place of the
  // verbatim text.
  if (!predefined && !numeric && !disable_eval_entity_) {
    rc = callbacks_->EvalEntity(name, out);
    if (rc != kOk) return rc;
  }
  return kOk;
}

int XmlParser::StepBang(uint8_t c) {
  // "<!-" may begin a comment; StepComment needs the second "-".
  if (c == '-') {
    ++pos_;
    state_ = kCommentOpen;
    return kOk;
  }
  // "<!>" is reported as an empty declaration.
  if (c == '>') {
    ++pos_;
    int rc = callbacks_->Declaration("");
    if (rc != kOk) return rc;
    state_ = kAfterTag;
    ws_start_ = pos_;
    return kOk;
  }
  // "<![" opens a marked section unless HTML comment mode is on; in that mode it is read as a
  // declaration.
  if (c == '[' && !html_comments_) {
    ++pos_;
    section_start_ = pos_;
    state_ = kSectionKeyword;
    return kOk;
  }
  state_ = kDeclaration;
  return kOk;
}

int XmlParser::StepComment(uint8_t c) {
  switch (state_) {
    // Without the second "-", strict mode fails, while lenient mode reads the rest as a
    // declaration up to ">".
    case kCommentOpen:
      if (c != '-') {
        if (strict_) return Fail(kXmlErrMarkup, kTextMarkup);
        state_ = kDeclaration;
        return kOk;
      }
      ++pos_;
      section_start_ = pos_;
      state_ = html_comments_ ? kHtmlComment : kComment;
      return kOk;
    case kComment: {
      // Scans straight to the next "-", then tests whether "--" follows.
      const uint8_t* b = buffer_.bytes();
      const int end = buffer_.length();
      while (pos_ < end && b[pos_] != '-') ++pos_;
      if (pos_ < end) {
        ++pos_;
        state_ = kCommentDash;
      }
      return kOk;
    }
    case kCommentDash:
      if (c == '-') {
        ++pos_;
        state_ = kCommentEnd;
      } else {
        state_ = kComment;
      }
      return kOk;
    // In XML mode "--" may only close the comment, so a byte other than ">" fails even in lenient
    // mode.
    case kCommentEnd:
      if (c != '>') return Fail(kXmlErrMarkup, kTextMarkup);
      break;
    default:  // kHtmlComment
      // HTML mode ends only at "-->" whose dashes follow the opening "<!--" by at least two bytes,
      // so "<!-->" does not close itself.
      if (c != '>' || pos_ - section_start_ < 2 || buffer_.bytes()[pos_ - 1] != '-' ||
          buffer_.bytes()[pos_ - 2] != '-') {
        ++pos_;
        return kOk;
      }
      break;
  }
  ByteString text;
  // The comment text excludes the closing "--": "<!-- hi -->" gives " hi ".
  int rc = TakeConverted(text, buffer_.data() + section_start_, pos_ - 2 - section_start_);
  if (rc != kOk) return Fail(rc, kTextOutOfMemory);
  ++pos_;
  rc = callbacks_->Comment(text.c_str());
  if (rc != kOk) return rc;
  state_ = kAfterTag;
  ws_start_ = pos_;
  return kOk;
}

int XmlParser::StepDeclaration(uint8_t c) {
  // Quotes and a bracketed subset hide ">" from the declaration's end, as in an internal subset "[
  // ... ]".
  switch (state_) {
    case kDeclSingle:
      if (c == '\'') state_ = kDeclaration;
      ++pos_;
      return kOk;
    case kDeclDouble:
      if (c == '"') state_ = kDeclaration;
      ++pos_;
      return kOk;
    case kDeclBracket:
      if (c == ']') state_ = kDeclaration;
      ++pos_;
      return kOk;
    default:
      break;
  }
  if (c == '\'') {
    state_ = kDeclSingle;
  } else if (c == '"') {
    state_ = kDeclDouble;
  } else if (c == '[') {
    state_ = kDeclBracket;
  } else if (c == '>') {
    // The reported text is everything after "<!" up to, but not including, ">".
    const char* text = Temp(buffer_.data() + lt_ + 2, pos_ - lt_ - 2);
    if (!text) return Fail(kErrOutOfMemory, kTextOutOfMemory);
    ++pos_;
    int rc = callbacks_->Declaration(text);
    if (rc != kOk) return rc;
    state_ = kAfterTag;
    ws_start_ = pos_;
    return kOk;
  }
  ++pos_;
  return kOk;
}

int XmlParser::StepSection(uint8_t c) {
  const uint8_t* b = buffer_.bytes();
  // The keyword runs from just after "<![" to the next "["; spaces are trimmed, and strict mode
  // accepts only CDATA in any case.
  if (state_ == kSectionKeyword) {
    if (c == '[') {
      int rc = keyword_.Set(buffer_.data() + section_start_, pos_ - section_start_);
      if (rc != kOk) return Fail(rc, kTextOutOfMemory);
      keyword_.TrimChar(' ');
      if (strict_ && !keyword_.EqualsNoCase("CDATA")) return Fail(kXmlErrMarkup, kTextMarkup);
      ++pos_;
      section_start_ = pos_;
      state_ = kSection;
      return kOk;
    }
    // A ">" before the "[" (or, when strict, a byte that is not a name character or space) means
    // this is no section; lenient mode reads it as a declaration.
    if (c == '>' || (strict_ && !IsNameChar(c) && c != ' ')) {
      if (strict_) return Fail(kXmlErrMarkup, kTextMarkup);
      state_ = kDeclaration;
      return kOk;
    }
    ++pos_;
    return kOk;
  }
  const int end = buffer_.length();
  // The content ends at the first "]]>" whose brackets lie after the opening "[", so
  // "<![CDATA[]]>" is an empty section.
  while (pos_ < end) {
    if (b[pos_] == '>' && pos_ - section_start_ >= 2 && b[pos_ - 1] == ']' && b[pos_ - 2] == ']') {
      break;
    }
    ++pos_;
  }
  if (pos_ >= end) return kOk;
  // "<![CDATA[a<b]]>" gives keyword "CDATA" and content "a<b", which is not parsed as markup.
  const int content_end = pos_ - 2;
  ++pos_;
  ByteString content;
  int rc = TakeConverted(content, buffer_.data() + section_start_, content_end - section_start_);
  if (rc != kOk) return Fail(rc, kTextOutOfMemory);
  const bool cdata = keyword_.EqualsNoCase("CDATA");
  if (cdata && !content.empty()) {
    // CDATA is character data of the element, but not reported through Characters.
    if (build_dom_) {
      if (depth_ == 0) {
        if (!allow_text_outside_root_) return FailCode(kXmlErrTextOutsideRoot);
      } else {
        const char* piece = nullptr;
        rc = AddElementText(open_.At(depth_ - 1), content.data(), content.length(), &piece);
        if (rc != kOk) return rc;
      }
    }
  }
  rc = callbacks_->MarkedSection(keyword_.c_str(), content.c_str());
  if (rc != kOk) return rc;
  state_ = kAfterTag;
  ws_start_ = pos_;
  return kOk;
}

int XmlParser::StepProcessingInstruction(uint8_t c) {
  const uint8_t* b = buffer_.bytes();
  const int end = buffer_.length();
  const int start = lt_ + 2;
  while (pos_ < end) {
    // Strict mode ends only at "?>"; lenient mode ends at the first ">".
    if (b[pos_] == '>' && (!strict_ || (pos_ > start && b[pos_ - 1] == '?'))) break;
    ++pos_;
  }
  if (pos_ >= end) return kOk;
  int text_end = pos_;
  // A trailing "?" is dropped, so "<?pi x?>" reports "pi x".
  if (text_end > start && b[text_end - 1] == '?') --text_end;
  // Strict mode needs a non-empty instruction that starts with a name character.
  if (strict_ && (text_end == start || NameCharLength(start, true) == 0)) {
    return Fail(kXmlErrMarkup, kTextMarkup);
  }
  ByteString text;
  int rc = TakeConverted(text, buffer_.data() + start, text_end - start);
  if (rc != kOk) return Fail(rc, kTextOutOfMemory);
  ++pos_;
  rc = callbacks_->ProcessingInstruction(text.c_str());
  if (rc != kOk) return rc;
  state_ = kAfterTag;
  ws_start_ = pos_;
  // Called after the callback and after the state change, so the instruction text can switch the
  // input encoding for the bytes that follow.
  rc = ApplyDeclaredEncoding(text.data(), text.length());
  if (rc != kOk) return Fail(rc, kTextOutOfMemory);
  return kOk;
}

// ---- Text ----

int XmlParser::EmitCharacters(const char* p, int n) {
  // With a DOM, text outside the root element is an error unless allowed. Inside an element it is
  // stored in the DOM first.
  if (build_dom_) {
    if (depth_ == 0) {
      if (!allow_text_outside_root_) return FailCode(kXmlErrTextOutsideRoot);
    } else {
      const char* piece = nullptr;
      int rc = AddElementText(open_.At(depth_ - 1), p, n, &piece);
      if (rc != kOk) return rc;
      // If the text went straight into DOM storage, the callback gets that piece directly rather
      // than a copy in temp_.
      if (piece) return callbacks_->Characters(piece);
    }
  }
  // Without a DOM piece, the text is copied to temp_ to get a NUL-terminated string for the
  // callback.
  const char* text = Temp(p, n);
  if (!text) return Fail(kErrOutOfMemory, kTextOutOfMemory);
  return callbacks_->Characters(text);
}

// An element's text goes straight into the DOM while nothing comes between its pieces there (the
// usual leaf text, with its piece handed back NUL-terminated in *piece); else it is gathered
// apart and copied in at the element's end.
int XmlParser::AddElementText(OpenElement* top, const char* p, int n, const char** piece) {
  int rc = kOk;
  top->had_text = true;
  // had_text is set even for empty pieces. In-place extension is tried only while nothing has been
  // gathered apart in top->text.
  if (n > 0 && top->text.empty() &&
      dom_.ExtendLastText(&top->dom_text, top->dom_text_length, p, n, &rc)) {
    if (rc != kOk) return Fail(rc, kTextOutOfMemory);
    *piece = dom_.Text(top->dom_text) + top->dom_text_length;
    top->dom_text_length += n;
    return kOk;
  }
  // Once extension fails, the text already in the DOM moves into top->text and later pieces are
  // appended there; *piece is left as the caller set it.
  if (top->dom_text != 0) {
    rc = top->text.Set(dom_.Text(top->dom_text), top->dom_text_length);
    top->dom_text = 0;
    top->dom_text_length = 0;
  }
  if (rc == kOk) rc = top->text.Append(p, n);
  return rc != kOk ? Fail(rc, kTextOutOfMemory) : kOk;
}

int XmlParser::EmitWhitespace(const char* p, int n) {
  // Preserved whitespace inside an element is also kept on the open element for the DOM; the
  // callback runs either way.
  if (build_dom_ && preserve_whitespace_ && depth_ > 0) {
    int rc = open_.At(depth_ - 1)->space.Append(p, n);
    if (rc != kOk) return Fail(rc, kTextOutOfMemory);
  }
  const char* text = Temp(p, n);
  if (!text) return Fail(kErrOutOfMemory, kTextOutOfMemory);
  return callbacks_->IgnorableWhitespace(text);
}

int XmlParser::FlushText(int end, FlushMode mode) {
  // Empty pending text only moves text_start_ to end; line-end mode leaves it alone.
  const int n = end - text_start_;
  if (n <= 0) {
    if (mode != kFlushLineEnd) text_start_ = end;
    return kOk;
  }
  const char* p = buffer_.data() + text_start_;
  int rc = kOk;
  // Before a reference, or before markup with whitespace preserved, the whole run is character
  // data.
  if (mode == kFlushPlain || (mode == kFlushBeforeMarkup && preserve_whitespace_)) {
    rc = EmitCharacters(p, n);
    text_start_ = end;
    return rc;
  }
  // t excludes trailing whitespace, for example "ab  " gives t = 2, so "ab" is characters and "  "
  // is ignorable whitespace.
  int t = n;
  while (t > 0 && space_table_[static_cast<uint8_t>(p[t - 1])]) --t;
  if (mode == kFlushLineEnd) {
    // The trailing whitespace stays pending: it belongs to the text only if more text follows.
    if (t > 0) {
      text_start_ += t;
      rc = EmitCharacters(p, t);
    }
    return rc;
  }
  // Before markup the run is split: text, then its trailing whitespace reported apart.
  text_start_ = end;
  if (t > 0) rc = EmitCharacters(p, t);
  if (rc == kOk && t < n) rc = EmitWhitespace(p + t, n - t);
  return rc;
}

// ---- Elements ----

int XmlParser::AddAttribute() {
  // Adds the pending name and value_ as one attribute. In strict mode an xmlns attribute becomes a
  // namespace scope instead.
  const char* name = current_name_.c_str();
  const int n = current_name_.length();
  if (strict_ && (EqualsText(name, n, "xmlns") || StrNICmp(name, "xmlns:", 6) == 0)) {
    // The case-insensitive test above admits a name; only a lowercase "xmlns" exactly, or followed
    // by ":", declares a namespace.
    if (std::memcmp(name, "xmlns", 5) == 0 && (n == 5 || name[5] == ':')) {
      if (scope_count_ >= kMaxScopes) return Fail(kErrOutOfMemory, kTextTooManyScopes);
      XmlNamespaceRecord* scope = scopes_.GetOrCreate(scope_count_);
      if (!scope) return Fail(kErrOutOfMemory, kTextOutOfMemory);
      // "xmlns" gives the default namespace with prefix "", and "xmlns:p" gives prefix "p"; the
      // URI is the attribute's value.
      int rc = scope->prefix.Set(n > 5 ? name + 6 : "", n > 5 ? n - 6 : 0);
      if (rc == kOk) rc = scope->uri.Assign(value_);
      if (rc != kOk) return Fail(rc, kTextOutOfMemory);
      // depth_ + 1 is the depth the element being opened will have, so EndOneElement drops the
      // scope when that element closes.
      scope->depth = depth_ + 1;
      scope->dom_offset = 0;
      ++scope_count_;
      return callbacks_->StartPrefixMapping(scope->prefix.c_str(), scope->uri.c_str());
    }
  }
  // Capped at kMaxPairs attributes per start tag; hitting the cap fails with its own text.
  if (attributes_.Count() >= static_cast<uint32_t>(PairTable256::kMaxPairs)) {
    return Fail(kErrOutOfMemory, kTextTooManyAttributes);
  }
  int rc = attributes_.Add(name, n, value_.data(), value_.length());
  if (rc != kOk) return Fail(rc, kTextOutOfMemory);
  return kOk;
}

const XmlNamespaceRecord* XmlParser::FindPrefix(const char* prefix, int n) const {
  // Newest first, so an inner declaration shadows an outer one for the same prefix; a length of 0
  // finds the default namespace.
  for (int i = scope_count_ - 1; i >= 0; --i) {
    const XmlNamespaceRecord* r = scopes_.At(i);
    if (r && r->prefix.EqualsBytes(prefix, n)) return r;
  }
  return nullptr;
}

int XmlParser::CompleteStartTag(bool empty) {
  // At most kMaxDepth elements may be open at once.
  if (depth_ >= kMaxDepth) return Fail(kErrOutOfMemory, kDepthLimitText);
  const char* qname = element_name_.c_str();
  const int qlen = element_name_.length();
  // Prefix, local name and namespace name point into the qualified name, a scope or a constant.
  const char* local = qname;
  const char* uri = "";
  int uri_len = 0;
  int plen = 0;
  bool unknown_prefix = false;
  int rc = kOk;
  const char* colon = static_cast<const char*>(std::memchr(qname, ':', static_cast<size_t>(qlen)));
  // Namespace processing happens only in strict mode. Lenient mode just drops the prefix unless
  // include_element_prefix_ is set.
  if (strict_) {
    plen = colon ? static_cast<int>(colon - qname) : 0;
    if (colon) local = colon + 1;
    // The "xml" prefix is always bound to kXmlNamespace without needing a declaration.
    if (plen > 0 && EqualsText(qname, plen, "xml")) {
      uri = kXmlNamespace;
      uri_len = static_cast<int>(sizeof kXmlNamespace - 1);
    } else if (const XmlNamespaceRecord* scope = FindPrefix(qname, plen)) {
      uri = scope->uri.c_str();
      uri_len = scope->uri.length();
    } else if (plen > 0) {
      unknown_prefix = true;
      ByteString text;
      text.SetText(kTextElementPrefixName);
      text.Append(qname, plen);
      if (!ignore_bad_element_prefixes_) return Fail(kXmlErrElementPrefix, text.c_str());
      rc = callbacks_->Error(kXmlErrElementPrefix, text.c_str());
      if (rc != kOk) return rc;
      // The unknown prefix is reported through Error. With include_unknown_prefixes_ the full
      // qualified name serves as the local name.
      if (include_unknown_prefixes_) local = qname;
    }

    const int attribute_count = static_cast<int>(attributes_.Count());
    // Attribute prefixes are only checked, against "xml" and the scopes in effect, including those
    // declared on this tag; the names themselves stay as written.
    for (int i = 0; i < attribute_count; ++i) {
      const ByteString* name = attributes_.FirstAt(i);
      const char* ac = std::strchr(name->c_str(), ':');
      if (!ac) continue;
      const int alen = static_cast<int>(ac - name->c_str());
      if (EqualsText(name->c_str(), alen, "xml") || FindPrefix(name->c_str(), alen)) continue;
      ByteString text;
      text.SetText(kTextAttributePrefixName);
      text.Append(name->c_str(), alen);
      if (!ignore_bad_attribute_prefixes_) return Fail(kXmlErrAttributePrefix, text.c_str());
      rc = callbacks_->Error(kXmlErrAttributePrefix, text.c_str());
      if (rc != kOk) return rc;
    }
  } else if (!include_element_prefix_ && colon) {
    // Lenient mode strips "p:" from the local name unless include_element_prefix_ is set.
    local = colon + 1;
  }
  // The whole qualified name when an unknown prefix is kept; up to a NUL byte otherwise.
  const int local_len =
      local == qname && unknown_prefix ? qlen : static_cast<int>(std::strlen(local));

  // With a DOM, the node is created before the callback so that node id 0 means no DOM.
  uint32_t element = 0;
  if (build_dom_) {
    rc = DomStartElement(local, local_len, qname, plen, unknown_prefix, empty, &element);
    if (rc != kOk) return rc;
  }

  // Kept before the callback, which sees only the elements opened before this one.
  OpenElement* open = open_.GetOrCreate(depth_);
  if (!open) return Fail(kErrOutOfMemory, kTextOutOfMemory);
  rc = open->qname.Assign(element_name_);
  // When both the new URI and the reused entry's old URI are empty, the Set is skipped; otherwise
  // a stale URI from an earlier element at this depth is overwritten.
  if (rc == kOk && (uri_len > 0 || !open->uri.empty())) rc = open->uri.Set(uri, uri_len);
  if (rc != kOk) return Fail(rc, kTextOutOfMemory);
  open->local_offset = static_cast<int>(local - qname);

  in_start_tag_ = true;
  rc = callbacks_->StartElement(open->uri.c_str(), open->qname.c_str() + open->local_offset,
                                open->qname.c_str(), empty ? 1 : 0);
  in_start_tag_ = false;
  if (rc != kOk) return rc;
  // The attributes belong to this start tag only, so they are dropped after StartElement has had
  // the chance to read them.
  if (attributes_.Count() > 0) attributes_.Clear(false);
  // A handler that reset the parser took the open elements with it.
  bool plain = element_name_plain_;
  // If the callback reset the parser, the entry is rebuilt from element_name_ without URI or
  // prefix split. It is marked not plain, so its end tag takes the slow path.
  if (open_.At(depth_) != open) {
    open = open_.GetOrCreate(depth_);
    if (!open) return Fail(kErrOutOfMemory, kTextOutOfMemory);
    rc = open->qname.Assign(element_name_);
    if (rc != kOk) return Fail(rc, kTextOutOfMemory);
    open->uri.Reset();
    open->local_offset = 0;
    plain = false;
  }
  // plain_tables records the tables version under which the raw-byte name is valid; a later table
  // rebuild disables the fast end-tag match.
  open->plain_tables = plain ? tables_version_ : 0;

  // An empty inline string is as Reset would leave it.
  if (!open->text.empty() || open->text.OnHeap()) open->text.Reset();
  if (!open->space.empty() || open->space.OnHeap()) open->space.Reset();
  open->dom_text = 0;
  open->dom_text_length = 0;
  open->had_text = false;
  open->dom = element;
  ++depth_;
  // An empty element closes at once, with both end offsets just past its ">".
  if (empty) return EndOneElement(true, base_ + pos_ + 1, base_ + pos_ + 1);
  // Lenient mode treats SCRIPT, in any case, as script: until its end tag, other markup inside is
  // text.
  if (!strict_ &&
      EqualsNoCase(std::string_view(open->qname.c_str(), open->qname.length()), "SCRIPT")) {
    in_script_ = true;
  }
  return kOk;
}

int XmlParser::EndOneElement(bool empty, int64_t end_lt, int64_t end_gt) {
  // Ends the innermost element. The callback comes first, then its namespace scopes close, then
  // the DOM node ends; depth_ drops last.
  OpenElement* top = open_.At(depth_ - 1);
  int rc = callbacks_->EndElement(top->uri.c_str(), top->qname.c_str() + top->local_offset,
                                  top->qname.c_str(),
                                  empty ? 1 : 0);
  if (rc != kOk) return rc;
  // Declarations of this element go out of scope, the latest first.
  while (scope_count_ > 0 && scopes_.At(scope_count_ - 1)->depth >= depth_) {
    XmlNamespaceRecord* scope = scopes_.At(scope_count_ - 1);
    --scope_count_;
    rc = callbacks_->EndPrefixMapping(scope->prefix.c_str());
    if (rc != kOk) return rc;
  }
  // The DOM node receives the absolute offsets of the end tag's "<" and just past its ">".
  if (build_dom_) {
    rc = DomEndElement(*top, end_lt, end_gt);
    if (rc != kOk) return rc;
  }
  // Closing the SCRIPT element ends script mode.
  if (in_script_ && top->qname.EqualsNoCase("SCRIPT")) in_script_ = false;
  --depth_;
  return kOk;
}

int XmlParser::EndTag(const char* name, int n, int64_t end_lt, int64_t end_gt) {
  // Strict mode needs a byte-exact match with the innermost element; anything else is an
  // unbalanced-tag error that names the tag.
  if (strict_) {
    if (depth_ == 0 || !open_.At(depth_ - 1)->qname.EqualsBytes(name, n)) {
      ByteString text;
      text.SetText(kTextUnbalancedName);
      text.Append(name, n);
      return Fail(kXmlErrUnbalancedTag, text.c_str());
    }
    return EndOneElement(false, end_lt, end_gt);
  }
  // Lenient: the end tag closes the innermost open element of that name and every element
  // opened inside it; an end tag nothing matches is ignored.
  int match = -1;
  for (int i = depth_ - 1; i >= 0; --i) {
    const ByteString& q = open_.At(i)->qname;
    if (q.length() == n && StrNICmp(q.c_str(), name, n) == 0) {
      match = i;
      break;
    }
  }
  // Example: with a, b and c open, "</B>" closes c and then b, both with this end tag's offsets,
  // while "</x>" changes nothing.
  if (match < 0) return kOk;
  while (depth_ > match) {
    int rc = EndOneElement(false, end_lt, end_gt);
    if (rc != kOk) return rc;
  }
  return kOk;
}

// ---- End of input ----

int XmlParser::Flush(bool require_markup) {
  // After a failure, Flush only publishes the recorded text and returns the sticky code.
  if (failed_) {
    CopyParseError();
    return failed_;
  }
  // Any failure here, from FinishInput or from appending the replacement character, is reported
  // with the out-of-memory text.
  int rc = FinishInput();
  if (rc == kOk && (partial_need_ > 0 || high_surrogate_)) {
    // A character cut short by the end of the input.
    partial_need_ = 0;
    partial_ = 0;
    high_surrogate_ = 0;
    // A character left incomplete at the end of input becomes kReplacement in the buffer.
    rc = AppendCodePoint(kReplacement, buffer_);
  }
  if (rc != kOk) rc = Fail(rc, kTextOutOfMemory);
  // at_end_ stops ConvertedNameCharLength from waiting for more bytes, so Run can read the rest to
  // its end.
  at_end_ = true;
  if (rc == kOk) rc = Run();
  // A reference still open at the end is closed as if no ";" came.
  if (rc == kOk && state_ == kRefText) rc = EndReference(false);
  // Whitespace after the last tag is reported as ignorable, and the state moves to text so the
  // flush below finds nothing left.
  if (rc == kOk && state_ == kAfterTag) {
    if (buffer_.length() > ws_start_) {
      rc = EmitWhitespace(buffer_.data() + ws_start_, buffer_.length() - ws_start_);
    }
    text_start_ = buffer_.length();
    if (rc == kOk) state_ = kText;
  }
  // Pending text is split into characters and trailing whitespace as before markup.
  if (rc == kOk && state_ == kText) rc = FlushText(buffer_.length(), kFlushBeforeMarkup);
  // Elements still open at the end fail only in strict mode; lenient mode leaves them open.
  if (rc == kOk && strict_ && depth_ > 0) rc = FailCode(kXmlErrUnbalancedDocument);
  if (rc == kOk && build_dom_) {
    // With a DOM, input that produced no root fails only when markup is required; more than one
    // root fails unless allowed.
    if (dom_.root_count() == 0 && require_markup) {
      rc = Fail(kXmlErrNoDom, kTextNoMarkup);
    } else if (dom_.root_count() > 1 && !allow_more_than_one_root_) {
      rc = FailCode(kXmlErrManyRoots);
    }
  }
  // Ending anywhere but text or after a tag, for example inside "<a x=", is an end-state error.
  if (rc == kOk && state_ != kText && state_ != kAfterTag) rc = FailCode(kXmlErrEndState);
  if (rc != kOk) {
    if (!failed_) failed_ = rc;
    if (parse_error_.empty()) parse_error_.SetText(XmlErrorText(rc));
    CopyParseError();
    return rc;
  }
  // On success the DOM cursor starts over.
  cursor_.Reset();
  return kOk;
}

// ---- Original text ----

int XmlParser::SubTreeText(const char** text) {
  *text = "";
  // DOM offsets are absolute and used directly as buffer indices, so this works only while the
  // original text is kept and no prefix has been dropped (base_ == 0).
  if (!keep_original_text_ || base_ != 0) {
    return SetParseError(kXmlErrNoSubtree, kTextNoSubtree);
  }
  // Works on the element at the cursor; no element gives an empty string and success.
  const uint32_t element = cursor_.Current();
  if (element == 0) return kOk;
  const int64_t from = dom_.Node(element).start_lt;
  int64_t to = dom_.Node(element).end_gt;
  if (to == 0) to = buffer_.length();  // still open
  to = std::min<int64_t>(to, buffer_.length());
  // Offsets are clamped to the buffer. The result lives in subtree_answer_ and holds until the
  // next call.
  if (from > to) return kOk;
  int rc = subtree_answer_.Set(buffer_.data() + from, static_cast<int>(to - from));
  if (rc != kOk) return SetParseError(rc, kTextOutOfMemory);
  *text = subtree_answer_.c_str();
  return kOk;
}

int XmlParser::ContentsText(const char** text) {
  *text = "";
  // Same conditions as SubTreeText; the slice here runs from the start tag's stored end to the end
  // tag's stored start, so it excludes both tags.
  if (!keep_original_text_ || base_ != 0) {
    return SetParseError(kXmlErrNoSubtree, kTextNoSubtree);
  }
  const uint32_t element = cursor_.Current();
  if (element == 0) return kOk;
  // An end_lt of 0 means the element is still open, and its contents then run to the end of the
  // buffer.
  const int64_t from = dom_.Node(element).start_gt;
  int64_t to = dom_.Node(element).end_lt;
  if (to == 0) to = buffer_.length();
  to = std::min<int64_t>(to, buffer_.length());
  if (from > to) return kOk;
  int rc = contents_answer_.Set(buffer_.data() + from, static_cast<int>(to - from));
  if (rc != kOk) return SetParseError(rc, kTextOutOfMemory);
  *text = contents_answer_.c_str();
  return kOk;
}

}  // namespace tw
