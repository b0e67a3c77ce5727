/*
 * Implements the HTTP client's reset, named settings, property setters and event forwarding on top
 * of TransferClient. ResetClient restores client-wide defaults and then calls ResetRequest, which
 * clears per-request state such as URL parts, credentials, headers, upload and download sources
 * and parsed response data. Config tries each settings table in turn, then named cases, then the
 * Kerberos member's settings, and finally TransferClient::Config. Upload sources (attached file,
 * upload stream, caller stream adapter) displace one another, as do local file and download
 * stream. Password bytes are wiped before each replacement or release.
 */
#include "http/http_client.h"

#include <cstring>

#include "foundation/event_sink.h"
#include "foundation/text_conversion.h"
#include "http/url_parts.h"
#include "http/wininet_request.h"
#include "net/name_resolution.h"

namespace tw {
namespace {

// Default text ResetClient stores in both user_agent_ and tunnel_user_agent_.
constexpr char kDefaultUserAgent[] = "Halvane HTTP Component";
constexpr char kDefaultAcceptEncoding[] = "gzip, deflate";
constexpr char kTextInvalidVersion[] =
    "Invalid HTTP version. Please use a supported HTTP version (1.0, 1.1, 2.0).";
// Error text SetUserAgent reports when it rejects a value.
constexpr char kTextUnsafeUserAgent[] = "The UserAgent holds a CR, LF or NUL character.";
constexpr int32_t kDefaultChunkSize = 16384;
// ResetClient seeds both max_redirect_attempts_ and redirects_left_ with this value.
constexpr int32_t kDefaultMaxRedirects = 20;
constexpr int kDefaultMaxLineLength = 4000;

// AuthSchemeName maps a scheme number to its position here, so reordering entries changes the name
// returned for a given number.
constexpr const char* kAuthSchemeNames[] = {"Basic", "Digest",  "Proprietary", "None",  "NTLM",
                                            "Negotiate", "OAuth", "Automatic", "Values"};

struct ReasonEntry {
  int code;
  const char* text;
};

// HttpReasonPhrase scans this table linearly and returns the first match, so a duplicated code
// would only ever yield its earlier text.
constexpr ReasonEntry kReasons[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {306, "Switch Proxy"},
    {307, "Temporary Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Request Entity Too Large"},
    {414, "Request-URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Requested Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {421, "There are too many connections from your internet address"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Unordered Collection"},
    {426, "Upgrade Required"},
    {449, "Retry With"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {509, "Bandwidth Limit Exceeded"},
    {510, "Not Extended"},
};

// Case-insensitive exact match against three texts: "1.1" passes, while "1.10" or "HTTP/1.1" fail.
bool ValidHttpVersion(const char* v) {
  return EqualsNoCase(v, "1.0") || EqualsNoCase(v, "1.1") || EqualsNoCase(v, "2.0");
}

}  // namespace

// The bound is the array's element count, nine, so valid numbers are 0 to 8: 4 yields "NTLM",
// while 9 or -1 yield an empty text.
const char* AuthSchemeName(int scheme) {
  if (scheme < 0 || scheme >= static_cast<int>(sizeof(kAuthSchemeNames) / sizeof(*kAuthSchemeNames))) {
    return "";
  }
  return kAuthSchemeNames[scheme];
}

// Codes missing from kReasons, for example 418, yield "Unknown".
const char* HttpReasonPhrase(int code) {
  for (const ReasonEntry& e : kReasons) {
    if (e.code == code) return e.text;
  }
  return "Unknown";
}

// The return code of ResetClient is discarded here.
HttpClient::HttpClient() { ResetClient(); }

// Passwords are wiped before the strings' own destructors release their buffers.
HttpClient::~HttpClient() {
  wininet_.reset();  // its worker uses the fields below until it has ended
  local_handle_.Close();
  attached_handle_.Close();
  WipeBytes(password_.data(), static_cast<size_t>(password_.length()));
  WipeBytes(proxy_password_.data(), static_cast<size_t>(proxy_password_.length()));
}

// Keeps the first failure: each later step replaces rc only while it is still kOk, except a failed
// default text, which sets out-of-memory over any earlier code.
int HttpClient::ResetClient() {
  int rc = TransferClient::Reset();
  busy_action_ = 0;
  auth_scheme_ = kAuthBasic;
  proxy_auth_scheme_ = kAuthBasic;
  debug_trace_ = false;
  keep_alive_ = false;
  follow_redirects_ = 0;
  proxy_ssl_ = 0;
  allow_http_compression_ = 1;
  absolute_uri_ = false;
  encode_url_ = false;
  encode_query_string_ = true;
  encode_redirect_location_ = false;
  append_ = false;
  local_file_new_ = false;
  use_platform_http_client_ = false;
  use_chunked_encoding_ = false;
  post_data_after_negotiate_ = true;
  allow_identical_redirect_url_ = false;
  allow_http_fallback_ = true;
  always_fire_start_transfer_ = false;
  dont_clear_cookies_on_url_change_ = false;
  use_wininet_ = false;
  use_wininet_cookies_ = true;
  read_content_length_ = false;
  compress_http_request_ = 0;
  reuse_digest_ = 0;
  use_internal_kerberos_ = 0;
  use_idns_ = 0;
  chunk_size_ = kDefaultChunkSize;
  max_redirect_attempts_ = kDefaultMaxRedirects;
  redirects_left_ = kDefaultMaxRedirects;
  create_local_file_attributes_ = 0;
  get_on_302_redirect_ = 0;
  http2_local_window_size_ = 65535;
  max_transferred_data_ = 0;
  bytes_transferred_ = 0;
  request_content_length_ = 0;
  bytes_sent_ = 0;
  // Setting any one of these four default texts can fail on allocation; all four failures map to
  // the same code.
  if (user_agent_.SetText(kDefaultUserAgent) != kOk ||
      tunnel_user_agent_.SetText(kDefaultUserAgent) != kOk ||
      accept_encoding_.SetText(kDefaultAcceptEncoding) != kOk || http_version_.SetText("1.1") != kOk) {
    rc = kErrOutOfMemory;
  }
  negotiated_version_.Reset();
  record_request_ = false;
  recorded_body_.Reset();
  sent_headers_.Reset();
  proxy_server_.Reset();
  proxy_port_ = 80;
  proxy_user_.Reset();
  proxy_password_.Reset();
  proxy_auto_detect_ = false;
  proxy_bypassed_ = false;
  method_override_.Reset();
  http_cookies_.Reset();
  // Runs after the client defaults so request state is cleared last; its result counts only if
  // nothing failed before.
  const int request_rc = ResetRequest();
  if (rc == kOk) rc = request_rc;
  // A failed line-length setting is reported as out-of-memory, and only when no earlier error is
  // held.
  if (SetMaxLineLength(kDefaultMaxLineLength) != kOk && rc == kOk) rc = kErrOutOfMemory;
  set_log_level(kLogInfo);
  // The Kerberos member is reset with this client as its owner.
  const int kerberos_rc = kerberos_.Reset(this);
  if (rc == kOk) rc = kerberos_rc;
  return rc;
}

// Returns kOk in every case; results of the SetText and SetPostData calls below are not checked.
// The URL state goes back to the http scheme on port 80.
int HttpClient::ResetRequest() {
  url_.Reset();
  scheme_.SetText("http");
  host_.Reset();
  path_.Reset();
  default_port_ = 80;
  port_ = 80;
  host_is_ipv6_ = false;
  SetPostData(nullptr, 0);
  content_type_.Reset();
  compressed_body_.Reset();
  // The old bytes are overwritten before the reset so the secret does not remain in the released
  // buffer.
  WipeBytes(password_.data(), static_cast<size_t>(password_.length()));
  user_.Reset();
  password_.Reset();
  authorization_.Reset();
  proxy_user_.Reset();
  WipeBytes(proxy_password_.data(), static_cast<size_t>(proxy_password_.length()));
  proxy_password_.Reset();
  proxy_authorization_.Reset();
  reuse_digest_ = 0;
  server_digest_.Reset();
  proxy_digest_.Reset();
  server_challenge_.Reset();
  proxy_challenge_.Reset();
  accept_.Reset();
  from_.Reset();
  if_modified_since_.Reset();
  referer_.Reset();
  pragma_.Reset();
  range_.Reset();
  other_headers_.Reset();
  status_line_.Reset();
  // Every upload source is detached here: path, adopted handle, stream, rewind callback and
  // caller-stream adapter.
  attached_file_ = FilePath();
  adopted_attached_.Close();
  local_file_ = FilePath();
  upload_stream_ = nullptr;
  upload_rewind_ = nullptr;
  upload_adapter_.reset();
  download_stream_ = nullptr;
  parsed_headers_.Clear();
  cookies_.Clear();
  inflater_.Reset();
  content_encoding_ = kContentEncodingNone;
  server_retry_ = 0;
  proxy_retry_ = 0;
  return kOk;
}

// ---- Settings ----

int HttpClient::Config(ConfigRequest& request, const char** answer) {
  // For a write, value is the text to apply; for a read it is not used by the named cases.
  const bool read = request.is_read();
  const char* value = request.value().c_str();

  int switch_rc = kOk;
  // ConfigSwitches returns true when the name matched, and its result comes back through
  // switch_rc.
  if (ConfigSwitches(request, answer, {
      {"KeepAlive", &keep_alive_},
      {"EncodeURL", &encode_url_},
      {"EncodeQueryString", &encode_query_string_},
      {"EncodeRedirectLocation", &encode_redirect_location_},
      {"Append", &append_},
      {"AbsoluteURI", &absolute_uri_},
      {"DebugTrace", &debug_trace_},
      {"DontClearCookiesOnUrlChange", &dont_clear_cookies_on_url_change_},
      {"UsePlatformHTTPClient", &use_platform_http_client_},
      {"UseChunkedEncoding", &use_chunked_encoding_},
      {"PostDataAfterNegotiate", &post_data_after_negotiate_},
      {"AllowIdenticalRedirectURL", &allow_identical_redirect_url_},
      {"UseWinInet", &use_wininet_},
      {"UseWinInetCookies", &use_wininet_cookies_},
      {"ReadContentLength", &read_content_length_},
      {"AllowHTTPFallback", &allow_http_fallback_},
      {"AlwaysFireStartTransfer", &always_fire_start_transfer_},
  }, &switch_rc)) {
    return switch_rc;
  }

  // setting_rc is shared by the integer and text tables; each returns as soon as it matched.
  int setting_rc = 0;
  if (ConfigIntegers(request, answer, {
      {"AllowHTTPCompression", &allow_http_compression_},
      {"CreateLocalFileAttributes", &create_local_file_attributes_},
      {"SingleLineMode", &line_mode_},
      {"GetOn302Redirect", &get_on_302_redirect_},
      {"ChunkSize", &chunk_size_},
      {"UseInternalKerberos", &use_internal_kerberos_},
      {"UseIDNs", &use_idns_},
      {"HTTP2LocalWindowSize", &http2_local_window_size_},
      {"ReuseDigest", &reuse_digest_},
      {"CompressHTTPRequest", &compress_http_request_},
  }, &setting_rc)) {
    return setting_rc;
  }
  if (ConfigTexts<ByteString>(request, answer, {
      {"AcceptEncoding", &accept_encoding_},
      {"ProxyAuthorization", &proxy_authorization_},
      {"IfModifiedSince", &if_modified_since_},
      {"HttpCookies", &http_cookies_},
      {"OtherHeaders", &other_headers_},
      {"KerberosKDC", &kerberos_kdc_},
  }, &setting_rc)) {
    return setting_rc;
  }

  // Read-only: a write is accepted and ignored with kOk.
  if (request.NameIs("TransferredData")) {
    if (!read) return kOk;
    return SetConfigAnswer(transferred_data_.c_str(), answer);
  }
  // Reading this name is itself the action: the transferred data is cleared and the answer is
  // empty.
  if (request.NameIs("ResetTransferredData")) {
    if (read) {
      ClearTransferredData();
      return SetConfigAnswer("", answer);
    }
    return kOk;
  }
  if (request.NameIs("TransferredHeaders")) {
    if (read) return SetConfigAnswer(transferred_headers_.c_str(), answer);
    return kOk;
  }
  if (request.NameIs("StatusLine")) {
    if (read) return SetConfigAnswer(status_line_.c_str(), answer);
    return kOk;
  }
  // A write turns recording on only for "on" in any case; every other value turns it off.
  if (request.NameIs("TransferredRequest")) {
    if (read) return SetConfigAnswer(recorded_body_.c_str(), answer);
    record_request_ = EqualsNoCase(value, "on");
    return kOk;
  }
  if (request.NameIs("SentHeaders")) {
    if (read) return SetConfigAnswer(sent_headers_.c_str(), answer);
    return kOk;
  }
  // The text is stored before it is checked; for "2.0" the ALPN list becomes "h2", and
  // CheckHttpVersion then returns kErrHttpInvalidValue for anything other than 1.0, 1.1 or 2.0.
  if (request.NameIs("HTTPVersion")) {
    if (read) return SetConfigAnswer(http_version_.c_str(), answer);
    int rc = http_version_.SetText(value);
    if (rc != kOk) return rc;
    if (EqualsNoCase(value, "2.0")) {
      rc = SetAlpnList("h2");
      if (rc != kOk) return rc;
    }
    return CheckHttpVersion(false);
  }
  if (request.NameIs("UserAgent")) {
    if (read) return SetConfigAnswer(user_agent_.c_str(), answer);
    return SetUserAgent(value);
  }
  // Two names address the same limit.
  if (request.NameIs("MaxTransferredData") || request.NameIs("TransferredDataLimit")) {
    if (read) return SetConfigAnswerInt64(max_transferred_data_, answer);
    max_transferred_data_ = request.ValueAsInt64();
    return kOk;
  }
  if (request.NameIs("Authorization")) {
    if (read) return SetConfigAnswer(authorization_.c_str(), answer);
    return SetAuthorization(value);
  }
  if (request.NameIs("ProxyAuthScheme")) {
    if (read) return SetConfigAnswerSigned(proxy_auth_scheme_, answer);
    return SetProxyAuthScheme(request.ValueAsInt());
  }
  if (request.NameIs("ProxyPort")) {
    if (read) return SetConfigAnswerSigned(proxy_port_, answer);
    proxy_port_ = request.ValueAsInt();
    return kOk;
  }
  if (request.NameIs("ProxyServer")) {
    if (read) return SetConfigAnswer(proxy_server_.c_str(), answer);
    return SetProxyServer(value);
  }
  if (request.NameIs("ProxyUser")) {
    if (read) return SetConfigAnswer(proxy_user_.c_str(), answer);
    return SetProxyUser(value);
  }
  if (request.NameIs("ProxyPassword")) {
    if (read) return SetConfigAnswer(proxy_password_.c_str(), answer);
    return SetProxyPassword(value);
  }
  if (request.NameIs("LocalFile")) {
    if (read) return SetConfigAnswer(local_file_.Utf8(), answer);
    return SetLocalFile(value);
  }
  // The value is narrowed to uint8_t, so 256 is stored as 0.
  if (request.NameIs("FollowRedirects")) {
    if (read) return SetConfigAnswerSigned(follow_redirects_, answer);
    follow_redirects_ = static_cast<uint8_t>(request.ValueAsInt());
    return kOk;
  }
  // Setting the maximum also refills the count of redirects left.
  if (request.NameIs("MaxRedirectAttempts")) {
    if (read) return SetConfigAnswerSigned(max_redirect_attempts_, answer);
    max_redirect_attempts_ = request.ValueAsInt();
    redirects_left_ = max_redirect_attempts_;
    return kOk;
  }
  if (request.NameIs("BytesTransferred")) {
    if (read) return SetConfigAnswerInt64(static_cast<int64_t>(bytes_transferred_), answer);
    return kOk;
  }
  // A write switches to the proprietary scheme with an authorization of "Negotiate " followed by
  // the value; a read always answers empty.
  if (request.NameIs("KerberosToken")) {
    if (read) return SetConfigAnswer("", answer);
    auth_scheme_ = kAuthProprietary;
    int rc = authorization_.SetText("Negotiate ");
    if (rc == kOk) rc = authorization_.AppendText(value);
    return rc;
  }
  // Verbose Kerberos logging follows the level: on at kLogVerbose or above, off below it.
  if (request.NameIs("Loglevel")) {
    if (read) return SetConfigAnswerSigned(log_level(), answer);
    const int level = request.ValueAsInt();
    set_log_level(level);
    kerberos_.set_verbose_logging(level >= kLogVerbose);
    return kOk;
  }
  if (request.NameIs("NegotiatedHTTPVersion")) {
    if (read) return SetConfigAnswer(negotiated_version_.c_str(), answer);
    return kOk;
  }
  if (request.NameIs("HTTP2HeadersWithoutIndexing")) {
    if (read) return SetConfigAnswer(http2_headers_without_indexing_.c_str(), answer);
    return http2_headers_without_indexing_.SetText(value);
  }
  // Settings of the Kerberos member under its own names; names the HTTP layer or the socket
  // use themselves (LogLevel, LocalHost, ...) stay theirs.
  static constexpr const char* kKerberosSettings[][2] = {
      {"KerberosKeytabFile", "KerberosKeytabFile"},
      {"KeytabFile", "KeytabFile"},
      {"KerberosCredentialsCacheFile", "CredentialsCacheFile"},
      {"CredentialsCacheFile", "CredentialsCacheFile"},
      {"EncryptionTypes", "EncryptionTypes"},
      {"KDCOptions", "KDCOptions"},
      {"UseTCP", "UseTCP"},
      {"LogKerberosPackets", "LogKerberosPackets"},
      {"UsePlatformKerberosAPI", "UsePlatformKerberosAPI"},
  };
  // Column 0 is the name accepted here, column 1 the name passed to the Kerberos member, so two
  // outer names can reach one setting. On failure the member's error text is copied into this
  // client.
  for (const auto& setting : kKerberosSettings) {
    if (!request.NameIs(setting[0])) continue;
    ByteString text;
    int rc = kerberos_.Config(setting[1], value, read ? &text : nullptr);
    if (rc != kOk) {
      SetErrorText(kerberos_.error_text());
      return rc;
    }
    return read ? SetConfigAnswer(text.c_str(), answer) : kOk;
  }
  if (request.NameIs("KerberosMaxAuthRetryCount")) {
    if (read) return SetConfigAnswerSigned(kerberos_.max_auth_retry_count(), answer);
    kerberos_.set_max_auth_retry_count(request.ValueAsInt());
    return kOk;
  }
  // Turning the PAC on also enables internal Kerberos and TCP; turning it off leaves both as they
  // were.
  if (request.NameIs("KerberosIncludePAC")) {
    if (read) return SetConfigAnswerBool(kerberos_include_pac_, answer);
    kerberos_include_pac_ = request.ValueAsBool();
    if (kerberos_include_pac_) {
      use_internal_kerberos_ = 1;
      kerberos_.SetUseTcp(true);  // its result is of no concern here
    }
    return kOk;
  }
  // Every name not matched above is passed to the base class.
  return TransferClient::Config(request, answer);
}

// Validates http_version_ and then sets or clears one bit of use_internal_security_api_.
int HttpClient::CheckHttpVersion(bool log) {
  if (!ValidHttpVersion(http_version_.c_str())) {
    SetErrorText(kTextInvalidVersion);
    set_error_code(kErrHttpInvalidValue);
    return kErrHttpInvalidValue;
  }
  // Before Windows 8.1 the platform TLS path offers no ALPN: HTTP/2 takes the own engine.
  constexpr uint32_t kHttp2Mark = 0x4;
  // For example, "2.0" with Windows81Flag() equal to 0 sets the bit; "1.1" clears it whatever the
  // flag says.
  if (EqualsNoCase(http_version_.c_str(), "2.0") && Windows81Flag() == 0) {
    use_internal_security_api_ |= kHttp2Mark;
  } else {
    use_internal_security_api_ &= ~kHttp2Mark;
  }
  return kOk;
}

// ---- Setters ----

int HttpClient::SetUser(const char* user) { return user_.SetText(user != nullptr ? user : ""); }

// The previous password bytes are overwritten before the new text replaces them; null stores an
// empty password.
int HttpClient::SetPassword(const char* password) {
  WipeBytes(password_.data(), static_cast<size_t>(password_.length()));
  return password_.SetText(password != nullptr ? password : "");
}

// Null counts as empty. The user agent and the tunnel user agent are set together; if the first
// fails, the second keeps its old text.
int HttpClient::SetUserAgent(const char* text) {
  if (text == nullptr) text = "";
  if (HasLineBreakOrNul(text, static_cast<int>(std::strlen(text)))) {
    SetErrorText(kTextUnsafeUserAgent);
    return kErrHttpInvalidValue;
  }
  const int rc = user_agent_.SetText(text);
  return rc != kOk ? rc : tunnel_user_agent_.SetText(text);
}

// The stored challenge is always dropped, but user, password and authorization are cleared only
// when the scheme actually changes. NTLM and Negotiate turn keep_alive_ on; choosing another
// scheme later does not turn it off.
int HttpClient::SetAuthScheme(int scheme) {
  server_challenge_.Reset();
  if (scheme != auth_scheme_) {
    user_.Reset();
    WipeBytes(password_.data(), static_cast<size_t>(password_.length()));
    password_.Reset();
    authorization_.Reset();
  }
  auth_scheme_ = static_cast<uint8_t>(scheme);
  if (scheme == kAuthNtlm || scheme == kAuthNegotiate) keep_alive_ = true;
  return kOk;
}

// A change of scheme drops the proxy authorization, and the proxy user and password only when the
// new scheme is None. Only NTLM forces keep_alive_ here, not Negotiate.
int HttpClient::SetProxyAuthScheme(int scheme) {
  proxy_challenge_.Reset();
  if (scheme != proxy_auth_scheme_) {
    proxy_authorization_.Reset();
    if (scheme == kAuthNone) {
      proxy_user_.Reset();
      WipeBytes(proxy_password_.data(), static_cast<size_t>(proxy_password_.length()));
      proxy_password_.Reset();
    }
  }
  proxy_auth_scheme_ = static_cast<uint8_t>(scheme);
  if (scheme == kAuthNtlm) keep_alive_ = true;
  return kOk;
}

// Any scheme other than proprietary or OAuth is switched to proprietary, so setting an
// authorization text overrides Basic, Digest and the rest.
int HttpClient::SetAuthorization(const char* text) {
  if (auth_scheme_ != kAuthProprietary && auth_scheme_ != kAuthOAuth) {
    auth_scheme_ = kAuthProprietary;
  }
  return authorization_.SetText(text != nullptr ? text : "");
}

int HttpClient::SetProxySSL(int value) {
  proxy_ssl_ = static_cast<uint8_t>(value);
  return kOk;
}

// After the user is stored, PrepareProxyAuthorizationForSetting runs; its result becomes the
// return value.
int HttpClient::SetProxyUser(const char* text) {
  const int rc = proxy_user_.SetText(text != nullptr ? text : "");
  return rc != kOk ? rc : PrepareProxyAuthorizationForSetting();
}

namespace {

// Decodes %XX escapes in place. The write pointer never passes the read pointer, so each written
// byte lands on one already read; for example "a%2Fb" becomes "a/b", length 5 to 3, and "%zz" or a
// trailing "%4" stay unchanged.
void PercentDecode(ByteString& text) {
  // Returns the digit's value, or -1 for a non-hex character; OR with 0x20 folds ASCII upper-case
  // letters to lower case.
  const auto hex = [](char ch) {
    return ch >= '0' && ch <= '9' ? ch - '0' : (ch | 0x20) >= 'a' && (ch | 0x20) <= 'f' ? (ch | 0x20) - 'a' + 10 : -1;
  };
  char* out = text.data();
  const char* p = text.c_str();
  const char* end = p + text.length();
  while (p < end) {
    if (*p == '%' && end - p >= 3 && hex(p[1]) >= 0 && hex(p[2]) >= 0) {
      *out++ = static_cast<char>(hex(p[1]) * 16 + hex(p[2]));
      p += 3;
    } else {
      *out++ = *p++;
    }
  }
  // Shrinks the text to the number of bytes written.
  text.Resize(static_cast<int>(out - text.data()));
}

}  // namespace

int HttpClient::SetProxyServer(const char* text) {
  // A text without "://" is stored as it stands, and null stores an empty address.
  if (text == nullptr || std::strstr(text, "://") == nullptr) return proxy_server_.SetText(text != nullptr ? text : "");
  // An address in URL form: its user and password become ProxyUser and ProxyPassword, and the
  // address kept (and so every log line and error text that names it) is the host alone.
  UrlParts parts;
  const char* ignored = "";
  // The old address is cleared first, so a parse failure leaves the proxy server empty.
  proxy_server_.Reset();
  if (ParseUrl(text, &parts, &ignored) != kOk || !parts.has_authority || parts.host.empty()) {
    SetHttpError(kErrHttpInvalidValue, "The ProxyServer address is not understood.");
    return kErrHttpInvalidValue;
  }
  int rc = proxy_server_.Assign(parts.host);
  // The proxy port changes only when the URL names one.
  if (rc == kOk && parts.port != 0) proxy_port_ = parts.port;
  // Credentials are applied only when the URL carries a user: the user first, then the password,
  // each preparing the proxy authorization again.
  if (rc == kOk && parts.has_user) {
    PercentDecode(parts.user);
    PercentDecode(parts.password);
    rc = SetProxyUser(parts.user.c_str());
    if (rc == kOk) rc = SetProxyPassword(parts.password.c_str());
  }
  // The parsed password copy is overwritten whether or not the URL held credentials.
  WipeBytes(parts.password.data(), static_cast<size_t>(parts.password.length()));
  return rc;
}

int HttpClient::SetProxyPassword(const char* text) {
  WipeBytes(proxy_password_.data(), static_cast<size_t>(proxy_password_.length()));
  const int rc = proxy_password_.SetText(text != nullptr ? text : "");
  return rc != kOk ? rc : PrepareProxyAuthorizationForSetting();
}

// The server is cleared and the port returns to default_port_ whether detection is turned on or
// off. When on, a proxy entry for the current scheme (http if none is set) is read from the
// enabled settings; if none is found, the tunnel's result is returned with no proxy set. An https
// scheme also switches the tunnel to its tunnel firewall type.
int HttpClient::SetProxyAutoDetect(bool on) {
  proxy_auto_detect_ = on;
  proxy_server_.Reset();
  proxy_port_ = default_port_;
  const int rc = tunnel_.SetFirewallAutoDetect(on);
  if (!on) return rc;
  ByteString settings;
  if (!ReadEnabledProxyServer(&settings)) return rc;
  const char* scheme = scheme_.empty() ? "http" : scheme_.c_str();
  ByteString host;
  int32_t port = 0;
  if (!FindSchemeProxy(settings.c_str(), scheme, &host, &port)) return rc;
  if (proxy_server_.Assign(host) != kOk) return kErrOutOfMemory;
  if (port != 0) proxy_port_ = port;
  const bool https = EqualsNoCase(scheme, "https");
  proxy_ssl_ = https ? 3 : 0;
  tunnel_.SetFirewallType(https ? kFirewallTunnel : kFirewallNone);
  return rc;
}

// The adopted handle is always closed. An empty name clears only the path and leaves any upload
// stream in place; a real name drops every stream source.
int HttpClient::SetAttachedFile(const char* name) {
  adopted_attached_.Close();
  if (name == nullptr || *name == '\0') {
    attached_file_ = FilePath();
    return kOk;
  }
  upload_stream_ = nullptr;
  upload_rewind_ = nullptr;
  upload_adapter_.reset();
  return attached_file_.SetText(name, 0);
}

int HttpClient::SetAttachedFileWide(const char16_t* name) {
  adopted_attached_.Close();
  if (name == nullptr || *name == 0) {
    attached_file_ = FilePath();
    return kOk;
  }
  upload_stream_ = nullptr;
  upload_rewind_ = nullptr;
  upload_adapter_.reset();
  return attached_file_.SetWide(name);
}

// A non-null stream clears the attached file path; a null stream leaves it. The used flag is
// cleared so the new stream counts as unread.
void HttpClient::SetUploadStream(Stream* stream, std::function<bool()> rewind) {
  adopted_attached_.Close();
  upload_adapter_.reset();
  upload_stream_ = stream;
  upload_rewind_ = std::move(rewind);
  upload_stream_used_ = false;
  if (stream != nullptr) attached_file_ = FilePath();
}

// The adapter is moved into upload_adapter_ only after SetUploadStream, since SetUploadStream
// resets that member and would destroy an adapter stored earlier.
void HttpClient::SetUploadCallerStream(CallerStream* stream) {
  if (stream == nullptr) {
    SetUploadStream(nullptr);
    return;
  }
  auto adapter = std::make_unique<StreamAdapter>(stream);
  SetUploadStream(adapter.get(),
                  [stream] { return stream->Seek(0, kSeekBegin) == 0; });
  upload_adapter_ = std::move(adapter);
}

// A real file name drops any download stream; an empty name only clears the path.
int HttpClient::SetLocalFile(const char* name) {
  if (name == nullptr || *name == '\0') {
    local_file_ = FilePath();
    return kOk;
  }
  download_stream_ = nullptr;
  return local_file_.SetText(name, 0);
}

int HttpClient::SetLocalFileWide(const char16_t* name) {
  if (name == nullptr || *name == 0) {
    local_file_ = FilePath();
    return kOk;
  }
  download_stream_ = nullptr;
  return local_file_.SetWide(name);
}

// A null stream leaves local_file_ unchanged.
void HttpClient::SetDownloadStream(Stream* stream) {
  download_stream_ = stream;
  if (stream != nullptr) local_file_ = FilePath();
}

void HttpClient::SetHttpError(int code, const char* text) {
  SetErrorText(text);
  set_error_code(code);
}

// ---- Events ----

int HttpClient::FireConnected(int code, const char* description) {
  return FireEvent(kHttpEventConnected, code, description);
}

int HttpClient::FireConnectionStatusEvent(const char* text, int code, const char* description) {
  return FireEvent(kHttpEventConnectionStatus, text, code, description);
}

int HttpClient::FireDisconnected(int code, const char* description) {
  return FireEvent(kHttpEventDisconnected, code, description);
}

// The error is recorded in outcome_ only while an action is busy and not from inside
// NoticeTlsError, which records its own notice; the event fires either way.
int HttpClient::FireError(int code, const char* description) {
  if (busy_action_ != 0 && !noticing_) outcome_.Event(code, description);
  return FireEvent(kHttpEventError, code, description);
}

int HttpClient::ReportTlsError(int code, const char* text) {
  // A peer that answered and left breaks the request's send after the handshake; the answer it
  // sent first is still read, and then the broken send is no error of the exchange.
  if (outcome_.holding_sends() && code >= win::WSAEINTR && tls_engine().established()) {
    outcome_.SendFailed(code, text);
    return kOk;
  }
  return TransferClient::ReportTlsError(code, text);
}

int HttpClient::NoticeTlsError(int code, const char* text) {
  // The event fires as always; the owner's decision, not the event, says whether it is a cause.
  if (busy_action_ != 0) outcome_.Notice(code, text);
  // noticing_ stays set for the base call so that a FireError it triggers does not record the same
  // error in outcome_ again.
  noticing_ = true;
  const int rc = TransferClient::NoticeTlsError(code, text);
  noticing_ = false;
  return rc;
}

// The owner's certificate decision goes to outcome_, which uses it together with any TLS notice.
void HttpClient::CertificateDecided(bool accepted) { outcome_.Decide(accepted); }

int HttpClient::FireSSLStatus(const char* message) {
  return FireEvent(kHttpEventSslStatus, message);
}

int HttpClient::FireSSLServerAuthentication(const void* encoded, int length, const char* subject,
                                            const char* issuer, const char* status, int* accept) {
  // Without a sink nothing is copied and kOk is returned.
  if (event_sink() == nullptr) return kOk;
  EventBlock block;
  if (block.Set(encoded, length) != kOk) return kErrOutOfMemory;
  int ignored = 0;
  // A null accept pointer is replaced by a local so the sink always has somewhere to write.
  int* answer = accept != nullptr ? accept : &ignored;
  return FireEvent(kHttpEventSslServerAuthentication, block.text(), block.length(), subject,
                   issuer, status, answer);
}

int HttpClient::FireLog(int level, const char* text, const char* type) {
  return FireEvent(kHttpEventLog, level, text, type);
}

int HttpClient::FireHeader(const char* field, const char* value) {
  return FireEvent(kHttpEventHeader, field, value);
}

int HttpClient::FireSetCookie(const char* name, const char* value, const char* expires,
                              const char* domain, const char* path, int secure) {
  return FireEvent(kHttpEventSetCookie, name, value, expires, domain, path, secure);
}

int HttpClient::FireRedirect(const char* location, int* accept) {
  return FireEvent(kHttpEventRedirect, location, accept);
}

int HttpClient::FireStatus(const char* version, int code, const char* reason) {
  return FireEvent(kHttpEventStatus, version, code, reason);
}

int HttpClient::FireStartTransfer(int direction) {
  return FireEvent(kHttpEventStartTransfer, direction);
}

int HttpClient::FireEndTransfer(int direction) {
  return FireEvent(kHttpEventEndTransfer, direction);
}

int HttpClient::FireTransfer(int direction, int64_t bytes, int percent, const void* data, int n) {
  if (event_sink() == nullptr) return kOk;
  // The sink reads the block as a text: a private NUL-terminated copy. The copy buffer is reused
  // unless a handler fires a nested Transfer event while the outer one still holds it.
  ++transfer_event_depth_;
  int rc;
  if (transfer_event_depth_ == 1) {
    // Null data or a count of zero or less yields an empty copy.
    if (event_copy_.Set(data, n > 0 && data != nullptr ? n : 0) != kOk) {
      --transfer_event_depth_;
      return kErrOutOfMemory;
    }
    rc = FireEvent(kHttpEventTransfer, direction, bytes, percent, event_copy_.c_str(),
                   event_copy_.length());
  } else {
    EventBlock block;
    if (block.Set(data, n) != kOk) {
      --transfer_event_depth_;
      return kErrOutOfMemory;
    }
    rc = FireEvent(kHttpEventTransfer, direction, bytes, percent, block.text(), block.length());
  }
  --transfer_event_depth_;
  return rc;
}

// ---- Hooks ----

int HttpClient::FireStartTransferHook(int direction) { return FireStartTransfer(direction); }

int HttpClient::FireEndTransferHook(int direction) { return FireEndTransfer(direction); }

int HttpClient::FireHeaderHook(const char* field, const char* value) {
  return FireHeader(field, value);
}

int HttpClient::FireTransferProgress(int direction, int64_t bytes, int percent, const void* data,
                                     int n) {
  // Null data with percent -1 asks for send progress computed here; a value already given is
  // passed on unchanged.
  if (data == nullptr && percent == -1) {
    // The body being sent: bytes over (content length / 100 + 1), below 100 until the end.
    uint64_t length = request_content_length_;
    // The length is raised to bytes when more has been sent than announced, so a zero content
    // length still gives a result: 300 bytes gives a divisor of 4 and 75 percent.
    if (length < static_cast<uint64_t>(bytes)) length = static_cast<uint64_t>(bytes);
    // The + 1 keeps the divisor above zero; with a length of 1000, 500 bytes give 500 / 11 = 45
    // percent, and 1000 bytes give 90.
    const uint64_t divisor = length / 100 + 1;
    uint64_t p = static_cast<uint64_t>(bytes) / divisor;
    // The cap holds the result at 99 or below; with a length of 10000 and 10000 bytes sent, the
    // divisor is 101 and the result 99.
    if (p > 99) p = 99;
    percent = static_cast<int>(p);
  }
  return FireTransfer(direction, bytes, percent, data, n);
}

}  // namespace tw
