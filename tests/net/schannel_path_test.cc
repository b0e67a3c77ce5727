// The platform TLS path (UseInternalSecurityAPI off) against openssl s_server, with a relay
// that reshapes the server's bytes, and with the security library switched off.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "net/name_resolution.h"
#include "net/tls_client.h"
#include "platform/library.h"
#include "platform/sspi.h"
#include "tests/peers/nginx_peer.h"
#include "tests/peers/shaping_peers.h"
#include "tests/peers/test_pki.h"
#include "tests/support/test_support.h"

namespace {

using testsupport::TestPki;
using nettest::CommandServer;
using nettest::Relay;
using nettest::Shape;

struct Seen {
  int slot;
  int code;
  std::string text;
};

// A TLS client that is its own event sink: Fire records events into seen and data, and Pump drives
// the client's event loop until a condition holds.
class Client : public tw::TlsClient, public tw::EventSink {
 public:
  // Registering in the constructor and clearing in the destructor keeps events from reaching an
  // object that is being destroyed.
  Client() { set_event_sink(this); }
  ~Client() override { set_event_sink(nullptr); }
  void SetCodePage(int) override {}
  // The argument layout depends on the slot: Connected, Disconnected and Error pass the int code
  // first and text second, ConnectionStatus the reverse, DataIn the buffer and its length, and
  // SslServerAuthentication the status text at 4 and the accept flag at 5.
  int Fire(int slot, std::span<void* const> args) override {
    auto text = [&](size_t i) { return std::string(static_cast<const char*>(args[i])); };
    auto number = [&](size_t i) { return *static_cast<int*>(args[i]); };
    switch (slot) {
      case tw::kEventConnected:
      case tw::kEventDisconnected:
      case tw::kEventError:
        seen.push_back({slot, number(0), text(1)});
        break;
      case tw::kEventConnectionStatus:
        seen.push_back({slot, number(1), text(0)});
        break;
      case tw::kEventDataIn:
        // Only the length in args[1] bounds the copy; no terminator is relied on.
        data.append(static_cast<const char*>(args[0]), static_cast<size_t>(number(1)));
        // A one-shot pause: the first DataIn after pause_on_data is set turns AcceptData off, and
        // later ones do not.
        if (pause_on_data) {
          pause_on_data = false;
          SetAcceptData(false);
        }
        break;
      case tw::kEventSslStatus:
        seen.push_back({slot, 0, text(0)});
        break;
      case tw::kEventSslServerAuthentication:
        // The accept flag is recorded before accept_all may overwrite it, so tests see the
        // client's own decision.
        seen.push_back({slot, *static_cast<int*>(args[5]), text(4)});
        if (accept_all) *static_cast<int*>(args[5]) = 1;
        break;
      default:
        break;
    }
    return 0;
  }
  int Count(int slot) const {
    int n = 0;
    for (const Seen& s : seen) n += s.slot == slot ? 1 : 0;
    return n;
  }
  const Seen* First(int slot) const {
    for (const Seen& s : seen) {
      if (s.slot == slot) return &s;
    }
    return nullptr;
  }
  std::string Statuses() const {
    std::string all;
    for (const Seen& s : seen) all += std::to_string(s.slot) + " " + std::to_string(s.code) + " " + s.text + "\n";
    return all;
  }
  int StatusCount(const std::string& prefix) const {
    int n = 0;
    // rfind from position 0 matches only at the start, so this counts SslStatus texts that begin
    // with the prefix; the bool adds 0 or 1.
    for (const Seen& s : seen) n += s.slot == tw::kEventSslStatus && s.text.rfind(prefix, 0) == 0;
    return n;
  }
  // done is tested before each WaitOnce, so a condition already true returns at once; the time
  // limit is only checked between waits, so one long wait can run past it.
  bool Pump(const std::function<bool()>& done, double seconds = 15) {
    const auto start = std::chrono::steady_clock::now();
    while (!done()) {
      if (std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() > seconds) return false;
      WaitOnce();
    }
    return true;
  }
  std::vector<Seen> seen;
  std::string data;
  bool accept_all = false;
  bool pause_on_data = false;  // the next DataIn switches AcceptData off
};

// shape is how the relay reshapes the server's bytes, renegotiate whether the server is asked to
// renegotiate, and allow_renegotiation the client's SSLEnableRenegotiation setting.
struct Row {
  const char* name;
  Shape shape;
  bool renegotiate;
  bool allow_renegotiation;
};

// Used by GoogleTest to print the parameter, so failures name the row.
void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

class SchannelPeers : public ::testing::TestWithParam<Row> {};

// The handshake, a line each way, optionally the server's renegotiation request, and the
// client's close_notify, which s_server reads as a clean end ("DONE").
TEST_P(SchannelPeers, CarriesDataAndClosesCleanly) {
  const Row& row = GetParam();
  const TestPki& pki = TestPki::Get();
  // Without a built test PKI the test is skipped or required, per TW_REQUIRE_OR_SKIP.
  if (!pki.ok()) { TW_REQUIRE_OR_SKIP(pki.error()); }
  CommandServer server;
  ASSERT_TRUE(server.Start({"-cert", pki.Cert("rsa"), "-key", pki.Key("rsa"), "-cert_chain",
                            pki.Cert("inter"), "-tls1_2"}))
      << server.log();
  // The client connects to the relay's port, not the server's, so every server byte goes through
  // the row's shape.
  Relay relay(server.port(), row.shape);
  // The client reads its trusted stores from this directory; the PKI's root there makes the rsa
  // chain trusted.
  setenv("TW_CERT_STORES", pki.store_dir().c_str(), 1);
  Client c;
  ASSERT_EQ(c.ConfigText(row.allow_renegotiation ? "SSLEnableRenegotiation=1" : "SSLEnableRenegotiation=0", nullptr), 0);
  ASSERT_EQ(c.SetEol("\n", 1), 0);
  ASSERT_EQ(c.EnableTls(true), 0);
  ASSERT_EQ(c.SetRemoteHost("localhost"), 0);
  ASSERT_EQ(c.SetRemotePort(relay.port()), 0);
  // The port probe's connection must be over, or s_server would read the line for it.
  ASSERT_TRUE(c.Pump([&] { return server.log().find("CONNECTION CLOSED") != std::string::npos; }));
  ASSERT_EQ(c.SetConnected(true, 0), 0) << c.error_text().c_str();
  // Queued while the handshake runs: s_server sends it right behind its Finished.
  server.Write("first line\n");
  ASSERT_TRUE(c.Pump([&] { return c.Count(tw::kEventConnected) > 0; })) << server.log();
  ASSERT_EQ(c.First(tw::kEventConnected)->code, 0) << c.First(tw::kEventConnected)->text;
  const Seen* auth = c.First(tw::kEventSslServerAuthentication);
  ASSERT_NE(auth, nullptr);
  EXPECT_EQ(auth->code, 1);
  // Success is reported as code 0 with an empty message after the bracket.
  EXPECT_EQ(auth->text, "[0x0] ");
  // Exactly one negotiation status is expected here; a second appears only after renegotiation.
  EXPECT_EQ(c.StatusCount("Negotiated SSL parameters: Protocol: TLS1.2 Cipher: AES Cipher strength: 256 "), 1) << c.Statuses();
  EXPECT_EQ(c.StatusCount("Selected TLS Version: TLS1.2"), 1);
  EXPECT_NE(c.Statuses().find(" Selected Cipher Suite: TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384\n"), std::string::npos);
  ASSERT_TRUE(c.Pump([&] { return c.data.find("first line") != std::string::npos; })) << server.log() << c.Statuses();
  if (row.shape == Shape::kSplit) {
    // The split shape must have cut the server's bytes into many small writes, or the reassembly
    // path was not exercised.
    EXPECT_GT(relay.writes(), 100);
  }
  // CCS, Finished and the line's record (AES-256-GCM) in one arrival.
  if (row.shape == Shape::kWithFinished) {
    EXPECT_EQ(c.StatusCount("Receiving 91 bytes of handshake data."), 1) << c.Statuses();
  }

  ASSERT_EQ(c.SendAll("from client\n", 12), 0) << c.error_text().c_str();
  ASSERT_TRUE(c.Pump([&] { return server.log().find("from client") != std::string::npos; }));

  if (row.renegotiate) {
    // A line of just "r" asks s_server to start a renegotiation.
    server.Write("r\n");
    if (row.allow_renegotiation) {
      // The second negotiation status marks the renegotiated handshake as done.
      ASSERT_TRUE(c.Pump([&] { return c.StatusCount("Negotiated SSL parameters") == 2; })) << server.log();
      server.Write("after renegotiation\n");
      ASSERT_TRUE(c.Pump([&] { return c.data.find("after renegotiation") != std::string::npos; }))
          << server.log();
      // Renegotiation must not fire Connected again.
      EXPECT_EQ(c.Count(tw::kEventConnected), 1);
    } else {
      ASSERT_TRUE(c.Pump([&] { return c.StatusCount("Renegotiate is disabled.") == 1; }));
      // s_server takes the refusal as the end of the session.
      ASSERT_TRUE(c.Pump([&] { return server.log().find("no renegotiation") != std::string::npos; }))
          << server.log();
      // The refused session is over, so the close steps below do not apply.
      return;
    }
  }
  ASSERT_EQ(c.SetConnected(false, 0), 0) << c.error_text().c_str();
  ASSERT_TRUE(c.Pump([&] { return server.log().find("DONE") != std::string::npos; })) << server.log();
  // Only the log after the client's line is checked, so output from the earlier port probe is
  // ignored.
  const std::string after = server.log().substr(server.log().find("from client"));
  EXPECT_EQ(after.find("ERROR"), std::string::npos) << after;
}

// Three relay shapes without renegotiation, plus renegotiation with the client allowing and
// refusing it.
INSTANTIATE_TEST_SUITE_P(
    Peers, SchannelPeers,
    ::testing::Values(Row{"whole_records", Shape::kPass, false, true},
                      Row{"split_records", Shape::kSplit, false, true},
                      Row{"data_with_finished", Shape::kWithFinished, false, true},
                      Row{"renegotiation_on", Shape::kPass, true, true},
                      Row{"renegotiation_off", Shape::kPass, true, false}),
    [](const ::testing::TestParamInfo<Row>& i) { return std::string(i.param.name); });

struct CertRow {
  const char* name;
  const char* cert;      // test PKI name of the server's certificate
  const char* flags;     // SSLSecurityFlags
  bool accepted;         // the server's certificate given as the accepted one
  const char* host;
  int connected;         // the Connected code
  const char* status;    // the status handed to SSLServerAuthentication
};

void PrintTo(const CertRow& row, std::ostream* os) { *os << row.name; }

class SchannelCertificates : public ::testing::TestWithParam<CertRow> {};

// The chain policy over the ROOT store, the bits of SSLSecurityFlags that leave checks out, and
// the accepted certificate that skips the policy.
TEST_P(SchannelCertificates, PolicyDecides) {
  const CertRow& row = GetParam();
  const TestPki& pki = TestPki::Get();
  if (!pki.ok()) { TW_REQUIRE_OR_SKIP(pki.error()); }
  CommandServer server;
  ASSERT_TRUE(server.Start({"-cert", pki.Cert(row.cert), "-key", pki.Key(row.cert), "-cert_chain",
                            pki.Cert("inter"), "-tls1_2"}))
      << server.log();
  setenv("TW_CERT_STORES", pki.store_dir().c_str(), 1);
  Client c;
  // Each row's flags lift the single check its name says is ignored; "0" keeps every check.
  ASSERT_EQ(c.ConfigText((std::string("SSLSecurityFlags=") + row.flags).c_str(), nullptr), 0);
  if (row.accepted) {
    const std::string pem = testsupport::ReadFile(pki.Cert(row.cert));
    // Loading the server's own certificate makes it the accepted one, which the
    // accepted_certificate row shows is let through despite an untrusted root.
    ASSERT_EQ(c.LoadCertificate(pem.data(), static_cast<int>(pem.size())), 0);
  }
  ASSERT_EQ(c.EnableTls(true), 0);
  ASSERT_EQ(c.SetRemoteHost(row.host), 0);
  ASSERT_EQ(c.SetRemotePort(server.port()), 0);
  ASSERT_EQ(c.SetConnected(true, 0), 0) << c.error_text().c_str();
  ASSERT_TRUE(c.Pump([&] { return c.Count(tw::kEventConnected) > 0; })) << server.log();
  EXPECT_EQ(c.First(tw::kEventConnected)->code, row.connected) << c.Statuses();
  const Seen* auth = c.First(tw::kEventSslServerAuthentication);
  ASSERT_NE(auth, nullptr);
  EXPECT_EQ(auth->text, row.status);
  // The accept flag handed to SslServerAuthentication is 1 exactly when the connection succeeds
  // with code 0.
  EXPECT_EQ(auth->code, row.connected == 0 ? 1 : 0);
}

// Refused rows connect with code 276 and the platform's status text; the "_ignored" rows use the
// same certificates with a flag that turns the refusal into success.
INSTANTIATE_TEST_SUITE_P(
    Peers, SchannelCertificates,
    ::testing::Values(
        CertRow{"trusted", "rsa", "0", false, "localhost", 0, "[0x0] "},
        CertRow{"by_address", "rsa", "0", false, "127.0.0.1", 0, "[0x0] "},
        CertRow{"untrusted_root", "selfsigned", "0", false, "localhost", 276,
                "[0x800b0109] A certification chain processed correctly but terminated in a root "
                "certificate not trusted by the trust provider."},
        CertRow{"unknown_ca_ignored", "selfsigned", "256", false, "localhost", 0, "[0x0] "},
        CertRow{"accepted_certificate", "selfsigned", "0", true, "localhost", 0, "[0x0] "},
        CertRow{"wrong_host", "wronghost", "0", false, "localhost", 276,
                "[0x800b010f] The certificate's CN name does not match the passed value."},
        CertRow{"wrong_host_ignored", "wronghost", "4096", false, "localhost", 0, "[0x0] "},
        CertRow{"server_name_omitted", "wronghost", "-2147483648", false, "localhost", 0, "[0x0] "},
        CertRow{"expired", "expired", "0", false, "localhost", 276,
                "[0x800b0101] A required certificate is not within its validity period."},
        CertRow{"expired_ignored", "expired", "8192", false, "localhost", 0, "[0x0] "},
        // Its issuer's key does not match, so no issuer is found for it.
        CertRow{"forged", "forged", "0", false, "localhost", 276,
                "[0x800b0109] A certification chain processed correctly but terminated in a root "
                "certificate not trusted by the trust provider."}),
    [](const ::testing::TestParamInfo<CertRow>& i) { return std::string(i.param.name); });

// A root, an intermediate and a leaf for *.blob.localhost (or, given a SAN, named in its CN), each with the extensions given.
constexpr char kMakePki[] = R"(set -ef; cd "$1"; x() { printf -- '-addext %s ' $1; }; mk() { n=$1 ca=$2; shift 2
  openssl req -x509 -newkey ec -noenc -pkeyopt ec_paramgen_curve:P-256 -keyout $n.key -subj /CN=$n -days 30 \
    ${ca:+-CA $ca.pem -CAkey $ca.key} -config /dev/null "$@" -out $n.pem 2>&1; }
