// HttpClient end to end: request heads captured byte for byte by a scripted peer, hostile
// responses, redirects, cookies and credentials, bodies from streams, and real exchanges with
// nginx (downloads, uploads, keep-alive, gzip, HEAD, 204, 304, 404, redirect limits).
#include "http/http_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "foundation/memory_stream.h"
#include "tests/peers/nginx_peer.h"
#include "tests/peers/scripted_peer.h"
#include "tests/support/test_support.h"

namespace {

using testsupport::NginxPeer;
using testsupport::ScriptedPeer;
using Script = ScriptedPeer::Script;

// One recorded callback: the slot it came on and the arguments the Sink copied out of it, as text
// or as numbers, in the order the Sink lists them for that slot.
struct Event {
  int slot;
  std::vector<std::string> texts;
  std::vector<long long> numbers;
};

// Records every event the client fires, so tests can check which events came, in what order and
// with what values. It also answers the redirect event through refuse_redirects.
class Sink : public tw::EventSink {
 public:
  void SetCodePage(int) override {}
  // Each slot has its own argument layout, so the Sink casts the untyped pointers by slot. Slots
  // it does not list are still recorded, with no texts or numbers, so Count stays right for them.
  // Returning 0 leaves the client's own handling as it is.
  int Fire(int slot, std::span<void* const> args) override {
    Event e;
    e.slot = slot;
    switch (slot) {
      case tw::kHttpEventHeader:
        e.texts = {static_cast<const char*>(args[0]), static_cast<const char*>(args[1])};
        break;
      case tw::kHttpEventStatus:
        // The status event carries its number in the middle argument, so texts take the first and
        // third arguments and numbers take the second.
        e.texts = {static_cast<const char*>(args[0]), static_cast<const char*>(args[2])};
        e.numbers = {*static_cast<int*>(args[1])};
        break;
      case tw::kHttpEventStartTransfer:
      case tw::kHttpEventEndTransfer:
        e.numbers = {*static_cast<int*>(args[0])};
        break;
      case tw::kHttpEventTransfer:
        // Keeps the first, second, third and fifth arguments; the second is 64-bit. The upload
        // test reads numbers[0] == 0 for the body being sent and numbers[1] as the running byte
        // count.
        e.numbers = {*static_cast<int*>(args[0]), *static_cast<int64_t*>(args[1]),
                     *static_cast<int*>(args[2]), *static_cast<int*>(args[4])};
        break;
      case tw::kHttpEventRedirect:
        e.texts = {static_cast<const char*>(args[0])};
        // The second argument is a flag the client reads back after the event; writing 0 into it
        // declines the redirect, which the refused-redirect test expects to end as a protocol
        // error.
        if (refuse_redirects) *static_cast<int*>(args[1]) = 0;
        break;
      case tw::kHttpEventSetCookie:
        e.texts = {static_cast<const char*>(args[0]), static_cast<const char*>(args[1])};
        break;
      case tw::kHttpEventError:
        e.numbers = {*static_cast<int*>(args[0])};
        e.texts = {static_cast<const char*>(args[1])};
        break;
      default:
        break;
    }
    events.push_back(e);
    return 0;
  }
  // Number of recorded events on one slot, counted by a linear scan; zero when none came.
  int Count(int slot) const {
    int n = 0;
    for (const Event& e : events) n += e.slot == slot ? 1 : 0;
    return n;
  }
  std::vector<Event> events;
  bool refuse_redirects = false;
};

// Test client that routes its events into its own Sink and exposes protected state and settings
// through small helpers. The 10 second timeout keeps a stuck exchange from hanging the test.
class Client : public tw::HttpClient {
 public:
  // The sink member is built before this body runs, so its address is valid when handed over.
  Client() {
    set_event_sink(&sink);
    SetTimeout(10, true);
  }
  // Detaches the sink in the body, before the sink member is destroyed; the base destructor runs
  // after that and must not reach a dead sink.
  ~Client() override { set_event_sink(nullptr); }
  // The request head as it would be sent.
  std::string Head(bool has_body) {
    // Head fills in, by hand, the verb, version and request length that a transfer would set, then
    // builds the head without connecting, so the header tests need no server. A refused build
    // comes back as "<refused>" instead of a head.
    verb_.SetText(has_body ? "POST" : "GET");
    negotiated_version_.Assign(http_version_);
    request_content_length_ = post_data_.length();
    tw::ByteString head;
    if (BuildRequestHead(has_body, head) != 0) return "<refused>";
    // The handle is closed after each build, so repeated calls to Head on one client do not keep
    // it open between them.
    attached_handle_.Close();
    return std::string(head.data(), static_cast<size_t>(head.length()));
  }
  int Set(const std::string& setting) { return ConfigText(setting.c_str(), nullptr); }
  // ConfigText with an answer pointer reads a setting instead of writing it; the answer stays ""
  // when nothing is written to it.
  std::string Get(const char* name) {
    const char* answer = "";
    ConfigText(name, &answer);
    return answer;
  }
  std::string Data() const {
    return std::string(transferred_data().data(), static_cast<size_t>(transferred_data().length()));
  }
  std::string Error() const { return error_text().c_str(); }
  Sink sink;
};

// Digest of a byte string in hex: the bytes go to a temporary file, sha256sum reads it, and the
// first 64 characters of its output are the digest, before the file name it also prints. Comparing
// digests keeps failure messages of the megabyte tests short.
std::string Sha256Hex(const std::string& bytes) {
  const std::string dir = testsupport::MakeTempDir();
  const std::string path = dir + "/blob";
  {
    std::ofstream f(path, std::ios::binary);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  std::string out = testsupport::RunCommand("sha256sum " + path);
  std::filesystem::remove_all(dir);
  return out.substr(0, 64);
}

// Repeatable pseudo-random bytes: the same seed gives the same string on every run, so failures
// reproduce; each byte is the low 8 bits of one Mersenne Twister draw.
std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(rng() & 0xFF);
  return s;
}

std::string ReadBinary(const std::string& path) { return testsupport::ReadFile(path); }

bool StartPeer(ScriptedPeer& peer) { return peer.Start(); }

// ---- Request heads, byte for byte ----

TEST(HttpRequestHead, GetWithEveryHeaderInItsOrder) {
  // The peer reads one request head, answers "ok" and closes, so exactly one request is captured.
  ScriptedPeer peer(Script{ScriptedPeer::WaitHead(),
                           ScriptedPeer::Send(ScriptedPeer::HttpResponse("ok")), ScriptedPeer::Close()});
  ASSERT_TRUE(StartPeer(peer));
  Client c;
  // The URL is set before the other settings and again after them; the request line and Host in
  // the expected head come from this URL.
  ASSERT_EQ(c.SetUrl((peer.base_url() + "/p/a?q=1").c_str(), false), 0);
  c.SetAccept("*/*");
  c.SetReferer("http://ref/");
  c.SetFrom("me@example.com");
  c.SetPragma("no-cache");
  c.SetIfModifiedSince("Sat, 01 Jan 2000 00:00:00 GMT");
  c.SetRange("0-9");
  c.SetUser("u");
  c.SetPassword("p");
  ASSERT_EQ(c.Set("OtherHeaders=X-One: 1\r\nX-Two: 2\r\n\r\n"), 0);
  ASSERT_EQ(c.Set("HttpCookies=a=b"), 0);
  ASSERT_EQ(c.SetUrl((peer.base_url() + "/p/a?q=1").c_str(), false), 0);
  ASSERT_EQ(c.DoTransfer(tw::kHttpActionGet), 0) << c.Error();
  ASSERT_TRUE(peer.WaitForConnections(1, 5000));
  const std::string expected = "GET /p/a?q=1 HTTP/1.1\r\nHost: 127.0.0.1:" +
                               std::to_string(peer.port()) +
                               "\r\nAuthorization: Basic dTpw"
                               "\r\nAccept: */*"
                               "\r\nAccept-Encoding: gzip, deflate"
                               "\r\nFrom: me@example.com"
                               "\r\nUser-Agent: Halvane HTTP Component"
                               "\r\nIf-Modified-Since: Sat, 01 Jan 2000 00:00:00 GMT"
                               "\r\nReferer: http://ref/"
                               "\r\nPragma: no-cache"
                               "\r\nRange: bytes=0-9"
                               "\r\nCookie: a=b"
                               "\r\nConnection: close"
                               "\r\nX-One: 1\r\nX-Two: 2\r\n\r\n";
  EXPECT_EQ(peer.request(0), expected);
  EXPECT_EQ(c.Data(), "ok");
  // HttpCookies is used once.
  EXPECT_EQ(c.Get("HttpCookies"), "");
}

TEST(HttpRequestHead, HostRulesPortsAndIpv6) {
  Client c;
  ASSERT_EQ(c.SetUrl("http://example.com:8080/x", false), 0);
  // 41 characters are the request line and the Host line; the port stays in Host because 8080 is
  // not the scheme's default.
  EXPECT_EQ(c.Head(false).substr(0, 41), "GET /x HTTP/1.1\r\nHost: example.com:8080\r\n");
  ASSERT_EQ(c.SetUrl("http://example.com/x", false), 0);
  EXPECT_NE(c.Head(false).find("\r\nHost: example.com\r\n"), std::string::npos);
  ASSERT_EQ(c.SetUrl("https://example.com:443/x", false), 0);
  // An explicit 443 on https is dropped from Host just as the implied 80 is on http.
  EXPECT_NE(c.Head(false).find("\r\nHost: example.com\r\n"), std::string::npos);
  ASSERT_EQ(c.SetUrl("http://[fe80::1%25eth0]:81/v6", false), 0);
  // The IPv6 zone identifier (%25eth0) belongs to the local machine, so Host keeps only the
  // bracketed address and the port.
  EXPECT_NE(c.Head(false).find("\r\nHost: [fe80::1]:81\r\n"), std::string::npos) << c.Head(false);
  ASSERT_EQ(c.Set("OtherHeaders=host: other\r\n"), 0);
  // A host line in OtherHeaders, in any letter case, takes the place of the built Host line.
  EXPECT_EQ(c.Head(false).find("Host: [fe80"), std::string::npos);
  ASSERT_EQ(c.Set("OtherHeaders="), 0);
  ASSERT_EQ(c.Set("AbsoluteURI=true"), 0);
  const std::string head = c.Head(false);
  // An absolute URI keeps the whole URL, zone identifier included; the 34 characters are "GET ",
  // the URL and the space before the version, and no Host line is sent at all.
  EXPECT_EQ(head.substr(0, 34), "GET http://[fe80::1%25eth0]:81/v6 ");
  EXPECT_EQ(head.find("Host:"), std::string::npos);
}

TEST(HttpRequestHead, KeepAliveHeaderByVersionAndBodyFraming) {
  Client c;
  ASSERT_EQ(c.SetUrl("http://h/x", false), 0);
  ASSERT_EQ(c.Set("KeepAlive=true"), 0);
  // HTTP/1.1 keeps connections open by default, so KeepAlive adds no Connection header there;
  // HTTP/1.0 needs the explicit Keep-Alive line checked next.
  EXPECT_EQ(c.Head(false).find("Connection:"), std::string::npos);
  ASSERT_EQ(c.Set("HTTPVersion=1.0"), 0);
  EXPECT_NE(c.Head(false).find("GET /x HTTP/1.0\r\n"), std::string::npos);
  EXPECT_NE(c.Head(false).find("\r\nConnection: Keep-Alive\r\n"), std::string::npos);
  ASSERT_EQ(c.Set("HTTPVersion=1.1"), 0);
  c.SetPostData("abc", 3);
  c.SetContentType("text/plain");
  // "Component" ends the User-Agent line, so Content-Type follows User-Agent at once and
  // Content-Length comes last, right before the empty line.
  EXPECT_NE(c.Head(true).find("Component\r\nContent-Type: text/plain\r\nContent-Length: 3\r\n\r\n"),
            std::string::npos)
      << c.Head(true);
  ASSERT_EQ(c.Set("UseChunkedEncoding=true"), 0);
  // With chunked encoding on, the length of the three bytes is not declared; the two framings are
  // never sent together.
  EXPECT_NE(c.Head(true).find("Transfer-Encoding: chunked\r\n\r\n"), std::string::npos);
  EXPECT_EQ(c.Head(true).find("Content-Length"), std::string::npos);
}

// Every check here must fail before a socket is written, and the peer's captured requests prove
// it: each one is empty.
TEST(HttpRequestHead, LineBreaksInHeaderTextsAreRefusedBeforeAnythingIsSent) {
  ScriptedPeer peer(Script{ScriptedPeer::WaitHead(), ScriptedPeer::Send(ScriptedPeer::HttpResponse("ok"))});
  ASSERT_TRUE(StartPeer(peer));
  Client c;
  ASSERT_EQ(c.SetUrl((peer.base_url() + "/").c_str(), false), 0);
  // A line break in a setting's value is refused when the setting is made, and so is one in the
  // URL.
  EXPECT_EQ(c.Set("UserAgent=a\r\nX-Evil: 1"), tw::kErrHttpInvalidValue);
  EXPECT_EQ(c.SetUrl("http://h/a\nb", false), tw::kErrHttpInvalidValue);

  // An empty line inside OtherHeaders would end the head early.
  ASSERT_EQ(c.Set("OtherHeaders=X-A: 1\r\n\r\nGET /smuggled HTTP/1.1\r\n"), 0);
  // OtherHeaders is accepted when set and refused at transfer, because only when the head is built
  // does the empty line inside it show.
  EXPECT_EQ(c.DoTransfer(tw::kHttpActionGet), tw::kErrHttpInvalidValue);
  EXPECT_NE(c.Error().find("header injection"), std::string::npos);
  // OtherHeaders and then Referer are cleared after their checks so that the next refusal comes
  // from the next value alone.
  ASSERT_EQ(c.Set("OtherHeaders="), 0);
  c.SetReferer("http://x/\rY: z");
  EXPECT_EQ(c.DoTransfer(tw::kHttpActionGet), tw::kErrHttpInvalidValue);
  c.SetReferer("");
  ASSERT_EQ(c.Set("HttpCookies=a=b\nX: y"), 0);
  EXPECT_EQ(c.DoTransfer(tw::kHttpActionGet), tw::kErrHttpInvalidValue);
  // A method with a line break would write a whole request line and more; it is refused like the
  // other texts.
  c.SetMethod("GET /x HTTP/1.1\r\nX:");
  EXPECT_EQ(c.DoTransfer(tw::kHttpActionGet), tw::kErrHttpInvalidValue);
  peer.Stop();
  // The peer never sent a Close step, so Stop ends it; empty captures mean no byte of any refused
  // request arrived.
  for (const std::string& r : peer.requests()) EXPECT_EQ(r, "");
}

TEST(HttpRequestHead, OtherHeadersWithBareLfLinesAreSentWithCrLf) {
  Client c;
  ASSERT_EQ(c.SetUrl("http://h/x", false), 0);
  ASSERT_EQ(c.Set("OtherHeaders=A: 1\nB: 2\n\n\n"), 0);
  const std::string head = c.Head(false);
  // Bare LF endings become CR LF and the run of trailing empty lines becomes one; the last 14
  // bytes are the two lines of 6 bytes each and the final CR LF.
  EXPECT_EQ(head.substr(head.size() - 14), "A: 1\r\nB: 2\r\n\r\n");
}

TEST(HttpRequestHead, EncodeUrlKeepsSlashAndAtAndEncodesTheQuerySlash) {
  Client c;
  ASSERT_EQ(c.Set("EncodeURL=true"), 0);
  ASSERT_EQ(c.SetUrl("http://h/a b/@c?k=v/w", false), 0);
  // The space becomes %20; slash and at-sign stay in the path, while the slash in the query
  // becomes %2F. The 32 characters are the whole request line with its CR LF.
  EXPECT_EQ(c.Head(false).substr(0, 32), "GET /a%20b/@c?k=v%2Fw HTTP/1.1\r\n");
}

// ---- Bodies sent ----

TEST(HttpRequestBody, ChunkedPiecesOfChunkSizeAndTheLastChunk) {
  ScriptedPeer peer(Script{ScriptedPeer::WaitRequest(),
                           ScriptedPeer::Send(ScriptedPeer::HttpResponse("done")), ScriptedPeer::Close()});
  ASSERT_TRUE(StartPeer(peer));
  Client c;
  ASSERT_EQ(c.SetUrl((peer.base_url() + "/up").c_str(), false), 0);
  ASSERT_EQ(c.Set("UseChunkedEncoding=true"), 0);
  // ChunkSize=0 still gives pieces of 16384 bytes, the default the settings test reads back.
  ASSERT_EQ(c.Set("ChunkSize=0"), 0);
  const std::string body = RandomBytes(40000, 1);
  c.SetPostData(body.data(), static_cast<int>(body.size()));
  ASSERT_EQ(c.DoTransfer(tw::kHttpActionPost), 0) << c.Error();
  ASSERT_TRUE(peer.WaitForConnections(1, 5000, true));
  const std::string wire = peer.request(0);
  // The body starts after the first empty line, 4 bytes past the start of "\r\n\r\n".
  const size_t at = wire.find("\r\n\r\n") + 4;
  // 40000 bytes give two chunks of 16384 (hex 4000) and a last one of 40000 - 32768 = 7232 (hex
  // 1c40), each followed by CR LF, then the zero chunk and the empty line.
  const std::string expected = "4000\r\n" + body.substr(0, 16384) + "\r\n4000\r\n" +
                               body.substr(16384, 16384) + "\r\n1c40\r\n" + body.substr(32768) +
                               "\r\n0\r\n\r\n";
  EXPECT_TRUE(wire.compare(at, std::string::npos, expected) == 0);
  // Progress of the body: 16384, 32768, 40000.
  std::vector<long long> counts;
  for (const Event& e : c.sink.events) {
    // Only events with first number 0 are body progress; their second number is the running total,
    // one report per chunk.
    if (e.slot == tw::kHttpEventTransfer && e.numbers[0] == 0) counts.push_back(e.numbers[1]);
  }
  EXPECT_EQ(counts, (std::vector<long long>{16384, 32768, 40000}));
}

TEST(HttpRequestBody, CompressedBodyNeverExceedsItsContentLength) {
  ScriptedPeer peer(Script{ScriptedPeer::WaitRequest(),
                           ScriptedPeer::Send(ScriptedPeer::HttpResponse("")), ScriptedPeer::Close()});
  ASSERT_TRUE(StartPeer(peer));
  const std::string dir = testsupport::MakeTempDir();
  const std::string file = dir + "/attached.txt";
  const std::string file_text(50000, 'f');
  std::ofstream(file, std::ios::binary) << file_text;
  Client c;
  ASSERT_EQ(c.SetUrl((peer.base_url() + "/z").c_str(), false), 0);
  // The compressed body is one gzip stream made of the post data followed by the attached file,
  // and its length is declared up front; the check is that the bytes after the head number exactly
  // that length.
  ASSERT_EQ(c.Set("CompressHTTPRequest=1"), 0);
  const std::string post(30000, 'p');
  c.SetPostData(post.data(), static_cast<int>(post.size()));
  ASSERT_EQ(c.SetAttachedFile(file.c_str()), 0);
  ASSERT_EQ(c.DoTransfer(tw::kHttpActionPut), 0) << c.Error();
  ASSERT_TRUE(peer.WaitForConnections(1, 5000, true));
  const std::string wire = peer.request(0);
  const size_t at = wire.find("\r\n\r\n") + 4;
  const size_t cl = wire.find("Content-Length: ");
  ASSERT_NE(cl, std::string::npos);
  // stoul reads the digits after "Content-Length: " (16 characters) and stops at the CR.
  const size_t declared = std::stoul(wire.substr(cl + 16));
  EXPECT_NE(wire.find("Content-encoding: gzip\r\n"), std::string::npos);
  EXPECT_EQ(wire.size() - at, declared);
  // The body is one gzip stream of the post data and the file.
  std::vector<std::string> out;
  // Python's zlib with wbits 31 reads a gzip stream; the script prints the decompressed length and
  // the count of 'p' and 'f' bytes, and the test is skipped where Python is missing.
  TW_PYTHON_OR_SKIP(
      "import sys,zlib,binascii\n"
      "for l in sys.stdin:\n"
      "  d=zlib.decompress(binascii.unhexlify(l.strip()),31)\n"
      "  print(len(d), d.count(b'p'), d.count(b'f'))\n",
      testsupport::Hex(wire.data() + at, wire.size() - at) + "\n", &out);
  ASSERT_EQ(out.size(), 1u);
  // 30000 bytes of post data plus the 50000-byte file make 80000 bytes, each kind whole.
  EXPECT_EQ(out[0], "80000 30000 50000");
  std::filesystem::remove_all(dir);
}

// A caller's stream over a string, counting its rewinds.
class StringCallerStream : public tw::CallerStream {
 public:
  // A stream made with seekable false refuses every seek, which the redirect tests use to force a
  // failed rewind.
  explicit StringCallerStream(std::string data, bool seekable = true)
      : data_(std::move(data)), seekable_(seekable) {}
  int Read(void* buffer, int n) override {
    // Reads at most what is left; at the end take is 0 and Read returns 0.
    const size_t take = std::min(static_cast<size_t>(n), data_.size() - pos_);
    std::memcpy(buffer, data_.data() + pos_, take);
    pos_ += take;
    return static_cast<int>(take);
  }
  // Upload-only stream: every write is refused with -1.
  int Write(const void*, int) override { return -1; }
  void Close() override {}
  uint64_t Size() override { return data_.size(); }
  int64_t Seek(int64_t offset, int origin) override {
    // Only seeks from the start are served; a refused seek returns -1 and does not count.
    if (!seekable_ || origin != tw::kSeekBegin) return -1;
    ++seeks;
    pos_ = static_cast<size_t>(offset);
    return offset;
  }
  int seeks = 0;

