/*
 * Tests a TLS-capable TCP client against loopback peers, checking connecting, receiving, sending,
 * firewall and proxy settings, TLS refusals and configuration. A ScriptedPeer accepts one
 * connection on a background thread and runs a script on it. Meanwhile the test thread steps the
 * client's wait loop through PumpUntil and then checks what the client's Recorder captured. Most
 * tests connect first, then set a go flag so the peer sends only once the connection is up, and
 * pump until a Disconnected event. Parameterised suites repeat the checks in window-message and
 * select modes, over three peer endings, and against openssl and python TLS peers built on the
 * test PKI.
 */
#include "net/tcp_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "net/tls_client.h"
#include "net/winsock_errors.h"
#include "platform/heap.h"
#include "platform/winsock.h"
#include "tests/net/event_recorder.h"
#include "tests/peers/openssl_server_peer.h"
#include "tests/peers/test_pki.h"
#include "tests/peers/tls_script_peer.h"
#include "tests/support/case_name.h"
#include "tests/support/test_support.h"

namespace {

using tw::TlsClient;
using Clock = std::chrono::steady_clock;

// Uses steady_clock, which is monotonic, so changes to the wall clock cannot stretch or cut short
// the caps built on this.
double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// ---- A scripted peer on 127.0.0.1: accepts one connection and runs its script on it ----

class ScriptedPeer {
 public:
  using Script = std::function<void(win::SOCKET)>;

