#include "tls/tls_engine.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "certs/cert_store_types.h"
#include "crypto/symmetric/hmac.h"
#include "tls/tls12_key_derivation.h"
#include "tls/tls_alerts.h"
#include "tls/tls_key_exchange.h"

namespace tw {
namespace {

// The texts below reach the owner through Status, Fail and Report. The kFormat ones are
// printf-style formats that ByteString::Format fills in.
constexpr char kTextConnectionEstablished[] = "Socket connection established.";
constexpr char kTextNoVersions[] = "No supported protocol versions enabled";
constexpr char kTextPeerClosed[] = "Remote host disconnected during SSL negotiation.";
constexpr char kTextUnrecognized[] = "Unrecognized SSL packet data received.";
constexpr char kTextUnknownContent[] = "SSL data packet with unknown Content Type";
constexpr char kTextSsl2[] = "SSL 2.0 not supported";
constexpr char kTextRecordOverflow[] = "SSL record exceeds the maximum length.";
constexpr char kTextInterleaved[] = "Interleaved record";
constexpr char kTextAppData[] = "Application Data";
constexpr char kTextCcs[] = "ChangeCipherSpec";
constexpr char kTextPlainRecord[] = "Unprotected record";
constexpr char kTextBadAlert[] = "Malformed alert received.";
constexpr char kTextEmptyAlert[] = "empty Alert";
constexpr char kTextBadFinished[] = "Could not verify the Finished message received";
constexpr char kTextFinishedVerified[] = "Finished message received and verified successfully";
constexpr char kTextSendFailed[] = "Sending to the peer failed.";
constexpr char kTextNotEstablished[] = "SSL handshake not complete.";
constexpr char kTextCloseNotify[] = "Received ALERT_CLOSE_NOTIFY, closing SSL connection";
constexpr char kTextSwitchWrite[] = "ChangeCipherSpec message sent. Switching write context";
constexpr char kTextSwitchRead[] = "ChangeCipherSpec message received. Switching read context";
constexpr char kFormatUnexpected[] = "Unexpected %s message received from peer. Aborting.";
constexpr char kFormatFatalAlert[] = "Received fatal alert: %s";
constexpr char kFormatWarningAlert[] = "Warning Alert: %s";
constexpr char kFormatUnknownMessage[] = "Unexpected Handshake message: %d";
constexpr char kFormatProtocol[] = " Protocol: %s";
constexpr char kFormatCipher[] = " Cipher: %s";
constexpr char kFormatCipherStrength[] = " Cipher strength: %d";
constexpr char kFormatHash[] = " Hash: %s";
constexpr char kFormatHashStrength[] = " Hash Strength: %d";
constexpr char kFormatKeyExchange[] = " Key exchange: %s";
constexpr char kFormatKeyExchangeStrength[] = " Key exchange strength: %d";
constexpr char kFormatLocalScheme[] = " Local Signature scheme: %s";
constexpr char kFormatRemoteScheme[] = " Remote Signature scheme: %s";
constexpr char kFormatHandshakeLog[] = "Handshake Protocol: %s";
constexpr char kFormatUnknownHandshakeLog[] = "Handshake Protocol: Unknown (%d)";
constexpr char kFormatUnknownContentLog[] = "Unknown SSL Content Type (%d)";
constexpr char kFormatPacketLog[] = "[TLS] %s %s (%d bytes)\r\n";
constexpr char kFormatDecrypted[] = "\r\n-----Decrypted (%d bytes)-----\r\n";
constexpr char kFormatCertificateStatus[] = "[0x%x] %s";
constexpr char kTextNegotiated[] = "Negotiated SSL parameters:";

using C12 = TlsClient12State;
using C13 = TlsClient13State;
using S12 = TlsServer12State;
using S13 = TlsServer13State;

// A state's enum value is its bit index in a machine's mask byte, so only states numbered 0 to 7
// can be represented; a state with value 3, for example, gives 0x08.
template <typename State>
constexpr uint8_t Bit(State s) {
  return static_cast<uint8_t>(1u << static_cast<unsigned>(s));
}

// The states of each machine in which a handshake message is in its place; the one place that
// says which message may come when.
struct HandshakeRule {
  // The handshake message type this rule covers.
  uint8_t type;
  // One mask byte per machine, one bit per state; 0 means the message is never accepted by that
  // machine. InPlace indexes these four masks by machine(), so their order must follow the machine
  // numbering.
  uint8_t client12;
  uint8_t client13;
  uint8_t server12;
  uint8_t server13;
};
// All eight bits set, so a rule that uses it accepts its message in every state of that machine.
constexpr uint8_t kEveryState = 0xFF;
// A type with no entry here is never in place. A 1.2 server takes a ClientHello both in its hello
// state and once done, which lets a renegotiation start. A client of either machine takes a
// HelloRetryRequest where it awaits a ServerHello.
constexpr HandshakeRule kRules[] = {
    // A HelloRequest is taken in any state and acted on only between handshakes.
    {kHsHelloRequest, kEveryState, 0, 0, 0},
    {kHsClientHello, 0, 0, Bit(S12::kClientHello) | Bit(S12::kDone), Bit(S13::kClientHello)},
    {kHsServerHello, Bit(C12::kServerHello), Bit(C13::kServerHello), 0, 0},
    {kHsHelloRetryRequest, Bit(C12::kServerHello), Bit(C13::kServerHello), 0, 0},
    {kHsNewSessionTicket, Bit(C12::kDone), Bit(C13::kDone), 0, 0},
    {kHsEncryptedExtensions, 0, Bit(C13::kEncryptedExtensions), 0, 0},
    {kHsCertificate, Bit(C12::kCertificate), Bit(C13::kCertificate), Bit(S12::kCertificate),
     Bit(S13::kCertificate)},
    {kHsServerKeyExchange, Bit(C12::kServerKeyExchange), 0, 0, 0},
    {kHsCertificateRequest, Bit(C12::kCertificateRequest), Bit(C13::kCertificateRequest), 0, 0},
    {kHsServerHelloDone, Bit(C12::kServerHelloDone), 0, 0, 0},
    {kHsCertificateVerify, 0, Bit(C13::kCertificateVerify), Bit(S12::kCertificateVerify),
     Bit(S13::kCertificateVerify)},
    {kHsClientKeyExchange, 0, 0, Bit(S12::kClientKeyExchange), 0},
    {kHsFinished, Bit(C12::kFinished), Bit(C13::kFinished), Bit(S12::kFinished), Bit(S13::kFinished)},
    {kHsKeyUpdate, 0, Bit(C13::kDone), 0, Bit(S13::kDone)},
};

// A linear scan; nullptr for a type with no rule, which InPlace turns into "not in place".
const HandshakeRule* FindRule(uint8_t type) {
  for (const HandshakeRule& r : kRules) {
    if (r.type == type) return &r;
  }
  return nullptr;
}

// The states by their TlsState number; the first of a number is the one set_state enters.
struct NumberedState {
  // The TlsState number that state() reports for this machine state.
  int number;
  // The machine the state belongs to.
  TlsMachine machine;
  // The state's value within that machine, as stored in state_.
  uint8_t state;
};
template <typename State>
constexpr NumberedState Numbered(int number, TlsMachine machine, State s) {
  return {number, machine, static_cast<uint8_t>(s)};
}
// Several states share one number. For a 1.2 client, state() reports kStateServerHelloReceived for
// any of the four states between Certificate and ServerHelloDone, while
// set_state(kStateServerHelloReceived) enters the first of them, C12::kCertificate. In the same
// way, kStateWaitClientHello on a 1.2 server enters S12::kClientHello, never
// S12::kClientKeyExchange.
constexpr NumberedState kNumberedStates[] = {
    Numbered(kStateClientHelloSent, kTlsClient12, C12::kServerHello),
    Numbered(kStateServerHelloReceived, kTlsClient12, C12::kCertificate),
    Numbered(kStateServerHelloReceived, kTlsClient12, C12::kServerKeyExchange),
    Numbered(kStateServerHelloReceived, kTlsClient12, C12::kCertificateRequest),
    Numbered(kStateServerHelloReceived, kTlsClient12, C12::kServerHelloDone),
    Numbered(kStateWaitFinished, kTlsClient12, C12::kChangeCipherSpec),
    Numbered(kStateWaitFinished, kTlsClient12, C12::kFinished),
    Numbered(kStateClientHelloSent, kTlsClient13, C13::kServerHello),
    Numbered(kStateTls13ServerHello, kTlsClient13, C13::kEncryptedExtensions),
    Numbered(kStateTls13EncryptedExtensions, kTlsClient13, C13::kCertificateRequest),
    Numbered(kStateCertificateRequested, kTlsClient13, C13::kCertificate),
    Numbered(kStateCertificateReceived, kTlsClient13, C13::kCertificateVerify),
    Numbered(kStateWaitFinished, kTlsClient13, C13::kFinished),
    Numbered(kStateWaitClientHello, kTlsServer12, S12::kClientHello),
    Numbered(kStateCertificateRequested, kTlsServer12, S12::kCertificate),
    Numbered(kStateWaitClientHello, kTlsServer12, S12::kClientKeyExchange),
    Numbered(kStateCertificateReceived, kTlsServer12, S12::kCertificateVerify),
    Numbered(kStateWaitFinished, kTlsServer12, S12::kChangeCipherSpec),
    Numbered(kStateWaitFinished, kTlsServer12, S12::kFinished),
    Numbered(kStateWaitClientHello, kTlsServer13, S13::kClientHello),
    Numbered(kStateCertificateRequested, kTlsServer13, S13::kCertificate),
    Numbered(kStateCertificateReceived, kTlsServer13, S13::kCertificateVerify),
    Numbered(kStateWaitFinished, kTlsServer13, S13::kFinished),
};

}  // namespace

// A default engine has no owner and acts as a client.
TlsEngine::TlsEngine() { Init(nullptr, true); }

TlsEngine::~TlsEngine() = default;

// Resets the listed settings to their defaults and clears all connection state. A protocol_mask_
// of 0xFFFF enables every version bit. Settings not touched here (the own certificate, the cipher
// suite text, the server name, the CA certificates, the session cache) keep whatever they held.
int TlsEngine::Init(TlsEngineOwner* owner, bool is_client) {
  owner_ = owner;
  is_client_ = is_client;
  authenticate_clients_ = false;
  weak_allowed_ = false;
  reuse_session_ = true;
  renegotiation_allowed_ = true;
  resumed_ = false;
  tls13_ = false;
  established_ = false;
  BeginHandshake();
  // Drops the TLS 1.3 traffic schedule that KeyUpdate works with.
  application_schedule_.reset();
  tls13_ccs_dropped_ = false;
  early_data_left_ = 0;
  failed_ = false;
  write_error_ = 0;
  protocol_mask_ = 0xFFFF;
  security_flags_ = 0;
  state_ = 0;
  closed_ = false;
  peer_close_notify_ = false;
  log_packets_ = false;
  settings_copied_ = false;
  record_sink_ = nullptr;
  tls12_groups_.SetText(kDefaultTls12Groups);
  tls13_groups_.SetText(kDefaultTls13Groups);
  key_share_groups_.SetText(kDefaultKeyShareGroups);
  tls12_signature_algorithms_.SetText(kDefaultTls12SignatureAlgorithms);
  tls13_signature_schemes_.SetText(kDefaultTls13SignatureSchemes);
  pending_output_.Reset();
  flight_held_ = false;
  alpn_protocol_.Reset();
  error_text_.Reset();
  current_.Reset();
  pending_.Reset();
  // Set after the Reset calls so that both session states carry the engine's side.
  current_.is_client = pending_.is_client = is_client;
  records_.Reset();
  dispatcher_.Reset();
  return kOk;
}

// A null or empty text selects kAllCipherSuites.
int TlsEngine::SetCipherSuiteList(const char* text) {
  return cipher_suite_text_.SetText(text != nullptr && *text != '\0' ? text : kAllCipherSuites);
}

// Only records where the certificate comes from; LoadOwnCertificate loads it at the next Start.
// The assignments stop at the first failure, but store_type is already set by then.
int TlsEngine::SetOwnCertificate(int32_t store_type, const ByteString& store,
                                 const ByteString& password, const ByteString& subject) {
  own_certificate_.store_type = store_type;
  int rc = own_certificate_.store.Assign(store);
  if (rc == kOk) rc = own_certificate_.password.Assign(password);
  if (rc == kOk) rc = own_certificate_.subject.Assign(subject);
  // A change made while a server handles its first ClientHello (not one that follows a
  // HelloRetryRequest) is flagged on the running handshake. The flag is set whatever rc is.
  if (!is_client_ && hs_ != nullptr && !hs_->hello_retry && At(TlsServer12State::kClientHello)) {
    hs_->own_certificate_changed = true;
  }
  return rc;
}

// Copies the settings, the session states and the saved sessions. owner_, failed_, established_
// and the loaded own certificate are not copied, and record_sink_ is cleared so the copy's output
// is sent directly. The chained rc stops at the first failed copy, but the scalar fields before it
// are already copied by then.
int TlsEngine::CopyFrom(const TlsEngine& other) {
  is_client_ = other.is_client_;
  authenticate_clients_ = other.authenticate_clients_;
  weak_allowed_ = other.weak_allowed_;
  reuse_session_ = other.reuse_session_;
  renegotiation_allowed_ = other.renegotiation_allowed_;
  resumed_ = other.resumed_;
  tls13_ = other.tls13_;
  // Established is never copied: only a handshake on this engine's own connection sets it.
  // A handshake under way goes on in the copy with nothing of it but whether Finished was sent.
  hs_.reset();
  // Of the other engine's handshake, only finished_sent is carried over.
  if (other.hs_ != nullptr) {
    hs_ = std::make_unique<TlsHandshake>();
    hs_->finished_sent = other.hs_->finished_sent;
  }
  protocol_mask_ = other.protocol_mask_;
  security_flags_ = other.security_flags_;
  state_ = other.state_;
  closed_ = other.closed_;
  log_packets_ = other.log_packets_;
  record_sink_ = nullptr;
  offered_suites_ = other.offered_suites_;
  int rc = tls12_signature_algorithms_.Assign(other.tls12_signature_algorithms_);
  if (rc == kOk) rc = tls12_groups_.Assign(other.tls12_groups_);
  if (rc == kOk) rc = tls13_signature_schemes_.Assign(other.tls13_signature_schemes_);
  if (rc == kOk) rc = tls13_groups_.Assign(other.tls13_groups_);
  if (rc == kOk) rc = key_share_groups_.Assign(other.key_share_groups_);
  if (rc == kOk) rc = alpn_.Assign(other.alpn_);
  if (rc == kOk) rc = alpn_protocol_.Assign(other.alpn_protocol_);
  if (rc == kOk) rc = server_name_.Assign(other.server_name_);
  if (rc == kOk) rc = cipher_suite_text_.Assign(other.cipher_suite_text_);
  if (rc == kOk) rc = error_text_.Assign(other.error_text_);
  if (rc == kOk) rc = ca_certs_.Assign(other.ca_certs_);
  if (rc == kOk) {
    // Goes through SetOwnCertificate, so the copy loads the certificate at its own next Start.
    rc = SetOwnCertificate(other.own_certificate_.store_type, other.own_certificate_.store,
                           other.own_certificate_.password, other.own_certificate_.subject);
  }
  if (rc == kOk) rc = current_.CopyFrom(other.current_);
  if (rc == kOk) rc = pending_.CopyFrom(other.pending_);
  // Saved sessions go with the settings, so a copied engine can resume them.
  session_cache_.Clear();
  if (rc == kOk) rc = session_cache_.CopyFrom(other.session_cache_);
  if (rc == kOk) rc = offered_.CopyFrom(other.offered_);
  if (rc == kOk) rc = session_trust_.Assign(other.session_trust_);
  if (rc == kOk) rc = pending_output_.Assign(other.pending_output_);
  // This is the copy's own transcript, so its handshake goes on with none.
  WipeString(dispatcher_.transcript());
  return rc;
}

// Without an owner, status lines are dropped and kOk is returned.
int TlsEngine::Status(const char* text) {
  return owner_ != nullptr ? owner_->LogTlsStatus(text) : kOk;
}

// Returns code both times, but a later failure changes neither the reported error nor error_text_.
int TlsEngine::Fail(int code, const char* text) {
  // The first cause wins: what follows a failure already reported is its consequence.
  if (failed_) return code;
  failed_ = true;
  return Report(code, text);
}

// Tells the owner twice (ReportTlsError, then SetErrorCodeText) and returns code so callers can
// chain. error_text_ only follows errors raised before the handshake completes.
int TlsEngine::Report(int code, const char* text) {
  if (owner_ != nullptr) owner_->ReportTlsError(code, text);
  if (!established_) error_text_.SetText(text);
  if (owner_ != nullptr) owner_->SetErrorCodeText(code, text);
  return code;
}

// An alert of 0 means no alert is sent. The alert goes out before Fail sets failed_.
int TlsEngine::FailWithAlert(uint8_t alert, int code, const char* text) {
  if (alert != 0) SendAlert(kAlertLevelFatal, alert);
  return Fail(code, text);
}

// The verdict starts as 1 only for a status_code of 0. A non-zero code is shown with its text, for
// example code 0x10 with "untrusted" becomes "[0x10] untrusted". The owner may change the verdict;
// without an owner, *accept is simply (status_code == 0). The return value is the owner's code,
// apart from *accept.
int TlsEngine::CheckServerCertificate(const void* encoded, int length, const char* subject,
                                      const char* issuer, int status_code, const char* status_text,
                                      bool* accept) {
  int verdict = status_code == 0 ? 1 : 0;
  ByteString status;
  if (status_code != 0) {
    status.Format(kFormatCertificateStatus, static_cast<unsigned>(status_code), OrEmpty(status_text));
  } else {
    status.SetText(OrEmpty(status_text));
  }
  int rc = kOk;
  if (owner_ != nullptr) {
    rc = owner_->CheckServerCertificate(encoded, length, OrEmpty(subject), OrEmpty(issuer),
                                        status.c_str(), &verdict);
  }
  *accept = verdict != 0;
  return rc;
}

// Sends unexpected_message, logs the formatted line and fails with kErrTlsProtocol, using the
// message name as the error text.
int TlsEngine::UnexpectedMessage(const char* name) {
  SendAlert(kAlertLevelFatal, kAlertUnexpectedMessage);
  ByteString line;
  line.Format(kFormatUnexpected, name);
  Status(line.c_str());
  return Fail(kErrTlsProtocol, name);
}

// Fails when protocol_mask_ enables no version a hello can offer.
int TlsEngine::HighestVersion(uint16_t* version) {
  if (HighestHelloVersion(protocol_mask_, version)) return kOk;
  return Fail(kErrTlsUnsupported, kTextNoVersions);
}

int TlsEngine::LowestEnabledVersion(uint16_t* version) {
  if (LowestVersion(protocol_mask_, version)) return kOk;
  return Fail(kErrTlsUnsupported, kTextNoVersions);
}

// Fills offered_suites_ from the suite text, the enabled versions and weak_allowed_. A failure is
// reported with the "no versions" text.
int TlsEngine::OfferSuites() {
  if (!BuildSuiteOffer(cipher_suite_text_.c_str(), protocol_mask_, weak_allowed_,
                       &offered_suites_)) {
    return Fail(kErrTlsUnsupported, kTextNoVersions);
  }
  return kOk;
}

// Starts each connection afresh; the settings stay as they are. The own certificate is loaded
// before a client's hello, so a load failure stops the client before any byte is sent. A server
// only waits for input.
int TlsEngine::Start() {
  Status(kTextConnectionEstablished);
  established_ = false;
  resumed_ = false;
  tls13_ = false;
  tls13_ccs_dropped_ = false;
  early_data_left_ = 0;
  failed_ = false;
  write_error_ = 0;
  secure_renegotiation_ = false;
  alpn_protocol_.Reset();
  pending_output_.Reset();
  flight_held_ = false;
  current_.Reset();
  pending_.Reset();
  // Each connection's export handshake makes its own temporary RSA key.
  ResetEphemeralRsaKey();
  current_.is_client = pending_.is_client = is_client_;
  records_.Reset();
  dispatcher_.Reset();
  BeginHandshake();
  application_schedule_.reset();
  WipeString(client_verify_data_);
  WipeString(server_verify_data_);
  peer_chain_.clear();
  // The hello states: a client's ServerHello, a server's ClientHello.
  state_ = 0;
  closed_ = false;
  peer_close_notify_ = false;
  if (int rc = LoadOwnCertificate(); rc != kOk) return rc;
  return is_client_ ? SendClientHello() : kOk;
}

// Releases the previous certificate first, so after a failure own_cert_loaded_ is false and
// nothing is presented.
int TlsEngine::LoadOwnCertificate() {
  own_cert_loaded_ = false;
  own_cert_.Release();
  const TlsOwnCertificate& c = own_certificate_;
  // A system store selects by subject only: without one nothing is chosen, whatever its
  // password, and the engine presents no certificate.
  const bool system_store = c.store_type == cstUser || c.store_type == cstMachine;
  const bool chosen = !c.store.empty() && !(system_store && c.subject.empty());
  if (!chosen) return kOk;
  const int rc = own_cert_.Load(c.store.data(), c.store.length(), c.store_type, c.password.c_str(),
                                c.subject.c_str(), nullptr, 0);
  // The loader's code is reported together with the loader's text.
  if (rc != kOk) return Fail(rc, own_cert_.error_text().c_str());
  own_cert_loaded_ = true;
  return kOk;
}

// Only a client that is still handshaking, gets code 1 and has no earlier failure reports the
// close. established_ is cleared in every case.
int TlsEngine::PeerClosed(int code) {
  // A close that follows a failure already reported adds nothing.
  const bool during_handshake = is_client_ && !established_ && code == 1 && !failed_;
  established_ = false;
  if (!during_handshake) return kOk;
  return Report(kErrTlsProtocol, kTextPeerClosed);
}

// ---- Input ----

int TlsEngine::Receive(const void* bytes, int n) {
  // A null buffer or a count of zero or less is ignored.
  if (bytes == nullptr || n <= 0) return kOk;
  const uint8_t* in = static_cast<const uint8_t*>(bytes);
  size_t off = 0;
  const size_t total = static_cast<size_t>(n);
  // Each pass feeds as many bytes as the record layer takes and then handles at most one complete
  // record. kNeedMore with input still left feeds the rest.
  while (true) {
    // After close_notify or a fatal failure nothing more is read.
    if (closed_ || failed_) return kOk;
    size_t taken = 0;
    int rc = records_.Feed(in + off, total - off, &taken);
    if (rc != kOk) return rc;
    off += taken;
    uint8_t* record = nullptr;
    size_t length = 0;
    // Only a server in its first ClientHello state may be sent an SSL 2.0-format hello.
    const bool ssl2 = !is_client_ && At(S12::kClientHello);
    switch (records_.Next(ssl2, &record, &length)) {
      case TlsRecordLayer::kNeedMore:
        // All input is consumed and no complete record is left, so the engine waits for more.
        if (off == total) return kOk;
        continue;
      case TlsRecordLayer::kUnknownType:
        // Drops the buffered bytes, so nothing of this stream is parsed again.
        records_.Reset();
        // A server past its first hello reads such bytes as a record of an unknown type.
        if (!is_client_) return FailWithAlert(kAlertUnexpectedMessage, kErrTlsUnsupported, kTextUnknownContent);
        return Fail(kErrTlsProtocol, kTextUnrecognized);
      case TlsRecordLayer::kOverflow:
        records_.Reset();
        return FailWithAlert(kAlertRecordOverflow, kErrTlsProtocol, kTextRecordOverflow);
      case TlsRecordLayer::kSsl2Record:
        rc = ProcessSsl2Record(record, length);
        break;
      case TlsRecordLayer::kRecord:
        rc = ProcessRecord(record, length);
        break;
    }
    // Consume comes after processing because record points into the layer's buffer, where
    // ProcessRecord opens it in place.
    records_.Consume();
    if (rc != kOk) {
      // Bytes after a failed record are dropped, and so is all later input.
      records_.Reset();
      // Set here as well, since not every failing path goes through Fail; the check at the top of
      // the loop then stops all later input.
      failed_ = true;
      return rc;
    }
  }
}

// Only an SSL 2.0 ClientHello is taken: at least three bytes, with message type 1 in the third.
// Anything else fails as SSL 2.0.
int TlsEngine::ProcessSsl2Record(const uint8_t* record, size_t length) {
  if (length < 3 || record[2] != 1) return Fail(kErrTlsUnsupported, kTextSsl2);
  return Act(ProcessSsl2Hello(record, length));
}

// record holds a complete record from the layer: its content type is in byte 0 and its content
// follows the header.
int TlsEngine::ProcessRecord(uint8_t* record, size_t length) {
  uint8_t type = record[0];
  uint8_t* content = record + kTlsRecordHeaderBytes;
  size_t content_length = length - kTlsRecordHeaderBytes;
  bool decrypted = false;
  TlsRecordState& read = current_.read;
  ByteString wire;
  // Under TLS 1.3 keyed input is all outer type 23; only the plain ChangeCipherSpec of
  // middlebox compatibility may pass beside it.
  if (read.active() && tls13_ && type != kContentApplicationData && type != kContentChangeCipherSpec) {
    return UnexpectedMessage(kTextPlainRecord);
  }
  // Records are opened while read keys are active, for TLS 1.2 and earlier always, and under 1.3
  // only for outer type 23. A plain ChangeCipherSpec in 1.3 therefore passes unopened.
  if (read.active() && (!tls13_ || type == kContentApplicationData)) {
    // The record is opened in place; the log shows it as it came.
    if (log_packets_) wire.Set(record, static_cast<int>(length));
    TlsRecordFault fault;
    const uint64_t sequence = read.sequence();
    const int rc = read.Unprotect(record, length, &type, &content, &content_length, &fault);
    // A record that fails its MAC but fits the early-data allowance is skipped, and the sequence
    // number is put back so the next real record is opened with the number it expects. For
    // example, with 1000 bytes allowed, a bad 300-byte record is skipped and 700 remain; a bad
    // 800-byte record after it is then fatal.
    if (rc != kOk && fault.alert == kAlertBadRecordMac && SkipEarlyData(length)) {
      read.set_sequence(sequence);
      return kOk;
    }
    if (rc != kOk) return FailWithAlert(static_cast<uint8_t>(fault.alert), rc, fault.text);
    // After the first record that opens, no more failures are skipped.
    early_data_left_ = 0;
    decrypted = true;
  } else if (type == kContentApplicationData && !read.active() && SkipEarlyData(length)) {
    // Early data sent before the hello of a retry.
    return kOk;
  }
  // A decrypted record is logged with its wire bytes as well as its plaintext.
  if (log_packets_) LogRecord(true, type, decrypted ? &wire : nullptr, content, content_length);
  // The limit applies to the plaintext, after opening.
  if (content_length > static_cast<size_t>(kTlsMaxPlaintext)) {
    return FailWithAlert(kAlertRecordOverflow, kErrTlsProtocol, kTextRecordOverflow);
  }
  // A handshake message that continues may only be continued by handshake records.
  if (dispatcher_.HasFragment() && type != kContentHandshake) {
    return UnexpectedMessage(kTextInterleaved);
  }
  switch (type) {
    case kContentChangeCipherSpec:
      return HandleChangeCipherSpec(content, content_length, decrypted);
    case kContentAlert:
      return HandleAlert(content, content_length);
    case kContentHandshake:
      return dispatcher_.Feed(content, content_length, *this);
    case kContentApplicationData:
      // Between the handshakes, and during a renegotiation until the peer's ChangeCipherSpec.
      if (!read.active() || !(AtDone() || (established_ && !tls13_ && !AwaitingFinished()))) {
        return UnexpectedMessage(kTextAppData);
      }
      // Empty records are not passed on to the owner.
      if (owner_ != nullptr && content_length > 0) {
        // A record is no unit of the owner's data: lines may span records.
        owner_->OnIncomingData(content, static_cast<int>(content_length), false);
      }
      return kOk;
    default:
      return FailWithAlert(kAlertUnexpectedMessage, kErrTlsUnsupported, kTextUnknownContent);
  }
}

// The allowance counts whole records as received, header included. A record that fits is
// subtracted from it and reported as skipped.
bool TlsEngine::SkipEarlyData(size_t length) {
  if (length > early_data_left_) return false;
  early_data_left_ -= length;
  return true;
}

// decrypted is true when the record came protected.
int TlsEngine::HandleChangeCipherSpec(const uint8_t* body, size_t n, bool decrypted) {
  const bool well_formed = n == 1 && body[0] == 1;
  if (tls13_) {
    // One plain ChangeCipherSpec is tolerated for middlebox compatibility, and only until the
    // peer's Finished.
    if (decrypted || !well_formed || tls13_ccs_dropped_ || AtDone()) return UnexpectedMessage(kTextCcs);
    tls13_ccs_dropped_ = true;
    return kOk;
  }
  // Only when new keys wait, only once for them, and never before a client's certificate proof.
  const bool in_place = is_client_ ? At(C12::kChangeCipherSpec) : At(S12::kChangeCipherSpec);
  // pending_.read.suite() being non-null means new read keys are waiting. A half-received
  // handshake message forbids the switch.
  if (!well_formed || !in_place || pending_.read.suite() == nullptr || dispatcher_.HasFragment()) {
    return UnexpectedMessage(kTextCcs);
  }
  // The Finished state is entered before the switch, so the next handshake message must be the
  // peer's Finished.
  if (is_client_) {
    Enter(C12::kFinished);
  } else {
    Enter(S12::kFinished);
  }
  if (!current_.HoldsSession()) {
    const int rc = current_.CopyNegotiated(pending_);
    if (rc != kOk) return rc;
  }
  // The current read state takes the pending keys and restarts its sequence at 0, because each
  // direction's sequence numbering starts anew with new keys.
  int rc = current_.read.CopyFrom(pending_.read);
  if (rc != kOk) return rc;
  current_.read.set_sequence(0);
  current_.read.set_active(true);
  Status(kTextSwitchRead);
  return current_.CopyNegotiated(pending_);
}

int TlsEngine::HandleAlert(const uint8_t* body, size_t n) {
  // TLS 1.3 forbids a zero-length alert fragment outright; it is no malformed alert.
  if (tls13_ && n == 0) return UnexpectedMessage(kTextEmptyAlert);
  ByteString text;
  switch (ReceivedAlertEffect(body, n)) {
    case AlertEffect::kMalformed:
      return FailWithAlert(kAlertDecodeError, kErrTlsProtocol, kTextBadAlert);
    case AlertEffect::kCloseNotify:
      Status(kTextCloseNotify);
      // The engine answers with its own close_notify unless it closed first. closed_ then makes
      // Receive ignore all further input.
      if (!closed_) SendAlert(kAlertLevelWarning, kAlertCloseNotify);
      closed_ = true;
      peer_close_notify_ = true;
      return kOk;
    case AlertEffect::kFatal:
      text.Format(kFormatFatalAlert, AlertName(body[1], tls13_));
      // A fatal alert fails the connection, with a text that names the alert.
      return Fail(kErrTlsPeerAlert, text.c_str());
    case AlertEffect::kWarning:
      break;
  }
  // A warning is only logged, and the connection goes on.
  text.Format(kFormatWarningAlert, AlertName(body[1], tls13_));
  Status(text.c_str());
  return kOk;
}

// ---- Handshake messages ----

// The driver: states whose message is optional pass until the message is in its place, then
// that state's handler takes it, enters the next state and says what it waits for.
int TlsEngine::OnHandshakeMessage(uint8_t type, const uint8_t* body, size_t length,
                                  size_t* consumed) {
  // When logging, the handshake message name is logged before the state checks.
  if (log_packets_) {
    if (const char* name = HandshakeLogName(type)) Status(name);
  }
  int rc = kOk;
  // SkipState moves past states whose message is optional until this message is in place; when no
  // skip is possible it returns false and rc holds the failure. For example, once
  // C12::kServerKeyExchange and C12::kCertificateRequest are passed, a ServerHelloDone that
  // follows the certificate finds its own state.
  while (!InPlace(type)) {
    if (!SkipState(type, &rc)) return rc;
  }
  return Act(RunState(type, body, length, consumed));
}

// A handler's flight goes out before its outcome is acted on, so an error's alert leaves together
// with the records before it.
int TlsEngine::Act(const TlsStep& step) {
  // A flight goes out whole, also one that ends in the alert of a failure.
  int flushed = kOk;
  // A flight that ends the handshake is held in pending_output_ instead of being sent when
  // hold_last_flight_ is set, nothing is queued yet and no send has failed. SendAppData then sends
  // it together with the first application records.
  if (record_sink_ != nullptr && step.kind == TlsStep::kDone && hold_last_flight_ && !flight_.empty() &&
      pending_output_.empty() && write_error_ == 0) {
    record_sink_ = nullptr;
    pending_output_ = std::move(flight_);
    flight_.Reset();
    flight_held_ = true;
  } else if (record_sink_ != nullptr) {
    // In every other case, the flight collected so far is sent now.
    flushed = EndFlight();
  }
  switch (step.kind) {
    case TlsStep::kError:
      // A null text means the failure was already reported; the code is returned anyway.
      if (step.text != nullptr) Fail(step.code, step.text);
      return step.code;
    case TlsStep::kDone:
      // Complete runs only if the flight went out.
      return flushed != kOk ? flushed : Complete();
    case TlsStep::kNextMessage:
    case TlsStep::kFlush:
      break;
  }
  return flushed;
}

// Not in place when the type has no rule, when state_ is beyond done, or when no handshake is
// under way and the engine is not done. Otherwise bit state_ of the machine's mask decides; for
// example, a ClientHello to a 1.2 server at S12::kDone passes, which starts a renegotiation.
bool TlsEngine::InPlace(uint8_t type) const {
  const HandshakeRule* rule = FindRule(type);
  if (rule == nullptr || state_ > kTlsStateDone || (hs_ == nullptr && !AtDone())) return false;
  const uint8_t masks[] = {rule->client12, rule->client13, rule->server12, rule->server13};
  return (masks[machine()] & (1u << state_)) != 0;
}

// Certificate and CertificateVerify go to the client or the server handler by the engine's side.
TlsStep TlsEngine::RunState(uint8_t type, const uint8_t* body, size_t length, size_t* consumed) {
  switch (type) {
    case kHsHelloRequest:
      return OnHelloRequest();
    case kHsClientHello:
      return OnClientHello(body, length);
    case kHsServerHello:
      return OnServerHello(body, length);
    case kHsHelloRetryRequest:
      return OnHelloRetryMessage(body, length);
    case kHsNewSessionTicket:
      return OnNewSessionTicket(body, length, consumed);
    case kHsEncryptedExtensions:
      return OnEncryptedExtensions(body, length, consumed);
    case kHsCertificate:
      return is_client_ ? OnCertificate(body, length) : OnClientCertificate(body, length);
    case kHsServerKeyExchange:
      return OnServerKeyExchange(body, length);
    case kHsCertificateRequest:
      return OnCertificateRequest(body, length);
    case kHsServerHelloDone:
      return OnServerHelloDone();
    case kHsCertificateVerify:
      return is_client_ ? OnCertificateVerify(body, length) : OnClientCertificateVerify(body, length);
    case kHsClientKeyExchange:
      return OnClientKeyExchange(body, length);
    case kHsFinished:
      return OnFinished(body, length);
    case kHsKeyUpdate:
      return OnKeyUpdate(body, length, consumed);
    default:
      return UnexpectedMessage(HandshakeMessageName(type));
  }
}

// closed_ comes before done, and done before the table. A state the table does not list reports
// kStateClientHelloSent.
int TlsEngine::state() const {
  if (closed_) return kStateClosed;
  if (AtDone()) return kStateComplete;
  for (const NumberedState& n : kNumberedStates) {
    if (n.machine == machine() && n.state == state_) return n.number;
  }
  return kStateClientHelloSent;
}

// kStateClosed only sets closed_ and keeps state_. A number that has no entry for the current
// machine leaves state_ unchanged.
void TlsEngine::set_state(int number) {
  if (number == kStateClosed) {
    closed_ = true;
    return;
  }
  if (number == kStateComplete) {
    state_ = kTlsStateDone;
    return;
  }
  for (const NumberedState& n : kNumberedStates) {
    if (n.machine == machine() && n.number == number) {
      state_ = n.state;
      return;
    }
  }
}

// Called after each handshake message; only a Finished leads to a reply.
int TlsEngine::AfterHandshakeMessage(uint8_t type) {
  return type == kHsFinished ? Act(AnswerFinished()) : kOk;
}

// Under TLS 1.2 and earlier, the side that receives a Finished before sending its own replies with
// ChangeCipherSpec and Finished in one flight. The side that already sent it just completes. Act
// sends the flight and then calls Complete.
TlsStep TlsEngine::AnswerFinished() {
  if (tls13_) return is_client_ ? FinishTls13Client() : FinishTls13Server();
  // The side that has not sent its Finished yet answers with its own before completing.
  if (!hs_->finished_sent) {
    BeginFlight();
    int rc = SendChangeCipherSpec();
    if (rc == kOk) rc = SendFinished();
    if (rc != kOk) return TlsStep::Error(rc, kTextSendFailed);
  }
  return TlsStep::Done();
}

// Only logs the unknown type; no failure is raised here.
void TlsEngine::OnUnknownHandshakeMessage(uint8_t type) {
  ByteString line;
  line.Format(kFormatUnknownMessage, type);
  Status(line.c_str());
}

// Every handshake fault counts as a protocol error, with the alert the dispatcher chose.
int TlsEngine::OnHandshakeFault(int alert, const char* text) {
  return FailWithAlert(static_cast<uint8_t>(alert), kErrTlsProtocol, text);
}

// The expected data is computed for the peer's side (!is_client_), from pending_ and the
// transcript. The bytes are compared only when the sizes match, so MacEquals never reads beyond
// the body.
TlsStep TlsEngine::OnFinished(const uint8_t* body, size_t n) {
  if (tls13_) return OnFinished13(body, n);
  ByteString expected;
  int rc = FinishedVerifyData(pending_, dispatcher_.transcript(), !is_client_, expected);
  if (rc != kOk) return rc;
  const bool sized = n == static_cast<size_t>(expected.length());
  if (!sized || !MacEquals(body, expected.bytes(), n)) {
    WipeString(expected);
    // A Finished of the wrong size is malformed, not merely wrong.
    return FailWithAlert(sized ? kAlertHandshakeFailure : kAlertDecodeError, sized ? kErrTlsPeerAlert : kErrTlsProtocol,
                         kTextBadFinished);
  }
  Status(kTextFinishedVerified);
  ByteString& peer = is_client_ ? server_verify_data_ : client_verify_data_;
  // Kept as the peer's verify data, for renegotiation_info.
  rc = peer.Assign(expected);
  WipeString(expected);
  return rc;
}

// Complete dereferences hs_, so it is only called while a handshake is under way. It logs the
// negotiated parameters, then leaves the handshake state and marks the connection established.
int TlsEngine::Complete() {
  // A full handshake of TLS 1.2 or earlier is kept for resumption once both Finished passed.
  if (!resumed_) SaveSession();
  const TlsSessionState& s = current_;
  const TlsCipherSuite* suite = s.suite;
  ByteString line;
  Status(kTextNegotiated);
  line.Format(kFormatProtocol, CompletionVersionName(s.version));
  Status(line.c_str());
  if (suite != nullptr) {
    line.Format(kFormatCipher, suite->cipher_name);
    Status(line.c_str());
    line.Format(kFormatCipherStrength, suite->key_bits);
    Status(line.c_str());
    // Hash lines appear only for suites that are not AEAD.
    if (!suite->aead()) {
      line.Format(kFormatHash, SuiteHashName(suite->hash_id));
      Status(line.c_str());
      line.Format(kFormatHashStrength, HashDigestSize(suite->hash_id) * 8);
      Status(line.c_str());
    }
    // Under TLS 1.3 the exchange is named by its group.
    ByteString group;
    if (tls13_ && hs_->kx != nullptr) {
      // The group comes from the key exchange: the curve's group for EC, or for finite-field
      // exchanges the FFDHE group of the prime's bit length.
      const uint16_t id = hs_->kx->ec_mode ? CurveGroup(hs_->kx->own_ec.curve_id) : FfdheGroupOfBits(hs_->kx->p.BitLength());
      GroupName(id, &group);
    }
    line.Format(kFormatKeyExchange, tls13_ ? group.c_str() : KeyExchangeName(suite->kx));
    Status(line.c_str());
    line.Format(kFormatKeyExchangeStrength, hs_->kx != nullptr ? hs_->kx->prime_bits : 0);
    Status(line.c_str());
    if (tls13_) {
      line.Format(kFormatLocalScheme, SignatureSchemeName(pending_.own_signature_scheme));
      Status(line.c_str());
      line.Format(kFormatRemoteScheme, SignatureSchemeName(pending_.peer_signature_scheme));
      Status(line.c_str());
    }
  }
  // The transcript is wiped once the handshake is over.
  WipeString(dispatcher_.transcript());
  dispatcher_.set_keep_transcript_on_hello(false);
  // A later renegotiation starts from a clean slate; the TLS 1.3 schedule stays for KeyUpdate.
  if (hs_->schedule != nullptr) application_schedule_ = std::move(hs_->schedule);
  hs_.reset();
  state_ = kTlsStateDone;
  established_ = true;
  // error_text_ is cleared, so a successful handshake leaves no error text; the owner is then told
  // with an empty text.
  error_text_.Reset();
  if (owner_ != nullptr) owner_->OnHandshakeEnded("");
  return kOk;
}

// ---- Output ----

uint16_t TlsEngine::RecordVersion() const {
  if (tls13_) return kTls12;
  if (current_.version != 0) return current_.version;
  if (pending_.version != 0) return pending_.version;
  return kTls10;
}

// There are four paths: into the flight while one is collected, dropped after a failed send,
// queued behind existing output (or when there is no owner), or sent directly. For a direct send
// of 500 bytes where the owner takes 200 and then would block, the other 300 are queued and kOk is
// returned.
int TlsEngine::Emit(const uint8_t* bytes, size_t n) {
  if (record_sink_ != nullptr) return record_sink_->Append(bytes, static_cast<int>(n));
  // Past a failed send nothing reaches the peer (an alert or a close_notify): the failure was told.
  if (write_error_ != 0) return kOk;
  // Behind queued output, never before it.
  if (!pending_output_.empty() || owner_ == nullptr) {
    const int rc = pending_output_.Append(bytes, static_cast<int>(n));
    if (rc != kOk || owner_ == nullptr) return rc;
    const int flushed = FlushPending();
    // Bytes that are queued count as sent; only a hard failure is returned.
    return flushed == kTlsWouldBlock ? kOk : flushed;
  }
  int sent = 0;
  const int rc = owner_->SendBytes(bytes, static_cast<int>(n), &sent);
  if (rc == kOk) return kOk;
  if (rc != kTlsWouldBlock) return SendFailed(rc);
  // sent is clamped to 0..n, so the queued tail always lies within the buffer.
  if (sent < 0) sent = 0;
  if (static_cast<size_t>(sent) > n) sent = static_cast<int>(n);
  return pending_output_.Append(bytes + sent, static_cast<int>(n - static_cast<size_t>(sent)));
}

// The plaintext is logged before framing. Framing protects the record when the current write keys
// are active.
int TlsEngine::WriteRecord(uint8_t type, uint16_t version, const uint8_t* body, size_t n) {
  const uint8_t* record = nullptr;
  size_t length = 0;
  if (log_packets_) LogRecord(false, type, nullptr, body, n);
  const int rc = records_.Frame(current_.write, type, version, body, n, &record, &length);
  if (rc != kOk) return rc;
  return Emit(record, length);
}

// The two-byte body holds the level and then the description.
int TlsEngine::SendAlert(uint8_t level, uint8_t description) {
  const uint8_t body[2] = {level, description};
  return WriteRecord(kContentAlert, RecordVersion(), body, sizeof body);
}

// The message gets a four-byte header: its type, then its length in three big-endian bytes, so a
// 300-byte body gives 00 01 2C. The whole message, header included, is added to the transcript
// before it is sent. Bodies over kTlsMaxHandshakeMessage return 202.
int TlsEngine::SendHandshakeMessage(uint8_t type, const uint8_t* body, size_t length) {
  if (length > static_cast<size_t>(kTlsMaxHandshakeMessage)) return 202;
  ByteString message;
  int rc = message.AppendByte(type);
  if (rc == kOk) rc = message.AppendByte(static_cast<uint8_t>(length >> 16));
  if (rc == kOk) rc = message.AppendByte(static_cast<uint8_t>(length >> 8));
  if (rc == kOk) rc = message.AppendByte(static_cast<uint8_t>(length));
  if (rc == kOk && length > 0) rc = message.Append(body, static_cast<int>(length));
  if (rc == kOk) rc = dispatcher_.transcript().AppendString(message);
  // TLS 1.3 records carry the TLS 1.2 version.
  const uint16_t version = tls13_ ? kTls12 : pending_.version != 0 ? pending_.version : RecordVersion();
  // The message is split into records of at most kTlsMaxPlaintext bytes; a message 2.5 times that
  // size leaves in three records, the last one half full.
  for (int off = 0; rc == kOk && off < message.length(); off += kTlsMaxPlaintext) {
    const int piece = std::min(kTlsMaxPlaintext, message.length() - off);
    rc = WriteRecord(kContentHandshake, version, message.bytes() + off, static_cast<size_t>(piece));
  }
  return rc;
}

// Returns 202 when no pending write keys exist. The ChangeCipherSpec record itself is written
// under the old keys, and only then does current_ take the pending write keys with the sequence at
// 0.
int TlsEngine::SendChangeCipherSpec() {
  if (pending_.write.suite() == nullptr) return 202;
  static constexpr uint8_t kBody[1] = {1};
  const uint16_t version = pending_.version != 0 ? pending_.version : RecordVersion();
  int rc = WriteRecord(kContentChangeCipherSpec, version, kBody, sizeof kBody);
  if (rc != kOk) return rc;
  if (!is_client_ || !current_.HoldsSession()) {
    rc = current_.CopyNegotiated(pending_);
    if (rc != kOk) return rc;
  }
  rc = current_.write.CopyFrom(pending_.write);
  if (rc != kOk) return rc;
  current_.write.set_sequence(0);
  current_.write.set_active(true);
  Status(kTextSwitchWrite);
  return kOk;
}

int TlsEngine::SendFinished() {
  ByteString verify;
  // The verify data covers the transcript before this Finished, which SendHandshakeMessage only
  // appends afterwards.
  int rc = FinishedVerifyData(pending_, dispatcher_.transcript(), is_client_, verify);
  if (rc == kOk) rc = SendHandshakeMessage(kHsFinished, verify.bytes(), static_cast<size_t>(verify.length()));
  // Kept for the renegotiation_info of RFC 5746.
  if (rc == kOk) rc = (is_client_ ? client_verify_data_ : server_verify_data_).Assign(verify);
  WipeString(verify);
  // finished_sent tells AnswerFinished that this side has already sent its Finished.
  if (rc == kOk) hs_->finished_sent = true;
  return rc;
}

// From here on, records collect in flight_ until EndFlight or Act sends them together.
void TlsEngine::BeginFlight() {
  flight_.Reset();
  record_sink_ = &flight_;
}

int TlsEngine::EndFlight() {
  // The sink is cleared first, so Emit sends the bytes instead of adding them to flight_ again.
  record_sink_ = nullptr;
  if (flight_.empty()) return kOk;
  ByteString bytes(std::move(flight_));
  flight_.Reset();
  return Emit(bytes.bytes(), static_cast<size_t>(bytes.length()));
}

int TlsEngine::SendAppData(const void* bytes, int n, int* sent) {
  if (sent != nullptr) *sent = 0;
  // Goes through Report, not Fail, so a send made too early does not mark the connection as
  // failed.
  if (!established_ || !current_.write.active()) return Report(kErrTlsProtocol, kTextNotEstablished);
  if (write_error_ != 0) return write_error_;
  // A held flight leaves with the first records, behind which they queue.
  if (flight_held_) {
    flight_held_ = false;
  } else if (const int flushed = FlushPending(); flushed != kOk) {
    return flushed;
  }
  const uint8_t* p = static_cast<const uint8_t*>(bytes);
  // Full records only: each batch of them fits.
  constexpr int kRecordRoom = kTlsMaxPlaintext + kTlsMaxOverhead + kTlsRecordHeaderBytes;
  // kBatchRoom holds the records for kTlsSendBatch plaintext bytes, rounded up to whole records,
  // each at its largest size. The buffer is sized once and reused.
  constexpr int kBatchRoom = (kTlsSendBatch + kTlsMaxPlaintext - 1) / kTlsMaxPlaintext * kRecordRoom;
  if (p != nullptr && n > 0 && send_batch_.length() < kBatchRoom && send_batch_.Resize(kBatchRoom) != kOk) {
    return kErrOutOfMemory;
  }
  int taken = 0;
  while (p != nullptr && taken < n) {
    // The records of one write leave in one send: a small record sent on its own behind another
    // would wait for the peer's delayed acknowledgement.
    size_t filled = 0;
    int rc = kOk;
    // A batch stops once at least kTlsSendBatch plaintext bytes are in it. Every piece except the
    // last of the write is full, so the records never outgrow kBatchRoom.
    for (int batched = 0; rc == kOk && taken < n && batched < kTlsSendBatch;) {
      const int piece = std::min(kTlsMaxPlaintext, n - taken);
      if (log_packets_) LogRecord(false, kContentApplicationData, nullptr, p + taken, static_cast<size_t>(piece));
      size_t length = 0;
      rc = current_.write.Protect(kContentApplicationData, RecordVersion(), p + taken, static_cast<size_t>(piece),
                                  send_batch_.bytes() + filled, &length);
      if (rc == kOk) {
        taken += piece;
        batched += piece;
        filled += length;
      }
    }
    // Records made before a failure still go: their sequence numbers are spent.
    const int flushed = filled > 0 ? Emit(send_batch_.bytes(), filled) : kOk;
    if (rc == kOk) rc = flushed;
    // *sent counts the plaintext bytes whose records were sent or queued.
    if (sent != nullptr) *sent = taken;
    if (rc != kOk) return rc;
    // A batch that left whole or sits queued counts as taken; queued output stops the rest.
    if (!pending_output_.empty()) return kTlsWouldBlock;
  }
  return kOk;
}

// Without an owner, anything queued reports kTlsWouldBlock. A partial send removes only the bytes
// that went out from the front of the queue.
int TlsEngine::FlushPending() {
  flight_held_ = false;
  if (pending_output_.empty() || owner_ == nullptr) return pending_output_.empty() ? kOk : kTlsWouldBlock;
  int sent = 0;
  const int rc = owner_->SendBytes(pending_output_.data(), pending_output_.length(), &sent);
  if (rc == kOk) {
    pending_output_.Reset();
  } else if (rc == kTlsWouldBlock) {
    if (sent > 0) pending_output_.EraseFront(std::min(sent, pending_output_.length()));
  } else {
    // Nothing more reaches this peer: the output goes.
    pending_output_.Reset();
    return SendFailed(rc);
  }
  return pending_output_.empty() ? kOk : kTlsWouldBlock;
}

// Only the first failure is handled. The text comes from the owner when it gives one, else the
// default. Before the handshake completes the failure is fatal; afterwards only write_error_ is
// set, so Receive keeps reading.
int TlsEngine::SendFailed(int code) {
  if (failed_ || write_error_ != 0) return code;
  ByteString text;
  if (owner_ != nullptr) owner_->SendErrorText(code, &text);
  const char* reason = text.empty() ? kTextSendFailed : text.c_str();
  if (!established_) return Fail(code, reason);
  // Only the way out is gone: the records the peer sent before it left are still read.
  write_error_ = code;
  return Report(code, reason);
}

int TlsEngine::Close() {
  // After a fatal alert the connection is over: no close_notify follows it.
  if (established_ && current_.write.active() && !closed_ && !failed_) {
    SendAlert(kAlertLevelWarning, kAlertCloseNotify);
    closed_ = true;
  }
  // established_ is cleared whether or not a close_notify was sent.
  established_ = false;
  return kOk;
}

// Drops all queued, held or collected output without sending it; an established connection counts
// as closed.
void TlsEngine::Abandon() {
  pending_output_.Reset();
  flight_held_ = false;
  flight_.Reset();
  record_sink_ = nullptr;
  if (established_) closed_ = true;
  established_ = false;
}

// The handshake description names only the type of the first message in the record. The byte total
// is the wire length when a decrypted record's wire bytes are given, else the plaintext plus the
// header; the wire bytes are dumped before the plaintext.
void TlsEngine::LogRecord(bool incoming, uint8_t type, const ByteString* wire, const uint8_t* body,
                          size_t n) {
  ByteString description;
  switch (type) {
    case kContentHandshake: {
      const char* name = n > 0 ? HandshakeLogDescription(body[0]) : nullptr;
      if (name != nullptr) {
        description.Format(kFormatHandshakeLog, name);
      } else {
        // An empty handshake record is logged as type -1.
        description.Format(kFormatUnknownHandshakeLog, n > 0 ? body[0] : -1);
      }
      break;
    }
    case kContentChangeCipherSpec:
      description.SetText("ChangeCipherSpecProtocol: ChangeCipherSpec");
      break;
    case kContentAlert:
      description.SetText("Alert");
      break;
    case kContentApplicationData:
      description.SetText("Application Data Protocol: Application Data");
      break;
    default:
      description.Format(kFormatUnknownContentLog, type);
      break;
  }
  ByteString line;
  const size_t total = wire != nullptr ? static_cast<size_t>(wire->length()) : n + kTlsRecordHeaderBytes;
  line.Format(kFormatPacketLog, incoming ? "Incoming" : "Outgoing", description.c_str(),
              static_cast<int>(total));
  if (wire != nullptr) {
    line.AppendHexDump(wire->data(), wire->length(), "");
    line.AppendFormat(kFormatDecrypted, static_cast<int>(n));
  }
  line.AppendHexDump(body, static_cast<int>(n), "");
  Status(line.c_str());
}

}  // namespace tw
