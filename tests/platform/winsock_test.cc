/*
 * Checks a Winsock-style socket API, its name resolution and address text conversions, and a
 * LoadLibrary-style module loader, all reached through the win namespace. The WinsockTest fixture
 * starts the socket layer and creates a message-only window. That window's procedure records every
 * socket notification in a vector shared through a global pointer, and the fixture closes every
 * tracked socket at teardown. Tests register sockets with WSAAsyncSelect and drive the message
 * loop with Pump or PumpUntil. They then count the recorded notes per socket and event to check
 * which notifications arrive and how often. The LibraryTest cases use no fixture and check module
 * loading, export lookup, switching libraries off and reference counts.
 */
#include "platform/winsock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/library.h"
#include "platform/window.h"
#include "tests/support/test_support.h"

namespace {

using win::SOCKET;

// Message number that WSAAsyncSelect is asked to post. It lies above WM_USER, so NoteProc can tell
// it apart from the system messages it passes to DefWindowProcA.
constexpr win::UINT kSocketMessage = win::WM_USER + 0x65;
// Window class registered in SetUp. HostileArgumentsAreRefused reuses it to make a window that it
// destroys at once.
constexpr char kClassName[] = "winsock_test_wnd";

// One recorded notification: the socket taken from wParam, plus the event and error halves of
// lParam as split by the WSAGETSELECT macros.
struct Note {
  SOCKET socket;
  unsigned event;
  unsigned error;
};

// Points at the running fixture's notes_ between SetUp and TearDown and is null otherwise, so
// NoteProc drops socket messages dispatched outside a test. A window procedure receives no fixture
// pointer, so the link has to be global.
std::vector<Note>* notes = nullptr;

// Records socket notifications and hands every other message to DefWindowProcA. A posted message
// is only seen when something dispatches it, so notes grow only inside Pump, PumpUntil or an
// explicit DispatchMessageA.
win::LRESULT NoteProc(win::HWND window, win::UINT message, win::WPARAM wparam, win::LPARAM lparam) {
  if (message == kSocketMessage && notes != nullptr) {
    notes->push_back({wparam, win::WSAGETSELECTEVENT(lparam), win::WSAGETSELECTERROR(lparam)});
    return 0;
  }
  return win::DefWindowProcA(window, message, wparam, lparam);
}

// CPU time used by the calling thread, in milliseconds. For example, 2 s plus 500000 ns gives
// 2000.5. IdleWaitsUseNoProcessor compares two readings to catch busy waiting, which wall-clock
// time alone would not show.
double ThreadCpuMillis() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// IPv4 loopback address with the port in network byte order. Port 0 lets bind pick a free port,
// which PortOf then reads back.
win::sockaddr_in Loopback(int port) {
  win::sockaddr_in a{};
  a.sin_family = win::AF_INET;
  a.sin_port = win::htons(static_cast<win::u_short>(port));
  a.sin_addr.s_addr = win::htonl(win::INADDR_LOOPBACK);
  return a;
}

// Views the IPv4 address as the generic sockaddr that bind, connect and sendto take.
const win::sockaddr* Sa(const win::sockaddr_in& a) {
  return reinterpret_cast<const win::sockaddr*>(&a);
}

// Port the socket is bound to, in host byte order, or -1 when getsockname fails.
int PortOf(SOCKET s) {
  win::sockaddr_in a{};
  int len = sizeof a;
  if (win::getsockname(s, reinterpret_cast<win::sockaddr*>(&a), &len) != 0) return -1;
  return win::ntohs(a.sin_port);
}

// Fixture that gives each test a started socket layer and a hidden window whose notifications land
// in notes_. It also closes every socket passed through Track.
class WinsockTest : public ::testing::Test {
 protected:
  // A failed ASSERT here returns from SetUp, and gtest then does not run the test body.
  // HWND_MESSAGE makes a window that is never shown and serves only as a target for posted
  // messages.
  void SetUp() override {
    win::WSADATA data;
    ASSERT_EQ(win::WSAStartup(win::MAKEWORD(2, 2), &data), 0);
    win::WNDCLASSA wc{};
    wc.lpfnWndProc = NoteProc;
    wc.cbWndExtra = 12;
    wc.lpszClassName = kClassName;
    win::RegisterClassA(&wc);  // once per process; later calls find it taken
    window_ = win::CreateWindowExA(0, kClassName, "", 0, 0, 0, 0, 0, win::HWND_MESSAGE, nullptr,
                                   nullptr, nullptr);
    ASSERT_NE(window_, nullptr);
    // Set only after the window exists, so NoteProc always has a live vector to write into.
    notes = &notes_;
  }

  // Sockets close first, while the socket layer is still started; NothingWorksBeforeStartup shows
  // that calls fail once it is not. Then the window goes and the global is cleared. WSACleanup
  // runs last to balance SetUp's WSAStartup.
  void TearDown() override {
    for (SOCKET s : sockets_) win::closesocket(s);
    win::DestroyWindow(window_);
    notes = nullptr;
    win::WSACleanup();
  }

  // Remembers a socket for TearDown and returns it unchanged, so socket() or accept() can be
  // wrapped inline. INVALID_SOCKET is not stored.
  SOCKET Track(SOCKET s) {
    if (s != win::INVALID_SOCKET) sockets_.push_back(s);
    return s;
  }

  // Returns a socket of the given type bound to loopback on a free port; stream sockets also
  // listen. It uses EXPECT rather than ASSERT because gtest's ASSERT macros only work in functions
  // returning void.
  SOCKET Listener(int type = win::SOCK_STREAM) {
    SOCKET s = Track(win::socket(win::AF_INET, type, 0));
    auto a = Loopback(0);
    EXPECT_EQ(win::bind(s, Sa(a), sizeof a), 0);
    if (type == win::SOCK_STREAM) {
      EXPECT_EQ(win::listen(s, win::SOMAXCONN), 0);
    }
    return s;
  }

  // A connected loopback pair (client, server side), both blocking.
  std::pair<SOCKET, SOCKET> Pair() {
    // The listener stays open and tracked. The blocking connect can finish before accept runs
    // because the listen backlog holds the connection.
    SOCKET l = Listener();
    SOCKET c = Track(win::socket(win::AF_INET, win::SOCK_STREAM, 0));
    auto a = Loopback(PortOf(l));
    EXPECT_EQ(win::connect(c, Sa(a), sizeof a), 0);
    SOCKET s = Track(win::accept(l, nullptr, nullptr));
    EXPECT_NE(s, win::INVALID_SOCKET);
    return {c, s};
  }

  // A port nothing listens on.
  // The caller's message loop: dispatch, then wait for more, for `ms` milliseconds.
  void Pump(int ms) {
    // The deadline is fixed up front, so time spent inside dispatched handlers counts against ms.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      win::MSG m;
      while (win::PeekMessageA(&m, nullptr, 0, 0, win::PM_REMOVE)) win::DispatchMessageA(&m);
      // Remaining time is truncated to whole milliseconds. With 9.6 ms left the wait is 9 ms; with
      // 0.4 ms left it becomes 0 and the loop returns instead of waiting with a zero timeout.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      deadline - std::chrono::steady_clock::now())
                      .count();
      if (left <= 0) return;
      // Sleeps until input arrives or the time runs out. The return value is ignored because the
      // loop peeks again either way.
      win::MsgWaitForMultipleObjects(0, nullptr, win::FALSE, static_cast<win::DWORD>(left),
                                     win::QS_ALLINPUT);
    }
  }

  // Pumps until the condition holds (true) or 5 seconds pass (false).
  bool PumpUntil(const std::function<bool()>& done) {
    // The condition is checked before each 10 ms pump, so a condition that is already true returns
    // at once without dispatching anything. A false result means five seconds passed; callers
    // ASSERT on it, so a missing notification ends the test instead of hanging it.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      Pump(10);
    }
    return true;
  }

  // Counts notes for this socket and event. Each comparison adds 0 or 1.
  int Count(SOCKET s, unsigned event) const {
    int n = 0;
    for (const Note& note : notes_) n += note.socket == s && note.event == event;
    return n;
  }

  // Searches from the back for the most recent matching note, or returns null. Callers dereference
  // the result directly, so they only call it after PumpUntil has shown that a match exists.
  const Note* Last(SOCKET s, unsigned event) const {
    for (auto it = notes_.rbegin(); it != notes_.rend(); ++it) {
      if (it->socket == s && it->event == event) return &*it;
    }
    return nullptr;
  }

  win::HWND window_ = nullptr;
  // Filled by NoteProc through the global notes, in the order messages were dispatched; it holds
  // notes for every registered socket.
  std::vector<Note> notes_;
  // Every socket handed to Track. TearDown closes each one, including sockets a test already
  // closed itself, and does not check the result.
  std::vector<SOCKET> sockets_;
};

