// Many small uploads in one control against the reference SDK's uploads in one node process, both
// against the same storage emulator in the same run: N blobs of B bytes (arguments, default 100
// and 1024) over plain HTTP and over HTTPS on the own TLS engine and on the platform path, each
// with KeepAlive off (a new connection per request) and on. The SDK keeps its connections, so a
// row with KeepAlive off also pays a handshake per request that the SDK does not. curl, one
// process uploading the same blobs through a shared-access link over kept connections, is the
// second yardstick. Last, N requests on new connections to a TLS 1.3 server that sends no session
// ticket (openssl s_server), where nothing the server sends acknowledges the client's Finished:
// the control against one curl process making the same requests.
//   bench_small_upload_bench [count [bytes]]
//   bench_small_upload_bench --new-connections [count]: only the rows of requests on new
//     connections to an openssl server, TLS 1.3 and TLS 1.2, curl held to the same version. At
//     TLS 1.3 the "platform TLS" row runs the own engine too: enabling TLS 1.3 selects it.
//   bench_small_upload_bench --processes [count]: count sample-host processes (default 20), each
//     one GetBlobInfo over HTTPS, on each TLS path, against as many curl processes each making
//     one HEAD request; three interleaved runs, medians.
//   bench_small_upload_bench --sweep [count]: milliseconds per upload for sizes from 1 KiB to 1 MiB
//     on each path, KeepAlive off and on, the median of three runs of count uploads (default 20):
//     the cost grows with the bytes, without a step where a write leaves a small tail behind.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "blob/blob_client.h"
#include "control/control_object.h"
#include "http/http_client.h"
#include "platform/cert_store_files.h"
#include "platform/com_client.h"
#include "tests/peers/azurite_peer.h"
#include "tests/peers/openssl_server_peer.h"
#include "tests/peers/test_pki.h"
#include "tests/support/test_support.h"