 private:
  std::string data_;
  size_t pos_ = 0;
  bool seekable_;
};

// A 307 keeps the method and the body, so the client must send the 100000 bytes again to the
// target, which needs one rewind of the caller's stream.
TEST(HttpRequestBody, A307RedirectSendsTheStreamAgainFromItsStart) {
  ScriptedPeer target(Script{ScriptedPeer::WaitRequest(),
                             ScriptedPeer::Send(ScriptedPeer::HttpResponse("stored")), ScriptedPeer::Close()});
  ASSERT_TRUE(StartPeer(target));
  ScriptedPeer first(Script{ScriptedPeer::WaitRequest(),
                            ScriptedPeer::Send(ScriptedPeer::HttpResponse(
                                "", "Location: " + target.base_url() + "/b\r\n", 307,
                                "Temporary Redirect")),
                            ScriptedPeer::Close()});
  ASSERT_TRUE(StartPeer(first));
  const std::string body = RandomBytes(100000, 7);
  StringCallerStream stream(body);
  Client c;
  ASSERT_EQ(c.Set("FollowRedirects=1"), 0);
  ASSERT_EQ(c.SetUrl((first.base_url() + "/a").c_str(), false), 0);
  c.SetUploadCallerStream(&stream);
  ASSERT_EQ(c.DoTransfer(tw::kHttpActionPost), 0) << c.Error();
  EXPECT_EQ(c.Data(), "stored");
  // One seek: the stream is rewound once for the second sending, not before the first.
  EXPECT_EQ(stream.seeks, 1);
  ASSERT_TRUE(target.WaitForConnections(1, 5000, true));
  const std::string wire = target.request(0);
  // The target's capture after the head is the body byte for byte.
  EXPECT_EQ(wire.substr(wire.find("\r\n\r\n") + 4), body);
}

// The redirect needs the body again and the stream refuses to rewind, so the transfer ends with a
// file error before anything reaches the target.
TEST(HttpRequestBody, AStreamThatCannotBeRewoundFailsClearlyOnARedirect) {
  ScriptedPeer target(Script{ScriptedPeer::WaitRequest(),
                             ScriptedPeer::Send(ScriptedPeer::HttpResponse("x")), ScriptedPeer::Close()});
  ASSERT_TRUE(StartPeer(target));
  ScriptedPeer first(Script{ScriptedPeer::WaitRequest(),
                            ScriptedPeer::Send(ScriptedPeer::HttpResponse(
                                "", "Location: " + target.base_url() + "/b\r\n", 307,
                                "Temporary Redirect")),
                            ScriptedPeer::Close()});
  ASSERT_TRUE(StartPeer(first));
  StringCallerStream stream("payload", false);
  Client c;
  ASSERT_EQ(c.Set("FollowRedirects=1"), 0);
  ASSERT_EQ(c.SetUrl((first.base_url() + "/a").c_str(), false), 0);
  c.SetUploadCallerStream(&stream);
  EXPECT_EQ(c.DoTransfer(tw::kHttpActionPost), tw::kErrHttpFile);
  EXPECT_NE(c.Error().find("cannot be rewound"), std::string::npos);
  target.Stop();
  // After Stop the target's first capture is empty: the second request was never sent.
  EXPECT_EQ(target.request(0), "");
}

TEST(HttpRequestBody, PostAnswered303BecomesAGetWithoutBody) {
  ScriptedPeer peer;
  // Each new connection takes the next script: the first answers the POST with 303 and closes, the
  // second serves the follow-up request.
  peer.SetScripts({Script{ScriptedPeer::WaitRequest(),
                          ScriptedPeer::Send(ScriptedPeer::HttpResponse("", "Location: /done\r\n", 303,
                                                                        "See Other")),
                          ScriptedPeer::Close()},
                   Script{ScriptedPeer::WaitHead(), ScriptedPeer::Send(ScriptedPeer::HttpResponse("got")),
                          ScriptedPeer::Close()}});
  ASSERT_TRUE(StartPeer(peer));
  Client c;
  ASSERT_EQ(c.Set("FollowRedirects=1"), 0);
  ASSERT_EQ(c.SetUrl((peer.base_url() + "/form").c_str(), false), 0);
  c.SetPostData("a=1", 3);
  ASSERT_EQ(c.DoTransfer(tw::kHttpActionPost), 0) << c.Error();
  EXPECT_EQ(c.Data(), "got");
  ASSERT_TRUE(peer.WaitForConnections(2, 5000, true));
  // A 303 turns the POST into a GET of the Location, with no body and so no Content-Length.
  EXPECT_EQ(peer.request(1).substr(0, 20), "GET /done HTTP/1.1\r\n");
  EXPECT_EQ(peer.request(1).find("Content-Length"), std::string::npos);
  EXPECT_EQ(c.sink.Count(tw::kHttpEventRedirect), 1);
}

// ---- Redirects, credentials and cookies ----

TEST(HttpRedirect, AnotherHostGetsNoAuthorizationNoCookiesNoCredentials) {
  ScriptedPeer other(Script{ScriptedPeer::WaitHead(), ScriptedPeer::Send(ScriptedPeer::HttpResponse("B")),
                            ScriptedPeer::Close()});
  ASSERT_TRUE(StartPeer(other));
  // The first host sets a cookie and redirects to the other peer, a different port on the same
  // address, so it counts as another host.
  ScriptedPeer first(Script{
      ScriptedPeer::WaitHead(),
      ScriptedPeer::Send(ScriptedPeer::HttpResponse(
          "", "Set-Cookie: sid=secret; path=/\r\nLocation: " + other.base_url() + "/b\r\n", 302,
          "Found")),
      ScriptedPeer::Close()});
  ASSERT_TRUE(StartPeer(first));
  Client c;
  ASSERT_EQ(c.Set("FollowRedirects=1"), 0);
  ASSERT_EQ(c.SetUrl((first.base_url() + "/a").c_str(), false), 0);
  ASSERT_EQ(c.Set("Authorization=Bearer token-123"), 0);
  ASSERT_EQ(c.Set("ProxyAuthorization=Basic cHJveHk6cHc="), 0);
  // The caller's own cookie is named "own" and has no value; OR-ing the two codes gives 0 only
  // when both calls succeed.
  ASSERT_EQ(c.cookies().SetCount(1) | c.cookies().Set(0, tw::CookieJar::kName, "own"), 0);
  ASSERT_EQ(c.DoTransfer(tw::kHttpActionGet), 0) << c.Error();
  EXPECT_EQ(c.Data(), "B");
  ASSERT_TRUE(first.WaitForConnections(1, 5000, true));
  const std::string to_first = first.request(0);
  EXPECT_NE(to_first.find("Authorization: Bearer token-123"), std::string::npos);
  // A Proxy-Authorization value is set but no proxy is configured, so the header is not sent even
  // to the first host.
  EXPECT_EQ(to_first.find("Proxy-Authorization"), std::string::npos);
  ASSERT_TRUE(other.WaitForConnections(1, 5000, true));
  const std::string to_other = other.request(0);
  // Neither the set Authorization nor any cookie, the first host's or the caller's, follows the
  // redirect to the other host.
  EXPECT_EQ(to_other.find("Authorization"), std::string::npos) << to_other;
  EXPECT_EQ(to_other.find("Cookie"), std::string::npos) << to_other;
  // The caller's own cookie goes with its next request, to any host.
  ASSERT_EQ(c.SetUrl((other.base_url() + "/c").c_str(), false) | c.DoTransfer(tw::kHttpActionGet), 0) << c.Error();
  ASSERT_TRUE(other.WaitForConnections(2, 5000, true));
  // The caller's cookie, name with an empty value, is sent as "own=" on a request the caller makes
  // itself.
  EXPECT_NE(other.request(1).find("Cookie: own=\r\n"), std::string::npos);
}

TEST(HttpRedirect, BasicCredentialsOfTheFirstHostStayThere) {
  ScriptedPeer other(Script{ScriptedPeer::WaitHead(), ScriptedPeer::Send(ScriptedPeer::HttpResponse("B")),
                            ScriptedPeer::Close()});
  ASSERT_TRUE(StartPeer(other));
  ScriptedPeer first(Script{ScriptedPeer::WaitHead(),
                            ScriptedPeer::Send(ScriptedPeer::HttpResponse(
                                "", "Location: " + other.base_url() + "/b\r\n", 301, "Moved")),
                            ScriptedPeer::Close()});
  ASSERT_TRUE(StartPeer(first));
  Client c;
  ASSERT_EQ(c.Set("FollowRedirects=1"), 0);
  ASSERT_EQ(c.SetUrl((first.base_url() + "/a").c_str(), false), 0);
  c.SetUser("user");
  c.SetPassword("pass");
  ASSERT_EQ(c.DoTransfer(tw::kHttpActionGet), 0) << c.Error();
  ASSERT_TRUE(first.WaitForConnections(1, 5000, true));
  ASSERT_TRUE(other.WaitForConnections(1, 5000, true));
  // The user and password become Basic credentials for the first host only; the other host gets
  // none after the 301.
  EXPECT_NE(first.request(0).find("Authorization: Basic dXNlcjpwYXNz"), std::string::npos);
  EXPECT_EQ(other.request(0).find("Authorization"), std::string::npos);
}

TEST(HttpRedirect, SameHostKeepsCookiesAndARefusedRedirectIs151) {
  ScriptedPeer peer;
  peer.SetScripts({Script{ScriptedPeer::WaitHead(),
                          ScriptedPeer::Send(ScriptedPeer::HttpResponse(
                              "", "Set-Cookie: sid=1; path=/\r\nLocation: /next\r\n", 302, "Found")),
                          ScriptedPeer::Close()},
                   Script{ScriptedPeer::WaitHead(), ScriptedPeer::Send(ScriptedPeer::HttpResponse("n")),
                          ScriptedPeer::Close()}});
  ASSERT_TRUE(StartPeer(peer));
  Client c;
  // This test relies on FollowRedirects=2 following a redirect to the same host, which keeps the
  // cookie that the redirecting answer set.
  ASSERT_EQ(c.Set("FollowRedirects=2"), 0);
  ASSERT_EQ(c.SetUrl((peer.base_url() + "/start").c_str(), false), 0);
  ASSERT_EQ(c.DoTransfer(tw::kHttpActionGet), 0) << c.Error();
  ASSERT_TRUE(peer.WaitForConnections(2, 5000, true));
  EXPECT_NE(peer.request(1).find("\r\nCookie: sid=1\r\n"), std::string::npos);
  EXPECT_EQ(c.sink.Count(tw::kHttpEventSetCookie), 1);
  // url() reports the final location after the redirect, not the one the caller set.
  EXPECT_STREQ(c.url().c_str(), (peer.base_url() + "/next").c_str());

  ScriptedPeer again(Script{ScriptedPeer::WaitHead(),
                            ScriptedPeer::Send(ScriptedPeer::HttpResponse("", "Location: /x\r\n", 302,
                                                                          "Found")),
                            ScriptedPeer::Close()});
  ASSERT_TRUE(StartPeer(again));
  Client d;
  // The Sink declines the redirect, so the 302 stands as the answer and becomes a protocol error
  // carrying its status line.
  d.sink.refuse_redirects = true;
  ASSERT_EQ(d.Set("FollowRedirects=1"), 0);
  ASSERT_EQ(d.SetUrl((again.base_url() + "/start").c_str(), false), 0);
  EXPECT_EQ(d.DoTransfer(tw::kHttpActionGet), tw::kErrHttpProtocol);
  EXPECT_EQ(d.Error(), "HTTP protocol error. 302 Found.");
}

TEST(HttpRedirect, IdenticalUrlAndMissingLocation) {
  // SendFn builds the answer when it runs; it ignores the request and redirects to the very path
  // asked for.
  ScriptedPeer peer(Script{ScriptedPeer::WaitHead(),
                           ScriptedPeer::SendFn([](const std::string&) {
                             return ScriptedPeer::HttpResponse("", "Location: /same\r\n", 302, "Found");
                           }),
                           ScriptedPeer::Close()});
  ASSERT_TRUE(StartPeer(peer));
  Client c;
  ASSERT_EQ(c.Set("FollowRedirects=1"), 0);
  ASSERT_EQ(c.SetUrl((peer.base_url() + "/same").c_str(), false), 0);
  EXPECT_EQ(c.DoTransfer(tw::kHttpActionGet), tw::kErrHttpProtocol);
  // A redirect to the URL just requested would loop, so the client stops at once.
  EXPECT_EQ(c.Error(), "Attempting to redirect to identical URL.  Aborting connection.");

  ScriptedPeer bare(Script{ScriptedPeer::WaitHead(),
                           ScriptedPeer::Send(ScriptedPeer::HttpResponse("", "", 301, "Moved")),
                           ScriptedPeer::Close()});
  ASSERT_TRUE(StartPeer(bare));
  Client d;
  ASSERT_EQ(d.Set("FollowRedirects=1"), 0);
  ASSERT_EQ(d.SetUrl((bare.base_url() + "/a").c_str(), false), 0);
  EXPECT_EQ(d.DoTransfer(tw::kHttpActionGet), tw::kErrHttpProtocol);
  EXPECT_EQ(d.Error(), "HTTP protocol error. Expected header 'redirectlocation' was not found.");
}

// ---- Authentication schemes ----

// A CHALLENGE (Unicode, NTLM, extended session security) with the server challenge
// 0123456789abcdef and no target information.
constexpr char kNtlmChallenge[] = "TlRMTVNTUAACAAAAAAAAADgAAAABAgiAASNFZ4mrze8AAAAAAAAAAAAAAAA4AAAA";

TEST(HttpAuth, NtlmAndDigestAreAnsweredOnOneConnection) {
  // One connection: NTLM challenge on the first head, success on the second, so the client must
  // answer the challenge without reconnecting.
  ScriptedPeer peer(Script{
      ScriptedPeer::WaitHead(),
      ScriptedPeer::Send(ScriptedPeer::HttpResponse(
          "", std::string("WWW-Authenticate: NTLM ") + kNtlmChallenge + "\r\n", 401, "Unauthorized")),
      ScriptedPeer::WaitHead(), ScriptedPeer::Send(ScriptedPeer::HttpResponse("ok")),
      ScriptedPeer::Close()});
  ASSERT_TRUE(StartPeer(peer));
  Client c;
  // UseSystemSSPI=false makes the client compute NTLM itself instead of through the platform.
  ASSERT_EQ(c.Set("UseSystemSSPI=false"), 0);
  ASSERT_EQ(c.SetUrl((peer.base_url() + "/a").c_str(), false), 0);
  c.SetAuthScheme(tw::kAuthNtlm);
  c.SetUser("DOM\\u");
  c.SetPassword("p");
  ASSERT_EQ(c.DoTransfer(tw::kHttpActionGet), 0) << c.Error();
  EXPECT_EQ(c.Data(), "ok");
  const std::string sent = peer.request(0);
  // Both the opening token and the answer token appear in what the one connection carried, told
  // apart by their fixed prefixes.
  EXPECT_NE(sent.find("Authorization: NTLM TlRMTVNTUAABAAAA"), std::string::npos) << sent;
  EXPECT_NE(sent.find("Authorization: NTLM TlRMTVNTUAADAAAA"), std::string::npos) << sent;
  EXPECT_EQ(peer.connection_count(), 1);

  ScriptedPeer digest(Script{
      ScriptedPeer::WaitHead(),
      ScriptedPeer::Send(ScriptedPeer::HttpResponse(
          "", "WWW-Authenticate: Digest realm=\"r\", nonce=\"n\", algorithm=SHA-256\r\n", 401,
          "Unauthorized")),
      ScriptedPeer::Close()});
  ASSERT_TRUE(StartPeer(digest));
  Client d;
  ASSERT_EQ(d.SetUrl((digest.base_url() + "/a").c_str(), false), 0);
  d.SetAuthScheme(tw::kAuthDigest);
  d.SetUser("u");
  d.SetPassword("p");
  // An algorithm it cannot compute is an error, not a wrong answer.
  EXPECT_EQ(d.DoTransfer(tw::kHttpActionGet), tw::kErrHttpProtocol);
  EXPECT_EQ(d.Error(), "Digest authentication error: unsupported algorithm.");

  // The peer closes after the first head; the expected error is about the missing user, not the
  // connection.
  ScriptedPeer peer2(Script{ScriptedPeer::WaitHead(), ScriptedPeer::Close()});
  ASSERT_TRUE(StartPeer(peer2));
  Client e;
  ASSERT_EQ(e.SetUrl((peer2.base_url() + "/a").c_str(), false), 0);
  e.SetAuthScheme(tw::kAuthNegotiate);
  ASSERT_EQ(e.Set("UseInternalKerberos=1"), 0);
  // No user to ask a ticket for.
  EXPECT_EQ(e.DoTransfer(tw::kHttpActionGet), tw::kErrKerberosUser);
  EXPECT_EQ(e.Error(), "Invalid username.");
}

// A server that answers NTLM's opening HEAD at once gets the request whole after it; the next upload goes whole at once.
TEST(HttpAuth, NtlmUploadsReachTheServerWhole) {
  // Three requests may come on one connection, each answered 201 Created.
  const ScriptedPeer::Action created = ScriptedPeer::Send(ScriptedPeer::HttpResponse("", "", 201, "Created"));
  ScriptedPeer peer(Script{ScriptedPeer::WaitRequest(), created, ScriptedPeer::WaitRequest(), created,
                           ScriptedPeer::WaitRequest(), created, ScriptedPeer::Close()});
  ASSERT_TRUE(StartPeer(peer));
  Client c;
  ASSERT_EQ(c.Set("UseSystemSSPI=false") | c.SetUrl((peer.base_url() + "/a").c_str(), false), 0);
  c.SetAuthScheme(tw::kAuthNtlm);
  ASSERT_EQ(c.SetPostData("hello", 5), 0);
  // OR-ing both return codes demands that each upload succeed.
  ASSERT_EQ(c.DoTransfer(tw::kHttpActionPut) | c.DoTransfer(tw::kHttpActionPut), 0) << c.Error();
  const std::string sent = peer.request(0);
  std::string lengths;  // the first digit of each request's length
  // The search starts one past the last match, so each header is found once; sent[at + 16] is the
  // digit after "Content-Length: ".
  for (size_t at = 0; (at = sent.find("Content-Length: ", at + 1)) != std::string::npos;) lengths += sent[at + 16];
  // Exactly two requests declare a length, both of 5 bytes, so each body went once and whole, and
  // the NTLM step before it carried none.
  EXPECT_EQ(lengths, "55") << sent;
}

// Two (or three) NTLM proxy uploads: per PUT, its length's first digit and its token (B first, D answer, - none).
// Pair: two proxies behind one name take connections in turn or at random; one asks for NTLM, one passes all on and closes.
struct ProxyUpload { const char* name; const char* query; std::vector<Script> scripts; const char* lengths; int size = 5; const char* setting = "KeepAlive=true"; int uploads = 2; };
class NtlmProxyUploads : public ::testing::TestWithParam<ProxyUpload> {};
TEST_P(NtlmProxyUploads, StoreEachBodyOnceAndWhole) {
  ScriptedPeer proxy;
  proxy.SetScripts(GetParam().scripts);
  ASSERT_TRUE(StartPeer(proxy));
  Client c;
  // All settings are OR-ed into one code that must be 0. The URL's host is never resolved: with a
  // proxy set, requests go to the proxy's port.
  ASSERT_EQ(c.Set("UseSystemSSPI=false") | c.Set("ProxyServer=127.0.0.1") | c.Set("ProxyAuthScheme=4") |
                c.Set("ProxyPort=" + std::to_string(proxy.port())) | c.Set("ProxyUser=DOM\\u") | c.Set(GetParam().setting), 0);
  for (int i = 0; i < GetParam().uploads; ++i) {
    // Uploads go to /c/a, /c/b and so on.
    const std::string name = std::string("/c/") + static_cast<char>('a' + i);
    ASSERT_EQ(c.SetUrl(("http://store.example" + name + GetParam().query).c_str(), false) |
                  c.SetPostData(std::string(GetParam().size, 'w').data(), GetParam().size) | c.DoTransfer(tw::kHttpActionPut), 0) << name << c.Error();
  }
  std::string lengths;
  for (const std::string& r : proxy.requests())
    for (size_t at = r.find("PUT "), t; at != std::string::npos; at = r.find("PUT ", at + 1)) {
      lengths += r[r.find("Length: ", at) + 8];
      lengths += (t = r.find("NTLM TlRMTVNTUAA", at)) < r.find("\r\n\r\n", at) ? r[t + 16] : '-';
    }
  EXPECT_EQ(lengths, GetParam().lengths);
}
const ScriptedPeer::Action kCreated = ScriptedPeer::Send(ScriptedPeer::HttpResponse("", "", 201, "Created"));
const ScriptedPeer::Action kChallenge = ScriptedPeer::Send(ScriptedPeer::HttpResponse(
    "", std::string("Proxy-Authenticate: NTLM ") + kNtlmChallenge + "\r\n", 407, "Proxy Authentication Required"));
const ScriptedPeer::Action kWait = ScriptedPeer::WaitRequest(), kEnd = ScriptedPeer::Close();
// A connection that challenges the first PUT with 407, then accepts two PUTs, then closes.
const Script kChallenged{kWait, kChallenge, kWait, kCreated, kWait, kCreated, kEnd};
// kPassed accepts two PUTs and keeps the connection; kPassedOnce accepts one, says Connection:
// close and closes.
const Script kPassed{kWait, kCreated, kWait, kCreated}, kPassedOnce{kWait, ScriptedPeer::Send(ScriptedPeer::HttpResponse("", "Connection: close\r\n", 201, "Created")), kEnd};
std::vector<Script> Pair(unsigned seed, std::vector<Script> v = {}) {  // 0: in turn, the passing one first
  // Fills up to 40 connections. Seed 0 alternates by index: index 0 gives 0, so the passing script
  // comes first, then the challenging one. Any other seed picks by a Mersenne Twister draw, the
  // same on each run.
  for (std::mt19937 r(seed); v.size() < 40;) v.push_back((seed == 0 ? v.size() % 2 : r() % 2) ? kChallenged : kPassedOnce);
  return v;
}
INSTANTIATE_TEST_SUITE_P(Proxies, NtlmProxyUploads, ::testing::Values(
    ProxyUpload{"passes_first_leg_sas", "?sv=2024-08-04&sr=b&sp=cw&sig=c2ln", {kPassed}, "5B5-"},
    ProxyUpload{"challenges_after_the_body", "", {{kWait, kChallenge, kEnd}, kChallenged}, "5B5D5-"},
    ProxyUpload{"challenges_at_once", "", {{ScriptedPeer::WaitHead(), kChallenge, kEnd}, kChallenged}, "5B5D5-"},
    ProxyUpload{"pair_sas", "?sv=2024-08-04&sig=c2ln", Pair(0), "5B5B5D"}, ProxyUpload{"pair_closed", "", Pair(0), "5B5B5D", 5, "KeepAlive=false"},
    ProxyUpload{"pair_one_byte", "", Pair(0), "1B1B1D", 1}, ProxyUpload{"pair_64k_closed", "", Pair(0), "6B6B6D", 65536, "KeepAlive=false"},
    ProxyUpload{"pair_2m_random", "", Pair(31), "2B2B2D", 2 << 20},
    // An empty body goes once, also to a passing proxy after this proxy's name challenged.
    ProxyUpload{"empty_after_a_challenge_closed", "", {kPassedOnce, kChallenged, kPassedOnce, kPassedOnce, kPassedOnce}, "0B0B0D0B", 0, "KeepAlive=false", 3}),
    [](const ::testing::TestParamInfo<ProxyUpload>& info) { return std::string(info.param.name); });

// A user with no scheme and a 401 carrying no challenge: the client gives up at once on that one
// connection and keeps the error page as data.
TEST(HttpAuth, BasicAnswered401EndsAtOnceWithTheStatusText) {
  ScriptedPeer peer(Script{ScriptedPeer::WaitHead(),
                           ScriptedPeer::Send(ScriptedPeer::HttpResponse("denied", "", 401, "Unauthorized")),
                           ScriptedPeer::Close()});
  ASSERT_TRUE(StartPeer(peer));
  Client c;
  ASSERT_EQ(c.SetUrl((peer.base_url() + "/a").c_str(), false), 0);
  c.SetUser("u");
  EXPECT_EQ(c.DoTransfer(tw::kHttpActionGet), tw::kErrHttpProtocol);
  EXPECT_EQ(c.Error(), "HTTP protocol error. 401 Unauthorized.");
  EXPECT_EQ(c.Data(), "denied");
  EXPECT_EQ(peer.connection_count(), 1);
}

TEST(HttpAuth, KerberosTokenAndBearerAreSentAsGiven) {
  Client c;
  ASSERT_EQ(c.SetUrl("http://h/", false), 0);
  // A KerberosToken setting is sent as the Negotiate Authorization header as given, with no
  // Kerberos exchange.
  ASSERT_EQ(c.Set("KerberosToken=YIIB"), 0);
  EXPECT_NE(c.Head(false).find("\r\nAuthorization: Negotiate YIIB\r\n"), std::string::npos);
  c.SetAuthScheme(tw::kAuthOAuth);
  ASSERT_EQ(c.Set("Authorization=Bearer abc"), 0);
  // A Bearer Authorization leaves the OAuth scheme as set, whereas the settings test shows another
  // prefix switching the scheme.
  EXPECT_EQ(c.auth_scheme(), tw::kAuthOAuth);
  EXPECT_NE(c.Head(false).find("\r\nAuthorization: Bearer abc\r\n"), std::string::npos);
}

// ---- Hostile and broken responses ----

struct Hostile {
  // Case name for the generated test, the raw bytes the peer sends, the expected return code, and
  // a piece of the error text.
  const char* name;
  std::string reply;
  int code;
  const char* text;
};

class HttpHostile : public ::testing::TestWithParam<Hostile> {};

TEST_P(HttpHostile, GivesAnErrorCodeAndNoCrash) {
  const Hostile& h = GetParam();
  // The peer sends the reply whole and closes, whatever was asked.
  ScriptedPeer peer(Script{ScriptedPeer::WaitHead(), ScriptedPeer::Send(h.reply), ScriptedPeer::Close()});
  ASSERT_TRUE(StartPeer(peer));
  Client c;
  ASSERT_EQ(c.SetUrl((peer.base_url() + "/x").c_str(), false), 0);
  EXPECT_EQ(c.DoTransfer(tw::kHttpActionGet), h.code) << c.Error();
  EXPECT_NE(c.Error().find(h.text), std::string::npos) << c.Error();
}

// About 8000 short header lines add up to roughly 87000 bytes, so the limit on the whole head is
// reached though no single line is long.
std::string ManyHeaderLines() {
  std::string s = "HTTP/1.1 200 OK\r\n";
  for (int i = 0; i < 8000; ++i) s += "X-" + std::to_string(i) + ": v\r\n";
  return s + "\r\n";
}

std::vector<Hostile> HostileResponses() {
  return {
        Hostile{"HugeHead", "HTTP/1.1 200 OK\r\n" + std::string(70000, 'a') + ": b\r\n\r\n", 151,
                "larger than 65536"},
        Hostile{"ManyHeaderLines", ManyHeaderLines(),
                151, "larger than 65536"},
        Hostile{"TruncatedHead", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-Half", 10057,
                "end of the response head"},
        Hostile{"NoStatus", "", 10057, "Connection closed."},
        Hostile{"GarbageStatus", "HTTQ/1.1 2000 OK\r\n\r\n", 151, "Invalid status line"},
        Hostile{"NulInHeaderLine", std::string("HTTP/1.1 200 OK\r\nX-A: b\0c\r\n\r\n", 29), 151, "Invalid header line"},
        Hostile{"ChunkedThenGzip", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", 151, "coding: gzip"},
        Hostile{"ShortBody", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly some", 10057,
                "(9 of 100 bytes)"},
        Hostile{"BadLength", "HTTP/1.1 200 OK\r\nContent-Length: -4\r\n\r\n", 151,
                "Invalid Content-Length"},
        Hostile{"ConflictingLengths",
                "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nContent-Length: 5\r\n\r\nabcd", 151,
                "Invalid Content-Length"},
        Hostile{"NegativeChunk",
                "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n-10\r\nabc\r\n0\r\n\r\n",
                151, "Negative chunk size"},
        Hostile{"HugeChunk",
                "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nFFFFFFFFFFFFFFFFFFFF\r\n",
                151, "too large"},
        Hostile{"ChunkWithoutEnd",
                "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcZZZ", 151,
                "not followed by CR LF"},
        Hostile{"ClosedBeforeLastChunk",
                "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n", 10057,
                "before the last chunk"},
        Hostile{"BadGzip",
                "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 12\r\n\r\nnot gzip at!",
                102, "GZIP header is invalid"},
        Hostile{"GzipWithoutTrailer",
                std::string("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 18\r\n\r\n") +
                    std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\x4b\x04\x00\x43\xbe\xb7\xe8\x01",
                                18),
                151, "Could not decompress content."}};
}

INSTANTIATE_TEST_SUITE_P(Responses, HttpHostile, ::testing::ValuesIn(HostileResponses()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HttpResponse, LongHeaderLinesAreJoinedAndInterimResponsesSkipped) {
  const std::string big(20000, 'v');
  // The 100 Continue response comes before the real one and must be skipped; the long header value
  // stays below the 65536-byte limit.
  ScriptedPeer peer(Script{ScriptedPeer::WaitHead(),
                           ScriptedPeer::Send("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nX-Long: " +
                                              big + "\r\nContent-Length: 2\r\n\r\nhi"),
                           ScriptedPeer::Close()});
  ASSERT_TRUE(StartPeer(peer));
  Client c;
  ASSERT_EQ(c.SetUrl((peer.base_url() + "/x").c_str(), false), 0);
  ASSERT_EQ(c.DoTransfer(tw::kHttpActionGet), 0) << c.Error();
  EXPECT_STREQ(c.parsed_headers().Find("X-Long"), big.c_str());
  EXPECT_EQ(c.Data(), "hi");
  // Only the final 200 raises a status event; the interim response does not.
  EXPECT_EQ(c.sink.Count(tw::kHttpEventStatus), 1);
  EXPECT_EQ(c.Get("StatusLine"), "HTTP/1.1 200 OK");
}

TEST(HttpResponse, AChunkedBodyWithTrailersLeavesTheKeptConnectionClean) {
  // The chunk extension ";x=y" is ignored and the trailer lines after the zero chunk are read to
  // the end, so the next response on the kept connection starts clean; the 204 has no body to wait
  // for.
  ScriptedPeer peer(Script{
      ScriptedPeer::WaitHead(),
      ScriptedPeer::Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                         "4;x=y\r\nabcd\r\n0\r\nX-Sum: 1\r\nX-More: 2\r\n\r\n"),
      ScriptedPeer::WaitHead(), ScriptedPeer::Send(ScriptedPeer::HttpResponse("second")),
      ScriptedPeer::WaitHead(), ScriptedPeer::Send(ScriptedPeer::HttpResponse("", "", 204, "No Content")),
      ScriptedPeer::WaitHead(), ScriptedPeer::Send(ScriptedPeer::HttpResponse("fourth"))});
  ASSERT_TRUE(StartPeer(peer));
  Client c;
  ASSERT_EQ(c.Set("KeepAlive=true"), 0);
  ASSERT_EQ(c.SetUrl((peer.base_url() + "/x").c_str(), false), 0);
  ASSERT_EQ(c.DoTransfer(tw::kHttpActionGet), 0) << c.Error();
  EXPECT_EQ(c.Data(), "abcd");
  ASSERT_EQ(c.DoTransfer(tw::kHttpActionGet), 0) << c.Error();
  EXPECT_EQ(c.Data(), "second");
  ASSERT_EQ(c.DoTransfer(tw::kHttpActionGet), 0) << c.Error();
  EXPECT_EQ(c.status_code(), 204);
  ASSERT_EQ(c.DoTransfer(tw::kHttpActionGet), 0) << c.Error();
  EXPECT_EQ(c.Data(), "fourth");
  // All four requests went on one connection.
  EXPECT_EQ(peer.connection_count(), 1);
}

TEST(HttpResponse, SelectWaitModeReadsChunkedAndShortBodies) {
  ScriptedPeer peer;
  peer.SetScripts({Script{ScriptedPeer::WaitHead(),
                          ScriptedPeer::Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                                             "3\r\nabc\r\n0\r\n\r\n"),
                          ScriptedPeer::WaitHead(),
                          ScriptedPeer::Send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"),
                          ScriptedPeer::Close()}});
  ASSERT_TRUE(StartPeer(peer));
  Client c;
  // Reads by waiting on the socket instead of through window messages; chunked and length-framed
  // bodies must work in this mode too.
  ASSERT_EQ(c.Set("UseWindowsMessages=false"), 0);
  ASSERT_EQ(c.Set("KeepAlive=true"), 0);
  ASSERT_EQ(c.SetUrl((peer.base_url() + "/x").c_str(), false), 0);
  ASSERT_EQ(c.DoTransfer(tw::kHttpActionGet), 0) << c.Error();
  EXPECT_EQ(c.Data(), "abc");
  // The second body stops at 3 of its 10 declared bytes when the peer closes.
  EXPECT_EQ(c.DoTransfer(tw::kHttpActionGet), tw::kErrConnectionClosed);
  EXPECT_NE(c.Error().find("(3 of 10 bytes)"), std::string::npos) << c.Error();
  EXPECT_EQ(peer.connection_count(), 1);
}

