// The engine as a server against a client that breaks the rules on purpose: the own engine over
// loopback with raw records written between its own, or a crafted hello. Each case must end in
// the alert RFC 8446 / 5246 / 5746 names, and no close_notify may follow a fatal alert.
#include <gtest/gtest.h>
#include <poll.h>

#include <functional>
#include <string>
#include <thread>

#include "tests/peers/test_pki.h"
#include "tests/support/case_name.h"
#include "tests/support/test_support.h"
#include "tests/tls/engine_connection.h"
#include "tests/tls/tls_test_support.h"

namespace {

using tlstest::EngineConnection;

std::string U16(size_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)}; }
// Extension framing: the type, the body length, then the body; all lengths are two-byte
// big-endian.
std::string Ext(unsigned type, const std::string& body) { return U16(type) + U16(body.size()) + body; }
// Two hex digits per byte. A trailing odd digit is ignored, and `stoi` throws on a non-hex pair.
std::string Unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// A TLS 1.2 ClientHello for ECDHE-RSA-AES128-GCM with the given extensions and extra suites.
std::string Hello(const std::string& extensions, const std::string& suites = U16(0xC02F)) {
  // 32 bytes of 0x5a form the random, and a single zero byte is the empty session id. The
  // compression list holds one method.
  const std::string body = U16(0x0303) + std::string(32, '\x5a') + std::string(1, '\0') + U16(suites.size()) + suites +
                           std::string("\x01\x00", 2) + U16(extensions.size()) + extensions;
  return std::string("\x01\x00", 2) + U16(body.size()) + body;
}
// One-entry lists for groups and signature schemes, plus a point-formats list. Their bytes match
// the hex `kExt12` used by the rows in the first file.
const std::string kGroups = Ext(10, U16(2) + U16(23));
const std::string kPoints = Ext(11, std::string("\x01\x00", 2));
const std::string kSchemes = Ext(13, U16(2) + U16(0x0401));

void Raw(EngineConnection& c, const std::string& bytes) {
  int sent = 0;
  c.SendBytes(bytes.data(), static_cast<int>(bytes.size()), &sent);
}
// A record through the client's write keys, as its engine would frame it.
void Sealed(EngineConnection& c, uint8_t type, const std::string& body) {
  // Room for the body plus the largest expansion and a record header, so `Protect` can write the
  // whole sealed record.
  std::string out(body.size() + tw::kTlsMaxOverhead + tw::kTlsRecordHeaderBytes, '\0');
  size_t n = 0;
  c.engine.current().write.Protect(type, 0x0303, reinterpret_cast<const uint8_t*>(body.data()), body.size(),
                                   reinterpret_cast<uint8_t*>(out.data()), &n);
  // Only the `n` bytes that `Protect` reported are sent.
  Raw(c, out.substr(0, n));
}
// A renegotiating hello that carries the client's Finished in renegotiation_info.
std::string Renegotiation(EngineConnection& c, const std::string& more_suites) {
  // The client's own Finished from its packet log. `substr(8)` below drops the four-byte handshake
  // header, and "\x0c" is the 12-byte length of the verify data that follows.
  const std::string finished = c.DebugHex("[TLS] Outgoing Handshake Protocol: Finished (21 bytes)");
  const std::string info = Ext(0xFF01, "\x0c" + Unhex(finished.substr(8)));
  // Suite C02F comes first; `more_suites` can add the signalling suite so the renegotiating hello
  // offers it.
  return Hello(info + kGroups + kPoints + kSchemes, U16(0xC02F) + more_suites);
}
// The server's first flight, as far as its first record goes.
std::string FirstRecord(EngineConnection& c) {
  std::string got;
  char buffer[4096];
  // Reads until five header bytes have arrived and then the length they declare. For example,
  // header bytes 3–4 of 00 3A mean waiting for 5 + 58 = 63 bytes. Reading stops after 100 reads.
  for (int i = 0; i < 100 && (got.size() < 5 || got.size() < 5 + (static_cast<uint8_t>(got[3]) << 8 | static_cast<uint8_t>(got[4]))); ++i) {
    pollfd p{c.fd(), POLLIN, 0};
    // A 5-second poll with no data, or a closed or failed socket, returns whatever arrived so far,
    // possibly nothing.
    if (::poll(&p, 1, 5000) <= 0) break;
    const ssize_t n = ::recv(c.fd(), buffer, sizeof buffer, 0);
    if (n <= 0) break;
    got.append(buffer, static_cast<size_t>(n));
  }
  return got;
}

