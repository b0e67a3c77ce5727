#include "examples/failure_explainer.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "examples/value_text.h"
#include "platform/bstr.h"
#include "platform/error_info.h"
#include "platform/file.h"
#include "platform/handle.h"
#include "platform/last_error.h"

namespace cobalin_host {

namespace {

using win::HRESULT;

// The start of the control's text for a local file it could not open: the name follows in quotes.
constexpr char kTextCannotOpenFile[] = "Cannot open file \"";
// The control's text for the download's file that it could not open, without a name.
constexpr char kTextOpenLocalFile[] = "Can't open local file for writing.";
// HTTP status of a proxy that wants credentials.
constexpr char kProxyAuthRequired[] = "407";
// The TLS engine's verdict on bytes that are no TLS record, as a plain-http answer is.
constexpr char kTextNotTls[] = "Unrecognized SSL packet data received.";
// The texts of the control that name neither the setting nor the collection they are about.
constexpr char kTextUnknownSetting[] = "Unknown config setting.";
constexpr HRESULT kInvalidIndex = win::HResultOf(0x800A017D);

// Texts for the failures that come from the dispatch layer itself, without error information.
struct HresultText {
  HRESULT hr;
  const char* text;
  bool names_argument;  // the text ends with the position of the argument
};
constexpr HresultText kHresultTexts[] = {
    {win::DISP_E_UNKNOWNNAME, "Unknown name.", false},
    {win::DISP_E_MEMBERNOTFOUND, "No such member of that kind.", false},
    {win::DISP_E_BADPARAMCOUNT, "Wrong number of arguments.", false},
    {win::DISP_E_NONAMEDARGS, "Named arguments are not accepted.", false},
    {win::DISP_E_TYPEMISMATCH, "Type mismatch.", true},
    {win::DISP_E_OVERFLOW, "Value out of range.", true},
    {win::DISP_E_PARAMNOTOPTIONAL, "Missing argument.", true},
    {win::E_NOTIMPL, "Not implemented.", false},
    {win::E_OUTOFMEMORY, "Out of memory.", false},
};

// Failures on the way to the service, after which an error line names where the request went.
// The control reports its code n as 0x800A0000 + n + 20001, or + 15001 for n above 10000.
enum class PathFailure { kNone, kNetwork, kHandshake, kService, kTunnel };

struct PathFailureRange {
  int first;
  int last;
  PathFailure kind;
};
constexpr PathFailureRange kPathFailures[] = {
    {270, 286, PathFailure::kHandshake},  // TLS: security library, handshake, certificates, alerts
    {118, 118, PathFailure::kTunnel},     // the firewall or the proxy's tunnel refused
    {301, 301, PathFailure::kNetwork},    // time-out
    {10050, 10065, PathFailure::kNetwork},  // network down, reset, closed, refused, unreachable
    {11001, 11004, PathFailure::kNetwork},  // name resolution
    {600, 600, PathFailure::kService},      // the service answered with an error
    {603, 603, PathFailure::kService},      // authentication (also a local account check)
};

constexpr HRESULT ControlError(int code) {
  return win::HResultOf(0x800A0000u +
                        static_cast<uint32_t>(code + (code > 10000 ? 15001 : 20001)));
}

PathFailure PathFailureOf(HRESULT hr) {
  for (const PathFailureRange& r : kPathFailures) {
    if (hr >= ControlError(r.first) && hr <= ControlError(r.last)) return r.kind;
  }
  return PathFailure::kNone;
}

// The scheme, host and port of a URL (the scheme's own port when it names none).
struct Origin {
  std::string scheme;
  std::string host;
  std::string port;
  std::string Text() const { return scheme + "://" + host + ":" + port; }
};

std::optional<Origin> OriginOf(const std::string& url) {
  const size_t sep = url.find("://");
  if (sep == std::string::npos) return std::nullopt;
  Origin o;
  o.scheme = Lower(url.substr(0, sep));
  std::string authority = url.substr(sep + 3, url.find_first_of("/?#", sep + 3) - sep - 3);
  const size_t at = authority.rfind('@');
  if (at != std::string::npos) authority.erase(0, at + 1);
  const size_t bracket = authority.rfind(']');
  const size_t colon = authority.rfind(':');
  const bool has_port =
      colon != std::string::npos && (bracket == std::string::npos || colon > bracket);
  o.host = authority.substr(0, has_port ? colon : std::string::npos);
  o.port = has_port ? authority.substr(colon + 1) : (o.scheme == "https" ? "443" : "80");
  if (o.host.empty()) return std::nullopt;
  return o;
}

}  // namespace

std::string FileProblem(const std::string& path, bool write) {
  auto problem = [](const std::string& name, int error) {
    return name + ": " + std::strerror(error);
  };
  struct stat st {};
  char link[4096];
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    const ssize_t n = ::readlink(path.c_str(), link, sizeof link - 1);
    if (n > 0) return path + ": symbolic link to " + std::string(link, static_cast<size_t>(n)) + ", which does not exist";
    errno = ENOENT;
  }
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return problem(path, EISDIR);
    if (::access(path.c_str(), write ? W_OK : R_OK) != 0) return problem(path, errno);
    // The platform layer refuses writers of a file without write bits, even to root.
    if (write && (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) return problem(path, EACCES);
    return "";
  }
  if (errno != ENOENT || !write) return problem(path, errno);
  const size_t slash = path.find_last_of('/');
  const std::string folder =
      slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  if (::stat(folder.c_str(), &st) != 0) return problem(folder, errno);
  if (!S_ISDIR(st.st_mode)) return problem(folder, ENOTDIR);
  if (::access(folder.c_str(), W_OK | X_OK) != 0) return problem(folder, errno);
  return "";
}