namespace {

constexpr char kContainer[] = "smalluploads";

struct Path {
  const char* name;
  bool tls;
  bool own_engine;
};

double SdkMillis(const testsupport::AzuritePeer& azurite, int count, int bytes) {
  int status = -1;
  const std::string out = azurite.RunSdkScript(
      "transfer_bench.js", {"small", kContainer, std::to_string(count), std::to_string(bytes)}, &status);
  const size_t at = out.find("\"ms\":");
  if (status != 0 || at == std::string::npos) {
    std::fprintf(stderr, "SDK uploads failed: %s%s\n", out.c_str(), azurite.sdk_stderr().c_str());
    return -1;
  }
  return std::atof(out.c_str() + at + 5);
}

// Milliseconds for `count` uploads from one control, or -1 when one failed.
double ControlMillis(const testsupport::AzuritePeer& azurite, const Path& path, bool keep_alive,
                     int count, int bytes, const std::string& prefix) {
  win::ComPtr<win::IDispatch> control;
  tw::ControlObject::Create(nullptr, win::IID_IDispatch, control.PutVoid());
  if (control.Get() == nullptr) return -1;
  tw::BlobClient& c = static_cast<tw::ControlObject*>(static_cast<tw::ICobalin*>(control.Get()))->client();
  const char* answer = nullptr;
  c.set_use_ssl(path.tls);
  c.ConfigText(path.own_engine ? "UseInternalSecurityAPI=true" : "UseInternalSecurityAPI=false", &answer);
  c.ConfigText(keep_alive ? "KeepAlive=true" : "KeepAlive=false", &answer);
  c.ConfigText(("Endpoint=" + azurite.endpoint_suffix()).c_str(), &answer);
  c.account().SetText(testsupport::AzuritePeer::account().c_str());
  c.access_key().SetText(testsupport::AzuritePeer::key().c_str());
  c.container().SetText(kContainer);
  const std::string body(static_cast<size_t>(bytes), 'Z');
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    c.SetCallerLocalFile("");
    c.blob_data().Set(body.data(), bytes);
    const std::string name = prefix + std::to_string(i);
    if (const int rc = c.CreateBlob(name.c_str(), 0, 0); rc != 0) {
      std::fprintf(stderr, "%s upload %d failed: %d %s\n", path.name, i, rc, c.error_text().c_str());
      return -1;
    }
  }
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Milliseconds of one curl process making `count` uploads through a container link, or -1; with
// `new_connection`, each on a connection of its own (curl still resumes its TLS sessions).
double CurlMillis(const testsupport::AzuritePeer& azurite, bool tls, int count, int bytes,
                  bool new_connection = false) {
  win::ComPtr<win::IDispatch> control;
  tw::ControlObject::Create(nullptr, win::IID_IDispatch, control.PutVoid());
  if (control.Get() == nullptr) return -1;
  tw::BlobClient& c = static_cast<tw::ControlObject*>(static_cast<tw::ICobalin*>(control.Get()))->client();
  const char* answer = nullptr;
  c.set_use_ssl(tls);
  c.ConfigText(("Endpoint=" + azurite.endpoint_suffix()).c_str(), &answer);
  c.account().SetText(testsupport::AzuritePeer::account().c_str());
  c.access_key().SetText(testsupport::AzuritePeer::key().c_str());
  c.container().SetText(kContainer);
  tw::ByteString link;
  if (c.GetLink("", "cw", "", "2099-01-01T00:00:00Z", &link) != 0) return -1;
  const std::string text(link.c_str());
  const size_t query = text.find('?');
  const std::string dir = testsupport::MakeTempDir();
  std::ofstream(dir + "/body.bin") << std::string(static_cast<size_t>(bytes), 'Z');
  std::ofstream config(dir + "/curl.cfg");
  for (int i = 0; i < count; ++i) {
    config << "upload-file = \"" << dir << "/body.bin\"\nurl = \"" << text.substr(0, query) << "/curl" << i
           << text.substr(query) << "\"\n";
  }
  config.close();
  const std::string host = testsupport::AzuritePeer::account() + ".blob.localhost:" + std::to_string(azurite.port());
  const std::string command = "curl -sS -f --http1.1 -o /dev/null -H 'x-ms-blob-type: BlockBlob' " +
                              std::string(new_connection ? "-H 'Connection: close' " : "") + "--resolve " + host +
                              ":127.0.0.1 --cacert " + testsupport::TestPki::Get().Cert("root") + " -K " + dir +
                              "/curl.cfg";
  int status = -1;
  const auto start = std::chrono::steady_clock::now();
  const std::string out = testsupport::RunCommand(command, "", &status);
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  testsupport::RemoveTempDir(dir);
  if (status != 0) std::fprintf(stderr, "curl uploads failed: %s\n", out.c_str());
  return status == 0 ? ms : -1;
}

// Milliseconds for `count` GETs, each on a new connection, from one HTTP client, or -1.
double NewConnectionMillis(int port, bool own_engine, int count, bool tls13) {
  tw::HttpClient c;
  c.ConfigText(own_engine ? "UseInternalSecurityAPI=true" : "UseInternalSecurityAPI=false", nullptr);
  c.ConfigText(tls13 ? "SSLEnabledProtocols=12288" : "SSLEnabledProtocols=3072", nullptr);
  c.ConfigText("KeepAlive=false", nullptr);
  c.SetTimeout(10, true);
  c.SetUrl(("https://localhost:" + std::to_string(port) + "/").c_str(), false);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    if (c.DoTransfer(tw::kHttpActionGet) != 0) {
      std::fprintf(stderr, "request %d failed: %s\n", i, c.error_text().c_str());
      return -1;
    }
  }
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

double CurlNewConnectionMillis(int port, int count, bool tls13) {
  const std::string dir = testsupport::MakeTempDir();
  std::ofstream config(dir + "/curl.cfg");
  for (int i = 0; i < count; ++i) config << "url = \"https://localhost:" << port << "/\"\n";
  config.close();
  const std::string command = std::string("curl -sS -f ") + (tls13 ? "--tlsv1.3" : "--tlsv1.2 --tls-max 1.2") +
                              " -o /dev/null -H 'Connection: close' --cacert " +
                              testsupport::TestPki::Get().Cert("root") + " -K " + dir + "/curl.cfg";
  int status = -1;
  const auto start = std::chrono::steady_clock::now();
  testsupport::RunCommand(command, "", &status);
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  testsupport::RemoveTempDir(dir);
  return status == 0 ? ms : -1;
}

// Milliseconds for `count` sample-host processes, each asking for one blob's properties over
// HTTPS (the way a script calls the host per file), or -1.
double HostProcessesMillis(const testsupport::AzuritePeer& azurite, bool own_engine, int count,
                           const std::string& dir) {
  const std::string command =
      "TW_BENCH_KEY=" + testsupport::AzuritePeer::key() + " TW_REGISTRY_FILE='" + dir +
      "/registry.txt' '" TW_COBALIN_HOST "' --no-bar UseSSL=true Account=" +
      testsupport::AzuritePeer::account() + " AccessKey=@env:TW_BENCH_KEY 'Config(Endpoint=" +
      azurite.endpoint_suffix() + ")' 'Config(UseInternalSecurityAPI=" + (own_engine ? "true" : "false") +
      ")' Container=" + kContainer + " 'GetBlobInfo(probe)' > /dev/null";
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    if (std::system(command.c_str()) != 0) {
      std::fprintf(stderr, "host process failed: %s\n", command.c_str());
      return -1;
    }
  }
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Milliseconds for `count` curl processes, each one HEAD of the same blob through a link.
double CurlProcessesMillis(const testsupport::AzuritePeer& azurite, int count, const std::string& link) {
  const std::string host = testsupport::AzuritePeer::account() + ".blob.localhost:" + std::to_string(azurite.port());
  const std::string command = "curl -sS -f -I -o /dev/null --resolve " + host + ":127.0.0.1 --cacert " +
                              testsupport::TestPki::Get().Cert("root") + " '" + link + "'";
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    if (std::system(command.c_str()) != 0) return -1;
  }
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

int OneRequestProcesses(const testsupport::AzuritePeer& secure, int count) {
  win::ComPtr<win::IDispatch> control;
  tw::ControlObject::Create(nullptr, win::IID_IDispatch, control.PutVoid());
  if (control.Get() == nullptr) return 1;
  tw::BlobClient& c = static_cast<tw::ControlObject*>(static_cast<tw::ICobalin*>(control.Get()))->client();
  c.set_use_ssl(true);
  c.ConfigText(("Endpoint=" + secure.endpoint_suffix()).c_str(), nullptr);
  c.account().SetText(testsupport::AzuritePeer::account().c_str());
  c.access_key().SetText(testsupport::AzuritePeer::key().c_str());
  c.container().SetText(kContainer);
  c.SetCallerLocalFile("");
  c.blob_data().Set("probe", 5);
  tw::ByteString link;
  if (c.CreateBlob("probe", 0, 0) != 0 || c.GetLink("probe", "r", "", "2099-01-01T00:00:00Z", &link) != 0) {
    std::fprintf(stderr, "probe blob: %s\n", c.error_text().c_str());
    return 1;
  }
  const std::string dir = testsupport::MakeTempDir();
  std::vector<double> own, platform, curl;
  for (int run = 0; run < 3; ++run) {
    own.push_back(HostProcessesMillis(secure, true, count, dir));
    curl.push_back(CurlProcessesMillis(secure, count, link.c_str()));
    platform.push_back(HostProcessesMillis(secure, false, count, dir));
  }
  testsupport::RemoveTempDir(dir);
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[1];
  };
  const double c_ms = median(curl) / count;
  std::printf("%d processes, one GetBlobInfo / HEAD each over HTTPS, ms a process (median of 3 runs)\n", count);
  int failures = 0;
  for (const auto& [name, runs] : {std::pair<const char*, std::vector<double>*>{"own TLS", &own},
                                   {"platform TLS", &platform}}) {
    const double ms = median(*runs) / count;
    failures += *std::min_element(runs->begin(), runs->end()) < 0;
    std::printf("  %-13s host %7.2f  curl %7.2f  ratio %5.2f (target <= 1.2)\n", name, ms, c_ms, ms / c_ms);
  }
  return failures == 0 ? 0 : 1;
}