// The four events the connection tests subscribe to. FD_ACCEPT is left out and is used only on a
// listener.
constexpr long kAll = win::FD_READ | win::FD_WRITE | win::FD_CONNECT | win::FD_CLOSE;

// SetUp has already started the layer once, and this test adds three more successful starts, so
// the loop's three WSACleanup calls leave SetUp's start for TearDown. A request for 3.1 is
// answered with 2.2, the highest version offered. A request for 1.1 gets 1.1, and 1.0 is refused;
// the refused call adds no start to undo.
TEST_F(WinsockTest, StartupReportsVersion) {
  win::WSADATA data;
  ASSERT_EQ(win::WSAStartup(win::MAKEWORD(2, 2), &data), 0);
  EXPECT_EQ(data.wVersion, 0x0202);
  EXPECT_EQ(data.wHighVersion, 0x0202);
  ASSERT_EQ(win::WSAStartup(win::MAKEWORD(3, 1), &data), 0);
  EXPECT_EQ(data.wVersion, 0x0202);
  ASSERT_EQ(win::WSAStartup(win::MAKEWORD(1, 1), &data), 0);
  EXPECT_EQ(data.wVersion, 0x0101);
  EXPECT_EQ(win::WSAStartup(win::MAKEWORD(1, 0), &data), win::WSAVERNOTSUPPORTED);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(win::WSACleanup(), 0);
}

TEST_F(WinsockTest, NothingWorksBeforeStartup) {
  // Undoes every start, SetUp's included, counting them until WSACleanup fails. The loop at the
  // end restores the same count, so TearDown's WSACleanup still balances.
  int started = 0;
  while (win::WSACleanup() == 0) ++started;
  // The failing WSACleanup itself leaves WSANOTINITIALISED as the last error.
  EXPECT_EQ(win::WSAGetLastError(), win::WSANOTINITIALISED);
  EXPECT_EQ(win::socket(win::AF_INET, win::SOCK_STREAM, 0), win::INVALID_SOCKET);
  EXPECT_EQ(win::WSAGetLastError(), win::WSANOTINITIALISED);
  win::addrinfo* list = nullptr;
  // getaddrinfo returns its error code directly instead of SOCKET_ERROR.
  EXPECT_EQ(win::getaddrinfo("a.localhost", nullptr, nullptr, &list), win::WSANOTINITIALISED);
  EXPECT_EQ(win::gethostbyname("a.localhost"), nullptr);
  win::WSADATA data;
  for (int i = 0; i < started; ++i) ASSERT_EQ(win::WSAStartup(win::MAKEWORD(2, 2), &data), 0);
}

TEST_F(WinsockTest, ConnectToClosedPortIsRefused) {
  // Held bound without a listener, so no test running beside this one can take the port.
  int port = testsupport::ClosedPort();
  auto a = Loopback(port);
  // A blocking connect reports the refusal from the call itself.
  SOCKET blocking = Track(win::socket(win::AF_INET, win::SOCK_STREAM, 0));
  EXPECT_EQ(win::connect(blocking, Sa(a), sizeof a), win::SOCKET_ERROR);
  EXPECT_EQ(win::WSAGetLastError(), win::WSAECONNREFUSED);

  // Asynchronously: would-block, then FD_CONNECT carrying 10061 and nothing after it.
  SOCKET s = Track(win::socket(win::AF_INET, win::SOCK_STREAM, 0));
  // Registering a socket with WSAAsyncSelect makes it non-blocking, so connect returns
  // WSAEWOULDBLOCK and reports its outcome later as FD_CONNECT.
  ASSERT_EQ(win::WSAAsyncSelect(s, window_, kSocketMessage, kAll), 0);
  EXPECT_EQ(win::connect(s, Sa(a), sizeof a), win::SOCKET_ERROR);
  EXPECT_EQ(win::WSAGetLastError(), win::WSAEWOULDBLOCK);
  ASSERT_TRUE(PumpUntil([&] { return Count(s, win::FD_CONNECT) > 0; }));
  EXPECT_EQ(Last(s, win::FD_CONNECT)->error, static_cast<unsigned>(win::WSAECONNREFUSED));
  // Pumping 100 ms more gives any stray FD_CONNECT, FD_WRITE or FD_CLOSE time to arrive before the
  // counts are checked.
  Pump(100);
  EXPECT_EQ(Count(s, win::FD_CONNECT), 1);
  EXPECT_EQ(Count(s, win::FD_WRITE), 0);
  EXPECT_EQ(Count(s, win::FD_CLOSE), 0);

  // Through select: the failure shows in the exception set.
  SOCKET t = Track(win::socket(win::AF_INET, win::SOCK_STREAM, 0));
  win::u_long on = 1;
  // FIONBIO makes t non-blocking without any window registration, so only select can report its
  // outcome.
  ASSERT_EQ(win::ioctlsocket(t, win::FIONBIO, &on), 0);
  EXPECT_EQ(win::connect(t, Sa(a), sizeof a), win::SOCKET_ERROR);
  EXPECT_EQ(win::WSAGetLastError(), win::WSAEWOULDBLOCK);
  win::fd_set w, e;
  // fd_set is used through its Add and Contains members, and select takes sockets out of a set
  // when they are not ready.
  w.Add(t);
  e.Add(t);
  win::timeval tv{5, 0};
  // The first argument is passed as 0 and not checked here. A refused connect marks only the
  // exception set, so the count is 1 and the write set comes back without t.
  EXPECT_EQ(win::select(0, nullptr, &w, &e, &tv), 1);
  EXPECT_FALSE(w.Contains(t));
  EXPECT_TRUE(e.Contains(t));
  // SO_ERROR returns the reason for the failure that select reported.
  int err = 0, len = sizeof err;
  ASSERT_EQ(win::getsockopt(t, win::SOL_SOCKET, win::SO_ERROR, reinterpret_cast<char*>(&err), &len),
            0);
  EXPECT_EQ(err, win::WSAECONNREFUSED);
}

TEST_F(WinsockTest, AsyncConnectGivesConnectThenOneWrite) {
  SOCKET l = Listener();
  SOCKET s = Track(win::socket(win::AF_INET, win::SOCK_STREAM, 0));
  ASSERT_EQ(win::WSAAsyncSelect(s, window_, kSocketMessage, kAll), 0);
  auto a = Loopback(PortOf(l));
  // The first connect starts the attempt. The second comes while that attempt may still be pending
  // or may already have finished, so either WSAEALREADY or WSAEISCONN is accepted.
  EXPECT_EQ(win::connect(s, Sa(a), sizeof a), win::SOCKET_ERROR);
  EXPECT_EQ(win::WSAGetLastError(), win::WSAEWOULDBLOCK);
  EXPECT_EQ(win::connect(s, Sa(a), sizeof a), win::SOCKET_ERROR);
  EXPECT_TRUE(win::WSAGetLastError() == win::WSAEALREADY ||
              win::WSAGetLastError() == win::WSAEISCONN);
  ASSERT_TRUE(PumpUntil([&] { return Count(s, win::FD_WRITE) > 0; }));
  // More pumping gives a duplicate notification time to show. Exactly two notes must exist:
  // FD_CONNECT with no error, then FD_WRITE.
  Pump(50);
  ASSERT_EQ(notes_.size(), 2u);
  EXPECT_EQ(notes_[0].event, static_cast<unsigned>(win::FD_CONNECT));
  EXPECT_EQ(notes_[0].error, 0u);
  EXPECT_EQ(notes_[1].event, static_cast<unsigned>(win::FD_WRITE));
}

TEST_F(WinsockTest, ReadIsNotRepeatedWithoutRecv) {
  SOCKET c, s;
  std::tie(c, s) = Pair();
  // The server side of an established pair is already writable, so registering it yields one
  // FD_WRITE straight away.
  ASSERT_EQ(win::WSAAsyncSelect(s, window_, kSocketMessage, kAll), 0);
  ASSERT_TRUE(PumpUntil([&] { return Count(s, win::FD_WRITE) == 1; }));
  ASSERT_EQ(win::send(c, "abc", 3, 0), 3);
  ASSERT_TRUE(PumpUntil([&] { return Count(s, win::FD_READ) == 1; }));
  // The second send arrives while the first FD_READ is still unanswered, so no further FD_READ may
  // be posted until recv is called.
  ASSERT_EQ(win::send(c, "def", 3, 0), 3);
  Pump(100);
  EXPECT_EQ(Count(s, win::FD_READ), 1);

  // A partial read re-enables it: data remains, so it comes again.
  char buf[16];
  // Takes "ab" out of the six bytes, leaving "cdef" queued: 6 sent minus 2 read leaves the 4 that
  // FIONREAD reports.
  ASSERT_EQ(win::recv(s, buf, 2, 0), 2);
  ASSERT_TRUE(PumpUntil([&] { return Count(s, win::FD_READ) == 2; }));
  win::u_long available = 0;
  ASSERT_EQ(win::ioctlsocket(s, win::FIONREAD, &available), 0);
  EXPECT_EQ(available, 4u);
  ASSERT_EQ(win::recv(s, buf, sizeof buf, 0), 4);
  EXPECT_EQ(std::string(buf, 4), "cdef");
  // After a recv that empties the queue, no new FD_READ comes. The following recv fails with
  // WSAEWOULDBLOCK because registration keeps the socket non-blocking.
  Pump(100);
  EXPECT_EQ(Count(s, win::FD_READ), 2);
  EXPECT_EQ(win::recv(s, buf, sizeof buf, 0), win::SOCKET_ERROR);
  EXPECT_EQ(win::WSAGetLastError(), win::WSAEWOULDBLOCK);
  EXPECT_EQ(Count(s, win::FD_WRITE), 1);
  EXPECT_EQ(Count(s, win::FD_CLOSE), 0);
}

