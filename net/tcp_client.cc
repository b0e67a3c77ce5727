/*
 * Implements the TCP client layer over SocketComponent: a non-blocking socket whose connect, read,
 * write and close notifications arrive through WindowProc, and the settings that shape that
 * socket. Connect binds, sets options, selects events and starts an asynchronous connect;
 * FD_CONNECT then hands the result to the tunnel, which may negotiate through a firewall before
 * data flows. Received bytes pass through ReadLoop into the incoming_ queue, or go straight
 * through when no delimiter is set, and reach tunnel_.ReceiveStep as records. The reading_ guard
 * and the close_pending_/pending_close_ pair postpone a close until the read loop lets go. SendAll
 * paces sends by MaxTransferRate, routes them through the TLS engine when TLS is active, and waits
 * on the hidden window for FD_WRITE.
 */
#include "net/tcp_client.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "foundation/text_conversion.h"
#include "net/name_resolution.h"
#include "platform/time.h"

namespace tw {
namespace {

// Texts for the refusals and checks below; each is set together with its error code through
// SetErrorCodeText.
constexpr char kTextRemotePortBusy[] =
    "You cannot change the RemotePort at this time. A connection is in progress.";
constexpr char kTextRemoteHostBusy[] =
    "You cannot change the RemoteHost at this time. A connection is in progress.";
constexpr char kTextLocalPortBusy[] =
    "You cannot change the LocalPort at this time. A connection is in progress.";
constexpr char kTextAlreadyConnected[] =
    "Already connected. If you want to reconnect, close the current connection first.";
constexpr char kTextMaxLineLengthBusy[] =
    "You cannot change MaxLineLength at this time. A connection is in progress.";
constexpr char kTextFirewallAddressInvalid[] = "The FirewallHost address is invalid (0.0.0.0).";
constexpr char kTextRemoteAddressInvalid[] = "The RemoteHost address is invalid (0.0.0.0).";
constexpr char kTextFirewallPortInvalid[] = "The FirewallPort is invalid (0).";
constexpr char kTextRemotePortInvalid[] =
    "RemotePort can't be zero. Please specify a valid service port number.";
// The %d takes the Winsock error of a failed recv; ReadLoop passes the finished text to the tunnel
// owner's OnError.
constexpr char kTextRecvErrorFormat[] = "socket error in recv: %d";

// Reset restores this as the client certificate store name.
constexpr char kDefaultClientCertStore[] = "MY";
// ApplyKeepAlive uses this for KeepAliveTime when it is 0 but KeepAliveInterval is set: 7200000 ms
// is two hours. The interval default below fills in the opposite case.
constexpr int32_t kDefaultKeepAliveTime = 7200000;  // ms
constexpr int32_t kDefaultKeepAliveInterval = 1000;  // ms
// A send-rate window older than this starts again.
constexpr int64_t kRateWindowRestartMillis = 60000;
// With a rate limit, one send moves at most this share of a second's budget, so the limit is
// kept by the waits between sends rather than by a single large send.
constexpr int64_t kRatePiecesPerSecond = 20;
// The read size when received bytes are not split into records.
constexpr int kRawReadSize = 65536;

// Milliseconds on the 64-bit tick, so the differences taken by the rate limit and by
// MaxReceiveDataTime do not wrap.
int64_t NowMillis() { return static_cast<int64_t>(win::GetTickCount64()); }

// Only A to Z are lowered; every other byte, including those from 128 up, stays as it is.
char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// "*" stands for any run of characters; both texts are lower case.
bool WildcardMatch(const char* pattern, const char* text) {
  // An exhausted pattern matches only an exhausted text.
  if (*pattern == '\0') return *text == '\0';
  // A star tries every suffix of the text, the empty run first. For example, "*.lan" against
  // "pc.lan" tries "pc.lan" and "c.lan", both of which fail, and then ".lan", which matches.
  if (*pattern == '*') {
    for (const char* t = text;; ++t) {
      if (WildcardMatch(pattern + 1, t)) return true;
      if (*t == '\0') return false;
    }
  }
  // Any other pattern byte must equal the text byte exactly, so a nonempty pattern matches an
  // empty text only when it is all stars.
  return *text != '\0' && *pattern == *text && WildcardMatch(pattern + 1, text + 1);
}

// Returns kOk or the Winsock error from setsockopt, so Connect can chain it with the other option
// setters.
int SetIntOption(win::SOCKET s, int level, int name, int value) {
  if (win::setsockopt(s, level, name, reinterpret_cast<const char*>(&value), sizeof(value)) != 0) {
    return win::WSAGetLastError();
  }
  return kOk;
}

}  // namespace

// tunnel_ is built with this object as its owner, and Reset sets that owner again because the base
// Reset runs in between.
TcpClient::TcpClient() : tunnel_(this) { Reset(); }

// Calls closesocket directly rather than HandleClose, so neither the drain nor the tunnel's
// disconnect step runs during destruction.
TcpClient::~TcpClient() {
  // No events from here on: the classes above are already gone.
  if (HasSocket()) {
    win::closesocket(socket_);
    socket_ = win::INVALID_SOCKET;
  }
  CloseRecordFile();
}

// The socket is closed first, then the base defaults and the hidden window are set up, then this
// layer's fields.
int TcpClient::Reset() {
  if (HasSocket()) {
    win::closesocket(socket_);
    socket_ = win::INVALID_SOCKET;
  }
  // rc starts with the base's result; the allocations below can only overwrite it with
  // kErrOutOfMemory and never clear an earlier failure.
  int rc = SocketComponent::Reset();
  tunnel_.set_owner(this);
  remote_ipv4_ = 0;
  std::memset(&remote_ipv6_, 0, sizeof(remote_ipv6_));
  // The address is zeroed but keeps the family AF_INET6, the form Connect and SetRemoteHost expect
  // it in.
  remote_ipv6_.sin6_family = win::AF_INET6;
  remote_scope_text_.Reset();
  remote_port_ = 0;
  local_port_ = 0;
  pending_close_ = 0;
  last_send_count_ = 0;
  ready_to_send_ = 0;
  connected_ = false;
  connecting_ = false;
  accept_data_ = true;
  reading_ = false;
  // Linger on with LingerTime 0 makes ApplyLinger send an all-zero linger structure, which is the
  // system's default graceful close.
  linger_ = true;
  linger_time_ = 0;
  tcp_keep_alive_ = false;
  keep_alive_time_ = 0;
  keep_alive_interval_ = 0;
  keep_alive_count_ = 0;
  max_receive_data_time_ = 0;
  writable_ = true;
  close_pending_ = false;
  tcp_no_delay_ = false;
  share_local_port_ = false;
  gracefully_shut_down_ssl_ = false;
  tls_input_active_ = false;
  max_transfer_rate_ = 0;
  rate_bytes_ = 0;
  rate_window_start_ = 0;
  last_send_time_ = 0;
  bind_ipv6_address_ = true;
  split_crlf_ = false;
  schannel_state_ = kSchannelIdle;
  incoming_.Reset();
  tls_queue_.Reset();
  pending_input_.Reset();
  record_mask_from_ = 0;
  record_mask_length_ = 0;
  // Both queues get the default capacity: incoming_ takes plain input, and tls_queue_ takes
  // plaintext while TLS is active (see EnableTls).
  if (!incoming_.Allocate(kDefaultLineCapacity) || !tls_queue_.Allocate(kDefaultLineCapacity)) {
    rc = kErrOutOfMemory;
  }
  // The result codes are OR-ed, so the combined value differs from kOk when any of the five
  // default lists fails to store.
  const int lists = tls12_groups_.SetText(kDefaultTls12Groups) |
                    tls13_groups_.SetText(kDefaultTls13Groups) |
                    tls13_key_share_groups_.SetText(kDefaultKeyShareGroups) |
                    tls13_signature_algorithms_.SetText(kDefaultTls13SignatureSchemes) |
                    tls12_signature_algorithms_.SetText(kDefaultTls12SignatureAlgorithms);
  if (lists != kOk) rc = kErrOutOfMemory;
  log_ssl_packets_ = false;
  // The client certificate settings go back to the default store with nothing chosen; the
  // password is wiped with the rest.
  cert_store_.Reset();
  if (cert_store_.store.SetText(kDefaultClientCertStore) != kOk) rc = kErrOutOfMemory;
  return rc;
}

// ---- Notifications ----

intptr_t TcpClient::WindowProc(uint32_t message, uintptr_t wparam, intptr_t lparam) {
  // Only TCP socket messages are handled here; every other message goes to the base class.
  if (message != kTcpSocketMessage) return SocketComponent::WindowProc(message, wparam, lparam);
  // With IgnoreExternalEvents set, notifications dispatched by a message loop other than the
  // component's own are dropped.
  if (ignore_external_events_ && !in_dispatch_) return 0;
  // Handles are never reused: a notification of an earlier socket finds nothing here.
  if (!HasSocket() || wparam != socket_) return 0;
  // The FD_ event is in the low word of lParam and the Winsock error in the high word.
  const unsigned event = win::WSAGETSELECTEVENT(lparam);
  const int error = static_cast<int>(win::WSAGETSELECTERROR(lparam));
  switch (event) {
    case win::FD_READ:
      // A real FD_READ stands in for any self-posted read, so the flag is cleared before the
      // checks that may drop the event.
      self_read_pending_ = false;
      // Data that is not accepted stays in the socket, except during firewall negotiation, which
      // must read the firewall's reply in any case.
      if (!accept_data_ && !tunnel_.negotiating()) return 0;
      if (reading_) return 0;  // the running read loop reads on
      OnReadable(kReadNotified);
      return 0;
    case win::FD_WRITE:
      // FD_WRITE means there is room again after a would-block, and the tunnel's owner is told it
      // may go on sending.
      writable_ = true;
      tunnel_.owner()->OnReadyToSend();
      return 0;
    case win::FD_CONNECT: {
      // s pins the socket, so the code below can tell whether a handler closed or replaced it
      // during ConnectStep.
      const win::SOCKET s = socket_;
      connecting_ = false;
      connected_ = true;
      SetIntOption(s, win::SOL_SOCKET, win::SO_OOBINLINE, 1);
      // On failure the code and the Winsock text are set, the tunnel hears the error, and the
      // socket is closed only if it is still the one that failed.
      if (error != 0) {
        connected_ = false;
        SetWinsockErrorText(error);
        set_error_code(error);
        tunnel_.ConnectStep(error);
        if (socket_ == s) CloseSocket();
        return 0;
      }
      // The record file opens for each connection, before the tunnel's connect step, so the
      // negotiation traffic is recorded too.
      OpenRecordFile();
      tunnel_.ConnectStep(0);
      return 0;
    }
    case win::FD_CLOSE:
      // An FD_CLOSE that arrives during connect is first handled as a read. This lets any bytes
      // the peer sent reach the tunnel, and ReadLoop turns the end of stream into a postponed
      // close.
      if (connecting_) {
        OnReadable(kReadNotified);
        return 0;
      }
      connecting_ = false;
      HandleClose(lparam);
      return 0;
    default:
      return 0;
  }
}

// ---- Connect and close ----

int TcpClient::Connect(bool connect) {
  // Connect(false) is a graceful close through HandleClose, with no error in lParam.
  if (!connect) return HandleClose(0);
  // Only one connection at a time is allowed; the caller must close the current one first.
  if (HasSocket()) return SetErrorCodeText(kErrAlreadyConnected, kTextAlreadyConnected);

  // State kept for each connection is cleared here: any postponed close, and the rate window,
  // which restarts with the first send.
  close_pending_ = false;
  pending_close_ = 0;
  rate_bytes_ = 0;
  rate_window_start_ = 0;
  last_send_time_ = 0;
  // A new connection starts with an empty queue (capacity and delimiter stay).
  if (!incoming_.Allocate(incoming_.Capacity() != 0 ? incoming_.Capacity()
                                                     : kDefaultLineCapacity)) {
    return SetErrorCodeText(kErrOutOfMemory, "Out of memory.");
  }

  pending_input_.Reset();
  // The firewall is skipped when one is set and either auto-detect finds the host in the
  // ProxyOverride list or the host or port matches ProxyExceptionsList.
  const bool bypass =
      tunnel_.firewall_type() != kFirewallNone &&
      ((tunnel_.firewall_auto_detect() && BypassedByProxyOverride()) ||
       (!proxy_exceptions_.empty() && MatchesProxyExceptions(proxy_exceptions_.c_str())));
  if (bypass) {
    tunnel_.Bypass();
    // SetRemoteHost does not resolve while a firewall is set, so the name is resolved now. It is
    // passed as a copy because SetRemoteHost first overwrites remote_host_ with its argument.
    if (remote_ipv4_ == 0 && !ipv6_in_use_) {
      ByteString host;
      host.Assign(remote_host_);
      const int rc = SetRemoteHost(host.c_str());
      if (rc != kOk) return rc;
    }
  }

  // Through a firewall the socket always connects over IPv4 to the firewall's address and port.
  const bool via_firewall = tunnel_.firewall_type() != kFirewallNone;
  const bool ipv6 = !via_firewall && ipv6_in_use_;
  const uint32_t address = via_firewall ? tunnel_.firewall_address() : remote_ipv4_;
  const int32_t port = via_firewall ? tunnel_.firewall_port() : remote_port_;
  if (!ipv6 && address == 0) {
    return SetErrorCodeText(kErrInvalidAddress,
                            via_firewall ? kTextFirewallAddressInvalid : kTextRemoteAddressInvalid);
  }
  if (port == 0) {
    return SetErrorCodeText(kErrInvalidPort,
                            via_firewall ? kTextFirewallPortInvalid : kTextRemotePortInvalid);
  }

  const win::SOCKET s = win::socket(ipv6 ? win::AF_INET6 : win::AF_INET, win::SOCK_STREAM,
                                    win::IPPROTO_TCP);
  if (s == win::INVALID_SOCKET) {
    const int error = win::WSAGetLastError();
    set_error_code(error);
    return SetWinsockErrorText(error);
  }
  socket_ = s;
  writable_ = true;
  // Undoes the socket after any later failure: it closes the socket, clears the handle and
  // connecting_, sets the code, and returns the error with its Winsock text.
  const auto fail = [this, s](int error) {
    win::closesocket(s);
    socket_ = win::INVALID_SOCKET;
    connecting_ = false;
    set_error_code(error);
    return SetWinsockErrorText(error);
  };

  // IPv4 sockets are always bound, to the LocalHost address and LocalPort, where 0 means any. IPv6
  // sockets are bound only when BindIPv6Address is on.
  if (!ipv6) {
    // SO_REUSEADDR must be set before bind to have any effect.
    if (share_local_port_) SetIntOption(s, win::SOL_SOCKET, win::SO_REUSEADDR, 1);
    win::sockaddr_in local{};
    local.sin_family = win::AF_INET;
    local.sin_addr.s_addr = local_ipv4_;
    local.sin_port = win::htons(static_cast<win::u_short>(local_port_));
    if (win::bind(s, reinterpret_cast<const win::sockaddr*>(&local), sizeof(local)) != 0) {
      return fail(win::WSAGetLastError());
    }
  } else if (bind_ipv6_address_) {
    win::sockaddr_in6 local = local_ipv6_;
    local.sin6_family = win::AF_INET6;
    local.sin6_port = win::htons(static_cast<win::u_short>(local_port_));
    if (win::bind(s, reinterpret_cast<const win::sockaddr*>(&local), sizeof(local)) != 0) {
      return fail(win::WSAGetLastError());
    }
  }

  // The options are applied in this order, with socket_ already set so the Apply methods act on
  // the new socket. The first failure stops the chain and undoes the socket.
  int rc = tcp_keep_alive_ ? ApplyKeepAlive() : kOk;
  if (rc == kOk) rc = ApplyLinger();
  if (rc == kOk) rc = ApplyBufferSizes();
  if (rc == kOk) rc = SetIntOption(s, win::SOL_SOCKET, win::SO_OOBINLINE, 1);
  if (rc == kOk && tcp_no_delay_) rc = SetIntOption(s, win::IPPROTO_TCP, win::TCP_NODELAY, 1);
  if (rc != kOk) return fail(rc);

  // SelectEvents makes the socket non-blocking before connect, so connect returns WSAEWOULDBLOCK
  // instead of blocking the owner's thread.
  rc = SelectEvents(s, window_, kTcpSocketMessage, kTcpEventMask);
  if (rc != kOk) return fail(rc);

  // Set before connect, so an FD_CONNECT or FD_CLOSE that arrives early finds the attempt under
  // way.
  connecting_ = true;
  int result;
  if (ipv6) {
    win::sockaddr_in6 target = remote_ipv6_;
    target.sin6_family = win::AF_INET6;
    target.sin6_port = win::htons(static_cast<win::u_short>(port));
    result = win::connect(s, reinterpret_cast<const win::sockaddr*>(&target), sizeof(target));
  } else {
    win::sockaddr_in target{};
    target.sin_family = win::AF_INET;
    target.sin_addr.s_addr = address;
    target.sin_port = win::htons(static_cast<win::u_short>(port));
    result = win::connect(s, reinterpret_cast<const win::sockaddr*>(&target), sizeof(target));
  }
  // Both the immediate success and the would-block return kOk with connecting_ still set; only the
  // FD_CONNECT handler marks the connection as connected.
  if (result == 0) return kOk;
  const int error = win::WSAGetLastError();
  if (error == win::WSAEWOULDBLOCK) return kOk;  // completion arrives as FD_CONNECT
  return fail(error);
}

// Resets the connection state without telling anyone and leaves the input queues alone.
int TcpClient::CloseSocket() {
  if (HasSocket()) {
    win::closesocket(socket_);
    socket_ = win::INVALID_SOCKET;
  }
  connected_ = false;
  connecting_ = false;
  last_send_count_ = 0;
  close_pending_ = false;
  pending_close_ = 0;
  writable_ = true;
  // Bytes still queued stay for a reader that accepts data later (mode 4).
  return kOk;
}

int TcpClient::HandleClose(intptr_t lparam, bool abortive) {
  // Without a socket a close only resets the state.
  if (!HasSocket()) return CloseSocket();
  const win::SOCKET s = socket_;
  // Mask 0 stops further notifications for this socket while it closes.
  SelectEvents(s, window_, kTcpSocketMessage, 0);
  // Inside the read loop the close is postponed together with its lParam, and OnReadable carries
  // it out when the loop returns.
  if (reading_) {
    // Carried out by the read handler once it lets go of the queue.
    pending_close_ = lparam;
    close_pending_ = true;
    return kOk;
  }
  close_pending_ = false;
  // A graceful close first drains: bytes still in the socket or the queue reach the reader, the
  // last piece as a partial record.
  if (accept_data_ && !abortive) OnReadable(kReadDrain);
  if (socket_ != s) return kOk;  // closed meanwhile by a handler
  if (connected_) {
    connected_ = false;
    // The disconnect step gets the error from the high word of lParam, which is 0 for
    // Connect(false) and for postponed closes made here.
    tunnel_.DisconnectStep(static_cast<int>(win::WSAGETSELECTERROR(lparam)));
    CloseRecordFile();
  }
  if (socket_ != s) return kOk;
  int rc = kOk;
  // The result is closesocket's own error. CloseSocket then resets the rest, and since socket_ is
  // already invalid it does not close the socket a second time.
  if (win::closesocket(s) != 0) rc = win::WSAGetLastError();
  socket_ = win::INVALID_SOCKET;
  CloseSocket();
  return rc;
}

// Postpones a graceful close as if FD_CLOSE had arrived with no error. Nothing happens when there
// is no socket or a close is already postponed.
void TcpClient::CloseAtSessionEnd() {
  if (!HasSocket() || close_pending_) return;
  pending_close_ = win::WSAMAKESELECTREPLY(win::FD_CLOSE, 0);
  close_pending_ = true;
  // Outside a read loop, a read of our own carries the close out.
  if (!reading_) PostSelfRead(win::WSAMAKESELECTREPLY(win::FD_READ, 0));
}

// ---- Reading ----

bool TcpClient::MayDeliver(int mode) {
  // Queued-only mode still delivers after the socket is gone. Otherwise delivery stops when there
  // is no socket, when data is not accepted outside negotiation, or when an interrupt was raised.
  if (!HasSocket() && mode != kReadQueuedOnly) return false;
  if (!accept_data_ && !tunnel_.negotiating()) return false;
  return !interrupt_requested_;
}

// Hands over every complete record. With rest, the remaining bytes then go out as one piece that
// does not end a record. Each ReceiveStep may change accept_data_, close the socket or raise an
// interrupt, so the result says whether delivery may go on.
bool TcpClient::DeliverQueued(int mode, bool rest) {
  const uint8_t* bytes = nullptr;
  uint32_t n = 0;
  while (MayDeliver(mode) && incoming_.ReadRecord(&bytes, &n)) {
    tunnel_.ReceiveStep(bytes, static_cast<int>(n), true);
  }
  if (!MayDeliver(mode)) return false;
  if (rest && incoming_.Read(0, &bytes, &n)) {
    tunnel_.ReceiveStep(bytes, static_cast<int>(n), false);
  }
  return MayDeliver(mode);
}

int TcpClient::OnReadable(int mode) {
  // One read loop at a time: a nested notification finds the guard and leaves the bytes to it.
  if (reading_) return kOk;
  reading_ = true;
  // s pins the socket, so the checks below can tell whether a handler replaced or closed it while
  // the loop ran.
  const win::SOCKET s = socket_;
  const int rc = ReadLoop(mode);
  // Nothing more will arrive: the last piece goes out as a partial record.
  if ((mode == kReadDrain && socket_ == s) || (mode == kReadQueuedOnly && !HasSocket())) {
    DeliverQueued(mode, true);
  }
  reading_ = false;
  // A close that arrived while the loop held the queue is carried out now, whatever the mode;
  // draining is itself part of a close, which goes on after it.
  if (mode != kReadDrain && close_pending_ && HasSocket() && socket_ == s) {
    const intptr_t lparam = pending_close_;
    close_pending_ = false;
    pending_close_ = 0;
    HandleClose(lparam);
  }
  return rc;
}

int TcpClient::ReadLoop(int mode) {
  // start is taken only when MaxReceiveDataTime is 1 or more; 0 switches off the time-slice check
  // at the end of the loop.
  const int64_t start = max_receive_data_time_ >= 1 ? NowMillis() : 0;
  last_recv_error_ = 0;
  for (;;) {
    if (!MayDeliver(mode)) return kOk;
    // Complete records already queued go out before anything more is read, which frees room in the
    // queue.
    if (!DeliverQueued(mode, false)) return kOk;
    // Bytes the tunnel handed back come before anything more from the socket.
    const bool from_pending = !pending_input_.empty();
    if (!from_pending) {
      // With nothing pending, the loop stops in queued-only mode, on a postponed close outside
      // draining (the close runs after the loop), or once the socket is gone.
      if (mode == kReadQueuedOnly) return kOk;
      if (close_pending_ && mode != kReadDrain) return kOk;
      if (!HasSocket()) return kOk;
    }

    // Without a record delimiter every arrival is a whole record: read large pieces and hand them
    // over without queueing them.
    uint32_t eol_length = 0;
    incoming_.GetEol(&eol_length);
    // For example, with no delimiter, CRLF mode off and an empty queue, each recv fills up to
    // 65536 bytes of raw_buffer_ and is handed over whole as one record. If the buffer cannot
    // grow, the queue is used instead.
    const bool raw = eol_length == 0 && !incoming_.CrlfLineMode() && incoming_.Count() == 0;
    uint8_t* at = nullptr;
    uint32_t room = 0;
    bool direct = false;
    if (raw && (raw_buffer_.length() >= kRawReadSize || raw_buffer_.Resize(kRawReadSize) == kOk)) {
      at = raw_buffer_.bytes();
      room = kRawReadSize;
      direct = true;
    } else {
      // Otherwise the read goes into the free space of the queue.
      incoming_.GetWriteSpace(incoming_.Capacity() - incoming_.Count(), &at, &room);
    }
    // For example, with a capacity of 2048 and a 3000-byte line that has no delimiter yet, the
    // first 2048 bytes go out as a piece that does not end a record, which makes room again.
    if (room == 0 || at == nullptr) {
      // A record longer than the queue: what is there goes out as a piece.
      const uint8_t* bytes = nullptr;
      uint32_t n = 0;
      if (!incoming_.Read(0, &bytes, &n)) {
        // No room and nothing queued: the queue has no storage.
        return SetErrorCodeText(kErrOutOfMemory, "Out of memory.");
      }
      tunnel_.ReceiveStep(bytes, static_cast<int>(n), false);
      continue;
    }
    int got = 0;
    // Pending bytes are copied in up to the room available, and the rest stay for the next pass.
    if (from_pending) {
      got = pending_input_.length() < static_cast<int>(room) ? pending_input_.length()
                                                              : static_cast<int>(room);
      std::memcpy(at, pending_input_.data(), static_cast<size_t>(got));
      pending_input_.EraseFront(got);
    } else {
      got = win::recv(socket_, reinterpret_cast<char*>(at), static_cast<int>(room), 0);
    }
    if (got > 0) {
      const bool negotiating = tunnel_.negotiating();
      // Bytes read from the socket are recorded unless TLS is active and past negotiation. Pending
      // bytes came from an earlier recv and are not recorded again.
      if (!from_pending && (!tls_active_ || negotiating)) RecordTraffic(false, at, got);
      if (negotiating) {
        // The negotiation reads raw pieces: they are not records, and the tunnel takes exactly
        // its reply's bytes, handing the rest back through QueueReceived.
        if (direct) {
          tunnel_.ReceiveStep(at, got, false);
        } else {
          // The bytes are committed and read back at once, so the tunnel gets this arrival as one
          // raw piece instead of split into records.
          incoming_.CommitWrite(static_cast<uint32_t>(got));
          const uint8_t* bytes = nullptr;
          uint32_t n = 0;
          if (incoming_.Read(static_cast<uint32_t>(got), &bytes, &n)) {
            tunnel_.ReceiveStep(bytes, static_cast<int>(n), false);
          }
        }
      } else if (direct) {
        tunnel_.ReceiveStep(at, got, true);
      } else {
        // Otherwise the bytes stay in the queue, and the next pass's DeliverQueued hands out
        // whatever records are now complete.
        incoming_.CommitWrite(static_cast<uint32_t>(got));
      }
    } else if (got == 0) {
      // The peer closed: everything queued goes out, the last piece as a partial record.
      DeliverQueued(mode, true);
      // Outside draining, the peer's end becomes a postponed FD_CLOSE with no error, which
      // OnReadable carries out once the loop returns.
      if (mode != kReadDrain && HasSocket() && !close_pending_) {
        pending_close_ = win::WSAMAKESELECTREPLY(win::FD_CLOSE, 0);
        close_pending_ = true;
      }
      return kOk;
    } else {
      const int error = win::WSAGetLastError();
      last_recv_error_ = error;
      // A would-block ends the pass quietly. Not-a-socket, abort and reset end it as well, and are
      // left in last_recv_error_ rather than reported here.
      if (error == win::WSAEWOULDBLOCK || error == win::WSAENOTSOCK ||
          error == win::WSAECONNABORTED || error == win::WSAECONNRESET) {
        return kOk;
      }
      char text[64];
      std::snprintf(text, sizeof(text), kTextRecvErrorFormat, error);
      // Any other error goes to the tunnel owner's OnError with the formatted text and is also
      // returned.
      tunnel_.owner()->OnError(error, text);
      return error;
    }

    // For example, with MaxReceiveDataTime 50, a loop that has run more than 50 ms posts a read to
    // itself and returns.
    if (start != 0 && NowMillis() - start > max_receive_data_time_) {
      // The rest is read on the next notification, so other work gets its turn.
      PostSelfRead(win::WSAMAKESELECTREPLY(win::FD_READ, 0));
      return kOk;
    }
  }
}

// The delimiter is set on the queue currently being read: tls_queue_ while TLS input is active,
// else incoming_. A null bytes sets length 0, which with CRLF mode off lets ReadLoop hand over raw
// pieces.
int TcpClient::SetTlsLineDelimiter(const void* bytes, int n) {
  // Any earlier error text is cleared before the delimiter is set.
  SetErrorTextCode(0, "");
  ByteQueue& queue = tls_input_active_ && tls_active_ ? tls_queue_ : incoming_;
  queue.SetCrlfLineMode(false);
  split_crlf_ = false;
  if (!queue.SetEol(bytes, bytes != nullptr ? static_cast<uint16_t>(n) : 0)) {
    return SetErrorCodeText(kErrOutOfMemory, "Out of memory.");
  }
  // A self-posted read splits whatever is already queued by the new delimiter.
  if (connected_ && HasSocket()) PostSelfRead(win::WSAMAKESELECTREPLY(win::FD_READ, 0));
  return kOk;
}

// CRLF line mode goes on the same queue that SetTlsLineDelimiter chooses, and setting a delimiter
// switches the mode off again.
void TcpClient::SetSplitCrlf(bool on) {
  split_crlf_ = on;
  ByteQueue& queue = tls_input_active_ && tls_active_ ? tls_queue_ : incoming_;
  queue.SetCrlfLineMode(on);
}

int TcpClient::SetAcceptData(bool on) {
  const bool was = accept_data_;
  accept_data_ = on;
  // Without window messages, data that is not wanted must not keep waking the select wait.
  if (connected_ && HasSocket()) SetReadNotification(on);
  // Switching from off to on posts a read and returns at once, so the waiting data is read on the
  // next dispatch rather than inside this call.
  if (on && !was && connected_ && HasSocket()) {
    PostSelfRead(win::WSAMAKESELECTREPLY(win::FD_READ, 0));
    return kOk;
  }
  // When data was already accepted, a read now picks up anything left in the socket.
  if (on && connected_ && HasSocket() && !reading_) {
    OnReadable(kReadResumed);
  } else if (on && !HasSocket() && (incoming_.Count() != 0 || !pending_input_.empty()) &&
             !reading_) {
    // The connection closed while data was not accepted: what it left is still delivered.
    OnReadable(kReadQueuedOnly);
  }
  return kOk;
}

// ---- Sending ----

int TcpClient::SendRaw(const void* bytes, int n, int flags, bool for_negotiation, int* sent) {
  // Sends once, and *sent gets the bytes the socket took. While the tunnel negotiates, only its
  // own requests (for_negotiation) may go out; every other send gets WSAENOTCONN with its text.
  if (sent != nullptr) *sent = 0;
  const bool up = HasSocket() && connected_ && (for_negotiation || !tunnel_.negotiating());
  if (!up) {
    set_error_code(win::WSAENOTCONN);
    SetWinsockErrorText(win::WSAENOTCONN);
    return win::WSAENOTCONN;
  }
  // Zero or negative lengths send nothing and succeed.
  if (n <= 0) return kOk;
  const int got = win::send(socket_, static_cast<const char*>(bytes), n, flags);
  if (got >= 0) {
    // The time-out is re-armed after any send that did not fail, even one that moved 0 bytes.
    RearmTimeoutAfterTraffic();
    last_send_count_ = got;
    if (sent != nullptr) *sent = got;
    // TLS records are not recorded: the TLS layer records the plaintext.
    if (got > 0 && (!tls_active_ || tunnel_.negotiating())) {
      // A negotiation request with a mask set is recorded with the masked bytes hidden.
      if (for_negotiation && record_mask_length_ > 0) {
        RecordMasked(bytes, got);
      } else {
        RecordTraffic(true, bytes, got);
      }
    }
    // For example, with n 1000 and got 600, the 600 bytes are recorded and counted, ready_to_send_
    // is cleared, and WSAEWOULDBLOCK tells the caller to send the rest later.
    if (got < n) {
      ready_to_send_ = 0;
      // In select mode FD_WRITE has to go back into the mask, or the select wait would never
      // report room again.
      if (!use_windows_messages_) RearmWriteNotification();
      return win::WSAEWOULDBLOCK;
    }
    return kOk;
  }
  const int error = win::WSAGetLastError();
  last_send_count_ = 0;
  // On errors select mode also re-arms FD_WRITE, while only a would-block clears ready_to_send_.
  if (!use_windows_messages_) RearmWriteNotification();
  if (error == win::WSAEWOULDBLOCK) ready_to_send_ = 0;
  return error;
}

int TcpClient::SendFirewallRequest(const void* bytes, int n) {
  return SendRaw(bytes, n, 0, true);
}

// Records a request with the bytes from record_mask_from_ onward, up to record_mask_length_ of
// them, replaced by '*'. For example, from 10 and length 8 on a 30-byte request hides bytes 10 to
// 17. The copy is wiped afterwards.
void TcpClient::RecordMasked(const void* bytes, int n) {
  ByteString copy;
  if (copy.Set(bytes, n) != kOk) return;  // recording is best effort; the secret stays out
  // A negative start counts as 0.
  const int from = record_mask_from_ < 0 ? 0 : record_mask_from_;
  for (int i = from; i < n && i < from + record_mask_length_; ++i) copy.data()[i] = '*';
  RecordTraffic(true, copy.data(), n);
  WipeBytes(copy.data(), static_cast<size_t>(n));
}

// Bytes handed back by the tunnel are appended to pending_input_, which ReadLoop reads before
// reading the socket again.
int TcpClient::QueueReceived(const void* bytes, int n) {
  if (n <= 0) return kOk;
  if (pending_input_.Append(bytes, n) != kOk) {
    return SetErrorCodeText(kErrOutOfMemory, "Out of memory.");
  }
  return kOk;
}

// On failure the provider's status text, when it has one, becomes the error text.
int TcpClient::SetAuthCredentials(const char* package, const char* user, const char* password) {
  const int rc = auth_provider_.SetCredentials(package, user, password);
  if (rc != kOk) {
    set_error_code(rc);
    if (auth_provider_.StatusText()[0] != '\0') SetErrorText(auth_provider_.StatusText());
  }
  return rc;
}

int TcpClient::BuildAuthToken(ByteString* token, const char* package, const char* target,
                              const char* challenge) {
  // The security context of the TLS layer, converted by TlsContextOf, goes with the request to the
  // provider.
  const win::CtxtHandle tls = AuthTokenProvider::TlsContextOf(GetSecurityContext());
  const int rc = auth_provider_.BuildAuthToken(this, token, package, target, challenge, &tls);
  if (rc != kOk) set_error_code(rc);
  return rc;
}

int TcpClient::SendBytes(const void* bytes, int n, int* sent) {
  // A send that took part is tried again at once: only a send that finds no room brings FD_WRITE
  // back, and the TLS layer waits for that event to send the rest.
  const char* p = static_cast<const char*>(bytes);
  int taken = 0;
  int rc = kOk;
  // For example, with 5000 bytes, a send that takes 3000 is followed at once by one for the
  // remaining 2000. A would-block that moved nothing, or any other result, ends the loop, and
  // *sent reports 3000.
  do {
    int moved = 0;
    // for_negotiation is true, so the send is allowed while the tunnel still negotiates.
    rc = SendRaw(p + taken, n - taken, 0, true, &moved);
    taken += moved;
    if (rc != win::WSAEWOULDBLOCK || moved <= 0) break;
  } while (taken < n);
  if (sent != nullptr) *sent = taken;
  return rc;
}

int TcpClient::WaitForRateLimit(int64_t* budget) {
  *budget = -1;
  if (max_transfer_rate_ <= 0) return kOk;
  int64_t now = NowMillis();
  // A pause of more than a minute since the last send starts a new window, so earlier traffic no
  // longer slows new sends.
  if (now - last_send_time_ > kRateWindowRestartMillis) {
    rate_window_start_ = now;
    rate_bytes_ = 0;
  }
  for (;;) {
    now = NowMillis();
    const int64_t elapsed = now - rate_window_start_;
    // Within the limit once bytes * 1000 / elapsed <= rate, i.e. elapsed >= bytes * 1000 / rate.
    const int64_t due = (rate_bytes_ * 1000 + max_transfer_rate_ - 1) / max_transfer_rate_;
    if (elapsed >= due) break;
    int64_t wait = due - elapsed;
    if (wait > select_wait_millis_ && select_wait_millis_ > 0) wait = select_wait_millis_;
    // A wait step that ends makes the send fail as interrupted.
    if (WaitStep(static_cast<int>(wait), window_) == kWaitEnded) return kErrInterrupted;
  }
  // For example, a rate of 10000 gives pieces of 500 bytes; a rate below 20 still allows 1 byte.
  const int64_t piece = max_transfer_rate_ / kRatePiecesPerSecond;
  *budget = piece > 0 ? piece : 1;
  return kOk;
}

int TcpClient::SendAll(const void* bytes, int n) {
  // Only this request's own interrupt is dropped, and the time-out is armed once for the whole
  // call.
  clear_interrupt_request();
  if (bytes == nullptr || n <= 0) return kOk;
  ArmTimeout();
  const char* p = static_cast<const char*>(bytes);
  int remaining = n;
  for (;;) {
    int64_t budget = -1;
    int rc = WaitForRateLimit(&budget);
    if (rc != kOk) return kErrInterrupted;
    int piece = remaining;
    if (budget >= 0 && budget < piece) piece = static_cast<int>(budget);
    if (tls_active_ && !IsConnected()) {
      // The session ended meanwhile (an answer closed it): nothing more goes out, quietly.
      set_error_code(win::WSAENOTCONN);
      return SetWinsockErrorText(win::WSAENOTCONN);
    }
    int moved = 0;
    // TLS sends go through the engine and plain sends go straight to the socket; in both cases
    // moved counts the bytes taken.
    rc = tls_active_ ? TlsSend(p, piece, &moved) : SendRaw(p, piece, 0, false, &moved);
    if (moved > 0) {
      rate_bytes_ += moved;
      last_send_time_ = NowMillis();
    }
    // kOk means the whole piece went out, so the piece is counted as sent in full.
    if (rc == kOk) {
      moved = piece;
      p += moved;
      remaining -= moved;
      if (remaining <= 0) return kOk;
      continue;
    }
    if (rc != win::WSAEWOULDBLOCK) {
      set_error_code(rc);
      // Socket errors get their own text; the TLS layer has set the text of its codes.
      return rc >= win::WSAEINTR ? SetWinsockErrorText(rc) : DefaultErrorText(rc);
    }
    p += moved;
    remaining -= moved;
    if (remaining <= 0) return kOk;
    // Part was taken: the rest may fit at once, and a send that finds no room arms FD_WRITE.
    if (moved > 0) continue;
    // Nothing was taken, so one wait step lets FD_WRITE or the time-out arrive.
    if (WaitOnce() == kWaitEnded) return kErrInterrupted;
  }
}

bool TcpClient::IsConnected() {
  // Without TLS the tunnel decides whether the connection counts as connected. With TLS it is the
  // internal engine's established flag, or on the SChannel path a complete SChannel state.
  if (!tls_active_) return tunnel_.IsConnected();
  if (use_internal_security_api_ != 0) return tls_engine_.established();
  return schannel_state_ == kSchannelComplete;
}

// ---- TLS engine hooks ----

int TcpClient::InitTlsDefaults(bool is_client) { return tls_engine_.Init(this, is_client); }

// This and the hooks next to it forward to tls_engine_ unchanged.
int TcpClient::StartTls() { return tls_engine_.Start(); }

int TcpClient::OnPeerClosedDuringTls(int code) { return tls_engine_.PeerClosed(code); }

int TcpClient::TlsReceive(const void* bytes, int n) { return tls_engine_.Receive(bytes, n); }

int TcpClient::TlsSend(const void* bytes, int n, int* sent) {
  return tls_engine_.SendAppData(bytes, n, sent);
}

int TcpClient::TlsFlush() { return tls_engine_.FlushPending(); }

int TcpClient::OnIncomingData(const void* bytes, int n, bool end_of_record) {
  return OnDataIn(bytes, n, false);
}

// The end of the handshake is treated as room to send, through OnReadyToSend.
int TcpClient::OnHandshakeEnded(const char* failure) { return OnReadyToSend(); }

// Sets the text and the code together and returns the code, so each refusal fits in one return
// statement.
int TcpClient::SetErrorCodeText(int code, const char* text) {
  SetErrorTextCode(code, text);
  return code;
}

// The settings are marked as copied even when CopyFrom fails, and CopyFrom's code is returned.
int TcpClient::CopyTlsSettings(const TcpClient& other) {
  const int rc = tls_engine_.CopyFrom(other.tls_engine_);
  tls_engine_.set_settings_copied(true);
  return rc;
}

// Moves input handling between incoming_ (plain input) and tls_queue_ (plaintext). The delimiter,
// CRLF mode and capacity go to the target queue, and the source is reallocated at the default
// capacity with CRLF mode off.
int TcpClient::EnableTls(bool on) {
  if (tls_active_ == on) return kOk;
  ByteQueue& from = on ? incoming_ : tls_queue_;
  ByteQueue& to = on ? tls_queue_ : incoming_;
  uint32_t eol_length = 0;
  const char* eol = from.GetEol(&eol_length);
  ByteString delimiter;
  // The delimiter is copied because the source queue is reallocated below.
  if (delimiter.Set(eol, static_cast<int>(eol_length)) != kOk) return kErrOutOfMemory;
  const bool line_mode = from.CrlfLineMode();
  const uint32_t capacity = from.Capacity() != 0 ? from.Capacity() : kDefaultLineCapacity;
  // Plaintext not yet delivered when TLS ends is plain input now.
  ByteString held;
  // Only switching TLS off carries unread bytes across; when switching on, held stays empty and
  // nothing is written.
  if (!on && held.Set(from.Unread(), static_cast<int>(from.Count())) != kOk) return kErrOutOfMemory;
  if (!to.Allocate(capacity)) return kErrOutOfMemory;
  to.Write(held.data(), static_cast<uint32_t>(held.length()));
  if (line_mode) {
    to.SetCrlfLineMode(true);
  } else {
    to.SetCrlfLineMode(false);
    if (!to.SetEol(delimiter.data(), eol_length)) return kErrOutOfMemory;
  }
  from.SetCrlfLineMode(false);
  if (!from.Allocate(kDefaultLineCapacity)) return kErrOutOfMemory;
  tls_active_ = on;
  if (on) {
    tls_input_active_ = true;
  } else {
    // When TLS goes off, the SChannel state returns to idle, and tls_input_active_ is dropped only
    // once the connection is closed.
    schannel_state_ = kSchannelIdle;
    if (!connected_) tls_input_active_ = false;
  }
  return kOk;
}

// ---- Addresses ----

int TcpClient::SetRemoteHost(const char* text) {
  // The text is stored first, even when the busy check below refuses the change.
  if (remote_host_.SetText(text != nullptr ? text : "") != kOk) {
    return SetErrorCodeText(kErrOutOfMemory, "Out of memory.");
  }
  // Through a firewall the name is kept unresolved.
  if (tunnel_.firewall_type() != kFirewallNone) return kOk;  // the firewall resolves it
  if (HasSocket()) return SetErrorCodeText(kErrRemoteHostBusy, kTextRemoteHostBusy);

  remote_ipv4_ = 0;
  std::memset(&remote_ipv6_, 0, sizeof(remote_ipv6_));
  remote_ipv6_.sin6_family = win::AF_INET6;
  remote_scope_text_.Reset();
  if (remote_host_.empty()) return kOk;
  const char* name = remote_host_.c_str();

  int rc = 0;
  // IPv6 is tried in mode 2 or when IPv6 is already in use; a failed lookup is the result unless
  // the mode is 2.
  if (ipv6_mode_ == 2 || ipv6_in_use_) {
    rc = ResolveIPv6(name, &remote_ipv6_, 0, win::SOCK_STREAM);
    if (rc == 0) {
      ipv6_in_use_ = true;
      const char* percent = std::strchr(name, '%');
      // For example, "fe80::1%3" keeps "3" as the scope text.
      if (percent != nullptr) remote_scope_text_.SetText(percent + 1);
      return kOk;
    }
    if (ipv6_mode_ != 2) {
      set_error_code(rc);
      return SetWinsockErrorText(rc);
    }
    // Mode 2: the name has no IPv6 address, so IPv4 it is.
    ipv6_in_use_ = false;
    std::memset(&remote_ipv6_, 0, sizeof(remote_ipv6_));
    remote_ipv6_.sin6_family = win::AF_INET6;
  }
  const win::u_long numeric = win::inet_addr(name);
  if (numeric != win::INADDR_NONE) {
    remote_ipv4_ = numeric;
    return kOk;
  }
  rc = use_getaddrinfo_ ? ResolveIPv4(name, &remote_ipv4_, 0, win::SOCK_STREAM)
                        : LegacyResolve(name, &remote_ipv4_);
  // WSANOTINITIALISED leaves the address at 0 and still succeeds; Connect later refuses that
  // address as 0.0.0.0.
  if (rc == win::WSANOTINITIALISED) {
    remote_ipv4_ = 0;
    return kOk;
  }
  if (rc != 0) {
    remote_ipv4_ = 0;
    set_error_code(rc);
    return SetWinsockErrorText(rc);
  }
  return kOk;
}

int TcpClient::SetRemotePort(int32_t port) {
  // The port cannot change while a socket is open.
  if (HasSocket()) return SetErrorCodeText(kErrRemotePortBusy, kTextRemotePortBusy);
  remote_port_ = port;
  return kOk;
}

int TcpClient::SetLocalPort(int32_t port) {
  if (HasSocket()) return SetErrorCodeText(kErrLocalPortBusy, kTextLocalPortBusy);
  local_port_ = port;
  return kOk;
}

int32_t TcpClient::GetLocalPort() {
  // With a socket, this is the port actually bound, which matters when LocalPort is 0. Without a
  // socket, or when getsockname fails, it is the stored setting.
  if (!HasSocket()) return local_port_;
  win::sockaddr_storage name{};
  int length = sizeof(name);
  if (win::getsockname(socket_, reinterpret_cast<win::sockaddr*>(&name), &length) != 0) {
    return local_port_;
  }
  if (name.ss_family == win::AF_INET6) {
    return win::ntohs(reinterpret_cast<const win::sockaddr_in6*>(&name)->sin6_port);
  }
  return win::ntohs(reinterpret_cast<const win::sockaddr_in*>(&name)->sin_port);
}

// Through a firewall this is the name as given; otherwise it is the resolved address as text, or
// "" when unresolved. It shares address_text_ with RemoteAddressText, so each call overwrites the
// other's result.
const char* TcpClient::RemoteHostCompareText() {
  if (tunnel_.firewall_type() != kFirewallNone) return remote_host_.c_str();
  address_text_[0] = '\0';
  if (ipv6_in_use_) {
    Ipv6Text(remote_ipv6_, address_text_, sizeof(address_text_));
  } else if (remote_ipv4_ != 0) {
    Ipv4Text(remote_ipv4_, address_text_, sizeof(address_text_));
  }
  return address_text_;
}

// Gives the address the socket connects to: the firewall's IPv4 when one is set, else the remote
// IPv6 or IPv4 address, and "" for 0.
const char* TcpClient::RemoteAddressText() {
  address_text_[0] = '\0';
  if (ipv6_in_use_ && tunnel_.firewall_type() == kFirewallNone) {
    Ipv6Text(remote_ipv6_, address_text_, sizeof(address_text_));
  } else {
    const uint32_t address =
        tunnel_.firewall_type() != kFirewallNone ? tunnel_.firewall_address() : remote_ipv4_;
    if (address != 0) Ipv4Text(address, address_text_, sizeof(address_text_));
  }
  return address_text_;
}

bool TcpClient::BypassedByProxyOverride() {
  ByteString list;
  // A failed read or an empty ProxyOverride list means the firewall is not bypassed.
  if (ReadInternetSettingsText("ProxyOverride", kProxyOverrideValueSize, &list) != kOk) {
    return false;
  }
  if (list.empty()) return false;
  // "<local>" stands for every plain name (no dot; an IPv6 address is no name).
  const bool plain_name = remote_host_.FindChar('.', 0) < 0 && remote_host_.FindChar(':', 0) < 0 &&
                          !remote_host_.empty();
  if (plain_name) {
    ByteString lowered;
    if (lowered.Assign(list) == kOk) {
      lowered.ToLower();
      if (lowered.Find("<local>", 0) >= 0) return true;
    }
  }
  return MatchesProxyExceptions(list.c_str());
}

// Each entry is lowered and compared with the lowered host exactly, with the port as decimal text,
// or as a "*" pattern. For example, "*.lan" matches host "pc.lan", and "8080" matches port 8080.
bool TcpClient::MatchesProxyExceptions(const char* list) {
  ByteString host;
  if (host.Assign(remote_host_) != kOk) return false;
  host.ToLower();
  char port_text[16];
  std::snprintf(port_text, sizeof(port_text), "%d", static_cast<int>(remote_port_));

  return ForEachListEntry(list, [&](ListEntry e) {
    ByteString entry;
    if (entry.Set(e.text, e.length) != kOk) return false;
    for (int i = 0; i < entry.length(); ++i) entry.data()[i] = LowerAscii(entry.data()[i]);
    return std::strcmp(entry.c_str(), host.c_str()) == 0 || std::strcmp(entry.c_str(), port_text) == 0 ||
           WildcardMatch(entry.c_str(), host.c_str());
  });
}

// ---- Socket options ----

int TcpClient::ApplyKeepAlive() {
  // Without a socket the setting is only stored, and Connect applies it.
  if (!HasSocket()) return kOk;
  // On failure the setting is read back from the socket, so the field shows what is actually in
  // force.
  if (SetIntOption(socket_, win::SOL_SOCKET, win::SO_KEEPALIVE, tcp_keep_alive_ ? 1 : 0) != 0) {
    const int error = win::WSAGetLastError();
    int value = 0;
    int length = sizeof(value);
    if (win::getsockopt(socket_, win::SOL_SOCKET, win::SO_KEEPALIVE,
                        reinterpret_cast<char*>(&value), &length) == 0) {
      tcp_keep_alive_ = value != 0;
    }
    return error;
  }
  // For example, time 0 with interval 500 sends keepalivetime 7200000 and interval 500 ms;
  // switching keep-alive off sends no timing values.
  if (tcp_keep_alive_ && (keep_alive_time_ != 0 || keep_alive_interval_ != 0)) {
    win::tcp_keepalive values{};
    values.onoff = 1;
    values.keepalivetime =
        static_cast<win::u_long>(keep_alive_time_ != 0 ? keep_alive_time_ : kDefaultKeepAliveTime);
    values.keepaliveinterval = static_cast<win::u_long>(
        keep_alive_interval_ != 0 ? keep_alive_interval_ : kDefaultKeepAliveInterval);
    win::DWORD returned = 0;
    if (win::WSAIoctl(socket_, win::SIO_KEEPALIVE_VALS, &values, sizeof(values), nullptr, 0,
                      &returned, nullptr, nullptr) != 0) {
      return win::WSAGetLastError();
    }
  }
  return kOk;
}

// There are three cases. Linger off gives an abortive close (on, 0 s). Linger on with a LingerTime
// of t makes closesocket wait up to t seconds. Linger on with 0 gives the all-zero default.
int TcpClient::ApplyLinger() {
  if (!HasSocket()) return kOk;
  win::linger value{};
  if (!linger_) {
    value.l_onoff = 1;  // an abortive close
    value.l_linger = 0;
  } else if (linger_time_ != 0) {
    value.l_onoff = 1;
    value.l_linger = linger_time_;
  }
  if (win::setsockopt(socket_, win::SOL_SOCKET, win::SO_LINGER,
                      reinterpret_cast<const char*>(&value), sizeof(value)) != 0) {
    return win::WSAGetLastError();
  }
  return kOk;
}

int TcpClient::SetLinger(bool on) {
  linger_ = on;
  return ApplyLinger();
}

int TcpClient::SetLingerTime(int seconds) {
  linger_time_ = static_cast<uint16_t>(seconds);
  return ApplyLinger();
}

int TcpClient::SetKeepAlive(bool on) {
  tcp_keep_alive_ = on;
  return ApplyKeepAlive();
}

int TcpClient::SetKeepAliveTime(int32_t millis) {
  keep_alive_time_ = millis;
  // A positive time, interval or count, or the switch already on, turns keep-alive on, so setting
  // a value of 0 never turns it off by itself.
  tcp_keep_alive_ = keep_alive_time_ >= 1 || keep_alive_interval_ >= 1 || tcp_keep_alive_ ||
                    keep_alive_count_ >= 1;
  return ApplyKeepAlive();
}

int TcpClient::SetKeepAliveInterval(int32_t millis) {
  keep_alive_interval_ = millis;
  tcp_keep_alive_ = keep_alive_time_ >= 1 || keep_alive_interval_ >= 1 || tcp_keep_alive_ ||
                    keep_alive_count_ >= 1;
  return ApplyKeepAlive();
}

int TcpClient::SetTcpNoDelay(bool on) {
  tcp_no_delay_ = on;
  if (!HasSocket()) return kOk;
  return SetIntOption(socket_, win::IPPROTO_TCP, win::TCP_NODELAY, on ? 1 : 0);
}

void TcpClient::SendWithoutDelay(bool on) {
  // A temporary Nagle switch; it is skipped while TcpNoDelay is on, so it cannot undo that
  // setting.
  if (tcp_no_delay_ || !HasSocket()) return;
  SetIntOption(socket_, win::IPPROTO_TCP, win::TCP_NODELAY, on ? 1 : 0);
}

int TcpClient::SetShareLocalPort(bool on) {
  share_local_port_ = on;
  // On an open socket only switching on is applied; off takes effect with the next socket, which
  // Connect leaves without SO_REUSEADDR.
  if (!HasSocket() || !on) return kOk;
  return SetIntOption(socket_, win::SOL_SOCKET, win::SO_REUSEADDR, 1);
}

int TcpClient::SetMaxLineLength(int n) {
  if (HasSocket()) return SetErrorCodeText(kErrMaxLineLengthBusy, kTextMaxLineLengthBusy);
  // For example, 0 or -5 becomes 1, and values above kMaxLineCapacity are capped.
  uint32_t capacity = n < 1 ? 1 : static_cast<uint32_t>(n);
  if (capacity > kMaxLineCapacity) capacity = kMaxLineCapacity;
  if (!incoming_.Allocate(capacity)) return SetErrorCodeText(kErrOutOfMemory, "Out of memory.");
  return kOk;
}

int TcpClient::GetInBufferCapacity() { return static_cast<int>(incoming_.Capacity()); }

// ---- Settings ----

int TcpClient::Config(ConfigRequest& request, const char** answer) {
  // Reads answer from the fields; writes go through the same setters as the properties, and any
  // unmatched name falls through to SocketComponent::Config.
  const bool read = request.is_read();
  const char* value = request.value().c_str();

  int switch_rc = kOk;
  // ConfigSwitches handles the two boolean switches and reports whether the name matched, with its
  // result in switch_rc.
  if (ConfigSwitches(request, answer, {
      {"GracefullyShutDownSSL", &gracefully_shut_down_ssl_},
      {"BindIPv6Address", &bind_ipv6_address_},
  }, &switch_rc)) {
    return switch_rc;
  }

  struct TlsList {
    const char* name;
    ByteString* field;
  };
  const TlsList lists[] = {
      {"TLS13SignatureAlgorithms", &tls13_signature_algorithms_},
      {"TLS12SignatureAlgorithms", &tls12_signature_algorithms_},
      {"TLS13KeyShareGroups", &tls13_key_share_groups_},
      {"TLS13SupportedGroups", &tls13_groups_},
      {"TLS12SupportedGroups", &tls12_groups_},
  };
  // A written list is parsed before its text is stored, so a value that fails to parse leaves the
  // field unchanged.
  for (const TlsList& list : lists) {
    if (!request.NameIs(list.name)) continue;
    if (read) return SetConfigAnswer(list.field->c_str(), answer);
    TlsIdList ids;
    ByteString error;
    int rc = kOk;
    if (list.field == &tls13_signature_algorithms_) {
      rc = ParseSignatureSchemes(value, &ids);
    } else if (list.field == &tls12_signature_algorithms_) {
      rc = ParseTls12SignatureAlgorithms(value, &ids, &error);
    } else {
      // The second argument is true for the two TLS 1.3 group lists.
      rc = ParseSupportedGroups(value, list.field != &tls12_groups_, &ids);
    }
    if (rc != kOk) {
      if (!error.empty()) SetErrorText(error.c_str());
      return rc;
    }
    return list.field->SetText(value);
  }

  if (request.NameIs("ShareLocalPort")) {
    if (read) return SetConfigAnswerBool(share_local_port_, answer);
    return SetShareLocalPort(request.ValueAsBool());
  }
  if (request.NameIs("MaxTransferRate")) {
    if (read) return SetConfigAnswerInt64(max_transfer_rate_, answer);
    // In bytes per second, as WaitForRateLimit uses it; 0 or less means no limit.
    max_transfer_rate_ = request.ValueAsInt64();
    return kOk;
  }
  if (request.NameIs("SplitCRLF")) {
    if (read) return SetConfigAnswerBool(split_crlf_, answer);
    SetSplitCrlf(request.ValueAsBool());
    return kOk;
  }
  if (request.NameIs("MaxLineLength")) {
    if (read) return SetConfigAnswerSigned(GetInBufferCapacity(), answer);
    return SetMaxLineLength(request.ValueAsInt());
  }
  if (request.NameIs("SocketHandle")) {
    // Reading gives -1 without a socket; writes are accepted and ignored.
    if (read) {
      return SetConfigAnswerInt64(
          HasSocket() ? static_cast<int64_t>(socket_) : static_cast<int64_t>(-1), answer);
    }
    return kOk;
  }
  if (request.NameIs("LocalHost")) {
    if (read) return SetConfigAnswer(GetLocalAddress(), answer);
    return SetLocalHost(value);
  }
  if (request.NameIs("LocalPort")) {
    if (read) return SetConfigAnswerSigned(GetLocalPort(), answer);
    return SetLocalPort(request.ValueAsInt());
  }
  if (request.NameIs("FirewallAutoDetect")) {
    if (read) return SetConfigAnswerBool(tunnel_.firewall_auto_detect(), answer);
    return tunnel_.SetFirewallAutoDetect(request.ValueAsBool());
  }
  if (request.NameIs("FirewallHost")) {
    if (read) return SetConfigAnswer(tunnel_.FirewallHostText(), answer);
    // A failed firewall host sets both the code and the Winsock text.
    const int rc = tunnel_.SetFirewallHost(value);
    if (rc != kOk) {
      set_error_code(rc);
      SetWinsockErrorText(rc);
    }
    return rc;
  }
  if (request.NameIs("FirewallPort")) {
    if (read) return SetConfigAnswerSigned(tunnel_.firewall_port(), answer);
    tunnel_.SetFirewallPort(request.ValueAsInt());
    return kOk;
  }
  if (request.NameIs("FirewallType")) {
    if (read) return SetConfigAnswerSigned(tunnel_.firewall_type(), answer);
    tunnel_.SetFirewallType(request.ValueAsInt());
    return kOk;
  }
  if (request.NameIs("FirewallUser")) {
    if (read) return SetConfigAnswer(tunnel_.firewall_user().c_str(), answer);
    return tunnel_.SetFirewallUser(value);
  }
  if (request.NameIs("FirewallPassword")) {
    if (read) return SetConfigAnswer(tunnel_.firewall_password().c_str(), answer);
    return tunnel_.SetFirewallPassword(value);
  }
  if (request.NameIs("FirewallData")) {
    // Reading always answers "", and writes are ignored.
    if (read) *answer = "";
    return kOk;
  }
  if (request.NameIs("InBufferSize")) {
    if (read) return SetConfigAnswerUInt(in_buffer_size(), answer);
    return SetInBufferSize(static_cast<uint32_t>(request.ValueAsInt()));
  }
  if (request.NameIs("OutBufferSize")) {
    if (read) return SetConfigAnswerUInt(out_buffer_size(), answer);
    return SetOutBufferSize(static_cast<uint32_t>(request.ValueAsInt()));
  }
  if (request.NameIs("TcpNoDelay")) {
    if (read) return SetConfigAnswerBool(tcp_no_delay_, answer);
    return SetTcpNoDelay(request.ValueAsBool());
  }
  if (request.NameIs("TCPKeepAlive")) {
    if (read) return SetConfigAnswerSigned(tcp_keep_alive_ ? 1 : 0, answer);
    return SetKeepAlive(request.ValueAsBool());
  }
  if (request.NameIs("KeepAliveTime")) {
    if (read) return SetConfigAnswerSigned(keep_alive_time_, answer);
    return SetKeepAliveTime(request.ValueAsInt());
  }
  if (request.NameIs("KeepAliveInterval")) {
    if (read) return SetConfigAnswerSigned(keep_alive_interval_, answer);
    return SetKeepAliveInterval(request.ValueAsInt());
  }
  if (request.NameIs("MaxReceiveDataTime")) {
    if (read) return SetConfigAnswerSigned(max_receive_data_time_, answer);
    // In milliseconds; each read loop yields after this long by posting a read to itself.
    max_receive_data_time_ = request.ValueAsInt();
    return kOk;
  }
  if (request.NameIs("LingerTime")) {
    if (read) return SetConfigAnswerSigned(linger_time_, answer);
    return SetLingerTime(request.ValueAsInt());
  }
  if (request.NameIs("Linger")) {
    if (read) return SetConfigAnswerSigned(linger_ ? 1 : 0, answer);
    return SetLinger(request.ValueAsBool());
  }
  if (request.NameIs("ProxyExceptionsList")) {
    if (read) return SetConfigAnswer(proxy_exceptions_.c_str(), answer);
    return proxy_exceptions_.SetText(value);
  }
  if (request.NameIs("LogSSLPackets")) {
    if (read) return SetConfigAnswerSigned(log_ssl_packets_ ? 1 : 0, answer);
    log_ssl_packets_ = request.ValueAsBool();
    return kOk;
  }
  if (request.NameIs("CACerts") || request.NameIs("SSLCACerts")) {
    if (read) return SetConfigAnswer(ca_certs_.c_str(), answer);
    return ca_certs_.SetText(value);
  }
  return SocketComponent::Config(request, answer);
}

}  // namespace tw