TEST(HttpResponse, AKeptConnectionClosedByTheServerIsReplacedOnce) {
  ScriptedPeer peer;
  // The first connection serves one request and closes at the second head; the second connection
  // serves the retry.
  peer.SetScripts({Script{ScriptedPeer::WaitHead(), ScriptedPeer::Send(ScriptedPeer::HttpResponse("one")),
                          ScriptedPeer::WaitHead(), ScriptedPeer::Close()},
                   Script{ScriptedPeer::WaitHead(), ScriptedPeer::Send(ScriptedPeer::HttpResponse("two")),
                          ScriptedPeer::Close()}});
  ASSERT_TRUE(StartPeer(peer));
  Client c;
  ASSERT_EQ(c.Set("KeepAlive=true"), 0);
  ASSERT_EQ(c.SetUrl((peer.base_url() + "/x").c_str(), false), 0);
  ASSERT_EQ(c.DoTransfer(tw::kHttpActionGet), 0) << c.Error();
  ASSERT_EQ(c.DoTransfer(tw::kHttpActionGet), 0) << c.Error();
  EXPECT_EQ(c.Data(), "two");
  // Two connections: the closed kept connection is replaced once and the request sent again.
  EXPECT_EQ(peer.connection_count(), 2);
}

TEST(HttpResponse, MaxTransferredDataKeepsThePrefixAndCountsEverything) {
  ScriptedPeer peer(Script{ScriptedPeer::WaitHead(),
                           ScriptedPeer::Send(ScriptedPeer::HttpResponse("0123456789abcdefghijklmno")),
                           ScriptedPeer::Close()});
  ASSERT_TRUE(StartPeer(peer));
  Client c;
  // Only the first 10 bytes are kept in memory, while the count covers all 25 received.
  ASSERT_EQ(c.Set("MaxTransferredData=10"), 0);
  ASSERT_EQ(c.SetUrl((peer.base_url() + "/x").c_str(), false), 0);
  ASSERT_EQ(c.DoTransfer(tw::kHttpActionGet), 0);
  EXPECT_EQ(c.Data(), "0123456789");
  EXPECT_EQ(c.Get("BytesTransferred"), "25");
}