CA='basicConstraints=critical,CA:TRUE keyUsage=critical,keyCertSign'
mk root '' $(x "$CA $2"); mkdir -p stores/ROOT; cp root.pem stores/ROOT/; mk inter root $(x "$CA $3")
s="-addext subjectAltName=DNS:localhost,DNS:*.blob.localhost"; [[ $4 == *subjectAlt* ]] && s="-subj /CN=bar.blob.localhost"
mk leaf inter $(x "basicConstraints=critical,CA:FALSE keyUsage=critical,digitalSignature $4") $s)";

struct ChainRow { const char *name, *root, *inter, *leaf, *status; };  // extensions, words apart; platform status
class SchannelCertificatesBothPaths : public ::testing::TestWithParam<ChainRow> {};

// Each chain is accepted on both the platform path and the own engine, or refused on both.
TEST_P(SchannelCertificatesBothPaths, AgreeOnTheChain) {
  const ChainRow& row = GetParam();
  const std::string dir = testsupport::MakeTempDir();
  // The script goes to bash as one quoted argument, with "x" as $0 and the directory as $1; the
  // root, intermediate and leaf extensions follow as $2 to $4, quoted so empty ones stay in place.
  std::string command = "bash -c " + testsupport::ShellQuote(kMakePki) + " x " + dir;
  for (const char* extensions : {row.root, row.inter, row.leaf}) command += " " + testsupport::ShellQuote(extensions);
  // The script's output is only shown when the server cannot start.
  const std::string log = testsupport::RunCommand(command);
  setenv("TW_CERT_STORES", (dir + "/stores").c_str(), 1);
  // A row is an acceptance exactly when its platform status is the success text.
  const bool accepted = std::string(row.status) == "[0x0] ";
  // "false" runs the platform path and "true" the own engine; the status text is compared only on
  // the platform path, since own[0] is 'f' only for "false".
  for (const char* own : {"false", "true"}) {
    CommandServer server;
    ASSERT_TRUE(server.Start({"-cert", dir + "/leaf.pem", "-key", dir + "/leaf.key", "-cert_chain",
                              dir + "/inter.pem", "-tls1_2"})) << log << server.log();
    Client c;
    // The braced list evaluates every call left to right before any is checked, so SetConnected
    // runs even if an earlier step failed; the first nonzero code then fails the assertion.
    for (int rc : {c.ConfigText((std::string("UseInternalSecurityAPI=") + own).c_str(), nullptr), c.EnableTls(true),
                   c.SetRemoteHost("bar.blob.localhost"), c.SetRemotePort(server.port()), c.SetConnected(true, 0)})
      ASSERT_EQ(rc, 0) << c.error_text().c_str();
    // A refused chain may end in Disconnected instead of Connected, so either event ends the wait.
    ASSERT_TRUE(c.Pump([&] { return c.Count(tw::kEventConnected) + c.Count(tw::kEventDisconnected) > 0; }));
    const Seen* auth = c.First(tw::kEventSslServerAuthentication);
    ASSERT_NE(auth, nullptr) << own << c.Statuses();
    // Acceptance means a Connected event with code 0; both engines must match the row.
    EXPECT_EQ(c.Count(tw::kEventConnected) > 0 && c.First(tw::kEventConnected)->code == 0, accepted) << own;
    if (own[0] == 'f') { EXPECT_EQ(auth->text, row.status); }
  }
  testsupport::RemoveTempDir(dir);
}

