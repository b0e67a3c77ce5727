/*
 * Adds client TLS on top of TcpClient, either through the component's own engine
 * (use_internal_security_api_ non-zero) or through the platform security API. On the way in,
 * TcpClient's read loop hands ciphertext to OnDataIn, which passes it to TlsReceive. The plaintext
 * returns through OnIncomingData to DeliverPlaintext, which queues it in tls_queue_ (with
 * overflow_ behind it) and fires it as records through OnDataInEvent and FireDataIn. For a
 * connection, SetConnected(true) calls Connect; OnConnected then starts the handshake, and
 * OnHandshakeEnded or the platform path fires Connected and ReadyToSend. schannel_state_,
 * tls_active_ and the delivering_/deliver_again_ pair are shared by these paths, and every event
 * goes out through a Fire* method that calls FireEvent.
 */
#include "net/tls_client.h"

#include <cstring>

#include "certs/certificate.h"
#include "certs/pem_armor.h"
#include "foundation/event_sink.h"
#include "foundation/text_conversion.h"

namespace tw {
namespace {

// Status, error and description texts for the events fired below; the Connected and Disconnected
// descriptions fall back to "OK" when the code is 0.
constexpr char kTextOk[] = "OK";
constexpr char kTextAlreadyConnected[] =
    "Already connected. If you want to reconnect, close the current connection first.";
constexpr char kTextAttemptingConnect[] = "Attempting to connect to server.";
constexpr char kTextUsingInternal[] = "Using internal security API.";
constexpr char kTextUsingPlatform[] = "Using platform security API.";
constexpr char kTextSocketEstablished[] = "Socket connection established.";
constexpr char kTextRemoteComplete[] = "Remote host connection complete.";
constexpr char kTextRemoteFailed[] = "Remote host connection failed.";
constexpr char kTextHostFailed[] = "Connection to host failed.";
constexpr char kTextHandshakeComplete[] = "SSL handshake complete.";
constexpr char kTextHandshakeFailed[] = "SSL handshake failed.";
constexpr char kTextWouldBlock[] =
    "Operation would block (to force disconnection, set Linger to FALSE).";
// Fired with kErrPlaintextQueue when decrypted bytes cannot be kept in the overflow; the
// connection is then failed.
constexpr char kTextPlaintextQueue[] = "Out of memory [ssllb]. Aborting connection.";
constexpr char kTextConnectionTerminated[] = "SSL connection terminated.";
constexpr char kTextRemoteDisconnected[] = "Remote host disconnected.";
// Filled in with last_handshake_status_ as an unsigned hexadecimal value when the peer leaves in
// the middle of a platform handshake.
constexpr char kFormatDisconnectedEarly[] =
    "Server disconnected before handshake completion [0x%x].";
// With a delimiter, a partial line waits while at least this much room is left.
constexpr uint32_t kPartialLineRoom = 256;
constexpr char kTextPemDecode[] = "Failed to decode PEM file.";
constexpr char kTextCertDecode[] = "The certificate could not be decoded";
constexpr char kPemLabelCertificate[] = "CERTIFICATE";
constexpr char kPemBegin[] = "-----BEGIN";

// The DER of a certificate given as PEM text, bare Base64 text or DER. False when no bytes came
// out of the text.
bool CertificateDer(const void* data, int length, ByteString* der) {
  // Text that is not PEM is taken as DER exactly as given. The result is true whenever the copy
  // succeeds.
  if (!IsPemText(data, length)) return der->Set(data, length) == kOk;
  if (der->Set(data, length) != kOk) return false;
  // PEM-like text without a BEGIN line is decoded as plain Base64. An empty result counts as
  // failure.
  if (der->Find(kPemBegin, 0) < 0) {
    // Base64 as the certificate properties read back: no armour around it.
    return DecodeBase64(*der, false, true, true) == kOk && !der->empty();
  }
  // Armoured text is decoded from its CERTIFICATE block only.
  return PemDecodeWithLabel(der, kPemLabelCertificate, data, length) == kOk && !der->empty();
}

}  // namespace

// Reset runs here so that every field has its default before the first call.
TlsClient::TlsClient() { Reset(); }

TlsClient::~TlsClient() {
  // The security context is released before the credentials it was created with.
  FreeSchannelContext();
  FreeSchannelCredentials();
}

int TlsClient::Reset() {
  // The base defaults are set first. Its result (0 or 200) is returned, but the TLS fields below
  // are reset whatever it was.
  int rc = TcpClient::Reset();
  accept_tls_data_ = true;
  tls_start_mode_ = 3;
  schannel_state_ = kSchannelIdle;
  schannel_words_[0] = schannel_words_[1] = 0;
  schannel_context_[0] = schannel_context_[1] = 0;
  alpn_list_.Reset();
  alpn_received_.Reset();
  tls_text3_.Reset();
  tls_text4_.Reset();
  pending_plaintext_.Reset();
  parse_ssl_server_cert_ = false;
  handshake_running_ = false;
  schannel_active_ = false;
  schannel_close_notify_ = false;
  handshaking_ = false;
  last_handshake_status_ = 0;
  handshake_input_.Reset();
  pending_output_.Reset();
  overflow_.Reset();
  server_certificate_.Reset();
  accepted_certificate_.Reset();
  return rc;
}

void* TlsClient::GetCertificate() {
  // Null while no certificate DER is selected. Otherwise the pointer points into cert_store_
  // itself.
  return cert_store_.selected.der.empty() ? nullptr : &cert_store_.selected;
}

int TlsClient::Config(ConfigRequest& request, const char** answer) {
  if (request.NameIs("ParseSSLServerCert")) {
    if (request.is_read()) return SetConfigAnswerBool(parse_ssl_server_cert_, answer);
    parse_ssl_server_cert_ = request.ValueAsBool();
    return kOk;
  }
  // RemoteHostName can only be read here and returns the host text exactly as it was set. A write
  // to it falls through to TcpClient::Config.
  if (request.NameIs("RemoteHostName") && request.is_read()) {
    return SetConfigAnswer(remote_host_name_.c_str(), answer);
  }
  return TcpClient::Config(request, answer);
}

// ---- Queues while TLS is active ----

int TlsClient::SetMaxLineLength(int n) {
  // With TLS off, the plain receive queue is the one that gets resized.
  if (!tls_active_) return TcpClient::SetMaxLineLength(n);
  // The same rule as the base: the queue cannot be resized while a socket is open.
  if (HasSocket()) {
    return SetErrorCodeText(kErrMaxLineLengthBusy,
                            "You cannot change MaxLineLength at this time. A connection is in "
                            "progress.");
  }
  // Clamped to the range 1 to 65536: n = 0 gives 1 and n = 100000 gives 65536.
  uint32_t capacity = n < 1 ? 1 : static_cast<uint32_t>(n);
  if (capacity > kMaxLineCapacity) capacity = kMaxLineCapacity;
  if (!tls_queue_.Allocate(capacity)) return SetErrorCodeText(kErrOutOfMemory, "Out of memory.");
  return kOk;
}

int TlsClient::GetInBufferCapacity() {
  // Reports the capacity of the queue that records currently come from.
  return tls_active_ ? static_cast<int>(tls_queue_.Capacity()) : TcpClient::GetInBufferCapacity();
}

int TlsClient::CloseSocket() {
  // The session ends with the socket; whether the next connection uses TLS stays as chosen.
  schannel_state_ = kSchannelIdle;
  FreeSchannelContext();
  schannel_active_ = false;
  handshaking_ = false;
  handshake_input_.Reset();
  pending_output_.Reset();
  last_flight_held_ = false;
  held_flight_error_ = 0;
  pending_plaintext_.Reset();
  // The plaintext queue is allocated again at its current capacity, or at 2048 when it has none.
  // If that fails, the socket still closes and out-of-memory is returned.
  if (!tls_queue_.Allocate(tls_queue_.Capacity() != 0 ? tls_queue_.Capacity()
                                                      : kDefaultLineCapacity)) {
    TcpClient::CloseSocket();
    return kErrOutOfMemory;
  }
  return TcpClient::CloseSocket();
}

// ---- Receiving ----

int TlsClient::OnReadable(int mode) {
  // Held data is only delivered while TLS data is accepted and no read is running. The !reading_
  // check keeps this from re-entering a delivery that the read loop has already started.
  if (tls_active_ && accept_tls_data_ && accept_data_ && IsConnected() && !reading_) {
    // Plaintext held while data was not accepted, then records held back with it.
    DeliverPlaintext(nullptr, 0, false);
    // On the platform path, raw handshake bytes that were kept back are processed again without
    // any new input.
    if (use_internal_security_api_ == 0 && !handshake_input_.empty()) SchannelReceive(nullptr, 0);
  }
  return TcpClient::OnReadable(mode);
}

int TlsClient::OnDataIn(const void* bytes, int n, bool end_of_record) {
  // Ciphertext goes to the TLS layer, which hands the plaintext back through OnIncomingData.
  if (!tls_active_ || tunnel_.negotiating()) return OnDataInEvent(bytes, n, end_of_record);
  const int rc = TlsReceive(bytes, n);
  // A record the engine refused after the handshake ended the session with a fatal alert: the
  // connection fails at once, as on the platform path, rather than when the peer leaves.
  if (rc != kOk && use_internal_security_api_ != 0 && tls_engine_.established() &&
      tls_engine_.failed() && IsConnected()) {
    SetConnected(false, rc);
  }
  // After the peer's close_notify, the connection closes as if the peer had closed it, and nothing
  // that follows is read.
  if (use_internal_security_api_ != 0 && tls_engine_.peer_close_notify()) CloseAtSessionEnd();
  return rc;
}

int TlsClient::WaitStep(int wait_millis, win::HWND window) {
  // Each wait step of SendAll first tries again to send a flight that a would-block left behind,
  // so that flight does not wait for the next write.
  SendHeldFlight();
  return TcpClient::WaitStep(wait_millis, window);
}

int TlsClient::SendHeldFlight() {
  // The engine reports its own failure and answers the next write with its code.
  if (tls_engine_.flight_held()) return TlsFlush();
  if (!last_flight_held_) return kOk;
  const int rc = SchannelSendPending(nullptr, 0, false);
  // A hard error drops the platform output and is kept in held_flight_error_. A would-block leaves
  // the output for the next attempt.
  if (rc != kOk && rc != win::WSAEWOULDBLOCK) {
    pending_output_.Reset();
    held_flight_error_ = rc;
  }
  return rc;
}

int TlsClient::OnIncomingData(const void* bytes, int n, bool end_of_record) {
  return DeliverPlaintext(bytes, n, end_of_record);
}

// A null pointer or n <= 0 adds no bytes and only starts a delivery. With flush set, a partial
// last line goes out as well.
int TlsClient::DeliverPlaintext(const void* bytes, int n, bool flush) {
  const auto* p = static_cast<const uint8_t*>(bytes);
  const uint32_t length = p != nullptr && n > 0 ? static_cast<uint32_t>(n) : 0;
  if (length > 0) RecordTraffic(false, p, static_cast<int>(length));
  auto accepting = [&] { return accept_tls_data_ && accept_data_ && tls_active_; };
  // Without a delimiter, bytes that find nothing queued go to the owner as they are.
  uint32_t eol_length = 0;
  tls_queue_.GetEol(&eol_length);
  // The fast path, taken only when nothing is queued or in overflow and no delimiter or CRLF mode
  // is set: the bytes are fired directly as a non-final record.
  if (length > 0 && !delivering_ && accepting() && eol_length == 0 &&
      !tls_queue_.CrlfLineMode() && tls_queue_.Count() == 0 && overflow_.empty()) {
    return OnDataInEvent(p, static_cast<int>(length), false);
  }
  // Moves as much of the overflow into the queue as fits.
  auto drain_overflow = [&] {
    const uint32_t took = tls_queue_.Write(overflow_.data(), static_cast<uint32_t>(overflow_.length()));
    overflow_.EraseFront(static_cast<int>(took));
    return took;
  };
  // Overflow is drained first so that byte order is kept. New bytes enter the queue only once the
  // overflow is empty, and whatever does not fit goes to the overflow. Example: capacity 2048,
  // 2000 queued and 100 new bytes: 48 go into the queue and 52 go to the overflow.
  if (tls_queue_.Count() < tls_queue_.Capacity()) {
    drain_overflow();
    uint32_t took = 0;
    if (overflow_.empty() && length > 0) took = tls_queue_.Write(p, length);
    if (took < length && overflow_.Append(p + took, static_cast<int>(length - took)) != kOk) {
      FireError(kErrPlaintextQueue, kTextPlaintextQueue);
      SetConnected(false, kErrPlaintextQueue);
      return kErrPlaintextQueue;
    }
  } else if (length > 0 && overflow_.Append(p, static_cast<int>(length)) != kOk) {
    FireError(kErrPlaintextQueue, kTextPlaintextQueue);
    SetConnected(false, kErrPlaintextQueue);
    return kErrPlaintextQueue;
  }
  if (delivering_) {
    // A handler asked for delivery (a new delimiter, more bytes): the running loop picks it up,
    // so nothing goes out twice or ahead of what is already queued.
    deliver_again_ = true;
    return kOk;
  }
  // A handler may set deliver_again_ by calling back in. The loop then runs again from the current
  // queue state, but only while TLS is still on.
  delivering_ = true;
  do {
    deliver_again_ = false;
    DeliverQueuedPlaintext(flush);
  } while (deliver_again_ && tls_active_);
  delivering_ = false;
  return kOk;
}

void TlsClient::DeliverQueuedPlaintext(bool flush) {
  auto accepting = [&] { return accept_tls_data_ && accept_data_ && tls_active_; };
  auto drain_overflow = [&] {
    const uint32_t took = tls_queue_.Write(overflow_.data(), static_cast<uint32_t>(overflow_.length()));
    overflow_.EraseFront(static_cast<int>(took));
    return took;
  };
  // The loop stops as soon as a handler turns off AcceptData or TLS. What is left stays queued for
  // OnReadable to deliver later.
  while (accepting()) {
    // A nested delivery request ends this pass, and the caller's loop starts a fresh one.
    if (deliver_again_) return;
    const uint8_t* record = nullptr;
    uint32_t record_length = 0;
    // Without a delimiter nothing is a complete record: the bytes go out below, as chunks.
    uint32_t eol_length = 0;
    tls_queue_.GetEol(&eol_length);
    const bool delimited = eol_length != 0 || tls_queue_.CrlfLineMode();
    // Only a delimiter or CRLF mode can produce complete records. These are fired with
    // end_of_record set.
    if (delimited && tls_queue_.ReadRecord(&record, &record_length)) {
      OnDataInEvent(record, static_cast<int>(record_length), true);
      continue;
    }
    if (overflow_.empty()) break;
    // Room was freed, so more overflow is moved in and searched for records.
    if (tls_queue_.Count() < tls_queue_.Capacity()) {
      drain_overflow();
      continue;
    }
    // A line longer than the queue goes out in pieces.
    if (!tls_queue_.Read(0, &record, &record_length)) break;
    OnDataInEvent(record, static_cast<int>(record_length), false);
  }
  // The leftover bytes go out as a partial record unless the queue is delimited, this is not a
  // flush, and at least 256 bytes of room remain. Example: capacity 2048 with 1900 queued leaves
  // 148 bytes of room, so the bytes go out now; with 100 queued they wait for the rest of the
  // line.
  if (accepting() && !deliver_again_) {
    uint32_t eol_length = 0;
    tls_queue_.GetEol(&eol_length);
    const bool delimited = eol_length != 0 || tls_queue_.CrlfLineMode();
    const bool wait = delimited && !flush &&
                      tls_queue_.Capacity() - tls_queue_.Count() >= kPartialLineRoom;
    const uint8_t* record = nullptr;
    uint32_t record_length = 0;
    if (!wait && tls_queue_.Read(0, &record, &record_length)) {
      OnDataInEvent(record, static_cast<int>(record_length), false);
    }
  }
}

int TlsClient::SetTlsLineDelimiter(const void* bytes, int n) {
  // Until TLS input is active, the plain queue keeps the delimiter.
  if (!tls_active_ || !tls_input_active_) return TcpClient::SetTlsLineDelimiter(bytes, n);
  SetErrorTextCode(0, "");
  // An explicit delimiter replaces CRLF splitting.
  tls_queue_.SetCrlfLineMode(false);
  split_crlf_ = false;
  // The length is cut to 16 bits, so n = 70000 gives 4464. A null pointer gives no delimiter.
  const uint32_t length = bytes != nullptr ? static_cast<uint16_t>(n) : 0;
  if (!tls_queue_.SetEol(bytes, length)) return SetErrorCodeText(kErrOutOfMemory, "Out of memory.");
  // Bytes already queued are split again with the new delimiter.
  if (IsConnected()) DeliverPlaintext(nullptr, 0, false);
  return kOk;
}

// ---- Connection ----

int TlsClient::SetRemoteHost(const char* text) {
  // The text is kept as given for RemoteHostName before the base stores and resolves it.
  if (remote_host_name_.SetText(text != nullptr ? text : "") != kOk) {
    return SetErrorCodeText(kErrOutOfMemory, "Out of memory.");
  }
  return TcpClient::SetRemoteHost(text);
}

bool TlsClient::HandshakeComplete() {
  // The own engine reports this itself. The platform path relies on schannel_state_.
  if (use_internal_security_api_ != 0) return tls_engine_.established();
  return schannel_state_ == kSchannelComplete;
}

int TlsClient::SetConnected(bool connect, int error, bool abortive) {
  // Without TLS, this is only a plain connect or close.
  if (!tls_active_) return connect ? Connect(true) : HandleClose(0, abortive);
  const bool own_engine = use_internal_security_api_ != 0;
  if (connect) {
    // A second connect while a session is starting or established is refused with 104.
    if (schannel_state_ != kSchannelIdle || (own_engine && tls_engine_.established())) {
      return SetErrorCodeText(kErrAlreadyConnected, kTextAlreadyConnected);
    }
    if (!own_engine) {
      // On the platform path, outbound credentials are acquired before the socket connects. A
      // failed Connect returns the state to idle.
      const int rc = SchannelAcquireCredentials(win::SECPKG_CRED_OUTBOUND);
      if (rc != kOk) return rc;
      schannel_state_ = kSchannelConnecting;
    }
    LogTlsStatus(kTextAttemptingConnect);
    const int rc = Connect(true);
    if (rc != kOk) schannel_state_ = kSchannelIdle;
    return rc;
  }

  if (!HandshakeComplete()) {
    schannel_state_ = kSchannelIdle;
    // A close before the handshake finished reports the error, and Connected gets only the low 16
    // bits. Example: 0x10000 + 10060 is reported as 10060.
    if (error != 0) {
      FireConnectionStatus(kTextHandshakeFailed, error);
      OnConnectedEvent(error & 0xFFFF);
    }
    return HandleClose(0, abortive);
  }

  bool output_left = false;
  // The own engine's closing output is flushed. A would-block means some of it is still unsent.
  if (own_engine) {
    tls_engine_.Close();
    // A flush the socket refused failed the connection and dropped the output.
    output_left = TlsFlush() == win::WSAEWOULDBLOCK;
  } else if (!pending_output_.empty() && linger_ && !abortive) {
    output_left = SchannelSendPending(nullptr, 0, false) != kOk || !pending_output_.empty();
  }
  // With Linger on and a graceful close, unsent TLS output keeps the connection open: 10035 is
  // returned so the caller can retry.
  if (output_left && linger_ && !abortive) {
    return SetErrorCodeText(win::WSAEWOULDBLOCK, kTextWouldBlock);
  }
  if (!own_engine) {
    schannel_state_ = kSchannelIdle;
    // Only a close without an error sends the platform shutdown.
    if (error == 0) SchannelShutdown(false);
  }
  if (error == 0) return HandleClose(0, abortive);
  // The error goes into the high word of a close lParam, which is where HandleClose reads it.
  return HandleClose(win::WSAMAKESELECTREPLY(win::FD_CLOSE, static_cast<unsigned>(error)), abortive);
}

void TlsClient::AbandonConnection() {
  pending_output_.Reset();
  last_flight_held_ = false;
  // Unsent output is discarded, the engine is abandoned, and an abortive close follows.
  tls_engine_.Abandon();
  // What the peer still sends is not read: a flooding peer would keep the close reading.
  SetConnected(false, 0, true);
  if (HasSocket()) {
    // Socket events are deregistered before closesocket so that no further notifications arrive
    // for the old socket; CloseSocket then does the remaining cleanup.
    SelectEvents(socket_, window_, kTcpSocketMessage, 0);
    win::closesocket(socket_);
    socket_ = win::INVALID_SOCKET;
    CloseSocket();
  }
  if (use_internal_security_api_ == 0) FreeSchannelContext();
  schannel_state_ = kSchannelIdle;
  handshaking_ = false;
  handshake_running_ = false;
}

int TlsClient::FailHandshake(int code) {
  handshake_running_ = false;
  return SetConnected(false, code);
}

// Configures the engine from the settings in order. After the first failure, the setters whose
// result is checked are skipped, while SetReuseSession and SetLogPackets are always applied. Any
// failure is reported as that code with the text "Out of memory.".
int TlsClient::StartOwnEngine() {
  InitTlsDefaults(true);
  TlsEngine& e = tls_engine_;
  e.SetProtocolMask(static_cast<uint32_t>(ssl_enabled_protocols_));
  e.SetSecurityFlags(static_cast<uint32_t>(ssl_security_flags_));
  int rc = e.SetCipherSuiteList(ssl_enabled_cipher_suites_.c_str());
  if (rc == kOk) rc = e.SetServerName(remote_host_.c_str());
  e.SetReuseSession(reuse_ssl_session_);
  if (rc == kOk) rc = e.SetSessionTrust(accepted_certificate_);
  if (rc == kOk) rc = e.SetCaCerts(ca_certs_.c_str());
  if (rc == kOk) {
    rc = e.SetOwnCertificate(cert_store_.store_type, cert_store_.store, cert_store_.password,
                             cert_store_.subject);
  }
  if (rc == kOk) rc = e.SetTls12Groups(tls12_groups_.c_str());
  if (rc == kOk) rc = e.SetKeyShareGroups(tls13_key_share_groups_.c_str());
  if (rc == kOk) rc = e.SetTls13Groups(tls13_groups_.c_str());
  if (rc == kOk) rc = e.SetTls13SignatureSchemes(tls13_signature_algorithms_.c_str());
  if (rc == kOk) rc = e.SetTls12SignatureAlgorithms(tls12_signature_algorithms_.c_str());
  if (rc == kOk) rc = e.SetAlpn(alpn_list_.c_str());
  e.SetLogPackets(log_ssl_packets_);
  if (rc != kOk) return SetErrorCodeText(rc, "Out of memory.");
  LogTlsStatus(kTextUsingInternal);
  // Set before StartTls so that a disconnect during the handshake is recognised as happening
  // mid-handshake in OnDisconnected.
  handshake_running_ = true;
  return StartTls();
}

int TlsClient::OnConnected(int code) {
  FireConnectionStatus(code == 0 ? kTextRemoteComplete : kTextRemoteFailed, code);
  // Without TLS, the TCP completion is the Connected event.
  if (!tls_active_) return OnConnectedEvent(code);

  if (code != 0) {
    schannel_state_ = kSchannelIdle;
    FireConnectionStatus(kTextHostFailed, code);
    return OnConnectedEvent(code);
  }

  const bool own_engine = use_internal_security_api_ != 0;
  ByteString reason;
  // The cipher suite list is checked before either path starts. Its parser supplies the error
  // text.
  int rc = ParseEnabledCipherSuites(own_engine, ssl_enabled_cipher_suites_.c_str(), &reason);
  if (rc != kOk) {
    SetErrorCodeText(rc, reason.c_str());
    return FailHandshake(rc);
  }
  if (own_engine) {
    rc = StartOwnEngine();
    // A handshake that cannot start ends the connection now, not at the caller's time-out.
    if (rc != kOk) return FailHandshake(rc);
    return kOk;
  }
  LogTlsStatus(kTextUsingPlatform);
  LogTlsStatus(kTextSocketEstablished);
  // Credentials are acquired here only when none are held yet.
  if (ssl_credential_handle_[0] == 0) {
    rc = SchannelAcquireCredentials(win::SECPKG_CRED_OUTBOUND);
    if (rc != kOk) return FailHandshake(rc);
  }
  schannel_state_ = kSchannelConnecting;
  // Connected is not fired here; on this path the handshake decides it.
  return SchannelStartHandshake();
}

int TlsClient::OnDisconnected(int code) {
  FireConnectionStatus(kTextRemoteDisconnected, code);
  // Nothing more will arrive: a partial last line goes out as it is.
  if (tls_active_) DeliverPlaintext(nullptr, 0, true);
  if (tls_active_ && use_internal_security_api_ != 0) {
    // The own engine learns whether the peer closed during the handshake (1) or after it (0).
    const bool during_handshake = handshake_running_;
    handshake_running_ = false;
    OnPeerClosedDuringTls(during_handshake ? 1 : 0);
  }
  if (tls_active_ && use_internal_security_api_ == 0) {
    if (schannel_state_ == kSchannelConnecting && handshaking_) {
      // The peer went away in the middle of the handshake.
      ByteString text;
      text.Format(kFormatDisconnectedEarly, static_cast<unsigned>(last_handshake_status_));
      SetErrorCodeText(kErrHandshake, text.c_str());
      ReportTlsError(kErrHandshake, text.c_str());
      handshaking_ = false;
      schannel_state_ = kSchannelIdle;
      FreeSchannelContext();
      FireConnectionStatus(kTextHandshakeFailed, last_handshake_status_);
      return OnConnectedEvent(kErrHandshake);
    }
    // Only an established session reports that it was terminated.
    if (schannel_state_ == kSchannelComplete) FireConnectionStatus(kTextConnectionTerminated, code);
    FreeSchannelContext();
  }
  schannel_state_ = kSchannelIdle;
  return OnDisconnectedEvent(code);
}

int TlsClient::OnHandshakeEnded(const char* failure) {
  // A null or empty failure text means success. The events then fire in this order: status,
  // Connected, then ReadyToSend once ready_to_send_ is set.
  if (failure == nullptr || *failure == '\0') {
    handshake_running_ = false;
    FireConnectionStatusEvent(kTextHandshakeComplete, 0, kTextOk);
    OnConnectedEvent(0);
    ready_to_send_ = 1;
    OnReadyToSendEvent();
    alpn_received_.SetText(tls_engine_.alpn_protocol());
    return kOk;
  }
  FireConnectionStatusEvent(kTextHandshakeComplete, kErrTlsProtocol, failure);
  SetErrorCodeText(kErrTlsProtocol, failure);
  // The failure text becomes the error text, and the connection is closed with kErrTlsProtocol.
  return FailHandshake(kErrTlsProtocol);
}

int TlsClient::OnReadyToSend() {
  // Plain connections are ready at once.
  if (!tls_active_) {
    ready_to_send_ = 1;
    return OnReadyToSendEvent();
  }
  // A held flight waits for the write that this event may bring.
  if (use_internal_security_api_ != 0) {
    // A handshake flight the socket refused in part goes on now: the peer answers only once it
    // is whole.
    if (!tls_engine_.established()) {
      if (!tls_engine_.failed()) TlsFlush();
      return kOk;
    }
    // A held flight is left for WaitStep to send. A flush that fails with anything other than
    // would-block suppresses the event.
    const int flushed = tls_engine_.flight_held() ? kOk : TlsFlush();
    if (flushed != kOk && flushed != win::WSAEWOULDBLOCK) return kOk;
    ready_to_send_ = 1;
    return OnReadyToSendEvent();
  }
  // On the platform path, the event waits until every pending byte has gone out.
  if (!last_flight_held_ && (SchannelSendPending(nullptr, 0, false) != kOk || !pending_output_.empty())) {
    return kOk;
  }
  // No ReadyToSend is fired before the platform handshake completes.
  if (schannel_state_ != kSchannelComplete) return kOk;
  ready_to_send_ = 1;
  return OnReadyToSendEvent();
}

int TlsClient::TlsReceive(const void* bytes, int n) {
  if (use_internal_security_api_ != 0) return TcpClient::TlsReceive(bytes, n);
  return SchannelReceive(bytes, n);
}

int TlsClient::TlsSend(const void* bytes, int n, int* sent) {
  if (use_internal_security_api_ != 0) return TcpClient::TlsSend(bytes, n, sent);
  const int rc = SchannelEncryptAndSend(bytes, n, false);
  // The count reported by the platform encrypt-and-send call.
  if (sent != nullptr) *sent = sent_count_;
  return rc;
}

int TlsClient::TlsFlush() {
  if (use_internal_security_api_ != 0) return TcpClient::TlsFlush();
  const int rc = SchannelSendPending(nullptr, 0, false);
  // Output still pending after sending is reported as 10035.
  return rc != kOk ? rc : (pending_output_.empty() ? kOk : win::WSAEWOULDBLOCK);
}

int TlsClient::EndTls() {
  if (!tls_active_) return kOk;
  // Without a graceful shutdown, the session is simply dropped and no closing message is sent.
  if (!gracefully_shut_down_ssl_) {
    FreeSchannelContext();
    schannel_active_ = false;
    return EnableTls(false);
  }
  if (use_internal_security_api_ == 0) {
    SchannelShutdown(true);
    return EnableTls(false);
  }
  // The own engine's close output is flushed. The result of the flush is not checked.
  tls_engine_.Close();
  TlsFlush();
  return EnableTls(false);
}

// ---- Forwarding to the events ----

int TlsClient::LogTlsStatus(const char* text) { return OnSslStatus(text); }

// TLS errors become the component's Error event.
int TlsClient::ReportTlsError(int code, const char* text) { return FireError(code, text); }

int TlsClient::OnError(int code, const char* text) { return FireError(code, text); }

int TlsClient::CheckServerCertificate(const void* encoded, int length, const char* subject,
                                      const char* issuer, const char* status, int* accept) {
  ByteString der;
  // The DER is kept in server_certificate_; a certificate that cannot be decoded leaves it empty.
  if (encoded == nullptr || length <= 0 || !CertificateDer(encoded, length, &der)) der.Reset();
  server_certificate_ = std::move(der);
  // The engine may hand over the bare certificate: the event still names its subject and issuer.
  Certificate parsed;
  const bool named = (subject == nullptr || *subject == '\0') && !server_certificate_.empty() &&
                     ParseCertificateDer(server_certificate_.data(), server_certificate_.length(),
                                         &parsed) == kOk;
  if (named) {
    subject = parsed.tbs.subjectText.c_str();
    issuer = parsed.tbs.issuerText.c_str();
  }
  // If the certificate matches the one loaded with LoadCertificate byte for byte, it is accepted
  // in advance. The handler can still change the answer.
  if (accept != nullptr && !accepted_certificate_.empty() &&
      accepted_certificate_.length() == server_certificate_.length() &&
      std::memcmp(accepted_certificate_.data(), server_certificate_.data(),
                  static_cast<size_t>(server_certificate_.length())) == 0) {
    *accept = 1;
  }
  const int rc = OnServerAuthenticationEvent(encoded, length, subject, issuer, status, accept);
  // The engine learns the final decision, which is an acceptance only with a kOk result and a
  // non-zero answer.
  CertificateDecided(rc == kOk && accept != nullptr && *accept != 0);
  return rc;
}

int TlsClient::LoadCertificate(const void* data, int length) {
  // Cleared first, so loading null or empty data removes the trusted certificate.
  accepted_certificate_.Reset();
  if (data == nullptr || length <= 0) return kOk;
  ByteString der;
  if (!CertificateDer(data, length, &der)) {
    return SetErrorCodeText(kErrCertificateDecode, kTextPemDecode);
  }
  Certificate parsed;
  // The bytes must parse as a certificate before they are kept. Decoding failures and parse
  // failures get different texts.
  if (ParseCertificateDer(der.data(), der.length(), &parsed) != kOk) {
    return SetErrorCodeText(kErrCertificateDecode, kTextCertDecode);
  }
  // This DER is what StartOwnEngine passes as session trust and what CheckServerCertificate
  // compares against.
  accepted_certificate_ = std::move(der);
  return kOk;
}

int TlsClient::FireConnectionStatus(const char* text, int code) {
  const char* description = kTextOk;
  if (code != 0) {
    // A non-zero code with no error text gets the Winsock text for that code.
    if (error_text().empty()) SetWinsockErrorText(code);
    description = error_text().c_str();
  }
  // The description may be the error text itself, which a handler could change: pass a copy.
  ByteString copy;
  copy.SetText(description);
  return FireConnectionStatusEvent(text, code, copy.c_str());
}

int TlsClient::OnSslStatus(const char* text) { return FireSSLStatus(text); }

int TlsClient::OnReadyToSendEvent() { return FireReadyToSend(); }

int TlsClient::OnConnectedEvent(int code) {
  ByteString description;
  if (code == 0) {
    description.SetText(kTextOk);
  } else {
    // Codes other than kErrFirewall get the Winsock text when no error text has been set.
    if (code != kErrFirewall && error_text().empty()) SetWinsockErrorText(code);
    description.Assign(error_text());
  }
  return FireConnected(code, description.c_str());
}

int TlsClient::OnDataInEvent(const void* bytes, int n, bool end_of_record) {
  return FireDataIn(bytes, n, end_of_record);
}

int TlsClient::OnDisconnectedEvent(int code) {
  ByteString description;
  if (code == 0) {
    description.SetText(kTextOk);
  } else {
    // Described the same way as Connected.
    if (code != kErrFirewall && error_text().empty()) SetWinsockErrorText(code);
    description.Assign(error_text());
  }
  return FireDisconnected(code, description.c_str());
}

int TlsClient::OnServerAuthenticationEvent(const void* encoded, int length, const char* subject,
                                           const char* issuer, const char* status, int* accept) {
  return FireSSLServerAuthentication(encoded, length, subject, issuer, status, accept);
}

int TlsClient::FireConnected(int code, const char* description) {
  return FireEvent(kEventConnected, code, description);
}

int TlsClient::FireDataIn(const void* bytes, int n, bool end_of_record) {
  // With no event sink, nothing is copied and the call reports success.
  if (event_sink() == nullptr) return kOk;
  EventBlock block;
  // The bytes are copied into an event block. If that copy fails, out-of-memory is returned
  // without firing the event.
  if (block.Set(bytes, n) != kOk) return kErrOutOfMemory;
  const int eor = end_of_record ? 1 : 0;
  return FireEvent(kEventDataIn, block.text(), block.length(), eor);
}

int TlsClient::FireDisconnected(int code, const char* description) {
  return FireEvent(kEventDisconnected, code, description);
}

int TlsClient::FireError(int code, const char* description) {
  return FireEvent(kEventError, code, description);
}

int TlsClient::FireReadyToSend() { return FireEvent(kEventReadyToSend); }

int TlsClient::FireConnectionStatusEvent(const char* text, int code, const char* description) {
  return FireEvent(kEventConnectionStatus, text, code, description);
}

int TlsClient::FireSSLStatus(const char* message) { return FireEvent(kEventSslStatus, message); }

int TlsClient::FireSSLServerAuthentication(const void* encoded, int length, const char* subject,
                                           const char* issuer, const char* status, int* accept) {
  if (event_sink() == nullptr) return kOk;
  EventBlock block;
  if (block.Set(encoded, length) != kOk) return kErrOutOfMemory;
  int ignored = 0;
  // A null accept pointer is replaced by a local value, so the handler always has somewhere to
  // write its answer.
  int* answer = accept != nullptr ? accept : &ignored;
  return FireEvent(kEventSslServerAuthentication, block.text(), block.length(), subject, issuer,
                   status, answer);
}

}  // namespace tw