TEST(HttpResponse, CookiesWithLineBreaksAreNotKept) {
  ScriptedPeer peer(Script{ScriptedPeer::WaitHead(),
                           ScriptedPeer::Send("HTTP/1.1 200 OK\r\nSet-Cookie: a=b\rX-Evil: 1\r\n"
                                              "Set-Cookie: ok=1\r\nContent-Length: 0\r\n\r\n"),
                           ScriptedPeer::Close()});
  ASSERT_TRUE(StartPeer(peer));
  Client c;
  ASSERT_EQ(c.SetUrl((peer.base_url() + "/x").c_str(), false), 0);
  ASSERT_EQ(c.DoTransfer(tw::kHttpActionGet), 0) << c.Error();
  ASSERT_EQ(c.cookies().Count(), 1);
  EXPECT_STREQ(c.cookies().Get(0, tw::CookieJar::kName), "ok");
}

TEST(HttpResponse, LocalFileIsNotOverwrittenByAnErrorAndIsEmptiedByAnEmptyBody) {
  const std::string dir = testsupport::MakeTempDir();
  const std::string file = dir + "/out.bin";
  ScriptedPeer peer;
  peer.SetScripts({Script{ScriptedPeer::WaitHead(),
                          ScriptedPeer::Send(ScriptedPeer::HttpResponse("error page", "", 500,
                                                                        "Internal Server Error")),
                          ScriptedPeer::Close()},
                   Script{ScriptedPeer::WaitHead(), ScriptedPeer::Send(ScriptedPeer::HttpResponse("")),
                          ScriptedPeer::Close()}});
  ASSERT_TRUE(StartPeer(peer));
  // A file with stale content that a failed download must leave alone.
  std::ofstream(file, std::ios::binary) << "stale content";
  Client c;
  ASSERT_EQ(c.SetUrl((peer.base_url() + "/x").c_str(), false), 0);
  ASSERT_EQ(c.SetLocalFile(file.c_str()), 0);
  // The 500 answer's page goes to Data, not to the file.
  EXPECT_EQ(c.DoTransfer(tw::kHttpActionGet), tw::kErrHttpProtocol);
  EXPECT_EQ(ReadBinary(file), "stale content");
  EXPECT_EQ(c.Data(), "error page");
  ASSERT_EQ(c.DoTransfer(tw::kHttpActionGet), 0) << c.Error();
  EXPECT_TRUE(std::filesystem::exists(file));
  // A successful empty body still truncates the file to 0 bytes instead of leaving the old
  // content.
  EXPECT_EQ(std::filesystem::file_size(file), 0u);
  std::filesystem::remove_all(dir);
}