// Each string is split on spaces by the script's x function into one -addext per word, so one row
// string can carry several extensions.
constexpr char kServer[] = "extendedKeyUsage=serverAuth", kUnknown[] = "1.2.3.4=critical,DER:0500";
constexpr char kPermitted[] = "nameConstraints=critical,permitted;DNS:example.org";
constexpr char kCnOnly[] = "extendedKeyUsage=serverAuth subjectAltName=DNS:ok.example.org";
constexpr char kChaining[] = "[0x800b010a] A chain of certificates was not correctly created.";
constexpr char kCritical[] = "[0x800b0105] A certificate contains an unknown extension that is marked 'critical'.";
constexpr char kWrongUsage[] = "[0x800b0110] The certificate is not valid for the requested usage.";

INSTANTIATE_TEST_SUITE_P(
    Peers, SchannelCertificatesBothPaths,
    ::testing::Values(ChainRow{"good", "", "", kServer, "[0x0] "},
                      ChainRow{"inter_name_constraints", "", kPermitted, kServer, kChaining},
                      ChainRow{"wildcard_excluded", "", "nameConstraints=critical,excluded;DNS:bar.blob.localhost",
                               kServer, kChaining},
                      ChainRow{"client_usage_only", "", "", "extendedKeyUsage=clientAuth", kWrongUsage},
                      ChainRow{"empty_usage", "", "", "2.5.29.37=DER:3000", kWrongUsage},
                      ChainRow{"critical_leaf", "", "", "extendedKeyUsage=serverAuth 1.2.3.4=critical,DER:0500",
                               kCritical},
                      ChainRow{"critical_root", kUnknown, "", kServer, kCritical},
                      ChainRow{"cn_under_constrained_root", kPermitted, "", kCnOnly, kChaining},
                      ChainRow{"cn_under_constrained_intermediate", "", kPermitted, kCnOnly, kChaining},
                      ChainRow{"cn_under_excluding_root", "nameConstraints=critical,excluded;DNS:localhost", "", kCnOnly,
                               kChaining}),
    [](const ::testing::TestParamInfo<ChainRow>& i) { return std::string(i.param.name); });