TEST_F(WinsockTest, WriteOnlyAfterWouldBlock) {
  SOCKET c, s;
  std::tie(c, s) = Pair();
  ASSERT_EQ(win::WSAAsyncSelect(c, window_, kSocketMessage, kAll), 0);
  ASSERT_TRUE(PumpUntil([&] { return Count(c, win::FD_WRITE) == 1; }));
  ASSERT_EQ(win::send(c, "x", 1, 0), 1);
  Pump(50);
  EXPECT_EQ(Count(c, win::FD_WRITE), 1);  // writable all along, but no send was refused

  // Sends 64 KiB blocks until the send buffer is full. The cap of 4000 blocks, about 262 MB, stops
  // the loop if it never fills, and the ASSERT on would_block then fails.
  std::vector<char> block(65536, 'z');
  // Starts at 1 to count the "x" already sent, so the peer below drains every byte.
  long sent = 1;
  bool would_block = false;
  for (int i = 0; i < 4000 && !would_block; ++i) {
    int n = win::send(c, block.data(), static_cast<int>(block.size()), 0);
    if (n == win::SOCKET_ERROR) {
      ASSERT_EQ(win::WSAGetLastError(), win::WSAEWOULDBLOCK);
      would_block = true;
    } else {
      sent += n;
    }
  }
  ASSERT_TRUE(would_block);

  // Once room comes back (the peer drains everything), exactly one FD_WRITE follows.
  long received = 0;
  std::vector<char> buf(1 << 20);
  // s is not registered, so its recv blocks until data comes. The loop ends once received reaches
  // sent, leaving the client's buffer empty.
  while (received < sent) {
    int n = win::recv(s, buf.data(), static_cast<int>(buf.size()), 0);
    ASSERT_GT(n, 0);
    received += n;
  }
  ASSERT_TRUE(PumpUntil([&] { return Count(c, win::FD_WRITE) == 2; }));
  // A successful send does not rearm FD_WRITE, so the count must stay at 2.
  ASSERT_EQ(win::send(c, "y", 1, 0), 1);
  Pump(100);
  EXPECT_EQ(Count(c, win::FD_WRITE), 2);
}

TEST_F(WinsockTest, OneCloseAfterTheDataIsTaken) {
  SOCKET c, s;
  std::tie(c, s) = Pair();
  ASSERT_EQ(win::WSAAsyncSelect(s, window_, kSocketMessage, kAll), 0);
  ASSERT_EQ(win::send(c, "bye", 3, 0), 3);
  // Closes right after the send, so the end of stream arrives behind the data; FD_CLOSE must still
  // wait until the data has been read.
  ASSERT_EQ(win::closesocket(c), 0);
  ASSERT_TRUE(PumpUntil([&] { return Count(s, win::FD_READ) == 1; }));
  Pump(100);
  EXPECT_EQ(Count(s, win::FD_CLOSE), 0);  // data still waits

  char buf[16];
  ASSERT_EQ(win::recv(s, buf, sizeof buf, 0), 3);
  ASSERT_TRUE(PumpUntil([&] { return Count(s, win::FD_CLOSE) == 1; }));
  EXPECT_EQ(Last(s, win::FD_CLOSE)->error, 0u);
  // End of stream is reported as 0, again on every later call.
  EXPECT_EQ(win::recv(s, buf, sizeof buf, 0), 0);
  EXPECT_EQ(win::recv(s, buf, sizeof buf, 0), 0);
  Pump(100);
  // Reading end of stream twice produces neither a second FD_CLOSE nor another FD_READ.
  EXPECT_EQ(Count(s, win::FD_CLOSE), 1);
  EXPECT_EQ(Count(s, win::FD_READ), 1);
}

TEST_F(WinsockTest, ResetGivesOneCloseWithItsError) {
  SOCKET c, s;
  std::tie(c, s) = Pair();
  ASSERT_EQ(win::WSAAsyncSelect(s, window_, kSocketMessage, kAll), 0);
  ASSERT_TRUE(PumpUntil([&] { return Count(s, win::FD_WRITE) == 1; }));
  // Linger enabled with a zero time makes closesocket abort the connection, so the peer sees a
  // reset instead of an orderly close.
  win::linger abortive{1, 0};
  ASSERT_EQ(win::setsockopt(c, win::SOL_SOCKET, win::SO_LINGER, reinterpret_cast<char*>(&abortive),
                            sizeof abortive),
            0);
  ASSERT_EQ(win::closesocket(c), 0);
  ASSERT_TRUE(PumpUntil([&] { return Count(s, win::FD_CLOSE) == 1; }));
  EXPECT_EQ(Last(s, win::FD_CLOSE)->error, static_cast<unsigned>(win::WSAECONNRESET));
  // The error the notification saw is still the caller's to read.
  char buf[4];
  EXPECT_EQ(win::recv(s, buf, sizeof buf, 0), win::SOCKET_ERROR);
  EXPECT_EQ(win::WSAGetLastError(), win::WSAECONNRESET);
  Pump(100);
  EXPECT_EQ(Count(s, win::FD_CLOSE), 1);
}

TEST_F(WinsockTest, AcceptIsReenabledByAcceptAndPassesItsRegistration) {
  SOCKET l = Listener();
  // The listener also subscribes to FD_WRITE, although it never writes, so the accepted sockets
  // can show that they inherit its event mask.
  ASSERT_EQ(win::WSAAsyncSelect(l, window_, kSocketMessage, win::FD_ACCEPT | win::FD_WRITE), 0);
  auto a = Loopback(PortOf(l));
  SOCKET c1 = Track(win::socket(win::AF_INET, win::SOCK_STREAM, 0));
  SOCKET c2 = Track(win::socket(win::AF_INET, win::SOCK_STREAM, 0));
  // Both blocking connects complete into the backlog before any accept. Two pending connections
  // must still give only one FD_ACCEPT until accept is called.
  ASSERT_EQ(win::connect(c1, Sa(a), sizeof a), 0);
  ASSERT_EQ(win::connect(c2, Sa(a), sizeof a), 0);
  ASSERT_TRUE(PumpUntil([&] { return Count(l, win::FD_ACCEPT) == 1; }));
  Pump(100);
  EXPECT_EQ(Count(l, win::FD_ACCEPT), 1);

  win::sockaddr_in peer{};
  int len = sizeof peer;
  // The first accept returns c1's connection and fills in its address, whose port must match c1's
  // bound port.
  SOCKET s1 = Track(win::accept(l, reinterpret_cast<win::sockaddr*>(&peer), &len));
  ASSERT_NE(s1, win::INVALID_SOCKET);
  EXPECT_EQ(peer.sin_family, win::AF_INET);
  EXPECT_EQ(win::ntohs(peer.sin_port), PortOf(c1));
  ASSERT_TRUE(PumpUntil([&] { return Count(l, win::FD_ACCEPT) == 2; }));
  // The accepted socket got the listener's events: its first FD_WRITE.
  ASSERT_TRUE(PumpUntil([&] { return Count(s1, win::FD_WRITE) == 1; }));
  SOCKET s2 = Track(win::accept(l, nullptr, nullptr));
  ASSERT_NE(s2, win::INVALID_SOCKET);
  // Taking the last pending connection leaves nothing to announce, so FD_ACCEPT stays at 2.
  Pump(100);
  EXPECT_EQ(Count(l, win::FD_ACCEPT), 2);
  // Non-blocking like its listener: nothing waits.
  EXPECT_EQ(win::accept(l, nullptr, nullptr), win::INVALID_SOCKET);
  EXPECT_EQ(win::WSAGetLastError(), win::WSAEWOULDBLOCK);
}

