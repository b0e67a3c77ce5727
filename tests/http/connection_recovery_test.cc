// However a request's connection ended (an early answer to an upload, a reset or a bare close in
// the body, a TLS alert, a stall past the Timeout, an HTTP/2 flood), the client's next request
// starts from a clean connection and succeeds at once, on both TLS paths.
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "http/http2_frame.h"
#include "http/http_client.h"
#include "tests/peers/peer_process.h"
#include "tests/peers/scripted_peer.h"
#include "tests/peers/test_pki.h"
#include "tests/support/case_name.h"
#include "tests/support/child_run.h"
#include "tests/support/test_support.h"

namespace {

using testsupport::ScriptedPeer;

std::string Frame(int type, int flags, uint32_t id, const std::string& payload) {
  tw::BufferWriter w;
  tw::AppendHttp2Frame(w, static_cast<uint8_t>(type), static_cast<uint8_t>(flags), id, payload.data(),
                       static_cast<int>(payload.size()));
  return std::string(reinterpret_cast<const char*>(w.Data()), static_cast<size_t>(w.Length()));
}

// HTTP/2 servers whose first stream ends abnormally: an answer to a GET behind a flood of
// `frame`, an early 404 to an upload, a reset in the middle of the body, or silence.
std::vector<ScriptedPeer::Script> Http2Ending(const std::string& ending, const std::string& frame) {
  using P = ScriptedPeer;
  const std::string settings = Frame(tw::kH2Settings, 0, 0, "");
  const std::string ok = Frame(tw::kH2Headers, tw::kH2FlagEndHeaders, 1, "\x88") + Frame(tw::kH2Data, 1, 1, "ok");
  const bool kept = ending.rfind("kept-", 0) == 0;
  std::string answer = ending == "partial-reset" ? ok.substr(0, 10) : "";  // there a head, then a TCP reset
  if (ending == "flood") {
    std::string flood;
    for (int i = 0; i < 200000; ++i) flood += frame;
    answer = Frame(tw::kH2Headers, tw::kH2FlagEndHeaders, 1, "\x88") + flood + Frame(tw::kH2Data, 1, 1, "done");
  } else if (ending == "early-answer") {
    answer = Frame(tw::kH2Headers, tw::kH2FlagEndHeaders | 1, 1, "\x8d") +
             Frame(tw::kH2RstStream, 0, 1, std::string(4, '\0'));
  } else if (ending == "reset-mid-body") {
    answer = Frame(tw::kH2Headers, tw::kH2FlagEndHeaders, 1, "\x88") + Frame(tw::kH2Data, 0, 1, "part") +
             Frame(tw::kH2RstStream, 0, 1, std::string("\0\0\0\2", 4));
  } else if (ending == "status") {  // `frame` as the :status
    answer = Frame(tw::kH2Headers, 5, 1, "\x08" + std::string(1, char(frame.size())) + frame);
  } else if (ending == "interim") {  // a 100 with another length
    answer = Frame(tw::kH2Headers, 4, 1, "\x08\x03" "100\x0f\x0d\x02" "10") +
             Frame(tw::kH2Headers, 4, 1, "\x88\x0f\x0d\x01" "4") + Frame(tw::kH2Data, 1, 1, "four");
  } else if (ending == "kept-goaway" || ending == "kept-refused") {  // stream 3 above the last, or refused
    answer = ending == "kept-goaway" ? Frame(tw::kH2Goaway, 0, 0, std::string("\0\0\0\x01\0\0\0\0", 8))
                                     : Frame(tw::kH2RstStream, 0, 3, std::string("\0\0\0\x07", 4));
  } else if (ending.rfind("past-", 0) == 0 || ending == "upper-name") {  // 1024 bytes after content-length 10
    const std::string length = ending == "upper-name" ? std::string("\0\x0e" "Content-Length\x02" "10", 19)
                                                      : std::string("\x0f\x0d\x02" "10", 5);
    answer = Frame(tw::kH2Headers, tw::kH2FlagEndHeaders, 1, "\x88" + length) +
             (ending == "past-two" ? Frame(tw::kH2Data, 0, 1, std::string(512, 'x')) + Frame(tw::kH2Data, 1, 1, std::string(512, 'x'))
                                   : Frame(tw::kH2Data, 1, 1, std::string(1024, 'x')));
  } else if (ending == "goaway-taken") {  // stream 1 named as processed, then a close
    answer = Frame(tw::kH2Goaway, 0, 0, std::string("\0\0\0\x01\0\0\0\x02", 8));
  } else if (ending.rfind("kept-late-", 0) == 0) {  // stream 1 complete by its length, ended 50 ms later
    answer = Frame(tw::kH2Headers, tw::kH2FlagEndHeaders | 1, 3, "\x88");
  }
  const std::string late_head = ending == "kept-late-created" ? std::string("\x08\x03" "201\x0f\x0d\x01" "0", 9)
                                                              : std::string("\x88\x0f\x0d\x01" "2", 5);
  const std::string late_end = ending == "kept-late-trailers" ? Frame(tw::kH2Headers, 5, 1, std::string("\0\x01x\x01y", 5))
                                                              : Frame(tw::kH2Data, 1, 1, "");
  P::Script bad = {P::WaitBytes(24), P::Send(settings),
                   kept ? P::WaitFor(std::string("\x01\x05\0\0\0\x01", 6)) : P::WaitBytes(100)};
  if (ending.rfind("kept-late-", 0) == 0) {
    bad.insert(bad.end(), {P::Send(Frame(tw::kH2Headers, tw::kH2FlagEndHeaders, 1, late_head) +
                                   Frame(tw::kH2Data, 0, 1, ending == "kept-late-created" ? "" : "ok")),
                           P::Sleep(50), P::Send(late_end)});
  } else if (kept) {
    bad.push_back(P::Send(ok));
  }
  if (kept) bad.push_back(P::WaitFor(std::string("\0\0\0\x03", 4)));
  bad.push_back(P::Send(answer));
  if (!kept || ending == "kept-stall") bad.push_back(P::Sleep(ending == "partial-reset" || ending == "goaway-taken" ? 100 : 5000));
  bad.push_back(ending.find("reset") != std::string::npos ? P::Reset() : P::Close());
  return {bad, {P::WaitBytes(70), P::Send(settings + ok), P::Sleep(5000)}};
}

struct Row {
  std::string name;
  bool own_engine;
  std::string ending;  // of the python peer's first session, or of the HTTP/2 server's stream
  bool keep_alive = true;
  bool h2 = false;
  const char* flood_frame = "";  // PING or SETTINGS
  const char* front = "";        // the relay the peer plays first: socks5 or connect
  int upload_code = 0;           // an upload's code, at once and reported once (early answers: 404)
  int first_code = -1, action = 0;  // else the first request's code; a PUT or DELETE after a GET on its connection
  bool resend = false;              // the PUT is one whose repeat cannot change its result (a whole-blob upload)
  const char* text = "";            // in the first request's error text
};
// The server's certificate is trusted through the store, or untrusted and accepted by its bytes.
struct Trust { const char* name; bool accepted; };
const Trust kTrusts[] = {{"store", false}, {"accepted", true}};
void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }

const std::string kPing = Frame(tw::kH2Ping, 0, 0, "12345678");
const std::string kSettings = Frame(tw::kH2Settings, 0, 0, "");

const Row kRows[] = {
    {"early_answer_own", true, "early-answer"},
    {"early_answer_platform", false, "early-answer"},
    {"early_answer_own_new_connections", true, "early-answer", false},
    {"early_answer_platform_new_connections", false, "early-answer", false},
    {"early_answer_then_reset_own", true, "early-answer-reset"},
    {"early_answer_then_reset_platform", false, "early-answer-reset"},
    {"early_answer_socks5_own", true, "early-answer-relayed", true, false, "", "socks5"},
    {"early_answer_socks5_platform", false, "early-answer-relayed", true, false, "", "socks5"},
    {"early_answer_connect_own", true, "early-answer-relayed", true, false, "", "connect"},
    {"early_answer_connect_platform", false, "early-answer-relayed", true, false, "", "connect"},
    {"reset_mid_body_own", true, "reset-mid-body"},
    {"reset_mid_body_platform", false, "reset-mid-body"},
    {"reset_in_held_send_own", true, "reset-after-head", true, false, "", "", 10054},
    {"reset_in_held_send_platform", false, "reset-after-head", true, false, "", "", 10054},
    {"close_without_notify_own", true, "bare-close-mid-body"},
    {"close_without_notify_platform", false, "bare-close-mid-body"},
    {"stall_past_timeout_own", true, "stall"},
    {"stall_past_timeout_platform", false, "stall"},
    {"tls_alert_own", true, "alert"},
    {"tls_alert_platform", false, "alert"},
    {"h2_ping_flood_own", true, "flood", true, true, kPing.c_str()},
    {"h2_ping_flood_platform", false, "flood", true, true, kPing.c_str()},
    {"h2_settings_flood_own", true, "flood", true, true, kSettings.c_str()},
    {"h2_settings_flood_platform", false, "flood", true, true, kSettings.c_str()},
    {"h2_early_answer_own", true, "early-answer", true, true},
    {"h2_early_answer_platform", false, "early-answer", true, true},
    {"h2_reset_mid_body_own", true, "reset-mid-body", true, true},
    {"h2_reset_mid_body_platform", false, "reset-mid-body", true, true},
    {"h2_stall_past_timeout_own", true, "stall", true, true},
    {"h2_stall_past_timeout_platform", false, "stall", true, true},
};