namespace {

// Whether this process holds a descriptor of the file st describes.
bool HeldHere(const struct stat& file) {
  DIR* fds = ::opendir("/proc/self/fd");
  if (fds == nullptr) return true;  // cannot tell
  bool held = false;
  while (const dirent* entry = ::readdir(fds)) {
    struct stat st {};
    const std::string fd = std::string("/proc/self/fd/") + entry->d_name;
    if (entry->d_name[0] != '.' && ::stat(fd.c_str(), &st) == 0 && st.st_dev == file.st_dev &&
        st.st_ino == file.st_ino) {
      held = true;
    }
  }
  ::closedir(fds);
  return held;
}

// Whether another process holds path open so that the open the control made, with this access
// and sharing, is kept out: the platform's sharing marks, which hold across processes, refuse
// the same open now, and no descriptor of this process is in the way.
bool InUseElsewhere(const std::string& path, win::DWORD access, win::DWORD share) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const win::HANDLE probe = win::CreateFileA(path.c_str(), access, share, nullptr,
                                             win::OPEN_EXISTING, win::FILE_ATTRIBUTE_NORMAL,
                                             nullptr);
  if (probe != win::INVALID_HANDLE_VALUE) {
    win::CloseHandle(probe);
    return false;
  }
  return win::GetLastError() == win::ERROR_SHARING_VIOLATION && !HeldHere(st);
}

// The file a download writes: DownloadTempFile under encryption, else LocalFile.
std::string DownloadFile(ControlReader& control) {
  const bool encrypted = !control.Text(StepKind::kGet, "EncryptionPassword").empty() ||
                         !control.Text(StepKind::kCall, "Config", {"EncryptionKey"}).empty() ||
                         !control.Text(StepKind::kCall, "Config", {"EncryptionIV"}).empty();
  return encrypted ? control.Text(StepKind::kCall, "Config", {"DownloadTempFile"})
                   : control.Text(StepKind::kGet, "LocalFile");
}

// Who a request meets before the service: the proxy ("HOST:PORT", "" when the request goes
// without), whether it tunnels to the service, and the firewall set ("" for none). The log's
// word on the proxy wins over the settings, which do not tell whether the host is excepted.
struct Route {
  std::string proxy;
  bool proxy_tunnels = false;
  std::string firewall;
  // The one the connection goes to first: "proxy HOST:PORT", "firewall HOST:PORT" or "".
  std::string FirstHop() const {
    if (!proxy.empty() && (proxy_tunnels || firewall.empty())) return "proxy " + proxy;
    return firewall.empty() ? "" : "firewall " + firewall;
  }
};

Route RouteOf(ControlReader& control, const Origin& service, const StepNotes* notes) {
  Route r;
  if (notes != nullptr && notes->sent) {
    r.proxy = notes->proxy;
  } else if (const std::string server = control.Text(StepKind::kGet, "ProxyServer");
             !server.empty()) {
    r.proxy = server + ":" + control.Text(StepKind::kGet, "ProxyPort");
  }
  if (!r.proxy.empty()) {
    const std::string ssl = control.Text(StepKind::kGet, "ProxySSL");  // 0 automatic, 3 tunnel
    r.proxy_tunnels = ssl == "3" || (ssl == "0" && service.scheme == "https");
  }
  // The control switches the firewall off for a host it excepts.
  const std::string host = control.Text(StepKind::kGet, "FirewallHost");
  if (!host.empty() && control.Text(StepKind::kGet, "FirewallType") != "0") {
    const std::string port = control.Text(StepKind::kGet, "FirewallPort");
    r.firewall = host + (port.empty() || port == "0" ? "" : ":" + port);
  }
  return r;
}