TEST_F(WinsockTest, MaskZeroUnregisters) {
  SOCKET c, s;
  std::tie(c, s) = Pair();
  ASSERT_EQ(win::WSAAsyncSelect(s, window_, kSocketMessage, kAll), 0);
  ASSERT_TRUE(PumpUntil([&] { return Count(s, win::FD_WRITE) == 1; }));
  // A zero message and a zero mask cancel the registration of s.
  ASSERT_EQ(win::WSAAsyncSelect(s, window_, 0, 0), 0);
  ASSERT_EQ(win::send(c, "abc", 3, 0), 3);
  Pump(100);
  EXPECT_EQ(Count(s, win::FD_READ), 0);
  // Still non-blocking until FIONBIO says otherwise.
  char buf[8];
  ASSERT_EQ(win::recv(s, buf, sizeof buf, 0), 3);
  EXPECT_EQ(win::recv(s, buf, sizeof buf, 0), win::SOCKET_ERROR);
  EXPECT_EQ(win::WSAGetLastError(), win::WSAEWOULDBLOCK);
  // Back to blocking is refused only while registered.
  win::u_long off = 0;
  // Switching back to blocking succeeds here because s is no longer registered.
  EXPECT_EQ(win::ioctlsocket(s, win::FIONBIO, &off), 0);
  ASSERT_EQ(win::WSAAsyncSelect(s, window_, kSocketMessage, win::FD_READ), 0);
  EXPECT_EQ(win::ioctlsocket(s, win::FIONBIO, &off), win::SOCKET_ERROR);
  EXPECT_EQ(win::WSAGetLastError(), win::WSAEINVAL);
}

TEST_F(WinsockTest, ClosedSocketLeavesNoNotificationBehind) {
  // A notification already queued goes with the socket.
  SOCKET a = win::socket(win::AF_INET, win::SOCK_DGRAM, 0);
  auto any = Loopback(0);
  ASSERT_EQ(win::bind(a, Sa(any), sizeof any), 0);
  // Keeps the underlying descriptor so the test can tell later whether c was given the same one.
  int old_fd = win::SocketDescriptor(a);
  // A bound datagram socket is writable at once, so registration queues an FD_WRITE before any
  // pumping.
  ASSERT_EQ(win::WSAAsyncSelect(a, window_, kSocketMessage, win::FD_READ | win::FD_WRITE), 0);
  win::MSG m;
  // PM_NOREMOVE looks without taking, so the same queued message can be checked again after
  // closesocket.
  ASSERT_TRUE(win::PeekMessageA(&m, window_, 0, 0, win::PM_NOREMOVE));
  EXPECT_EQ(m.wParam, a);
  ASSERT_EQ(win::closesocket(a), 0);
  EXPECT_FALSE(win::PeekMessageA(&m, window_, 0, 0, win::PM_NOREMOVE));

  // Readiness not yet turned into a message goes too, and the next socket that gets the same
  // descriptor is told apart by its handle.
  SOCKET b = Track(win::socket(win::AF_INET, win::SOCK_DGRAM, 0));
  ASSERT_EQ(win::bind(b, Sa(any), sizeof any), 0);
  ASSERT_EQ(win::WSAAsyncSelect(b, window_, kSocketMessage, win::FD_READ), 0);
  auto to_b = Loopback(PortOf(b));
  SOCKET sender = Track(win::socket(win::AF_INET, win::SOCK_DGRAM, 0));
  // The datagram makes b readable, but b is closed before any pump could turn that into a message.
  ASSERT_EQ(win::sendto(sender, "1", 1, 0, Sa(to_b), sizeof to_b), 1);
  ASSERT_EQ(win::closesocket(b), 0);
  SOCKET c = Track(win::socket(win::AF_INET, win::SOCK_DGRAM, 0));
  // Handles must differ from those of closed sockets even when the descriptor is reused. The log
  // line only records runs where no reuse happened, and the test passes either way.
  EXPECT_NE(c, a);
  EXPECT_NE(c, b);
  if (win::SocketDescriptor(c) != old_fd) {
    GTEST_LOG_(INFO) << "descriptor not reused in this run";
  }
  ASSERT_EQ(win::bind(c, Sa(any), sizeof any), 0);
  ASSERT_EQ(win::WSAAsyncSelect(c, window_, kSocketMessage, win::FD_READ | win::FD_WRITE), 0);
  ASSERT_TRUE(PumpUntil([&] { return Count(c, win::FD_WRITE) == 1; }));
  Pump(100);
  // Every note, from any socket, must belong to c, showing that nothing from a or b survived.
  for (const Note& n : notes_) EXPECT_EQ(n.socket, c);
  EXPECT_EQ(win::send(a, "x", 1, 0), win::SOCKET_ERROR);
  EXPECT_EQ(win::WSAGetLastError(), win::WSAENOTSOCK);
}

TEST_F(WinsockTest, IdleWaitsUseNoProcessor) {
  SOCKET c, s;
  // Two pairs: s stays idle, while s2 gets an unread byte and a peer that has hung up.
  std::tie(c, s) = Pair();
  SOCKET c2, s2;
  std::tie(c2, s2) = Pair();
  ASSERT_EQ(win::WSAAsyncSelect(s, window_, kSocketMessage, kAll), 0);
  ASSERT_EQ(win::WSAAsyncSelect(s2, window_, kSocketMessage, kAll), 0);
  // The second count is used as a truth value, so any nonzero number of FD_WRITE notes for s2
  // passes.
  ASSERT_TRUE(PumpUntil([&] { return Count(s, win::FD_WRITE) == 1 && Count(s2, win::FD_WRITE); }));
  // s2's peer sends and hangs up while the FD_READ is not answered: the socket stays readable
  // and hung up, which must not make the waits spin.
  ASSERT_EQ(win::send(c2, "x", 1, 0), 1);
  ASSERT_EQ(win::closesocket(c2), 0);
  ASSERT_TRUE(PumpUntil([&] { return Count(s2, win::FD_READ) == 1; }));

  // Runs one wait and checks that at least 290 ms of wall time passed, which leaves slack below
  // the 300 ms waits. Returns the thread CPU time used, in milliseconds.
  auto measure = [&](const std::function<void()>& wait) {
    double cpu = ThreadCpuMillis();
    auto start = std::chrono::steady_clock::now();
    wait();
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(290));
    return ThreadCpuMillis() - cpu;
  };
  double one_wait = measure([] {
    EXPECT_EQ(win::MsgWaitForMultipleObjects(0, nullptr, win::FALSE, 300, win::QS_ALLINPUT),
              win::WAIT_TIMEOUT);
  });
  // Under 30 ms of CPU for a 300 ms wait, a tenth of it, shows that the thread slept instead of
  // polling.
  EXPECT_LT(one_wait, 30.0);
  // The wait step of a blocking operation: peek the hidden window only, then wait 20 ms.
  double steps = measure([&] {
    // Peeks only window_, so messages for other windows stay queued, and each idle step sleeps 20
    // ms.
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    while (std::chrono::steady_clock::now() < end) {
      win::MSG m;
      if (win::PeekMessageA(&m, window_, 0, 0, win::PM_REMOVE)) {
        win::DispatchMessageA(&m);
      } else {
        win::MsgWaitForMultipleObjects(0, nullptr, win::FALSE, 20, win::QS_ALLINPUT);
      }
    }
  });
  EXPECT_LT(steps, 30.0);
  // Nothing was read, so no FD_CLOSE may have been posted for s2 and FD_READ is still the single
  // one.
  EXPECT_EQ(Count(s2, win::FD_CLOSE), 0);
  EXPECT_EQ(Count(s2, win::FD_READ), 1);

  char buf[4];
  // Taking the byte lets FD_CLOSE through. After that the socket sits at end of stream, which
  // again must not make waits spin.
  ASSERT_EQ(win::recv(s2, buf, sizeof buf, 0), 1);
  ASSERT_TRUE(PumpUntil([&] { return Count(s2, win::FD_CLOSE) == 1; }));
  double after_close = measure(
      [] { win::MsgWaitForMultipleObjects(0, nullptr, win::FALSE, 300, win::QS_ALLINPUT); });
  EXPECT_LT(after_close, 30.0);
  EXPECT_EQ(Count(s2, win::FD_CLOSE), 1);
}

