// The engine as a server against openssl s_client: versions, key types and suites, a retry,
// client certificates, resumption, and an SSL 2.0-format hello; fixed ECDH against an mbed TLS client.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/peers/test_pki.h"
#include "tests/support/case_name.h"
#include "tests/support/test_support.h"
#include "tests/tls/engine_connection.h"
#include "tests/tls/tls_test_support.h"

#ifndef TW_MBEDTLS_CLIENT
#define TW_MBEDTLS_CLIENT ""
#endif

namespace {

using testsupport::ShellQuote;
using testsupport::TestPki;

// One row of the parameterized s_client test. `cert` names the PKI store the server presents, and
// `authenticate` makes the server demand a client certificate. `server_groups`, when set, limits
// the server's TLS 1.3 groups. `failure` marks a row where the handshake must fail; it holds the
// exact `failure_text` expected.
struct ServerCase {
  const char* name;
  const char* cert;
  std::string client_options;
  bool authenticate;
  const char* expect;  // in s_client's output
  const char* server_groups = nullptr;
  const char* failure = nullptr;  // the server's refusal, when it refuses
};
// gtest prints a parameter through this overload, so failure messages and listings show the row's
// name instead of a byte dump of the struct.
void PrintTo(const ServerCase& c, std::ostream* os) { *os << c.name; }

// Refusal text shared by both rows that expect the server to reject a client that sent no
// certificate.
constexpr char kNoCert[] = "Client did not send any certificates and SSLAuthenticateClients is true";
// Built once on first call and returned by reference, so `ValuesIn` copies from a vector that
// lives for the whole run. Rows with a `failure` are checked only for the refusal; the others must
// complete and carry the greeting.
const std::vector<ServerCase>& Cases() {
  static const std::vector<ServerCase> cases = {
      {"tls13_rsa", "rsa", "-tls1_3", false, "TLSv1.3, Cipher is TLS_AES_256_GCM_SHA384"},
      {"tls13_ecdsa_chacha", "ecdsa", "-tls1_3 -ciphersuites TLS_CHACHA20_POLY1305_SHA256", false,
       "TLSv1.3, Cipher is TLS_CHACHA20_POLY1305_SHA256"},
      {"tls13_ed25519", "ed25519", "-tls1_3", false, "TLSv1.3, Cipher is TLS_AES_256_GCM_SHA384"},
      {"tls13_retry", "rsa", "-tls1_3 -groups P-384:X25519", false, "Server Temp Key: X25519", "ecdhe_x25519"},
      {"tls13_client_certificate", "rsa", "-tls1_3 -cert CLIENT.pem -key CLIENT.key", true, "TLSv1.3"},
      {"tls12_ecdhe_rsa_gcm", "rsa", "-tls1_2 -cipher ECDHE-RSA-AES128-GCM-SHA256", false,
       "TLSv1.2, Cipher is ECDHE-RSA-AES128-GCM-SHA256"},
      {"tls12_dhe_rsa_gcm", "rsa", "-tls1_2 -cipher DHE-RSA-AES256-GCM-SHA384", false,
       "TLSv1.2, Cipher is DHE-RSA-AES256-GCM-SHA384"},
      {"tls12_rsa_cbc", "rsa", "-tls1_2 -cipher AES128-SHA256", false, "TLSv1.2, Cipher is AES128-SHA256"},
      {"tls12_ecdsa", "ecdsa", "-tls1_2 -cipher ECDHE-ECDSA-AES256-GCM-SHA384", false,
       "TLSv1.2, Cipher is ECDHE-ECDSA-AES256-GCM-SHA384"},
      {"tls12_ed25519", "ed25519", "-tls1_2", false, "TLSv1.2, Cipher is ECDHE-ECDSA"},
      {"tls12_client_certificate_ec", "rsa", "-tls1_2 -cert CLIENTEC.pem -key CLIENTEC.key", true, "alert handshake failure", nullptr, kNoCert},
      {"tls13_no_client_certificate", "rsa", "-tls1_3", true, "alert handshake failure", nullptr, kNoCert},
      {"dsa_for_tls13_client", "clientdsa", "-purpose any -cipher DHE-DSS-AES256-GCM-SHA384", false, "TLSv1.2, Cipher is DHE-DSS-AES256"},
      {"dsa_tls13_only", "clientdsa", "-tls1_3", false, "alert handshake failure", nullptr, "Could not agree on a signature scheme"},
      {"tls12_client_certificate_dsa", "rsa",
       "-tls1_2 -cert CLIENTDSA.pem -key CLIENTDSA.key -cipher DEFAULT:@SECLEVEL=0", true, "TLSv1.2"},
      {"tls11_ecdhe_rsa", "rsa", "-tls1_1 -cipher ECDHE-RSA-AES128-SHA:@SECLEVEL=0", false,
       "Protocol  : TLSv1.1"},
      {"tls10_rsa", "rsa", "-tls1 -cipher AES256-SHA:@SECLEVEL=0", false, "Protocol  : TLSv1\n"},
  };
  return cases;
}

// Replaces every occurrence of `from`. The search resumes just past the inserted text, so a `to`
// that contains `from` is not rescanned. For example, "-cert CLIENT.pem" with "CLIENT." →
// "/p/client." gives "-cert /p/client.pem".
std::string Replace(std::string s, const std::string& from, const std::string& to) {
  // Each next search starts at `at + to.size()`, the first byte after the replacement just made.
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// One run of the shell command `command(port)` against one connection of our server; returns
// what it printed. The server reads on for `linger_ms` after its greeting.
std::string ServeCommand(tlstest::EngineConnection& server, const std::function<std::string(int)>& command, bool* ok,
                         int linger_ms, bool greet = true) {
  // The listener binds before the client thread starts, so `command(listener.port())` already has
  // the real port when the thread runs it.
  tlstest::Listener listener;
  std::string output;
  // The shell command runs on its own thread, because `Accept` and `Handshake` below block on this
  // one. `output` is written only by that thread and read only after the join.
  std::thread client([&] { output = testsupport::RunCommand(command(listener.port())); });
  *ok = server.Accept(listener.fd()) && server.Handshake() && (!greet || server.Send("hello from the engine\n"));
  // TLS 1.3 client certificates are judged after the server's flight: read what follows.
  server.Pump([&] { return server.peer_closed; }, linger_ms);
  // The engine and the socket are closed before the join, so the client sees the connection end
  // and its command can exit. Joining first could wait on a client that is still reading.
  server.engine.Close();
  server.Close();
  // After the join, `output` holds everything the command printed and is safe to return.
  client.join();
  return output;
}

// One s_client run; `typed`, when given, is a shell script whose output is s_client's input, its
// commands among it (they work only without -ign_eof).
std::string Serve(tlstest::EngineConnection& server, const std::string& client_options, bool* ok,
                  const std::string& typed = "", int linger_ms = 300, bool greet = true) {
  // A non-empty script is wrapped in a subshell and piped into s_client. For example, "sleep 1"
  // becomes "(sleep 1) | openssl s_client ...".
  const std::string input = typed.empty() ? "" : "(" + typed + ") | ";
  // s_client checks the server against the test PKI's root. Together with `-verify_return_error`,
  // any verification failure aborts the handshake instead of being reported and ignored.
  const std::string root = TestPki::Get().Cert("root");
  return ServeCommand(server, [&](int port) {
    // `-ign_eof` is added only when nothing is typed, so s_client keeps the connection open after
    // its empty stdin ends. `2>&1` folds its diagnostics, alerts included, into the returned text.
    return input + "openssl s_client -connect 127.0.0.1:" + std::to_string(port) + " -servername localhost -CAfile " +
           ShellQuote(root) + " -verify_return_error " + (typed.empty() ? "-ign_eof " : "") + client_options + " 2>&1";
  }, ok, linger_ms, greet);
}

class TlsServerPeers : public ::testing::TestWithParam<ServerCase> {};

// Each row: the server is configured from the row, one s_client run is made, then either the
// refusal or a verified connection carrying the greeting is checked.
TEST_P(TlsServerPeers, ClientConnectsAndReads) {
  const ServerCase& c = GetParam();
  const TestPki& pki = TestPki::Get();
  // Without a usable test PKI there is nothing to serve, so the case is skipped or required
  // according to `TW_REQUIRE_OR_SKIP`.
  if (!pki.ok()) { TW_REQUIRE_OR_SKIP(pki.error()); }
  // The last argument 1 overwrites any `TW_CERT_STORES` already set, so the engine below sees the
  // PKI's store directory.
  setenv("TW_CERT_STORES", pki.store_dir().c_str(), 1);
  tlstest::EngineConnection server(false);
  const tw::ByteString store = tlstest::PkiStore(c.cert);
  server.engine.SetOwnCertificate(7, store, tw::ByteString(), tw::ByteString());
  server.engine.SetProtocolMask(0x3FC0);
  server.engine.SetAuthenticateClients(c.authenticate);
  // Only tls13_retry sets groups. Its client sends a key share for P-384 alone, but the server
  // accepts only X25519, so the handshake needs a retry and ends on X25519.
  if (c.server_groups != nullptr) server.engine.SetTls13Groups(c.server_groups);
  // The placeholders CLIENTDSA., CLIENTEC. and CLIENT. in the options become paths of the matching
  // key files in the PKI directory.
  std::string options = Replace(c.client_options, "CLIENTDSA.", pki.dir() + "/clientdsa.");
  options = Replace(options, "CLIENTEC.", pki.dir() + "/clientec.");
  options = Replace(options, "CLIENT.", pki.dir() + "/client.");
  bool ok = false;
  const std::string out = Serve(server, options, &ok);
  EXPECT_NE(out.find(c.expect), std::string::npos) << out;
  // Refusal rows stop here, so the greeting and verification checks below apply only to successful
  // handshakes.
  if (c.failure != nullptr) {
    // A client certificate is refused after the server's flight (TLS 1.3: read under its application
    // keys); a DSA key's TLS 1.3 refusal before it. A TLS 1.2 request's sha256-rsa,sha1-dsa fit no EC key.
    EXPECT_TRUE(!ok && server.failure_text == c.failure) << server.failure_text;
    // A ServerHello was sent exactly in the refusal rows that authenticate clients, because those
    // are judged after the server's flight. The DSA row with `authenticate` false is refused
    // before any ServerHello.
    EXPECT_EQ(server.HasStatus("ServerHello message sent"), c.authenticate);
    return;
  }
  EXPECT_TRUE(ok) << server.failure_text << "\n" << out;
  // s_client prints this line only when the chain verified against the PKI root.
  EXPECT_NE(out.find("Verify return code: 0 (ok)"), std::string::npos) << out;
  EXPECT_NE(out.find("hello from the engine"), std::string::npos) << out;
  // Only rows that demand a client certificate have a verified certificate to report.
  if (c.authenticate) {
    EXPECT_EQ(server.certificate_status, "OK");
  }
}

// Test names come from `ServerCase::name`; the row names contain only characters gtest accepts.
INSTANTIATE_TEST_SUITE_P(Peers, TlsServerPeers, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<ServerCase>& i) { return std::string(i.param.name); });

// A client that keeps its session resumes it; the server refuses a client without a certificate
// when it must authenticate clients.
TEST(TlsServerPeers, ResumptionAndMissingClientCertificate) {
  const TestPki& pki = TestPki::Get();
  if (!pki.ok()) { TW_REQUIRE_OR_SKIP(pki.error()); }
  setenv("TW_CERT_STORES", pki.store_dir().c_str(), 1);
  // Both servers below and both s_client runs share this one RSA store.
  const tw::ByteString store = tlstest::PkiStore("rsa");
  // The session file sits in a fresh temporary directory, which is removed at the end of the test.
  const std::string session = testsupport::MakeTempDir() + "/session";
  tlstest::EngineConnection server(false);
  server.engine.SetOwnCertificate(7, store, tw::ByteString(), tw::ByteString());
  server.engine.SetProtocolMask(0x0FC0);
  bool ok = false;
  // The first run is a full handshake, and s_client saves the session it got into `session`.
  std::string out = Serve(server, "-tls1_2 -sess_out " + ShellQuote(session), &ok);
  EXPECT_TRUE(ok) << out;
  EXPECT_NE(out.find("New, TLSv1.2"), std::string::npos) << out;
  // Reusing one `EngineConnection` for a second accept needs these per-connection flags cleared;
  // otherwise the second run's waits would see the first run's state.
  server.finished = server.established = server.peer_closed = false;
  // The second run offers the saved session; both the client output and the engine must report a
  // resumption.
  out = Serve(server, "-tls1_2 -sess_in " + ShellQuote(session), &ok);
  EXPECT_TRUE(ok) << out;
  EXPECT_NE(out.find("Reused, TLSv1.2"), std::string::npos) << out;
  EXPECT_TRUE(server.engine.resumed());

  // A separate server that demands client certificates. s_client is given none, so the handshake
  // must fail with the no-certificate refusal.
  tlstest::EngineConnection strict(false);
  strict.engine.SetOwnCertificate(7, store, tw::ByteString(), tw::ByteString());
  strict.engine.SetProtocolMask(0x0FC0);
  strict.engine.SetAuthenticateClients(true);
  out = Serve(strict, "-tls1_2", &ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(strict.failure_text, "Client did not send any certificates and SSLAuthenticateClients is true");
  // Removes the parent directory of the session file, that is the whole temporary directory made
  // above.
  testsupport::RunCommand("rm -rf " + ShellQuote(session.substr(0, session.rfind('/'))));
}

// SSL 2.0-format hellos: a TLS one is answered with a TLS ServerHello; a short challenge and a
// real SSL 2.0 hello are refused.
TEST(TlsServerPeers, Ssl2FormatHellos) {
  const TestPki& pki = TestPki::Get();
  if (!pki.ok()) { TW_REQUIRE_OR_SKIP(pki.error()); }
  // One hand-made hello per row, sent raw by a small Python client because s_client cannot send
  // this format.
  struct Case {
    const char* name;
    std::string message;  // after the two-byte record header
    const char* failure;  // "" when the server answers
  };
  // Two three-byte cipher specs, shared by every row, so the rows differ only in their header
  // fields and challenge length.
  const std::string specs = std::string("\x00\xc0\x2f\x00\x00\x9c", 6);
  // Each message is 9 header bytes + 6 spec bytes + the challenge: 47, 23 and 31 bytes.
  const Case cases[] = {
      {"tls12", std::string("\x01\x03\x03\x00\x06\x00\x00\x00\x20", 9) + specs + std::string(32, 'c'), ""},
      {"short challenge", std::string("\x01\x03\x03\x00\x06\x00\x00\x00\x08", 9) + specs + std::string(8, 'c'),
       "SSL2 ClientHello challenge too short"},
      {"ssl2", std::string("\x01\x00\x02\x00\x06\x00\x00\x00\x10", 9) + specs + std::string(16, 'c'),
       "SSL2 not supported"},
  };
  // The second argument of `PkiStore` is false only here; this test never sets `TW_CERT_STORES`.
  const tw::ByteString store = tlstest::PkiStore("rsa", false);
  for (const Case& c : cases) {
    // Each row gets a fresh listener and server, so one row's refusal cannot affect the next.
    tlstest::Listener listener;
    tlstest::EngineConnection server(false);
    server.engine.SetOwnCertificate(7, store, tw::ByteString(), tw::ByteString());
    server.engine.SetProtocolMask(0x0FC0);
    // The record header is 0x80 followed by a single length byte. `static_cast<char>` keeps only
    // the low 8 bits, so messages must stay below 256 bytes; the largest here is 47.
    const std::string record = std::string(1, static_cast<char>(0x80)) +
                               std::string(1, static_cast<char>(c.message.size())) + c.message;
    std::string reply;
    // The Python client reads the record as hex from stdin and waits at most 5 seconds. It prints
    // up to 6 reply bytes as hex, or nothing if the server closed without answering.
    std::thread client([&] {
      reply = testsupport::RunCommand(
          std::string(testsupport::kPython) + " -c 'import socket,sys; s=socket.create_connection((\"127.0.0.1\"," +
              std::to_string(listener.port()) +
              ")); s.sendall(bytes.fromhex(sys.stdin.read())); s.settimeout(5); print(s.recv(6).hex())'",
          testsupport::Hex(record.data(), record.size()));
    });
    ASSERT_TRUE(server.Accept(listener.fd()));
    // The result is ignored because two rows must fail. Those rows are judged from `failure_text`;
    // the other is judged from the bytes the client got.
    server.Handshake(3000);
    server.Close();
    client.join();
    if (*c.failure == '\0') {
      // A handshake record whose first message is a ServerHello.
      ASSERT_GE(reply.size(), 12u) << c.name;
      EXPECT_EQ(reply.substr(0, 6), "160303") << c.name << " " << reply;
      // Hex characters 10–11 are byte 5, the first byte after the five-byte record header, which
      // is the handshake message type.
      EXPECT_EQ(reply.substr(10, 2), "02") << c.name << " " << reply;
    } else {
      EXPECT_EQ(server.failure_text, c.failure) << c.name;
    }
  }
}

// A client's renegotiation (RFC 5746) is served when allowed and refused with no_renegotiation
// when not; either way the session stays usable.
TEST(TlsServerPeers, ClientRenegotiation) {
  const TestPki& pki = TestPki::Get();
  if (!pki.ok()) { TW_REQUIRE_OR_SKIP(pki.error()); }
  setenv("TW_CERT_STORES", pki.store_dir().c_str(), 1);
  const tw::ByteString store = tlstest::PkiStore("rsa");
  // The same exchange runs twice: first with renegotiation allowed, then refused.
  for (bool allowed : {true, false}) {
    tlstest::EngineConnection server(false);
    server.engine.SetOwnCertificate(7, store, tw::ByteString(), tw::ByteString());
    server.engine.SetProtocolMask(0x0FC0);
    server.engine.SetRenegotiationAllowed(allowed);
    bool ok = false;
    // No greeting: data that reaches s_client while it renegotiates, not reading, is refused.
    // The line after waits long enough for a renegotiation on a loaded machine.
    const std::string out =
        Serve(server, "-tls1_2", &ok, "sleep 0.5; echo R; sleep 2; echo line after; sleep 0.5", 6000, false);
    EXPECT_TRUE(ok) << out;
    int hellos = 0;
    // The first ClientHello plus the renegotiating one. The second is received whether or not it
    // is then refused, so both branches expect 2.
    for (const std::string& line : server.status) hellos += line == "ClientHello message received";
    EXPECT_EQ(hellos, 2) << out;
    // The refusal status appears only in the run where renegotiation is disabled.
    EXPECT_EQ(server.HasStatus("Renegotiate is disabled"), !allowed);
    // s_client gives up on a refused renegotiation; an accepted one carries on.
    EXPECT_EQ(server.received.find("line after") != std::string::npos, allowed) << out << server.failure_text;
  }
}

// The CertificateRequest names the CA certificates the server was given, cut at the last whole
// name within 16 KiB, and asks for sha256-rsa and sha1-dsa first; s_client lists what it got.
struct CaNamesCase {
  const char* name;
  // Count of root certificates appended to the CA text. 1 gives two names; 400 is enough to pass
  // 16 KiB for any realistic root subject.
  int copies;  // of the root certificate in the CA text, after the intermediate
};
void PrintTo(const CaNamesCase& c, std::ostream* os) { *os << c.name; }
class TlsServerCaNames : public ::testing::TestWithParam<CaNamesCase> {};

TEST_P(TlsServerCaNames, ClientSeesTheNames) {
  const CaNamesCase& c = GetParam();
  const TestPki& pki = TestPki::Get();
  if (!pki.ok()) { TW_REQUIRE_OR_SKIP(pki.error()); }
  setenv("TW_CERT_STORES", pki.store_dir().c_str(), 1);
  std::string ca = testsupport::ReadFile(pki.Cert("inter"));
  // The CA text is the intermediate followed by `copies` roots. The intermediate comes first, so
  // truncation always keeps it and drops roots.
  for (int i = 0; i < c.copies; ++i) ca += testsupport::ReadFile(pki.Cert("root"));
  // The oracle's sizes of the two names as DER.
  const std::string sizes = testsupport::RunCommand(
      std::string(testsupport::kPython) + " -c 'import sys; from cryptography import x509; "
      "print(*[len(x509.load_pem_x509_certificate(open(f,\"rb\").read()).subject.public_bytes()) for f in sys.argv[1:]])' " +
      ShellQuote(pki.Cert("inter")) + " " + ShellQuote(pki.Cert("root")));
  // Each name in a CertificateRequest carries a two-byte length prefix, so 2 is added to each DER
  // size.
  const int inter_size = std::atoi(sizes.c_str()) + 2;
  // `sizes.find(' ')` is the separator; `atoi` skips the leading space and parses the second
  // number.
  const int root_size = std::atoi(sizes.c_str() + sizes.find(' ')) + 2;
  // How many roots fit after the intermediate in 16384 bytes. For example, with inter_size 62 and
  // root_size 50, (16384 − 62) / 50 = 326, so 400 copies are cut to 326 while 1 copy stays 1.
  const int fit = std::min(c.copies, (16384 - inter_size) / root_size);
  tlstest::EngineConnection server(false);
  server.engine.SetOwnCertificate(7, tlstest::PkiStore("rsa"), tw::ByteString(), tw::ByteString());
  server.engine.SetProtocolMask(0x0FC0);
  // Client authentication is on, so the server sends a CertificateRequest with the CA names, and
  // s_client supplies the PKI's client certificate.
  server.engine.SetAuthenticateClients(true);
  server.engine.SetCaCerts(ca.c_str());
  bool ok = false;
  const std::string out =
      Serve(server, "-tls1_2 -cert " + ShellQuote(pki.Cert("client")) + " -key " + ShellQuote(pki.Key("client")), &ok);
  EXPECT_TRUE(ok) << server.failure_text << "\n" << out;
  const size_t from = out.find("Acceptable client certificate CA names\n");
  ASSERT_NE(from, std::string::npos) << out;
  // The block runs from the header line up to the next section heading that s_client prints.
  const std::string listed = out.substr(from, out.find("Client Certificate Types", from) - from);
  // Each listed name takes one line; minus the header line, the count must be the intermediate
  // plus the roots that fit.
  EXPECT_EQ(std::count(listed.begin(), listed.end(), '\n') - 1, 1 + fit) << listed;
  EXPECT_NE(listed.find("CN = Test Intermediate CA\n"), std::string::npos) << listed;
  EXPECT_NE(out.find("Requested Signature Algorithms: RSA+SHA256:DSA+SHA1\n"), std::string::npos) << out;
  // The truncation status appears exactly when some roots were dropped.
  EXPECT_EQ(server.HasStatus("CA certificates list exceeds 16K. The list will be truncated."), fit < c.copies);
}
INSTANTIATE_TEST_SUITE_P(Lists, TlsServerCaNames,
                         ::testing::Values(CaNamesCase{"TwoNames", 1}, CaNamesCase{"CutAt16K", 400}),
                         testsupport::CaseName{});

// An Ed25519 certificate signs nothing a TLS 1.0/1.1 client can check, nor anything for a TLS 1.2
// client without Ed25519 among its signature algorithms: the hello is refused, no ServerHello sent.

TEST(TlsServerPeers, Ed25519CertificateRefusesWhatItCannotSign) {
  const TestPki& pki = TestPki::Get();
  if (!pki.ok()) { TW_REQUIRE_OR_SKIP(pki.error()); }
  setenv("TW_CERT_STORES", pki.store_dir().c_str(), 1);
  // Two older-version runs with every cipher allowed, and one TLS 1.2 run whose signature
  // algorithms leave out Ed25519. In all three, the server must fail before choosing a suite.
  for (const char* options : {"-tls1 -cipher ALL:@SECLEVEL=0", "-tls1_1 -cipher ALL:@SECLEVEL=0",
                              "-tls1_2 -sigalgs RSA+SHA256:ECDSA+SHA256:ECDSA+SHA384"}) {
    tlstest::EngineConnection server(false);
    server.engine.SetOwnCertificate(7, tlstest::PkiStore("ed25519"), tw::ByteString(), tw::ByteString());
    server.engine.SetProtocolMask(0x0FC0);
    bool ok = false;
    const std::string out = Serve(server, options, &ok);
    EXPECT_FALSE(ok) << options;
    EXPECT_EQ(server.failure_text, "Could not agree on a cipher suite") << options;
    EXPECT_FALSE(server.HasStatus("ServerHello message sent")) << options;
    // The client must see the server's alert, not just a closed connection.
    EXPECT_NE(out.find("handshake failure"), std::string::npos) << options << "\n" << out;
  }
}

// Fixed ECDH served to an independent client that still speaks it: each suite, the certificate's
// EC key on P-256 and P-384, signed with ECDSA (self-signed here) or with RSA (the test PKI's).
// The client library's build has no 3DES suites, and none installed speaks an export suite.
struct FixedEcdhCase {
  std::string name;
  std::string suite;
  std::string curve;
  std::string version;
};
void PrintTo(const FixedEcdhCase& c, std::ostream* os) { *os << c.name; }

std::vector<FixedEcdhCase> FixedEcdhCases() {
  std::vector<FixedEcdhCase> cases;
  // Adds one case; its suite name is "TLS_ECDH_" + signer + "_WITH_" + bulk, for example
  // TLS_ECDH_RSA_WITH_AES_128_GCM_SHA256.
  auto add = [&](const std::string& signer, const char* bulk, const char* curve, const char* version) {
    cases.push_back({testsupport::MakeName(signer, bulk, curve, std::string("tls") + version),
                     "TLS_ECDH_" + signer + "_WITH_" + bulk, curve, version});
  };
  // 2 signers × (2 curves × 6 bulk suites on TLS 1.2, plus one TLS 1.0 and one TLS 1.1 case) = 28
  // cases.
  for (const std::string signer : {"ECDSA", "RSA"}) {
    for (const char* curve : {"P-256", "P-384"}) {
      for (const char* bulk : {"AES_128_GCM_SHA256", "AES_256_GCM_SHA384", "AES_128_CBC_SHA256", "AES_256_CBC_SHA384",
                               "AES_128_CBC_SHA", "AES_256_CBC_SHA"}) {
        add(signer, bulk, curve, "1.2");
      }
    }
    add(signer, "AES_128_CBC_SHA", "P-256", "1.0");
    add(signer, "AES_256_CBC_SHA", "P-384", "1.1");
  }
  return cases;
}

class FixedEcdhPeer : public ::testing::TestWithParam<FixedEcdhCase> {};

TEST_P(FixedEcdhPeer, IndependentClientCompletes) {
  const FixedEcdhCase& c = GetParam();
  // Empty when the build did not define `TW_MBEDTLS_CLIENT` (see its default at the top of the
  // file), and the case then skips.
  const std::string client = TW_MBEDTLS_CLIENT;
  if (client.empty()) { TW_REQUIRE_OR_SKIP("the mbed TLS client was not built: libmbedtls-dev missing"); }
  const TestPki& pki = TestPki::Get();
  if (!pki.ok()) { TW_REQUIRE_OR_SKIP(pki.error()); }
  // Holds the generated self-signed key and certificate for ECDSA-signed suites; it is removed
  // once the client has run.
  const std::string dir = testsupport::MakeTempDir();
  // P-256 cases use the PKI's "ecdsa" store and P-384 cases use "ecdsa384". These are the
  // RSA-signed certificates whose EC key fixed ECDH uses.
  std::string store = tlstest::Str(tlstest::PkiStore(c.curve == "P-256" ? "ecdsa" : "ecdsa384"));
  std::string ca = pki.Cert("root");
  // For ECDSA-signed suites, `openssl req` makes a self-signed EC certificate on the case's curve.
  // That certificate becomes both the client's trust anchor and, with its key, the server's store.
  if (c.suite.find("ECDSA") != std::string::npos) {
    testsupport::RunCommand("cd " + ShellQuote(dir) + " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:" +
                            c.curve + " -nodes -keyout k.pem -out c.pem -subj /CN=localhost -days 2 2>&1");
    ca = dir + "/c.pem";
    store = testsupport::ReadFile(ca) + testsupport::ReadFile(dir + "/k.pem");
  }
  tlstest::EngineConnection server(false);
  server.engine.SetOwnCertificate(7, tlstest::Bytes(store), tw::ByteString(), tw::ByteString());
  server.engine.SetProtocolMask(0x0FC0);
  // Restricts the server to the case's single suite, so a completed handshake shows that this
  // suite was negotiated.
  ASSERT_EQ(server.engine.SetCipherSuiteList(c.suite.c_str()), 0);
  bool ok = false;
  const std::string out = ServeCommand(server, [&](int port) {
    // The client takes the port, the suite name, the CA file and the version string as positional
    // arguments.
    return ShellQuote(client) + " " + std::to_string(port) + " " + c.suite + " " + ShellQuote(ca) + " " + c.version + " 2>&1";
  }, &ok, 5000);
  // The temporary directory is removed before the checks, so a failed expectation does not leave
  // it behind.
  testsupport::RunCommand("rm -rf " + ShellQuote(dir));
  EXPECT_TRUE(ok) << server.failure_text << "\n" << out;
  // The client prints the suite, then the protocol, then what it read, each on its own line; the
  // three must appear in this order.
  EXPECT_NE(out.find("suite: " + c.suite + "\nprotocol: TLSv" + c.version + "\nread: hello from the engine\n"),
            std::string::npos) << out;
  EXPECT_NE(server.received.find("hello from the peer\n"), std::string::npos) << out;
}
INSTANTIATE_TEST_SUITE_P(Suites, FixedEcdhPeer, ::testing::ValuesIn(FixedEcdhCases()), testsupport::CaseName{});

// What a client must not send, by the own engine as the client between its own records ("TT:hex+N":
// sealed as type TT, or raw for 00, N bytes more; "hello": a renegotiating hello of suites and ext,
// VD its Finished; "plain": its keys off; "!": once the server's Finished passed), or as a raw first
// hello: refused with the alert the RFCs name, no close_notify after it; else no unoffered extension.
struct RecordRow { const char* name; uint32_t mask; std::string suites, ext; std::vector<std::string> after; const char* alert; };
void PrintTo(const RecordRow& r, std::ostream* os) { *os << r.name; }
// Two bytes, big-endian; only the low 16 bits of `v` survive.
std::string U16(size_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)}; }
// Builds a ClientHello from the row's hex suites and extensions. Any "VD" in `ext` is first
// replaced by the hex verify data `vd`.
std::string Hello(const RecordRow& r, std::string ext, const std::string& vd) {
  if (const size_t at = ext.find("VD"); at != std::string::npos) ext.replace(at, 2, vd);
  // The 33 zero bytes cover the 32-byte random and a zero session-id length. The extension length
  // is `ext.size() / 2` because `ext` is still hex at that point.
  const std::string suites = testsupport::Unhex(r.suites), body = "\x03\x03" + std::string(33, '\0') + U16(suites.size()) + suites + std::string("\x01\0", 2) + U16(ext.size() / 2) + testsupport::Unhex(ext);
  // Handshake header: the type byte, then a three-byte length whose top byte is 0 and whose low
  // two bytes are `U16(body.size())`.
  return std::string("\x01\0", 2) + U16(body.size()) + body;
}
// Type 0 sends `b` as is. Any other type seals `b` under the client's current write keys into a
// buffer 400 bytes larger, then trims it to the sealed length `n`.
void Write(tlstest::EngineConnection& c, int type, std::string b) {
  size_t n = b.size() + 400;
  // `n` enters as the buffer's capacity, and only the first `size - 400` bytes, the original
  // payload, are sealed.
  if (type != 0) b.resize(n), c.engine.current().write.Protect(static_cast<uint8_t>(type), 0x0303, reinterpret_cast<const uint8_t*>(b.substr(0, b.size() - 400).data()), b.size() - 400, reinterpret_cast<uint8_t*>(b.data()), &n), b.resize(n);
  int sent = 0;
  c.SendBytes(b.data(), static_cast<int>(b.size()), &sent);
}
// Applies one `after` piece. An empty string, or a piece prefixed "!", matches no branch here and
// writes nothing; "!" pieces run from `on_status` instead.
void Piece(tlstest::EngineConnection& c, const RecordRow& r, const std::string& p) {
  const size_t plus = p.find('+');
  if (p == "plain") c.engine.current().write.set_active(false);
  // The client's own Finished, read from its packet log with the first 8 hex characters (the
  // four-byte handshake header) dropped, becomes the verify data in the renegotiating hello.
  if (p == "hello") Write(c, 22, Hello(r, r.ext, c.DebugHex("[TLS] Outgoing Handshake Protocol: Finished (21 bytes)").substr(8)));
  // "TT:hex+N" seals the hex under type TT and appends N '3' bytes. For example,
  // "00:1703034101+16641" sends a raw header declaring 0x4101 = 16641 bytes, followed by 16641
  // bytes.
  if (p.size() > 2 && p[2] == ':') Write(c, std::stoi(p.substr(0, 2), nullptr, 16), testsupport::Unhex(p.substr(3, plus - 3)) + std::string(plus == std::string::npos ? 0 : std::stoul(p.substr(plus + 1)), '3'));
}
// The hex of the last record the server wrote whose description starts with `what`.
std::string Logged(const tlstest::EngineConnection& c, const std::string& what, std::string hex = "") {
  // Scans the status lines newest first and stops at the first entry that yields hex. From each
  // line after the entry's first, it skips 10 characters and takes the next 48, dropping spaces,
  // so "" means no such record was logged.
  for (auto s = c.status.rbegin(); s != c.status.rend() && hex.empty(); ++s)
    for (size_t at = s->find('\n'); s->rfind("[TLS] Outgoing " + what, 0) == 0 && at != std::string::npos; at = s->find('\n', at + 1)) for (char ch : s->substr(at + 11, 48)) hex += ch != ' ' ? std::string(1, ch) : "";
  return hex;
}
class ServerRecords : public ::testing::TestWithParam<RecordRow> {};
TEST_P(ServerRecords, RefusedWithTheirAlert) {
  const RecordRow& r = GetParam();
  tlstest::Listener listener;
  tlstest::EngineConnection server(false), client;
  server.engine.SetOwnCertificate(7, tlstest::PkiStore("rsa"), tw::ByteString(), tw::ByteString());
  for (tlstest::EngineConnection* c : {&server, &client}) c->engine.SetProtocolMask(r.mask), c->engine.SetLogPackets(true);
  std::thread serving([&] {
    // The server runs until it records a failure or receives any application data. Either ends the
    // case, after which it closes.
    if (server.Accept(listener.fd()) && server.engine.Start() == 0) server.Pump([&] { return server.failure_code != 0 || !server.received.empty(); });
    server.engine.Close(), server.Close();
  });
  client.accept_override = 1;
  // For a first piece starting with '!', the rest is applied the moment the client has verified
  // the server's Finished, before the client sends its own.
  client.on_status = [&](const std::string& s) { if (r.after[0][0] == '!' && s == "Finished message received and verified successfully") Piece(client, r, r.after[0].substr(1)); };
  // The first hello is written raw only for rows that give extensions for the first flight.
  // "hello" rows and rows with empty suites complete a normal handshake first; "raw" rows send
  // nothing but their pieces.
  const bool raw = r.suites == "raw"; const std::string first = r.after[0] == "hello" || r.suites.empty() || raw ? "" : Hello(r, r.ext, "");
  // A raw first hello goes out as a handshake record with a 16 03 01 header and its length. The
  // ternary yields true after writing it, so only `Connect` or `Handshake` can fail the assertion.
  ASSERT_TRUE(client.Connect(listener.port()) && (raw || (first.empty() ? client.Handshake() : (Write(client, 0, "\x16\x03\x01" + U16(first.size()) + first), true))));
  for (const std::string& p : r.after) Piece(client, r, p);
  ::shutdown(client.fd(), SHUT_WR);
  serving.join();
  // `Logged` returns the alert's whole payload in hex, for example "020A". An empty `alert` means
  // the server must have sent none.
  EXPECT_EQ(Logged(server, "Alert"), r.alert) << server.failure_text;
  // Only the row whose alert is "0100" sends application data ("ping") that the server should take
  // in.
  EXPECT_EQ(server.received, std::string(r.alert) == "0100" ? "ping" : "");
  // For rows without an alert, the ServerHello is checked for two things. The point-formats bytes
  // must be absent exactly when the client sent no point formats or the row is a TLS 1.3 row. The
  // empty renegotiation_info answer must appear only for the raw SSL 2.0-format hello.
  if (const std::string hello = Logged(server, "Handshake Protocol: Server Hello ("); *r.alert == '\0') { EXPECT_EQ(hello.find("000B00020100") == std::string::npos, r.ext.find("000b0002") == std::string::npos || r.mask == 0x3000); EXPECT_EQ(hello.find("FF01000100") != std::string::npos, raw); }
}
// `kExt12` is groups, point formats and signature algorithms in hex. `kShare` is a key_share
// carrying 32 key bytes: "09" followed by 62 zero digits.
const std::string kExt12 = "000a000400020017000b00020100000d000400020401", kShare = "0033002600240" "01d0020" "09" + std::string(62, '0');
// Each row pairs a client-side break with the alert the server must send. A row with alert ""
// instead checks what the ServerHello echoes back.
INSTANTIATE_TEST_SUITE_P(Records, ServerRecords, ::testing::Values(
    RecordRow{"TLS 1.3 plaintext client Finished", 0x3000, "", "", {"!plain"}, "020A"}, RecordRow{"TLS 1.3 plaintext close_notify", 0x3000, "", "", {"00:15030300020100"}, "020A"},
    RecordRow{"TLS 1.3 short client Finished", 0x3000, "", "", {"!16:1400000100"}, "0232"}, RecordRow{"TLS 1.3 plaintext warning alert", 0x3000, "", "", {"00:1503030002015a"}, "020A"},
    RecordRow{"TLS 1.3 ChangeCipherSpec after Finished", 0x3000, "", "", {"00:140303000101"}, "020A"}, RecordRow{"TLS 1.3 KeyUpdate request 2", 0x3000, "", "", {"16:1800000102"}, "022F"},
    RecordRow{"TLS 1.3 ciphertext over 2^14 + 256", 0x3000, "", "", {"00:1703034101+16641"}, "0216"},
    RecordRow{"TLS 1.3 refused early data skipped", 0x3000, "1301", "002b0003020304000a00040002001d000d000400020804002a0000" + kShare, {"00:1703030014+20"}, ""},
    RecordRow{"TLS 1.2 no point formats offered", 0x0C00, "c02f", "000a000400020017000d000400020401", {""}, ""}, RecordRow{"TLS 1.2 point formats offered", 0x0C00, "c02f", kExt12, {""}, ""},
    RecordRow{"TLS 1.2 empty signature_algorithms", 0x0C00, "c02f", "000a000400020017000d00020000", {""}, "0232"}, RecordRow{"TLS 1.2 malformed server_name", 0x0C00, "c02f", "0000000700050000096162" + kExt12, {""}, "0232"},
    RecordRow{"TLS 1.2 renegotiation with the signalling suite", 0x0C00, "c02f00ff", "ff01000d0cVD" + kExt12, {"hello"}, "0228"},
    RecordRow{"TLS 1.2 application data in a renegotiation", 0x0C00, "c02f", "ff01000d0cVD" + kExt12, {"hello", "17:70696e67"}, "0100"},
    RecordRow{"TLS 1.3 two KeyUpdates in one record", 0x3000, "", "", {"16:18000001001800000100"}, "020A"}, RecordRow{"TLS 1.3 empty alert", 0x3000, "", "", {"15:"}, "020A"}, RecordRow{"SSL 2.0 hello with the signalling suite", 0x0C00, "raw", "", {"00:801f01030300060000001000009c0000ff+16"}, ""},
    RecordRow{"TLS 1.3 empty point formats among empty extensions", 0x3000, "1301", "002b0003020304000a00040002001d000d000400020804000b000100fa000000fa010000fa020000" + kShare, {""}, ""},
    RecordRow{"TLS 1.2 empty point formats with an RSA suite", 0x0C00, "009c", "000b000100000d000400020401", {""}, ""}, RecordRow{"TLS 1.2 empty point formats with an EC suite", 0x0C00, "c02f", "000a000400020017000b000100000d000400020401", {""}, "0232"},
    RecordRow{"TLS 1.3 point formats of no bytes", 0x3000, "1301", "002b0003020304000a00040002001d000d000400020804000b0000" + kShare, {""}, ""}, RecordRow{"TLS 1.2 point formats of no bytes", 0x0C00, "c02f", "000a000400020017000b0000000d000400020401", {""}, "0232"},
    RecordRow{"TLS 1.3 point formats of random bytes", 0x3000, "1301", "002b0003020304000a00040002001d000d000400020804000b0005c3a91f0d77" + kShare, {""}, ""}, RecordRow{"TLS 1.2 point formats of random bytes", 0x0C00, "c02f", "000a000400020017000b0005c3a91f0d77000d000400020401", {""}, "0232"}), testsupport::CaseName{});

}  // namespace