// Each case runs on every route where it exists: plain HTTP, both TLS paths at TLS 1.2 and 1.3, HTTP/2.
enum Where { kTls = 1, kPlain = 2, kHttp1 = 3, kHttp2 = 4, kAll = 7 };
constexpr const char* kMayHaveReached = "closed the kept connection before answering; the request may or may not have reached it";
constexpr const char* kMalformed = "The HTTP/2 response is malformed";
struct Case { const char *name, *ending; int where, first_code = -1, action = 0, upload = 0; const char* frame = ""; bool resend = false;
              const char* text = ""; };  // text: in the first request's error
const Case kCases[] = {
    {"notify_mid_body_then_record", "notify", kTls, tw::kErrConnectionClosed},
    {"notify_then_plaintext", "notify-alone", kTls, tw::kErrConnectionClosed},
    {"notify_ends_body_socket_held", "notify-ends-body", kTls, 0},
    {"stray_answer_while_idle", "stray", kHttp1, 0},
    {"stray_answer_before_next", "stray-at-once", kHttp1, 0},
    {"late_answer_to_append", "kept-stall", kAll, tw::kErrInterrupted, tw::kHttpActionPut},
    {"reset_after_delete_arrived", "kept-reset-after-head", kAll, win::WSAECONNRESET, tw::kHttpActionDelete, 0, "", false, kMayHaveReached},
    {"close_after_lease_arrived", "kept-close-after-head", kAll, tw::kErrConnectionClosed, tw::kHttpActionPut, 0, "", false, kMayHaveReached},
    {"close_after_delete_arrived", "kept-close-after-head", kAll, tw::kErrConnectionClosed, tw::kHttpActionDelete, 0, "", false, kMayHaveReached},
    {"reset_after_append_arrived", "kept-reset-after-head", kAll, win::WSAECONNRESET, tw::kHttpActionPut, 0, "", false, kMayHaveReached},
    {"close_after_get_arrived", "kept-close-after-head", kAll, 0, tw::kHttpActionGet},
    {"reset_after_get_arrived", "kept-reset-after-head", kAll, 0, tw::kHttpActionGet},
    {"close_after_upload_arrived", "kept-close-after-head", kAll, 0, tw::kHttpActionPut, 0, "", true},
    {"reset_after_upload_arrived", "kept-reset-after-head", kAll, 0, tw::kHttpActionPut, 0, "", true},
    {"partial_answer_then_reset", "reset-mid-body", kHttp1, -1, 0, win::WSAECONNRESET},
    {"partial_answer_then_reset", "partial-reset", kHttp2, -1, 0, win::WSAECONNRESET},
    {"interim_head_with_length", "interim", kHttp2, 0},
    {"status_overflowing_int", "status", kHttp2, tw::kErrHttpProtocol, 0, 0, "4294967496"},
    {"goaway_below_the_stream", "kept-goaway", kHttp2, 0, tw::kHttpActionDelete},
    {"refused_stream", "kept-refused", kHttp2, 0, tw::kHttpActionDelete},
    {"past_length_one_frame", "past-one", kHttp2, tw::kErrHttpProtocol, 0, 0, "", false, kMalformed},
    {"past_length_two_frames", "past-two", kHttp2, tw::kErrHttpProtocol, 0, 0, "", false, kMalformed},
    {"goaway_taken_then_close", "goaway-taken", kHttp2, tw::kErrConnectionClosed, 0, 0, "", false,
     "after a GOAWAY frame with error code 0x2 (INTERNAL_ERROR)"},
    {"upper_case_field_name", "upper-name", kHttp2, tw::kErrHttpProtocol, 0, 0, "", false, kMalformed},
    {"late_empty_data_delete", "kept-late-data", kHttp2, 0, tw::kHttpActionDelete},
    {"late_trailers_then_create", "kept-late-trailers", kHttp2, 0, tw::kHttpActionPut},  // without Overwrite: not resent
    {"late_end_of_201_then_lease", "kept-late-created", kHttp2, 0, tw::kHttpActionPut},
};
struct Route { const char* name; int where; bool own_engine; const char* suffix; };  // suffix: TLS cap, or no TLS
const Route kRoutes[] = {
    {"plain", kPlain, true, "/plain"}, {"own12", kTls, true, "/1.2"}, {"own13", kTls, true, ""},
    {"platform12", kTls, false, "/1.2"}, {"platform13", kTls, false, ""}, {"h2_own12", kHttp2, true, "/1.2"},
    {"h2_own13", kHttp2, true, ""}, {"h2_platform12", kHttp2, false, "/1.2"}, {"h2_platform13", kHttp2, false, ""}};

