/*
 * Helpers for the test binaries: environment probes (CI flag, vector folder, programs on PATH),
 * shell commands run with stdin taken from a temp file, loopback ports kept apart across parallel
 * test processes, temp folders and files, hex and seeded byte helpers, a Python oracle runner and
 * a scoped TZ switch. RunPython is built on MakeTempDir, RunCommand and Lines. FreePort takes its
 * range from PortsOutside and holds each port it picks through ReservePort. The reservation set
 * and lock file live in function statics for the whole process.
 */
#include "tests/support/test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <utility>

namespace testsupport {

bool UnderCi() {
  const char* ci = std::getenv("CI");
  // Only the exact value "true" counts; "1" or "TRUE" do not.
  return ci != nullptr && std::strcmp(ci, "true") == 0;
}

std::string VectorsDir() {
  if (const char* env = std::getenv("TW_VECTORS_DIR")) return env;
  return std::string(TW_SOURCE_DIR) + "/third_party";
}

bool HaveProgram(const std::string& name) {
  std::string cmd = "command -v '" + name + "' >/dev/null 2>&1";
  // std::system returns a raw wait status, so any nonzero value, including a shell that cannot
  // run, reads as absent.
  return std::system(cmd.c_str()) == 0;
}

bool HavePython() { return access(kPython, X_OK) == 0; }

std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      // Closes the quote, adds an escaped quote and reopens it, so it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string TempRoot() {
  const char* dir = std::getenv("TMPDIR");
  // A relative TMPDIR is ignored; trailing slashes are then trimmed, so "/var/tmp//" becomes
  // "/var/tmp", while "/" stays "/".
  std::string root = dir != nullptr && dir[0] == '/' ? dir : "/tmp";
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return root;
}

std::string RunCommand(const std::string& command, const std::string& input, int* status) {
  // Input goes through a file because popen gives only one direction, and here that is the read
  // side for stdout.
  std::string pattern = TempRoot() + "/tw_cmd_in_XXXXXX";
  char* inpath = pattern.data();
  int fd = mkstemp(inpath);
  // On a mkstemp failure this returns "" and leaves *status untouched.
  if (fd < 0) return "";
  if (!input.empty() && write(fd, input.data(), input.size()) != static_cast<ssize_t>(input.size())) {
    close(fd);
    unlink(inpath);
    return "";
  }
  close(fd);
  // The parentheses make the redirection feed the whole command, pipelines and ; chains included.
  std::string full = "(" + command + ") < " + inpath;
  FILE* p = popen(full.c_str(), "r");
  std::string out;
  if (p) {
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int rc = pclose(p);
    // A child killed by a signal reports -1, the same as a popen failure.
    if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  } else if (status) {
    *status = -1;
  }
  unlink(inpath);
  return out;
}

namespace {

// A port stays reserved for the life of the test process that got it, through a lock on its byte
// in a file every test process shares: tests run in parallel, and a peer binds its port only a
// while after the probe, so another test's probe could otherwise be handed the same port.
bool ReservePort(int port) {
  static std::mutex mu;
  static std::set<int> mine;
  // Computed once; -1 leaves only the in-process set to keep ports apart.
  static const int fd = [] {  // in a folder of the user's own: nothing another user plants is followed
    const std::string folder = std::string(access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") + "/tw-test-ports-" + std::to_string(geteuid());
    struct stat st{};
    // The comma drops mkdir's result, since the folder may already exist; lstat then demands a
    // real directory that this user owns, with no group or other bits.
    const bool own = (mkdir(folder.c_str(), 0700), lstat(folder.c_str(), &st)) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
    const int f = own ? open((folder + "/ports").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600) : -1;
    return f >= 0 && fstat(f, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() ? f : (f >= 0 && close(f), -1);
  }();
  // The byte offset is the port number, so each port locks its own byte. The lock belongs to the
  // open file description and lasts until the process exits.
  struct flock byte = {.l_type = F_WRLCK, .l_whence = SEEK_SET, .l_start = port, .l_len = 1, .l_pid = 0};
  std::lock_guard<std::mutex> lock(mu);
  // Locks on one open file description do not conflict with each other, so the set is what stops
  // this process from taking the same port twice.
  return !mine.contains(port) && (fd < 0 || fcntl(fd, F_OFD_SETLK, &byte) == 0) && mine.insert(port).second;
}

// The ports the system hands out for outgoing connections, which any process can take between a
// probe here and the peer's bind: the peers' ports are drawn from outside them.
std::pair<int, int> PortsOutside() {
  int low = 32768, high = 60999;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
  // With the usual 32768–60999 this gives {10000, 32767}. A range above is used only when it is at
  // least as large, and {0, -1} makes FreePort skip its random loop.
  if (low - 1 - 10000 >= 1000) return {10000, low - 1};
  if (65535 - high - 1 >= 1000) return {high + 1, 65535};
  return {0, -1};
}

}  // namespace

int FreePort() {
  static const std::pair<int, int> range = PortsOutside();
  static std::mt19937 pick{std::random_device{}()};
  for (int attempt = 0; range.first <= range.second && attempt < 200; ++attempt) {
    const int port = std::uniform_int_distribution<int>(range.first, range.second)(pick);
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{.sin_family = AF_INET, .sin_port = htons(static_cast<uint16_t>(port)),
                  .sin_addr = {htonl(INADDR_LOOPBACK)}, .sin_zero = {}};
    const bool free = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(s);
    // The probe socket is already closed, so the port is unbound; the reservation guards it only
    // against other test processes.
    if (free && ReservePort(port)) return port;
  }
  // Fallback: a kernel-chosen port, which comes from the range PortsOutside tries to avoid.
  for (int attempt = 0; attempt < 100; ++attempt) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}, .sin_zero = {}};
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    const int port = ntohs(a.sin_port);
    close(s);
    if (port != 0 && ReservePort(port)) return port;
  }
  return 0;
}