struct ServerRecordCase {
  const char* name;
  uint32_t mask;
  // Runs on the test thread against the connected client engine while the server pumps on its own
  // thread.
  std::function<std::string(EngineConnection&)> client;  // returns what the test sees of the server
  const char* alert;            // the server's last alert in hex, "" for none
  const char* received = "";   // application data the server took
  // Compared as exactly 6 bytes, because the pattern contains NUL bytes that would cut a C string
  // short.
  const char* lacks = nullptr;  // bytes the server's reply must not hold
};
void PrintTo(const ServerRecordCase& c, std::ostream* os) { *os << c.name; }

// Completes the client handshake, then writes `raw` unsealed. It returns "" because these rows
// never use `lacks`.
std::string Handshaken(EngineConnection& c, const std::string& raw) {
  if (c.Handshake()) Raw(c, raw);
  return "";
}

const std::vector<ServerRecordCase>& Cases() {
  static const std::vector<ServerRecordCase> cases = {
      {"TLS 1.3 plaintext client Finished", 0x3000, [](EngineConnection& c) {
         c.on_status = [&c](const std::string& s) {
           // From the server's verified Finished on, the client's write keys are off, so its own
           // Finished goes out in plaintext.
           if (s == "Finished message received and verified successfully") c.engine.current().write.set_active(false);
         };
         c.Handshake();
         return std::string();
       }, "020A"},
      {"TLS 1.3 plaintext close_notify", 0x3000, [](EngineConnection& c) { return Handshaken(c, std::string("\x15\x03\x03\x00\x02\x01\x00", 7)); }, "020A"},
      {"TLS 1.3 plaintext warning alert", 0x3000, [](EngineConnection& c) { return Handshaken(c, std::string("\x15\x03\x03\x00\x02\x01\x5a", 7)); }, "020A"},
      {"TLS 1.3 ChangeCipherSpec after the Finished", 0x3000, [](EngineConnection& c) { return Handshaken(c, std::string("\x14\x03\x03\x00\x01\x01", 6)); }, "020A"},
      {"TLS 1.3 ciphertext over 2^14 + 256", 0x3000, [](EngineConnection& c) { return Handshaken(c, "\x17\x03\x03" + U16(16641) + std::string(16641, '\x33')); }, "0216"},
      {"TLS 1.3 KeyUpdate request 2", 0x3000, [](EngineConnection& c) {
         if (c.Handshake()) Sealed(c, 22, std::string("\x18\x00\x00\x01\x02", 5));
         return std::string();
       }, "022F"},
      {"TLS 1.3 refused early data skipped", 0x3000, [](EngineConnection& c) {
         const std::string share = Ext(51, U16(36) + U16(29) + U16(32) + "\x09" + std::string(31, '\0'));
         // A TLS 1.3 hello with a share for group 29 and an empty extension 42. A 100-byte
         // application-data record follows it, which the server must skip without any alert.
         const std::string hello = Hello(Ext(43, "\x02\x03\x04") + Ext(10, U16(2) + U16(29)) + Ext(13, U16(2) + U16(0x0804)) + share + Ext(42, ""), U16(0x1301));
         Raw(c, "\x16\x03\x01" + U16(hello.size()) + hello + "\x17\x03\x03" + U16(100) + std::string(100, 'e'));
         return FirstRecord(c);
       }, ""},
      {"TLS 1.2 hello without point formats", 0x0C00, [](EngineConnection& c) {
         // The same hello is built twice, once for its length and once for the bytes; both builds
         // are identical.
         Raw(c, "\x16\x03\x01" + U16(Hello(kGroups + kSchemes).size()) + Hello(kGroups + kSchemes));
         return FirstRecord(c);
       }, "", "", "\x00\x0b\x00\x02\x01\x00"},
      {"TLS 1.2 empty signature_algorithms", 0x0C00, [](EngineConnection& c) {
         const std::string hello = Hello(kGroups + kPoints + Ext(13, U16(0)));
         Raw(c, "\x16\x03\x01" + U16(hello.size()) + hello);
         return FirstRecord(c);
       }, "0232"},
      {"TLS 1.2 malformed server_name", 0x0C00, [](EngineConnection& c) {
         const std::string hello = Hello(Ext(0, U16(5) + std::string("\x00\x00\x09", 3) + "ab") + kGroups + kPoints + kSchemes);
         Raw(c, "\x16\x03\x01" + U16(hello.size()) + hello);
         return FirstRecord(c);
       }, "0232"},
      {"TLS 1.2 renegotiation with the signalling suite", 0x0C00, [](EngineConnection& c) {
         if (c.Handshake()) Sealed(c, 22, Renegotiation(c, U16(0x00FF)));
         return FirstRecord(c);
       }, "0228"},
      {"TLS 1.2 application data during a renegotiation", 0x0C00, [](EngineConnection& c) {
         if (c.Handshake()) {
           Sealed(c, 22, Renegotiation(c, ""));
           // Application data sealed right after the renegotiating hello, before the new handshake
           // finishes.
           Sealed(c, 23, "ping");
         }
         return FirstRecord(c);
       }, "0100", "ping"},
  };
  return cases;
}