// change runs before the second connection; a null change keeps every trust setting.
struct TrustRow { const char *name, *cert; bool accepted; void (*change)(Client&); };
void PrintTo(const TrustRow& row, std::ostream* os) { *os << row.name; }
class OwnEngineSessions : public ::testing::TestWithParam<TrustRow> {};

// Two connections of one client with ReuseSSLSession on, host check off: the second resumes only
// while the trust settings stay; after a change it takes a full handshake and the current decision.
TEST_P(OwnEngineSessions, ResumeUnderTheSameTrustOnly) {
  const TrustRow& row = GetParam();
  const TestPki& pki = TestPki::Get();
  if (!pki.ok()) { TW_REQUIRE_OR_SKIP(pki.error()); }
  CommandServer server;
  ASSERT_TRUE(server.Start({"-cert", pki.Cert(row.cert), "-key", pki.Key(row.cert), "-cert_chain", pki.Cert("inter"), "-tls1_2"}));
  setenv("TW_CERT_STORES", pki.store_dir().c_str(), 1);
  const std::string pem = testsupport::ReadFile(pki.Cert(row.cert));
  Client c;
  // The flags value turns off the host check, per the test's comment; a length of zero gives no
  // accepted certificate, the same call the cleared row uses to drop one.
  for (int rc : {c.ConfigText("UseInternalSecurityAPI=true", nullptr), c.ConfigText("ReuseSSLSession=true", nullptr),
                 c.ConfigText("SSLSecurityFlags=-2147483648", nullptr), c.LoadCertificate(pem.data(), row.accepted ? int(pem.size()) : 0),
                 c.EnableTls(true), c.SetRemoteHost("localhost"), c.SetRemotePort(server.port())})
    ASSERT_EQ(rc, 0);
  // The loop's increment disconnects after each round, including the last.
  for (int round = 0; round < 2; ++round, c.SetConnected(false, 0)) {
    if (round == 1 && row.change != nullptr) row.change(c);
    ASSERT_EQ(c.SetConnected(true, 0), 0) << c.error_text().c_str();
    // The wait needs one event more than the rounds before, so round 0 waits for the first
    // connection's outcome and round 1 for the second's.
    ASSERT_TRUE(c.Pump([&] { return std::max(c.Count(tw::kEventConnected), c.Count(tw::kEventDisconnected)) > round; }));
  }
  // After a change, the second connection runs a full handshake (a second authentication event, no
  // resume status) and is refused, so Connected fires once; unchanged trust resumes and connects
  // twice with one authentication.
  EXPECT_EQ(c.Count(tw::kEventConnected), row.change != nullptr ? 1 : 2) << c.Statuses();
  EXPECT_EQ(c.Count(tw::kEventSslServerAuthentication), row.change != nullptr ? 2 : 1);
  EXPECT_EQ(c.StatusCount("Resuming previous SSL session."), row.change != nullptr ? 0 : 1);
}