const Path kPaths[] = {{"http", false, false}, {"https, own TLS", true, true}, {"https, platform TLS", true, false}};

// Milliseconds per upload for each size, path and KeepAlive setting, medians of three runs.
int Sweep(const testsupport::AzuritePeer& plain, const testsupport::AzuritePeer& secure, int count) {
  const int sizes[] = {1024, 16384, 65536, 66560, 100000, 262144, 1048576};
  std::printf("ms per upload, median of 3 runs of %d uploads each\n%9s", count, "bytes");
  for (const Path& path : kPaths) std::printf("  %21s", path.name);
  std::printf("\n%9s", "");
  for (size_t i = 0; i < std::size(kPaths); ++i) std::printf("  %10s %10s", "new conn", "KeepAlive");
  std::printf("\n");
  int failures = 0;
  for (const int bytes : sizes) {
    std::printf("%9d", bytes);
    for (const Path& path : kPaths) {
      for (const bool keep_alive : {false, true}) {
        double runs[3];
        for (double& ms : runs) {
          static int round = 0;  // blob names of their own: no upload replaces another
          ms = ControlMillis(path.tls ? secure : plain, path, keep_alive, count, bytes,
                             "sweep" + std::to_string(++round) + "-");
          failures += ms < 0;
        }
        std::sort(std::begin(runs), std::end(runs));
        std::printf("  %10.2f", runs[1] / count);
      }
    }
    std::printf("\n");
  }
  return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const bool sweep = argc > 1 && std::string(argv[1]) == "--sweep";
  const bool processes = argc > 1 && std::string(argv[1]) == "--processes";
  const bool connections = argc > 1 && std::string(argv[1]) == "--new-connections";
  if (sweep || processes || connections) {
    --argc;
    ++argv;
  }
  const int count = argc > 1 ? std::atoi(argv[1]) : sweep || processes ? 20 : 100;
  const int bytes = argc > 2 ? std::atoi(argv[2]) : 1024;
  if (count <= 0 || bytes <= 0) {
    std::fprintf(stderr, "usage: %s [count [bytes]]\n", argv[0]);
    return 2;
  }
  if (!testsupport::AzuritePeer::SdkInstalled()) {
    std::printf("small_upload_bench: skipped (storage emulator or SDK not installed)\n");
    return 0;
  }
  const testsupport::TestPki& pki = testsupport::TestPki::Get();
  if (!pki.ok()) {
    std::printf("small_upload_bench: skipped (%s)\n", pki.error().c_str());
    return 0;
  }
  setenv(win::kCertStoresVariable, pki.store_dir().c_str(), 1);
  win::CoInitializeEx(nullptr, win::COINIT_APARTMENTTHREADED);
  testsupport::AzuritePeer plain;
  testsupport::AzuritePeer secure;
  secure.UseTls(pki.Chain("storage"), pki.Key("storage"), pki.Cert("root"));
  for (testsupport::AzuritePeer* peer : {&plain, &secure}) {
    if (!peer->Start()) {
      std::printf("small_upload_bench: skipped (%s)\n", peer->error().c_str());
      return 0;
    }
    int status = -1;
    peer->RunSdkScript("transfer_bench.js", {"container", kContainer}, &status);
    if (status != 0) return 1;
  }
  if (sweep) return Sweep(plain, secure, count);
  if (processes) return OneRequestProcesses(secure, count);

  int failures = 0;
  std::printf("%d uploads of %d bytes in one control / in one SDK process (ms; ratio = ours / SDK)\n",
              count, bytes);
  for (const Path& path : kPaths) {
    if (connections) break;
    const testsupport::AzuritePeer& peer = path.tls ? secure : plain;
    const double sdk = SdkMillis(peer, count, bytes);
    if (!path.tls || path.own_engine) {
      std::printf("  %-20s curl, kept connection   %8.1f\n", path.tls ? "https" : "http",
                  CurlMillis(peer, path.tls, count, bytes));
      std::printf("  %-20s curl, new connections   %8.1f\n", path.tls ? "https" : "http",
                  CurlMillis(peer, path.tls, count, bytes, true));
    }
    for (const bool keep_alive : {false, true}) {
      const std::string prefix = std::string(path.own_engine ? "own" : "platform") +
                                 (keep_alive ? "-kept-" : "-new-");
      const double ours = ControlMillis(peer, path, keep_alive, count, bytes, prefix);
      failures += ours < 0 || sdk < 0;
      const double target = keep_alive ? 1.0 : 2.0;
      const double ratio = ours > 0 && sdk > 0 ? ours / sdk : -1;
      std::printf("  %-20s KeepAlive %-5s  control %8.1f  SDK %8.1f  ratio %5.2f (target <= %.1f)%s\n",
                  path.name, keep_alive ? "on" : "off", ours, sdk, ratio, target,
                  ratio > target ? "  ABOVE TARGET" : "");
    }
  }

  // Medians of three interleaved runs, each version on a server of that version alone.
  for (const bool tls13 : {true, false}) {
    testsupport::OpenSslServerPeer::Options options;
    options.version = tls13 ? "-tls1_3" : "-tls1_2";
    // No resumption at either version: every connection pays a full handshake.
    options.extra = tls13 ? std::vector<std::string>{"-num_tickets", "0"}
                          : std::vector<std::string>{"-no_ticket", "-no_cache"};
    testsupport::OpenSslServerPeer server(options);
    if (!server.Start()) {
      std::printf("  TLS %s without tickets: skipped (%s)\n", tls13 ? "1.3" : "1.2", server.error().c_str());
      continue;
    }
    std::vector<double> curl, own, platform;
    for (int run = 0; run < 3; ++run) {
      curl.push_back(CurlNewConnectionMillis(server.port(), count, tls13));
      own.push_back(NewConnectionMillis(server.port(), true, count, tls13));
      platform.push_back(NewConnectionMillis(server.port(), false, count, tls13));
    }
    auto median = [](std::vector<double> v) {
      std::sort(v.begin(), v.end());
      return v[1];
    };
    std::printf("%d requests, each on a new connection, TLS %s server without tickets (ms, median of 3)\n", count,
                tls13 ? "1.3" : "1.2");
    for (const bool own_engine : {true, false}) {
      const std::vector<double>& runs = own_engine ? own : platform;
      const double ours = median(runs), c = median(curl);
      failures += *std::min_element(runs.begin(), runs.end()) < 0 || c < 0;
      std::printf("  %-20s control %8.1f  curl %8.1f  ratio %5.2f (target <= 1.0)\n",
                  own_engine ? "own TLS" : "platform TLS", ours, c, ours > 0 && c > 0 ? ours / c : -1);
    }
  }
  return failures == 0 ? 0 : 1;
}