std::vector<Row> AllRows() {
  std::vector<Row> rows(std::begin(kRows), std::end(kRows));
  for (const Case& c : kCases)
    for (const Route& r : kRoutes)
      if ((c.where & r.where) != 0)
        rows.push_back({std::string(c.name) + "_" + r.name, r.own_engine, c.ending + std::string(r.suffix), true,
                        r.where == kHttp2, c.frame, "", c.upload, c.first_code, c.action, c.resend, c.text});
  return rows;
}

bool StartRecoveryPeer(testsupport::PeerProcess* peer, int* port, const std::string& ending, const char* front = "") {
  const testsupport::TestPki& pki = testsupport::TestPki::Get();
  *port = testsupport::FreePort();
  return peer->Start({"/usr/bin/python3", std::string(TW_SOURCE_DIR) + "/tests/peers/tls_recovery_peer.py",
                      std::to_string(*port), pki.Chain("rsa"), pki.Key("rsa"), ending, front},
                     testsupport::MakeTempDir() + "/log") &&
         peer->WaitForPort(*port, 10000);
}

// Counts the Error events a client fires, but for the notices of a certificate it then accepts.
struct ErrorCounter : tw::EventSink {
  void SetCodePage(int) override {}
  int Fire(int slot, std::span<void* const> a) override {
    const char* text = static_cast<const char*>(a[1]);
    if (slot == tw::kHttpEventError && !(accepting && std::strstr(text, "Error verifying") == text))
      code = *static_cast<int*>(a[0]), ++errors, std::snprintf(last, sizeof last, "%s", text);
    return 0;
  }
  bool accepting = false;
  int errors = 0, code = 0;
  char last[200] = {};
};