// Each change row uses a certificate that the changed settings refuse: the cleared self-signed
// one, the wrong host under flags 0, and the rsa chain without its stores.
INSTANTIATE_TEST_SUITE_P(Peers, OwnEngineSessions, ::testing::Values(TrustRow{"unchanged", "rsa", false, nullptr},
    TrustRow{"accepted_certificate_cleared", "selfsigned", true, [](Client& c) { c.LoadCertificate(nullptr, 0); }},
    TrustRow{"security_flags_changed", "wronghost", false, [](Client& c) { c.ConfigText("SSLSecurityFlags=0", nullptr); }},
    TrustRow{"trusted_stores_changed", "rsa", false, [](Client&) { setenv("TW_CERT_STORES", "/nonexistent", 1); }}),
    [](const ::testing::TestParamInfo<TrustRow>& i) { return std::string(i.param.name); });

// Records decrypted while the owner takes no data wait beside the line buffer and arrive whole,
// in order, once data is accepted again.
TEST(SchannelHold, HeldPlaintextArrivesWhenAcceptedAgain) {
  const TestPki& pki = TestPki::Get();
  if (!pki.ok()) { TW_REQUIRE_OR_SKIP(pki.error()); }
  CommandServer server;
  ASSERT_TRUE(server.Start({"-cert", pki.Cert("rsa"), "-key", pki.Key("rsa"), "-cert_chain",
                            pki.Cert("inter"), "-tls1_2"}))
      << server.log();
  setenv("TW_CERT_STORES", pki.store_dir().c_str(), 1);
  Client c;
  ASSERT_EQ(c.SetEol("\n", 1), 0);
  ASSERT_EQ(c.EnableTls(true), 0);
  ASSERT_EQ(c.SetRemoteHost("localhost"), 0);
  ASSERT_EQ(c.SetRemotePort(server.port()), 0);
  ASSERT_TRUE(c.Pump([&] { return server.log().find("CONNECTION CLOSED") != std::string::npos; }));
  ASSERT_EQ(c.SetConnected(true, 0), 0) << c.error_text().c_str();
  ASSERT_TRUE(c.Pump([&] { return c.Count(tw::kEventConnected) > 0; })) << server.log();
  std::string burst;
  std::string lines;
  // Six thousand ten-character lines make 66000 bytes, more than one TLS record holds, so several
  // records are decrypted while data is paused.
  for (int i = 0; i < 6000; ++i) {
    char line[16];
    std::snprintf(line, sizeof line, "line %05d", i);
    burst += std::string(line) + "\n";
    lines += line;
  }
  // The first DataIn switches acceptance off, so everything decrypted after it must be held.
  c.pause_on_data = true;
  server.Write(burst);
  ASSERT_TRUE(c.Pump([&] { return !c.data.empty(); }));
  // While data is not taken nothing more arrives (the wait ends on its own).
  c.Pump([] { return false; }, 0.5);
  EXPECT_EQ(c.data, "line 00000");
  ASSERT_EQ(c.SetAcceptData(true), 0);
  ASSERT_TRUE(c.Pump([&] { return c.data.size() >= lines.size(); })) << c.data.size();
  // Each DataIn brings one line without its EOL, so the joined data must match the lines with no
  // newlines.
  EXPECT_TRUE(c.data == lines) << "lines lost or reordered";
}