TEST(HttpResponse, EventsOfAnExchange) {
  ScriptedPeer peer(Script{ScriptedPeer::WaitHead(),
                           ScriptedPeer::Send(ScriptedPeer::HttpResponse("body", "X-A: 1\r\n")),
                           ScriptedPeer::Close()});
  ASSERT_TRUE(StartPeer(peer));
  Client c;
  ASSERT_EQ(c.SetUrl((peer.base_url() + "/x").c_str(), false), 0);
  ASSERT_EQ(c.DoTransfer(tw::kHttpActionGet), 0);
  // Keeps only status, header and transfer events, so other events that may fire do not disturb
  // the order checked.
  std::vector<int> slots;
  for (const Event& e : c.sink.events) {
    if (e.slot == tw::kHttpEventStatus || e.slot == tw::kHttpEventHeader ||
        e.slot == tw::kHttpEventStartTransfer || e.slot == tw::kHttpEventTransfer ||
        e.slot == tw::kHttpEventEndTransfer) {
      slots.push_back(e.slot);
    }
  }
  // The expected slot numbers in order; the header slot comes twice, one event for each header in
  // the response.
  EXPECT_EQ(slots, (std::vector<int>{13, 6, 6, 12, 14, 4}));
  for (const Event& e : c.sink.events) {
    if (e.slot == tw::kHttpEventTransfer) {
      // As in the upload test, the first two numbers are the direction and the running count: 1
      // for the received body, and 4, the length of "body".
      EXPECT_EQ(e.numbers, (std::vector<long long>{1, 4, 100, 4}));
    }
  }
}

