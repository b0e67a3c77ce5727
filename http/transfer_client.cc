/*
 * TransferClient builds blocking connect, send and receive calls on top of TlsClient's
 * event-driven socket. The event handlers record what happened in shared fields: connect_failed_
 * and the connect error, received_ and waiting_. ConnectAndWait and ReceiveData call WaitOnce
 * repeatedly until those fields or the socket state give an outcome. accept_request_ holds the
 * requested data-acceptance state while a TLS handshake is still running, and it is applied once
 * the connection is up. A close requested during a read is stored in close_after_read_ and carried
 * out in OnReadable.
 */
#include "http/transfer_client.h"

#include <cstdio>
#include <cstring>

namespace tw {
namespace {

constexpr int kDefaultPieceSize = 16384;
// Capped so that seconds * 1000 in ConnectAndWait still fits a signed 32-bit value: 2147483 s
// gives 2147483000 ms.
constexpr uint32_t kMaxConnectionTimeout = 2147483;  // seconds

}  // namespace

TransferClient::TransferClient() { Reset(); }

TransferClient::~TransferClient() { transfer_file_.Close(); }

// Restores every setting that Config can change, and all per-connection state, to its default,
// then returns the base class's result. The constructor also calls it.
int TransferClient::Reset() {
  const int rc = TlsClient::Reset();
  use_extended_dst_ = 1;
  line_mode_ = 1;
  close_stream_after_transfer_ = true;
  connection_timeout_ = 0;
  mask_sensitive_ = false;
  piece_ = nullptr;
  piece_length_ = 0;
  transfer_text_.Reset();
  received_.Reset();
  connect_failed_ = false;
  connect_error_code_ = 0;
  connect_error_text_.Reset();
  disconnect_code_ = 0;
  accept_request_ = true;
  waiting_ = false;
  one_record_only_ = false;
  return rc;
}

// The piece being sent is not null-terminated, so it is copied into transfer_text_. The returned
// pointer stays valid until the next call. With no piece it returns an empty string.
const char* TransferClient::TransferText() {
  if (piece_ == nullptr || piece_length_ <= 0) {
    transfer_text_.Reset();
  } else {
    transfer_text_.Set(piece_, piece_length_);
  }
  return transfer_text_.c_str();
}

int TransferClient::Config(ConfigRequest& request, const char** answer) {
  const bool read = request.is_read();
  if (request.NameIs("UseExtendedDST")) {
    if (read) return SetConfigAnswerSigned(use_extended_dst_, answer);
    use_extended_dst_ = request.ValueAsBool() ? 1 : 0;
    return kOk;
  }
  if (request.NameIs("CloseStreamAfterTransfer")) {
    if (read) return SetConfigAnswerBool(close_stream_after_transfer_, answer);
    close_stream_after_transfer_ = request.ValueAsBool();
    return kOk;
  }
  if (request.NameIs("ConnectionTimeout")) {
    if (read) return SetConfigAnswerUInt(connection_timeout_, answer);
    const int32_t value = request.ValueAsInt();
    // Negative input is clamped to 0, which leaves ConnectAndWait on the general timeout. For
    // example, -5 is stored as 0.
    connection_timeout_ = value < 0 ? 0 : static_cast<uint32_t>(value);
    return kOk;
  }
  if (request.NameIs("TransferText")) {
    if (read) return SetConfigAnswer(TransferText(), answer);
    return kOk;
  }
  if (request.NameIs("ALPNExtension")) {
    if (read) return SetConfigAnswer(alpn_list_.c_str(), answer);
    return SetAlpnList(request.value().c_str());
  }
  if (request.NameIs("MaskSensitive")) {
    if (read) return SetConfigAnswerSigned(GetMaskSensitive() ? 1 : 0, answer);
    mask_sensitive_ = request.ValueAsBool();
    return kOk;
  }
  // Names not handled here fall through to the base class.
  return TlsClient::Config(request, answer);
}

// ---- Events and hooks ----

int TransferClient::OnConnectedEvent(int code) {
  if (code != 0) {
    // A firewall error keeps whatever text it already has. Any other code gets socket error text
    // only if none is set yet.
    if (code != kErrFirewall && error_text().empty()) SetWinsockErrorText(code);
    connect_failed_ = true;
    connect_error_code_ = code;
    connect_error_text_.Assign(error_text());
  } else {
    // On success, the acceptance state requested earlier (possibly during the handshake) is
    // applied now.
    SetAcceptDataIfConnected();
  }
  return TlsClient::OnConnectedEvent(code);
}

int TransferClient::OnDisconnectedEvent(int code) {
  disconnect_code_ = code;
  transfer_file_.Close();
  return TlsClient::OnDisconnectedEvent(code);
}

int TransferClient::OnDataInEvent(const void* bytes, int n, bool end_of_record) {
  // A failed append is reported, but the event is still passed on to the base class.
  if (n > 0 && received_.Append(bytes, n) != kOk) {
    FireError(kErrOutOfMemory, kTextDataInOutOfMemory);
  }
  if (end_of_record) {
    waiting_ = false;
    // In one-record mode, input stops after the first complete record, so later records stay
    // unread.
    if (one_record_only_) SetAcceptData(false);
  }
  return TlsClient::OnDataInEvent(bytes, n, end_of_record);
}

int TransferClient::SetErrorCodeText(int code, const char* text) {
  TlsClient::SetErrorCodeText(code, text);
  // Only a failure while the connection is being made (handshake, tunnel) ends a connect.
  if (code != 0 && HasSocket() && !IsConnected()) {
    connect_failed_ = true;
    connect_error_code_ = code;
    connect_error_text_.SetText(text != nullptr ? text : "");
  }
  return code;
}

int TransferClient::SetRemoteHost(const char* text) {
  if (text == nullptr) text = "";
  if (HasSocket()) {
    // If the new host matches in either stored form, the open connection is kept. A different host
    // closes it before the change.
    if (std::strcmp(text, remote_host_.c_str()) == 0 ||
        std::strcmp(text, RemoteHostCompareText()) == 0) {
      return kOk;
    }
    CloseConnection();
  }
  return TlsClient::SetRemoteHost(text);
}

int TransferClient::SetRemotePort(int32_t port) {
  if (HasSocket()) {
    if (port == remote_port_) return kOk;
    CloseConnection();
  }
  return TlsClient::SetRemotePort(port);
}

int TransferClient::SetAcceptData(bool on) {
  accept_request_ = on;
  // While the handshake runs, the request is only stored; SetAcceptDataIfConnected applies it
  // after connecting.
  if (tls_active_ && !HandshakeComplete()) return kOk;
  return TlsClient::SetAcceptData(on);
}

int TransferClient::SetAcceptDataIfConnected() {
  if (!IsConnected()) return kOk;
  return TlsClient::SetAcceptData(accept_request_);
}

// ---- Blocking operations ----

int TransferClient::ConnectAndWait() {
  if (IsConnected()) return kOk;
  received_.Reset();
  connect_failed_ = false;
  connect_error_code_ = 0;
  connect_error_text_.Reset();
  SetErrorText("");
  set_error_code(0);

  // The restore lambda puts these saved values back on every return path.
  const uint32_t saved_timeout = timeout_ms_;
  const uint64_t saved_deadline = timeout_deadline_;
  if (connection_timeout_ > 0) {
    const uint32_t seconds =
        connection_timeout_ > kMaxConnectionTimeout ? kMaxConnectionTimeout : connection_timeout_;
    // For example, 30 gives 30000 ms, and 5000000 is capped to 2147483000 ms.
    timeout_ms_ = seconds * 1000u;
  }
  if (timeout_ms_ != 0) {
    ArmTimeout();
  } else {
    timeout_deadline_ = 0;
  }
  const auto restore = [&] {
    timeout_ms_ = saved_timeout;
    // An absolute timeout keeps its earlier deadline; otherwise the timer is re-armed from now.
    if (absolute_timeout_) {
      timeout_deadline_ = saved_deadline;
    } else {
      ArmTimeout();
    }
  };

  // Data acceptance is off during the wait, and every exit below turns it back on.
  SetAcceptData(false);
  // A connection started earlier (without waiting) is waited for, not started again.
  int rc = HasSocket() ? kOk : SetConnected(true, 0);
  if (rc != kOk) {
    SetAcceptData(true);
    restore();
    return rc;
  }
  // The handshake reads under the socket layer's switch, whatever the last connection left it
  // at; the request stored above applies once the handshake completes.
  if (tls_active_ && !HandshakeComplete()) TlsClient::SetAcceptData(true);
  for (;;) {
    // When the wait ends early, the connection is dropped but its error text is kept.
    if (WaitOnce() == kWaitEnded) {
      DisconnectKeepingError();
      rc = kErrInterrupted;
      break;
    }
    // A recorded failure is checked before IsConnected, so an error reported by SetErrorCodeText
    // wins.
    if (connect_failed_) {
      SetAcceptData(true);
      SetErrorText(connect_error_text_.c_str());
      rc = connect_error_code_;
      break;
    }
    if (IsConnected()) {
      SetAcceptData(true);
      rc = kOk;
      break;
    }
    if (!HasSocket()) {
      // Closed without a verdict: nothing more will come.
      SetAcceptData(true);
      rc = SetWinsockErrorText(win::WSAENOTCONN);
      break;
    }
  }
  set_error_code(rc);
  restore();
  return rc;
}

int TransferClient::CloseConnection() {
  const int rc = SetConnected(false, 0);
  if (!HasSocket()) return kOk;
  // Inside a read the socket cannot be dropped yet, so it is remembered and OnReadable finishes
  // the close.
  if (reading_) {
    close_after_read_ = socket_;
    return rc;
  }
  AbandonConnection();
  // Returns kOk if abandoning removed the socket, otherwise the result of SetConnected.
  return HasSocket() ? rc : kOk;
}

int TransferClient::OnReadable(int mode) {
  const int rc = TlsClient::OnReadable(mode);
  if (reading_ || close_after_read_ == win::INVALID_SOCKET) return rc;
  // Output the peer no longer reads (a body it answered early) keeps a TLS close from
  // finishing, and a send waiting behind it would wait out the Timeout.
  const bool same = HasSocket() && socket_ == close_after_read_;
  // The socket is abandoned only if it is still the one remembered, so a newer connection is left
  // alone.
  close_after_read_ = win::INVALID_SOCKET;
  if (same) AbandonConnection();
  return rc;
}

int TransferClient::SetConnectedSwitch(bool on) {
  if (!on) return SetConnected(false, 0);
  if (tls_start_mode_ == 2 || tls_start_mode_ == 3) {
    const int rc = EnableTls(false);
    if (rc != kOk) return rc;
  }
  // With no timeout of either kind, the connection is started without waiting for it.
  if (timeout_ms_ == 0 && connection_timeout_ == 0) return SetConnected(true, 0);
  return ConnectAndWait();
}

int TransferClient::Send(const void* bytes, int n) {
  const int rc = SendAll(bytes, n);
  // After a send, input is accepted again unless a one-record receive is in progress.
  if (!one_record_only_) SetAcceptData(true);
  return rc;
}

int TransferClient::SendPieces(const void* bytes, int n, int piece_size, bool chunked) {
  if (piece_size < 1) piece_size = kDefaultPieceSize;
  const char* p = static_cast<const char*>(bytes);
  int sent = 0;
  int rc = kOk;
  while (sent < n) {
    // For example, with n = 40000 and piece_size = 16384 the pieces are 16384, 16384 and 7232.
    const int piece = n - sent < piece_size ? n - sent : piece_size;
    SetPieceBeingSent(p + sent, piece);
    if (chunked) {
      char size_line[16];
      // The chunk size is written in hex (7232 becomes "1c40"), then the data, then CRLF.
      std::snprintf(size_line, sizeof(size_line), "%x", static_cast<unsigned>(piece));
      rc = SendLine(size_line);
      if (rc != kOk) break;
    }
    rc = Send(p + sent, piece);
    if (rc == kOk && chunked) rc = SendCrLf();
    if (rc != kOk) break;
    sent += piece;
    // BodyProgress32 receives the running total of bytes sent; a non-OK result stops the loop.
    rc = BodyProgress32(sent);
    if (rc != kOk) break;
  }
  // Clearing the piece makes TransferText return an empty string again.
  SetPieceBeingSent(nullptr, 0);
  return rc;
}

int TransferClient::ReceiveData(bool one_record_only) {
  clear_interrupt_request();
  waiting_ = true;
  one_record_only_ = one_record_only;
  ArmTimeout();
  SetAcceptData(true);
  int rc = kOk;
  for (;;) {
    // In one-record mode the loop ends when OnDataInEvent clears waiting_. Otherwise it runs until
    // the socket closes or the wait ends.
    if (one_record_only && !waiting_) break;
    if (!HasSocket()) {
      // A socket that closes before its record ends counts as an error only in one-record mode; in
      // other modes a close is the normal end.
      if (one_record_only && waiting_) rc = SetWinsockErrorText(win::WSAENOTCONN);
      break;
    }
    if (WaitOnce() == kWaitEnded) {
      rc = kErrInterrupted;
      break;
    }
  }
  waiting_ = false;
  one_record_only_ = false;
  set_error_code(rc);
  return rc;
}

}  // namespace tw