// Set only in the child processes, where it carries the server's TLS port.
constexpr char kChildPort[] = "TW_FIRST_HANDSHAKES_PORT";

// The process's first platform handshakes, eight at once on their own threads, each checking the
// server's chain: all are accepted. Each run is a fresh process, so each first use is a first; a
// race on what the first use binds also fails a run built with -fsanitize=thread.
TEST(SchannelPeersOnThreads, FirstHandshakesOnEightThreadsAreAllAccepted) {
  // The child branch: eight threads, each with its own Client, handshake at the same moment
  // against the given port.
  if (const char* port = std::getenv(kChildPort)) {
    std::atomic<int> ready{0};
    std::vector<std::string> got(8);
    std::vector<std::thread> threads;
    for (std::string& out : got) threads.emplace_back([&] {
      Client c;
      const bool set = c.EnableTls(true) == 0 && c.SetRemoteHost("localhost") == 0 && c.SetRemotePort(std::atoi(port)) == 0;
      // Each thread counts itself ready and spins until all eight are, so their SetConnected calls
      // start together.
      for (++ready; ready < 8;) std::this_thread::yield();
      // On a setup or connect failure the error text becomes this thread's result, and the thread
      // ends.
      if (!set || c.SetConnected(true, 0) != 0) return void(out = c.error_text().c_str());
      c.Pump([&] { return c.Count(tw::kEventConnected) + c.Count(tw::kEventDisconnected) > 0; });
      out = c.Statuses();
      const Seen* auth = c.First(tw::kEventSslServerAuthentication);
      // The result stays the status listing unless the server was authenticated with the success
      // text and the client connected.
      if (auth != nullptr && auth->text == "[0x0] " && c.Count(tw::kEventConnected) > 0) out = "ok";
    });
    for (std::thread& t : threads) t.join();
    for (const std::string& out : got) EXPECT_EQ(out, "ok");
    return;
  }
  const TestPki& pki = TestPki::Get();
  testsupport::NginxPeer nginx;
  nginx.EnableTls();
  if (!pki.ok() || !nginx.Start()) { TW_REQUIRE_OR_SKIP(pki.error() + nginx.error()); }
  setenv("TW_CERT_STORES", pki.store_dir().c_str(), 1);
  char self[4096] = {};
  // The buffer is zeroed and readlink gets one byte less, so the path stays terminated.
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
  for (int run = 0; run < 15; ++run) {
    int status = -1;
    // The child runs this executable with the port set and only this suite selected, so it takes
    // the child branch; any failed thread gives a nonzero exit status.
    const std::string out = testsupport::RunCommand(std::string(kChildPort) + "=" + std::to_string(nginx.tls_port()) + " " +
        testsupport::ShellQuote(self) + " --gtest_filter=SchannelPeersOnThreads.* 2>&1", "", &status);
    ASSERT_EQ(status, 0) << "run " << run << "\n" << out;
  }
}

// Without the security library the path fails before connecting, with 270.
TEST(SchannelLibrary, MissingLibraryGives270) {
  // Each library is switched off in turn; releasing the interface first makes the connect try to
  // load it again.
  for (const char* name : {win::kLibsslName, win::kLibcryptoName, "secur32.dll"}) {
    tw::ReleaseSecurityInterface();
    win::SetLibraryEnabled(name, false);
    Client c;
    ASSERT_EQ(c.EnableTls(true), 0);
    ASSERT_EQ(c.SetRemoteHost("127.0.0.1"), 0);
    ASSERT_EQ(c.SetRemotePort(testsupport::FreePort()), 0);
    // The failure comes from SetConnected itself, before any socket is made, as HasSocket
    // confirms.
    EXPECT_EQ(c.SetConnected(true, 0), tw::kErrSecurityLibrary) << name;
    EXPECT_STREQ(c.error_text().c_str(), "The security library could not be loaded");
    EXPECT_FALSE(c.HasSocket());
    win::SetLibraryEnabled(name, true);
  }
  tw::ReleaseSecurityInterface();
  // With every library back on, the interface binds again.
  EXPECT_NE(tw::SecurityInterface(), nullptr);
}

}  // namespace
