// The server side of the handshake: the ClientHello (TLS form or SSL 2.0 record), the choice of
// version, suite, group and signature scheme, the server's flight of TLS 1.2 and earlier or of
// TLS 1.3, and the client's answering messages.
#include <algorithm>
#include <cstring>
#include <ctime>

#include "crypto/pubkey/rsa_engine.h"
#include "crypto/symmetric/hash_engine.h"
#include "crypto/symmetric/hmac.h"
#include "tls/handshake_common.h"
#include "tls/hello_extensions.h"
#include "tls/tls12_key_derivation.h"
#include "tls/tls_alerts.h"
#include "tls/engine_certificate_host.h"
#include "tls/tls_engine.h"
#include "tls/tls_key_exchange.h"
#include "tls/server_key_exchange.h"
#include "foundation/span_writer.h"

namespace tw {
namespace {

// Status lines and failure texts passed to Status, Refuse and Fail. The two Format strings take a
// scheme name through %s.
constexpr char kTextClientHelloReceived[] = "ClientHello message received";
constexpr char kTextSsl2HelloReceived[] = "ClientHello (SSL2) message received";
constexpr char kTextRenegotiateDisabled[] =
    "Renegotiate is disabled. Send NO_RENEGOTIATION alert message.";
constexpr char kTextBadClientHello[] = "Malformed ClientHello message.";
constexpr char kTextOnly13[] = "Could not agree on tls version. Only tls 1.3 is accepted.";
constexpr char kTextNoSuite[] = "Could not agree on a cipher suite";
constexpr char kTextNoCompression[] = "Could not agree on a compression method";
constexpr char kTextNoGroup[] = "Could not agree on a key exchange group";
constexpr char kTextNoScheme[] = "Could not agree on a signature scheme";
constexpr char kTextBadShare[] = "Invalid key share for DHE group";
constexpr char kTextSelectedVersion[] = "Selected TLS Version: ";
constexpr char kTextSelectedSuite[] = "Selected Cipher Suite: ";
constexpr char kTextSelectedGroup[] = "Selected Group: ";
constexpr char kFormatPeerScheme[] = "Selected Tls13_PeerSignatureScheme:%s";
constexpr char kFormatOurScheme[] = "Selected Tls13_OurSignatureScheme:%s";
constexpr char kTextServerHelloSent[] = "ServerHello message sent";
constexpr char kTextRetrySent[] = "HelloRetryRequest message sent";
constexpr char kTextEncryptedExtensionsSent[] = "Encrypted Extensions message sent";
constexpr char kTextServerKeyExchangeDhSent[] = "ServerKeyExchange message with Diffie-Hellman keys sent";
constexpr char kTextServerKeyExchangeRsaSent[] = "ServerKeyExchange message with ephemeral RSA keys sent";
constexpr char kTextCaNamesTruncated[] = "CA certificates list exceeds 16K. The list will be truncated.";
constexpr char kTextCertificateChanged[] = "The certificate is changed in the event SSLConnectionRequest.";
constexpr char kTextCertificateRequestSent[] = "CertificateRequest message sent";
constexpr char kTextServerHelloDoneSent[] = "ServerHelloDone message sent";
constexpr char kTextCertificateSent[] = "Certificate sent to peer";
constexpr char kTextFinishedSent[] = "Finished message sent";
constexpr char kTextNoServerCertificate[] = "No server certificate with a private key is selected.";
constexpr char kTextNoClientCertificate[] =
    "Client did not send any certificates and SSLAuthenticateClients is true";
constexpr char kTextRsaReceived[] = "ClientKeyExchange message with rsa encrypted pre-master-secret received";
constexpr char kTextRsaFallback[] = "Failed to decrypt Client RSA pre-master-secret, generating new random one";
constexpr char kTextDhReceived[] = "ClientKeyExchange with client's diffie-hellman public key received";
constexpr char kTextEcdhReceived[] =
    "ClientKeyExchange with client's Elliptic Curve Diffie-Hellman public key received";
constexpr char kTextNoDhKeys[] = "Client has no certificate and didn't provide DH keys";
constexpr char kTextFixedDh[] = "Certificates with Fixed Diffie-Hellman keys not supported at this time";
constexpr char kTextBadKeyExchange[] = "Malformed ClientKeyExchange message.";
constexpr char kTextBadVerify[] = "Could not validate client certificate verify message";
constexpr char kTextRenegotiationInfo[] = "Secure renegotiation check failed.";
constexpr char kTextInsecureRenegotiation[] = "The client does not support secure renegotiation.";
constexpr char kTextSsl2Short[] = "SSL2 ClientHello challenge too short";
constexpr char kTextSsl2[] = "SSL2 not supported";
constexpr char kTextResuming[] = "Resuming previous SSL session.";
constexpr char kTextMasterSecret[] = "Master Secret Key generated";

// For session ids, this is both the most a ClientHello may carry and the length of the ids this
// server makes.
constexpr int kSessionIdBytes = 32;

// The key exchanges that use EC points, for which the point format list matters under TLS 1.2.
bool IsEllipticKx(TlsKeyExchangeKind kx) {
  return kx == kKxEcdheRsa || kx == kKxEcdheEcdsa || kx == kKxEcdhRsa || kx == kKxEcdhEcdsa;
}

}  // namespace

// ---- The server's states ----

// Without a request no certificate comes, and so no proof of one.
void TlsEngine::Enter(TlsServer12State s) {
  using S = TlsServer12State;
  // Redirects rather than rejects. For example, entering kCertificate without client
  // authentication lands in kClientKeyExchange, so callers can always name the full sequence.
  if (!authenticate_clients_ && s == S::kCertificate) s = S::kClientKeyExchange;
  if (!authenticate_clients_ && s == S::kCertificateVerify) s = S::kChangeCipherSpec;
  state_ = static_cast<uint8_t>(s);
}

void TlsEngine::Enter(TlsServer13State s) {
  using S = TlsServer13State;
  // Under TLS 1.3, both certificate states jump straight to the client's Finished.
  if (!authenticate_clients_ && (s == S::kCertificate || s == S::kCertificateVerify)) s = S::kFinished;
  state_ = static_cast<uint8_t>(s);
}

// ---- The ClientHello ----

TlsStep TlsEngine::OnClientHello(const uint8_t* body, size_t n) {
  Status(kTextClientHelloReceived);
  // A ClientHello after the handshake has finished is a renegotiation. A refused one is answered
  // with a warning-level no_renegotiation alert.
  if (AtDone()) {
    // RFC 5746: only a client that proved secure renegotiation may renegotiate.
    if (!renegotiation_allowed_ || !secure_renegotiation_) {
      Status(renegotiation_allowed_ ? kTextInsecureRenegotiation : kTextRenegotiateDisabled);
      return SendAlert(kAlertLevelWarning, kAlertNoRenegotiation);
    }
    // Fresh handshake state is started before the new hello is parsed.
    BeginHandshake();
  }
  ClientOffer offer;
  SpanReader in(body, n);
  SpanReader random;
  SpanReader session_id;
  SpanReader suites;
  SpanReader compressions;
  // The fixed part is the version, a 32-byte random, a session id of at most 32 bytes, a non-empty
  // even-length suite list and a non-empty compression list. Any failure here is a decode_error.
  if (!in.ReadU16(&offer.version) || !in.ReadBytes(32, &random) || !in.ReadPrefixed(1, &session_id) ||
      session_id.remaining() > kSessionIdBytes || !in.ReadPrefixed(2, &suites) || suites.empty() ||
      (suites.remaining() & 1) != 0 || !in.ReadPrefixed(1, &compressions) || compressions.empty()) {
    return Refuse(kAlertDecodeError, kErrTlsProtocol, kTextBadClientHello);
  }
  uint16_t id = 0;
  while (suites.ReadU16(&id)) offer.suites.push_back(id);
  // Only whether method 0 is offered is kept; for example, the list 1, 0 qualifies.
  offer.null_compression =
      std::memchr(compressions.data(), 0, compressions.remaining()) != nullptr;
  offer.session_id.Set(session_id.data(), static_cast<int>(session_id.remaining()));
  std::memcpy(offer.random, random.data(), 32);
  // Extensions are optional, but when present their block must end the message exactly.
  if (!in.empty()) {
    SpanReader block;
    if (!in.ReadPrefixed(2, &block) || !in.empty() || ParseClientExtensions(block, &offer) != kOk) {
      return Refuse(kAlertDecodeError, kErrTlsProtocol, kTextBadClientHello);
    }
  }
  return AnswerClientHello(offer);
}

int TlsEngine::ParseClientExtensions(SpanReader block, ClientOffer* offer) {
  // One bit per recognised extension type, so a second copy of any of them rejects the hello.
  // Unlisted types are skipped unread and may repeat.
  uint32_t seen = 0;
  while (!block.empty()) {
    uint16_t type = 0;
    SpanReader body;
    if (!block.ReadU16(&type) || !block.ReadPrefixed(2, &body)) return -1;
    int bit = -1;
    SpanReader list;
    uint16_t v = 0;
    switch (type) {
      case kExtSupportedGroups:
        bit = 0;
        // Each list needs a 2-byte length that covers the whole body. The ids are 2 bytes each, so
        // an odd length is malformed.
        if (!body.ReadPrefixed(2, &list) || !body.empty() || (list.remaining() & 1) != 0) return -1;
        while (list.ReadU16(&v)) offer->groups.push_back(v);
        break;
      case kExtSignatureAlgorithms:
        bit = 1;
        // The signature algorithm list must also be non-empty.
        if (!body.ReadPrefixed(2, &list) || !body.empty() || list.empty() || (list.remaining() & 1) != 0) return -1;
        while (list.ReadU16(&v)) offer->signature_algorithms.push_back(v);
        break;
      case kExtSupportedVersions:
        bit = 2;
        // supported_versions uses a 1-byte list length.
        if (!body.ReadPrefixed(1, &list) || !body.empty() || (list.remaining() & 1) != 0) return -1;
        while (list.ReadU16(&v)) offer->versions.push_back(v);
        break;
      case kExtKeyShare:
        bit = 3;
        if (!body.ReadPrefixed(2, &list) || !body.empty()) return -1;
        // Each share is a group, a 2-byte length and a non-empty value. share_groups and shares
        // stay index-aligned, which AnswerTls13 relies on when it picks a share.
        while (!list.empty()) {
          SpanReader value;
          if (!list.ReadU16(&v) || !list.ReadPrefixed(2, &value) || value.empty()) return -1;
          offer->share_groups.push_back(v);
          ByteString bytes;
          bytes.Set(value.data(), static_cast<int>(value.remaining()));
          offer->shares.push_back(std::move(bytes));
        }
        break;
      case kExtRenegotiationInfo:
        bit = 4;
        if (!body.ReadPrefixed(1, &list) || !body.empty()) return -1;
        // Presence and contents are kept apart: an empty renegotiation_info still counts as
        // present.
        offer->has_renegotiation = true;
        offer->renegotiation.Set(list.data(), static_cast<int>(list.remaining()));
        break;
      case kExtAlpn:
        bit = 5;
        if (!ReadAlpnList(body, &offer->alpn)) return -1;
        break;
      case kExtCookie:
        // Only marked as seen; its contents are not read.
        bit = 6;
        break;
      case kExtServerName:
        // The name is not used, but a list that does not parse is refused.
        bit = 7;
        if (!body.ReadPrefixed(2, &list) || !body.empty() || list.empty()) return -1;
        while (!list.empty()) {
          uint8_t name_type = 0;
          SpanReader name;
          if (!list.ReadU8(&name_type) || !list.ReadPrefixed(2, &name) || name.empty()) return -1;
        }
        break;
      case kExtEarlyData:
        bit = 9;
        offer->early_data = true;
        break;
      case kExtEcPointFormats:
        // The list matters only to a TLS 1.2 EC suite; it is checked once one is chosen. TLS 1.3
        // does not use it, so its body is judged only once the version is known.
        bit = 8;
        offer->ec_point_formats = true;
        // These flags are recorded, not acted on here. AnswerClientHello refuses a malformed list
        // below TLS 1.3, and an empty one once an EC suite is chosen.
        offer->ec_point_formats_malformed = !body.ReadPrefixed(1, &list) || !body.empty();
        offer->ec_point_formats_empty = list.empty();
        break;
      default:
        break;
    }
    // Only recognised types set a bit.
    if (bit >= 0) {
      if ((seen & (1u << bit)) != 0) return -1;
      seen |= 1u << bit;
    }
  }
  return kOk;
}

TlsStep TlsEngine::ProcessSsl2Hello(const uint8_t* record, size_t length) {
  Status(kTextSsl2HelloReceived);
  // Two-byte header, then type 1, version, three lengths, the specs, session id and challenge.
  SpanReader in(record + 2, length - 2);
  uint8_t type = 0;
  ClientOffer offer;
  uint16_t specs_length = 0;
  uint16_t sid_length = 0;
  uint16_t challenge_length = 0;
  SpanReader specs;
  SpanReader sid;
  SpanReader challenge;
  // Anything other than a message of type 1 that announces SSL 3.0 or later is failed as
  // unsupported SSL 2.0.
  if (!in.ReadU8(&type) || type != 1 || !in.ReadU16(&offer.version)) return Fail(kErrTlsUnsupported, kTextSsl2);
  if (offer.version < kSsl30) return Fail(kErrTlsUnsupported, kTextSsl2);
  // Three lengths, then the three fields, which must fill the rest exactly; cipher specs are 3
  // bytes each.
  if (!in.ReadU16(&specs_length) || !in.ReadU16(&sid_length) || !in.ReadU16(&challenge_length) ||
      specs_length % 3 != 0 || !in.ReadBytes(specs_length, &specs) || !in.ReadBytes(sid_length, &sid) ||
      !in.ReadBytes(challenge_length, &challenge) || !in.empty()) {
    return Refuse(kAlertDecodeError, kErrTlsProtocol, kTextBadClientHello);
  }
  // Challenges of 16 to 32 bytes are accepted. A shorter one is a handshake failure, a longer one
  // a decode error.
  if (challenge_length < 16) return Refuse(kAlertHandshakeFailure, kErrTlsProtocol, kTextSsl2Short);
  if (challenge_length > 32 || sid_length > 32) {
    return Refuse(kAlertDecodeError, kErrTlsProtocol, kTextBadClientHello);
  }
  while (!specs.empty()) {
    uint8_t high = 0;
    uint16_t low = 0;
    specs.ReadU8(&high);
    // These reads cannot run short, because specs_length is a multiple of 3.
    specs.ReadU16(&low);
    // Only the specs that name TLS suites count.
    if (high == 0) offer.suites.push_back(low);
  }
  // The challenge forms the right end of the client random, with zeros before it; a 16-byte
  // challenge fills bytes 16 to 31.
  std::memset(offer.random, 0, 32);
  std::memcpy(offer.random + 32 - challenge_length, challenge.data(), challenge_length);
  // SSL 2.0 hellos carry no compression list, so the null method is taken as offered.
  offer.null_compression = true;
  offer.ssl2 = true;
  // The transcript holds the message without its record header.
  dispatcher_.transcript().Reset();
  dispatcher_.transcript().Append(record + 2, static_cast<int>(length - 2));
  return AnswerClientHello(offer);
}

TlsStep TlsEngine::AnswerClientHello(const ClientOffer& offer) {
  // A renegotiation is answered from the done state, in a handshake of its own.
  const bool renegotiating = AtDone();
  // On the second hello after a HelloRetryRequest, the server random and certificate from the
  // first pass are kept.
  const bool retry = hs_->hello_retry;
  if (hs_->own_certificate_changed && !retry) {
    if (int rc = LoadOwnCertificate(); rc != kOk) return rc;
  }
  if (!retry) {
    // The pending parameters start over, with a fresh 32-byte server random whose first four bytes
    // are the time.
    pending_.Reset();
    pending_.is_client = false;
    pending_.is_server_side = true;
    if (int rc = FillHelloRandom(pending_.server_random, 32); rc != kOk) return Fail(rc, "");
  }
  std::memcpy(pending_.client_random, offer.random, 32);
  pending_.hello_version = offer.version;
  // Kept for SignServerParams, which picks the ServerKeyExchange signature from these.
  hs_->requested_signature_algorithms = offer.signature_algorithms;

  // RFC 5746.
  const bool signalled = offer.has_renegotiation || Contains(offer.suites, kRenegotiationScsv);
  if (renegotiating) {
    // The signalling suite belongs to a first handshake only.
    if (!offer.has_renegotiation || !offer.renegotiation.Equals(client_verify_data_) ||
        Contains(offer.suites, kRenegotiationScsv)) {
      return Refuse(kAlertHandshakeFailure, kErrTlsProtocol, kTextRenegotiationInfo);
    }
  } else {
    // On a first handshake the extension must be empty.
    if (offer.has_renegotiation && !offer.renegotiation.empty()) {
      return Refuse(kAlertHandshakeFailure, kErrTlsProtocol, kTextRenegotiationInfo);
    }
    // Remembered for a later renegotiation and for the renegotiation_info reply in
    // SendServerHello.
    secure_renegotiation_ = signalled;
  }

  // Version: supported_versions first, else the legacy field.
  uint16_t version = 0;
  const bool tls13_on = PairOn(protocol_mask_, kTlsProtocolTls13);
  // A certificate that signs no TLS 1.3 scheme is served under an earlier version the client
  // takes; with none, the TLS 1.3 answer refuses it before its ServerHello.
  bool tls13_signs = true;
  bool lower_offered = false;
  if (own_cert_loaded_) {
    TlsIdList schemes;
    FilterSignatureSchemesByKey(&own_cert_, tls13_signature_schemes_.c_str(), &schemes);
    tls13_signs = std::any_of(schemes.begin(), schemes.end(), [](uint16_t s) { return Tls13SchemeAllowed(kTls13, s); });
  }
  // True when supported_versions lists any allowed version up to TLS 1.2.
  for (uint16_t v : offer.versions) lower_offered = lower_offered || (v <= kTls12 && VersionAllowed(protocol_mask_, v));
  const bool tls13_fallback = !tls13_signs && lower_offered;
  // TLS 1.3 needs to be enabled, offered in supported_versions and reached on a first handshake;
  // renegotiation always uses the earlier versions.
  if (tls13_on && !renegotiating && Contains(offer.versions, kTls13) && !tls13_fallback) {
    version = kTls13;
  } else {
    uint16_t legacy = offer.version;
    // With supported_versions the legacy field is ignored, and the highest allowed listed version
    // up to TLS 1.2 is used. For example, a list of TLS 1.3, 1.2 and 1.1 gives TLS 1.2.
    if (!offer.versions.empty()) {
      legacy = 0;
      for (uint16_t v : offer.versions) {
        if (v <= kTls12 && v > legacy && VersionAllowed(protocol_mask_, v)) legacy = v;
      }
      // If no listed version is usable, a value just below SSL 3.0 goes to ChooseServerVersion
      // instead of 0.
      if (legacy == 0) legacy = kSsl30 - 1;
    }
    ByteString text;
    int alert = 0;
    if (int rc = ChooseServerVersion(protocol_mask_, legacy, &version, &text, &alert); rc != kOk) {
      // ChooseServerVersion may name its own alert; protocol_version is used when it names none.
      return Refuse(static_cast<uint8_t>(alert != 0 ? alert : kAlertProtocolVersion), rc, text.c_str());
    }
    // A server limited to TLS 1.3 refuses any client that reached this earlier-version path.
    if (protocol_mask_ == kTlsProtocolTls13) return Refuse(kAlertHandshakeFailure, kErrTlsUnsupported, kTextOnly13);
  }
  // After a HelloRetryRequest, the second hello must lead to TLS 1.3 again.
  if (retry && version != kTls13) return Refuse(kAlertIllegalParameter, kErrTlsProtocol, kTextBadClientHello);
  if (version != kTls13 && offer.ec_point_formats_malformed) {
    return Refuse(kAlertDecodeError, kErrTlsProtocol, kTextBadClientHello);
  }
  if (!offer.null_compression) return Refuse(kAlertHandshakeFailure, kErrTlsUnsupported, kTextNoCompression);

  // The suite: the server's order, among those the client offered that the certificate serves.
  if (int rc = OfferSuites(); rc != kOk) return rc;
  // The candidates are the configured suites in server order, narrowed to those valid for the
  // version.
  std::vector<uint16_t> candidates = offered_suites_;
  FilterSuitesForVersion(version, &candidates);
  uint16_t group_for_ecdhe = 0;
  TlsIdList our_groups;
  // Groups come from the TLS 1.3 list whenever TLS 1.3 is enabled, even for an earlier-version
  // handshake.
  ParseSupportedGroups(tls13_on ? tls13_groups_.c_str() : tls12_groups_.c_str(), tls13_on, &our_groups);
  for (uint16_t g : our_groups) {
    // Picks the first of our elliptic groups that the client lists. A client that sent no
    // supported_groups is taken to accept only group 23.
    if (IsEllipticGroup(g) && (offer.groups.empty() ? g == 23 : Contains(offer.groups, g))) {
      group_for_ecdhe = g;
      break;
    }
  }
  // Facts about the certificate's key, with defaults when none is loaded. CertificateServesSuite
  // checks them against each suite below TLS 1.3.
  const OwnKeyFacts own_key = own_cert_loaded_ ? DescribeOwnKey(own_cert_) : OwnKeyFacts();
  ClientSuiteNeeds needs;
  needs.version = version;
  needs.groups = &offer.groups;
  needs.signatures = &offer.signature_algorithms;
  needs.ecdhe_group = group_for_ecdhe;
  const TlsCipherSuite* suite = nullptr;
  // Server order wins: the first candidate the client also offered is chosen.
  for (uint16_t id : candidates) {
    if (!Contains(offer.suites, id)) continue;
    const TlsCipherSuite* s = FindCipherSuite(id);
    // TLS 1.3 suites are not checked against the certificate here; AnswerTls13 checks the
    // signature scheme instead.
    if (s == nullptr || (version != kTls13 && !CertificateServesSuite(*s, own_key, needs))) continue;
    suite = s;
    break;
  }
  if (suite == nullptr) return Refuse(kAlertHandshakeFailure, kErrTlsUnsupported, kTextNoSuite);
  // Checked after the suite, so a client with no common suite gets that failure first.
  if (!own_cert_loaded_ || !own_cert_.has_private_key()) {
    return Refuse(kAlertHandshakeFailure, kErrCertSelection, kTextNoServerCertificate);
  }
  // The second hello must lead to the suite fixed by the HelloRetryRequest.
  if (retry && suite->id != hs_->retry_suite) return Refuse(kAlertIllegalParameter, kErrTlsProtocol, kTextBadClientHello);
  // An EC suite paired with an empty point format list is a decode error.
  if (version != kTls13 && offer.ec_point_formats_empty && IsEllipticKx(suite->kx)) {
    return Refuse(kAlertDecodeError, kErrTlsProtocol, kTextBadClientHello);
  }
  pending_.version = version;
  pending_.SetSuite(suite);
  ByteString line;
  line.SetText(kTextSelectedVersion);
  line.AppendText(VersionName(version));
  Status(line.c_str());
  ByteString text;
  SuiteDisplayText(suite->id, &text);
  line.SetText(kTextSelectedSuite);
  line.AppendString(text);
  Status(line.c_str());
  if (hs_->own_certificate_changed) Status(kTextCertificateChanged);
  // ALPN is chosen only if the client sent the extension.
  if (!offer.alpn.empty()) ChooseAlpn(offer.alpn);

  if (version == kTls13) return AnswerTls13(offer, our_groups);

  // RFC 8446 4.1.3: a TLS 1.3 server answering lower marks its random; not when it answers lower
  // because its certificate cannot serve TLS 1.3, which the client would take for an attack.
  if (tls13_on && !tls13_fallback) {
    // Bytes 24 to 30 take the fixed sentinel, and byte 31 is 1 for TLS 1.2 and 0 for older
    // versions.
    std::memcpy(pending_.server_random + 24, kDowngradeSentinel, 7);
    pending_.server_random[31] = version == kTls12 ? 1 : 0;
  }
  // The key exchange and any temporary RSA key are made before the resumption check, so they exist
  // on either path.
  if (int rc = MakeServerKeyExchange(*suite, own_cert_, group_for_ecdhe, &hs_->kx, &hs_->temp_rsa_key); rc != kOk) {
    return Fail(rc, "");
  }

  // Resumption: a saved session of this suite and version.
  SessionCacheEntry* saved = renegotiating || offer.session_id.empty() || offer.ssl2
                                 ? nullptr
                                 : session_cache_.Find(offer.session_id);
  // Resumes only if the cached session has the same suite and version and is still valid now.
  if (saved != nullptr && saved->Resumable(suite->id, version, NowSeconds())) {
    pending_.session_id.Assign(saved->session_id);
    pending_.master_secret.Assign(saved->master_secret);
    resumed_ = true;
    Status(kTextResuming);
    // The abbreviated handshake sends a ServerHello with the old id, installs keys from the saved
    // master secret, then sends ChangeCipherSpec and Finished. It then waits for the client's
    // ChangeCipherSpec.
    BeginFlight();
    int rc = SendServerHello(offer, nullptr);
    if (rc == kOk) rc = InstallKeyBlock(pending_);
    if (rc == kOk) rc = SendChangeCipherSpec();
    if (rc == kOk) rc = SendFinished();
    if (rc != kOk) return TlsStep::Error(rc, "");
    Enter(TlsServer12State::kChangeCipherSpec);
    return TlsStep::Flush();
  }
  resumed_ = false;
  // A fresh 32-byte session id; FillHelloRandom puts the time in its first four bytes.
  pending_.session_id.SetData(kSessionIdBytes, nullptr);
  FillHelloRandom(pending_.session_id.bytes(), kSessionIdBytes);
  return SendServerFlight12(offer);
}

void TlsEngine::ChooseAlpn(const ByteString& client_list) {
  // The first of our protocols the client offered.
  ForEachListEntry(alpn_.c_str(), ',', [&](ListEntry e) {
    // Each comma-separated entry is matched by name against the client's list, and a match is
    // stored in alpn_protocol_.
    ByteString name;
    name.Set(e.text, e.length);
    if (!AlpnOffered(client_list.c_str(), name)) return false;
    alpn_protocol_.Assign(name);
    return true;
  });
}

int TlsEngine::SendServerHello(const ClientOffer& offer, const ByteString* extensions13) {
  ByteString body;
  SpanWriter w(body);
  // TLS 1.3 writes TLS 1.2 here and names the real version in supported_versions.
  w.U16(pending_.version == kTls13 ? kTls12 : pending_.version);
  w.Bytes(pending_.server_random, 32);
  SpanWriter::Field sid = w.Open(1);
  // TLS 1.3 echoes the client's session id; earlier versions send the server's own id, fresh or
  // resumed.
  w.Bytes(pending_.version == kTls13 ? offer.session_id : pending_.session_id);
  w.Close(sid);
  w.U16(pending_.suite->id);
  // Compression method 0.
  w.U8(0);
  ByteString extensions;
  SpanWriter e(extensions);
  // TLS 1.3 passes its whole extension block, and none of the TLS 1.2 extensions below are added.
  if (extensions13 != nullptr) {
    e.Bytes(*extensions13);
  } else {
    if (secure_renegotiation_) {
      // RFC 5746: empty on the first handshake, both Finished texts when renegotiating.
      ByteString info;
      // Both verify data are included only once a session is held, that is, on a renegotiation.
      if (current_.HoldsSession()) {
        info.AppendString(client_verify_data_);
        info.AppendString(server_verify_data_);
      }
      WriteExtension(e, kExtRenegotiationInfo, 1, info);
    }
    if (!alpn_protocol_.empty()) WriteAlpnExtension(e, alpn_protocol_);
    // Never unsolicited: a client that sent no point formats gets none.
    if (offer.ec_point_formats && IsEllipticKx(pending_.suite->kx)) {
      e.U16(kExtEcPointFormats);
      SpanWriter::Field f = e.Open(2);
      // A list holding the single format 0.
      e.U8(1);
      e.U8(0);
      e.Close(f);
    }
  }
  if (e.rc() != kOk) return e.rc();
  // Also for an SSL 2.0-format hello: its signalling suite is answered with renegotiation_info.
  if (!extensions.empty()) {
    // The extension block is left out entirely when it is empty.
    SpanWriter::Field f = w.Open(2);
    w.Bytes(extensions);
    w.Close(f);
  }
  if (w.rc() != kOk) return w.rc();
  const int rc = SendHandshakeMessage(kHsServerHello, body.bytes(), static_cast<size_t>(body.length()));
  if (rc == kOk) Status(kTextServerHelloSent);
  return rc;
}

// The server's signature over client random, server random and the key-exchange parameters.
int TlsEngine::SignServerParams(const uint8_t* params, size_t length, ByteString* out) {
  // The key kind of the server certificate limits the schemes ChooseServerSignature may pick.
  const char* kind = PeerKeyKind(own_cert_.der(), nullptr);
  ByteString data;
  data.Append(pending_.client_random, 32);
  data.Append(pending_.server_random, 32);
  data.Append(params, static_cast<int>(length));
  uint16_t scheme = 0;
  int hash_id = 0;
  bool pss = false;
  // The suite was chosen only where this succeeds.
  if (!ChooseServerSignature(kind, pending_.version, hs_->requested_signature_algorithms, &scheme, &hash_id, &pss)) {
    return Refuse(kAlertHandshakeFailure, kErrTlsUnsupported, kTextNoScheme);
  }
  ByteString signature;
  int rc = SignWithOwnKey(own_cert_, scheme, hash_id, pss, data.bytes(), static_cast<size_t>(data.length()),
                          &signature);
  if (rc != kOk) return Fail(rc, kTextNoScheme);
  SpanWriter w(*out);
  // Only TLS 1.2 and later put the scheme in front of the signature.
  if (pending_.version >= kTls12) w.U16(scheme);
  SpanWriter::Field f = w.Open(2);
  w.Bytes(signature);
  w.Close(f);
  return w.rc();
}

TlsStep TlsEngine::SendServerFlight12(const ClientOffer& offer) {
  // Messages go out in the order ServerHello, Certificate, an optional ServerKeyExchange, an
  // optional CertificateRequest and ServerHelloDone. Each send runs only if every earlier one
  // succeeded.
  BeginFlight();
  int rc = SendServerHello(offer, nullptr);
  ByteString body;
  CertificateHost host(*this);
  if (rc == kOk) rc = BuildCertificateBody(&host, &own_cert_, false, &body);
  if (rc == kOk) rc = SendHandshakeMessage(kHsCertificate, body.bytes(), static_cast<size_t>(body.length()));
  if (rc == kOk) Status(kTextCertificateSent);
  // When SendsServerKeyExchange asks for it, the body is the key-exchange parameters followed by
  // their signature.
  if (rc == kOk && SendsServerKeyExchange(*pending_.suite, hs_->temp_rsa_key.get())) {
    ByteString ske;
    rc = ServerKeyExchangeParams(hs_->kx.get(), hs_->temp_rsa_key.get(), &ske);
    const size_t params = static_cast<size_t>(ske.length());
    ByteString signature;
    if (rc == kOk) rc = SignServerParams(ske.bytes(), params, &signature);
    if (rc == kOk) rc = ske.AppendString(signature);
    if (rc == kOk) rc = SendHandshakeMessage(kHsServerKeyExchange, ske.bytes(), static_cast<size_t>(ske.length()));
    if (rc == kOk) Status(hs_->temp_rsa_key != nullptr ? kTextServerKeyExchangeRsaSent : kTextServerKeyExchangeDhSent);
  }
  if (rc == kOk && authenticate_clients_) {
    ByteString request;
    bool truncated = false;
    rc = BuildCertificateRequest12(pending_.version, ca_certs_, &request, &truncated);
    if (rc == kOk && truncated) Status(kTextCaNamesTruncated);
    if (rc == kOk) rc = SendHandshakeMessage(kHsCertificateRequest, request.bytes(), static_cast<size_t>(request.length()));
    if (rc == kOk) Status(kTextCertificateRequestSent);
    pending_.client_certificate_requested = true;
  }
  if (rc == kOk) rc = SendHandshakeMessage(kHsServerHelloDone, nullptr, 0);
  if (rc == kOk) Status(kTextServerHelloDoneSent);
  if (rc != kOk) return TlsStep::Error(rc, "");
  // kCertificate becomes kClientKeyExchange through Enter when clients are not authenticated.
  Enter(TlsServer12State::kCertificate);
  return TlsStep::Flush();
}

// ---- TLS 1.3 ----

TlsStep TlsEngine::AnswerTls13(const ClientOffer& offer, const std::vector<uint16_t>& our_groups) {
  // Early data is never accepted: what the client sent of it is skipped (RFC 8446 4.2.10).
  early_data_left_ = offer.early_data ? kTlsEarlyDataSkipLimit : 0;
  // The signature scheme first: without one there is nothing to prove the certificate with.
  TlsIdList ours;
  FilterSignatureSchemesByKey(&own_cert_, tls13_signature_schemes_.c_str(), &ours);
  uint16_t scheme = 0;
  // Server order: the first configured scheme that fits the key, that the client offered and that
  // TLS 1.3 allows.
  for (uint16_t s : ours) {
    if (Contains(offer.signature_algorithms, s) && Tls13SchemeAllowed(kTls13, s)) {
      scheme = s;
      break;
    }
  }
  if (scheme == 0) return Refuse(kAlertHandshakeFailure, -1, kTextNoScheme);
  ByteString line;
  // Only the client's first listed scheme is logged as the peer's.
  line.Format(kFormatPeerScheme, SignatureSchemeName(offer.signature_algorithms.empty() ? 0 : offer.signature_algorithms[0]));
  Status(line.c_str());
  line.Format(kFormatOurScheme, SignatureSchemeName(scheme));
  Status(line.c_str());
  pending_.own_signature_scheme = scheme;

  // The group: our first one the client sent a share for; else our first it supports (retry).
  uint16_t group = 0;
  size_t share = 0;
  // Finds the first of our groups that has a client share; share holds the index of the matching
  // value in offer.shares.
  for (uint16_t g : our_groups) {
    auto it = std::find(offer.share_groups.begin(), offer.share_groups.end(), g);
    if (it != offer.share_groups.end()) {
      group = g;
      share = static_cast<size_t>(it - offer.share_groups.begin());
      break;
    }
  }
  if (group == 0) {
    uint16_t wanted = 0;
    for (uint16_t g : our_groups) {
      if (Contains(offer.groups, g)) {
        wanted = g;
        break;
      }
    }
    // No common group, or still none after a retry, ends the handshake. Otherwise a
    // HelloRetryRequest asks for a share of the wanted group.
    if (wanted == 0 || hs_->hello_retry) return Refuse(kAlertHandshakeFailure, kErrTlsUnsupported, kTextNoGroup);
    return SendHelloRetryRequest(offer, wanted);
  }
  ByteString name;
  GroupName(group, &name);
  line.SetText(kTextSelectedGroup);
  line.AppendString(name);
  Status(line.c_str());
  std::unique_ptr<KeyExchange> kx;
  if (int rc = MakeGroupKeyExchange(group, &kx); rc != kOk) return Fail(rc, "");
  ByteString shared;
  const ByteString& value = offer.shares[share];
  // A finite-field share must be exactly as long as p in bytes, for example 256 bytes for a
  // 2048-bit p. EC shares are judged by SetPeerValue alone.
  if (SetPeerValue(*kx, value.bytes(), static_cast<size_t>(value.length())) != kOk ||
      (!kx->ec_mode && value.length() != (kx->p.BitLength() + 7) / 8) ||
      SharedSecret(*kx, true, &shared) != kOk) {
    return Refuse(kx->ec_mode ? kAlertIllegalParameter : kAlertDecodeError, kErrTlsProtocol, kTextBadShare);
  }
  ByteString own;
  if (int rc = OwnPublicValue(*kx, &own); rc != kOk) return Fail(rc, "");
  // The key exchange is kept on hs_ once its own public value has been taken.
  hs_->kx = std::move(kx);
  tls13_ = true;

  ByteString extensions;
  SpanWriter e(extensions);
  // First supported_versions with a 2-byte value, then key_share holding the group and the
  // server's public value.
  e.U16(kExtSupportedVersions);
  e.U16(2);
  e.U16(kTls13);
  e.U16(kExtKeyShare);
  SpanWriter::Field f = e.Open(2);
  e.U16(group);
  SpanWriter::Field v = e.Open(2);
  e.Bytes(own);
  e.Close(v);
  e.Close(f);
  if (e.rc() != kOk) return Fail(e.rc(), "");

  BeginFlight();
  int rc = SendServerHello(offer, &extensions);
  hs_->schedule = std::make_unique<Tls13KeySchedule>();
  // Handshake keys depend on the transcript through ServerHello, so the ServerHello must be sent
  // first. Copying pending_ into current_ then makes the following messages go out encrypted.
  if (rc == kOk) rc = hs_->schedule->HandshakeKeys(pending_.suite, shared, dispatcher_.transcript(), pending_, false);
  WipeString(shared);
  if (rc == kOk) rc = current_.CopyFrom(pending_);
  // EncryptedExtensions: the ALPN choice, nothing else.
  ByteString ee;
  SpanWriter w(ee);
  // The EncryptedExtensions body is a 2-byte extension list, empty unless an ALPN protocol was
  // chosen.
  SpanWriter::Field list = w.Open(2);
  if (!alpn_protocol_.empty()) WriteAlpnExtension(w, alpn_protocol_);
  w.Close(list);
  if (rc == kOk) rc = w.rc();
  if (rc == kOk) rc = SendHandshakeMessage(kHsEncryptedExtensions, ee.bytes(), static_cast<size_t>(ee.length()));
  if (rc == kOk) Status(kTextEncryptedExtensionsSent);
  if (rc == kOk && authenticate_clients_) {
    ByteString request;
    SpanWriter r(request);
    // An empty request context, then one signature_algorithms extension listing every configured
    // TLS 1.3 scheme.
    r.U8(0);
    SpanWriter::Field exts = r.Open(2);
    r.U16(kExtSignatureAlgorithms);
    SpanWriter::Field body = r.Open(2);
    SpanWriter::Field schemes = r.Open(2);
    TlsIdList all;
    ParseSignatureSchemes(tls13_signature_schemes_.c_str(), &all);
    for (uint16_t s : all) r.U16(s);
    r.Close(schemes);
    r.Close(body);
    r.Close(exts);
    rc = r.rc();
    if (rc == kOk) rc = SendHandshakeMessage(kHsCertificateRequest, request.bytes(), static_cast<size_t>(request.length()));
    if (rc == kOk) Status(kTextCertificateRequestSent);
    pending_.client_certificate_requested = true;
  }
  ByteString certificate;
  CertificateHost host(*this);
  if (rc == kOk) rc = BuildCertificateBody(&host, &own_cert_, true, &certificate);
  if (rc == kOk) rc = SendHandshakeMessage(kHsCertificate, certificate.bytes(), static_cast<size_t>(certificate.length()));
  if (rc == kOk) {
    Status(kTextCertificateSent);
    ByteString hash;
    ByteString content;
    ByteString signature;
    // The signature covers the transcript hash through the server Certificate, with
    // Tls13SignedContent building the signed bytes.
    rc = TranscriptHash(pending_.prf_hash, dispatcher_.transcript(), hash);
    if (rc == kOk) rc = Tls13SignedContent(true, hash, content);
    if (rc == kOk) {
      rc = SignWithOwnKey(own_cert_, scheme, SignatureSchemeHashId(scheme), UsesRsaPssSignature(kTls13, scheme),
                          content.bytes(), static_cast<size_t>(content.length()), &signature);
    }
    ByteString verify;
    SpanWriter cv(verify);
    cv.U16(scheme);
    SpanWriter::Field sig = cv.Open(2);
    cv.Bytes(signature);
    cv.Close(sig);
    if (rc == kOk) rc = cv.rc();
    if (rc == kOk) rc = SendHandshakeMessage(kHsCertificateVerify, verify.bytes(), static_cast<size_t>(verify.length()));
  }
  ByteString finished;
  // Finished covers the transcript through CertificateVerify; the application secrets are then
  // drawn from the transcript through Finished.
  if (rc == kOk) rc = hs_->schedule->FinishedVerifyData(false, dispatcher_.transcript(), finished);
  if (rc == kOk) rc = SendHandshakeMessage(kHsFinished, finished.bytes(), static_cast<size_t>(finished.length()));
  if (rc == kOk) {
    Status(kTextFinishedSent);
    hs_->finished_sent = true;
    rc = hs_->schedule->ApplicationSecrets(dispatcher_.transcript());
  }
  // From its Finished on the server writes under its application keys (an alert refusing the
  // client's certificate included); it reads the client's flight under the handshake keys.
  TlsRecordState app_read;
  TlsRecordState app_write;
  // app_read is discarded here; FinishTls13Server installs the read side after the client's
  // Finished.
  if (rc == kOk) rc = hs_->schedule->InstallApplicationKeys(app_read, app_write, false);
  if (rc == kOk) rc = current_.write.CopyFrom(app_write);
  if (rc != kOk) return TlsStep::Error(rc, "");
  // Goes to kCertificate, or to kFinished through Enter when no client certificate was requested.
  Enter(TlsServer13State::kCertificate);
  return TlsStep::Flush();
}

int TlsEngine::SendHelloRetryRequest(const ClientOffer& offer, uint16_t group) {
  hs_->hello_retry = true;
  // The suite is fixed now; AnswerClientHello refuses a second hello that leads anywhere else.
  hs_->retry_suite = pending_.suite->id;
  tls13_ = true;
  // The first ClientHello is kept as its hash (RFC 8446 4.4.1).
  ByteString& transcript = dispatcher_.transcript();
  ByteString hash;
  ByteString replaced;
  int rc = TranscriptHash(pending_.suite->prf, transcript, hash);
  SpanWriter t(replaced);
  // The replacement message is a type byte, a 3-byte length, then the hash of the first
  // ClientHello under the suite's PRF hash.
  t.U8(kHsMessageHash);
  t.U24(static_cast<uint32_t>(hash.length()));
  t.Bytes(hash);
  if (rc == kOk) rc = t.rc();
  if (rc == kOk) rc = transcript.Assign(replaced);
  ByteString body;
  SpanWriter w(body);
  w.U16(kTls12);
  // A HelloRetryRequest is a ServerHello carrying a fixed random.
  w.Bytes(kHelloRetryRandom, 32);
  SpanWriter::Field sid = w.Open(1);
  w.Bytes(offer.session_id);
  w.Close(sid);
  w.U16(pending_.suite->id);
  w.U8(0);
  SpanWriter::Field exts = w.Open(2);
  w.U16(kExtSupportedVersions);
  w.U16(2);
  w.U16(kTls13);
  w.U16(kExtKeyShare);
  // The key_share body here is only the selected group, 2 bytes.
  w.U16(2);
  w.U16(group);
  w.Close(exts);
  if (rc == kOk) rc = w.rc();
  if (rc == kOk) rc = SendHandshakeMessage(kHsServerHello, body.bytes(), static_cast<size_t>(body.length()));
  if (rc != kOk) return Fail(rc, "");
  Status(kTextRetrySent);
  // The second ClientHello continues this transcript.
  dispatcher_.set_keep_transcript_on_hello(true);
  // Waits for a ClientHello again; the second hello goes through AnswerClientHello with
  // hello_retry set.
  Enter(TlsServer13State::kClientHello);
  return kOk;
}

// ---- The client's answer ----

TlsStep TlsEngine::OnClientCertificate(const uint8_t* body, size_t n) {
  peer_chain_.clear();
  // TLS 1.3 certificate bodies differ from earlier ones, so tls13_ picks the parsing form.
  if (ParseCertificateBody(body, n, tls13_, &peer_chain_) != kOk) {
    return Refuse(kAlertDecodeError, kErrTlsProtocol, kTextBadClientHello);
  }
  // An empty chain is refused when authentication is required; otherwise the certificate steps are
  // skipped.
  if (peer_chain_.empty()) {
    if (authenticate_clients_) return Refuse(kAlertHandshakeFailure, kErrTlsProtocol, kTextNoClientCertificate);
    if (tls13_) {
      Enter(TlsServer13State::kFinished);
    } else {
      Enter(TlsServer12State::kClientKeyExchange);
    }
    return kOk;
  }
  CertificateHost host(*this);
  // A chain that fails verification ends the handshake with kErrCertHostName.
  if (VerifyPeerCertificate(host, &peer_cert_, peer_chain_) == 0) return kErrCertHostName;
  // A certificate obliges its CertificateVerify (after the key exchange under TLS 1.2).
  if (tls13_) {
    Enter(TlsServer13State::kCertificateVerify);
  } else {
    Enter(TlsServer12State::kClientKeyExchange);
  }
  return kOk;
}

TlsStep TlsEngine::OnClientKeyExchange(const uint8_t* body, size_t n) {
  const TlsKeyExchangeKind kind = pending_.suite->kx;
  SpanReader in(body, n);
  ByteString pre_master;
  if (kind == kKxRsa || kind == kKxRsaExport) {
    Status(kTextRsaReceived);
    SpanReader encrypted = in;
    // TLS 1.0 and later wrap the encrypted secret in a 2-byte length that must cover the body; SSL
    // 3.0 sends it bare.
    if (pending_.version >= kTls10 && (!in.ReadPrefixed(2, &encrypted) || !in.empty())) {
      return Refuse(kAlertDecodeError, kErrTlsProtocol, kTextBadKeyExchange);
    }
    ByteString fallback;
    ByteString block;
    // The random fallback is made before decrypting, so it is ready whichever way the decryption
    // turns out.
    int rc = MakeRsaPreMaster(pending_.hello_version, &fallback);
    if (rc == kOk) {
      // A failed private operation and a bad block both take the random secret.
      if (hs_->temp_rsa_key != nullptr) {
        // When a temporary RSA key exists, it decrypts instead of the certificate key.
        RsaPrivateOpPadded(*hs_->temp_rsa_key, encrypted.data(), encrypted.remaining(), &block);
      } else {
        OwnRsaPrivateOp(own_cert_, encrypted.data(), encrypted.remaining(), &block);
      }
      if (!SelectRsaPreMaster(block, pending_.hello_version, fallback, &pre_master)) Status(kTextRsaFallback);
    }
    WipeString(block);
    WipeString(fallback);
    if (rc != kOk) return Fail(rc, "");
  } else {
    SpanReader value;
    const bool ec = hs_->kx != nullptr && hs_->kx->ec_mode;
    Status(ec ? kTextEcdhReceived : kTextDhReceived);
    // ECDH values carry a 1-byte length, DH values a 2-byte one.
    if (!in.ReadPrefixed(ec ? 1 : 2, &value) || !in.empty()) {
      return Refuse(kAlertDecodeError, kErrTlsProtocol, kTextBadKeyExchange);
    }
    if (value.empty()) {
      // A server that asked has the client's certificate by now: its key would be the fixed one.
      return Fail(authenticate_clients_ ? kErrTlsUnsupported : kErrTlsProtocol,
                  authenticate_clients_ ? kTextFixedDh : kTextNoDhKeys);
    }
    if (hs_->kx == nullptr || SetPeerValue(*hs_->kx, value.data(), value.remaining()) != kOk ||
        SharedSecret(*hs_->kx, false, &pre_master) != kOk) {
      return Refuse(kAlertIllegalParameter, kErrTlsProtocol, kTextBadKeyExchange);
    }
  }
  // The master secret comes from pending_ and the pre-master, which is wiped right after.
  int rc = DeriveMasterSecret(pending_, pre_master);
  WipeString(pre_master);
  if (rc == kOk) rc = InstallKeyBlock(pending_);
  if (rc != kOk) return Fail(rc, "");
  Status(kTextMasterSecret);
  // Goes to kCertificateVerify, or to kChangeCipherSpec through Enter without client
  // authentication.
  Enter(TlsServer12State::kCertificateVerify);
  return kOk;
}

TlsStep TlsEngine::OnClientCertificateVerify(const uint8_t* body, size_t n) {
  SpanReader in(body, n);
  uint16_t scheme = 0;
  SpanReader signature;
  // TLS 1.2 and 1.3 name the scheme first; older versions send only the signature.
  const bool with_scheme = tls13_ || pending_.version >= kTls12;
  if ((with_scheme && !in.ReadU16(&scheme)) || !in.ReadPrefixed(2, &signature) || !in.empty()) {
    return Refuse(kAlertDecodeError, kErrTlsProtocol, kTextBadVerify);
  }
  const char* kind = PeerKeyKind(peer_chain_[0], nullptr);
  // Before TLS 1.2 the hash follows the key: MD5 with SHA-1 for RSA, SHA-1 for other keys.
  int hash_id = std::strcmp(kind, "rsa") == 0 ? kHashMd5Sha1 : kHashSha1;
  bool pss = false;
  ByteString content;
  // TLS 1.2 and earlier sign the handshake transcript as it stands; TLS 1.3 signs content built
  // from its hash.
  const ByteString* data = &dispatcher_.transcript();
  if (with_scheme) {
    // Only a scheme this server asked for, that the certificate's key makes.
    const SchemeUse use = DescribeScheme(scheme);
    // TLS 1.3 takes any scheme it allows; earlier versions take only those
    // CertificateRequestSchemes lists.
    const bool asked = tls13_ ? Tls13SchemeAllowed(kTls13, scheme) : Contains(CertificateRequestSchemes(), scheme);
    if (!asked || !use.MadeBy(kind)) return Refuse(kAlertIllegalParameter, kErrTlsProtocol, kTextBadVerify);
    hash_id = use.hash_id;
    pss = use.pss;
  }
  if (tls13_) {
    ByteString hash;
    if (int rc = TranscriptHash(pending_.prf_hash, dispatcher_.transcript(), hash); rc != kOk) return Fail(rc, "");
    if (int rc = Tls13SignedContent(false, hash, content); rc != kOk) return Fail(rc, "");
    data = &content;
  }
  bool valid = false;
  const int rc = VerifyWithPeerKey(peer_chain_[0], scheme, hash_id, pss, data->bytes(),
                                   static_cast<size_t>(data->length()), signature.data(), signature.remaining(),
                                   &valid);
  // A failed or invalid signature is answered with decrypt_error.
  if (rc != kOk || !valid) return Refuse(kAlertDecryptError, kErrTlsPeerAlert, kTextBadVerify);
  if (tls13_) pending_.peer_signature_scheme = scheme;
  if (tls13_) {
    Enter(TlsServer13State::kFinished);
  } else {
    Enter(TlsServer12State::kChangeCipherSpec);
  }
  return kOk;
}

TlsStep TlsEngine::FinishTls13Server() {
  TlsRecordState app_read;
  TlsRecordState app_write;
  // Application keys are installed again from the schedule. Only the read side is copied, because
  // the write side switched after the server's Finished.
  int rc = hs_->schedule->InstallApplicationKeys(app_read, app_write, false);
  if (rc == kOk) rc = current_.read.CopyFrom(app_read);
  if (rc != kOk) return Fail(rc, "");
  return TlsStep::Done();
}


}  // namespace tw