// True when the status of the last answer is the proxy's demand for credentials.
bool ProxyWantsCredentials(ControlReader& control) {
  const std::string line = control.Text(StepKind::kCall, "Config", {"StatusLine"});
  const size_t blank = line.find(' ');
  return blank != std::string::npos &&
         line.compare(blank + 1, sizeof kProxyAuthRequired - 1, kProxyAuthRequired) == 0;
}

// Where the failed request went: " (talking to ORIGIN)", or " (from URL)" for an answer of
// the service; the proxy or firewall instead when the failure is theirs; "" when no request
// went out. The URL is the one the control's log named for the step; without it a method's
// failure takes the place its settings make (the endpoint is appended to ACCOUNT.blob), when
// they name an account.
std::string PlaceOfFailure(ControlReader& control, const Step& step, const Failure& f,
                           PathFailure kind, const StepNotes* notes) {
  std::string url = notes != nullptr ? notes->last_url : "";
  if (url.empty()) {
    // A property sends nothing, and a 603 without a request is the control's own account check.
    if (step.kind != StepKind::kCall || f.hr == ControlError(603)) return "";
    const std::string account = control.Text(StepKind::kGet, "Account");
    if (account.empty()) return "";
    url = (control.Text(StepKind::kGet, "UseSSL") == "True" ? "https://" : "http://") + account +
          ".blob" + control.Text(StepKind::kCall, "Config", {"Endpoint"});
  }
  const std::optional<Origin> origin = OriginOf(url);
  if (!origin) return "";
  const Route route = RouteOf(control, *origin, notes);
  // A proxy that does not tunnel answers in the service's place; TLS, if any, is with it.
  const bool plain_proxy = !route.proxy.empty() && !route.proxy_tunnels;
  if (kind == PathFailure::kService) {
    if (plain_proxy && ProxyWantsCredentials(control)) return " (from proxy " + route.proxy + ")";
    // The query is left out: it may carry a signature.
    std::string from = " (from " + url.substr(0, url.find('?'));
    // A copy's source is another place the answer may be about.
    if (Lower(step.name) == "copyblob" && !step.args.empty() && !step.args[0].empty()) {
      const std::string& source = step.args[0];
      from += ", copying " + (source.find("://") != std::string::npos
                                  ? source.substr(0, source.find('?'))
                                  : url.substr(0, url.find('/', url.find("://") + 3)) + "/" +
                                        control.Text(StepKind::kGet, "Container") + "/" + source);
    }
    return from + ")";
  }
  if (kind == PathFailure::kTunnel || kind == PathFailure::kNetwork) {
    const std::string hop = route.FirstHop();
    if (!hop.empty()) return " (talking to " + hop + ")";
    if (kind == PathFailure::kTunnel) return "";
  }
  if (kind == PathFailure::kHandshake && plain_proxy) {
    return " (talking to proxy " + route.proxy + ")";
  }
  std::string place = " (talking to " + origin->Text();
  if (kind == PathFailure::kHandshake && origin->scheme == "https" &&
      f.description == kTextNotTls) {
    place += ", whose answer is not TLS: is UseSSL right for this port?";
  } else if (kind == PathFailure::kHandshake && notes != nullptr &&
             !notes->refused_certificate.empty()) {
    place += ", whose certificate " + notes->refused_certificate;
  }
  return place + ")";
}

