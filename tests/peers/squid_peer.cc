/*
 * Runs squid with NTLM, Digest or Basic proxy auth by building on SquidPeer::Prepare: the base
 * call writes squid.conf, then this code edits the file. For NTLM and Digest, user_ is hidden
 * during the base call so the base writes its open access rule, and that rule is then replaced by
 * the scheme's auth_param lines and an authed rule. Names given to AddHost before Start go into a
 * private hosts file that the config points at.
 */
#include "tests/peers/squid_peer.h"

#include <sys/stat.h>
#include <unistd.h>

#include "tests/peers/peer_process.h"
#include "tests/support/test_support.h"

namespace testsupport {
namespace {

// Both helper paths are checked by Installed and again before the config names one.
constexpr char kNtlmHelper[] = "/usr/lib/squid/ntlm_fake_auth";
constexpr char kDigestHelper[] = "/usr/lib/squid/digest_file_auth";
// The exact line SquidPeer::Prepare writes when no user is set; Prepare finds it and puts the auth
// rules in its place.
constexpr char kOpenAccess[] = "http_access allow localnet\n";

}  // namespace

// Both helpers are required, whichever scheme a test will use.
bool SquidAuthPeer::Installed() {
  return SquidPeer::Installed() && access(kNtlmHelper, X_OK) == 0 &&
         access(kDigestHelper, X_OK) == 0;
}

bool SquidAuthPeer::Prepare(std::string* program_name, std::vector<std::string>* argv) {
  // The base writes an open configuration (Basic: its own lines); another scheme's lines go in
  // front of its access rule.
  const std::string user = user_;
  // user_ is restored right after the base call, on success and on failure alike, so
  // SetCredentials' value is kept.
  if (scheme_ != kBasic) user_.clear();
  const bool prepared = SquidPeer::Prepare(program_name, argv);
  user_ = user;
  if (!prepared) return false;
  // The test's names stand for the IPv4 loopback, whatever the system's hosts file says of them
  // (::1 is no destination these squids allow).
  std::string hosts;
  if (!hosts_.empty()) {
    std::string names = "127.0.0.1 localhost";
    for (const std::string& h : hosts_) names += " " + h;
    if (!WriteTextFile(dir_ + "/hosts", names + "\n")) {
      error_ = "cannot write the squid hosts file";
      return false;
    }
    hosts = "hosts_file " + dir_ + "/hosts\n";
  }
  const std::string conf = dir_ + "/squid.conf";
  std::string text = ReadFile(conf);
  // The base already wrote Basic's auth lines, so only the hosts_file line is appended.
  if (scheme_ == kBasic) return WriteTextFile(conf, text + hosts);
  const char* helper = scheme_ == kNtlm ? kNtlmHelper : kDigestHelper;
  if (access(helper, X_OK) != 0) {
    error_ = std::string("squid's helper is missing: ") + helper;
    return false;
  }
  std::string auth;
  if (scheme_ == kNtlm) {
    auth = std::string("auth_param ntlm program ") + helper + "\n" +
           "auth_param ntlm children 2 startup=1 idle=1\n";
  } else {
    const std::string passwd = dir_ + "/digest_passwd";
    // Holds the user and the plain password on one line, read by the digest helper named below.
    if (!WriteTextFile(passwd, user_ + ":" + password_ + "\n")) {
      error_ = "cannot write the digest password file";
      return false;
    }
    chmod(passwd.c_str(), 0644);
    auth = std::string("auth_param digest program ") + helper + " " + passwd + "\n" +
           "auth_param digest children 2 startup=1 idle=1\n" +
           "auth_param digest realm tw-test-proxy\n";
  }
  // The hosts_file line rides along in the replacement text, so it lands where the open rule was.
  auth += "acl authed proxy_auth REQUIRED\nhttp_access allow localnet authed\n" + hosts;
  const size_t at = text.find(kOpenAccess);
  if (at == std::string::npos) {
    error_ = "unexpected squid configuration";
    return false;
  }
  // sizeof counts the array's NUL, hence the - 1; the replacement keeps the auth rules ahead of
  // the final "http_access deny all".
  text.replace(at, sizeof kOpenAccess - 1, auth);
  return WriteTextFile(conf, text);
}

}  // namespace testsupport
