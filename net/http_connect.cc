// The HTTP CONNECT negotiation of the firewall tunnel: the requests with their proxy
// authentication (Basic, NTLM, Negotiate, Digest) and the replies read from the raw bytes.
#include <cstdio>
#include <cstring>
#include <string_view>

#include "foundation/text_conversion.h"
#include "net/firewall_tunnel.h"
#include "net/firewall_tunnel_steps.h"
#include "net/tcp_client.h"

namespace tw {
namespace {

using tunnel::HasLineBreaker;
using tunnel::kStepAuthStatus;
using tunnel::kStepBody;
using tunnel::kStepChunkEnd;
using tunnel::kStepChunkSize;
using tunnel::kStepFinalHeaders;
using tunnel::kStepHeaders;
using tunnel::kStepStatus;
using tunnel::kStepTrailers;
using tunnel::kTextBadRemoteHost;
using tunnel::SecretText;

constexpr char kTextFirewallError[] = "Firewall error. ";
// Used by FailHttpCode when the first reply of an NTLM or Negotiate negotiation is neither 200 nor
// a 401/407 challenge. The status code and the rest of the line follow the prefix.
constexpr char kTextNtlmStatus[] =
    "Firewall error while attempting NTLM authentication. Expected 401 or 407 but got: ";
// Used when the reply to the token request, read at step kStepAuthStatus, has a status code that
// does not begin with 2.
constexpr char kTextNtlmAfter[] =
    "Firewall error after NTLM authentication. Expected a status code beginning with 2 but got: ";
// The Digest counterpart of kTextNtlmStatus, chosen in HttpStatus when firewall_type_ is
// kFirewallTunnelDigest.
constexpr char kTextDigestStatus[] =
    "Firewall error while attempting digest authentication. Expected 401 or 407 but got: ";
constexpr char kTextDigestAfter[] =
    "Firewall error after digest authentication. Expected a status code beginning with 2 but "
    "got: ";
// Reported by TakeHttp and the chunk-size step when the bytes counted in reply_head_bytes_ would
// pass kMaxFirewallReply.
constexpr char kTextReplyTooLong[] = "Firewall reply is too long.";
// Reported when a chunk-size line holds no hex digit after its leading blanks.
constexpr char kTextBadChunkSize[] = "Firewall reply has an invalid chunk size.";
// ConnectTarget refuses such a user agent, because EndRequestHead copies it unchecked into a
// header line.
constexpr char kTextBadUserAgent[] =
    "The User-Agent text cannot be sent to the firewall (CR, LF or NUL).";
constexpr char kTypeInfo[] = "Info";

// The status code (second word) and the rest of a status line.
struct StatusLine {
  // The defaults point at an empty literal, so a line without a code still gives valid pointers
  // with zero lengths to FailHttpCode's Append calls.
  const char* code = "";
  int code_length = 0;
  const char* rest = "";
  int rest_length = 0;
  bool complete = false;  // a code was found
};

// The code and rest point into `line` and live only as long as it does. For "HTTP/1.0 407 Proxy
// Auth" the first word is skipped, code is "407" with length 3, and rest is "Proxy Auth" with
// length 10. For "HTTP/1.0" alone, code_length is 0 and complete is false.
StatusLine ParseStatusLine(const char* line, int length) {
  StatusLine s;
  int i = 0;
  while (i < length && !IsBlank(line[i])) ++i;
  while (i < length && IsBlank(line[i])) ++i;
  const int code_start = i;
  while (i < length && !IsBlank(line[i])) ++i;
  s.code = line + code_start;
  s.code_length = i - code_start;
  s.complete = s.code_length > 0;
  while (i < length && IsBlank(line[i])) ++i;
  s.rest = line + i;
  // The rest runs to the end of the line, trailing blanks included.
  s.rest_length = length - i;
  return s;
}

// Digits of a decimal count; anything else (or a negative value) counts as 0.
int64_t ParseCount(const char* text, int length) {
  int64_t value = 0;
  int i = 0;
  while (i < length && IsBlank(text[i])) ++i;
  // An empty or all-blank text gives 0.
  if (i == length) return 0;
  // Parsing stops at the first non-digit: "12abc" gives 12, and "-5" gives 0 because '-' stops it
  // before any digit.
  for (; i < length && text[i] >= '0' && text[i] <= '9'; ++i) {
    // The bound leaves room for the next digit, so value * 10 + 9 cannot overflow. A count this
    // large gives 0, which HttpHeadEnd treats as no body.
    if (value > (INT64_MAX - 9) / 10) return 0;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

}  // namespace

// Builds "host:port" for the request line, with brackets when the host holds a colon and does not
// already begin with '['. For example "::1" with port 8080 gives "[::1]:8080", and "example.com"
// with port 443 gives "example.com:443".
bool FirewallTunnel::ConnectTarget(ByteString* target) {
  const ByteString& host = owner_->remote_host();
  if (HasLineBreaker(host.data(), host.length())) {
    Fail(kTextBadRemoteHost);
    return false;
  }
  // Every request builds its target first, so this check covers the user agent that EndRequestHead
  // later appends.
  if (HasLineBreaker(user_agent_.data(), user_agent_.length())) {
    Fail(kTextBadUserAgent);
    return false;
  }
  // An IPv6 address keeps its colons apart from the port's.
  const bool bracket = host.FindChar(':', 0) >= 0 && host.ByteAt(0) != '[';
  // Each step runs only while rc is kOk, so the first failure is kept and reported once as out of
  // memory.
  int rc = target->SetText(bracket ? "[" : "");
  if (rc == kOk) rc = target->AppendString(host);
  if (rc == kOk && bracket) rc = target->AppendByte(']');
  if (rc == kOk) rc = target->AppendByte(':');
  if (rc == kOk) rc = target->AppendInt(owner_->remote_port());
  if (rc != kOk) {
    Fail(DefaultErrorText(kErrOutOfMemory));
    return false;
  }
  return true;
}

// The User-Agent line and the blank line that end every CONNECT head; rc is the result of the
// lines before. False, with the negotiation ended, when the head could not be built.
bool FirewallTunnel::EndRequestHead(ByteString* request, int rc) {
  // An empty user agent adds no header line. A failure in the caller's earlier lines arrives in rc
  // and skips every append.
  if (rc == kOk && !user_agent_.empty()) {
    rc = request->AppendText("\r\nUser-Agent: ");
    if (rc == kOk) rc = request->AppendString(user_agent_);
  }
  // The first CRLF ends the last header line, and the second makes the blank line that ends the
  // head.
  if (rc == kOk) rc = request->AppendText("\r\n\r\n");
  if (rc != kOk) {
    Fail(DefaultErrorText(kErrOutOfMemory));
    return false;
  }
  return true;
}

bool FirewallTunnel::SendConnectRequest(const char* authorization) {
  ByteString target;
  if (!ConnectTarget(&target)) return false;
  // secret_from and secret_length mark the span of the Base64 credentials inside the request text
  // and are handed to SendRequest with it. Without credentials they stay 0.
  SecretText request;
  int secret_from = 0;
  int secret_length = 0;
  int rc = request.text.AppendText("CONNECT ");
  if (rc == kOk) rc = request.text.AppendString(target);
  if (rc == kOk) rc = request.text.AppendText(" HTTP/1.0");
  // Either part alone is enough: user "u" with an empty password encodes "u:".
  if (rc == kOk && (!firewall_user_.empty() || !firewall_password_.empty())) {
    SecretText pair;
    rc = pair.text.AppendString(firewall_user_);
    if (rc == kOk) rc = pair.text.AppendByte(':');
    if (rc == kOk) rc = pair.text.AppendString(firewall_password_);
    if (rc == kOk) rc = request.text.AppendText("\r\nProxy-Authorization: Basic ");
    // The span starts before encoding, so it covers exactly the bytes Base64Encode appends.
    secret_from = request.text.length();
    if (rc == kOk) {
      rc = Base64Encode(request.text, pair.text.data(), pair.text.length(), false, 0, false);
    }
    secret_length = request.text.length() - secret_from;
  }
  if (!EndRequestHead(&request.text, rc)) return false;
  return SendRequest(request.text, secret_from, secret_length);
}

// Answers an NTLM or Negotiate challenge. The token comes from the owner's BuildAuthToken, fed
// with the package name, the target host and the challenge that HttpHeader stored from
// Proxy-Authenticate.
bool FirewallTunnel::SendTokenRequest() {
  ByteString target;
  if (!ConnectTarget(&target)) return false;
  ByteString token;
  const char* package = PackageName();
  // The firewall is the party being authenticated to: its own host names the target, and for
  // Negotiate its HTTP service principal.
  ByteString host;
  // For Negotiate the target is "HTTP/" followed by the host, for example "HTTP/proxy.example".
  // For the other packages it is the host alone.
  if (firewall_type_ == kFirewallTunnelNegotiate && host.SetText("HTTP/") != kOk) {
    Fail(DefaultErrorText(kErrOutOfMemory));
    return false;
  }
  // The firewall's own host is preferred. The remote host is used only when no firewall host is
  // set.
  const int appended = !firewall_host_.empty() ? host.AppendString(firewall_host_)
                                               : host.AppendString(owner_->remote_host());
  if (appended != kOk) {
    Fail(DefaultErrorText(kErrOutOfMemory));
    return false;
  }
  const int built = owner_->BuildAuthToken(&token, package, host.c_str(),
                                           auth_state_.challenge.c_str());
  // The provider's log and status texts are written before the result is checked, so a failed
  // build still leaves its reason in the log.
  owner_->LogAtLevel(kLogVerbose, owner_->auth_provider().LogText().c_str(), kTypeInfo);
  owner_->LogAtLevel(kLogVerbose, owner_->auth_provider().StatusText(), kTypeInfo);
  if (built != kOk) {
    Fail(nullptr);
    return false;
  }
  ByteString request;
  int rc = request.AppendText("CONNECT ");
  if (rc == kOk) rc = request.AppendString(target);
  if (rc == kOk) rc = request.AppendText(" HTTP/1.0\r\nProxy-Authorization: ");
  if (rc == kOk) rc = request.AppendText(package);
  if (rc == kOk) rc = request.AppendByte(' ');
  if (rc == kOk) rc = request.AppendString(token);
  // Keep-Alive asks the firewall to keep the connection open for the next round of the
  // negotiation.
  if (rc == kOk) rc = request.AppendText("\r\nProxy-Connection: Keep-Alive");
  if (!EndRequestHead(&request, rc)) return false;
  // Resetting the count gives the reply to this request the full kMaxFirewallReply cap.
  reply_head_bytes_ = 0;
  return SendRequest(request);
}

// The Digest request repeats the target as the Host header and adds the Authorization value that
// HttpBodyDone built.
bool FirewallTunnel::SendDigestRequest(const char* authorization) {
  ByteString target;
  if (!ConnectTarget(&target)) return false;
  ByteString request;
  int rc = request.AppendText("CONNECT ");
  if (rc == kOk) rc = request.AppendString(target);
  if (rc == kOk) rc = request.AppendText(" HTTP/1.0\r\nHost: ");
  if (rc == kOk) rc = request.AppendString(target);
  if (rc == kOk) {
    rc = request.AppendText(
        "\r\nContent-Length: 0\r\nProxy-Connection: Keep-Alive\r\nPragma: no-cache");
  }
  // A challenge without a usable nonce has no answer, and an empty header is no answer.
  if (rc == kOk && authorization != nullptr && *authorization != '\0') {
    rc = request.AppendText("\r\nProxy-Authorization: ");
    if (rc == kOk) rc = request.AppendText(authorization);
  }
  if (!EndRequestHead(&request, rc)) return false;
  reply_head_bytes_ = 0;
  return SendRequest(request);
}

// ---- HTTP replies ----

int FirewallTunnel::TakeHttp(const uint8_t* p, int n) {
  // Bytes are consumed only while the negotiation runs. Bytes left after the final blank line are
  // not counted, so the caller keeps them.
  int used = 0;
  while (used < n && negotiating_) {
    if (negotiation_step_ == kStepBody) {
      const int64_t remaining = reply_content_length_ - reply_received_;
      // take is the smaller of the bytes still owed and the bytes at hand: with 10 owed and 4
      // available, take is 4.
      const int take = remaining < n - used ? static_cast<int>(remaining) : n - used;
      reply_received_ += take;
      // A chunked body counts against the reply's cap as a whole, its framing lines included.
      if (reply_chunked_) reply_head_bytes_ += take;
      used += take;
      if (reply_received_ >= reply_content_length_) {
        if (reply_chunked_) {
          // The CRLF that follows the chunk data is read as one line at kStepChunkEnd.
          negotiation_step_ = kStepChunkEnd;
        } else {
          HttpBodyDone();
        }
      }
      continue;
    }
    const uint8_t* start = p + used;
    const int available = n - used;
    // A line is taken up to and including its LF. Without an LF, every available byte goes into
    // reply_line_ to wait for the next call.
    const void* lf = std::memchr(start, '\n', static_cast<size_t>(available));
    const int take = lf != nullptr ? static_cast<int>(static_cast<const uint8_t*>(lf) - start) + 1
                                   : available;
    // The cap counts partial lines too, so a reply that never sends an LF still ends in failure.
    if (reply_head_bytes_ + take > kMaxFirewallReply) {
      Fail(kTextReplyTooLong);
      return n;
    }
    reply_head_bytes_ += take;
    if (reply_line_.Append(start, take) != kOk) {
      Fail(DefaultErrorText(kErrOutOfMemory));
      return n;
    }
    used += take;
    if (lf == nullptr) {
      // A plain tunnel knows its verdict once the status code has begun.
      if (firewall_type_ == kFirewallTunnel && negotiation_step_ == kStepStatus &&
          reply_line_.length() > 9) {
        const StatusLine s = ParseStatusLine(reply_line_.c_str(), reply_line_.length());
        if (s.complete && s.code[0] != '2') {
          FailHttpStatus(reply_line_.c_str(), reply_line_.length());
          return n;
        }
      }
      break;
    }
    // The LF, and a CR right before it, are stripped before the line is parsed.
    int length = reply_line_.length() - 1;
    if (length > 0 && reply_line_.ByteAt(length - 1) == '\r') --length;
    ByteString line;
    if (line.Set(reply_line_.data(), length) != kOk) {
      Fail(DefaultErrorText(kErrOutOfMemory));
      return n;
    }
    reply_line_.Reset();
    HttpLine(line.c_str(), length);
    // A failure reports the whole buffer as consumed. An opened path reports only the bytes up to
    // the blank line.
    if (!negotiating_) return failed_ ? n : used;
  }
  return used;
}

void FirewallTunnel::HttpLine(const char* line, int length) {
  switch (negotiation_step_) {
    case kStepStatus:
    case kStepAuthStatus:
      if (length == 0) return;  // blank lines before a status line are tolerated
      HttpStatus(line, length);
      return;
    case kStepHeaders:
      if (length == 0) {
        HttpHeadEnd();
      } else {
        HttpHeader(line, length);
      }
      return;
    case kStepFinalHeaders:
      if (length == 0) negotiating_ = false;  // the path is open
      return;
    // Only the leading hex digits are read, so anything after them on the line is ignored.
    case kStepChunkSize: {
      if (length == 0) return;
      int i = 0;
      while (i < length && IsBlank(line[i])) ++i;
      int64_t size = 0;
      int digits = 0;
      for (; i < length && IsHexDigit(line[i]); ++i, ++digits) {
        // Past the cap already: the size is refused, however many digits follow.
        if (size <= kMaxFirewallReply) size = size * 16 + HexDigitValue(line[i]);
      }
      if (digits == 0) {
        Fail(kTextBadChunkSize);
        return;
      }
      // The chunk must fit in what is left of the cap. For example, with a cap of 1000 and 900
      // bytes counted, a size of 200 is refused.
      if (size > kMaxFirewallReply - reply_head_bytes_) {
        Fail(kTextReplyTooLong);
        return;
      }
      reply_received_ = 0;
      reply_content_length_ = size;
      // A zero-size chunk is the last one, and trailer lines follow until a blank line.
      negotiation_step_ = size == 0 ? kStepTrailers : kStepBody;
      return;
    }
    case kStepChunkEnd:
      // The line after the chunk data is skipped whatever it holds.
      negotiation_step_ = kStepChunkSize;
      return;
    case kStepTrailers:
      if (length == 0) HttpBodyDone();
      return;
    default:
      return;
  }
}

// A plain tunnel opens only on 2xx. At kStepAuthStatus the code judges the authenticated request.
// On the first reply, 200 opens the path, 401 or 407 leads to reading headers for a challenge, and
// any other code fails.
void FirewallTunnel::HttpStatus(const char* line, int length) {
  const StatusLine s = ParseStatusLine(line, length);
  const bool success = s.complete && s.code[0] == '2';
  const bool challenge = EqualsNoCase(std::string_view(s.code, s.code_length), "401") ||
                         EqualsNoCase(std::string_view(s.code, s.code_length), "407");
  const bool digest = firewall_type_ == kFirewallTunnelDigest;
  if (firewall_type_ == kFirewallTunnel) {
    if (!success) {
      FailHttpStatus(line, length);
      return;
    }
    negotiation_step_ = kStepFinalHeaders;
    return;
  }
  if (negotiation_step_ == kStepAuthStatus) {
    if (!success) {
      FailHttpCode(digest ? kTextDigestAfter : kTextNtlmAfter, line, length);
      return;
    }
    negotiation_step_ = kStepFinalHeaders;
    return;
  }
  // The body state is cleared so that only this reply's Content-Length and Transfer-Encoding
  // decide its body.
  reply_content_length_ = 0;
  reply_received_ = 0;
  reply_chunked_ = false;
  if (EqualsNoCase(std::string_view(s.code, s.code_length), "200")) {
    // No authentication asked for: the rest of the head, then the path is open.
    negotiation_step_ = kStepFinalHeaders;
    return;
  }
  if (!challenge) {
    FailHttpCode(digest ? kTextDigestStatus : kTextNtlmStatus, line, length);
    return;
  }
  // The old challenge is cleared so that only one found in this reply's headers reaches
  // SendTokenRequest.
  auth_state_.challenge.Reset();
  negotiation_step_ = kStepHeaders;
}

void FirewallTunnel::HttpHeader(const char* line, int length) {
  // The name ends at the first colon outside double quotes.
  int colon = -1;
  bool quoted = false;
  for (int i = 0; i < length; ++i) {
    // A colon inside quotes belongs to a quoted value and does not end the name.
    if (line[i] == '"') quoted = !quoted;
    if (line[i] == ':' && !quoted) {
      colon = i;
      break;
    }
  }
  // A line without a name/value colon is ignored.
  if (colon < 0) return;
  int name_length = colon;
  while (name_length > 0 && IsBlank(line[name_length - 1])) --name_length;
  int v = colon + 1;
  while (v < length && IsBlank(line[v])) ++v;
  const char* value = line + v;
  int value_length = length - v;
  while (value_length > 0 && IsBlank(value[value_length - 1])) --value_length;

  if (EqualsNoCase(std::string_view(line, name_length), "Content-Length")) {
    // A malformed count gives 0, which means no body unless the reply is chunked.
    reply_content_length_ = ParseCount(value, value_length);
  } else if (EqualsNoCase(std::string_view(line, name_length), "Transfer-Encoding")) {
    // Only the exact value "chunked", in any case, switches to chunked reading.
    if (EqualsNoCase(std::string_view(value, value_length), "chunked")) reply_chunked_ = true;
  } else if (EqualsNoCase(std::string_view(line, name_length), "Proxy-Authenticate")) {
    int word = 0;
    while (word < value_length && !IsBlank(value[word])) ++word;
    int after = word;
    while (after < value_length && IsBlank(value[after])) ++after;
    // Digest hands the parameters after the word "Digest" to ParseChallenge. Other packages keep
    // the text after their package name, so "NTLM abc=" stores "abc=".
    if (firewall_type_ == kFirewallTunnelDigest) {
      if (EqualsNoCase(std::string_view(value, word), "Digest")) {
        ByteString text;
        text.Set(value + after, value_length - after);
        auth_state_.digest.ParseChallenge(text.c_str());
      }
    } else if (EqualsNoCase(std::string_view(value, word), PackageName())) {
      auth_state_.challenge.Set(value + after, value_length - after);
    }
  }
}

void FirewallTunnel::HttpHeadEnd() {
  reply_received_ = 0;
  // A chunked body shares the head's cap: the reply as a whole stays within it.
  if (!reply_chunked_) reply_head_bytes_ = 0;
  if (reply_chunked_) {
    negotiation_step_ = kStepChunkSize;
  } else if (reply_content_length_ > 0) {
    negotiation_step_ = kStepBody;
  } else {
    // No body to wait for: the next request goes at once.
    HttpBodyDone();
  }
}

void FirewallTunnel::HttpBodyDone() {
  reply_content_length_ = 0;
  reply_received_ = 0;
  reply_chunked_ = false;
  // The next status line read is the reply to the request sent below.
  negotiation_step_ = kStepAuthStatus;
  // NTLM and Negotiate answer with a token request.
  if (firewall_type_ != kFirewallTunnelDigest) {
    SendTokenRequest();
    return;
  }
  DigestAuth& digest = auth_state_.digest;
  ByteString uri;
  // request_uri_ is used as the digest URI when set. Otherwise the CONNECT target is used.
  if (!request_uri_.empty()) {
    uri.Assign(request_uri_);
  } else if (!ConnectTarget(&uri)) {
    return;
  }
  ByteString authorization;
  int rc = digest.SetCredentials(firewall_user_.c_str(), firewall_password_.c_str());
  if (rc == kOk) rc = digest.SetRequest("CONNECT", uri.c_str(), "", 0);
  if (rc == kOk) rc = digest.BuildAuthorization(&authorization, false);
  if (rc != kOk) {
    // Digest's own error text is preferred when it is not empty.
    Fail(digest.error_text()[0] != '\0' ? digest.error_text() : DefaultErrorText(rc));
    return;
  }
  SendDigestRequest(authorization.c_str());
}

// Only the text up to the first CR or LF is used, and a full stop is added unless one already ends
// it. For example "HTTP/1.0 403 Forbidden" becomes "Firewall error. HTTP/1.0 403 Forbidden."
void FirewallTunnel::FailHttpStatus(const char* line, int length) {
  ByteString text;
  int end = 0;
  while (end < length && line[end] != '\r' && line[end] != '\n') ++end;
  int rc = text.AppendText(kTextFirewallError);
  if (rc == kOk) rc = text.Append(line, end);
  if (rc == kOk && (end == 0 || line[end - 1] != '.')) rc = text.AppendByte('.');
  Fail(rc == kOk ? text.c_str() : DefaultErrorText(kErrOutOfMemory));
}

// The message is the prefix, the code, a blank and the rest, for example prefix + "502 Bad
// Gateway".
void FirewallTunnel::FailHttpCode(const char* prefix, const char* line, int length) {
  const StatusLine s = ParseStatusLine(line, length);
  ByteString text;
  int rc = text.AppendText(prefix);
  if (rc == kOk) rc = text.Append(s.code, s.code_length);
  if (rc == kOk) rc = text.AppendByte(' ');
  if (rc == kOk) rc = text.Append(s.rest, s.rest_length);
  Fail(rc == kOk ? text.c_str() : DefaultErrorText(kErrOutOfMemory));
}

// Prepares an Authorization value for the log. A Basic value keeps its scheme word and blanks, and
// every following byte becomes '*', so "Basic abcd" becomes "Basic ****". Other values are copied
// unchanged, and null counts as empty.
int MaskAuthorizationForLog(const char* value, ByteString* out) {
  if (value == nullptr) value = "";
  const int length = static_cast<int>(std::strlen(value));
  int word = 0;
  while (word < length && !IsBlank(value[word])) ++word;
  if (!EqualsNoCase(std::string_view(value, word), "Basic")) return out->SetText(value);
  int after = word;
  while (after < length && IsBlank(value[after])) ++after;
  int rc = out->Set(value, after);
  if (rc == kOk && length > after) rc = out->AppendRepeated(length - after, '*');
  return rc;
}

}  // namespace tw