TEST_F(WinsockTest, NotificationsCrossThreads) {
  // A socket registered from another thread reports to the window's owner, which is waiting.
  SOCKET c, s;
  std::tie(c, s) = Pair();
  // Registration happens on another thread and is joined before the main thread pumps, so the
  // FD_WRITE must reach the main thread's queue.
  std::thread other(
      [&, s = s] { EXPECT_EQ(win::WSAAsyncSelect(s, window_, kSocketMessage, kAll), 0); });
  other.join();
  ASSERT_TRUE(PumpUntil([&] { return Count(s, win::FD_WRITE) == 1; }));
  // The writer sleeps 20 ms so the main thread is already inside MsgWaitForMultipleObjects when
  // data arrives. The wait must then wake with WAIT_OBJECT_0, meaning input arrived, well before
  // its 10 s limit.
  std::thread writer([c = c] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    win::send(c, "z", 1, 0);
  });
  EXPECT_EQ(win::MsgWaitForMultipleObjects(0, nullptr, win::FALSE, 10000, win::QS_ALLINPUT),
            win::WAIT_OBJECT_0);
  writer.join();
  ASSERT_TRUE(PumpUntil([&] { return Count(s, win::FD_READ) == 1; }));
}

TEST_F(WinsockTest, DatagramsKeepTheirBoundaries) {
  // With SOCK_DGRAM, Listener only binds and skips listen.
  SOCKET r = Listener(win::SOCK_DGRAM);
  SOCKET t = Track(win::socket(win::AF_INET, win::SOCK_DGRAM, 0));
  auto to = Loopback(PortOf(r));
  ASSERT_EQ(win::WSAAsyncSelect(r, window_, kSocketMessage, win::FD_READ), 0);
  ASSERT_EQ(win::sendto(t, "hello world", 11, 0, Sa(to), sizeof to), 11);
  ASSERT_EQ(win::sendto(t, "second", 6, 0, Sa(to), sizeof to), 6);
  // Two queued datagrams give a single FD_READ until a receive call.
  ASSERT_TRUE(PumpUntil([&] { return Count(r, win::FD_READ) == 1; }));

  // A datagram longer than the buffer: the start is kept and the call says so.
  char buf[32] = {};
  win::sockaddr_in from{};
  int from_len = sizeof from;
  // A 5-byte buffer for the 11-byte first datagram keeps "hello" and drops the rest; the next
  // receive returns "second". The sender's address is still filled in.
  EXPECT_EQ(win::recvfrom(r, buf, 5, 0, reinterpret_cast<win::sockaddr*>(&from), &from_len),
            win::SOCKET_ERROR);
  EXPECT_EQ(win::WSAGetLastError(), win::WSAEMSGSIZE);
  EXPECT_EQ(std::string(buf, 5), "hello");
  EXPECT_EQ(from.sin_family, win::AF_INET);
  EXPECT_EQ(win::ntohs(from.sin_port), PortOf(t));
  // The failed recvfrom still counts as a receive and rearms FD_READ, because "second" is still
  // queued.
  ASSERT_TRUE(PumpUntil([&] { return Count(r, win::FD_READ) == 2; }));
  EXPECT_EQ(win::recvfrom(r, buf, sizeof buf, 0, nullptr, nullptr), 6);
  EXPECT_EQ(std::string(buf, 6), "second");
  // An address length of 4 is smaller than sockaddr_in, so the call fails with WSAEFAULT.
  int small = 4;
  EXPECT_EQ(win::recvfrom(r, buf, sizeof buf, 0, reinterpret_cast<win::sockaddr*>(&from), &small),
            win::SOCKET_ERROR);
  EXPECT_EQ(win::WSAGetLastError(), win::WSAEFAULT);
}

TEST_F(WinsockTest, SelectOverPoll) {
  SOCKET c, s;
  std::tie(c, s) = Pair();
  win::fd_set r;
  r.Add(s);
  // A 50 ms timeout with nothing to read: select returns 0 and empties the set.
  win::timeval short_wait{0, 50000};
  EXPECT_EQ(win::select(0, &r, nullptr, nullptr, &short_wait), 0);
  EXPECT_EQ(r.fd_count(), 0u);

  ASSERT_EQ(win::send(c, "q", 1, 0), 1);
  // The previous select emptied r, so s is added again, this time together with c.
  r.Add(s);
  r.Add(c);
  win::fd_set w;
  w.Add(c);
  win::timeval wait{5, 0};
  // s has the byte to read and c can write, giving 2. c has nothing to read, so it is taken out of
  // r.
  EXPECT_EQ(win::select(0, &r, &w, nullptr, &wait), 2);
  EXPECT_TRUE(r.Contains(s));
  EXPECT_FALSE(r.Contains(c));
  EXPECT_TRUE(w.Contains(c));

  // More sockets than the home platform's default set size.
  std::vector<SOCKET> many;
  win::fd_set all;
  // 100 unconnected datagram sockets all report writable.
  for (int i = 0; i < 100; ++i) {
    SOCKET u = Track(win::socket(win::AF_INET, win::SOCK_DGRAM, 0));
    ASSERT_NE(u, win::INVALID_SOCKET);
    all.Add(u);
  }
  EXPECT_EQ(win::select(0, nullptr, &all, nullptr, &wait), 100);

  // A select with no socket in any set is refused with WSAEINVAL instead of just sleeping.
  win::fd_set empty;
  EXPECT_EQ(win::select(0, &empty, nullptr, nullptr, &wait), win::SOCKET_ERROR);
  EXPECT_EQ(win::WSAGetLastError(), win::WSAEINVAL);
  win::fd_set bogus;
  // 12345 is not a socket handle, so select fails with WSAENOTSOCK.
  bogus.Add(12345);
  EXPECT_EQ(win::select(0, &bogus, nullptr, nullptr, &wait), win::SOCKET_ERROR);
  EXPECT_EQ(win::WSAGetLastError(), win::WSAENOTSOCK);

  // A connect still settling when select starts: its data is reported once it has settled.
  SOCKET l = Listener();
  SOCKET t = Track(win::socket(win::AF_INET, win::SOCK_STREAM, 0));
  win::u_long on = 1;
  ASSERT_EQ(win::ioctlsocket(t, win::FIONBIO, &on), 0);
  auto to = Loopback(PortOf(l));
  // The non-blocking connect is left pending. accept on the blocking listener waits for it, and
  // the peer sends "hi" before t is ever checked.
  EXPECT_EQ(win::connect(t, Sa(to), sizeof to), win::SOCKET_ERROR);
  SOCKET peer = Track(win::accept(l, nullptr, nullptr));
  ASSERT_EQ(win::send(peer, "hi", 2, 0), 2);
  r.Clear();
  r.Add(t);
  EXPECT_EQ(win::select(0, &r, nullptr, nullptr, &wait), 1);
  EXPECT_TRUE(r.Contains(t));

  // A peer that hung up reads as readable.
  ASSERT_EQ(win::closesocket(c), 0);
  char buf[4];
  // Reads the "q" sent earlier, leaving only the hang-up to report.
  ASSERT_EQ(win::recv(s, buf, sizeof buf, 0), 1);
  r.Clear();
  r.Add(s);
  EXPECT_EQ(win::select(0, &r, nullptr, nullptr, &wait), 1);
  // Readable because of the hang-up; the read returns 0 for end of stream.
  EXPECT_EQ(win::recv(s, buf, sizeof buf, 0), 0);
}