TEST(HttpClientSettings, DefaultsAndValidation) {
  Client c;
  EXPECT_EQ(c.Get("UserAgent"), "Halvane HTTP Component");
  EXPECT_EQ(c.Get("AcceptEncoding"), "gzip, deflate");
  EXPECT_EQ(c.Get("MaxRedirectAttempts"), "20");
  EXPECT_EQ(c.Get("ChunkSize"), "16384");
  EXPECT_EQ(c.Get("PostDataAfterNegotiate"), "True");
  EXPECT_EQ(c.Get("KeepAlive"), "False");
  // An unsupported version is refused and explained, yet the value is still stored, as the next
  // read shows.
  EXPECT_EQ(c.Set("HTTPVersion=3.0"), tw::kErrHttpInvalidValue);
  EXPECT_EQ(c.Error(), "Invalid HTTP version. Please use a supported HTTP version (1.0, 1.1, 2.0).");
  EXPECT_EQ(c.Get("HTTPVersion"), "3.0");
  EXPECT_EQ(c.Set("HTTPVersion=2.0"), 0);
  // HTTP/2 sets the ALPN protocol to h2.
  EXPECT_EQ(c.Get("ALPNExtension"), "h2");
  EXPECT_EQ(c.Set("Authorization=SharedKey a:b"), 0);
  // An Authorization with an unknown prefix switches the scheme to proprietary.
  EXPECT_EQ(c.auth_scheme(), tw::kAuthProprietary);
  // An unknown setting name returns -1, not an error code.
  EXPECT_EQ(c.Set("NoSuchSetting=1"), -1);
  c.SetAuthScheme(tw::kAuthNtlm);
  // Choosing NTLM turns KeepAlive on.
  EXPECT_EQ(c.Get("KeepAlive"), "True");
}