struct Outcome {
  int errors = 0, error_code = 0;  // Error events of the first request, the last one's code and text
  char error_text[200] = {};
  int first = -1;
  double first_seconds = 0;
  char first_error[200] = {};
  int next = -1;
  double next_seconds = 0;
  char error[200] = {};
};

class ConnectionRecovery : public ::testing::TestWithParam<std::tuple<Row, Trust>> {};

TEST_P(ConnectionRecovery, TheNextRequestSucceedsAtOnce) {
  const Row& row = std::get<0>(GetParam());
  const bool accepted = std::get<1>(GetParam()).accepted;
  const testsupport::TestPki& pki = testsupport::TestPki::Get();
  if (!pki.ok()) { TW_REQUIRE_OR_SKIP(pki.error()); }
  setenv("TW_CERT_STORES", accepted ? testsupport::MakeTempDir().c_str() : pki.store_dir().c_str(), 1);
  const bool h2 = row.h2;
  const bool early = std::string(row.ending).rfind("early-answer", 0) == 0;
  const bool upload = early || row.upload_code != 0;
  const std::string scheme = row.ending.find("/plain") != std::string::npos ? "http" : "https";
  // The flood cases fail most often when client and server share one CPU.
  cpu_set_t all;
  sched_getaffinity(0, sizeof all, &all);
  if (h2) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    sched_setaffinity(0, sizeof one, &one);
  }
  testsupport::PeerProcess bad;
  testsupport::PeerProcess good;
  int bad_port = 0;
  int good_port = 0;
  std::unique_ptr<ScriptedPeer> scripted;
  if (h2) {
    const std::string base = row.ending.substr(0, row.ending.find('/'));
    scripted = std::make_unique<ScriptedPeer>();
    scripted->SetScripts(Http2Ending(base, row.flood_frame));
    ASSERT_TRUE(scripted->Start());
    const std::string relay = "relay:" + std::to_string(scripted->port()) + row.ending.substr(base.size());
    if (!StartRecoveryPeer(&bad, &bad_port, relay) || !StartRecoveryPeer(&good, &good_port, "none")) {
      TW_REQUIRE_OR_SKIP("the python ssl peer never answered");
    }
  } else {
    if (!StartRecoveryPeer(&bad, &bad_port, row.ending, row.front)) { TW_REQUIRE_OR_SKIP("the python ssl peer never answered"); }
    good_port = bad_port;  // its later sessions are good ones
  }
  Outcome o;
  const bool ran = testsupport::RunInChild(
      [&] {
        Outcome r;
        tw::HttpClient c;
        ErrorCounter counter;
        counter.accepting = accepted;
        c.set_event_sink(&counter);
        if (accepted) {
          const std::string leaf = testsupport::ReadFile(pki.Cert("rsa"));
          c.LoadCertificate(leaf.data(), static_cast<int>(leaf.size()));
        }
        c.ConfigText(row.own_engine ? "UseInternalSecurityAPI=true" : "UseInternalSecurityAPI=false", nullptr);
        c.ConfigText(row.keep_alive ? "KeepAlive=true" : "KeepAlive=false", nullptr);
        c.ConfigText("IgnoreExternalEvents=true", nullptr);
        c.SetTimeout(2, true);
        if (*row.front != '\0') {
          c.ConfigText(*row.front == 's' ? "FirewallType=3" : "FirewallType=1", nullptr);
          c.ConfigText("FirewallHost=127.0.0.1", nullptr);
          c.ConfigText(("FirewallPort=" + std::to_string(bad_port)).c_str(), nullptr);
        }
        const std::string body(16 << 20, 'u');
        if (h2) c.ConfigText("HTTPVersion=2.0", nullptr);
        c.SetUrl((scheme + "://localhost:" + std::to_string(bad_port) + "/f").c_str(), false);
        if (row.action != 0) c.DoTransfer(tw::kHttpActionGet);
        if (upload) c.SetPostDataRef(body.data(), static_cast<int>(body.size()));
        c.set_request_resendable(row.resend);
        const auto first_start = std::chrono::steady_clock::now();
        r.first = c.DoTransfer(row.action != 0 ? row.action : upload ? tw::kHttpActionPut : tw::kHttpActionGet);
        r.first_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - first_start).count();
        std::snprintf(r.first_error, sizeof r.first_error, "%s", c.error_text().c_str());
        c.SetPostDataRef(nullptr, 0);
        c.ConfigText("HTTPVersion=1.1", nullptr);
        r.errors = counter.errors, r.error_code = counter.code;
        std::snprintf(r.error_text, sizeof r.error_text, "%s", counter.last);
        usleep(row.first_code >= 0 ? 100000 : 0);  // a stray answer arrives, its notice taken by the host's loop
        for (win::MSG m{}; win::PeekMessageA(&m, nullptr, 0, 0, win::PM_REMOVE);) win::DispatchMessageA(&m);
        c.SetUrl((scheme + "://localhost:" + std::to_string(good_port) + "/g").c_str(), false);
        const auto start = std::chrono::steady_clock::now();
        r.next = c.DoTransfer(tw::kHttpActionGet);
        r.next_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const std::string data(c.transferred_data().data(), static_cast<size_t>(c.transferred_data().length()));
        std::snprintf(r.error, sizeof r.error, "%s", r.next == 0 ? data.c_str() : c.error_text().c_str());
        return r;
      },
      &o);
  sched_setaffinity(0, sizeof all, &all);
  ASSERT_TRUE(ran) << "the child failed";
  // The floods' own request succeeds; every other first request fails, or gives its row's code.
  if (row.first_code < 0) { EXPECT_EQ(o.first == 0, row.ending == "flood") << o.first; }
  if (row.first_code >= 0) { EXPECT_EQ(o.first, row.first_code) << o.first_error; }
  // One report, the real cause: the method's code and text are the Error event's, never a notice.
  if (o.errors > 0) { EXPECT_EQ(o.error_code, o.first) << o.first_error; }
  if (o.errors > 0 && o.first != tw::kErrInterrupted) { EXPECT_STREQ(o.error_text, o.first_error); }
  EXPECT_EQ(std::strstr(o.first_error, "Error verifying"), nullptr) << o.first_error;
  EXPECT_NE(std::strstr(o.first_error, row.text), nullptr) << o.first_error;
  // A refusal that the client's own close follows is no error of the connection.
  // An early answer ends the upload at once, not at the Timeout, and is what the upload reports,
  // also when a reset follows it. A reset alone fails it at once with the reset's code and text.
  if (upload) {
    EXPECT_EQ(o.errors, early ? 0 : 1);  // one Error event for a failed send, on every route
    EXPECT_LT(o.first_seconds, 1.5);
    EXPECT_NE(std::strstr(o.first_error, early ? "404" : "reset"), nullptr) << o.first_error;
    if (!early) { EXPECT_EQ(o.first, row.upload_code) << o.first_error; }
  }
  EXPECT_EQ(o.next, 0) << o.error;
  EXPECT_STREQ(o.error, "ok");
  EXPECT_LT(o.next_seconds, 1.0);
}

// Plain rows have no certificate to accept.
std::vector<std::tuple<Row, Trust>> RowsByTrust() {
  std::vector<std::tuple<Row, Trust>> out;
  for (const Row& row : AllRows()) {
    for (const Trust& trust : kTrusts) {
      if (!trust.accepted || row.ending.find("/plain") == std::string::npos) out.emplace_back(row, trust);
    }
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Endings, ConnectionRecovery, ::testing::ValuesIn(RowsByTrust()),
                         [](const auto& i) { return testsupport::MakeName(std::get<0>(i.param)) + "_" + std::get<1>(i.param).name; });

}  // namespace
