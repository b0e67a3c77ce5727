/*
 * Starts local proxy daemons (tinyproxy, dante, microsocks and squid) on a loopback port for
 * tests, each with its own temporary directory. ProxyPeerBase::Start owns the directory and the
 * retry loop: each attempt picks a port, has the subclass's Prepare write a config and build argv
 * around that port, then launches through StartListening with stdout sent to stdout.log in the
 * directory. Credentials given to SetCredentials before Start are checked by SafeToken, then
 * written into config files and single-quoted shell commands. Each Prepare limits destinations to
 * loopback. Stop ends the process; the destructor also removes the directory.
 */
#include "tests/peers/proxy_peers.h"

#include "tests/peers/peer_process.h"
#include "tests/support/test_support.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <filesystem>
#include <sstream>

namespace testsupport {

namespace {

// kStartMillis is how long each attempt waits for the daemon to listen; kStartAttempts bounds the
// retries after a port clash.
constexpr int kStartMillis = 15000;
constexpr int kStartAttempts = 4;
constexpr const char* kSquidNcsaHelper = "/usr/lib/squid/basic_ncsa_auth";

// True only when every character is an ASCII letter, digit, '_', '-' or '.'; the empty string
// passes, which is how a peer without credentials gets through. The unsigned char cast keeps
// isalnum defined for bytes above 0x7F.
bool SafeToken(const std::string& s) {
  for (char c : s) {
    if (!isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-' && c != '.') return false;
  }
  return true;
}

}  // namespace

ProxyPeerBase::ProxyPeerBase() = default;

// Stop runs first so the process is gone before the directory it writes into is removed.
ProxyPeerBase::~ProxyPeerBase() {
  Stop();
  RemoveTempDir(dir_);
}

void ProxyPeerBase::SetCredentials(const std::string& user, const std::string& password) {
  user_ = user;
  password_ = password;
}

// Empty before any directory exists; otherwise stdout.log, followed by the daemon's own log when
// LogFile() names a different file, so nothing is read twice.
std::string ProxyPeerBase::log() const {
  if (dir_.empty()) return "";
  std::string out = ReadFile(dir_ + "/stdout.log");
  if (LogFile() != dir_ + "/stdout.log") out += ReadFile(LogFile());
  return out;
}

// A running process makes Start return true at once, so a second call does not start a second
// daemon.
bool ProxyPeerBase::Start() {
  if (process_) return true;
  // Credentials land in config lines split on spaces and in shell commands between single quotes,
  // so only plain tokens are accepted.
  if (!SafeToken(user_) || !SafeToken(password_)) {
    error_ = "proxy credentials must be letters, digits, '_', '-' or '.'";
    return false;
  }
  // The directory is made once and reused by later attempts and by a Start after Stop.
  if (dir_.empty()) {
    dir_ = MakeTempDir();
    if (dir_.empty()) {
      error_ = "cannot make a temp dir for the proxy";
      return false;
    }
    // Daemons that drop root privileges still write their logs here.
    chmod(dir_.c_str(), 0777);
  }
  // A fresh port on each attempt, since the one FreePort found can be taken before the daemon
  // binds it; Prepare runs again because each config holds port_.
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    port_ = FreePort();
    std::string program;
    std::vector<std::string> argv;
    if (!Prepare(&program, &argv)) return false;
    // kNotStarted means the program could not be launched, which no retry helps; kUp means it
    // listens; any other result means it ran but was not up in time.
    const PeerStart up = StartListening(argv, dir_ + "/stdout.log", dir_, port_, kStartMillis, &process_);
    if (up == PeerStart::kNotStarted) {
      error_ = "cannot start " + program;
      return false;
    }
    if (up == PeerStart::kUp) {
      error_.clear();
      return true;
    }
    error_ = program + " did not start: " + LogTail(dir_ + "/stdout.log") + LogTail(LogFile());
    // Only an "in use" message in the logs earns another attempt; any other failure ends the loop
    // with error_ holding both log tails.
    if (error_.find("in use") == std::string::npos) break;
  }
  return false;
}

// -1 when no process is running.
int ProxyPeerBase::pid() const { return process_ ? process_->pid() : -1; }

// stop_grace_ms_ is the grace given to the process; SquidPeer::Prepare sets it to 0.
void ProxyPeerBase::Stop() {
  if (process_) {
    process_->Stop(stop_grace_ms_);
    process_.reset();
  }
}

// --- tinyproxy ---

bool TinyproxyPeer::Installed() { return !FindProgram({"tinyproxy"}).empty(); }

std::string TinyproxyPeer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

// Writes tinyproxy.conf and a filter file into the directory, then runs the found program with
// that config and -d.
bool TinyproxyPeer::Prepare(std::string* program_name, std::vector<std::string>* argv) {
  *program_name = "tinyproxy";
  const std::string program = FindProgram({"tinyproxy"});
  if (program.empty()) {
    error_ = "tinyproxy not installed";
    return false;
  }
  std::ostringstream c;
  // No ConnectPort line: CONNECT is allowed to every port.
  c << "Port " << port_ << "\n"
    << "Listen 127.0.0.1\n"
    << "Timeout 60\n"
    << "MaxClients 64\n"
    << "Allow 127.0.0.1\n"
    << "LogLevel Info\n"
    << "LogFile \"" << LogFile() << "\"\n"
    << "PidFile \"" << dir_ << "/tinyproxy.pid\"\n";
  // As root, the daemon is told to run as nobody; the 0777 mode on the directory lets it still
  // write its log and pid file there.
  if (getuid() == 0) c << "User nobody\nGroup nogroup\n";
  // Written only with a user set; SafeToken keeps the user and password single fields on this
  // line.
  if (!user_.empty()) c << "BasicAuth " << user_ << " " << password_ << "\n";
  // Destinations stay on loopback: the tests never reach out.
  const std::string filter = dir_ + "/allowed_hosts";
  if (!WriteTextFile(filter, "^127\\.[0-9.]+$\n^localhost$\n")) {
    error_ = "cannot write the tinyproxy filter";
    return false;
  }
  c << "Filter \"" << filter << "\"\n"
    << "FilterExtended Yes\n"
    << "FilterDefaultDeny Yes\n";
  const std::string conf = dir_ + "/tinyproxy.conf";
  if (!WriteTextFile(conf, c.str())) {
    error_ = "cannot write the tinyproxy config";
    return false;
  }
  *argv = {program, "-d", "-c", conf};
  return true;
}

// --- dante ---

bool DantePeer::Installed() { return !FindProgram({"danted", "sockd"}).empty(); }

// The user is ignored: PrepareAccount needs root whatever the name.
bool DantePeer::CanAuthenticate(const std::string& user) { return getuid() == 0; }

namespace {

// Root may give a process a private view of files: a mount namespace of its own.
bool PrivateMountsWork() {
  // The probe runs once per process and the static keeps its result for every later peer.
  static const bool works = [] {
    int st = -1;
    RunCommand("unshare --mount --propagation private true 2>&1", "", &st);
    return st == 0;
  }();
  return works;
}

// The lines of an account file without those of `user`.
std::string WithoutUser(const std::string& file, const std::string& user) {
  // A line is dropped when it begins with user followed by ':'; for user "u", "u:x:..." goes but
  // "uu:x:..." stays, so the entry appended afterwards is the only one for the user.
  std::istringstream in(file);
  std::string out, line;
  while (std::getline(in, line)) {
    if (line.rfind(user + ":", 0) != 0) out += line + "\n";
  }
  return out;
}

}  // namespace

// Only an account this peer created is deleted; the base destructor then removes the directory.
DantePeer::~DantePeer() {
  Stop();
  if (made_account_) {
    int st = -1;
    RunCommand("userdel '" + user_ + "' 2>&1", "", &st);
  }
}

// Hashes the password, then either gives the daemon private account files or, when mount
// namespaces fail, creates a real system account and sets its password.
bool DantePeer::PrepareAccount(std::vector<std::string>* argv) {
  // The username method checks the system's account files. The daemon gets private copies
  // with the account in them, mounted over the real ones in a mount namespace of its own: the
  // machine's accounts never change.
  if (getuid() != 0) {
    error_ = "dante's username method needs root to give dante its account";
    return false;
  }
  int st = -1;
  // The password goes in on stdin; trailing whitespace from openssl's output is stripped before
  // the "$6$" prefix check.
  std::string hash = RunCommand("openssl passwd -6 -stdin", password_ + "\n", &st);
  while (!hash.empty() && std::isspace(static_cast<unsigned char>(hash.back()))) hash.pop_back();
  if (st != 0 || hash.rfind("$6$", 0) != 0) {
    error_ = "cannot hash the dante password (openssl passwd)";
    return false;
  }
  // The private copies keep every other line of the real files, so other lookups inside the
  // namespace still work.
  if (PrivateMountsWork()) {
    const std::string passwd = dir_ + "/passwd", shadow = dir_ + "/shadow";
    if (!WriteTextFile(passwd, WithoutUser(ReadFile("/etc/passwd"), user_) + user_ +
                                   ":x:65534:65534::/nonexistent:/usr/sbin/nologin\n") ||
        !WriteTextFile(shadow, WithoutUser(ReadFile("/etc/shadow"), user_) + user_ + ":" + hash +
                                   ":19000:0:99999:7:::\n") ||
        chmod(passwd.c_str(), 0644) != 0 || chmod(shadow.c_str(), 0600) != 0) {
      error_ = "cannot write dante's account files";
      return false;
    }
    // sh gets "sh" as $0 and the two file paths as $1 and $2; the original argv follows, so after
    // the binds "shift 2" leaves it in $@ and exec replaces the shell with the daemon.
    std::vector<std::string> wrapped = {
        "unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
        "mount --bind \"$1\" /etc/passwd && mount --bind \"$2\" /etc/shadow && shift 2 && exec \"$@\"",
        "sh", passwd, shadow};
    wrapped.insert(wrapped.end(), argv->begin(), argv->end());
    *argv = std::move(wrapped);
    return true;
  }
  // Without mount namespaces (a confined container): a system account of the peer's own, with
  // no login shell, removed when the peer goes. One that exists already is not touched.
  if (!made_account_) {
    // An existing account is refused, so the destructor's userdel only ever targets an account
    // this peer made.
    if (getpwnam(user_.c_str()) != nullptr) {
      error_ = "the account " + user_ + " exists already; dante's test account must be its own";
      return false;
    }
    RunCommand("useradd --system --no-create-home --shell /usr/sbin/nologin '" + user_ + "' 2>&1", "", &st);
    // Success is judged by the account now existing, not by useradd's exit status.
    if (getpwnam(user_.c_str()) == nullptr) {
      error_ = "cannot create the system account " + user_ + " for dante";
      return false;
    }
    made_account_ = true;
  }
  RunCommand("usermod -p '" + hash + "' '" + user_ + "' 2>&1", "", &st);
  if (st != 0) {
    error_ = "cannot set the password of " + user_ + " for dante";
    return false;
  }
  return true;
}

bool DantePeer::Prepare(std::string* program_name, std::vector<std::string>* argv) {
  *program_name = "danted";
  const std::string program = FindProgram({"danted", "sockd"});
  if (program.empty()) {
    error_ = "danted not installed";
    return false;
  }
  std::ostringstream c;
  c << "logoutput: " << LogFile() << "\n"
    << "internal: 127.0.0.1 port = " << port_ << "\n"
    << "external: 127.0.0.1\n"
    << "clientmethod: none\n"
    << "socksmethod: " << (user_.empty() ? "none" : "username") << "\n"
    << "user.privileged: root\n"
    << "user.unprivileged: nobody\n"
    << "client pass {\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n}\n"
    // Destinations stay on loopback: the tests never reach out.
    << "socks pass {\n  from: 127.0.0.0/8 to: 127.0.0.0/8\n  command: connect bind udpassociate bindreply udpreply\n}\n"
    << "socks block {\n  from: 0.0.0.0/0 to: 0.0.0.0/0\n  log: connect error\n}\n";
  const std::string conf = dir_ + "/danted.conf";
  if (!WriteTextFile(conf, c.str())) {
    error_ = "cannot write the danted config";
    return false;
  }
  *argv = {program, "-f", conf, "-p", dir_ + "/danted.pid", "-N", "1"};
  // argv is filled first because PrepareAccount may wrap it in the unshare command.
  return user_.empty() || PrepareAccount(argv);
}

// --- microsocks ---

bool MicrosocksPeer::Installed() { return !FindProgram({"microsocks"}).empty(); }

bool MicrosocksPeer::Prepare(std::string* program_name, std::vector<std::string>* argv) {
  *program_name = "microsocks";
  const std::string program = FindProgram({"microsocks"});
  if (program.empty()) {
    error_ = "microsocks not installed";
    return false;
  }
  // Outgoing connections bound to loopback cannot reach any other host.
  *argv = {program, "-i", "127.0.0.1", "-p", std::to_string(port_), "-b", "127.0.0.1"};
  if (!user_.empty()) {
    argv->insert(argv->end(), {"-u", user_, "-P", password_});
  }
  return true;
}

// --- squid ---

bool SquidPeer::Installed() { return !FindProgram({"squid"}).empty(); }

std::string SquidPeer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

// Writes squid.conf with caching and its side ports off, access limited to loopback clients and
// loopback destinations, and Basic auth through the NCSA helper when a user is set.
bool SquidPeer::Prepare(std::string* program_name, std::vector<std::string>* argv) {
  *program_name = "squid";
  // Squid's orderly shutdown takes seconds and keeps nothing the tests need.
  stop_grace_ms_ = 0;
  const std::string program = FindProgram({"squid"});
  if (program.empty()) {
    error_ = "squid not installed";
    return false;
  }
  std::ostringstream c;
  c << "http_port 127.0.0.1:" << port_ << "\n"
    << "pid_filename " << dir_ << "/squid.pid\n"
    << "cache_log " << LogFile() << "\n"
    << "access_log stdio:" << dir_ << "/access.log\n"
    << "cache_store_log none\n"
    << "cache deny all\n"
    << "cache_mem 8 MB\n"
    << "coredump_dir " << dir_ << "\n"
    << "pinger_enable off\n"
    << "icp_port 0\n"
    << "htcp_port 0\n"
    << "netdb_filename none\n"
    << "dns_nameservers 127.0.0.1\n"
    << "udp_incoming_address 127.0.0.1\n"
    << "visible_hostname tw-test-proxy\n"
    << "shutdown_lifetime 0 seconds\n"
    << "acl localnet src 127.0.0.0/8\n"
    // Destinations stay on loopback: the tests never reach out.
    << "acl loopback_dst dst 127.0.0.0/8\n"
    << "http_access deny !loopback_dst\n";
  // As root, squid is told to run as the proxy user.
  if (getuid() == 0) c << "cache_effective_user proxy\n";
  if (!user_.empty()) {
    // The helper must be executable before the config names it, so a missing helper fails here
    // with a plain message.
    if (access(kSquidNcsaHelper, X_OK) != 0) {
      error_ = "squid's basic auth helper is missing";
      return false;
    }
    const std::string passwd = dir_ + "/passwd";
    int st = -1;
    // htpasswd's default (MD5-APR) is understood by the helper.
    const std::string out =
        RunCommand("htpasswd -c -b -m '" + passwd + "' '" + user_ + "' '" + password_ + "' 2>&1", "", &st);
    // On failure, the command's output is included in error_.
    if (st != 0) {
      error_ = "htpasswd failed (apache2-utils not installed?): " + out;
      return false;
    }
    // The helper may run as another user than the one that wrote the file, so it is made readable
    // by all.
    chmod(passwd.c_str(), 0644);
    c << "auth_param basic program " << kSquidNcsaHelper << " " << passwd << "\n"
      << "auth_param basic children 2 startup=1 idle=1\n"
      << "auth_param basic realm tw-test-proxy\n"
      << "acl authed proxy_auth REQUIRED\n"
      << "http_access allow localnet authed\n";
  } else {
    c << "http_access allow localnet\n";
  }
  // Written after both allow branches so anything they do not match is denied.
  c << "http_access deny all\n";
  // The service name joins the test's pid and a counter shared by all squids in the process: the
  // third squid started by pid 4242 is "tw4242x3".
  const std::string conf = dir_ + "/squid.conf";
  if (!WriteTextFile(conf, c.str())) {
    error_ = "cannot write the squid config";
    return false;
  }
  // A service name of its own: squid names its shared memory after it, so squids started at once
  // by tests running in parallel do not meet there.
  static std::atomic<int> started{0};
  *argv = {program, "-N", "-n", "tw" + std::to_string(getpid()) + "x" + std::to_string(++started), "-f", conf};
  return true;
}

}  // namespace testsupport