int ClosedPort() {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  socklen_t len = sizeof a;
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(s);
    return 0;
  }
  // The descriptor is never closed, so the port stays bound without listening and connections to
  // it are refused.
  return ntohs(a.sin_port);  // the socket is kept open on purpose
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string MakeTempDir() {
  std::string tmpl = TempRoot() + "/tw_test_XXXXXX";
  const char* d = mkdtemp(tmpl.data());
  return d ? d : "";
}

void RemoveTempDir(const std::string& dir) {
  if (dir.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

std::string RandomPassword() {
  static const char kAlphabet[] = "abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  std::random_device device;
  std::string out = "Pw";
  // The 56-character alphabet leaves out l, o, I, O, 0 and 1; the result is always 22 characters
  // long.
  for (int i = 0; i < 20; ++i) out += kAlphabet[device() % (sizeof(kAlphabet) - 1)];
  return out;
}

std::string Hex(const void* p, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  const auto* b = static_cast<const unsigned char*>(p);
  for (size_t i = 0; i < n; ++i) {
    // High nibble first: byte 0xA5 gives "a5".
    s.push_back(kDigits[b[i] >> 4]);
    s.push_back(kDigits[b[i] & 15]);
  }
  return s;
}

std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  // Keeps the low 8 bits of each 32-bit draw.
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

void WriteFile(const std::string& path, const std::string& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) {
    ADD_FAILURE() << "cannot create " << path;
    return;
  }
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  if (std::fclose(f) != 0 || !written) ADD_FAILURE() << "cannot write " << path;
}

std::string Unhex(const std::string& hex) {
  std::string s;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    // A pair with no leading hex digit makes std::stoi throw std::invalid_argument.
    s.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return s;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // "a\n\n" gives "a" and "", while "" gives no lines.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool RunPython(const std::string& script, const std::string& input, std::vector<std::string>* out) {
  if (!HavePython()) return false;
  const std::string dir = MakeTempDir();
  const std::string path = dir + "/oracle.py";
  {
    std::ofstream f(path);
    f << script;
  }
  // Starting at -1 makes a popen failure count as a failed script.
  int status = -1;
  const std::string text = RunCommand(std::string(kPython) + " " + path, input, &status);
  std::filesystem::remove_all(dir);
  // The failure is recorded, but true is still returned so the caller does not skip.
  if (status != 0) ADD_FAILURE() << "python oracle failed (status " << status << ")";
  *out = Lines(text);
  return true;
}

ScopedTz::ScopedTz(const char* zone) {
  const char* old = std::getenv("TZ");
  had_old_ = old != nullptr;
  // Copied because a later setenv may invalidate getenv's pointer.
  if (had_old_) old_ = old;
  setenv("TZ", zone, 1);
  tzset();
}

ScopedTz::~ScopedTz() {
  if (had_old_) {
    setenv("TZ", old_.c_str(), 1);
  } else {
    // A TZ that was absent is removed again, not set to empty.
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace testsupport