// What the control's text leaves out: the name of an unknown setting, the count of the
// collection an index missed, why a local file could not be opened or written.
std::string ContextOfFailure(ControlReader& control, const Step& step, const Failure& f,
                             const StepNotes* notes) {
  if (f.hr == ControlError(611) && f.description.starts_with(kTextCannotOpenFile)) {
    const size_t start = sizeof kTextCannotOpenFile - 1;
    // The name may hold a quote: it ends at the last one, before what the control says of it.
    const size_t end = f.description.rfind("\" for ");
    if (end == std::string::npos || end < start) return "";
    const bool write = f.description.compare(end, 13, "\" for writing") == 0;
    const std::string name = f.description.substr(start, end - start);
    std::string problem = FileProblem(name, write);
    // The check before a download opens an existing file to read and write, sharing both.
    if (problem.empty() && write &&
        InUseElsewhere(name, win::GENERIC_READ | win::GENERIC_WRITE,
                       win::FILE_SHARE_READ | win::FILE_SHARE_WRITE)) {
      problem = name + " is in use by another process";
    }
    return problem.empty() ? "" : " (" + problem + ")";
  }
  if (f.hr == ControlError(302) && f.description == kTextOpenLocalFile) {
    // The download creates or replaces its file sharing it with no one.
    const std::string name = DownloadFile(control);
    return InUseElsewhere(name, win::GENERIC_WRITE, 0)
               ? " (" + name + " is in use by another process)"
               : "";
  }
  if (f.hr == ControlError(302) && f.description.starts_with(kTextWriteLocalFile) &&
      notes != nullptr && !notes->write_problem.empty()) {
    return " (" + notes->write_problem + ")";
  }
  if (f.description == kTextUnknownSetting && Lower(step.name) == "config" &&
      step.args.size() == 1) {
    std::string name = step.args[0].substr(0, step.args[0].find_first_of("=["));
    while (!name.empty() && name.back() == ' ') name.pop_back();
    return " (setting " + name + ")";
  }
  if (f.hr != kInvalidIndex || step.kind == StepKind::kCall) return "";
  // The collection's count is the property named by the longest prefix and "Count".
  for (size_t n = step.name.size() - 1; n > 0; --n) {
    const std::string count = step.name.substr(0, n) + "Count";
    if (control.HasMember(count)) {
      return " (" + count + " = " + control.Text(StepKind::kGet, count) + ")";
    }
  }
  return "";
}

// A failed encrypted download keeps its temporary file, as large as the blob, for a resumed
// download (StartByte set to its size) or to be removed.
std::string KeptDownload(ControlReader& control) {
  const std::string temp = control.Text(StepKind::kCall, "Config", {"DownloadTempFile"});
  struct stat st {};
  if (temp.empty() || ::stat(temp.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return "";
  return " (download kept in DownloadTempFile " + temp + ", " + std::to_string(st.st_size) +
         " bytes)";
}

}  // namespace

Failure DescribeFailure(HRESULT hr, win::EXCEPINFO* excep, win::UINT arg_err) {
  Failure f{hr, {}};
  if (hr == win::DISP_E_EXCEPTION && excep != nullptr) {
    if (excep->pfnDeferredFillIn != nullptr) excep->pfnDeferredFillIn(excep);
    if (excep->scode != 0) f.hr = excep->scode;
    f.description = Narrow(excep->bstrDescription);
  }
  if (f.description.empty()) {
    win::ComPtr<win::IErrorInfo> info;
    if (win::GetErrorInfo(0, info.Put()) == win::S_OK && info) {
      win::BStr text;
      info->GetDescription(text.Put());
      f.description = Narrow(text.Get());
    }
  }
  if (!f.description.empty()) return f;
  f.description = kTextNoDescription;
  for (const HresultText& known : kHresultTexts) {
    if (known.hr != f.hr) continue;
    f.description = known.text;
    if (known.names_argument) {
      f.description.pop_back();
      f.description += " (argument " + std::to_string(arg_err + 1) + ").";
    }
  }
  return f;
}

std::string FailureExplainer::Explain(const Step& step, const Failure& f,
                                      const StepNotes* notes) {
  const PathFailure path = PathFailureOf(f.hr);
  std::string more = path != PathFailure::kNone ? PlaceOfFailure(*control_, step, f, path, notes)
                                                : ContextOfFailure(*control_, step, f, notes);
  if (step.kind == StepKind::kCall) more += KeptDownload(*control_);
  return more;
}

std::string FailureExplainer::WriteProblem() {
  const std::string name = DownloadFile(*control_);
  const size_t slash = name.find_last_of('/');
  const std::string folder =
      slash == std::string::npos ? "." : slash == 0 ? "/" : name.substr(0, slash);
  struct statvfs fs {};
  if (name.empty() || ::statvfs(folder.c_str(), &fs) != 0) return "";
  // Blocks kept for the superuser are free to it alone.
  const fsblkcnt_t room = ::geteuid() == 0 ? fs.f_bfree : fs.f_bavail;
  return room == 0 ? name + ": " + std::strerror(ENOSPC) : "";
}

}  // namespace cobalin_host