// A plain URL connects, finds no ALPN and is refused; the server is sent nothing.
TEST(HttpClientSettings, Http2FallsBackOrFailsAsConfigured) {
  // The peer only sleeps; it never reads or answers.
  ScriptedPeer peer(Script{ScriptedPeer::Sleep(1000)});
  ASSERT_TRUE(StartPeer(peer));
  Client c;
  ASSERT_EQ(c.SetUrl((peer.base_url() + "/x").c_str(), false), 0);
  ASSERT_EQ(c.Set("HTTPVersion=2.0"), 0);
  EXPECT_EQ(c.DoTransfer(tw::kHttpActionGet), tw::kErrHttp2Refused);
  EXPECT_EQ(c.Error(), "Plaintext URLs are not supported over HTTP/2.");
  ASSERT_EQ(c.Set("AllowHTTPFallback=false"), 0);
  // With fallback off the refusal changes its reason; neither attempt sends a byte, as the empty
  // captures show.
  EXPECT_EQ(c.DoTransfer(tw::kHttpActionGet), tw::kErrHttp2Refused);
  EXPECT_EQ(c.Error(), "Server does not support HTTP/2 and AllowHTTPFallback is False.");
  EXPECT_TRUE(peer.WaitForConnections(1, 5000));
  for (const std::string& received : peer.requests()) EXPECT_EQ(received, "");
}

TEST(HttpClientSettings, NoServerAndBadScheme) {
  Client c;
  // A client with no URL fails before any connection.
  EXPECT_EQ(c.DoTransfer(tw::kHttpActionGet), tw::kErrNoServer);
  EXPECT_EQ(c.Error(), "No server specified in URL");
  ASSERT_EQ(c.SetUrl("ftp://h/x", false), 0);
  EXPECT_EQ(c.DoTransfer(tw::kHttpActionGet), tw::kErrInvalidScheme);
  EXPECT_EQ(c.Error(), "Specified URLScheme (ftp) is invalid.");
}

TEST(HttpClientWait, RequestsDoNotSleepOutIdleWaitSteps) {
  ScriptedPeer peer(Script{ScriptedPeer::WaitHead(), ScriptedPeer::Send(ScriptedPeer::HttpResponse("x")),
                           ScriptedPeer::Close()});
  ASSERT_TRUE(StartPeer(peer));
  Client c;
  ASSERT_EQ(c.SetUrl((peer.base_url() + "/x").c_str(), false), 0);
  const auto start = std::chrono::steady_clock::now();
  // Ten requests in a row on one client, each to a fresh connection since the peer closes after
  // one answer.
  for (int i = 0; i < 10; ++i) ASSERT_EQ(c.DoTransfer(tw::kHttpActionGet), 0) << c.Error();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // 100 idle steps of 20 ms after each request would take 20 s.
  EXPECT_LT(seconds, 5.0);
}

// ---- Against nginx ----

class HttpNginx : public ::testing::Test {
 protected:
  void SetUp() override {
    // A chain of four redirects of mixed status codes ending at /a.txt.
    nginx_.AddRedirect("/r1", 302, "/r2");
    nginx_.AddRedirect("/r2", 301, "/r3");
    nginx_.AddRedirect("/r3", 307, "/r4");
    nginx_.AddRedirect("/r4", 302, "/a.txt");
    // /nothing answers 204 with no body.
    nginx_.AddServerConfig("    location = /nothing { return 204; }");
    // If nginx cannot start, started_ stays false and each test skips or fails through
    // REQUIRE_NGINX.
    if (!nginx_.Start()) {
      started_ = false;
      return;
    }
    started_ = true;
  }
  std::string Url(const std::string& path) const { return nginx_.base_url() + path; }
  NginxPeer nginx_;
  bool started_ = false;
};

// The do-while(0) makes the macro act as one statement after an if.
#define REQUIRE_NGINX()                                     \
  do {                                                      \
    if (!started_) {                                        \
      TW_REQUIRE_OR_SKIP("nginx: " + nginx_.error());       \
    }                                                       \
  } while (0)

TEST_F(HttpNginx, ByteExactDownloadsToMemoryAndFile) {
  REQUIRE_NGINX();
  // 3 MiB plus 17 bytes, so the size is not a multiple of any buffer size.
  const std::string blob = RandomBytes(3 * 1024 * 1024 + 17, 3);
  ASSERT_TRUE(nginx_.WriteFile("blob.bin", blob));
  const std::string want = Sha256Hex(blob);
  Client c;
  ASSERT_EQ(c.SetUrl(Url("/blob.bin").c_str(), false), 0);
  ASSERT_EQ(c.DoTransfer(tw::kHttpActionGet), 0) << c.Error();
  EXPECT_EQ(Sha256Hex(c.Data()), want);
  EXPECT_EQ(c.response_content_length(), static_cast<int64_t>(blob.size()));

  const std::string dir = testsupport::MakeTempDir();
  ASSERT_EQ(c.SetLocalFile((dir + "/down.bin").c_str()), 0);
  ASSERT_EQ(c.DoTransfer(tw::kHttpActionGet), 0) << c.Error();
  EXPECT_EQ(Sha256Hex(ReadBinary(dir + "/down.bin")), want);
  // With a local file set the body goes to the file and nothing stays in memory.
  EXPECT_EQ(c.transferred_data().length(), 0);
  std::filesystem::remove_all(dir);
}