  // WSAStartup here is paired with WSACleanup in the destructor. If no connection arrives within
  // 10 s, or accept fails, the thread ends without running the script. After the script returns,
  // the accepted socket is closed; the close is graceful unless the script set an abortive linger.
  explicit ScriptedPeer(Script script, bool ipv6 = false, int receive_buffer = 0) {  // > 0: the listener's SO_RCVBUF
    win::WSADATA data;
    win::WSAStartup(win::MAKEWORD(2, 2), &data);
    if (ipv6) {
      listener_ = win::socket(win::AF_INET6, win::SOCK_STREAM, win::IPPROTO_TCP);
      // Zero-initialised, so the port is 0: the system picks a free port, which getsockname then
      // reads back into port_.
      win::sockaddr_in6 a{};
      a.sin6_family = win::AF_INET6;
      a.sin6_addr.s6_addr[15] = 1;  // ::1
      win::bind(listener_, reinterpret_cast<const win::sockaddr*>(&a), sizeof(a));
      int len = sizeof(a);
      win::getsockname(listener_, reinterpret_cast<win::sockaddr*>(&a), &len);
      port_ = win::ntohs(a.sin6_port);
    } else {
      listener_ = win::socket(win::AF_INET, win::SOCK_STREAM, win::IPPROTO_TCP);
      win::sockaddr_in a{};
      a.sin_family = win::AF_INET;
      a.sin_addr.s_addr = win::htonl(win::INADDR_LOOPBACK);
      win::bind(listener_, reinterpret_cast<const win::sockaddr*>(&a), sizeof(a));
      int len = sizeof(a);
      win::getsockname(listener_, reinterpret_cast<win::sockaddr*>(&a), &len);
      port_ = win::ntohs(a.sin_port);
    }
    // Set on the listener before listen, so that the accepted connection starts with the small
    // receive buffer and offers only a small window.
    if (receive_buffer > 0) win::setsockopt(listener_, win::SOL_SOCKET, win::SO_RCVBUF, reinterpret_cast<const char*>(&receive_buffer), sizeof receive_buffer);
    win::listen(listener_, 4);
    // The thread holds `this` and a copy of the script, but the script's own by-reference captures
    // must stay alive until the thread is joined.
    thread_ = std::thread([this, script] {
      win::fd_set readable;
      readable.Add(listener_);
      const win::timeval wait{10, 0};
      // On Windows the first select argument is ignored, so 0 is passed. A result below 1 means a
      // time-out or an error.
      if (win::select(0, &readable, nullptr, nullptr, &wait) < 1) return;
      win::SOCKET s = win::accept(listener_, nullptr, nullptr);
      if (s == win::INVALID_SOCKET) return;
      script(s);
      win::closesocket(s);
    });
  }
  // Tests declare a peer after the locals its script captures, so the peer is destroyed first, and
  // this join keeps those references alive until the script has ended.
  ~ScriptedPeer() {
    if (thread_.joinable()) thread_.join();
    win::closesocket(listener_);
    win::WSACleanup();
  }
  int port() const { return port_; }
  // Lets a test wait for the script to finish before it reads what the script wrote, such as the
  // bytes received. It does nothing once the thread has been joined.
  void Join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  win::SOCKET listener_ = win::INVALID_SOCKET;
  int port_ = 0;
  std::thread thread_;
};

// Loops because send may take fewer bytes than asked. It stops silently on an error or a zero
// result, so callers cannot tell that a send was cut short.
void SendEverything(win::SOCKET s, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    const int n = win::send(s, bytes.data() + sent, static_cast<int>(bytes.size() - sent), 0);
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

// Reads until the peer closes; the bytes in *out.
void ReadToEnd(win::SOCKET s, std::string* out) {
  // Ends on an orderly close (0) and on an error (negative) alike, so a reset also ends the read
  // without reporting it.
  char buffer[65536];
  for (;;) {
    const int n = win::recv(s, buffer, sizeof(buffer), 0);
    if (n <= 0) return;
    out->append(buffer, static_cast<size_t>(n));
  }
}

// Linger on with a zero time-out makes the later closesocket in ScriptedPeer send a reset rather
// than a FIN.
void AbortiveClose(win::SOCKET s) {
  win::linger l{1, 0};
  win::setsockopt(s, win::SOL_SOCKET, win::SO_LINGER, reinterpret_cast<const char*>(&l),
                  sizeof(l));
}

// Deterministic, non-repeating-looking bytes, so that dropped, duplicated or reordered chunks fail
// the comparison. For example, byte 251 is (1757 + 1) % 256 = 222.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251) % 256);
  return s;
}

// ---- A client with an event recorder ----

using nettest::Event;
using nettest::Recorder;

// The sink is cleared in the destructor body because `recorder` is destroyed before the TlsClient
// base destructor runs. Without this, the base could report into a dead recorder.
class Client : public TlsClient {
 public:
  Client() { set_event_sink(&recorder); }
  ~Client() override { set_event_sink(nullptr); }
  Recorder recorder;
};

// Wait steps until done() or the wall-clock cap; false on the cap.
bool PumpUntil(Client& c, const std::function<bool()>& done, double seconds = 10) {
  const auto start = Clock::now();
  while (!done()) {
    if (SecondsSince(start) > seconds) return false;
    c.WaitOnce();
  }
  return true;
}

// Waits (10 s at most) until the peer has shut its side and `bytes` bytes wait unread in the
// client's socket; on loopback the FIN is queued by the shutdown call that sent it.
bool WaitUntilQueued(Client& c, const std::atomic<bool>& shut, unsigned long bytes) {
  // Polls FIONREAD on the client's own socket handle every millisecond, so nothing is consumed.
  // Bytes are counted only after the peer's shutdown call has returned.
  const auto start = Clock::now();
  for (;;) {
    win::u_long queued = 0;
    if (shut && win::ioctlsocket(c.socket_handle(), win::FIONREAD, &queued) == 0 && queued >= bytes) {
      return true;
    }
    if (SecondsSince(start) > 10) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// A null output pointer makes ConfigText treat the text as a "Name=value" assignment; the tests
// expect 0 for success.
int ConfigSet(Client& c, const std::string& setting) { return c.ConfigText(setting.c_str(), nullptr); }

// Passing an output pointer reads the setting instead. If the call leaves `answer` untouched, the
// result is empty.
std::string ConfigGet(Client& c, const char* name) {
  const char* answer = "";
  c.ConfigText(name, &answer);
  return answer;
}

// The ASSERTs here only leave this helper. Callers continue afterwards, with any failure still
// recorded by gtest. Connect(true) only starts the connection; the Connected event, with code 0 on
// success, comes from pumping.
void ConnectTo(Client& c, int port) {
  ASSERT_EQ(c.SetRemoteHost("127.0.0.1"), 0);
  ASSERT_EQ(c.SetRemotePort(port), 0);
  ASSERT_EQ(c.Connect(true), 0) << c.error_text().c_str();
  ASSERT_TRUE(PumpUntil(c, [&] { return c.recorder.Count(tw::kEventConnected) > 0; }));
  ASSERT_EQ(c.recorder.First(tw::kEventConnected)->code, 0);
}

// The parameter chooses window-message delivery (true) or select-based waiting (false); the suite
// names at 182 follow it.
class TcpModes : public ::testing::TestWithParam<bool> {
 protected:
  void Configure(Client& c) {
    ASSERT_EQ(ConfigSet(c, GetParam() ? "UseWindowsMessages=true" : "UseWindowsMessages=false"),
              0);
  }
};

INSTANTIATE_TEST_SUITE_P(Messages, TcpModes, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Window" : "Select"; });

// ---- Connecting ----

TEST_P(TcpModes, ClosedPortIsRefused) {
  Client c;
  Configure(c);
  // A refused connect is reported as a Connected event that carries the Winsock code, together
  // with a status text. No Disconnected event follows, because no connection was ever open.
  const int port = testsupport::ClosedPort();
  ASSERT_EQ(c.SetRemoteHost("127.0.0.1"), 0);
  ASSERT_EQ(c.SetRemotePort(port), 0);
  ASSERT_EQ(c.Connect(true), 0);
  ASSERT_TRUE(PumpUntil(c, [&] { return c.recorder.Count(tw::kEventConnected) > 0; }));
  const Event* connected = c.recorder.First(tw::kEventConnected);
  EXPECT_EQ(connected->code, 10061);
  EXPECT_EQ(connected->description, "[10061] Connection refused");
  const Event* status = c.recorder.First(tw::kEventConnectionStatus);
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->text, "Remote host connection failed.");
  EXPECT_FALSE(c.HasSocket());
  EXPECT_EQ(c.recorder.Count(tw::kEventDisconnected), 0);
}

TEST(TcpClient, ConnectsOverIpv6) {
  // The peer listens on ::1 and sends a short text, then closes. Pumping until Disconnected
  // therefore collects all of it.
  ScriptedPeer peer([](win::SOCKET s) { SendEverything(s, "over six"); }, true);
  Client c;
  ASSERT_EQ(ConfigSet(c, "UseIPv6=true"), 0);
  ASSERT_EQ(c.SetRemoteHost("::1"), 0) << c.error_text().c_str();
  ASSERT_EQ(c.SetRemotePort(peer.port()), 0);
  EXPECT_EQ(std::string(c.RemoteAddressText()), "::1");
  ASSERT_EQ(c.Connect(true), 0) << c.error_text().c_str();
  ASSERT_TRUE(PumpUntil(c, [&] { return c.recorder.Count(tw::kEventDisconnected) > 0; }));
  EXPECT_EQ(c.recorder.First(tw::kEventConnected)->code, 0);
  EXPECT_EQ(c.recorder.Data(), "over six");
}

TEST(TcpClient, Ipv6WhenAvailableFallsBackToIpv4) {
  Client c;
  ASSERT_EQ(ConfigSet(c, "UseIPv6=2"), 0);
  ASSERT_EQ(c.SetRemoteHost("::1"), 0);
  EXPECT_TRUE(c.ipv6_in_use());
  ASSERT_EQ(c.SetRemoteHost("127.0.0.1"), 0);
  EXPECT_FALSE(c.ipv6_in_use());
  EXPECT_EQ(std::string(c.RemoteAddressText()), "127.0.0.1");
}

TEST(TcpClient, UnknownHostGivesTheResolverText) {
  // Both resolver paths must give a code in 11001..11004, with the text built as "[code] " plus
  // WinsockErrorText, and must leave the IPv4 address at 0.
  for (const bool getaddrinfo : {true, false}) {
    Client c;
    ASSERT_EQ(ConfigSet(c, getaddrinfo ? "UseGetAddrInfo=true" : "UseGetAddrInfo=false"), 0);
    const int rc = c.SetRemoteHost("no-such-host.invalid");
    ASSERT_GE(rc, 11001);
    ASSERT_LE(rc, 11004);
    const std::string expected =
        "[" + std::to_string(rc) + "] " + std::string(tw::WinsockErrorText(rc));
    EXPECT_EQ(std::string(c.error_text().c_str()), expected);
    EXPECT_EQ(c.remote_ipv4(), 0u);
    // An unresolved host is refused before any socket is made.
    ASSERT_EQ(c.SetRemotePort(80), 0);
    EXPECT_EQ(c.Connect(true), tw::kErrInvalidAddress);
    EXPECT_STREQ(c.error_text().c_str(), "The RemoteHost address is invalid (0.0.0.0).");
    EXPECT_FALSE(c.HasSocket());
  }
}

TEST(TcpClient, ConnectChecksItsTarget) {
  // The checks run in order: remote port, then firewall host, then firewall port. FirewallPort=0
  // is set explicitly because choosing FirewallType=1 fills in a default port (see 681).
  Client c;
  ASSERT_EQ(c.SetRemoteHost("127.0.0.1"), 0);
  EXPECT_EQ(c.Connect(true), tw::kErrInvalidPort);
  EXPECT_STREQ(c.error_text().c_str(),
               "RemotePort can't be zero. Please specify a valid service port number.");
  ASSERT_EQ(ConfigSet(c, "FirewallType=1"), 0);
  ASSERT_EQ(ConfigSet(c, "FirewallPort=0"), 0);
  EXPECT_EQ(c.Connect(true), tw::kErrInvalidAddress);
  EXPECT_STREQ(c.error_text().c_str(), "The FirewallHost address is invalid (0.0.0.0).");
  ASSERT_EQ(ConfigSet(c, "FirewallHost=127.0.0.1"), 0);
  EXPECT_EQ(c.Connect(true), tw::kErrInvalidPort);
  EXPECT_STREQ(c.error_text().c_str(), "The FirewallPort is invalid (0).");
}

TEST(TcpClient, SecondConnectWhileOpenIsRefused) {
  // The peer reads until the client closes, which keeps the first connection open while the
  // refusals below are tried.
  ScriptedPeer peer([](win::SOCKET s) {
    std::string ignored;
    ReadToEnd(s, &ignored);
  });
  Client c;
  ConnectTo(c, peer.port());
  EXPECT_EQ(c.Connect(true), tw::kErrAlreadyConnected);
  EXPECT_STREQ(c.error_text().c_str(),
               "Already connected. If you want to reconnect, close the current connection first.");
  // Settings that shape an open connection return busy codes instead of changing it.
  // Connect(false) then closes the socket.
  EXPECT_EQ(c.SetRemotePort(81), tw::kErrRemotePortBusy);
  EXPECT_EQ(c.SetLocalPort(81), tw::kErrLocalPortBusy);
  EXPECT_EQ(c.SetMaxLineLength(10), tw::kErrMaxLineLengthBusy);
  EXPECT_EQ(c.Connect(false), 0);
  EXPECT_FALSE(c.HasSocket());
}

// ---- Receiving ----

enum class Ending { kFin, kRst, kFinThenRst };

// Pairs a peer ending with a delivery mode; PeerEnding runs all six combinations.
struct EndingCase {
  Ending ending;
  bool window_messages;
};

class PeerEnding : public ::testing::TestWithParam<EndingCase> {};

std::string EndingName(const ::testing::TestParamInfo<EndingCase>& info) {
  // Indexed by the enum's value, so the order of kNames must follow Ending's declaration.
  static const char* const kNames[] = {"Fin", "Rst", "FinThenRst"};
  return std::string(kNames[static_cast<int>(info.param.ending)]) +
         (info.param.window_messages ? "Window" : "Select");
}

INSTANTIATE_TEST_SUITE_P(
    Endings, PeerEnding,
    ::testing::Values(EndingCase{Ending::kFin, true}, EndingCase{Ending::kFin, false},
                      EndingCase{Ending::kRst, true}, EndingCase{Ending::kRst, false},
                      EndingCase{Ending::kFinThenRst, true}, EndingCase{Ending::kFinThenRst, false}),
    EndingName);

TEST_P(PeerEnding, EveryByteArrivesBeforeTheDisconnect) {
  // 10 KiB is sent so the data fills more than one read.
  const std::string payload = Pattern(10 * 1024);
  const Ending ending = GetParam().ending;
  std::atomic<bool> go{false};
  ScriptedPeer peer([&](win::SOCKET s) {
    while (!go) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    SendEverything(s, payload);
    // kRst skips the shutdown, so only a reset ends that case. kFinThenRst sends a FIN first and
    // then resets.
    if (ending != Ending::kRst) win::shutdown(s, win::SD_SEND);
    if (ending != Ending::kFin) {
      // Let the bytes reach the client's side before the reset overtakes nothing.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      AbortiveClose(s);
    }
  });
  Client c;
  ASSERT_EQ(ConfigSet(c, GetParam().window_messages ? "UseWindowsMessages=true"
                                                    : "UseWindowsMessages=false"),
            0);
  ConnectTo(c, peer.port());
  // Set only after Connected, so no data can arrive before the connection event.
  go = true;
  ASSERT_TRUE(PumpUntil(c, [&] { return c.recorder.Count(tw::kEventDisconnected) > 0; }));
  // Joined so that the peer's reset has already happened before the checks below.
  peer.Join();
  EXPECT_EQ(c.recorder.Count(tw::kEventDisconnected), 1);
  // Nothing after the disconnect, and all of it before.
  EXPECT_EQ(c.recorder.events.back().slot, tw::kEventDisconnected);
  EXPECT_TRUE(c.recorder.Data() == payload);
  EXPECT_FALSE(c.HasSocket());
  EXPECT_EQ(c.recorder.Count(tw::kEventError), 0);
}

TEST_P(TcpModes, LinesSplitAtEveryByteArriveWhole) {
  const std::string script = "alpha\r\nbeta\r\n\r\ngamma delta\r\nepsilon";
  std::atomic<bool> go{false};
  // Nagle is turned off and one byte is sent every 2 ms, so lines and their CRLFs are split across
  // many reads.
  ScriptedPeer peer([&](win::SOCKET s) {
    const int on = 1;
    win::setsockopt(s, win::IPPROTO_TCP, win::TCP_NODELAY, reinterpret_cast<const char*>(&on),
                    sizeof(on));
    while (!go) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    for (char b : script) {
      win::send(s, &b, 1, 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  Client c;
  Configure(c);
  ASSERT_EQ(c.SetEol("\r\n", 2), 0);
  ConnectTo(c, peer.port());
  go = true;
  ASSERT_TRUE(PumpUntil(c, [&] { return c.recorder.Count(tw::kEventDisconnected) > 0; }));
  std::vector<std::pair<std::string, int>> records;
  for (const Event& e : c.recorder.events) {
    if (e.slot == tw::kEventDataIn) records.emplace_back(e.data, e.end_of_record);
  }
  // The empty line between beta and gamma still counts as a record with end_of_record 1. "epsilon"
  // has no line end and comes at the close with end_of_record 0.
  const std::vector<std::pair<std::string, int>> expected = {
      {"alpha", 1}, {"beta", 1}, {"", 1}, {"gamma delta", 1}, {"epsilon", 0}};
  EXPECT_EQ(records, expected);
}

TEST(TcpClient, SplitCrlfModeCutsAtAnyLineEnd) {
  // With SplitCRLF any CR, LF, CRLF or LF CR ends a line. Five lines are expected with no empty
  // ones, so "\n\r" after four counts as one break.
  const std::string script = "one\rtwo\nthree\r\nfour\n\rfive\r";
  std::atomic<bool> go{false};
  ScriptedPeer peer([&](win::SOCKET s) {
    while (!go) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // In two halves, the second starting between a CR and its LF.
    const size_t cut = script.find("\r\n") + 1;
    SendEverything(s, script.substr(0, cut));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    SendEverything(s, script.substr(cut));
  });
  Client c;
  ASSERT_EQ(ConfigSet(c, "SplitCRLF=true"), 0);
  ConnectTo(c, peer.port());
  go = true;
  ASSERT_TRUE(PumpUntil(c, [&] { return c.recorder.Count(tw::kEventDisconnected) > 0; }));
  std::vector<std::string> lines;
  for (const Event& e : c.recorder.events) {
    // Only records ended by a line end are kept; an unterminated tail is left out.
    if (e.slot == tw::kEventDataIn && e.end_of_record == 1) lines.push_back(e.data);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "two", "three", "four", "five"}));
}

TEST(TcpClient, ALineLongerThanTheQueueArrivesInPieces) {
  const std::string line(70000, 'x');
  std::atomic<bool> go{false};
  ScriptedPeer peer([&](win::SOCKET s) {
    while (!go) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    SendEverything(s, line + "\nshort\n");
  });
  Client c;
  // The setting is capped: 100000 reads back as 65536.
  ASSERT_EQ(ConfigSet(c, "MaxLineLength=100000"), 0);
  EXPECT_EQ(ConfigGet(c, "MaxLineLength"), "65536");
  ASSERT_EQ(c.SetEol("\n", 1), 0);
  ConnectTo(c, peer.port());
  go = true;
  ASSERT_TRUE(PumpUntil(c, [&] { return c.recorder.Count(tw::kEventDisconnected) > 0; }));
  std::vector<std::pair<size_t, int>> pieces;
  for (const Event& e : c.recorder.events) {
    if (e.slot == tw::kEventDataIn) pieces.emplace_back(e.data.size(), e.end_of_record);
  }
  // The 70000-byte line is cut at the 65536 cap and delivered with end 0. Its rest, 70000 - 65536
  // = 4464 bytes, follows with end 1 at the LF, and then "short" (5 bytes) with end 1.
  const std::vector<std::pair<size_t, int>> expected = {{65536, 0}, {70000 - 65536, 1}, {5, 1}};
  EXPECT_EQ(pieces, expected);
}

// A close noticed while DataIn handlers pump messages is carried out once delivery ends, in the
// notified mode and when accepting data resumes alike.
class DeferredClose : public ::testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(Modes, DeferredClose, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Resumed" : "Notified"; });

TEST_P(DeferredClose, IsCarriedOutAfterTheData) {
  const bool resumed = GetParam();
  const std::string payload = Pattern(10 * 1024);
  std::atomic<bool> go{false}, shut{false};
  // After its FIN the peer reads until the client closes, so the client's own close is what ends
  // the script.
  ScriptedPeer peer([&](win::SOCKET s) {
    while (!go) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    SendEverything(s, payload);
    win::shutdown(s, win::SD_SEND);
    shut = true;
    std::string ignored;
    ReadToEnd(s, &ignored);
  });
  Client c;
  ConnectTo(c, peer.port());
  bool disconnected_during_data = false;
  c.recorder.on_event = [&](const Event& e) {
    if (e.slot != tw::kEventDataIn) return;
    // Set if a DataIn event arrives after a Disconnected event has already been recorded.
    if (c.recorder.Count(tw::kEventDisconnected) > 0) disconnected_during_data = true;
    // The handler runs a message loop of its own for a while.
    for (int i = 0; i < 5; ++i) c.WaitOnce();
  };
  go = true;
  if (resumed) {
    // In the resumed mode the data and the FIN pile up unread first, so that all of it is waiting
    // at the moment accepting is switched back on.
    ASSERT_EQ(c.SetAcceptData(false), 0);
    // The data and the FIN arrive while nothing is accepted.
    ASSERT_TRUE(WaitUntilQueued(c, shut, payload.size()));
    ASSERT_EQ(c.SetAcceptData(true), 0);
  }
  // A 5 s cap instead of the default 10 s.
  ASSERT_TRUE(PumpUntil(c, [&] { return c.recorder.Count(tw::kEventDisconnected) > 0; }, 5));
  EXPECT_FALSE(disconnected_during_data);
  EXPECT_TRUE(c.recorder.Data() == payload);
  EXPECT_EQ(c.recorder.Count(tw::kEventDisconnected), 1);
  EXPECT_FALSE(c.HasSocket());
}

TEST(TcpClient, ResumedReadingCarriesOutTheCloseAtOnce) {
  // Accepting data is never switched off here; because nothing pumps, the payload and the FIN
  // simply wait in the socket.
  const std::string payload = Pattern(3000);
  std::atomic<bool> go{false}, shut{false};
  ScriptedPeer peer([&](win::SOCKET s) {
    while (!go) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    SendEverything(s, payload);
    win::shutdown(s, win::SD_SEND);
    shut = true;
    std::string ignored;
    ReadToEnd(s, &ignored);
  });
  Client c;
  ConnectTo(c, peer.port());
  // Reading resumes from the caller (no wait step) with the data and the FIN already there.
  go = true;
  ASSERT_TRUE(WaitUntilQueued(c, shut, payload.size()));
  c.recorder.on_event = [&](const Event& e) {
    if (e.slot == tw::kEventDataIn) c.WaitOnce();
  };
  // No pumping follows: the data, the Disconnected event and the release of the socket must all
  // happen inside this call.
  ASSERT_EQ(c.SetAcceptData(true), 0);
  EXPECT_TRUE(c.recorder.Data() == payload);
  EXPECT_EQ(c.recorder.Count(tw::kEventDisconnected), 1);
  EXPECT_FALSE(c.HasSocket());
}

// ---- Sending ----

TEST_P(TcpModes, SendAllWithoutTimeoutSendsEveryByte) {
  // 24 MiB is far more than the socket buffers hold, and the peer starts reading only after 300
  // ms, so the client's sends are cut short and must be resumed.
  const std::string payload = Pattern(24 * 1024 * 1024);
  std::string received;
  ScriptedPeer peer([&](win::SOCKET s) {
    // Late and slow at first, so the client's sends are cut short.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ReadToEnd(s, &received);
  });
  Client c;
  Configure(c);
  ConnectTo(c, peer.port());
  // The timeout argument is 0, matching the "without timeout" in the test name.
  c.SetTimeout(0, true);
  ASSERT_EQ(c.SendAll(payload.data(), static_cast<int>(payload.size())), 0)
      << c.error_text().c_str();
  // Closing lets the peer's ReadToEnd finish. It is joined before `received` is read, because the
  // peer thread writes it.
  ASSERT_EQ(c.Connect(false), 0);
  peer.Join();
  EXPECT_EQ(received.size(), payload.size());
  EXPECT_TRUE(received == payload);
}

TEST_P(TcpModes, MaxTransferRateThrottlesTheSend) {
  // 300,000 bytes at 100,000 per second take about 3 s; the bounds of 2 to 6 s leave room for
  // scheduling.
  const std::string payload = Pattern(300 * 1000);
  std::string received;
  ScriptedPeer peer([&](win::SOCKET s) { ReadToEnd(s, &received); });
  Client c;
  Configure(c);
  ASSERT_EQ(ConfigSet(c, "MaxTransferRate=100000"), 0);
  EXPECT_EQ(ConfigGet(c, "MaxTransferRate"), "100000");
  ConnectTo(c, peer.port());
  c.SetTimeout(30, true);
  const auto start = Clock::now();
  ASSERT_EQ(c.SendAll(payload.data(), static_cast<int>(payload.size())), 0);
  const double seconds = SecondsSince(start);
  EXPECT_GT(seconds, 2.0);
  EXPECT_LT(seconds, 6.0);
  ASSERT_EQ(c.Connect(false), 0);
  peer.Join();
  EXPECT_TRUE(received == payload);
}

TEST(TcpClient, SendWithoutConnectionIsNotConnected) {
  Client c;
  // 10057 is Winsock's "not connected" code, returned when there is no socket at all.
  EXPECT_EQ(c.SendAll("x", 1), 10057);
  EXPECT_STREQ(c.error_text().c_str(), "[10057] Socket is not connected");
}

TEST(TcpClient, LingerOffResetsTheConnection) {
  // Stays 0 if the peer's recv sees an orderly close, so 10054 (connection reset) proves the
  // client reset the connection.
  int peer_error = 0;
  ScriptedPeer peer([&](win::SOCKET s) {
    char b;
    if (win::recv(s, &b, 1, 0) < 0) peer_error = win::WSAGetLastError();
  });
  Client c;
  // Linger=false reads back as "0".
  ASSERT_EQ(ConfigSet(c, "Linger=false"), 0);
  EXPECT_EQ(ConfigGet(c, "Linger"), "0");
  ConnectTo(c, peer.port());
  ASSERT_EQ(c.Connect(false), 0);
  peer.Join();
  EXPECT_EQ(peer_error, 10054);
}

// ---- Firewall and proxy exceptions ----

TEST(TcpClient, ProxyExceptionBypassesTheFirewall) {
  // The exception list is split on ';' with spaces trimmed, and "127.0.0.*" matches the remote
  // host, so the client connects directly and never uses the firewall. FirewallType reads back as
  // 0 afterwards.
  ScriptedPeer peer([](win::SOCKET s) { SendEverything(s, "direct"); });
  Client c;
  ASSERT_EQ(ConfigSet(c, "FirewallType=1"), 0);
  ASSERT_EQ(ConfigSet(c, "FirewallHost=127.0.0.1"), 0);
  ASSERT_EQ(ConfigSet(c, "ProxyExceptionsList= other.example ; 127.0.0.* "), 0);
  ASSERT_EQ(c.SetRemoteHost("127.0.0.1"), 0);
  ASSERT_EQ(c.SetRemotePort(peer.port()), 0);
  ASSERT_EQ(c.Connect(true), 0) << c.error_text().c_str();
  ASSERT_TRUE(PumpUntil(c, [&] { return c.recorder.Count(tw::kEventDisconnected) > 0; }));
  EXPECT_EQ(c.recorder.First(tw::kEventConnected)->code, 0);
  EXPECT_EQ(c.recorder.Data(), "direct");
  EXPECT_EQ(ConfigGet(c, "FirewallType"), "0");
}

TEST(TcpClient, FirewallRefusalEndsTheConnection) {
  // The proxy answers 403 without reading the request, then keeps its socket open until the client
  // closes.
  ScriptedPeer proxy([](win::SOCKET s) {
    std::string ignored;
    SendEverything(s, "HTTP/1.0 403 Forbidden\r\n\r\n");
    ReadToEnd(s, &ignored);
  });
  Client c;
  ASSERT_EQ(ConfigSet(c, "FirewallType=1"), 0);
  ASSERT_EQ(ConfigSet(c, "FirewallHost=127.0.0.1"), 0);
  ASSERT_EQ(ConfigSet(c, "FirewallPort=" + std::to_string(proxy.port())), 0);
  ASSERT_EQ(c.SetRemoteHost("storage.example"), 0);
  ASSERT_EQ(c.SetRemotePort(443), 0);
  ASSERT_EQ(c.Connect(true), 0);
  ASSERT_TRUE(PumpUntil(c, [&] { return c.recorder.Count(tw::kEventConnected) > 0; }));
  const Event* connected = c.recorder.First(tw::kEventConnected);
  EXPECT_EQ(connected->code, tw::kErrFirewall);
  // The description carries the proxy's status line.
  EXPECT_EQ(connected->description, "Firewall error. HTTP/1.0 403 Forbidden.");
  EXPECT_FALSE(c.HasSocket());
}

// ---- TLS with the own engine ----

// A server that takes the ClientHello and hangs up: the handshake ends at once with 276, not at
// the caller's time-out.
TEST(TlsClient, OwnEngineHandshakeEndsAtOnceWhenThePeerHangsUp) {
  // The peer reads one chunk of at most 512 bytes, returns, and ScriptedPeer closes the socket.
  ScriptedPeer peer([](win::SOCKET s) {
    char hello[512];
    win::recv(s, hello, sizeof hello, 0);
  });
  Client c;
  ASSERT_EQ(ConfigSet(c, "UseInternalSecurityAPI=true"), 0);
  ASSERT_EQ(c.EnableTls(true), 0);
  ASSERT_EQ(c.SetRemoteHost("127.0.0.1"), 0);
  ASSERT_EQ(c.SetRemotePort(peer.port()), 0);
  ASSERT_EQ(c.SetConnected(true, 0), 0);
  ASSERT_TRUE(PumpUntil(c, [&] { return c.recorder.Count(tw::kEventDisconnected) > 0; }));
  const Event* error = c.recorder.First(tw::kEventError);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code, tw::kErrTlsProtocol);
  EXPECT_EQ(error->description, "Remote host disconnected during SSL negotiation.");
  // No Connected event means the session never became secure, even though the TCP connect
  // succeeded.
  EXPECT_EQ(c.recorder.Count(tw::kEventConnected), 0);  // never secured
  EXPECT_FALSE(c.HasSocket());
  EXPECT_FALSE(c.IsConnected());
}

// A ClientHello of 240 ALPN names of 250 bytes outgrows both small socket buffers, and the peer
// reads it late: the rest leaves once the socket takes bytes again, not with the next byte read.
TEST_P(TcpModes, OwnEngineHandshakeSendsTheRestWhenWritable) {
  std::atomic<int> got{0};
  ScriptedPeer peer([&](win::SOCKET s) {
    char buffer[16384];
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Counts received bytes until 240 * 251 = 60240 have arrived, or recv ends or fails. The 300
    // ms sleep lets the client's buffers fill first.
    for (int n = 1; n > 0 && got < 240 * 251; got += n > 0 ? n : 0) n = win::recv(s, buffer, sizeof buffer, 0);
  }, false, 4096);
  Client c;
  Configure(c);
  // 239 commas at 250, 501, … split the 60239 characters into 240 names of 250 bytes. With a
  // length byte each, the names alone take 60240 bytes, which the hello exceeds.
  std::string alpn(240 * 251 - 1, 'a');
  for (size_t at = 250; at < alpn.size(); at += 251) alpn[at] = ',';
  // Both the client's output buffer and the peer's receive buffer are 4096 bytes, far below the
  // hello's size.
  ASSERT_TRUE(ConfigSet(c, "UseInternalSecurityAPI=true") == 0 && c.SetAlpnList(alpn.c_str()) == 0 && c.SetOutBufferSize(4096) == 0 &&
              c.EnableTls(true) == 0 && c.SetRemoteHost("127.0.0.1") == 0 && c.SetRemotePort(peer.port()) == 0 && c.SetConnected(true, 0) == 0);
  EXPECT_TRUE(PumpUntil(c, [&] { return got >= 240 * 251; }, 5));
  c.Connect(false);
}

TEST(TlsClient, UnknownCipherSuiteIsNamed) {
  // The peer reads until the client closes; it never answers the hello.
  ScriptedPeer peer([](win::SOCKET s) {
    std::string ignored;
    ReadToEnd(s, &ignored);
  });
  Client c;
  ASSERT_EQ(ConfigSet(c, "UseInternalSecurityAPI=true"), 0);
  // Spaces around the ';'-separated names are trimmed, and the first unknown name is the one
  // reported.
  ASSERT_EQ(ConfigSet(c, "SSLEnabledCipherSuites= NO_SUCH_SUITE ;OTHER"), 0);
  ASSERT_EQ(c.EnableTls(true), 0);
  ASSERT_EQ(c.SetRemoteHost("127.0.0.1"), 0);
  ASSERT_EQ(c.SetRemotePort(peer.port()), 0);
  ASSERT_EQ(c.SetConnected(true, 0), 0);
  ASSERT_TRUE(PumpUntil(c, [&] { return c.recorder.Count(tw::kEventConnected) > 0; }));
  const Event* connected = c.recorder.First(tw::kEventConnected);
  EXPECT_EQ(connected->code, tw::kErrInvalidCipherSuites);
  EXPECT_EQ(connected->description, "Invalid SSLEnabledCipherSuites Value: NO_SUCH_SUITE.");
}

TEST(TlsClient, MaxLineLengthFollowsTheActiveQueue) {
  Client c;
  ASSERT_EQ(c.SetEol("\n", 1), 0);
  ASSERT_EQ(c.EnableTls(true), 0);
  // Set while TLS is enabled, so the size goes to the TLS queue.
  ASSERT_EQ(ConfigSet(c, "MaxLineLength=5000"), 0);
  EXPECT_EQ(ConfigGet(c, "MaxLineLength"), "5000");
  ASSERT_EQ(c.EnableTls(false), 0);
  // Off again: the plain queue takes the TLS queue's size and delimiter back.
  EXPECT_EQ(ConfigGet(c, "MaxLineLength"), "5000");
  uint32_t eol_length = 0;
  EXPECT_STREQ(c.incoming().GetEol(&eol_length), "\n");
  EXPECT_EQ(eol_length, 1u);
}

TEST(TcpClient, QueueWithoutMemoryFailsCleanlyAndRecovers) {
  ScriptedPeer peer([](win::SOCKET s) { SendEverything(s, "line one\nline two\n"); });
  Client c;
  ASSERT_EQ(c.SetEol("\n", 1), 0);
  win::HeapFailAfter(1);
  // With the heap made to fail, resizing returns kErrOutOfMemory; the heap hook is reset before
  // the next check.
  EXPECT_EQ(c.SetMaxLineLength(4096), tw::kErrOutOfMemory);
  win::HeapFailAfter(0);
  EXPECT_STREQ(c.error_text().c_str(), "Out of memory.");
  // The next connection gets a queue again.
  ConnectTo(c, peer.port());
  ASSERT_TRUE(PumpUntil(c, [&] { return c.recorder.Count(tw::kEventDisconnected) > 0; }));
  // Lines come without their "\n" delimiter, so the concatenation is "line oneline two".
  EXPECT_EQ(c.recorder.Data(), "line oneline two");
}

// ---- Settings ----

TEST(TcpClient, SettingsReadBackAndCouple) {
  Client c;
  // Defaults first; then KeepAliveInterval is shown to switch TCPKeepAlive on.
  EXPECT_EQ(ConfigGet(c, "MaxLineLength"), "2048");
  EXPECT_EQ(ConfigGet(c, "TCPKeepAlive"), "0");
  EXPECT_EQ(ConfigGet(c, "Linger"), "1");
  EXPECT_EQ(ConfigGet(c, "BindIPv6Address"), "True");
  EXPECT_EQ(ConfigGet(c, "TLS12SupportedGroups"),
            "ecdhe_secp256r1,ecdhe_secp384r1,ecdhe_secp521r1");
  ASSERT_EQ(ConfigSet(c, "KeepAliveInterval=500"), 0);
  EXPECT_EQ(ConfigGet(c, "TCPKeepAlive"), "1");
  // The port follows the type: 2 gives 1080, 1 after that keeps 1080, 0 clears it, and 1 from a
  // cleared port gives 80.
  ASSERT_EQ(ConfigSet(c, "FirewallType=2"), 0);
  EXPECT_EQ(ConfigGet(c, "FirewallPort"), "1080");
  ASSERT_EQ(ConfigSet(c, "FirewallType=1"), 0);
  EXPECT_EQ(ConfigGet(c, "FirewallPort"), "1080");
  ASSERT_EQ(ConfigSet(c, "FirewallType=0"), 0);
  EXPECT_EQ(ConfigGet(c, "FirewallPort"), "0");
  ASSERT_EQ(ConfigSet(c, "FirewallType=1"), 0);
  EXPECT_EQ(ConfigGet(c, "FirewallPort"), "80");
  ASSERT_EQ(ConfigSet(c, "FirewallUser=" + std::string(300, 'u')), 0);
  // FirewallUser keeps only its first 255 characters.
  EXPECT_EQ(ConfigGet(c, "FirewallUser"), std::string(255, 'u'));
  ASSERT_EQ(ConfigSet(c, "FirewallHost=10.1.2.3"), 0);
  EXPECT_EQ(ConfigGet(c, "FirewallHost"), "10.1.2.3");
  // Without a connection there is no socket, which reads as -1.
  EXPECT_EQ(ConfigGet(c, "SocketHandle"), "-1");
  EXPECT_EQ(ConfigSet(c, "NoSuchSetting=1"), tw::kErrUnknownSetting);
}

TEST(TcpClient, LocalPortReadsTheBoundPort) {
  ScriptedPeer peer([](win::SOCKET s) {
    std::string ignored;
    ReadToEnd(s, &ignored);
  });
  Client c;
  const int local = testsupport::FreePort();
  // A port chosen before connecting must be the one the socket binds, as read back after
  // Connected.
  ASSERT_EQ(ConfigSet(c, "LocalPort=" + std::to_string(local)), 0);
  ConnectTo(c, peer.port());
  EXPECT_EQ(ConfigGet(c, "LocalPort"), std::to_string(local));
  EXPECT_EQ(std::string(c.RemoteAddressText()), "127.0.0.1");
  c.Connect(false);
}

// ---- The own engine's refusals against openssl s_server of the test PKI ----

struct RefusalRow { const char* name; const char* cert; std::vector<std::string> options; const char* suites; std::vector<int> errors; const char* text; };
class TlsRefusalOpenSslServerPeer : public ::testing::TestWithParam<RefusalRow> {};

// One failure, its first cause, however the peer's close falls: the Error events (a refused
// certificate is announced first) and the code and text kept, over twenty rounds, every other
// one dawdling over the status lines so the peer's alert and close pile up.
TEST_P(TlsRefusalOpenSslServerPeer, GivesOneFailure) {
  const RefusalRow& row = GetParam();
  testsupport::OpenSslServerPeer::Options o;
  // The peer runs openssl s_server with the row's certificate and extra options.
  o.cert = row.cert;
  o.extra = row.options;
  testsupport::OpenSslServerPeer server(o);
  // When openssl cannot be started, the test either skips or fails according to
  // TW_REQUIRE_OR_SKIP.
  if (!server.Start()) { TW_REQUIRE_OR_SKIP(server.error()); }
  // Points TW_CERT_STORES at the test PKI's store directory for the clients made below.
  setenv("TW_CERT_STORES", testsupport::TestPki::Get().store_dir().c_str(), 1);
  // Twenty fresh clients are run against the same server, so the outcome must not depend on the
  // timing of one run.
  for (int round = 0; round < 20; ++round) {
    Client c;
    c.recorder.on_event = [&](const Event& e) {
      // On odd rounds each SslStatus event stalls for 3 ms.
      if (round % 2 == 1 && e.slot == tw::kEventSslStatus) std::this_thread::sleep_for(std::chrono::milliseconds(3));
    };
    ASSERT_TRUE(ConfigSet(c, "UseInternalSecurityAPI=true") == 0 && ConfigSet(c, std::string("SSLEnabledCipherSuites=") + row.suites) == 0 &&
                c.EnableTls(true) == 0 && c.SetRemoteHost("localhost") == 0 && c.SetRemotePort(server.port()) == 0 &&
                c.SetConnected(true, 0) == 0);
    ASSERT_TRUE(PumpUntil(c, [&] { return c.recorder.Count(tw::kEventDisconnected) > 0; })) << round;
    std::vector<int> errors;
    for (const Event& e : c.recorder.events) {
      if (e.slot == tw::kEventError) errors.push_back(e.code);
    }
    EXPECT_EQ(errors, row.errors) << round;
    // The kept code must equal the last Error event's code.
    EXPECT_EQ(c.error_code(), row.errors.back()) << round;
    EXPECT_STREQ(c.error_text().c_str(), row.text) << round;
  }
}
INSTANTIATE_TEST_SUITE_P(Peers, TlsRefusalOpenSslServerPeer, ::testing::Values(
    RefusalRow{"untrusted certificate", "selfsigned", {"-tls1_2"}, "*", {280, 280},
               "Server certificate validation failed. Connection aborted."},
    RefusalRow{"suite refused by the peer", "rsa", {"-tls1_2", "-cipher", "AES256-SHA256"},
               "TLS_RSA_WITH_AES_128_CBC_SHA", {286}, "Received fatal alert: HANDSHAKE_FAILURE"}),
    testsupport::CaseName{});

struct DeliveryRow { const char* name; const char* eol; const char* input; const char* drop_on; std::string expected; };
class TlsDelivery : public ::testing::TestWithParam<DeliveryRow> {};
// Drives plaintext delivery directly, without a socket: `Up` reports itself connected so
// DeliverPlaintext and OnDisconnected act.
TEST_P(TlsDelivery, KeepsOrderAndRecordEnds) {
  const DeliveryRow& row = GetParam();
  nettest::Recorder rec;
  struct Up : tw::TlsClient { bool IsConnected() override { return true; } } c;
  c.set_event_sink(&rec);
  c.EnableTls(true);
  // A null eol means no delimiter, so data is delivered in chunks.
  c.SetEol(row.eol, row.eol ? 1 : 0);
  std::string got;
  rec.on_event = [&](const nettest::Event& e) {
    if (e.slot == tw::kEventDataIn) got += e.data + "|" + std::to_string(e.end_of_record) + " ";
    // Dropping the delimiter from inside a handler must not reorder what is still pending.
    if (row.drop_on && e.data == row.drop_on) c.SetEol(nullptr, 0);
  };
  // An error is set beforehand, so the check at the end shows that OnDisconnected(10054) leaves
  // error_code at 0.
  c.SetErrorCodeText(5, "x");
  c.DeliverPlaintext(row.input, static_cast<int>(std::strlen(row.input)), false);
  // For rows without a handler drop, the delimiter is dropped here, before the disconnect, so any
  // held tail is delivered.
  if (row.drop_on == nullptr) c.SetEol(nullptr, 0);
  c.OnDisconnected(10054);
  EXPECT_EQ(got, row.expected);
  EXPECT_EQ(c.error_code(), 0);
  EXPECT_EQ(rec.Statuses().at(0), "Remote host disconnected.");
}
INSTANTIATE_TEST_SUITE_P(Rules, TlsDelivery, ::testing::Values(
    DeliveryRow{"no delimiter gives chunks", nullptr, "abc", nullptr, "abc|0 "},
    DeliveryRow{"dropped delimiter delivers the rest", "\n", "a\nb", nullptr, "a|1 b|0 "},
    DeliveryRow{"handler drop keeps order", "\n", "h\nb\nc", "h", "h|1 b\nc|0 "}),
    testsupport::CaseName{});

// A python ssl server writes each piece as a record of its own: whole lines across records, the
// partial last line once the session is over, whichever path and ending. A client certificate
// issued by the intermediate (held in its file) passes a server that knows only the root.
struct EndingRow { const char* name; bool own_engine; const char* ending; bool client_cert; };
class TlsEndingScriptedTlsPeer : public ::testing::TestWithParam<EndingRow> {};
// Each row picks the own engine or the platform path, a close_notify or bare ending, and whether a
// client certificate is used.
TEST_P(TlsEndingScriptedTlsPeer, DeliversWholeLinesAndTheTail) {
  const EndingRow& row = GetParam();
  const testsupport::TestPki& pki = testsupport::TestPki::Get();
  testsupport::PeerProcess peer;
  int port = 0;
  // For client-certificate rows the peer trusts only the root certificate; "-" is passed
  // otherwise.
  if (!testsupport::StartTlsScriptPeer(&peer, &port, row.client_cert ? pki.Cert("root") : "-", "-", row.ending, {"o", "ne\\nta", "il"})) { TW_REQUIRE_OR_SKIP("the python ssl peer never answered"); }
  setenv("TW_CERT_STORES", pki.store_dir().c_str(), 1);
  Client c;
  // Leaf certificate, its key and the intermediate, in one PEM blob, so the client can send the
  // chain.
  const std::string pem = testsupport::ReadFile(pki.Cert("rsa")) + testsupport::ReadFile(pki.Key("rsa")) + testsupport::ReadFile(pki.Cert("inter"));
  std::string got;
  c.recorder.on_event = [&](const Event& e) { if (e.slot == tw::kEventDataIn) got += e.data + "|" + std::to_string(e.end_of_record) + " "; };
  // The certificate store is opened only for client-certificate rows.
  ASSERT_TRUE(ConfigSet(c, std::string("UseInternalSecurityAPI=") + (row.own_engine ? "true" : "false")) == 0 && c.SetEol("\n", 1) == 0 &&
              (!row.client_cert || c.cert_store().Open(pem.data(), static_cast<int>(pem.size()), "", "*", tw::cstPEMKeyBlob) == 0) &&
              c.EnableTls(true) == 0 && c.SetRemoteHost("localhost") == 0 && c.SetRemotePort(port) == 0 && c.SetConnected(true, 0) == 0);
  ASSERT_TRUE(PumpUntil(c, [&] { return c.recorder.Count(tw::kEventDisconnected) > 0; }));
  // The pieces "o", "ne…ta", "il" must become "one" with end 1 and "tail" with end 0, whatever the
  // record boundaries.
  EXPECT_EQ(got, "one|1 tail|0 ");
  // Only the "notify" ending counts as a close_notify received from the peer.
  EXPECT_EQ(c.PeerSentCloseNotify(), std::string(row.ending) == "notify");
}
INSTANTIATE_TEST_SUITE_P(Paths, TlsEndingScriptedTlsPeer, ::testing::Values(
    EndingRow{"own engine close_notify", true, "notify", false}, EndingRow{"own engine bare close", true, "bare", false},
    EndingRow{"platform close_notify", false, "notify", false}, EndingRow{"platform bare close", false, "bare", false},
    EndingRow{"platform client chain", false, "notify", true}), testsupport::CaseName{});

}  // namespace