TEST_F(WinsockTest, OptionsAreTranslated) {
  SOCKET c, s;
  std::tie(c, s) = Pair();
  // Starts at -1, so an option the call fails to write shows up as -1.
  auto get_int = [&](SOCKET k, int level, int name) {
    int v = -1, len = sizeof v;
    EXPECT_EQ(win::getsockopt(k, level, name, reinterpret_cast<char*>(&v), &len), 0);
    return v;
  };
  auto set_int = [&](SOCKET k, int level, int name, int v) {
    return win::setsockopt(k, level, name, reinterpret_cast<char*>(&v), sizeof v);
  };
  EXPECT_EQ(get_int(c, win::SOL_SOCKET, win::SO_TYPE), win::SOCK_STREAM);
  EXPECT_EQ(set_int(c, win::IPPROTO_TCP, win::TCP_NODELAY, 1), 0);
  EXPECT_EQ(get_int(c, win::IPPROTO_TCP, win::TCP_NODELAY), 1);
  char one_byte = 1;
  // SO_KEEPALIVE is set from a single byte, which this boolean option accepts.
  EXPECT_EQ(win::setsockopt(c, win::SOL_SOCKET, win::SO_KEEPALIVE, &one_byte, 1), 0);
  EXPECT_EQ(get_int(c, win::SOL_SOCKET, win::SO_KEEPALIVE), 1);

  // Buffer sizes of 0 or the default leave the kernel's autotuning alone.
  int before = get_int(c, win::SOL_SOCKET, win::SO_RCVBUF);
  EXPECT_EQ(set_int(c, win::SOL_SOCKET, win::SO_RCVBUF, 0), 0);
  EXPECT_EQ(get_int(c, win::SOL_SOCKET, win::SO_RCVBUF), before);
  // Setting exactly kDefaultReceiveBuffer reads back as that value.
  EXPECT_EQ(set_int(c, win::SOL_SOCKET, win::SO_RCVBUF, win::kDefaultReceiveBuffer), 0);
  EXPECT_EQ(get_int(c, win::SOL_SOCKET, win::SO_RCVBUF), win::kDefaultReceiveBuffer);
  EXPECT_EQ(set_int(c, win::SOL_SOCKET, win::SO_SNDBUF, 32768), 0);
  EXPECT_EQ(get_int(c, win::SOL_SOCKET, win::SO_SNDBUF), 32768);

  // Linger on for 7 seconds must read back through getsockopt unchanged.
  win::linger l{1, 7};
  ASSERT_EQ(
      win::setsockopt(c, win::SOL_SOCKET, win::SO_LINGER, reinterpret_cast<char*>(&l), sizeof l),
      0);
  win::linger back{};
  int len = sizeof back;
  ASSERT_EQ(
      win::getsockopt(c, win::SOL_SOCKET, win::SO_LINGER, reinterpret_cast<char*>(&back), &len), 0);
  EXPECT_EQ(back.l_onoff, 1);
  EXPECT_EQ(back.l_linger, 7);
  // SO_DONTLINGER reads as 0 while linger is on.
  EXPECT_EQ(get_int(c, win::SOL_SOCKET, win::SO_DONTLINGER), 0);

  // 0x7777 is not an option name the layer knows, so the call fails with WSAENOPROTOOPT.
  EXPECT_EQ(set_int(c, win::SOL_SOCKET, 0x7777, 1), win::SOCKET_ERROR);
  EXPECT_EQ(win::WSAGetLastError(), win::WSAENOPROTOOPT);
  // SO_TYPE can be read but not set.
  EXPECT_EQ(set_int(c, win::SOL_SOCKET, win::SO_TYPE, 2), win::SOCKET_ERROR);

  // A receive time-out on a blocking socket ends the call with 10060.
  EXPECT_EQ(set_int(s, win::SOL_SOCKET, win::SO_RCVTIMEO, 50), 0);
  EXPECT_EQ(get_int(s, win::SOL_SOCKET, win::SO_RCVTIMEO), 50);
  char buf[4];
  EXPECT_EQ(win::recv(s, buf, sizeof buf, 0), win::SOCKET_ERROR);
  EXPECT_EQ(win::WSAGetLastError(), win::WSAETIMEDOUT);
}

TEST_F(WinsockTest, AddressQueries) {
  SOCKET fresh = Track(win::socket(win::AF_INET, win::SOCK_STREAM, 0));
  win::sockaddr_in a{};
  int len = sizeof a;
  // A socket that was never bound has no local name, so getsockname fails with WSAEINVAL.
  EXPECT_EQ(win::getsockname(fresh, reinterpret_cast<win::sockaddr*>(&a), &len), win::SOCKET_ERROR);
  EXPECT_EQ(win::WSAGetLastError(), win::WSAEINVAL);
  EXPECT_EQ(win::getpeername(fresh, reinterpret_cast<win::sockaddr*>(&a), &len), win::SOCKET_ERROR);
  EXPECT_EQ(win::WSAGetLastError(), win::WSAENOTCONN);
  EXPECT_EQ(win::listen(fresh, 5), win::SOCKET_ERROR);  // not bound
  EXPECT_EQ(win::WSAGetLastError(), win::WSAEINVAL);

  SOCKET c, s;

  std::tie(c, s) = Pair();
  len = sizeof a;
  ASSERT_EQ(win::getpeername(s, reinterpret_cast<win::sockaddr*>(&a), &len), 0);
  EXPECT_EQ(len, static_cast<int>(sizeof a));
  EXPECT_EQ(win::ntohs(a.sin_port), PortOf(c));
  // The peer is loopback, compared in network byte order through inet_addr.
  EXPECT_EQ(a.sin_addr.s_addr, win::inet_addr("127.0.0.1"));
  // Eight bytes is less than sizeof a, so getsockname refuses to write the address.
  int too_small = 8;
  EXPECT_EQ(win::getsockname(s, reinterpret_cast<win::sockaddr*>(&a), &too_small),
            win::SOCKET_ERROR);
  EXPECT_EQ(win::WSAGetLastError(), win::WSAEFAULT);

  char host[256];
  EXPECT_EQ(win::gethostname(host, sizeof host), 0);
  EXPECT_GT(std::strlen(host), 0u);
  // A one-byte buffer holds only the terminator, and the host name is not empty, so the call must
  // fail.
  EXPECT_EQ(win::gethostname(host, 1), win::SOCKET_ERROR);
}

TEST_F(WinsockTest, HostileArgumentsAreRefused) {
  SOCKET s = Track(win::socket(win::AF_INET, win::SOCK_STREAM, 0));
  EXPECT_EQ(win::connect(s, nullptr, 0), win::SOCKET_ERROR);
  EXPECT_EQ(win::WSAGetLastError(), win::WSAEFAULT);
  auto a = Loopback(80);
  EXPECT_EQ(win::connect(s, Sa(a), 8), win::SOCKET_ERROR);  // shorter than the address
  EXPECT_EQ(win::WSAGetLastError(), win::WSAEFAULT);
  // Family 99 is not AF_INET, so bind fails with WSAEAFNOSUPPORT.
  a.sin_family = 99;
  EXPECT_EQ(win::bind(s, Sa(a), sizeof a), win::SOCKET_ERROR);
  EXPECT_EQ(win::WSAGetLastError(), win::WSAEAFNOSUPPORT);
  // A negative length is rejected as a bad buffer.
  EXPECT_EQ(win::send(s, "x", -1, 0), win::SOCKET_ERROR);
  EXPECT_EQ(win::WSAGetLastError(), win::WSAEFAULT);
  EXPECT_EQ(win::recv(s, nullptr, 10, 0), win::SOCKET_ERROR);
  EXPECT_EQ(win::WSAGetLastError(), win::WSAEFAULT);
  EXPECT_EQ(win::send(s, "x", 1, 0x4000), win::SOCKET_ERROR);
  EXPECT_EQ(win::WSAGetLastError(), win::WSAEOPNOTSUPP);
  int v = 1;
  // An option length of 0 is too short for the int value.
  EXPECT_EQ(win::setsockopt(s, win::SOL_SOCKET, win::SO_REUSEADDR, reinterpret_cast<char*>(&v), 0),
            win::SOCKET_ERROR);
  EXPECT_EQ(win::WSAGetLastError(), win::WSAEFAULT);
  char small[2];
  int len = sizeof small;
  // Two bytes cannot hold a linger struct.
  EXPECT_EQ(win::getsockopt(s, win::SOL_SOCKET, win::SO_LINGER, small, &len), win::SOCKET_ERROR);
  EXPECT_EQ(win::WSAGetLastError(), win::WSAEFAULT);
  win::u_long arg = 0;
  // 0x1234 is not a command ioctlsocket accepts, so it fails with WSAEINVAL.
  EXPECT_EQ(win::ioctlsocket(s, 0x1234, &arg), win::SOCKET_ERROR);
  EXPECT_EQ(win::WSAGetLastError(), win::WSAEINVAL);
  EXPECT_EQ(win::ioctlsocket(s, win::FIONBIO, nullptr), win::SOCKET_ERROR);
  EXPECT_EQ(win::WSAGetLastError(), win::WSAEFAULT);
  // Type 9 and family 77 are not supported, and each reports its own error.
  EXPECT_EQ(win::socket(win::AF_INET, 9, 0), win::INVALID_SOCKET);
  EXPECT_EQ(win::WSAGetLastError(), win::WSAESOCKTNOSUPPORT);
  EXPECT_EQ(win::socket(77, win::SOCK_STREAM, 0), win::INVALID_SOCKET);
  EXPECT_EQ(win::WSAGetLastError(), win::WSAEAFNOSUPPORT);

  // A window destroyed right after creation gives a handle that WSAAsyncSelect must refuse.
  win::HWND gone = win::CreateWindowExA(0, kClassName, "", 0, 0, 0, 0, 0, win::HWND_MESSAGE,
                                        nullptr, nullptr, nullptr);
  win::DestroyWindow(gone);
  EXPECT_EQ(win::WSAAsyncSelect(s, gone, kSocketMessage, win::FD_READ), win::SOCKET_ERROR);
  EXPECT_EQ(win::WSAGetLastError(), win::WSAEINVAL);

  EXPECT_EQ(win::recv(win::INVALID_SOCKET, small, 1, 0), win::SOCKET_ERROR);
  EXPECT_EQ(win::WSAGetLastError(), win::WSAENOTSOCK);
  // Not tracked because it is closed here twice on purpose. The second close and
  // SocketDescriptor's -1 show the handle is gone.
  SOCKET t = win::socket(win::AF_INET, win::SOCK_DGRAM, 0);
  EXPECT_EQ(win::closesocket(t), 0);
  EXPECT_EQ(win::closesocket(t), win::SOCKET_ERROR);
  EXPECT_EQ(win::WSAGetLastError(), win::WSAENOTSOCK);
  EXPECT_EQ(win::SocketDescriptor(t), -1);
}

