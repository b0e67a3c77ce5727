// The engine's client against openssl s_server: versions x key types x key exchanges, each
// moving data checked by SHA-256; secrets against the server's key log; resumption.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>

#include <unistd.h>

#include "tests/peers/openssl_server_peer.h"
#include "tests/peers/test_pki.h"
#include "tests/support/test_support.h"
#include "tests/tls/engine_connection.h"
#include "tests/tls/tls_test_support.h"

namespace {

using testsupport::TestPki;

using testsupport::OpenSslServerPeer;

// s_server of the test PKI serving `cert` (with the intermediate), its options as given.
std::unique_ptr<OpenSslServerPeer> Server(const std::string& cert, const std::vector<std::string>& options,
                                          OpenSslServerPeer::Mode mode, bool key_log = false) {
  // Callers write any files to serve and then call Start() on the returned peer, as every test
  // below does.
  OpenSslServerPeer::Options o;
  o.cert = cert;
  o.mode = mode;
  o.key_log = key_log;
  o.extra = options;
  return std::make_unique<OpenSslServerPeer>(o);
}

// One case of the interop matrix; its name is also the gtest parameter name through the lambda
// given to INSTANTIATE_TEST_SUITE_P and through PrintTo.
struct Row {
  const char* name;
  const char* cert;     // test PKI name of the server's certificate
  // Passed unchanged to SetProtocolMask; the tls12_..._over_13_client rows reuse the TLS 1.3 rows'
  // mask against a server limited to -tls1_2.
  uint32_t mask;        // the client's protocol mask
  std::vector<std::string> options;
  // The test looks for "Selected " followed by this text among the client's status lines.
  const char* suite;    // expected in the "Selected ..." status
  // When nullptr, s_server's output is not searched; only the tls12_ecdhe_rsa_gcm row sets it, and
  // that row also passes -trace so the output carries the signature algorithm line.
  const char* server_says = nullptr;  // expected in s_server's output
  // When set, the test expects alpn_protocol() to report "http/1.1" after the handshake.
  const char* alpn = nullptr;         // offered; the server chooses http/1.1
};

// Makes gtest print a failing parameter as its row name rather than as raw bytes.
void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

// A function-local static, so the table is built once, on first use by ValuesIn at instantiation,
// and outlives every test that holds a reference into it.
const std::vector<Row>& Rows() {
  static const std::vector<Row> rows = {
      {"tls13_x25519_aes128", "rsa", 0x3FC0, {"-tls1_3", "-ciphersuites", "TLS_AES_128_GCM_SHA256", "-groups", "X25519"}, "TLS_AES_128_GCM_SHA256"},
      {"tls13_p256_chacha_ecdsa", "ecdsa", 0x3FC0, {"-tls1_3", "-ciphersuites", "TLS_CHACHA20_POLY1305_SHA256", "-groups", "P-256"}, "TLS_CHACHA20_POLY1305_SHA256"},
      {"tls13_p384_aes256_ecdsa384", "ecdsa384", 0x3FC0, {"-tls1_3", "-ciphersuites", "TLS_AES_256_GCM_SHA384", "-groups", "P-384"}, "TLS_AES_256_GCM_SHA384"},
      {"tls13_ffdhe2048", "rsa", 0x3FC0, {"-tls1_3", "-groups", "ffdhe2048"}, "TLS_AES_256_GCM_SHA384"},
      {"tls13_ffdhe3072", "rsa", 0x3FC0, {"-tls1_3", "-groups", "ffdhe3072"}, "TLS_AES_256_GCM_SHA384"},
      {"tls13_retry_p521", "rsa", 0x3FC0, {"-tls1_3", "-groups", "P-521"}, "TLS_AES_256_GCM_SHA384"},
      {"tls13_retry_x448", "ecdsa", 0x3FC0, {"-tls1_3", "-groups", "X448"}, "TLS_AES_256_GCM_SHA384"},
      {"tls13_ed25519", "ed25519", 0x3FC0, {"-tls1_3"}, "TLS_AES_256_GCM_SHA384"},
      {"tls12_ed25519_over_13_client", "ed25519", 0x3FC0, {"-tls1_2", "-cipher", "ECDHE-ECDSA-AES128-GCM-SHA256"}, "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256"},
      {"tls13_alpn", "rsa", 0x3FC0, {"-tls1_3", "-alpn", "http/1.1"}, "TLS_AES_256_GCM_SHA384", nullptr, "h2,http/1.1"},
      {"tls12_ecdhe_rsa_gcm", "rsa", 0x0FC0, {"-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256", "-trace"}, "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", "Signature Algorithm: rsa_pkcs1_sha256"},
      {"tls12_ecdhe_ecdsa_gcm256", "ecdsa", 0x0FC0, {"-tls1_2", "-cipher", "ECDHE-ECDSA-AES256-GCM-SHA384"}, "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384"},
      {"tls12_dhe_rsa_cbc_sha256", "rsa", 0x0FC0, {"-tls1_2", "-cipher", "DHE-RSA-AES128-SHA256"}, "TLS_DHE_RSA_WITH_AES_128_CBC_SHA256"},
      {"tls12_rsa_cbc_sha256", "rsa", 0x0FC0, {"-tls1_2", "-cipher", "AES256-SHA256"}, "TLS_RSA_WITH_AES_256_CBC_SHA256"},
      {"tls12_ecdhe_rsa_cbc_sha1", "rsa", 0x0FC0, {"-tls1_2", "-cipher", "ECDHE-RSA-AES128-SHA"}, "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA"},
      {"tls12_x25519_over_13_client", "rsa", 0x3FC0, {"-tls1_2", "-cipher", "ECDHE-RSA-AES256-GCM-SHA384", "-groups", "X25519"}, "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384"},
      {"ssl2_format_hello", "rsa", 0x0FF0, {"-tls1_2", "-cipher", "AES128-GCM-SHA256:@SECLEVEL=0"}, "TLS_RSA_WITH_AES_128_GCM_SHA256"},
      {"tls11_ecdhe_rsa_cbc", "rsa", 0x0FC0, {"-tls1_1", "-cipher", "ECDHE-RSA-AES128-SHA:@SECLEVEL=0"}, "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA"},
      {"tls10_rsa_cbc", "rsa", 0x0FC0, {"-tls1", "-cipher", "AES128-SHA:@SECLEVEL=0"}, "TLS_RSA_WITH_AES_128_CBC_SHA"},
      {"tls10_dhe_rsa_3des", "rsa", 0x0FC0, {"-tls1", "-cipher", "DHE-RSA-AES256-SHA:@SECLEVEL=0"}, "TLS_DHE_RSA_WITH_AES_256_CBC_SHA"},
  };
  return rows;
}

// Holds no state; each instance only carries one Row through GetParam().
class TlsInteropMatrix : public ::testing::TestWithParam<Row> {};

// 16 MiB from the server's -WWW file, compared with the file; the secrets against its key log.
TEST_P(TlsInteropMatrix, MovesDataAndMatchesKeyLog) {
  const Row& row = GetParam();
  const TestPki& pki = TestPki::Get();
  if (!pki.ok()) { TW_REQUIRE_OR_SKIP(pki.error()); }
  // Files mode serves the written file over HTTP; the trailing true turns on the server's key log,
  // which is compared with the engine's secrets after the transfer.
  auto peer = Server(row.cert, row.options, OpenSslServerPeer::Mode::kFiles, true);
  OpenSslServerPeer& server = *peer;
  // 16 << 20 is 16,777,216 bytes, large enough to span many records.
  const std::string data = testsupport::RandomBytes(16 << 20, 7);
  // Written before Start() so the running server can serve it as /data.
  ASSERT_TRUE(server.WriteFile("data", data));
  ASSERT_TRUE(server.Start()) << server.error();
  // Must be set before Handshake(), which checks the server's chain against these stores; the same
  // value is set in every test of this file.
  setenv("TW_CERT_STORES", pki.store_dir().c_str(), 1);
  tlstest::EngineConnection c;
  c.engine.SetServerName("localhost");
  c.engine.SetProtocolMask(row.mask);
  // With key debug on, the engine writes each secret as a status line of label, CRLF and hex dump;
  // DebugHex reads those lines back below.
  c.engine.SetKeyDebug(true);
  // Rows without ALPN pass nullptr here, and the ALPN expectation below is then skipped.
  c.engine.SetAlpn(row.alpn);
  ASSERT_TRUE(c.Connect(server.port()));
  // On failure both the engine's failure text and the server's output are printed, since either
  // side may hold the cause.
  ASSERT_TRUE(c.Handshake()) << c.failure_text << "\n" << server.output();
  // EXPECT rather than ASSERT so the data transfer and key log are still checked when only the
  // status text differs.
  EXPECT_TRUE(c.HasStatus(std::string("Selected ") + row.suite)) << row.name;
  EXPECT_EQ(c.certificate_status, "OK");
  if (row.alpn != nullptr) { EXPECT_STREQ(c.engine.alpn_protocol(), "http/1.1"); }
  // Pumping until peer_closed relies on the server closing after the response, which is what marks
  // the end of the body.
  ASSERT_TRUE(c.Send("GET /data HTTP/1.0\r\n\r\n"));
  c.Pump([&] { return c.peer_closed; }, 60000);
  // The body starts after the first blank line; head + 4 skips the four bytes of "\r\n\r\n", and
  // comparing up to npos makes both extra and missing bytes a failure.
  const size_t head = c.received.find("\r\n\r\n");
  ASSERT_NE(head, std::string::npos);
  EXPECT_TRUE(c.received.compare(head + 4, std::string::npos, data) == 0) << "body differs";
  if (row.server_says != nullptr) { EXPECT_NE(server.output().find(row.server_says), std::string::npos); }

  // Key log lines have the form "LABEL <client random hex> <secret hex>", so each search below
  // joins the label, the random and the engine's secret with single spaces.
  const std::string keylog = server.key_log();
  // The engine only writes a "client-random" line in a full TLS 1.2 ClientKeyExchange, so on TLS
  // 1.3 the random is taken from the session in force instead.
  const std::string random = c.DebugHex("client-random").empty()
                                 ? testsupport::Hex(c.engine.current().client_random, 32)
                                 : c.DebugHex("client-random");
  // & binds tighter than &&, so this is (mask & 0x3000) && the server option being -tls1_3; the
  // option check keeps the over_13_client rows, which share the mask, on the TLS 1.2 branch.
  if (row.mask & 0x3000 && std::string(row.options[0]) == "-tls1_3") {
    // The completion names the group and the server's scheme.
    EXPECT_TRUE(c.HasStatus(" Key exchange: ecdhe_") || c.HasStatus(" Key exchange: ffdhe_"));
    // A scheme must be named, so the literal "None" counts as a failure.
    EXPECT_TRUE(c.HasStatus(" Remote Signature scheme: ") && !c.HasStatus(" Remote Signature scheme: None"));
    // The engine's schedule writes the client application traffic secret under the label
    // "context.Tls13_ClientTrafficSecret" and the server handshake secret under
    // "Tls13_ServerHandshakeTrafficSecret"; both must appear with the same client random.
    EXPECT_NE(keylog.find("CLIENT_TRAFFIC_SECRET_0 " + random + " " +
                          c.DebugHex("context.Tls13_ClientTrafficSecret")), std::string::npos);
    EXPECT_NE(keylog.find("SERVER_HANDSHAKE_TRAFFIC_SECRET " + random + " " +
                          c.DebugHex("Tls13_ServerHandshakeTrafficSecret")), std::string::npos);
  } else {
    // TLS 1.2 and earlier log a single CLIENT_RANDOM line holding the master secret, matched
    // against the engine's "master-secret" debug line; the whole log is printed on failure.
    EXPECT_NE(keylog.find("CLIENT_RANDOM " + random + " " + c.DebugHex("master-secret")),
              std::string::npos) << keylog;
  }
}

// Test names come from Row::name, so names must be unique and made of letters, digits and
// underscores, as gtest requires.
INSTANTIATE_TEST_SUITE_P(Peers, TlsInteropMatrix, ::testing::ValuesIn(Rows()),
                         [](const ::testing::TestParamInfo<Row>& i) { return std::string(i.param.name); });

// ---- The server's certificate: trust, validity, host name, and the owner's decision ----

struct TrustCase {
  const char* name;
  const char* chain;        // what the server sends
  const char* host;
  // Passed unchanged to SetSecurityFlags; 0 keeps every check.
  uint32_t flags;
  // 1 makes the owner accept a chain the engine refused, as in expired_accepted_by_owner, which
  // connects although its status is not OK.
  int accept;               // the owner's answer; -1 leaves the engine's
  const char* status;       // the status text the owner is shown
  // The expected result of Handshake().
  bool connects;
};

void PrintTo(const TrustCase& c, std::ostream* os) { *os << c.name; }

// Shared by the three cases whose chain does not end in a root of the test stores.
constexpr char kUntrusted[] =
    "[0x800b0109] A certification chain processed correctly but terminated in a root certificate "
    "not trusted by the trust provider.";

// The chain name picks both the served certificate and, through pki.Chain, the chain file sent
// with it.
const TrustCase kTrustCases[] = {
    {"trusted", "rsa", "localhost", 0, -1, "OK", true},
    {"trusted_by_address", "rsa", "127.0.0.1", 0, -1, "OK", true},
    {"expired", "expired", "localhost", 0, -1,
     "[0x800b0101] A required certificate is not within its validity period.", false},
    {"expired_without_time_checks", "expired", "localhost", 0x1, -1, "OK", true},
    {"expired_accepted_by_owner", "expired", "localhost", 0, 1,
     "[0x800b0101] A required certificate is not within its validity period.", true},
    {"wrong_host", "wronghost", "localhost", 0, -1,
     "[0x113] Server name does not match server certificate", false},
    {"wrong_host_without_host_check", "wronghost", "localhost", 0x80000000, -1, "OK", true},
    {"self_signed", "selfsigned", "localhost", 0, -1, kUntrusted, false},
    {"self_signed_allowed", "selfsigned", "localhost", 0x10, -1, "OK", true},
    {"forged_leaf", "forged", "localhost", 0, -1, kUntrusted, false},
    {"leaf_signed_by_a_leaf", "noca", "localhost", 0, -1, kUntrusted, false},
};

class TlsTrust : public ::testing::TestWithParam<TrustCase> {};

TEST_P(TlsTrust, CodeTextAndDecision) {
  const TrustCase& t = GetParam();
  const TestPki& pki = TestPki::Get();
  if (!pki.ok()) { TW_REQUIRE_OR_SKIP(pki.error()); }
  // Set before the handshake so the engine verifies against the test PKI roots.
  setenv("TW_CERT_STORES", pki.store_dir().c_str(), 1);
  // The chain file repeats the leaf; the client drops the repeat.
  auto peer = Server(t.chain, {"-cert_chain", pki.Chain(t.chain), "-tls1_2"}, OpenSslServerPeer::Mode::kStatus);
  OpenSslServerPeer& server = *peer;
  ASSERT_TRUE(server.Start()) << server.error();
  tlstest::EngineConnection c;
  c.engine.SetServerName(t.host);
  // Every trust case runs over TLS 1.2 because the server is started with -tls1_2.
  c.engine.SetProtocolMask(0x0FC0);
  c.engine.SetSecurityFlags(t.flags);
  // -1 leaves the engine's own verdict; any other value replaces the owner's answer for this
  // connection.
  c.accept_override = t.accept;
  ASSERT_TRUE(c.Connect(server.port()));
  EXPECT_EQ(c.Handshake(), t.connects) << c.failure_text;
  // The status text is the one shown to the owner, so it stays the failure text even when the
  // owner accepts the chain.
  EXPECT_EQ(c.certificate_status, t.status);
  // Exactly one check per handshake, whatever the verdict.
  EXPECT_EQ(c.certificate_checks, 1);
  // The owner is shown the chain as PEM texts, the leaf first.
  EXPECT_EQ(c.certificate.rfind("-----BEGIN CERTIFICATE-----", 0), 0u);
  if (!t.connects) {
    EXPECT_EQ(c.failure_code, 280);
    EXPECT_EQ(c.failure_text, "Server certificate validation failed. Connection aborted.");
    // The server saw certificate_unknown.
    c.Pump([&] { return c.peer_closed; }, 5000);
    EXPECT_NE(server.output().find("certificate unknown"), std::string::npos) << server.output();
  }
}

INSTANTIATE_TEST_SUITE_P(Peers, TlsTrust, ::testing::ValuesIn(kTrustCases),
                         [](const ::testing::TestParamInfo<TrustCase>& i) { return std::string(i.param.name); });

// ---- Resumption and client certificates ----

// The second connection of one engine resumes the saved session, as the server sees it.
TEST(TlsPeers, ResumesSavedSession) {
  const TestPki& pki = TestPki::Get();
  if (!pki.ok()) { TW_REQUIRE_OR_SKIP(pki.error()); }
  setenv("TW_CERT_STORES", pki.store_dir().c_str(), 1);
  // TLS 1.2 only: SaveSession never caches TLS 1.3 sessions.
  auto peer = Server("rsa", {"-tls1_2"}, OpenSslServerPeer::Mode::kStatus);
  OpenSslServerPeer& server = *peer;
  ASSERT_TRUE(server.Start()) << server.error();
  // One connection object serves both rounds so the engine keeps the session it saved after the
  // first.
  tlstest::EngineConnection first;
  first.engine.SetServerName("localhost");
  first.engine.SetProtocolMask(0x0FC0);
  // Without this TakeOfferedSession returns false and the second hello offers no session.
  first.engine.SetReuseSession(true);
  std::string page;
  for (int round = 0; round < 2; ++round) {
    // The flags are per connection; left over from round 0, peer_closed would end round 1's Pump
    // at once.
    first.received.clear();
    first.peer_closed = false;
    first.finished = first.established = false;
    ASSERT_TRUE(first.Connect(server.port()));
    ASSERT_TRUE(first.Handshake()) << first.failure_text;
    // Round 0 makes a full handshake and round 1 must resume it.
    EXPECT_EQ(first.engine.resumed(), round == 1);
    ASSERT_TRUE(first.Send("GET / HTTP/1.0\r\n\r\n"));
    first.Pump([&] { return first.peer_closed; }, 5000);
    // Only the last round's page is kept, so the "Reused" check below applies to the resumed
    // connection.
    page = first.received;
    first.Close();
  }
  // OnServerHello writes this status only when the server echoes a session id for which a master
  // secret is held.
  EXPECT_TRUE(first.HasStatus("Resuming previous SSL session."));
  EXPECT_NE(page.find("Reused, TLSv1.2"), std::string::npos) << page;
  // One cache entry although two handshakes completed.
  EXPECT_EQ(first.engine.cached_sessions(), 1);
}

struct ClientCertCase {
  const char* name;
  const char* client;  // test PKI name; "" sends none
  const char* version;
  // Passed unchanged to SetProtocolMask; the TLS 1.3 cases use the mask of the TLS 1.3 matrix
  // rows.
  uint32_t mask;
  // Whether the server finally answers the request; both cases without a certificate must fail.
  bool connects;
};
void PrintTo(const ClientCertCase& c, std::ostream* os) { *os << c.name; }

const ClientCertCase kClientCertCases[] = {
    {"rsa_tls12", "client", "-tls1_2", 0x0FC0, true},
    {"ec_tls12", "clientec", "-tls1_2", 0x0FC0, true},
    {"rsa_tls13", "client", "-tls1_3", 0x3FC0, true},
    {"ec_tls13", "clientec", "-tls1_3", 0x3FC0, true},
    {"none_tls12", "", "-tls1_2", 0x0FC0, false},
    {"none_tls13", "", "-tls1_3", 0x3FC0, false},
};

class TlsClientCertificate : public ::testing::TestWithParam<ClientCertCase> {};

// s_server -Verify demands a certificate it can verify and a CertificateVerify made with its key.
TEST_P(TlsClientCertificate, ServerVerifiesIt) {
  const ClientCertCase& k = GetParam();
  const TestPki& pki = TestPki::Get();
  if (!pki.ok()) { TW_REQUIRE_OR_SKIP(pki.error()); }
  setenv("TW_CERT_STORES", pki.store_dir().c_str(), 1);
  // -Verify 1 makes s_server demand a client certificate, -CAfile names the root it checks
  // against, and -verify_return_error turns a failed check into a failed handshake.
  auto peer = Server("rsa", {k.version, "-Verify", "1", "-CAfile", pki.Cert("root"), "-verify_return_error"},
                     OpenSslServerPeer::Mode::kStatus);
  OpenSslServerPeer& server = *peer;
  ASSERT_TRUE(server.Start()) << server.error();
  tlstest::EngineConnection c;
  c.engine.SetServerName("localhost");
  c.engine.SetProtocolMask(k.mask);
  // An empty test PKI name means no certificate is configured at all.
  if (*k.client != '\0') {
    // The two empty strings are passed unchanged; a result of 0 means the certificate was taken.
    ASSERT_EQ(c.engine.SetOwnCertificate(7, tlstest::PkiStore(k.client, false), tw::ByteString(), tw::ByteString()),
              0);
  }
  ASSERT_TRUE(c.Connect(server.port()));
  // Over TLS 1.2 a refused certificate already makes Handshake() fail.
  bool connected = c.Handshake();
  if (connected) {
    // TLS 1.3 servers judge the client's flight after the client considers itself connected.
    ASSERT_TRUE(c.Send("GET / HTTP/1.0\r\n\r\n"));
    c.Pump([&] { return c.peer_closed; }, 5000);
    // Success is judged by the server's reply to the request, since a refusal may only show up
    // after the client's Finished.
    connected = c.received.find("HTTP/1.0 200 ok") != std::string::npos;
  }
  EXPECT_EQ(connected, k.connects) << c.failure_text << "\n" << server.output();
  // The engine writes this status only when it actually sent a certificate, in either version's
  // flight.
  EXPECT_EQ(c.HasStatus("Certificate sent to peer"), *k.client != '\0');
}

INSTANTIATE_TEST_SUITE_P(Peers, TlsClientCertificate, ::testing::ValuesIn(kClientCertCases),
                         [](const ::testing::TestParamInfo<ClientCertCase>& i) { return std::string(i.param.name); });

// ---- Commands of an interactive s_server: KeyUpdate and renegotiation ----

struct CommandCase {
  const char* name;
  const char* version;
  const char* command;     // typed into s_server between two lines of data
  bool renegotiation;      // the client allows renegotiation
  // The client must then send a second ClientHello and resume the session in force.
  bool expect_renegotiation;
  bool goes_on;            // s_server ends a session whose renegotiation was refused
};
void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.name; }