// The hex of the last alert the server wrote ("020A"), from its packet log; "" for none.
std::string LastAlert(const EngineConnection& server) {
  // The label includes the CRLF, so the dump's first line starts right after it. The offsets +10
  // and +13 select the alert's two bytes in that line.
  const std::string label = "[TLS] Outgoing Alert (7 bytes)\r\n";
  for (auto it = server.status.rbegin(); it != server.status.rend(); ++it) {
    if (it->rfind(label, 0) == 0) return it->substr(label.size() + 10, 2) + it->substr(label.size() + 13, 2);
  }
  return "";
}

class ServerRecords : public ::testing::TestWithParam<ServerRecordCase> {};

TEST_P(ServerRecords, RefusedWithTheirAlert) {
  const ServerRecordCase& c = GetParam();
  const testsupport::TestPki& pki = testsupport::TestPki::Get();
  if (!pki.ok()) { TW_REQUIRE_OR_SKIP(pki.error()); }
  tlstest::Listener listener;
  EngineConnection server(false);
  server.engine.SetOwnCertificate(7, tlstest::PkiStore("rsa"), tw::ByteString(), tw::ByteString());
  server.engine.SetProtocolMask(c.mask);
  server.engine.SetLogPackets(true);
  std::thread serving([&] {
    // `Start` returning 0 is the condition for pumping; otherwise the server only closes.
    if (server.Accept(listener.fd()) && server.engine.Start() == 0) {
      server.Pump([&] { return server.failure_code != 0 || !server.received.empty(); });
    }
    // A fatal alert ends the session: closing after it sends nothing more.
    server.engine.Close();
    server.Close();
  });
  EngineConnection client;
  client.engine.SetProtocolMask(c.mask);
  client.engine.SetLogPackets(true);
  client.accept_override = 1;
  ASSERT_TRUE(client.Connect(listener.port()));
  // The client's actions run here while the server thread pumps. The returned text is whatever the
  // case read back from the server.
  const std::string seen = c.client(client);
  // Closing the client lets a server still waiting for data or a failure see the connection end,
  // so the join does not hang.
  client.Close();
  serving.join();
  EXPECT_EQ(LastAlert(server), c.alert) << server.failure_text;
  EXPECT_EQ(server.received, c.received);
  if (c.lacks != nullptr) {
    // A reply must have arrived, so an empty read cannot pass the `lacks` check below vacuously.
    EXPECT_FALSE(seen.empty());
    EXPECT_EQ(seen.find(std::string(c.lacks, 6)), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ServerRecords, ::testing::ValuesIn(Cases()), testsupport::CaseName{});

}  // namespace
