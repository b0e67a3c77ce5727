/*
 * Provides the common base of components: a chain of Config handlers, where each class answers its
 * own setting names and passes the rest to its base, ending here. Requests come from ConfigText,
 * which parses a text into a ConfigRequest, or from ListConfigNames, which sends recording
 * requests down the chain to collect the names. Answers are kept in one buffer, config_answer_,
 * which the answer pointer refers to. An error code and an error text are set, composed or
 * appended by the error methods. Log output goes to FireLog when the level allows it, and to an
 * append-only file when a path is set.
 */
#include "foundation/component_base.h"

#include <atomic>
#include <cstring>

#include "foundation/debug_log.h"
#include "foundation/text_conversion.h"
#include "platform/codepage.h"
#include "platform/file.h"
#include "platform/last_error.h"
#include "platform/time.h"

namespace tw {

namespace {

constexpr char kTextUnknownSetting[] = "Unknown config setting.";
constexpr char kTextOutOfMemory[] = "Out of memory.";
constexpr char kTextInterrupted[] = "Interrupted.";

constexpr unsigned kJapaneseAnsiCodePage = 932;

// Atomic, so instances made on different threads get distinct numbers, starting at 1. The number
// appears in each file log prefix.
std::atomic<int64_t> next_instance{1};

const char* OrEmpty(const char* text) { return text != nullptr ? text : ""; }

}  // namespace

// Returns null for every other code, so those callers must supply their own text.
const char* DefaultErrorText(int code) {
  switch (code) {
    case kErrOutOfMemory:
      return kTextOutOfMemory;
    case kErrInterrupted:
      return kTextInterrupted;
    default:
      return nullptr;
  }
}

ComponentBase::ComponentBase() : instance_(next_instance.fetch_add(1)) {}

ComponentBase::~ComponentBase() = default;

int ComponentBase::ConfigText(const char* text, const char** answer) {
  const char* ignored = nullptr;
  // The answer pointer is optional, and the answer is empty unless a handler sets it, even when
  // parsing fails.
  if (answer == nullptr) answer = &ignored;
  *answer = "";
  ConfigRequest request;
  int rc = request.Parse(text);
  if (rc != kOk) return rc;
  return Config(request, answer);
}

int ComponentBase::ListConfigNames(StringList* names) {
  // Names are collected without duplicates, compared without case. The first failed add is kept in
  // rc, and later adds are skipped.
  struct Collected {
    StringList* names;
    int rc;
  } collected{names, kOk};
  auto record = [](void* context, const char* name) {
    auto* c = static_cast<Collected*>(context);
    for (int i = 0; i < c->names->Count(); ++i) {
      if (EqualsNoCase(c->names->Get(i), name)) return;
    }
    if (c->rc == kOk) c->rc = c->names->AddText(name);
  };
  // The walk ends at the root's unknown-setting answer, which must not become the last error.
  const int saved_code = error_code_;
  ByteString saved_text;
  int rc = saved_text.Assign(error_text_);
  // The chain is walked once as a read request and once as a write request, and the names from
  // both walks are merged.
  for (const bool read : {true, false}) {
    if (rc != kOk) break;
    ConfigRequest request;
    request.StartRecording(read, record, &collected);
    const char* answer = "";
    // The result is ignored, because each walk ends at the unknown-setting answer.
    Config(request, &answer);
  }
  error_code_ = saved_code;
  if (rc == kOk) rc = error_text_.Assign(saved_text);
  // A failure to save or restore the error text takes precedence over a failure to record a name.
  return rc != kOk ? rc : collected.rc;
}

// A negative value becomes a large unsigned number: -1 becomes 0xFFFFFFFF, which fails the 0 to 3
// test and goes to IsValidCodePage.
bool ComponentBase::IsConvertibleCodePage(int code_page) {
  const auto cp = static_cast<unsigned>(code_page);
  // 0 to 3 name the system's own code pages, which always convert.
  return cp <= win::CP_THREAD_ACP || win::IsValidCodePage(cp);
}

int ComponentBase::Config(ConfigRequest& request, const char** answer) {
  const bool read = request.is_read();
  if (request.NameIs("CodePage")) {
    if (read) return SetConfigAnswerSigned(GetCodePage(), answer);
    const int code_page = request.ValueAsInt();
    // Every text passes through it: one the platform cannot convert would empty them all.
    if (!IsConvertibleCodePage(code_page)) {
      // If composing the text fails, that code is returned and error_code_ is left as it was.
      const int rc = SetErrorTextNum("Invalid CodePage value: ", code_page, ".");
      if (rc != kOk) return rc;
      error_code_ = kErrInvalidValue;
      return kErrInvalidValue;
    }
    code_page_ = code_page;
    return kOk;
  }
  if (request.NameIs("CharsetMode")) {
    if (read) return SetConfigAnswerSigned(charset_mode_, answer);
    // Truncated to 8 bits: a value of 300 is stored as 44.
    charset_mode_ = static_cast<int8_t>(request.ValueAsInt());
    return kOk;
  }
  if (request.NameIs("LogDebugFile")) {
    if (read) return SetConfigAnswer(log_file_.c_str(), answer);
    return SetLogFile(request.value().c_str());
  }
  if (request.NameIs("LogDebugOption")) {
    if (read) return SetConfigAnswerUInt(log_option_, answer);
    // Read as 64-bit, so values above INT32_MAX up to 0xFFFFFFFF survive the conversion and are
    // answered unsigned.
    log_option_ = static_cast<uint32_t>(request.ValueAsInt64());
    return kOk;
  }
  if (request.NameIs("LastError")) {
    if (read) return SetConfigAnswer(error_text_.c_str(), answer);
    return kOk;  // read only; a write is ignored
  }
  if (request.NameIs("ZeroMemory")) {
    if (read) return SetConfigAnswerBool(ZeroMemoryEnabled(), answer);
    SetZeroMemory(request.ValueAsBool());
    return kOk;
  }
  // No class along the chain knows the name.
  config_answer_.Reset();
  *answer = "";
  SetErrorText(kTextUnknownSetting);
  return kErrUnknownSetting;
}

// Each setter points the answer into config_answer_, even when storing the value failed.
int ComponentBase::SetConfigAnswer(const char* text, const char** answer) {
  int rc = config_answer_.SetText(text);
  *answer = config_answer_.c_str();
  return rc;
}

int ComponentBase::SetConfigAnswerUInt(uint32_t value, const char** answer) {
  config_answer_.Reset();
  int rc = config_answer_.AppendUInt(value);
  *answer = config_answer_.c_str();
  return rc;
}

int ComponentBase::SetConfigAnswerSigned(int32_t value, const char** answer) {
  config_answer_.Reset();
  int rc = config_answer_.AppendInt(value);
  *answer = config_answer_.c_str();
  return rc;
}

int ComponentBase::SetConfigAnswerInt64(int64_t value, const char** answer) {
  int rc = config_answer_.SetInt64(value);
  *answer = config_answer_.c_str();
  return rc;
}

// ---- Error texts ----

int ComponentBase::SetErrorText(const char* text) {
  if (text == error_text_.c_str()) return kOk;  // already the text; a self-copy would overlap
  int rc = error_text_.SetText(text);
  // A file the share check refused says why, whichever call reports the failure; a cleared text
  // starts afresh.
  const char* why = win::TakeShareCheckRefusal();
  // Any pending refusal is taken on every call, so it is used up even when not appended. It is
  // appended only to a non-empty text that does not already contain it.
  if (rc == kOk && why != nullptr && text != nullptr && *text != '\0' && std::strstr(text, why) == nullptr) {
    rc = error_text_.AppendByte(' ');
    if (rc == kOk) rc = error_text_.AppendText(why);
  }
  return rc;
}

// Sets the code before the text, so the code stands even if storing the text fails.
int ComponentBase::SetErrorTextCode(int code, const char* text) {
  error_code_ = code;
  return SetErrorText(text);
}

int ComponentBase::SetErrorText4(const char* t1, const char* t2, const char* t3, const char* t4) {
  // SetErrorText4 and SetErrorTextNum clear the code to 0. SetErrorTextNumKeep keeps it and writes
  // the number in hexadecimal of its unsigned value, so -1 appears as the hex of 0xFFFFFFFF.
  error_code_ = 0;
  // Built aside: a text may be the current error text itself.
  ByteString text;
  int rc = text.AppendText(OrEmpty(t1));
  if (rc == kOk) rc = text.AppendText(OrEmpty(t2));
  if (rc == kOk) rc = text.AppendText(OrEmpty(t3));
  if (rc == kOk) rc = text.AppendText(OrEmpty(t4));
  if (rc == kOk) rc = error_text_.Assign(text);
  return rc;
}

int ComponentBase::SetErrorTextNum(const char* t1, int n, const char* t2) {
  error_code_ = 0;
  ByteString text;
  int rc = text.AppendText(OrEmpty(t1));
  if (rc == kOk) rc = text.AppendInt(n);
  if (rc == kOk) rc = text.AppendText(OrEmpty(t2));
  if (rc == kOk) rc = error_text_.Assign(text);
  return rc;
}

int ComponentBase::SetErrorTextNumKeep(const char* t1, int n, const char* t2) {
  ByteString text;
  int rc = text.AppendText(OrEmpty(t1));
  if (rc == kOk) rc = text.AppendHex(static_cast<uint32_t>(n));
  if (rc == kOk) rc = text.AppendText(OrEmpty(t2));
  if (rc == kOk) rc = error_text_.Assign(text);
  return rc;
}

int ComponentBase::AppendErrorText(const char* t1, int n, const char* t2) {
  ByteString text;
  // The current text is copied first and the number is appended in decimal, so repeated calls
  // build up the text.
  int rc = text.Assign(error_text_);
  if (rc == kOk) rc = text.AppendText(OrEmpty(t1));
  if (rc == kOk) rc = text.AppendInt(n);
  if (rc == kOk) rc = text.AppendText(OrEmpty(t2));
  if (rc == kOk) rc = error_text_.Assign(text);
  return rc;
}

int ComponentBase::SetErrorTextLastError(const char* text) {
  // Taken first: building the text must not be able to change it.
  const win::DWORD last_error = win::GetLastError();
  ByteString composed;
  int rc = composed.AppendText(OrEmpty(text));
  if (rc == kOk) rc = composed.AppendText(" (error ");
  if (rc == kOk) rc = composed.AppendHex(last_error);
  if (rc == kOk) rc = composed.AppendText(").");
  if (rc == kOk) rc = error_text_.Assign(composed);
  return rc;
}

void ComponentBase::InitCharset() {
  error_code_ = 0;
  error_text_.Reset();
  // charset_mode_ is 1 only when the system ANSI code page is 932; the error code and text are
  // cleared first.
  charset_mode_ = win::GetACP() == kJapaneseAnsiCodePage ? 1 : 0;
}

// ---- Logging ----

int ComponentBase::LogAtLevel(int level, const char* text, const char* type) {
  // Logs when log_level_ is at least level. The result of FireLog is not examined, and kOk is
  // always returned.
  if (log_level_ < level) return kOk;
  FireLog(level, OrEmpty(text), OrEmpty(type));
  return kOk;
}

namespace {

int Concat(ByteString& out, const char* t1, const char* t2) {
  int rc = out.AppendText(OrEmpty(t1));
  if (rc == kOk) rc = out.AppendText(OrEmpty(t2));
  return rc;
}

}  // namespace

int ComponentBase::LogText2(const char* t1, const char* t2, const char* type) {
  // The level is checked before the text is built, so a disabled level costs no allocation.
  // LogAtLevel checks again.
  if (log_level_ < kLogInfo) return kOk;
  ByteString text;
  int rc = Concat(text, t1, t2);
  if (rc != kOk) return rc;
  return LogAtLevel(kLogInfo, text.c_str(), type);
}

int ComponentBase::LogText2Verbose(const char* t1, const char* t2, const char* type) {
  if (log_level_ < kLogVerbose) return kOk;
  ByteString text;
  int rc = Concat(text, t1, t2);
  if (rc != kOk) return rc;
  return LogAtLevel(kLogVerbose, text.c_str(), type);
}

int ComponentBase::LogText2Debug(const char* t1, const char* t2, const char* type) {
  if (log_level_ < kLogDebug) return kOk;
  ByteString text;
  int rc = Concat(text, t1, t2);
  if (rc != kOk) return rc;
  return LogAtLevel(kLogDebug, text.c_str(), type);
}

int ComponentBase::LogDataDebug(const void* bytes, int n, const char* type) {
  if (log_level_ < kLogVerbose) return kOk;
  ByteString text;
  // Null bytes or a count of zero or less log an empty text.
  if (bytes != nullptr && n > 0) {
    int rc = text.Set(bytes, n);
    if (rc != kOk) return rc;
  }
  return LogAtLevel(kLogDebug, text.c_str(), type);
}

// ---- Debug log file ----

int ComponentBase::SetLogFile(const char* path) {
  int rc = log_file_.SetText(path);
  // A failed set leaves the path empty, and file output must follow what is stored.
  log_to_file_ = !log_file_.empty();
  return rc;
}

int ComponentBase::LogFilePrefix(ByteString& line, bool local) {
  // Leaves the line untouched when file output is off. When it is on, the line is reset, so the
  // prefix starts it.
  if (!log_to_file_) return kOk;
  win::SYSTEMTIME now{};
  if (local) {
    win::GetLocalTime(&now);
  } else {
    win::GetSystemTime(&now);
  }
  line.Reset();
  return AppendDebugLogPrefix(line, instance_, now);
}

int ComponentBase::LogFileLine(const char* text) {
  if (!log_to_file_) return kOk;
  ByteString line;
  int rc = LogFilePrefix(line, true);
  if (rc == kOk) rc = line.AppendText(OrEmpty(text));
  if (rc == kOk) rc = line.AppendText("\r\n");
  if (rc != kOk) return rc;
  // Every line opens, appends to and closes the file. code_page_ is used to convert a path outside
  // ASCII.
  return AppendToDebugLog(log_file_.c_str(), code_page_, line.data(), line.length());
}

int ComponentBase::LogFileData(const char* label, const void* bytes, int n) {
  if (!log_to_file_) return kOk;
  ByteString block;
  int rc = LogFilePrefix(block, true);
  // Writes a header with the label and the byte count, then a hex dump of the bytes, after the
  // time prefix.
  if (rc == kOk) rc = AppendDebugLogBlock(block, OrEmpty(label), bytes, n);
  if (rc != kOk) return rc;
  return AppendToDebugLog(log_file_.c_str(), code_page_, block.data(), block.length());
}

}  // namespace tw