TEST(WinsockText, InetAddrKnownAnswers) {
  struct Case {
    const char* text;
    win::u_long value;  // in memory order, as the four bytes appear
  };
  const Case cases[] = {
      {"1.2.3.4", 0x04030201},         {"127.0.0.1", 0x0100007F},
      {"0x7f.1", 0x0100007F},          {"10.1", 0x0100000A},
      {"255.255.255.255", 0xFFFFFFFF}, {"256.1.1.1", win::INADDR_NONE},
      {"1.2.3.4.5", win::INADDR_NONE}, {"", win::INADDR_NONE},
      {"a.b.c.d", win::INADDR_NONE},
  };
  for (const Case& c : cases) EXPECT_EQ(win::inet_addr(c.text), c.value) << c.text;
  EXPECT_EQ(win::inet_addr(nullptr), win::INADDR_NONE);
  win::in_addr a{win::inet_addr("192.168.10.1")};
  EXPECT_STREQ(win::inet_ntoa(a), "192.168.10.1");
  // These byte swaps confirm the little-endian host that the memory-order values above rely on.
  EXPECT_EQ(win::htons(0x1234), 0x3412);
  EXPECT_EQ(win::htonl(0x01020304u), 0x04030201u);
}

// Same fixture under its own name, so resolver tests are grouped separately in output and in test
// filters.
class ResolverTest : public WinsockTest {};

TEST_F(ResolverTest, LocalhostNamesResolveToLoopback) {
  win::addrinfo hints{};
  hints.ai_family = win::AF_INET;
  hints.ai_socktype = win::SOCK_STREAM;
  hints.ai_flags = win::AI_CANONNAME;
  win::addrinfo* list = nullptr;
  // With AI_CANONNAME, the canonical name comes back as the name asked for, and service "10000"
  // becomes the port in network order.
  ASSERT_EQ(win::getaddrinfo("account.blob.localhost", "10000", &hints, &list), 0);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->ai_family, win::AF_INET);
  EXPECT_STREQ(list->ai_canonname, "account.blob.localhost");
  ASSERT_EQ(list->ai_addrlen, sizeof(win::sockaddr_in));
  auto* in = reinterpret_cast<win::sockaddr_in*>(list->ai_addr);
  EXPECT_EQ(in->sin_family, win::AF_INET);
  EXPECT_EQ(win::ntohs(in->sin_port), 10000);
  EXPECT_EQ(in->sin_addr.s_addr, win::inet_addr("127.0.0.1"));
  win::freeaddrinfo(list);

  hints.ai_family = win::AF_INET6;
  hints.ai_flags = 0;
  // Mixed case and a trailing dot are accepted. Asking for AF_INET6 returns the IPv6 loopback,
  // whose numeric text is "::1".
  ASSERT_EQ(win::getaddrinfo("Blob.LOCALHOST.", nullptr, &hints, &list), 0);
  ASSERT_EQ(list->ai_addrlen, sizeof(win::sockaddr_in6));
  auto* in6 = reinterpret_cast<win::sockaddr_in6*>(list->ai_addr);
  EXPECT_EQ(in6->sin6_family, win::AF_INET6);
  const win::u_char loopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  EXPECT_EQ(std::memcmp(in6->sin6_addr.s6_addr, loopback6, 16), 0);
  char text[win::NI_MAXHOST];
  ASSERT_EQ(win::getnameinfo(list->ai_addr, static_cast<int>(list->ai_addrlen), text, sizeof text,
                             nullptr, 0, win::NI_NUMERICHOST),
            0);
  EXPECT_STREQ(text, "::1");
  win::freeaddrinfo(list);

  // Any family: IPv4 first.
  hints.ai_family = win::AF_UNSPEC;
  ASSERT_EQ(win::getaddrinfo("x.localhost", "80", &hints, &list), 0);
  EXPECT_EQ(list->ai_family, win::AF_INET);
  win::freeaddrinfo(list);

  // gethostbyname returns a single IPv4 address, so the list ends at index 1.
  win::hostent* h = win::gethostbyname("emulator.localhost");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->h_addrtype, win::AF_INET);
  EXPECT_EQ(h->h_length, 4);
  ASSERT_NE(h->h_addr_list[0], nullptr);
  EXPECT_EQ(std::memcmp(h->h_addr_list[0], "\x7f\x00\x00\x01", 4), 0);
  EXPECT_EQ(h->h_addr_list[1], nullptr);

  // A server on 127.0.0.1 is reached by the name.
  SOCKET l = Listener();
  hints.ai_family = win::AF_INET;
  std::string port = std::to_string(PortOf(l));
  // The port is given as decimal text, and the address found must reach the listener with a plain
  // blocking connect.
  ASSERT_EQ(win::getaddrinfo("account.blob.localhost", port.c_str(), &hints, &list), 0);
  SOCKET c = Track(win::socket(win::AF_INET, win::SOCK_STREAM, 0));
  EXPECT_EQ(win::connect(c, list->ai_addr, static_cast<int>(list->ai_addrlen)), 0);
  win::freeaddrinfo(list);
}

TEST_F(ResolverTest, ErrorsUseWinsockNumbers) {
  win::addrinfo hints{};
  hints.ai_flags = win::AI_NUMERICHOST;  // keeps the test off the network
  // list starts as a non-null junk value to show that a failed call writes null into it.
  win::addrinfo* list = reinterpret_cast<win::addrinfo*>(1);
  EXPECT_EQ(win::getaddrinfo("no-such-host.example", nullptr, &hints, &list),
            win::WSAHOST_NOT_FOUND);
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(win::WSAGetLastError(), win::WSAHOST_NOT_FOUND);
  // With AI_NUMERICHOST even a localhost name is not numeric text, so the lookup fails.
  EXPECT_EQ(win::getaddrinfo("a.localhost", nullptr, &hints, &list), win::WSAHOST_NOT_FOUND);
  // No node and no service cannot be resolved.
  EXPECT_EQ(win::getaddrinfo(nullptr, nullptr, nullptr, &list), win::WSAHOST_NOT_FOUND);
  // Reserved names never reach the system resolver, whatever the hints.
  EXPECT_EQ(win::getaddrinfo("no-such-host.invalid", "80", nullptr, &list), win::WSAHOST_NOT_FOUND);
  EXPECT_EQ(win::getaddrinfo("Deep.Name.INVALID.", nullptr, nullptr, &list),
            win::WSAHOST_NOT_FOUND);
  EXPECT_EQ(win::gethostbyname("x.invalid"), nullptr);
  EXPECT_EQ(win::WSAGetLastError(), win::WSAHOST_NOT_FOUND);
  // A flag bit getaddrinfo does not accept gives WSAEINVAL.
  hints.ai_flags = 0x40000000;
  EXPECT_EQ(win::getaddrinfo("127.0.0.1", nullptr, &hints, &list), win::WSAEINVAL);
  hints.ai_flags = 0;
  hints.ai_family = 99;
  EXPECT_EQ(win::getaddrinfo("127.0.0.1", nullptr, &hints, &list), win::WSAEAFNOSUPPORT);
  hints.ai_family = win::AF_INET;
  hints.ai_flags = win::AI_NUMERICSERV;
  // AI_NUMERICSERV rejects the service name "http".
  EXPECT_EQ(win::getaddrinfo("127.0.0.1", "http", &hints, &list), win::WSAHOST_NOT_FOUND);
  hints.ai_flags = 0;
  hints.ai_family = win::AF_INET6;
  // IPv4 text requested as AF_INET6 fails; only the nonzero result is checked, not which error.
  EXPECT_NE(win::getaddrinfo("127.0.0.1", nullptr, &hints, &list), 0);
}