TEST_F(HttpNginx, HundredMegabytePutsWithContentLengthAndChunked) {
  REQUIRE_NGINX();
  const std::string dir = testsupport::MakeTempDir();
  const std::string source = dir + "/up.bin";
  const std::string blob = RandomBytes(100 * 1024 * 1024, 5);
  {
    std::ofstream f(source, std::ios::binary);
    f.write(blob.data(), static_cast<std::streamsize>(blob.size()));
  }
  const std::string want = Sha256Hex(blob);
  for (const bool chunked : {false, true}) {
    Client c;
    // The Sink stores every event; with 100 MiB bodies it would record an event for each progress
    // report, so events are turned off here.
    c.set_event_sink(nullptr);
    ASSERT_EQ(c.Set(std::string("UseChunkedEncoding=") + (chunked ? "true" : "false")), 0);
    const std::string name = chunked ? "/put-chunked.bin" : "/put-length.bin";
    ASSERT_EQ(c.SetUrl(Url(name).c_str(), false), 0);
    ASSERT_EQ(c.SetAttachedFile(source.c_str()), 0);
    const int rc = c.DoTransfer(tw::kHttpActionPut);
    ASSERT_EQ(rc, 0) << c.Error() << nginx_.error_log();
    EXPECT_EQ(c.status_code(), 201);
    // The PUT created the file in nginx's root, and its digest must match the source for both
    // framings.
    EXPECT_EQ(Sha256Hex(nginx_.ReadRootFile(name.substr(1))), want);
  }
  std::filesystem::remove_all(dir);
}

TEST_F(HttpNginx, ThreeKeepAliveGetsShareOneConnection) {
  REQUIRE_NGINX();
  ASSERT_TRUE(nginx_.WriteFile("a.bin", "first"));
  ASSERT_TRUE(nginx_.WriteFile("b.bin", "second"));
  ASSERT_TRUE(nginx_.WriteFile("c.bin", std::string(200000, 'c')));
  Client c;
  ASSERT_EQ(c.Set("KeepAlive=true"), 0);
  int port = -1;
  const std::vector<std::pair<std::string, std::string>> gets = {
      {"/a.bin", "first"}, {"/b.bin", "second"}, {"/c.bin", std::string(200000, 'c')}};
  for (const auto& g : gets) {
    ASSERT_EQ(c.SetUrl(Url(g.first).c_str(), false), 0);
    ASSERT_EQ(c.DoTransfer(tw::kHttpActionGet), 0) << c.Error();
    EXPECT_EQ(c.Data(), g.second);
    ASSERT_TRUE(c.IsConnected());
    // The local port is taken from the first request; the same port on each later one shows the
    // connection was reused.
    if (port < 0) port = c.GetLocalPort();
    EXPECT_EQ(c.GetLocalPort(), port);
  }
}

TEST_F(HttpNginx, GzipBodiesThenAnotherRequestOnTheSameConnection) {
  REQUIRE_NGINX();
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "line " + std::to_string(i) + " of a compressible text\n";
  ASSERT_TRUE(nginx_.WriteFile("t.txt", text));
  ASSERT_TRUE(nginx_.WriteFile("plain.bin", "plain"));
  Client c;
  ASSERT_EQ(c.Set("KeepAlive=true"), 0);
  ASSERT_EQ(c.SetUrl(Url("/t.txt").c_str(), false), 0);
  ASSERT_EQ(c.DoTransfer(tw::kHttpActionGet), 0) << c.Error();
  EXPECT_STREQ(c.parsed_headers().Find("Content-Encoding"), "gzip");
  EXPECT_EQ(c.Data(), text);
  // The count is of bytes on the wire, compressed, so it is far below the text's size.
  EXPECT_LT(c.bytes_transferred(), text.size() / 3);
  const int port = c.GetLocalPort();
  ASSERT_EQ(c.SetUrl(Url("/plain.bin").c_str(), false), 0);
  ASSERT_EQ(c.DoTransfer(tw::kHttpActionGet), 0) << c.Error();
  EXPECT_EQ(c.Data(), "plain");
  EXPECT_EQ(c.GetLocalPort(), port);
  // Compression off: the body arrives as it is.
  ASSERT_EQ(c.Set("AllowHTTPCompression=0"), 0);
  ASSERT_EQ(c.SetUrl(Url("/t.txt").c_str(), false), 0);
  ASSERT_EQ(c.DoTransfer(tw::kHttpActionGet), 0) << c.Error();
  // With compression off, the bytes on the wire equal the text's size.
  EXPECT_EQ(c.bytes_transferred(), text.size());
  EXPECT_EQ(c.Data(), text);
}

TEST_F(HttpNginx, HeadNoContentNotModifiedAndNotFound) {
  REQUIRE_NGINX();
  ASSERT_TRUE(nginx_.WriteFile("h.bin", std::string(500, 'h')));
  Client c;
  ASSERT_EQ(c.Set("KeepAlive=true"), 0);
  ASSERT_EQ(c.SetUrl(Url("/h.bin").c_str(), false), 0);
  ASSERT_EQ(c.DoTransfer(tw::kHttpActionHead), 0) << c.Error();
  // A HEAD answer reports the length the GET would have but carries no body.
  EXPECT_EQ(c.response_content_length(), 500);
  EXPECT_EQ(c.Data(), "");
  const std::string modified = c.parsed_headers().Find("Last-Modified");

  ASSERT_EQ(c.SetUrl(Url("/nothing").c_str(), false), 0);
  ASSERT_EQ(c.DoTransfer(tw::kHttpActionGet), 0) << c.Error();
  EXPECT_EQ(c.status_code(), 204);

  ASSERT_EQ(c.SetUrl(Url("/h.bin").c_str(), false), 0);
  c.SetIfModifiedSince(modified.c_str());
  // A 304 is returned as a protocol error, with the status code still readable.
  EXPECT_EQ(c.DoTransfer(tw::kHttpActionGet), tw::kErrHttpProtocol);
  EXPECT_EQ(c.status_code(), 304);
  // Cleared so the last GET of /h.bin gets 200 instead of another 304.
  c.SetIfModifiedSince("");

  ASSERT_EQ(c.SetUrl(Url("/missing.bin").c_str(), false), 0);
  EXPECT_EQ(c.DoTransfer(tw::kHttpActionGet), tw::kErrHttpProtocol);
  EXPECT_EQ(c.Error(), "HTTP protocol error. 404 Not Found.");
  // The 404 page is kept as data.
  EXPECT_NE(c.Data().find("404"), std::string::npos);

  // The connection served all of them.
  ASSERT_EQ(c.SetUrl(Url("/h.bin").c_str(), false), 0);
  // The port is read before the transfer, from the connection still open after the earlier
  // requests.
  const int port = c.GetLocalPort();
  ASSERT_EQ(c.DoTransfer(tw::kHttpActionGet), 0);
  EXPECT_EQ(c.GetLocalPort(), port);
}

TEST_F(HttpNginx, RedirectChainsWithinAndBeyondTheLimit) {
  REQUIRE_NGINX();
  ASSERT_TRUE(nginx_.WriteFile("a.txt", "arrived"));
  Client c;
  ASSERT_EQ(c.Set("FollowRedirects=1"), 0);
  ASSERT_EQ(c.SetUrl(Url("/r1").c_str(), false), 0);
  ASSERT_EQ(c.DoTransfer(tw::kHttpActionGet), 0) << c.Error();
  EXPECT_EQ(c.Data(), "arrived");
  // Four redirect events, one for each step of the chain.
  EXPECT_EQ(c.sink.Count(tw::kHttpEventRedirect), 4);

  Client d;
  ASSERT_EQ(d.Set("FollowRedirects=1"), 0);
  ASSERT_EQ(d.Set("MaxRedirectAttempts=2"), 0);
  ASSERT_EQ(d.SetUrl(Url("/r1").c_str(), false), 0);
  // Two attempts allowed, four needed.
  EXPECT_EQ(d.DoTransfer(tw::kHttpActionGet), tw::kErrTooManyRedirects);
  EXPECT_EQ(d.Error(), "There were too many redirects.");

  Client e;
  ASSERT_EQ(e.SetUrl(Url("/r1").c_str(), false), 0);
  EXPECT_EQ(e.DoTransfer(tw::kHttpActionGet), tw::kErrHttpProtocol);
  // Without FollowRedirects the first 302 is an error with nginx's reason text.
  EXPECT_EQ(e.Error(), "HTTP protocol error. 302 Moved Temporarily.");
}

TEST_F(HttpNginx, LargeResponseHeaderIsRead) {
  REQUIRE_NGINX();
  Client c;
  ASSERT_EQ(c.SetUrl(Url("/big-header").c_str(), false), 0);
  ASSERT_EQ(c.DoTransfer(tw::kHttpActionGet), 0) << c.Error();
  // The header value has exactly kBigHeaderBytes bytes of 'b'.
  EXPECT_EQ(std::string(c.parsed_headers().Find("X-Big")), std::string(NginxPeer::kBigHeaderBytes, 'b'));
  EXPECT_EQ(c.Data(), "ok\n");
}

TEST_F(HttpNginx, DownloadIntoACallerStream) {
  REQUIRE_NGINX();
  const std::string blob = RandomBytes(300000, 9);
  ASSERT_TRUE(nginx_.WriteFile("s.bin", blob));
  tw::ByteString target;
  // The stream writes into target; the client writes the body through it and keeps nothing of its
  // own.
  tw::StringStream stream(&target);
  Client c;
  ASSERT_EQ(c.SetUrl(Url("/s.bin").c_str(), false), 0);
  c.SetDownloadStream(&stream);
  ASSERT_EQ(c.DoTransfer(tw::kHttpActionGet), 0) << c.Error();
  EXPECT_EQ(std::string(target.data(), static_cast<size_t>(target.length())), blob);
  EXPECT_EQ(c.transferred_data().length(), 0);
}

}  // namespace