// KeyUpdate exists only in TLS 1.3 and renegotiation only up to TLS 1.2, hence each case's
// version.
const CommandCase kCommandCases[] = {
    {"key_update_requested", "-tls1_3", "K", true, false, true},
    {"renegotiation", "-tls1_2", "r", true, true, true},
    {"renegotiation_refused", "-tls1_2", "r", false, false, false},
};

class TlsServerCommands : public ::testing::TestWithParam<CommandCase> {};

// The data after the command arrives under the keys the command made, and data sent after it
// reaches the server.
TEST_P(TlsServerCommands, SessionGoesOn) {
  const CommandCase& k = GetParam();
  const TestPki& pki = TestPki::Get();
  if (!pki.ok()) { TW_REQUIRE_OR_SKIP(pki.error()); }
  setenv("TW_CERT_STORES", pki.store_dir().c_str(), 1);
  // The server runs as a shell pipeline here rather than through OpenSslServerPeer, so the test
  // picks the port itself.
  const int port = testsupport::FreePort();
  std::string server_output;
  // s_server reads its input from the timed echo sequence: "before", then the command, then
  // "after"; the leading sleep leaves time to connect and shake hands, timeout 20 bounds a hung
  // server, and -naccept 1 makes it exit after one connection so join() returns.
  std::thread server([&] {
    server_output = testsupport::RunCommand(
        "(sleep 1.5; echo before; sleep 0.5; echo " + std::string(k.command) +
        "; sleep 0.5; echo after; sleep 1.5) | timeout 20 openssl s_server -accept " + std::to_string(port) +
        " -naccept 1 " + k.version + " -cert " + testsupport::ShellQuote(pki.Cert("rsa")) + " -cert_chain " +
        testsupport::ShellQuote(pki.Cert("inter")) + " -key " + testsupport::ShellQuote(pki.Key("rsa")) + " 2>&1");
  });
  tlstest::EngineConnection c;
  c.engine.SetServerName("localhost");
  c.engine.SetProtocolMask(0x3FC0);
  c.engine.SetRenegotiationAllowed(k.renegotiation);
  bool connected = false;
  // The server thread may not be listening yet; up to 50 attempts 100,000 microseconds apart give
  // it about five seconds.
  for (int i = 0; i < 50 && !connected; ++i) {
    connected = c.Connect(port);
    if (!connected) {
      // A failed attempt is closed before the next so each try starts on a fresh socket.
      c.Close();
      usleep(100000);
    }
  }
  ASSERT_TRUE(connected);
  ASSERT_TRUE(c.Handshake()) << c.failure_text;
  // In the refused case "after" never arrives and Pump ends on failure or its limit instead.
  c.Pump([&] { return c.received.find("after") != std::string::npos; }, 8000);
  EXPECT_NE(c.received.find("before"), std::string::npos);
  if (k.goes_on) {
    EXPECT_NE(c.received.find("after"), std::string::npos) << c.failure_text;
    EXPECT_TRUE(c.Send("from the client\n"));
  } else {
    // The engine only sends a warning no_renegotiation alert; s_server answers with this fatal
    // alert and ends the session.
    EXPECT_EQ(c.failure_text, "Received fatal alert: HANDSHAKE_FAILURE");
  }
  // Waiting for the close first means the server has finished with the connection when join() is
  // called.
  c.Pump([&] { return c.peer_closed; }, 5000);
  server.join();
  // The server's output includes both streams (2>&1), so the client's line shows up there only if
  // the session went on.
  EXPECT_EQ(server_output.find("from the client") != std::string::npos, k.goes_on) << server_output;
  // OnHelloRequest writes this status for every HelloRequest, so only the "r" case may show it.
  EXPECT_EQ(c.HasStatus("HelloRequest message received"), std::string(k.command) == "r");
  // Written only when the HelloRequest is refused because the client does not allow renegotiation.
  EXPECT_EQ(c.HasStatus("Renegotiate is disabled"), std::string(k.command) == "r" && !k.renegotiation);
  int hellos = 0;
  // Counts exact status lines; a renegotiation adds a second hello after the first.
  for (const std::string& line : c.status) hellos += line == "ClientHello message sent";
  EXPECT_EQ(hellos, k.expect_renegotiation ? 2 : 1);
  // A renegotiating hello offers the session in force, so an accepted renegotiation must end in a
  // resumption.
  EXPECT_EQ(c.HasStatus("Resuming previous SSL session."), k.expect_renegotiation);
}

INSTANTIATE_TEST_SUITE_P(Peers, TlsServerCommands, ::testing::ValuesIn(kCommandCases),
                         [](const ::testing::TestParamInfo<CommandCase>& i) { return std::string(i.param.name); });

}  // namespace
