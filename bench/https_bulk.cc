// HTTPS bulk transfers through nginx on loopback: HttpClient on the own TLS engine and on the
// platform path against curl (OpenSSL) in the same run, a file downloaded to a file and uploaded
// (PUT) from a file, at TLS 1.3 and at TLS 1.2. nginx offers one suite per version
// (TLS_AES_128_GCM_SHA256, ECDHE-RSA-AES128-GCM-SHA256) and every client is held to the version
// of the row, so all run the same protocol and suite. At TLS 1.3 the platform setting runs on the
// own engine as well (enabling TLS 1.3 selects it): those rows time the same code, so their
// difference shows the machine's noise and the rows' order. Files live on /dev/shm so that no disk
// decides the numbers. Rows give the median of the runs, interleaved. Target: ours within 1.1
// times curl's time. Then 100 uploads of 1 KiB from a file, each on a new connection, at each
// version: one HttpClient against one curl process (target: at or below curl's time).
//   bench_https_bulk [MiB, default 256] [runs, default 3]
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "http/http_client.h"
#include "tests/peers/nginx_peer.h"
#include "tests/peers/test_pki.h"
#include "tests/support/test_support.h"

namespace {

using Clock = std::chrono::steady_clock;
using bench::FileSize;
using bench::SecondsSince;
using bench::WriteBig;

// SSLEnabledProtocols of the client side of one version.
const char* ProtocolsOf(bool tls13) { return tls13 ? "SSLEnabledProtocols=12288" : "SSLEnabledProtocols=3072"; }

int Transfer(bool own, bool tls13, const std::string& url, int action, const std::string& local,
             const std::string& attached) {
  tw::HttpClient c;
  c.SetTimeout(300, true);
  int rc = c.ConfigText(own ? "UseInternalSecurityAPI=true" : "UseInternalSecurityAPI=false", nullptr);
  if (rc == 0) rc = c.ConfigText(ProtocolsOf(tls13), nullptr);
  if (rc == 0) rc = c.SetUrl(url.c_str(), false);
  if (rc == 0 && !local.empty()) rc = c.SetLocalFile(local.c_str());
  if (rc == 0 && !attached.empty()) rc = c.SetAttachedFile(attached.c_str());
  if (rc == 0) rc = c.DoTransfer(action);
  if (rc != 0) std::fprintf(stderr, "transfer failed: %d %s\n", rc, c.error_text().c_str());
  return rc;
}

// Seconds for `count` PUTs of `attached`, each on a new connection, from one HttpClient; -1 on
// failure.
double SmallUploads(bool own, bool tls13, const std::string& base, const std::string& attached, int count) {
  tw::HttpClient c;
  c.SetTimeout(30, true);
  int rc = c.ConfigText(own ? "UseInternalSecurityAPI=true" : "UseInternalSecurityAPI=false", nullptr);
  if (rc == 0) rc = c.ConfigText(ProtocolsOf(tls13), nullptr);
  c.set_keep_alive(false);
  const auto start = Clock::now();
  for (int i = 0; rc == 0 && i < count; ++i) {
    rc = c.SetUrl((base + "/small-" + std::to_string(i) + ".bin").c_str(), false);
    if (rc == 0) rc = c.SetAttachedFile(attached.c_str());
    if (rc == 0) rc = c.DoTransfer(tw::kHttpActionPut);
  }
  if (rc != 0) std::fprintf(stderr, "small upload failed: %d %s\n", rc, c.error_text().c_str());
  return rc == 0 ? SecondsSince(start) : -1;
}

// CPU seconds (user, system) and context switches of this process or of its waited children.
struct Usage {
  double user = 0, system = 0, switches = 0;
  static Usage Of(int who) {
    rusage r{};
    getrusage(who, &r);
    return {r.ru_utime.tv_sec + r.ru_utime.tv_usec / 1e6, r.ru_stime.tv_sec + r.ru_stime.tv_usec / 1e6,
            static_cast<double>(r.ru_nvcsw + r.ru_nivcsw)};
  }
  Usage operator-(const Usage& o) const { return {user - o.user, system - o.system, switches - o.switches}; }
  Usage& operator+=(const Usage& o) {
    user += o.user, system += o.system, switches += o.switches;
    return *this;
  }
};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Times, and per MiB the CPU milliseconds (user + system) and context switches summed over the
// runs.
void Report(const char* name, const std::vector<double>& ours, const std::vector<double>& curl,
            const Usage& ours_use, const Usage& curl_use, double mib) {
  const double o = Median(ours), c = Median(curl);
  std::printf("%-28s ours %7.0f ms   curl %7.0f ms   ratio %5.2f (target <= 1.10)   per MiB: ours %.2f+%.2f ms CPU,"
              " %.1f switches; curl %.2f+%.2f ms, %.1f\n",
              name, o * 1000, c * 1000, c > 0 ? o / c : 0.0, ours_use.user * 1000 / mib, ours_use.system * 1000 / mib,
              ours_use.switches / mib, curl_use.user * 1000 / mib, curl_use.system * 1000 / mib,
              curl_use.switches / mib);
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  const uint64_t total = mib * 1024 * 1024;
  if (!testsupport::NginxPeer::Installed() || !testsupport::HaveProgram("curl")) {
    std::printf("nginx or curl not installed: nothing measured\n");
    return 0;
  }
  struct stat shm {};
  if (stat("/dev/shm", &shm) == 0 && S_ISDIR(shm.st_mode)) setenv("TMPDIR", "/dev/shm", 1);
  const testsupport::TestPki& pki = testsupport::TestPki::Get();
  if (!pki.ok()) {
    std::fprintf(stderr, "%s\n", pki.error().c_str());
    return 1;
  }
  setenv("TW_CERT_STORES", pki.store_dir().c_str(), 1);
  testsupport::NginxPeer nginx;
  nginx.EnableTls();
  nginx.AddHttpConfig("client_body_buffer_size 1m;");
  nginx.AddServerConfig("ssl_conf_command Ciphersuites TLS_AES_128_GCM_SHA256;");
  nginx.AddServerConfig("ssl_ciphers ECDHE-RSA-AES128-GCM-SHA256;");
  // No resumption: every new connection pays a full handshake, for curl as for ours.
  nginx.AddServerConfig("ssl_session_tickets off;");
  if (!nginx.Start()) {
    std::fprintf(stderr, "%s\n", nginx.error().c_str());
    return 1;
  }
  const std::string root = nginx.root();
  const std::string source = root + "/big.bin";
  WriteBig(source, total);
  const std::string base = nginx.https_url();
  const std::string resolve = "--resolve localhost:" + std::to_string(nginx.tls_port()) + ":127.0.0.1 ";
  const std::string target = nginx.dir() + "/down.bin";
  std::printf("HTTPS through nginx over loopback, %llu MiB, median of %d interleaved runs\n",
              static_cast<unsigned long long>(mib), runs);

  for (const bool tls13 : {true, false}) {
    const std::string version = tls13 ? "--tlsv1.3 " : "--tlsv1.2 --tls-max 1.2 ";
    std::vector<double> down_own, down_platform, down_curl, up_own, up_platform, up_curl;
    // [download, upload][own, platform, curl]
    Usage use[2][3];
    for (int run = 0; run < runs; ++run) {
      for (const bool own : {true, false}) {
        const Usage before = Usage::Of(RUSAGE_SELF);
        const auto start = Clock::now();
        if (Transfer(own, tls13, base + "/big.bin", tw::kHttpActionGet, target, "") != 0 ||
            FileSize(target) != total) {
          return 1;
        }
        (own ? down_own : down_platform).push_back(SecondsSince(start));
        use[0][own ? 0 : 1] += Usage::Of(RUSAGE_SELF) - before;
        std::filesystem::remove(target);
      }
      Usage before = Usage::Of(RUSAGE_CHILDREN);
      const double cd = bench::TimeCurl(pki.Cert("root"), version + resolve + "-o " + target + " " + base + "/big.bin");
      use[0][2] += Usage::Of(RUSAGE_CHILDREN) - before;
      if (cd > 0 && FileSize(target) == total) down_curl.push_back(cd);
      std::filesystem::remove(target);

      for (const bool own : {true, false}) {
        before = Usage::Of(RUSAGE_SELF);
        const auto start = Clock::now();
        if (Transfer(own, tls13, base + "/up-ours.bin", tw::kHttpActionPut, "", source) != 0 ||
            FileSize(root + "/up-ours.bin") != total) {
          return 1;
        }
        (own ? up_own : up_platform).push_back(SecondsSince(start));
        use[1][own ? 0 : 1] += Usage::Of(RUSAGE_SELF) - before;
        std::filesystem::remove(root + "/up-ours.bin");
      }
      before = Usage::Of(RUSAGE_CHILDREN);
      const double cu = bench::TimeCurl(
          pki.Cert("root"), version + resolve + "-o /dev/null -T " + source + " " + base + "/up-curl.bin");
      use[1][2] += Usage::Of(RUSAGE_CHILDREN) - before;
      if (cu > 0 && FileSize(root + "/up-curl.bin") == total) up_curl.push_back(cu);
      std::filesystem::remove(root + "/up-curl.bin");
    }
    const std::string v = tls13 ? "TLS 1.3" : "TLS 1.2";
    const double all = static_cast<double>(mib) * runs;
    Report((v + " download, own TLS").c_str(), down_own, down_curl, use[0][0], use[0][2], all);
    Report((v + " download, platform").c_str(), down_platform, down_curl, use[0][1], use[0][2], all);
    Report((v + " upload, own TLS").c_str(), up_own, up_curl, use[1][0], use[1][2], all);
    Report((v + " upload, platform").c_str(), up_platform, up_curl, use[1][1], use[1][2], all);
  }

  constexpr int kSmall = 100;
  const std::string small = root + "/small.bin";
  WriteBig(small, 1024);
  const std::string curl_config = nginx.dir() + "/small.cfg";
  if (FILE* f = std::fopen(curl_config.c_str(), "w")) {
    for (int i = 0; i < kSmall; ++i) {
      std::fprintf(f, "upload-file = \"%s\"\nurl = \"%s/small-curl-%d.bin\"\n", small.c_str(), base.c_str(), i);
    }
    std::fclose(f);
  }
  std::printf("%d uploads of 1 KiB from a file, each on a new connection, median of %d interleaved runs\n", kSmall,
              runs);
  for (const bool tls13 : {true, false}) {
    const std::string version = tls13 ? "--tlsv1.3 " : "--tlsv1.2 --tls-max 1.2 ";
    std::vector<double> own, platform, curl;
    for (int run = 0; run < runs; ++run) {
      own.push_back(SmallUploads(true, tls13, base, small, kSmall));
      platform.push_back(SmallUploads(false, tls13, base, small, kSmall));
      curl.push_back(bench::TimeCurl(pki.Cert("root"), version + resolve + "-o /dev/null -H 'Connection: close' -K " +
                                                           curl_config));
      if (own.back() < 0 || platform.back() < 0 || curl.back() < 0) return 1;
    }
    const double c = Median(curl);
    for (const bool is_own : {true, false}) {
      const double o = Median(is_own ? own : platform);
      std::printf("%s, %-9s ours %7.1f ms   curl %7.1f ms   ratio %5.2f (target <= 1.00)\n", tls13 ? "TLS 1.3" : "TLS 1.2",
                  is_own ? "own TLS" : "platform", o * 1000, c * 1000, o / c);
    }
  }
  return 0;
}
