// The response side of the HTTP client: status line, header lines, bodies (identity, chunked,
// close-delimited; gzip and deflate decoded), the output to memory, a file or a stream, and the
// verdict at the end of the transfer.
#include <cstdio>
#include <cstring>

#include "formats/gzip_header.h"
#include "foundation/text_conversion.h"
#include "http/http_client.h"
#include "net/winsock_errors.h"

namespace tw {
namespace {

// Reads one response to the client's request out of the bytes the socket hands in, with
// read_state_ choosing the path: head lines are joined in line_buffer_ and go through
// OnResponseLine to the status-line and header parsers. OnHeadComplete then picks the body mode,
// and body bytes pass from OnBodyBytes through OnBodyData, which decodes gzip or deflate, to
// DeliverBody, which writes to a file, a stream or transferred_data_. EndResponseTransfer records
// the first verdict, guarded by transfer_ended_, and decides whether the connection is kept.
// OnDisconnectedEvent turns an early close into a verdict for the state it cut. EndTransfer maps
// the finished response to a result, an authentication retry, a resend or a redirect.
// ResetResponseState must run before each response so the per-response fields start empty.
constexpr char kTextHeadTooLarge[] = "The response head is larger than 65536 bytes.";
constexpr char kTextBadStatusLine[] = "HTTP protocol error. Invalid status line.";
constexpr char kTextBadContentLength[] = "HTTP protocol error. Invalid Content-Length header.";
constexpr char kTextBadHeaderLine[] = "HTTP protocol error. Invalid header line.";
constexpr char kTextTransferCoding[] = "HTTP protocol error. Unsupported transfer coding: %.40s.";
constexpr char kTextBodyResent[] = "The opening HEAD was answered without a challenge; sending the request.";
constexpr char kTextDocumentTooLarge[] =
    "The response body is larger than the %lld bytes allowed for a parsed answer.";
constexpr char kTextUnannouncedTooLarge[] =
    "The response announced no length and its body outgrew the %lld bytes held in memory without a "
    "limit; set TransferredDataLimit to hold more.";
constexpr char kTextErrorBodyCut[] =
    "The body of the failure response was cut at %d bytes; the rest was not read.";
constexpr char kTextMemoryBodyCut[] =
    "The response body kept in memory was cut at the limit of %lld bytes (TransferredDataLimit); "
    "the rest was not read.";
constexpr char kTextDecoderInit[] = "Could not initialize decompressor.";
constexpr char kTextDecompress[] = "Could not decompress content.";
constexpr char kTextGzipHeader[] = "The GZIP header is invalid.";
constexpr char kTextOpenLocalFile[] = "Can't open local file for writing.";
constexpr char kTextWriteLocalFile[] = "Error writing to LocalFile.";
constexpr char kTextWriteLocalFileFull[] = "Error writing to LocalFile. The disk is full.";
constexpr char kTextWriteStream[] = "Error writing to the download stream.";
constexpr char kTextAppendData[] = "Error appending to TransferredData.";
constexpr char kTextConnectionClosed[] = "Connection closed.";
constexpr char kTextClosedInHead[] = "Connection closed before the end of the response head.";
constexpr char kTextH2Closed[] = "Connection closed before the HTTP/2 stream ended.";
constexpr char kTextH2ClosedAfterGoaway[] =
    "Connection closed before the HTTP/2 stream ended, after a GOAWAY frame with error code %s that "
    "named the stream as taken.";
constexpr char kTextH2LongBody[] =
    "The HTTP/2 response is malformed: its DATA frames carry more than the %lld bytes that "
    "Content-Length announced.";
constexpr char kTextClosedInBody[] =
    "Connection closed before the end of the response body (%llu of %lld bytes).";
constexpr char kTextClosedWithoutNotify[] =
    "Connection closed without TLS close_notify before the end of a response body without a length.";
constexpr char kTextClosedInChunks[] =
    "Connection closed before the last chunk of the response body.";
constexpr char kTextNoLocation[] =
    "HTTP protocol error. Expected header 'redirectlocation' was not found.";
constexpr char kTextConnectionCloseWait[] =
    "Received header 'Connection: close', waiting for the connection to close.";
// The largest body kept in memory: a ByteString's length.
constexpr uint64_t kMaxMemoryBody = 0x7FFFFF00u;

// True when the comma-separated list holds the token (without case).
bool ListHasToken(const char* list, const char* token) {
  // Entries are split at commas, with leading blanks and commas skipped and trailing blanks
  // trimmed, then compared with ASCII case folding; for "Keep-Alive, close" and "close" the first
  // entry has length 10 and is skipped, the second matches. An empty list gives false.
  const int n = static_cast<int>(std::strlen(token));
  const char* p = list;
  while (*p != '\0') {
    while (*p == ' ' || *p == '\t' || *p == ',') ++p;
    const char* start = p;
    while (*p != '\0' && *p != ',') ++p;
    const char* end = p;
    while (end > start && (end[-1] == ' ' || end[-1] == '\t')) --end;
    // Only an entry of exactly the token's length is compared, so "closed" never matches "close".
    if (end - start == n) {
      int i = 0;
      while (i < n) {
        char a = start[i], b = token[i];
        if (a >= 'A' && a <= 'Z') a = static_cast<char>(a + 32);
        if (b >= 'A' && b <= 'Z') b = static_cast<char>(b + 32);
        if (a != b) break;
        ++i;
      }
      if (i == n) return true;
    }
  }
  return false;
}

// The first transfer coding of the list that cannot be read: anything but "chunked" (which must
// come last) and "identity". Null when every coding is understood.
const char* UnsupportedTransferCoding(const char* list, ByteString& token) {
  // For "gzip, chunked" the result is "gzip"; for "chunked, identity" it is "identity", because
  // nothing may follow chunked; for "identity, chunked" it is null. The returned text lives in the
  // caller's token.
  const char* p = list;
  bool chunked_seen = false;
  while (*p != '\0') {
    while (*p == ' ' || *p == '\t' || *p == ',') ++p;
    if (*p == '\0') break;
    const char* start = p;
    while (*p != '\0' && *p != ',') ++p;
    const char* end = p;
    while (end > start && (end[-1] == ' ' || end[-1] == '\t')) --end;
    // If the token cannot be stored, the whole list is returned, so the error text names the list
    // itself.
    if (token.Set(start, static_cast<int>(end - start)) != kOk) return list;
    // A coding after chunked would hide where the body ends.
    if (chunked_seen) return token.c_str();
    if (EqualsNoCase(token.c_str(), "chunked")) {
      chunked_seen = true;
    } else if (!EqualsNoCase(token.c_str(), "identity")) {
      return token.c_str();
    }
  }
  return nullptr;
}

// The first word of text and the rest after the blanks that follow it.
void SplitScheme(const char* text, ByteString& scheme, const char** rest) {
  // "Digest realm=x" gives the scheme "Digest" and the rest "realm=x"; a value without blanks
  // leaves the rest empty.
  const char* p = text;
  while (*p != '\0' && *p != ' ' && *p != '\t') ++p;
  scheme.Set(text, static_cast<int>(p - text));
  while (*p == ' ' || *p == '\t') ++p;
  *rest = p;
}

}  // namespace

// ---- State ----

void HttpClient::ResetResponseState() {
  // Clears everything one response leaves behind, so the next read starts at the status line;
  // content_length_ of -1 means no length was announced, and any local file still open is closed.
  read_state_ = ReadState::kStatus;
  transfer_ended_ = false;
  end_transfer_fired_ = false;
  response_error_ = false;
  response_error_code_ = 0;
  response_error_text_.Reset();
  connection_reusable_ = false;
  connection_close_header_ = false;
  keep_alive_header_ = false;
  line_buffer_.Reset();
  head_bytes_ = 0;
  status_line_.Reset();
  protocol_.Reset();
  reason_.Reset();
  status_code_ = 0;
  transferred_headers_.Reset();
  parsed_headers_.Clear();
  current_header_name_.Reset();
  response_content_type_.Reset();
  content_length_ = -1;
  chunked_ = false;
  chunk_decoder_.Reset();
  content_encoding_ = kContentEncodingNone;
  inflater_.Reset();
  redirect_location_.Reset();
  decoded_bytes_ = 0;
  body_received_ = 0;
  memory_body_cut_ = false;
  bytes_transferred_ = 0;
  CloseLocalFile();
  local_file_failed_ = false;
  response_started_ = false;
}

// Returns the code it was given, so callers can end the transfer and return in one step; once a
// verdict exists, EndResponseTransfer keeps it and this call changes nothing.
int HttpClient::FailResponse(int code, const char* text) {
  EndResponseTransfer(code, text);
  return code;
}

// Only a 2xx answer goes to LocalFile or the download stream; every other status, for example a
// 404 with LocalFile set, is kept in memory where it can become error text.
bool HttpClient::BodyToMemory() const {
  const bool success = status_code_ >= 200 && status_code_ <= 299;
  return !(success && (local_file_.Length() > 0 || download_stream_ != nullptr));
}

// ---- Data input ----

int HttpClient::OnDataInEvent(const void* bytes, int n, bool end_of_record) {
  // Any received byte restarts the timeout, even bytes that are later ignored.
  if (n > 0) RearmTimeoutAfterTraffic();
  // Once ALPN has chosen h2 the flag stays set, so the check is made once per connection;
  // OnDisconnectedEvent clears it.
  if (http2_active_ || (http2_wanted_ && AlpnChoseH2())) {
    // Frames arrive between requests too (SETTINGS, PING, GOAWAY): all go to the connection. Only
    // the stream's own head and data count as its answer.
    http2_active_ = true;
    return ReceiveHttp2(bytes, n);
  }
  if (!expecting_response_ || transfer_ended_) {
    // Bytes nobody asked for: the connection's framing can no longer be trusted.
    if (n > 0) {
      connection_reusable_ = false;
      connection_dirty_ = true;
      // An idle kept-alive connection that sends bytes unasked is dropped at once.
      if (!expecting_response_ && keep_alive_ && HasSocket()) CloseConnection();
    }
    return kOk;
  }
  const uint8_t* p = static_cast<const uint8_t*>(bytes);
  response_bytes_seen_ += static_cast<uint64_t>(n > 0 ? n : 0);
  switch (read_state_) {
    case ReadState::kStatus:
    case ReadState::kInterim:
    case ReadState::kHeaders: {
      // Each completed line counts one byte on top of its piece's bytes, so the limit covers the
      // line ends too.
      head_bytes_ += n + (end_of_record ? 1 : 0);
      if (head_bytes_ > kMaxResponseHeadBytes) {
        FailResponse(kErrHttpProtocol, kTextHeadTooLarge);
        return kOk;
      }
      if (!end_of_record) {
        // A line longer than one receive piece: joined before it is read.
        if (line_buffer_.Append(p, n) != kOk) FailResponse(kErrOutOfMemory, "Out of memory.");
        return kOk;
      }
      // A line that arrived whole is read in place without being copied.
      if (line_buffer_.empty()) {
        OnResponseLine(reinterpret_cast<const char*>(p), n);
        return kOk;
      }
      if (line_buffer_.Append(p, n) != kOk) {
        FailResponse(kErrOutOfMemory, "Out of memory.");
        return kOk;
      }
      // The buffer is moved out and reset, so the next line starts empty whatever the move left in
      // it.
      ByteString line(std::move(line_buffer_));
      line_buffer_.Reset();
      OnResponseLine(line.c_str(), line.length());
      return kOk;
    }
    case ReadState::kBody:
    case ReadState::kChunked:
      if (n > 0) OnBodyBytes(p, n);
      return kOk;
    case ReadState::kDone:
      connection_reusable_ = false;
      return kOk;
  }
  return kOk;
}

int HttpClient::OnResponseLine(const char* line, int n) {
  // The line's LF has already been cut; only a CR before it is left to strip.
  if (n > 0 && line[n - 1] == '\r') --n;
  switch (read_state_) {
    case ReadState::kStatus:
      // Blank lines before a status line are skipped.
      if (n == 0) return kOk;
      return OnStatusLine(line, n);
    case ReadState::kInterim:
      // While an interim (1xx) head is read its header lines are ignored; a line starting with 'H'
      // is taken as the next status line, and a blank line goes back to waiting for one, dropping
      // what the 1xx left.
      if (n > 0 && line[0] == 'H') return OnStatusLine(line, n);
      if (n == 0) {
        read_state_ = ReadState::kStatus;
        status_line_.Reset();
        transferred_headers_.Reset();
        response_content_type_.Reset();
        ClearTransferredData();
      }
      return kOk;
    case ReadState::kHeaders:
      return OnHeaderLine(line, n);
    default:
      return kOk;
  }
}

// "HTTP/1.1 200 OK" gives protocol "HTTP/1.1", code 200 and reason "OK"; "HTTP/1.1 2000 X" fails
// because four digits are read, "HTTP/2 200" fails the length-8 version test, and "HTTP/1.1 200"
// is accepted with an empty reason.
int HttpClient::OnStatusLine(const char* line, int n) {
  // A NUL would cut the line short wherever it is later read as text.
  if (std::memchr(line, '\0', static_cast<size_t>(n)) != nullptr) {
    return FailResponse(kErrHttpProtocol, kTextBadStatusLine);
  }
  // A status line after an interim one starts the counts and the collected text over.
  bytes_transferred_ = 0;
  decoded_bytes_ = 0;
  status_line_.Reset();
  transferred_headers_.Reset();
  response_content_type_.Reset();
  ClearTransferredData();
  LogAtLevel(kLogInfo, "Response Received", "Info");
  read_state_ = ReadState::kHeaders;
  if (status_line_.Set(line, n) != kOk) return FailResponse(kErrOutOfMemory, "Out of memory.");
  LogText2("Status Line: ", status_line_.c_str(), "Info");

  const char* p = status_line_.c_str();
  const char* end = p + status_line_.length();
  const char* word = p;
  while (p < end && *p != ' ') ++p;
  protocol_.Set(word, static_cast<int>(p - word));
  while (p < end && *p == ' ') ++p;
  int code = 0;
  int digits = 0;
  // Up to four digits are read so that a fourth digit can be seen and the code refused.
  while (p < end && *p >= '0' && *p <= '9' && digits < 4) {
    code = code * 10 + (*p - '0');
    ++digits;
    ++p;
  }
  const bool code_ends = p == end || *p == ' ';
  while (p < end && *p == ' ') ++p;
  reason_.Set(p, static_cast<int>(end - p));
  // Only HTTP/1.x is read this way; any other version would frame its messages differently.
  const char* version = protocol_.c_str();
  const bool http1 = protocol_.length() == 8 && std::strncmp(version, "HTTP/1.", 7) == 0 &&
                     version[7] >= '0' && version[7] <= '9';
  if (!http1 || digits != 3 || !code_ends) {
    return FailResponse(kErrHttpProtocol, kTextBadStatusLine);
  }
  status_code_ = code;
  // Interim answers fire no status event and wait for the real one; 101 is final and its head is
  // handled like any other.
  if (code >= 100 && code <= 199 && code != 101) {
    read_state_ = ReadState::kInterim;
    return kOk;
  }
  FireStatus(protocol_.c_str(), status_code_, reason_.c_str());
  return kOk;
}

int HttpClient::OnHeaderLine(const char* line, int n) {
  // The blank line ends the head.
  if (n == 0) return OnHeadComplete();
  if (std::memchr(line, '\0', static_cast<size_t>(n)) != nullptr) {
    return FailResponse(kErrHttpProtocol, kTextBadHeaderLine);
  }
  // The raw header text is kept line by line with CRLF, apart from the parsed list.
  if (transferred_headers_.Append(line, n) != kOk || transferred_headers_.Append("\r\n", 2) != kOk) {
    return FailResponse(kErrOutOfMemory, "Out of memory.");
  }
  ByteString text;
  if (text.Set(line, n) != kOk) return FailResponse(kErrOutOfMemory, "Out of memory.");
  LogAtLevel(kLogDebug, text.c_str(), "ResponseHeaders");

  const char* s = text.c_str();
  const int length = text.length();
  ByteString name;
  const char* value = "";
  // A first byte below 33 (blank, tab or control) marks a continuation line: the name stays empty
  // and the value is the text after the leading blanks.
  if (static_cast<unsigned char>(s[0]) < 33) {
    // A continuation of the header before.
    const char* v = s;
    while (*v == ' ' || *v == '\t') ++v;
    value = v;
  } else {
    // A colon inside double quotes does not end the name; a line with no colon becomes a name with
    // an empty value, and "X: a" gives "X" and "a".
    bool quoted = false;
    int colon = -1;
    for (int i = 0; i < length; ++i) {
      if (s[i] == '"') quoted = !quoted;
      if (s[i] == ':' && !quoted) {
        colon = i;
        break;
      }
    }
    if (colon < 0) {
      name.Set(s, length);
    } else {
      name.Set(s, colon);
      const char* v = s + colon + 1;
      while (*v == ' ' || *v == '\t') ++v;
      value = v;
    }
  }
  OnHeader(name.c_str(), value);
  return kOk;
}

// "gzip" and "x-gzip" select gzip and "deflate" selects deflate; any other coding leaves the body
// undecoded and returns kOk.
int HttpClient::StartContentDecoder(const char* value) {
  int kind = kContentEncodingNone;
  if (EqualsNoCase(value, "gzip") || EqualsNoCase(value, "x-gzip")) kind = kContentEncodingGzip;
  if (EqualsNoCase(value, "deflate")) kind = kContentEncodingDeflate;
  if (kind == kContentEncodingNone) return kOk;
  content_encoding_ = kind;
  if (inflater_.Start(kind) != kOk) return FailResponse(kErrDecompress, kTextDecoderInit);
  return kOk;
}

// Every header is stored and passed to the hook before its own handling, including headers this
// code refuses afterwards.
int HttpClient::OnHeader(const char* name, const char* value) {
  current_header_name_.SetText(name);
  // Location is kept only when redirects are followed; a later Location replaces an earlier one.
  if (follow_redirects_ != 0 && EqualsNoCase(name, "Location")) redirect_location_.SetText(value);
  if (parsed_headers_.Add(name, value) != kOk) return FailResponse(kErrOutOfMemory, "Out of memory.");
  FireHeaderHook(name, value);

  // An HTTP/2 head brings its status as a pseudo-header: ":status" "404" gives code 404, a reason
  // taken from the code and a status line built from the negotiated version.
  if (EqualsNoCase(name, ":status")) {
    int code = 0;
    for (const char* p = value; *p >= '0' && *p <= '9'; ++p) code = code * 10 + (*p - '0');
    status_code_ = code;
    reason_.SetText(HttpReasonPhrase(code));
    status_line_.Format("HTTP/%s %s %s", negotiated_version_.c_str(), value, reason_.c_str());
    FireStatus(negotiated_version_.c_str(), code, reason_.c_str());
  } else if (EqualsNoCase(name, "Content-Type")) {
    response_content_type_.SetText(value);
  } else if (EqualsNoCase(name, "Content-Length")) {
    // "12 " gives 12, while "12a", "-1" and an empty value fail; the bound check keeps length * 10
    // + 9 inside int64. A repeated header must carry the same number: 5 and 5 pass, 5 and 6 fail.
    int64_t length = 0;
    const char* p = value;
    if (*p < '0' || *p > '9') return FailResponse(kErrHttpProtocol, kTextBadContentLength);
    for (; *p >= '0' && *p <= '9'; ++p) {
      if (length > (INT64_MAX - 9) / 10) return FailResponse(kErrHttpProtocol, kTextBadContentLength);
      length = length * 10 + (*p - '0');
    }
    while (*p == ' ' || *p == '\t') ++p;
    // Two different lengths leave the body's end unknown.
    if (*p != '\0' || (content_length_ >= 0 && content_length_ != length)) {
      return FailResponse(kErrHttpProtocol, kTextBadContentLength);
    }
    content_length_ = length;
  } else if (EqualsNoCase(name, "Transfer-Encoding")) {
    // A coding the body is not decoded from would hand its raw bytes over as the body.
    ByteString token;
    if (const char* bad = UnsupportedTransferCoding(value, token); bad != nullptr) {
      ByteString text;
      text.Format(kTextTransferCoding, bad);
      return FailResponse(kErrHttpProtocol, text.c_str());
    }
    // chunked_ is set only when "chunked" is listed; "identity" alone leaves a length-framed or
    // close-delimited body.
    if (ListHasToken(value, "chunked")) chunked_ = true;
  } else if (EqualsNoCase(name, "Connection")) {
    if (ListHasToken(value, "close")) connection_close_header_ = true;
    if (ListHasToken(value, "keep-alive")) keep_alive_header_ = true;
  } else if (EqualsNoCase(name, "WWW-Authenticate")) {
    // A new server challenge drops the built Authorization value unless the scheme is proprietary
    // or OAuth; an NTLM or Negotiate challenge is kept only when it matches the chosen scheme, and
    // a Digest challenge is parsed whichever scheme is chosen.
    if (auth_scheme_ != kAuthProprietary && auth_scheme_ != kAuthOAuth) authorization_.Reset();
    ByteString scheme;
    const char* rest = "";
    SplitScheme(value, scheme, &rest);
    if ((EqualsNoCase(scheme.c_str(), "NTLM") && auth_scheme_ == kAuthNtlm) ||
        (EqualsNoCase(scheme.c_str(), "Negotiate") && auth_scheme_ == kAuthNegotiate)) {
      server_challenge_.SetText(rest);
    } else if (EqualsNoCase(scheme.c_str(), "Digest")) {
      server_digest_.ParseChallenge(rest);
    }
  } else if (allow_http_compression_ != 0 && EqualsNoCase(name, "Content-Encoding")) {
    // Without allow_http_compression_ this branch is skipped and a compressed body is delivered as
    // it came.
    return StartContentDecoder(value);
  } else if (EqualsNoCase(name, "Proxy-Authenticate")) {
    // The proxy's challenge is handled like the server's, but its scheme name is compared with
    // case for NTLM.
    if (proxy_auth_scheme_ != kAuthProprietary) proxy_authorization_.Reset();
    ByteString scheme;
    const char* rest = "";
    SplitScheme(value, scheme, &rest);
    if (std::strcmp(scheme.c_str(), "NTLM") == 0) {
      proxy_challenge_.SetText(rest);
    } else if (EqualsNoCase(scheme.c_str(), "Digest")) {
      proxy_digest_.ParseChallenge(rest);
    }
  } else if (EqualsNoCase(name, "Set-Cookie")) {
    ParseSetCookie(value);
  }
  return kOk;
}

// A cookie that fails to parse, or has no name, is dropped without an event.
void HttpClient::ParseSetCookie(const char* value) {
  SetCookieFields cookie;
  if (tw::ParseSetCookie(value, &cookie) != kOk) return;
  // A cookie that could smuggle a line break into a later request is not kept.
  if (HasLineBreakOrNul(cookie.name.data(), cookie.name.length()) ||
      HasLineBreakOrNul(cookie.value.data(), cookie.value.length()) || cookie.name.empty()) {
    return;
  }
  FireSetCookie(cookie.name.c_str(), cookie.value.c_str(), cookie.expires.c_str(),
                cookie.domain.c_str(), cookie.path.c_str(), cookie.secure);
  cookies_.Store(cookie, false);
}

// HEAD, 204, 304 and 101 answers carry no body, so their transfer ends with the head; after a 101
// the connection is never reused for another response.
int HttpClient::OnHeadComplete() {
  const bool head_request = EqualsNoCase(verb_.c_str(), "HEAD");
  const bool redirect_followed = follow_redirects_ != 0 && status_code_ >= 300 && status_code_ <= 399;
  // Reuse starts allowed here and the steps that follow, or EndResponseTransfer, can withdraw it.
  connection_reusable_ = true;
  if (head_request || status_code_ == 204 || status_code_ == 304 || status_code_ == 101) {
    if (status_code_ == 101) {
      SetEol(nullptr, 0);
      connection_reusable_ = false;
    }
    EndResponseTransfer(kOk, nullptr);
    return kOk;
  }
  const bool success = status_code_ >= 200 && status_code_ <= 299;
  // With max_document_body_ 1000 and Content-Length 5000 the answer fails before any body byte; a
  // compressed body is not checked here because its decoded size is unknown.
  if (success && BodyToMemory() && max_document_body_ > 0 && content_length_ > max_document_body_ &&
      content_encoding_ == kContentEncodingNone) {
    return FailDocumentTooLarge();
  }
  // The body of a redirect that will be followed fires no hooks; OnBodyData drops its bytes as
  // well.
  if (!redirect_followed) FireStartTransferHook(kDirectionResponse);
  response_started_ = true;
  if (content_encoding_ != kContentEncodingNone) {
    // A body kept in memory cannot exceed a string's length; files and streams take any size.
    inflater_.set_max_output(BodyToMemory() && KeptLimit() <= 0 ? kMaxMemoryBody : 0);
  }
  // The body is read raw; chunk framing is decoded here, not by the socket's line reader.
  SetEol(nullptr, 0);
  if (chunked_) {
    read_state_ = ReadState::kChunked;
    return kOk;
  }
  read_state_ = ReadState::kBody;
  if (content_length_ < 0 && !http2_active_) connection_reusable_ = false;  // ends at the close
  // An HTTP/2 body ends with its stream, whatever its length said.
  if (content_length_ == 0 && !http2_active_) FinishBody();
  return kOk;
}

// ---- Body ----

int HttpClient::OnBodyBytes(const uint8_t* bytes, int n) {
  // The decoder hands each chunk's data to OnBodyData, and used tells how many input bytes it
  // consumed.
  if (read_state_ == ReadState::kChunked) {
    int used = 0;
    const int rc = chunk_decoder_.Feed(bytes, n, &used,
                                       [this](const uint8_t* d, int k) { return OnBodyData(d, k); });
    // A delivery can end the transfer mid-feed, by a cut or a failure; that verdict stands and rc
    // is not reported over it.
    if (transfer_ended_) return kOk;
    if (rc != kOk) return FailResponse(rc, rc == kErrChunkedBody ? chunk_decoder_.error_text()
                                                                : error_text().c_str());
    if (chunk_decoder_.done()) {
      // Bytes after the last chunk belong to no response, so the connection is not kept.
      if (used < n) connection_reusable_ = false;
      FinishBody();
    }
    return kOk;
  }
  int take = n;
  // With Content-Length 100, 90 received and a 30-byte piece, left is 10, so 10 bytes are taken
  // and 20 are dropped with the connection; on HTTP/2 the same piece fails the answer.
  if (content_length_ >= 0) {
    const uint64_t left = static_cast<uint64_t>(content_length_) - body_received_;
    if (static_cast<uint64_t>(take) > left) {
      // HTTP/2 frames its body itself: more DATA than the length said makes the answer malformed.
      if (http2_active_) {
        char text[200];
        std::snprintf(text, sizeof(text), kTextH2LongBody, static_cast<long long>(content_length_));
        return FailResponse(kErrHttpProtocol, text);
      }
      take = static_cast<int>(left);
      connection_reusable_ = false;
    }
  }
  body_received_ += static_cast<uint64_t>(take);
  if (take > 0) OnBodyData(bytes, take);
  if (transfer_ended_) return kOk;
  // An HTTP/2 body ends at END_STREAM, never here.
  if (content_length_ >= 0 && body_received_ == static_cast<uint64_t>(content_length_) && !http2_active_) {
    FinishBody();
  }
  return kOk;
}

// Decoding stops once a memory body reaches KeptLimit, so its trailer is never seen and the
// inflater is not finished then.
void HttpClient::FinishBody() {
  if (transfer_ended_) return;
  if (content_encoding_ != kContentEncodingNone && !(BodyToMemory() && KeptLimit() > 0 &&
                                                     static_cast<int64_t>(transferred_data_.length()) >=
                                                         KeptLimit())) {
    // A gzip or zlib body must end with its trailer.
    if (inflater_.Finish() != kOk) {
      FailResponse(kErrDecompress, kTextDecompress);
      return;
    }
  }
  EndResponseTransfer(kOk, nullptr);
}

// bytes_transferred_ counts the received (encoded) bytes, matching Content-Length; the decoded
// count is kept by DeliverBody.
int HttpClient::OnBodyData(const uint8_t* bytes, int n) {
  if (follow_redirects_ != 0 && status_code_ >= 300 && status_code_ <= 399) return kOk;
  bytes_transferred_ += static_cast<uint64_t>(n);
  if (content_encoding_ == kContentEncodingNone) return DeliverBody(bytes, n);
  if (BodyToMemory() && KeptLimit() > 0 &&
      static_cast<int64_t>(transferred_data_.length()) >= KeptLimit()) {
    // Nothing more is kept: the rest is not even decoded.
    return CutMemoryBody();
  }
  // The inflater passes each decoded piece to DeliverBody.
  const int rc = inflater_.Feed(bytes, n, [this](const uint8_t* d, int k) { return DeliverBody(d, k); });
  // When the transfer ended during the feed the verdict is already set and rc is passed back as it
  // is.
  if (rc == kOk || transfer_ended_) return rc;
  // Header, decompression and other failures each get their own text; an over-limit failure uses
  // the inflater's own text.
  if (rc == kErrGzipHeader) return FailResponse(rc, kTextGzipHeader);
  if (rc == kErrDecompress) {
    return FailResponse(rc, inflater_.over_limit() ? inflater_.error_text() : kTextDecompress);
  }
  return FailResponse(rc, error_text().c_str());
}

// Append mode, create-new mode and plain create are tried in that order of precedence.
int HttpClient::OpenLocalFileForWrite() {
  int rc;
  if (append_) {
    rc = OpenLocalFileForAppend();
  } else if (local_file_new_) {
    // A file that appeared since the request began is another writer's: it is not replaced.
    rc = local_handle_.CreateNew(local_file_, static_cast<uint32_t>(create_local_file_attributes_));
  } else {
    rc = local_handle_.CreateWithAttributes(local_file_,
                                            static_cast<uint32_t>(create_local_file_attributes_));
  }
  // local_file_failed_ keeps EndResponseTransfer from trying to open the file again.
  if (rc != kOk) {
    local_file_failed_ = true;
    // Share modes that cannot be checked are named, with the place and the cause, in the text.
    ByteString text(kTextOpenLocalFile);
    if (const char* why = win::TakeShareCheckRefusal()) text.AppendText(" "), text.AppendText(why);
    FireError(kErrHttpFile, text.c_str());
    return FailResponse(kErrHttpFile, text.c_str());
  }
  local_file_opened_ = true;
  return kOk;
}

int HttpClient::OpenLocalFileForAppend() {
  // A held append file is shared instead of opening LocalFile by name.
  return held_append_file_ != nullptr ? local_handle_.ShareOpen(*held_append_file_)
                                      : local_handle_.OpenAppend(local_file_);
}

// The volume serial and the 64-bit file index are recorded once: high 1 and low 2 give
// 0x100000002.
void HttpClient::NoteLocalFileIdentity() {
  win::BY_HANDLE_FILE_INFORMATION info;
  if (local_file_known_ || !win::GetFileInformationByHandle(local_handle_.handle(), &info)) return;
  local_file_known_ = true;
  local_file_volume_ = info.dwVolumeSerialNumber;
  local_file_index_ = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
}

void HttpClient::CloseLocalFile() {
  local_handle_.Close();
  local_file_opened_ = false;
}

// A 2xx answer goes to LocalFile if one is set, else to the download stream if one is set; every
// other answer goes to memory.
int HttpClient::DeliverBody(const uint8_t* data, int n) {
  // A piece arriving after the verdict is refused with an error, so the feed that carries it
  // stops.
  if (transfer_ended_) return kErrHttpProtocol;
  decoded_bytes_ += static_cast<uint64_t>(n);
  LogDataDebug(data, n, "ResponseBody");
  const bool success = status_code_ >= 200 && status_code_ <= 299;
  bool error_cut = false;
  bool memory_cut = false;
  if (success && local_file_.Length() > 0) {
    // The file is opened on the first body byte, so an answer that fails earlier leaves it as it
    // was.
    if (!local_file_opened_) {
      const int rc = OpenLocalFileForWrite();
      if (rc != kOk) return rc;
      NoteLocalFileIdentity();
    }
    if (local_handle_.Write(data, static_cast<size_t>(n)) != kOk) {
      // A full disk is named in the text; every other write failure shares one text.
      const char* text = win::GetLastError() == win::ERROR_DISK_FULL ? kTextWriteLocalFileFull
                                                                      : kTextWriteLocalFile;
      FireError(kErrHttpFile, text);
      return FailResponse(kErrHttpFile, text);
    }
  } else if (success && download_stream_ != nullptr) {
    download_stream_->WriteText(reinterpret_cast<const char*>(data), n);
    if (download_stream_->error() != 0) {
      FireError(kErrHttpFile, kTextWriteStream);
      return FailResponse(kErrHttpFile, kTextWriteStream);
    }
  } else {
    const int64_t held = transferred_data_.length();
    // The bounds are checked on the whole piece before any trimming, so an oversized document
    // fails instead of being cut.
    if (ByteString text; const int bound = MemoryBodyBoundText(held, n, &text)) {
      return FailResponse(bound, text.c_str());
    }
    int keep = n;
    // With KeptLimit 1000, 900 held and a 300-byte piece, room is 100, so 100 bytes are kept and
    // the body is cut after progress is reported.
    if (KeptLimit() > 0) {
      const int64_t room = KeptLimit() - held;
      keep = room <= 0 ? 0 : room < n ? static_cast<int>(room) : n;
    }
    // A failure's body only becomes its error text: a bounded prefix is all that is kept.
    error_cut = !success && held + keep > kMaxErrorBodyBytes;
    // Held kMaxErrorBodyBytes - 10 and a 50-byte piece keep 10 bytes; once the prefix is full
    // nothing more is kept.
    if (error_cut) keep = held >= kMaxErrorBodyBytes ? 0 : kMaxErrorBodyBytes - static_cast<int>(held);
    int rc = kOk;
    if (keep > 0 && static_cast<uint64_t>(transferred_data_.length()) + keep > kMaxMemoryBody) {
      rc = kErrOutOfMemory;
    } else if (keep > 0 && transferred_data_.empty() && content_length_ > keep &&
               content_encoding_ == kContentEncodingNone && keep > ByteString::kInline &&
               static_cast<uint64_t>(content_length_) <= kMaxMemoryBody) {
      // The announced size is reserved in one block, so the body never moves (a move copies it
      // and holds it twice) and the peak stays the body's size. The block is not touched ahead of
      // the bytes: a server announcing more than it sends costs address space, not memory. The
      // reserve is only a hint; without it the body grows as usual.
      int64_t reserve = content_length_;
      if (KeptLimit() > 0 && reserve > KeptLimit()) reserve = KeptLimit();
      if (!success && reserve > kMaxErrorBodyBytes) reserve = kMaxErrorBodyBytes;
      transferred_data_.Reserve(static_cast<int>(reserve));
      rc = transferred_data_.Append(data, keep);
    } else if (keep > 0) {
      // Near a bound the body grows to the bound, not half past it: a move holds old and new
      // blocks at once, so the slack would count twice.
      const int64_t ceiling = MemoryBodyCeiling(success);
      const int64_t need = held + keep;
      if (ceiling > 0 && need > transferred_data_.capacity() && need + need / 2 > ceiling &&
          ceiling <= static_cast<int64_t>(kMaxMemoryBody)) {
        transferred_data_.Reserve(static_cast<int>(ceiling));
      }
      rc = transferred_data_.Append(data, keep);
    }
    if (rc != kOk) {
      FireError(kErrOutOfMemory, kTextAppendData);
      return FailResponse(kErrOutOfMemory, kTextAppendData);
    }
    memory_cut = keep < n;
  }
  int percent = -1;
  // Progress compares received bytes with Content-Length and stays at 100; 150 of 100 reports 100,
  // and with no length the percent is -1.
  if (content_length_ > 0) {
    const uint64_t p = bytes_transferred_ * 100 / static_cast<uint64_t>(content_length_);
    percent = p > 100 ? 100 : static_cast<int>(p);
  }
  // Challenge answers (401, 407) report no progress.
  if (status_code_ != 401 && status_code_ != 407) {
    FireTransferProgress(kDirectionResponse, static_cast<int64_t>(bytes_transferred_), percent,
                         data, n);
  }
  // The cuts come after progress is reported, so the bytes that were kept still show in it.
  if (error_cut) return CutErrorBody();
  if (memory_cut) return CutMemoryBody();
  return kOk;
}

// Only 2xx bodies are checked; other answers are bounded by kMaxErrorBodyBytes in DeliverBody. A
// refused piece returns kErrHttpProtocol and fills text; a piece that fits returns kOk.
int HttpClient::MemoryBodyBoundText(int64_t held, int n, ByteString* text) const {
  if (!(status_code_ >= 200 && status_code_ <= 299)) return kOk;
  if (max_document_body_ > 0 && held + n > max_document_body_) {
    text->Format(kTextDocumentTooLarge, static_cast<long long>(max_document_body_));
    return kErrHttpProtocol;
  }
  // Without a length or a limit, only a bound keeps a hostile endless body from taking memory.
  if (const int64_t bound = UnannouncedBodyBound(); bound > 0 && held + n > bound) {
    text->Format(kTextUnannouncedTooLarge, static_cast<long long>(max_unannounced_body_));
    return kErrHttpProtocol;
  }
  return kOk;
}

// Gives the smallest positive bound among KeptLimit, max_document_body_ and the unannounced bound,
// or 0 when none is set: 0, 5000 and 2000 give 2000. Failures use kMaxErrorBodyBytes.
int64_t HttpClient::MemoryBodyCeiling(bool success) const {
  int64_t ceiling = 0;
  const auto lower = [&ceiling](int64_t bound) {
    if (bound > 0 && (ceiling == 0 || bound < ceiling)) ceiling = bound;
  };
  if (!success) return kMaxErrorBodyBytes;
  lower(KeptLimit());
  lower(max_document_body_);
  lower(UnannouncedBodyBound());
  return ceiling;
}

int HttpClient::FailDocumentTooLarge() {
  ByteString text;
  text.Format(kTextDocumentTooLarge, static_cast<long long>(max_document_body_));
  return FailResponse(kErrHttpProtocol, text.c_str());
}

// The verdict is kOk, and the error returned only stops the feed that called it; callers check
// transfer_ended_ first, so the error never becomes the verdict.
int HttpClient::CutErrorBody() {
  ByteString text;
  text.Format(kTextErrorBodyCut, kMaxErrorBodyBytes);
  LogAtLevel(kLogInfo, text.c_str(), "Info");
  LogFileLine(text.c_str());
  // The verdict still comes from the status; the connection cannot carry another response.
  connection_reusable_ = false;
  EndResponseTransfer(kOk, nullptr);
  return kErrHttpProtocol;
}

// memory_body_cut_ keeps the message to one per response; it is cleared by ResetResponseState.
int HttpClient::CutMemoryBody() {
  if (!memory_body_cut_) {
    memory_body_cut_ = true;
    ByteString text;
    text.Format(kTextMemoryBodyCut, static_cast<long long>(KeptLimit()));
    LogAtLevel(kLogInfo, text.c_str(), "Info");
    LogFileLine(text.c_str());
  }
  // What the caller asked to keep is kept; reading on would only drop bytes, perhaps forever.
  connection_reusable_ = false;
  EndResponseTransfer(kOk, nullptr);
  return kErrHttpProtocol;
}

// ---- End of the transfer ----

void HttpClient::EndResponseTransfer(int code, const char* text) {
  if (transfer_ended_) return;
  transfer_ended_ = true;
  // The state is saved before kDone so the LocalFile rule below can tell whether the head was
  // complete.
  const ReadState state = read_state_;
  read_state_ = ReadState::kDone;
  if (code != kOk) {
    response_error_ = true;
    response_error_code_ = code;
    response_error_text_.SetText(text != nullptr ? text : "");
    connection_reusable_ = false;
  }
  const bool success = status_code_ >= 200 && status_code_ <= 299;
  // An empty successful body still makes the file what the server sent: empty, not stale.
  if (code == kOk && success && status_code_ != 204 && state != ReadState::kHeaders &&
      local_file_.Length() > 0 && !local_file_opened_ && !local_file_failed_ &&
      !EqualsNoCase(verb_.c_str(), "HEAD") && response_started_) {
    if (OpenLocalFileForWrite() != kOk) {
      response_error_ = true;
      response_error_code_ = kErrHttpFile;
      response_error_text_.SetText(kTextOpenLocalFile);
      connection_reusable_ = false;
    }
  }
  CloseLocalFile();

  // An HTTP/1.0 answer keeps the connection only with a keep-alive header; "Connection: close"
  // ends it in every version.
  const bool http11 = std::strcmp(protocol_.c_str(), "HTTP/1.1") == 0 || http2_active_;
  if (!http11 && !keep_alive_header_) connection_reusable_ = false;
  if (connection_close_header_) connection_reusable_ = false;
  // An answer that ends while the request body is still being sent also ends the connection.
  if (sending_body_) connection_reusable_ = false;
  if (!keep_alive_ || !connection_reusable_) {
    if (keep_alive_ && connection_close_header_) LogAtLevel(kLogInfo, kTextConnectionCloseWait, "Info");
    // expecting_response_ is cleared around the close so code reached from it sees no response
    // awaited, then restored for EndTransfer.
    const bool was_expecting = expecting_response_;
    expecting_response_ = false;
    if (HasSocket()) CloseConnection();
    expecting_response_ = was_expecting;
  }
  connection_dirty_ = !keep_alive_ || !connection_reusable_;
  const bool redirect_followed = follow_redirects_ != 0 && status_code_ >= 300 && status_code_ <= 399;
  // The end hook fires at most once per response, only after a status line and never for a
  // redirect that is followed.
  if (!end_transfer_fired_ && !status_line_.empty() && !redirect_followed) {
    end_transfer_fired_ = true;
    FireEndTransferHook(kDirectionResponse);
  }
}

// The close ends any response still awaited with a verdict chosen by how far it got, before the
// base class handles the close.
int HttpClient::OnDisconnectedEvent(int code) {
  if (http2_active_) {
    http2_active_ = false;
    // Only END_STREAM ends an HTTP/2 body; a close before it cuts the response. A reset before
    // the head, or while the body still goes out, is reported as the reset, as on HTTP/1.1.
    if (expecting_response_ && !transfer_ended_ && code == win::WSAECONNRESET &&
        (!http2_head_done_ || sending_body_)) {
      EndResponseTransfer(code, WinsockErrorText(code));
    } else if (expecting_response_ && !transfer_ended_ && http2_.goaway_code() >= 0) {
      ByteString name;
      ByteString text;
      const uint32_t goaway = static_cast<uint32_t>(http2_.goaway_code());
      // Code 0 is named directly; other codes are named by Http2ErrorName.
      text.Format(kTextH2ClosedAfterGoaway, goaway == 0 ? "0x0 (NO_ERROR)" : Http2ErrorName(goaway, &name));
      EndResponseTransfer(kErrConnectionClosed, text.c_str());
    } else if (expecting_response_ && !transfer_ended_) {
      EndResponseTransfer(kErrConnectionClosed, kTextH2Closed);
    }
  }
  if (expecting_response_ && !transfer_ended_) {
    char text[160];
    switch (read_state_) {
      // A close before any status line ends with kOk; EndTransfer then turns the empty status line
      // into "Connection closed.".
      case ReadState::kStatus:
        // No status line: the verdict says "Connection closed.", or names the reset that ended it.
        if (code == win::WSAECONNRESET) {
          EndResponseTransfer(code, WinsockErrorText(code));
        } else {
          EndResponseTransfer(kOk, nullptr);
        }
        break;
      case ReadState::kInterim:
      case ReadState::kHeaders:
        EndResponseTransfer(kErrConnectionClosed, kTextClosedInHead);
        break;
      case ReadState::kBody:
        if (content_length_ >= 0) {
          // The text shows the count reached, for example "(40 of 100 bytes)".
          std::snprintf(text, sizeof(text), kTextClosedInBody,
                        static_cast<unsigned long long>(body_received_),
                        static_cast<long long>(content_length_));
          EndResponseTransfer(kErrConnectionClosed, text);
        } else if (tls_active_ && !PeerSentCloseNotify()) {
          // Over TLS only close_notify ends a body without a length; a bare close may be a cut.
          EndResponseTransfer(kErrConnectionClosed, kTextClosedWithoutNotify);
        } else {
          // Without a length the close is the body's end, so the body is finished normally.
          FinishBody();
        }
        break;
      case ReadState::kChunked:
        EndResponseTransfer(kErrConnectionClosed, kTextClosedInChunks);
        break;
      case ReadState::kDone:
        break;
    }
  }
  // The base handler runs after the verdict is set.
  return TransferClient::OnDisconnectedEvent(code);
}

int HttpClient::OnConnectedEvent(int code) { return TransferClient::OnConnectedEvent(code); }

// *next_action stays 0 unless the same action must run again, for an authentication retry, a
// withheld-body resend or a redirect.
int HttpClient::EndTransfer(int result, int action, int* next_action) {
  *next_action = 0;
  // An interrupt wins over any response result and drops the connection.
  if (result == kErrInterrupted || interrupt_requested()) {
    expecting_response_ = false;
    CloseConnection();
    if (error_text().empty()) SetErrorText("Interrupted.");
    return kErrInterrupted;
  }
  if (result != kOk) return result;
  // No status line means the server answered nothing.
  if (status_line_.empty()) {
    SetHttpError(kErrConnectionClosed, kTextConnectionClosed);
    return kErrConnectionClosed;
  }
  if (log_level() >= kLogInfo) {
    LogAtLevel(kLogInfo, "Transfer Complete", "Info");
    ByteString line;
    line.Format("Response: %s, %llu Bytes Transferred", status_line_.c_str(),
                static_cast<unsigned long long>(bytes_transferred_));
    LogAtLevel(kLogInfo, line.c_str(), "Info");
  }
  NoteProxyAnswer();
  if (StartHandshakeOver(action, next_action)) return kOk;
  // A proxy's 407 never reached the server.
  if (status_code_ != 401 && status_code_ != 407) server_accepted_connection_ = true;
  if (status_code_ != 407 && UsingForwardProxy()) proxy_accepted_connection_ = true;
  if (body_withheld_ && status_code_ != 401 && status_code_ != 407) {
    // The answer is to the opening HEAD, whatever it says: the request goes now, whole on a
    // connection that stays, or opening with a HEAD again on a new one, a few times at most.
    body_withheld_ = false;
    // probes_ counts the opening HEADs: at 3 the increment gives 4 and the next attempt must carry
    // its body.
    body_required_ = ++probes_ >= 4;
    LogAtLevel(kLogInfo, kTextBodyResent, "Info");
    *next_action = action;
    return kOk;
  }
  // 2xx and 101 succeed; every other status gets error text before any retry is chosen.
  if ((status_code_ >= 200 && status_code_ <= 299) || status_code_ == 101) return kOk;

  // A 404 "Not Found" gives "HTTP protocol error. 404 Not Found."; a 407 gets "Proxy error: " in
  // front.
  ByteString text;
  if (status_code_ == 407) text.SetText("Proxy error: ");
  text.AppendFormat("HTTP protocol error. %d ", status_code_);
  text.AppendString(reason_);
  if (!text.EndsWith(".")) text.AppendByte('.');
  SetHttpError(kErrHttpProtocol, text.c_str());

  // One 401 answered with a challenge scheme is retried once; a second 401 fails and clears the
  // counter for the next request.
  if (status_code_ == 401 &&
      (auth_scheme_ == kAuthDigest || auth_scheme_ == kAuthNtlm || auth_scheme_ == kAuthNegotiate)) {
    if (server_retry_ == 0) {
      server_retry_ = 1;
      *next_action = action;
      return kOk;
    }
    server_retry_ = 0;
    return kErrHttpProtocol;
  }
  // A proxy 407 gets the same single retry; a second one fails as kErrProxyAuthFailed.
  if (status_code_ == 407 && (proxy_auth_scheme_ == kAuthNtlm ||
                              proxy_auth_scheme_ == kAuthNegotiate ||
                              proxy_auth_scheme_ == kAuthDigest)) {
    if (proxy_retry_ == 0) {
      proxy_retry_ = 1;
      *next_action = action;
      return kOk;
    }
    proxy_retry_ = 0;
    set_error_code(kErrProxyAuthFailed);
    return kErrProxyAuthFailed;
  }
  // A redirect without Location fails here when follow_redirects_ is 1 or the action is GET, POST
  // or HEAD; any other case is left to FollowRedirect.
  if (follow_redirects_ != 0 && status_code_ >= 300 && status_code_ <= 399 &&
      status_code_ != 304 && status_code_ != 305 && redirect_location_.empty() &&
      (follow_redirects_ == 1 || action == kHttpActionGet || action == kHttpActionPost ||
       action == kHttpActionHead)) {
    SetHttpError(kErrHttpProtocol, kTextNoLocation);
    return kErrHttpProtocol;
  }
  return FollowRedirect(action, next_action);
}

}  // namespace tw