TEST_F(ResolverTest, NumericTextsRoundTrip) {
  win::sockaddr_in6 a{};
  a.sin6_family = win::AF_INET6;
  // inet_pton returns 1 when the text parses.
  ASSERT_EQ(win::inet_pton(win::AF_INET6, "2001:db8::5", &a.sin6_addr), 1);
  a.sin6_port = win::htons(443);
  char host[64], serv[16];
  ASSERT_EQ(win::getnameinfo(reinterpret_cast<win::sockaddr*>(&a), sizeof a, host, sizeof host,
                             serv, sizeof serv, win::NI_NUMERICHOST | win::NI_NUMERICSERV),
            0);
  EXPECT_STREQ(host, "2001:db8::5");
  EXPECT_STREQ(serv, "443");
  // Four bytes cannot hold the host text, so getnameinfo fails with WSAEFAULT.
  char tiny[4];
  EXPECT_EQ(win::getnameinfo(reinterpret_cast<win::sockaddr*>(&a), sizeof a, tiny, sizeof tiny,
                             nullptr, 0, win::NI_NUMERICHOST),
            win::WSAEFAULT);
  // A length of 20 is less than sizeof a, so the address is refused.
  EXPECT_EQ(win::getnameinfo(reinterpret_cast<win::sockaddr*>(&a), 20, host, sizeof host, nullptr,
                             0, win::NI_NUMERICHOST),
            win::WSAEFAULT);
  char text[64];
  win::in_addr v4{win::inet_addr("10.20.30.40")};
  EXPECT_STREQ(win::inet_ntop(win::AF_INET, &v4, text, sizeof text), "10.20.30.40");
  // inet_pton rejects a three-part address, unlike inet_addr's short forms, and returns 0. An
  // unknown family returns -1.
  EXPECT_EQ(win::inet_pton(win::AF_INET, "10.20.30", &v4), 0);
  EXPECT_EQ(win::inet_pton(7, "1.2.3.4", &v4), -1);
}

TEST(LibraryTest, StandInsLoadByNameAndCanBeSwitchedOff) {
  win::HMODULE ws = win::LoadLibraryA("ws2_32.dll");
  ASSERT_NE(ws, nullptr);
  // An uppercase name without ".dll" finds the same module and returns the same handle.
  EXPECT_EQ(win::LoadLibraryA("WS2_32"), ws);  // same module, one more reference
  using GetAddrInfoFn = int (*)(const char*, const char*, const win::addrinfo*, win::addrinfo**);
  // The exported getaddrinfo must be the very function the other tests call directly.
  auto fn = reinterpret_cast<GetAddrInfoFn>(win::GetProcAddress(ws, "getaddrinfo"));
  ASSERT_NE(fn, nullptr);
  EXPECT_EQ(fn, &win::getaddrinfo);
  EXPECT_NE(win::GetProcAddress(ws, "freeaddrinfo"), nullptr);
  EXPECT_NE(win::GetProcAddress(ws, "getnameinfo"), nullptr);
  EXPECT_NE(win::GetProcAddress(ws, "gethostbyaddr"), nullptr);
  EXPECT_EQ(win::GetProcAddress(ws, "GetAddrInfo"), nullptr);  // names are exact
  EXPECT_EQ(win::GetLastError(), win::ERROR_PROC_NOT_FOUND);

  // Switching a library off refuses new loads but leaves handles that are already open working.
  win::SetLibraryEnabled("ws2_32.dll", false);
  EXPECT_EQ(win::LoadLibraryA("ws2_32.dll"), nullptr);
  EXPECT_EQ(win::GetLastError(), win::ERROR_MOD_NOT_FOUND);
  EXPECT_NE(win::GetProcAddress(ws, "getaddrinfo"), nullptr);  // loaded handles keep working
  win::EnableAllLibraries();
  EXPECT_EQ(win::LoadLibraryA("ws2_32.dll"), ws);

  // Three loads succeeded: ws, the WS2_32 name and the reload after EnableAllLibraries. So three
  // frees succeed, and the fourth fails with ERROR_INVALID_HANDLE. After that the old handle no
  // longer finds exports.
  EXPECT_TRUE(win::FreeLibrary(ws));
  EXPECT_TRUE(win::FreeLibrary(ws));
  EXPECT_TRUE(win::FreeLibrary(ws));
  EXPECT_FALSE(win::FreeLibrary(ws));
  EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_HANDLE);
  EXPECT_EQ(win::GetProcAddress(ws, "getaddrinfo"), nullptr);
  win::HMODULE again = win::LoadLibraryA("ws2_32.dll");
  EXPECT_NE(again, ws);  // handles are never reused
  win::FreeLibrary(again);

  // Libraries this platform does not have are missing, as on a machine without them.
  EXPECT_EQ(win::LoadLibraryA("netapi32.dll"), nullptr);
  EXPECT_EQ(win::GetLastError(), win::ERROR_MOD_NOT_FOUND);
  EXPECT_EQ(win::LoadLibraryA("nosuchlib.dll"), nullptr);
  EXPECT_EQ(win::GetLastError(), win::ERROR_MOD_NOT_FOUND);
}

TEST(LibraryTest, NtdllReportsTheVersion) {
  win::HMODULE nt = win::LoadLibraryA("ntdll.dll");
  ASSERT_NE(nt, nullptr);
  using RtlGetVersionFn = win::NTSTATUS (*)(win::RTL_OSVERSIONINFOW*);
  auto fn = reinterpret_cast<RtlGetVersionFn>(win::GetProcAddress(nt, "RtlGetVersion"));
  ASSERT_NE(fn, nullptr);
  win::RTL_OSVERSIONINFOW info{};
  // With dwOSVersionInfoSize left at zero, the call is refused with STATUS_INVALID_PARAMETER.
  EXPECT_EQ(fn(&info), win::STATUS_INVALID_PARAMETER);  // the size must be set
  info.dwOSVersionInfoSize = sizeof info;
  ASSERT_EQ(fn(&info), win::STATUS_SUCCESS);
  // Major version 10 by default. SetReportedVersionForTesting changes what RtlGetVersion returns
  // and is reset to 10.0 so later tests see the default.
  EXPECT_EQ(info.dwMajorVersion, 10u);
  win::SetReportedVersionForTesting(6, 2);
  ASSERT_EQ(fn(&info), win::STATUS_SUCCESS);
  EXPECT_EQ(info.dwMajorVersion, 6u);
  EXPECT_EQ(info.dwMinorVersion, 2u);
  win::SetReportedVersionForTesting(10, 0);
  win::FreeLibrary(nt);
}

TEST(LibraryTest, RealModulesAreOpenedAndCanBeSwitchedOff) {
  // A real shared library name; the test skips on a system where it cannot be opened.
  win::HMODULE m = win::LoadLibraryA("libm.so.6");
  if (m == nullptr) {
    GTEST_SKIP() << "libm.so.6 not loadable here";
  }
  using CosFn = double (*)(double);
  auto cosine = reinterpret_cast<CosFn>(win::GetProcAddress(m, "cos"));
  ASSERT_NE(cosine, nullptr);
  EXPECT_DOUBLE_EQ(cosine(0.0), 1.0);
  EXPECT_EQ(win::GetProcAddress(m, "no_such_symbol_here"), nullptr);
  EXPECT_EQ(win::GetLastError(), win::ERROR_PROC_NOT_FOUND);
  EXPECT_TRUE(win::FreeLibrary(m));

  // Switching off also applies to real modules and is undone right after so later tests can load
  // libm.
  win::SetLibraryEnabled("libm.so.6", false);
  EXPECT_EQ(win::LoadLibraryA("libm.so.6"), nullptr);
  EXPECT_EQ(win::GetLastError(), win::ERROR_MOD_NOT_FOUND);
  win::SetLibraryEnabled("libm.so.6", true);

  EXPECT_EQ(win::LoadLibraryA("/nonexistent/libtoken.so"), nullptr);
  EXPECT_EQ(win::GetLastError(), win::ERROR_MOD_NOT_FOUND);
  EXPECT_EQ(win::LoadLibraryA("/etc/hostname"), nullptr);  // there, but not a module
  // Either error code is accepted for a file that exists but cannot be loaded.
  EXPECT_TRUE(win::GetLastError() == win::ERROR_BAD_EXE_FORMAT ||
              win::GetLastError() == win::ERROR_MOD_NOT_FOUND);
}

// Export used by RegisteredStandInsAnswer. It returns 42 so a call through the pointer from
// GetProcAddress can be recognised.
int FakeEntry() { return 42; }

TEST(LibraryTest, RegisteredStandInsAnswer) {
  static const win::ProcEntry exports[] = {
      {"FakeEntry", reinterpret_cast<win::FARPROC>(&FakeEntry)}};
  win::RegisterStandIn("faketest.dll", exports);
  // "FakeTest", in mixed case and without an extension, finds the module registered as
  // faketest.dll.
  win::HMODULE h = win::LoadLibraryA("FakeTest");
  ASSERT_NE(h, nullptr);
  auto fn = reinterpret_cast<int (*)()>(win::GetProcAddress(h, "FakeEntry"));
  ASSERT_NE(fn, nullptr);
  EXPECT_EQ(fn(), 42);
  win::SetLibraryEnabled("faketest.dll", false);
  EXPECT_EQ(win::LoadLibraryA("faketest.dll"), nullptr);
  // EnableAllLibraries undoes the switch-off before the handle is freed, so other tests can load
  // it again.
  win::EnableAllLibraries();
  win::FreeLibrary(h);
}

}  // namespace
