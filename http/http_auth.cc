// Authentication headers, URLs and redirects of the HTTP client.
#include <cstring>

#include "foundation/idn.h"
#include "foundation/text_conversion.h"
#include "http/http_client.h"

namespace tw {
namespace {

// Used only when a redirect names the same scheme, host, port and path as the current URL and
// allow_identical_redirect_url_ is off; the connection is closed before the error is set.
constexpr char kTextIdenticalRedirect[] =
    "Attempting to redirect to identical URL.  Aborting connection.";
constexpr char kTextTooManyRedirects[] = "There were too many redirects.";

// Any scheme but https, compared without case, maps to 80, so "http", "HTTPS" and "ftp" give 80,
// 443 and 80.
int DefaultPortOf(const char* scheme) { return EqualsNoCase(scheme, "https") ? 443 : 80; }

// "Basic " and the Base64 form of user ":" password, the plain pair wiped afterwards.
int BasicValue(ByteString& out, const ShortString& user, const ShortString& password) {
  // Holds the plain "user:password" text; for user "a" and password "b" it is the 3 bytes "a:b".
  ByteString pair;
  int rc = pair.AppendString(user);
  if (rc == kOk) rc = pair.AppendByte(':');
  if (rc == kOk) rc = pair.AppendString(password);
  if (rc == kOk) rc = out.SetText("Basic ");
  if (rc == kOk) rc = Base64Encode(out, pair.data(), pair.length(), false, 0, false);
  // Runs whatever rc is, so the plain pair is wiped even when an earlier step failed and skipped
  // the rest of the chain.
  WipeBytes(pair.data(), static_cast<size_t>(pair.length()));
  return rc;
}

}  // namespace

// ---- Authorization ----

void HttpClient::LogTokenStep() {
  LogAtLevel(kLogInfo, auth_provider().LogText().c_str(), "Info");
  LogAtLevel(kLogInfo, auth_provider().StatusText(), "Info");
}

// Proprietary and OAuth keep the caller's authorization_ as it is; every other scheme rebuilds it
// from scratch. With no user and no password only NTLM and Negotiate still go on to make a token.
int HttpClient::PrepareAuthorization(bool log) {
  // Cleared on every call so that only a Negotiate path that really produced a Kerberos token
  // leaves it set; StartHandshakeOver reads it.
  kerberos_token_in_use_ = false;
  if (auth_scheme_ == kAuthProprietary || auth_scheme_ == kAuthOAuth) {
    if (log) LogText2("Authorization: ", authorization_.c_str(), "Info");
    return kOk;
  }
  authorization_.Reset();
  if (user_.empty() && password_.empty() && auth_scheme_ != kAuthNtlm &&
      auth_scheme_ != kAuthNegotiate) {
    if (log) LogText2("Authorization: ", "", "Info");
    return kOk;
  }
  int rc = kOk;
  // The connection's platform TLS session, if any, is what NTLM and Negotiate bind to.
  const win::CtxtHandle tls = AuthTokenProvider::TlsContextOf(GetSecurityContext());
  switch (auth_scheme_) {
    case kAuthBasic:
      if (log) LogText2("AuthScheme: ", AuthSchemeName(auth_scheme_), "Info");
      rc = BasicValue(authorization_, user_, password_);
      break;
    case kAuthDigest: {
      if (log) LogText2("AuthScheme: ", AuthSchemeName(auth_scheme_), "Info");
      server_digest_.SetCredentials(user_.c_str(), password_.c_str());
      server_digest_.SetRequest(verb_.c_str(), path_.c_str(), post_bytes(), post_length());
      if (server_digest_.BuildAuthorization(&authorization_) != kOk) {
        SetHttpError(kErrHttpProtocol, server_digest_.error_text());
        return kErrHttpProtocol;
      }
      break;
    }
    case kAuthNtlm: {
      if (log) LogText2("AuthScheme: ", AuthSchemeName(auth_scheme_), "Info");
      ByteString token;
      // With no server challenge yet this is the first leg: credentials are set and the token is
      // built from an empty challenge. Later legs feed the server's challenge back to the same
      // provider.
      if (server_challenge_.empty()) {
        rc = auth_provider().SetCredentials("NTLM", user_.c_str(), password_.c_str());
        if (rc == kOk) {
          rc = auth_provider().BuildAuthToken(this, &token, "NTLM", host_.c_str(), "", &tls);
        }
      } else {
        rc = auth_provider().BuildAuthToken(this, &token, "NTLM", host_.c_str(),
                                            server_challenge_.c_str(), &tls);
      }
      // Logged on success and on failure alike, so the provider's status appears before any error
      // is returned.
      LogTokenStep();
      if (rc != kOk) {
        SetErrorText(auth_provider().StatusText());
        set_error_code(rc);
        return rc;
      }
      rc = authorization_.SetText("NTLM ");
      if (rc == kOk) rc = authorization_.AppendString(token);
      break;
    }
    case kAuthNegotiate: {
      if (log) LogText2("AuthScheme: ", AuthSchemeName(auth_scheme_), "Info");
      ByteString service;
      // kerberos_spn_ wins when set; otherwise the name is "HTTP/" and the host, so host
      // "example.com" gives "HTTP/example.com".
      if (!kerberos_spn_.empty()) {
        service.Assign(kerberos_spn_);
      } else {
        service.SetText("HTTP/");
        service.AppendString(host_);
      }
      ByteString token;
      // The token provider is used only when use_internal_kerberos_ is 0 and kerberos_ holds no
      // token; otherwise kerberos_ builds the token itself.
      if (use_internal_kerberos_ == 0 && !kerberos_.HasToken()) {
        if (server_challenge_.empty()) {
          rc = auth_provider().SetCredentials("Negotiate", user_.c_str(), password_.c_str());
          if (rc == kOk) {
            rc = auth_provider().BuildAuthToken(this, &token, "Negotiate", service.c_str(), "",
                                                &tls);
          }
          // A Kerberos token completes in one leg, so the body goes with it.
          if (rc == kOk) kerberos_token_in_use_ = AuthTokenProvider::IsKerberosToken(token.c_str());
        } else {
          rc = auth_provider().BuildAuthToken(this, &token, "Negotiate", service.c_str(),
                                              server_challenge_.c_str(), &tls);
        }
        LogTokenStep();
        if (rc != kOk) SetErrorText(auth_provider().StatusText());
      } else {
        // Every token is made with the caller's present credentials, for this host's service.
        kerberos_.SetPassword(password_.c_str());
        kerberos_.SetServiceName(service.c_str());
        kerberos_.SetUser(user_.c_str());
        // The KDC falls back to the request's own host when kerberos_kdc_ is empty.
        kerberos_.SetKdc(!kerberos_kdc_.empty() ? kerberos_kdc_.c_str() : host_.c_str());
        bool is_kerberos = false;
        rc = kerberos_.BuildToken(&token, &is_kerberos);
        if (rc != kOk) SetErrorText(kerberos_.error_text());
        kerberos_token_in_use_ = is_kerberos;
      }
      // Both Negotiate branches come here with their error text already set; only the code remains
      // to record.
      if (rc != kOk) {
        set_error_code(rc);
        return rc;
      }
      rc = authorization_.SetText("Negotiate ");
      if (rc == kOk) rc = authorization_.AppendString(token);
      break;
    }
    default:
      // Automatic, Values and None make no header here.
      break;
  }
  if (rc == kOk && log) LogText2("Authorization: ", authorization_.c_str(), "Info");
  return rc;
}

// Unlike the server path, a proprietary proxy value is kept without logging. Basic and Digest need
// a user or password, while NTLM also goes on with only a proxy challenge.
int HttpClient::PrepareProxyAuthorization(bool log) {
  if (proxy_auth_scheme_ == kAuthProprietary) return kOk;
  proxy_authorization_.Reset();
  LogText2Verbose("Proxy AuthScheme: ", AuthSchemeName(proxy_auth_scheme_), "Info");
  int rc = kOk;
  switch (proxy_auth_scheme_) {
    case kAuthBasic:
      if (proxy_user_.empty() && proxy_password_.empty()) return kOk;
      rc = BasicValue(proxy_authorization_, proxy_user_, proxy_password_);
      break;
    case kAuthDigest:
      if (proxy_user_.empty() && proxy_password_.empty()) return kOk;
      proxy_digest_.SetCredentials(proxy_user_.c_str(), proxy_password_.c_str());
      proxy_digest_.SetRequest(verb_.c_str(), path_.c_str(), post_bytes(), post_length());
      if (proxy_digest_.BuildAuthorization(&proxy_authorization_, false) != kOk) {
        SetHttpError(kErrHttpProtocol, proxy_digest_.error_text());
        return kErrHttpProtocol;
      }
      break;
    case kAuthNtlm: {
      if (proxy_user_.empty() && proxy_password_.empty() && proxy_challenge_.empty()) return kOk;
      // The proxy holds an accepted connection as authenticated: a new token would start the
      // handshake over, and the request's body would go twice.
      if (proxy_accepted_connection_ && proxy_retry_ == 0 && IsConnected()) return kOk;
      ByteString token;
      // The proxy's NTLM token is built without the TLS context that the server's NTLM token is
      // given.
      if (!proxy_challenge_.empty()) {
        rc = auth_provider().BuildAuthToken(this, &token, "NTLM", proxy_server_.c_str(),
                                            proxy_challenge_.c_str());
      } else {
        rc = auth_provider().SetCredentials("NTLM", proxy_user_.c_str(), proxy_password_.c_str());
        if (rc == kOk) {
          rc = auth_provider().BuildAuthToken(this, &token, "NTLM", proxy_server_.c_str(), "");
        }
      }
      LogTokenStep();
      if (rc != kOk) {
        SetErrorText(auth_provider().StatusText());
        set_error_code(rc);
        return rc;
      }
      rc = proxy_authorization_.SetText("NTLM ");
      if (rc == kOk) rc = proxy_authorization_.AppendString(token);
      break;
    }
    default:
      break;
  }
  // Logged only when a value was made; the password shows as one 'x' per byte, so a 6-byte
  // password appears as 'xxxxxx'.
  if (rc == kOk && log && !proxy_authorization_.empty()) {
    LogText2("Authorization: ", proxy_authorization_.c_str(), "Info");
    ByteString line;
    line.Format("Authenticating to Proxy: Server '%s' on port %d with AuthScheme %s. User:'%s', "
                "Password:'",
                proxy_server_.c_str(), static_cast<int>(proxy_port_),
                AuthSchemeName(proxy_auth_scheme_), proxy_user_.c_str());
    line.AppendRepeated(proxy_password_.length(), 'x');
    line.AppendByte('\'');
    LogAtLevel(kLogInfo, line.c_str(), "Info");
  }
  return rc;
}

// NTLM failures other than out of memory are swallowed: the value is emptied, the error text and
// code are cleared and kOk is returned. Failures of other schemes are returned as they are.
int HttpClient::PrepareProxyAuthorizationForSetting() {
  const int rc = PrepareProxyAuthorization(false);
  if (rc == kOk || rc == kErrOutOfMemory || proxy_auth_scheme_ != kAuthNtlm) return rc;
  // The value is kept whatever the order of the settings: the NTLM token is made again before
  // each request, which reports a user or password the security package refuses.
  proxy_authorization_.Reset();
  SetErrorText("");
  set_error_code(0);
  return kOk;
}

// True only when the recorded NTLM proxy has the current proxy's port and host, the host compared
// without case; an empty record never matches.
bool HttpClient::ProxyKnownToChallenge() const {
  return !ntlm_proxy_host_.empty() && ntlm_proxy_port_ == proxy_port_ &&
         EqualsNoCase(ntlm_proxy_host_.c_str(), proxy_server_.c_str());
}

// Records the current proxy as one that challenges, and no longer as having accepted the
// connection, when an NTLM forward proxy answers 407.
void HttpClient::NoteProxyAnswer() {
  // A proxy that passes a request on stays known to challenge: behind one name, another
  // connection may reach one that does.
  if (proxy_auth_scheme_ != kAuthNtlm || !UsingForwardProxy() || status_code_ != 407) return;
  proxy_accepted_connection_ = false;
  if (ntlm_proxy_host_.Assign(proxy_server_) == kOk) ntlm_proxy_port_ = proxy_port_;
}

bool HttpClient::StartHandshakeOver(int action, int* next_action) {
  // The challenge answered a leg that carried the body, which the peer may have left unread: the
  // connection is done for this request, and the retry goes on a new one.
  if ((status_code_ != 401 && status_code_ != 407) || !leg_carried_body_) return false;
  // The connection is closed here even when the checks below then return false.
  expecting_response_ = false;
  CloseConnection();
  // A handshake bound to that connection starts over on the new one, opening with a HEAD.
  const bool proxy = status_code_ == 407;
  const int scheme = proxy ? proxy_auth_scheme_ : auth_scheme_;
  // Only NTLM, or a server Negotiate that did not produce a Kerberos token, is tied to the
  // connection; proxy Negotiate never is.
  const bool bound = scheme == kAuthNtlm || (!proxy && scheme == kAuthNegotiate && !kerberos_token_in_use_);
  // Allowed only before any retry leg and at most 3 times: with start_overs_ at 2 one more
  // start-over is made, and at 3 none.
  if (!bound || (proxy ? proxy_retry_ : server_retry_) != 0 || start_overs_ >= 3) return false;
  ++start_overs_;
  (proxy ? proxy_challenge_ : server_challenge_).Reset();
  *next_action = action;
  return true;
}

// ---- URL ----

bool HttpClient::SameOrigin(const UrlParts& target) const {
  // A target without an authority is relative and so always counts as the same origin.
  if (!target.has_authority) return true;
  const char* scheme = !target.scheme.empty() ? target.scheme.c_str() : scheme_.c_str();
  const int32_t port = target.port != 0 ? target.port : DefaultPortOf(scheme);
  return EqualsNoCase(scheme, scheme_.c_str()) && EqualsNoCase(target.host.c_str(), host_.c_str()) &&
         port == port_;
}

void HttpClient::DropCredentialsForNewOrigin() {
  // What the first server was given is not handed to another one: the caller's Authorization
  // (bearer, SharedKey or any other), the user and password that Basic would be made from, the
  // cookies and a proxy authorization that no proxy carries.
  authorization_.Reset();
  // With user and password cleared below, Basic makes no header in PrepareAuthorization, so no
  // Authorization goes to the new origin.
  if (auth_scheme_ == kAuthProprietary || auth_scheme_ == kAuthOAuth) auth_scheme_ = kAuthBasic;
  user_.Reset();
  WipeBytes(password_.data(), static_cast<size_t>(password_.length()));
  password_.Reset();
  // Kept when a forward proxy is in use, since the same proxy still carries the next request.
  if (!UsingForwardProxy()) proxy_authorization_.Reset();
  // The first server's cookies go; the caller's own (HttpCookies and the records it set) only wait
  // for the next URL the caller sets.
  cookies_.ClearServerSet();
  cookies_withheld_ = true;
}

int HttpClient::SetUrl(const char* url, bool is_redirect) {
  // A null or empty URL resets to http on port 80 with no host, path or credentials, and wipes the
  // password first.
  if (url == nullptr || *url == '\0') {
    url_.Reset();
    scheme_.SetText("http");
    host_.Reset();
    path_.Reset();
    user_.Reset();
    WipeBytes(password_.data(), static_cast<size_t>(password_.length()));
    password_.Reset();
    default_port_ = 80;
    port_ = 80;
    host_is_ipv6_ = false;
    return kOk;
  }
  UrlParts parts;
  const char* parse_error = "";
  int rc = ParseUrl(url, &parts, &parse_error);
  if (rc != kOk) {
    SetHttpError(rc, rc == kErrOutOfMemory ? "Out of memory." : parse_error);
    return rc;
  }

  // The target in full: scheme, host, port and path (a relative target merged with the path).
  ByteString scheme;
  // An explicit scheme wins; a redirect or a target without an authority keeps the current scheme;
  // anything else is "http". So "//host/x" set by the caller becomes http.
  if (!parts.scheme.empty()) {
    scheme.Assign(parts.scheme);
  } else if ((is_redirect || !parts.has_authority) && !scheme_.empty()) {
    scheme.Assign(scheme_);
  } else {
    scheme.SetText("http");
  }
  scheme.ToLower();
  ByteString host;
  bool ipv6 = host_is_ipv6_;
  int32_t port;
  if (parts.has_authority) {
    // The host goes to its ASCII form, with IDN conversion only when use_idns_ is nonzero.
    rc = HostToAscii(host, parts.host.c_str(), use_idns_ != 0);
    if (rc != kOk) {
      SetHttpError(rc, "The host name cannot be converted to its ASCII form.");
      return rc;
    }
    ipv6 = parts.ipv6;
    port = parts.port != 0 ? parts.port : DefaultPortOf(scheme.c_str());
  } else {
    host.Assign(host_);
    // A target without an authority keeps the host, and keeps the port only when the scheme is
    // unchanged.
    port = EqualsNoCase(scheme.c_str(), scheme_.c_str()) ? port_ : DefaultPortOf(scheme.c_str());
  }
  ByteString path;
  // Only a relative redirect is merged with the current path; a relative URL from the caller takes
  // its own path as it stands.
  if (is_redirect && !parts.has_authority) {
    rc = MergeRelativePath(path_.c_str(), parts.path.c_str(), path);
  } else {
    rc = path.Assign(parts.path);
  }
  if (rc == kOk && path.empty()) rc = path.SetText("/");
  // Redirect targets and caller URLs are encoded under separate switches.
  if (rc == kOk && (is_redirect ? encode_redirect_location_ : encode_url_)) {
    ByteString encoded;
    rc = EncodeUrlPath(path.c_str(), encode_query_string_, encoded);
    if (rc == kOk) rc = path.Assign(encoded);
  }
  if (rc != kOk) return rc;

  const bool same_server = EqualsNoCase(scheme.c_str(), scheme_.c_str()) &&
                           EqualsNoCase(host.c_str(), host_.c_str()) && port == port_;
  if (is_redirect) {
    if (!allow_identical_redirect_url_ && same_server && path.Equals(path_)) {
      expecting_response_ = false;
      CloseConnection();
      SetHttpError(kErrHttpProtocol, kTextIdenticalRedirect);
      return kErrHttpProtocol;
    }
    // Each redirect uses one of redirects_left_; a caller URL refills it from
    // max_redirect_attempts_, so with 3 the fourth redirect in a row fails.
    if (redirects_left_ <= 0) {
      expecting_response_ = false;
      CloseConnection();
      SetHttpError(kErrTooManyRedirects, kTextTooManyRedirects);
      return kErrTooManyRedirects;
    }
    --redirects_left_;
  } else {
    redirects_left_ = max_redirect_attempts_;
    cookies_withheld_ = false;
  }

  // Ignores the scheme, unlike same_server; it only decides the cookie clearing below.
  const bool host_or_port_changed = !EqualsNoCase(host.c_str(), host_.c_str()) || port != port_;
  // The first URL ever set has no previous server, so it never drops credentials.
  const bool had_server = !host_.empty();
  // A new server closes the connection and drops the digest state; the same server keeps it only
  // when reuse_digest_ is nonzero.
  if (!same_server) {
    expecting_response_ = false;
    CloseConnection();
    server_digest_.Reset();
  } else if (reuse_digest_ == 0) {
    server_digest_.Reset();
  }
  proxy_digest_.Reset();
  server_challenge_.Reset();
  proxy_challenge_.Reset();

  // Runs before the target's own user and password are taken below, so credentials named in the
  // redirect URL itself survive.
  if (is_redirect && !same_server && had_server) DropCredentialsForNewOrigin();

  scheme_.Assign(scheme);
  default_port_ = DefaultPortOf(scheme_.c_str());
  host_.Assign(host);
  host_is_ipv6_ = ipv6;
  port_ = port;
  path_.Assign(path);
  if (is_redirect) {
    // The absolute form of the target.
    url_.Assign(scheme_);
    url_.AppendText("://");
    AppendHostPort(url_);
    url_.AppendString(path_);
  } else {
    url_.SetText(url);
  }

  // On a redirect with follow_redirects_ not 1 the credentials are replaced even when the target
  // names no user, which empties them.
  if (parts.has_user || (is_redirect && follow_redirects_ != 1)) {
    user_.Assign(parts.user);
    WipeBytes(password_.data(), static_cast<size_t>(password_.length()));
    password_.Assign(parts.password);
  }

  // The route is decided first because proxy authorization is prepared only when a forward proxy
  // is in use.
  DecideRoute();
  rc = PrepareAuthorization(false);
  if (rc == kOk && UsingForwardProxy()) rc = PrepareProxyAuthorization(false);
  server_retry_ = 0;
  proxy_retry_ = 0;
  // Only a URL set by the caller clears server cookies here, and only when the host or port
  // changed.
  if (!is_redirect && host_or_port_changed && !dont_clear_cookies_on_url_change_) {
    cookies_.ClearServerSet();
  }
  // A failure to prepare authorization disconnects but keeps its error for the caller.
  if (rc != kOk) {
    expecting_response_ = false;
    DisconnectKeepingError();
  }
  return rc;
}

// ---- Redirects ----

int HttpClient::FollowRedirect(int action, int* next_action) {
  *next_action = 0;
  if (follow_redirects_ == 0) return kErrHttpProtocol;
  // 304 and 305 are never followed, nor is anything outside 300–399.
  if (status_code_ < 300 || status_code_ > 399 || status_code_ == 304 || status_code_ == 305) {
    return kErrHttpProtocol;
  }
  // Modes other than 1 follow only GET, POST and HEAD.
  if (follow_redirects_ != 1 && action != kHttpActionGet && action != kHttpActionPost &&
      action != kHttpActionHead) {
    return kErrHttpProtocol;
  }
  // The error text from before SetUrl is kept, to be reported if the handler declines the
  // redirect.
  ByteString refused;
  refused.Assign(error_text());
  ByteString location;
  location.Assign(redirect_location_);

  int accept = 0;
  // Mode 1 accepts up front; mode 2 accepts only a target with no scheme or the current one; any
  // other mode starts by refusing. FireRedirect may change the choice.
  if (follow_redirects_ == 1) {
    accept = 1;
  } else if (follow_redirects_ == 2) {
    UrlParts parts;
    const char* ignored = "";
    if (ParseUrl(location.c_str(), &parts, &ignored) == kOk) {
      accept = parts.scheme.empty() || EqualsNoCase(parts.scheme.c_str(), scheme_.c_str()) ? 1 : 0;
    }
  }
  // SetUrl counts the redirect and rejects an identical target before the handler is asked.
  int rc = SetUrl(location.c_str(), true);
  if (rc != kOk) return rc;
  FireRedirect(location.c_str(), &accept);
  if (accept == 0) {
    SetHttpError(kErrHttpProtocol, refused.c_str());
    return kErrHttpProtocol;
  }
  DrainPendingMessages(10);
  int next = action;
  // A POST becomes GET on 303, or on 302 when get_on_302_redirect_ is set; the upload stream is
  // released, and closed first when close_stream_after_transfer() says so.
  if (action == kHttpActionPost &&
      (status_code_ == 303 || (status_code_ == 302 && get_on_302_redirect_ != 0))) {
    next = kHttpActionGet;
    if (upload_stream_ != nullptr) {
      if (close_stream_after_transfer()) upload_stream_->Close();
      upload_stream_ = nullptr;
      upload_rewind_ = nullptr;
      upload_adapter_.reset();
    }
  }
  // The error left by the redirect response is cleared once the redirect is accepted.
  SetErrorText("");
  set_error_code(0);
  *next_action = next;
  return kOk;
}

}  // namespace tw
