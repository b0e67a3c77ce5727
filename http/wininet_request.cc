/*
 * Runs an HTTP request through WinInet on a worker thread while the owner's thread waits, and
 * carries every event back to the owner's window thread. The WinInet DLL is bound once per process
 * behind a mutex, and its entry points are looked up by name. HttpClient::WinInetTransfer clears
 * the response state and has WinInetRequest::Start launch Work; it then waits, joins and maps the
 * result. On the worker, Request opens the session, connection and request handles, adds headers
 * and sends the body; ReadHeaders and ReadBody then fill the client's response fields, and OnBlock
 * routes each block to the local file, a download stream or TransferredData. The worker never
 * fires events itself: Send blocks in SendMessageA until WindowProc hands the message to
 * HandleEvent on the window's thread, and the three handles are shared with the caller's thread
 * under handles_lock_ so Cancel and Ended can close them to pull the worker out.
 */
#include "http/wininet_request.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "foundation/text_conversion.h"
#include "http/http_client.h"
#include "platform/window.h"
#include "platform/process_tables.h"

namespace tw {
namespace {

// Error texts given to Fail or SetHttpError; kTextInterrupted is the fallback the caller reports
// when a cancel recorded no text of its own.
constexpr char kTextBusy[] = "Busy performing current action.";
constexpr char kTextBadScheme[] = "Specified URLScheme is invalid.";
constexpr char kTextNoServer[] = "No server specified in URL";
constexpr char kTextAttached[] = "Can't open attached file for reading.";
constexpr char kTextOpenLocal[] = "Can't open local file for writing.";
constexpr char kTextWriteLocal[] = "Error writing to LocalFile";
constexpr char kTextAppend[] = "Error appending to TransferredData.";
constexpr char kTextNoDescription[] = "(no description available)";
constexpr char kTextOk[] = "OK";
constexpr char kTextInterrupted[] = "Interrupted.";

// Flags for every HttpOpenRequestA call; Request adds the no-cookies flag and, for https,
// kSecureFlags, and drops them all on a retry when WinInet rejects them as an invalid parameter.
constexpr uint32_t kRequestFlags = win::INTERNET_FLAG_RELOAD | win::INTERNET_FLAG_KEEP_CONNECTION |
                                   win::INTERNET_FLAG_NO_UI | win::INTERNET_FLAG_NO_CACHE_WRITE;
constexpr uint32_t kSecureFlags = 0x00C00000u;
// Bits of the client's SSLSecurityFlags that allow one retry of HttpSendRequestA: ignoring the
// client certificate when the send fails with 12044 (client certificate needed), and ignoring an
// unknown CA when it fails with an invalid CA.
constexpr uint32_t kSslIgnoreClientCert = 0x40000000u;
constexpr uint32_t kSslIgnoreUnknownCa = 0x10u;
constexpr uint32_t kErrClientCertNeeded = 12044;
// Each InternetReadFile asks for at most this many bytes, the size of ReadBody's stack block.
constexpr int kBlockBytes = 2000;
// Starting size of the raw-header buffer; ReadHeaders grows it once to the size WinInet reports
// when it is too small.
constexpr uint32_t kFirstHeaderBuffer = 4000;

// SSLSecurityFlags bits and the WinINet security flags they turn into.
struct SecurityFlagMap {
  uint32_t ssl_bits;
  uint32_t wininet_flag;
};
// On https, every entry whose ssl_bits overlap the client's flags has its WinInet flag ORed into
// the request's security flags, so several entries can apply at once.
constexpr SecurityFlagMap kSecurityFlags[] = {
    {0x1 | 0x2 | 0x4, win::SECURITY_FLAG_IGNORE_CERT_DATE_INVALID},
    {0x10 | 0x400 | 0x4000 | 0x8000, win::SECURITY_FLAG_IGNORE_UNKNOWN_CA},
    {0x20, win::SECURITY_FLAG_IGNORE_WRONG_USAGE},
    {0x100 | 0x200 | 0x800, win::SECURITY_FLAG_IGNORE_REVOCATION},
    {0xF00 | 0x80000000u, win::SECURITY_FLAG_IGNORE_CERT_CN_INVALID},
    {0x40000000u, 0x2F},
};

struct WinInetError {
  uint16_t code;
  const char* text;
};
// WinInetErrorText searches linearly by code, so the entries need not be sorted (12157 to 12167
// come after 12168); a code absent here gets the composed "[code] (no description available)"
// text.
constexpr WinInetError kWinInetErrors[] = {
    {12001, "Internet Out Of Handles."},
    {12002, "Internet Timeout."},
    {12003, "Internet Extended Error."},
    {12004, "Internet Internal Error."},
    {12005, "Internet Invalid Url."},
    {12006, "Internet Unrecognized Scheme."},
    {12007, "Internet Name Not Resolved."},
    {12008, "Internet Protocol Not Found."},
    {12009, "Internet Invalid Option."},
    {12010, "Internet Bad Option Length."},
    {12011, "Internet Option Not Settable."},
    {12012, "Internet Shutdown."},
    {12013, "Internet Incorrect User Name."},
    {12014, "Internet Incorrect Password."},
    {12015, "Internet Login Failure."},
    {12016, "Internet Invalid Operation."},
    {12017, "Internet Operation Cancelled."},
    {12018, "Internet Incorrect Handle Type."},
    {12019, "Internet Incorrect Handle State."},
    {12020, "Internet Not Proxy Request."},
    {12021, "Internet Registry Value Not Found."},
    {12022, "Internet Bad Registry Parameter."},
    {12023, "Internet No Direct Access."},
    {12024, "Internet No Context."},
    {12025, "Internet No Callback."},
    {12026, "Internet Request Pending."},
    {12027, "Internet Incorrect Format."},
    {12028, "Internet Item Not Found."},
    {12029, "Internet Cannot Connect."},
    {12030, "Internet Connection Aborted."},
    {12031, "Internet Connection Reset."},
    {12032, "Internet Force Retry."},
    {12033, "Internet Invalid Proxy Request."},
    {12034, "Internet Need Ui."},
    {12036, "Internet Handle Exists."},
    {12037, "The Certificate has an Invalid Name, or different from Host Name."},
    {12038, "Invalid Certificate Name."},
    {12039, "HTTP to HTTPS redirection not allowed (check the security flags)."},
    {12040, "HTTPS to HTTP redirection not allowed (check the security flags)."},
    {12041, "Internet Mixed Security."},
    {12042, "Internet Chg Post Is Non Secure."},
    {12043, "Internet Post Is Non Secure."},
    {12044, "Internet Client Auth Cert Needed."},
    {12045, "Invalid Certification Authority."},
    {12046, "Internet Client Auth Not Setup."},
    {12047, "Internet Async Thread Failed."},
    {12048, "Internet Redirect Scheme Change."},
    {12049, "Internet Dialog Pending."},
    {12050, "Internet Retry Dialog."},
    {12052, "Internet Https Http Submit Redir."},
    {12053, "Internet Insert Cdrom."},
    {12110, "Ftp Transfer is currently in progress."},
    {12111, "FTP connection dropped."},
    {12112, "The FTP server does not support the passive mode."},
    {12150, "Http Header Not Found."},
    {12151, "Http Downlevel Server."},
    {12152, "Http Invalid Server Response."},
    {12153, "Http Invalid Header."},
    {12154, "Http Invalid Query Request."},
    {12155, "Http Header Already Exists."},
    {12156, "Http Redirect Failed."},
    {12160, "Http Not Redirected."},
    {12161, "Http Cookie Needs Confirmation."},
    {12162, "Http Cookie Declined."},
    {12168, "Http Redirect Needs Confirmation."},
    {12157, "Internet Security Channel Error."},
    {12158, "Internet Unable To Cache File."},
    {12159, "Internet Tcpip Not Installed."},
    {12163, "Internet Disconnected."},
    {12164, "Internet Server Unreachable."},
    {12165, "Internet Proxy Server Unreachable."},
    {12166, "Internet Bad Auto Proxy Script."},
    {12167, "Internet Unable To Download Script."},
    {12169, "Invalid Security Certificate."},
    {12170, "Revoked Security Certificate."},
    {12171, "Failed due to security check."},
};
// Fails the build if the entry count changes from 76.
static_assert(sizeof kWinInetErrors / sizeof kWinInetErrors[0] == 76);

struct StatusText {
  uint32_t status;
  const char* text;
};
// Texts for status-callback codes, matched exactly by status.
constexpr StatusText kStatusTexts[] = {
    {10, "Looking up the IP address"},
    {11, "Successfully found the IP address"},
    {20, "Connecting to the socket address"},
    {21, "Successfully connected to"},
    {30, "Sending the information request to the server."},
    {31, "Successfully sent the information request to the server."},
    {40, "Waiting for the server to respond to the request."},
    {41, "Successfully received a response from the server."},
    {50, "Closing the connection to the server."},
    {51, "Successfully closed the connection to the server."},
    {100, "An asynchronous operation has been completed."},
    {110, "An HTTP request is about to automatically redirect the request to"},
    {120, "Received an intermediate (100 level) status code message from the server."},
};
// For the state-change status, the callback's info value is matched against these states.
constexpr StatusText kStateTexts[] = {
    {1, "Online state."},
    {2, "Offline because no network connection could be established."},
    {16, "Offline by user request."},
    {256, "No network requests are being made by Wininet."},
    {512, "Network requests are being made by Wininet."},
};
constexpr uint32_t kStatusStateChange = 200;
// These statuses yield no text, so StatusCallback fires no SSLStatus event for them.
constexpr uint32_t kIgnoredStatuses[] = {43, 60, 70};

// Verbs by action: 1 GET, 2 POST, 3 HEAD, 5 PUT, 6 DELETE.
constexpr const char* kVerbs[] = {nullptr, "GET", "POST", "HEAD", nullptr, "PUT", "DELETE"};

// Process-wide binding state: the mutex serialises BindWinInet and UnbindWinInet, bound marks that
// a load was attempted (a failed one too), and api holds the module and the entry points.
struct Binding {
  std::mutex lock;
  bool bound = false;
  WinInetApi api;
};

Binding& Bound() {
  // A function-local static is initialised once even when the first calls come from several
  // threads at once, so every caller gets the same Binding.
  static Binding* b = win::KeepProcessTable(new Binding);  // used until process end
  return *b;
}

// ASCII-only lowercase; any other byte, non-ASCII ones included, is returned unchanged.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// True when `text` has a line "Cookie:" at its start or after a line end.
bool HasCookieLine(const ByteString& text) {
  const char* p = text.c_str();
  const char* end = p + text.length();
  bool line_start = true;
  for (; p < end; ++p) {
    // A match needs seven bytes left. For example, "x\r\ncookie: a" matches at index 3 because the
    // byte before it was '\n'; "Cookie2:" fails on its seventh byte.
    if (line_start && end - p >= 7) {
      int i = 0;
      while (i < 7 && Lower(p[i]) == Lower("cookie:"[i])) ++i;
      if (i == 7) return true;
    }
    // Line start is recomputed from the current byte, so CR, LF and blank lines all leave the next
    // byte at a line start.
    line_start = *p == '\n' || *p == '\r';
  }
  return false;
}

// WinInet status callback. Its context is the WinInetRequest pointer given to InternetConnectA and
// HttpOpenRequestA, and the text reaches the owner through Send, which blocks until the window
// thread's SSLStatus handler has returned.
void StatusCallback(win::HINTERNET, win::DWORD_PTR context, win::DWORD status, void* info,
                    win::DWORD) {
  // Notifications that carry no request context have no one to report to and are dropped.
  if (context == 0) return;
  const char* text = WinInetStatusText(status, reinterpret_cast<uintptr_t>(info));
  if (text == nullptr) return;
  reinterpret_cast<WinInetRequest*>(context)->Send(kWinInetSslStatus,
                                                   reinterpret_cast<intptr_t>(text));
}

}  // namespace

// ---- Library binding ----

void BindWinInet() {
  Binding& b = Bound();
  std::lock_guard<std::mutex> guard(b.lock);
  // Only the first call loads the library; later calls return even if that load failed, until
  // UnbindWinInet clears the flag.
  if (b.bound) return;
  b.bound = true;
  WinInetApi& a = b.api;
  a.module = win::LoadLibraryA("wininet.dll");
  if (a.module == nullptr) return;  // missing: the entry points stay empty
  // An entry point the DLL lacks stays null; Request checks all of them before making any call.
  win::BindProc(a.module, "InternetCloseHandle", &a.InternetCloseHandle);
  win::BindProc(a.module, "InternetReadFile", &a.InternetReadFile);
  win::BindProc(a.module, "HttpQueryInfoA", &a.HttpQueryInfoA);
  win::BindProc(a.module, "HttpSendRequestA", &a.HttpSendRequestA);
  win::BindProc(a.module, "HttpAddRequestHeadersA", &a.HttpAddRequestHeadersA);
  win::BindProc(a.module, "HttpOpenRequestA", &a.HttpOpenRequestA);
  win::BindProc(a.module, "InternetConnectA", &a.InternetConnectA);
  win::BindProc(a.module, "InternetSetStatusCallback", &a.InternetSetStatusCallback);
  win::BindProc(a.module, "InternetOpenA", &a.InternetOpenA);
  win::BindProc(a.module, "InternetSetOptionA", &a.InternetSetOptionA);
  win::BindProc(a.module, "InternetQueryOptionA", &a.InternetQueryOptionA);
}

void UnbindWinInet() {
  Binding& b = Bound();
  std::lock_guard<std::mutex> guard(b.lock);
  if (b.api.module != nullptr) win::FreeLibrary(b.api.module);
  // Every entry point goes back to null and bound is cleared, so the next WinInet() call loads the
  // library again.
  b.api = WinInetApi{};
  b.bound = false;
}

// Binds lazily on first use; callers get the process-wide table, whose entries may be null when
// the load failed.
const WinInetApi& WinInet() {
  BindWinInet();
  return Bound().api;
}

// Linear search; nullptr for an unknown code, which SetWinInetError turns into a composed text.
const char* WinInetErrorText(int code) {
  for (const WinInetError& e : kWinInetErrors) {
    if (e.code == code) return e.text;
  }
  return nullptr;
}

const char* WinInetStatusText(uint32_t status, uintptr_t info) {
  // Ignored statuses are checked first, and nullptr means no event.
  for (uint32_t ignored : kIgnoredStatuses) {
    if (status == ignored) return nullptr;
  }
  for (const StatusText& s : kStatusTexts) {
    if (s.status == status) return s.text;
  }
  // For a state change the text depends on info: for example, info 16 gives "Offline by user
  // request.", and an info value not listed gives the HTTPS/HTTP move text.
  if (status == kStatusStateChange) {
    for (const StatusText& s : kStateTexts) {
      if (s.status == info) return s.text;
    }
    return "Moved between a secure (HTTPS) and a nonsecure (HTTP) site.";
  }
  // Any other status still yields a text, so StatusCallback fires an event for it.
  return "Unknown state.";
}

// ---- The caller's side ----

int HttpClient::WinInetTransfer(int action) {
  // The request object is created once per client and reused for every later transfer.
  if (!wininet_) wininet_ = std::make_unique<WinInetRequest>(*this);
  // An interrupt cancels the worker by closing its handles and clears the busy state at once; it
  // returns OK without waiting for the worker to end.
  if (action == kHttpActionInterrupt) {
    wininet_->Cancel();
    if (busy_action_ != 0) Interrupt();  // ends the running wait, however deep the caller is
    busy_action_ = 0;
    set_busy(false);
    return kOk;
  }
  // A second action while one runs is refused with kErrHttpBusy, and the running one is left
  // alone.
  if (busy_action_ != 0) {
    SetHttpError(kErrHttpBusy, kTextBusy);
    return kErrHttpBusy;
  }
  // A reset while idle has nothing more to do.
  if (action == kHttpActionReset) return kOk;
  // Every response field is cleared so that handlers fired during this transfer see nothing from
  // an earlier one.
  clear_interrupt_request();
  SetErrorText("");
  set_error_code(0);
  status_line_.Reset();
  status_code_ = 0;
  protocol_.Reset();
  reason_.Reset();
  transferred_headers_.Reset();
  ClearTransferredData();
  parsed_headers_.Clear();
  response_content_type_.Reset();
  bytes_transferred_ = 0;
  decoded_bytes_ = 0;
  busy_action_ = action;
  set_busy(true);
  // ArmTimeout starts the time-out window; HandleEvent re-arms it on each event unless the
  // time-out is absolute.
  ArmTimeout();
  outcome_.Begin();
  // Start only launches the thread, and WaitForWorker runs only when the launch succeeded.
  int rc = wininet_->Start(action);
  if (rc == kOk) rc = WaitForWorker(wininet_.get());
  // The worker is joined whatever the wait returned, so its error text and exit code are complete
  // before they are read.
  wininet_->Join();
  // A failed wait or worker takes its text from worker_error_, which Fail filled on the worker's
  // thread.
  if (rc != kOk) SetErrorText(wininet_->worker_error().c_str());
  rc = ExchangeResult(rc, false);
  // Any sign of interruption turns the result into kErrInterrupted: an interrupt result, a pending
  // request, an interrupted call or a cancelled worker. The text kept by SetCancelled, when there
  // is one, replaces "Interrupted.".
  if (rc == kErrInterrupted || interrupt_requested() || call_interrupted() || wininet_->cancelled()) {
    rc = kErrInterrupted;
    SetErrorText(wininet_->cancel_text().empty() ? kTextInterrupted
                                                 : wininet_->cancel_text().c_str());
  }
  // Every started transfer ends here, with the interrupt request cleared, busy cleared and the
  // final code stored as the error code.
  clear_interrupt_request();
  busy_action_ = 0;
  set_busy(false);
  set_error_code(rc);
  return rc;
}

// Worker events arrive as kWorkerEventMessage on the window's thread and go to the request; every
// other message goes to the base class.
intptr_t HttpClient::WindowProc(uint32_t message, uintptr_t wparam, intptr_t lparam) {
  if (message == kWorkerEventMessage && wininet_) return wininet_->HandleEvent(wparam, lparam);
  return BodyTransferClient::WindowProc(message, wparam, lparam);
}

// Closes the handles before joining, so a worker still inside a WinInet call is pulled out instead
// of finishing its transfer.
WinInetRequest::~WinInetRequest() {
  Cancel();
  if (thread_.joinable()) thread_.join();
}

int WinInetRequest::Start(int action) {
  // A thread from an earlier run is joined before thread_ is assigned; assigning to a joinable
  // std::thread calls std::terminate.
  if (thread_.joinable()) thread_.join();
  // These flags are reset before the thread starts, so Ended and the caller see only this run's
  // state.
  cancelled_ = false;
  ended_ = false;
  exit_code_ = 0;
  cancel_text_.Reset();
  try {
    thread_ = std::thread([this, action] {
      int rc;
      try {
        rc = Work(action);
      } catch (const std::bad_alloc&) {
        CloseHandles();
        rc = Fail(kErrOutOfMemory, "Out of memory.");
      }
      // exit_code_ is written before ended_ is set, the order Ended relies on when it reads the
      // code after seeing ended_.
      exit_code_ = static_cast<uint32_t>(rc);
      ended_ = true;
      // Wakes the caller's wait at once.
      win::PostMessageA(client_.window(), win::WM_NULL, 0, 0);
    });
  } catch (...) {
    // std::thread throws when a thread can't be created; that is reported as out of memory.
    return kErrOutOfMemory;
  }
  return kOk;
}

void WinInetRequest::Join() {
  if (thread_.joinable()) thread_.join();
}

// Sets cancelled_ before closing, so a worker whose handle vanishes finds cancelled_ set at its
// next check. It records no cancel text, so unless SetCancelled ran first the caller reports
// "Interrupted.".
void WinInetRequest::Cancel() {
  cancelled_ = true;
  CloseHandles();
}

bool WinInetRequest::Ended(uint32_t* exit_code) {
  if (!client_.use_windows_messages()) {
    // The select wait does not look at the queue: events the worker sent are taken here.
    win::MSG msg{};
    // HWND -1 limits the peek to this thread's posted messages; the peek itself lets messages sent
    // from other threads, such as the worker's SendMessageA events, reach the window procedure.
    win::PeekMessageA(&msg, reinterpret_cast<win::HWND>(-1), 0, 0, win::PM_NOREMOVE);
    // Nor does it see a quit (a host's Ctrl-C): the request ends here at once, and the quit
    // stays for the caller's own loop.
    if (!ended_ && !cancelled_ &&
        win::PeekMessageA(&msg, reinterpret_cast<win::HWND>(-1), win::WM_QUIT, win::WM_QUIT,
                          win::PM_NOREMOVE)) {
      SetCancelled();
      CloseHandles();
    }
  }
  // An interrupt of the call (another thread's too) pulls the worker out as the owner's own does.
  if (!ended_ && !cancelled_ && client_.call_interrupted()) {
    SetCancelled();
    CloseHandles();
  }
  // false keeps the wait going; the exit code is handed out only once the worker has ended.
  if (!ended_) return false;
  *exit_code = exit_code_;
  return true;
}

// Clears the owner's busy state from the request side, the same two steps WinInetTransfer ends
// with.
void WinInetRequest::ClearBusy() {
  client_.busy_action_ = 0;
  client_.set_busy(false);
}

void WinInetRequest::CloseHandles() {
  // Runs on both the worker's thread and the caller's, so a close never overlaps the worker
  // storing a new handle.
  std::lock_guard<std::mutex> guard(handles_lock_);
  const WinInetApi& api = WinInet();
  // Handles close child before parent (request, connection, session), and each slot becomes null
  // so a second call closes nothing twice.
  for (win::HINTERNET* h : {&request_, &connection_, &internet_}) {
    if (*h != nullptr && api.InternetCloseHandle != nullptr) api.InternetCloseHandle(*h);
    *h = nullptr;
  }
}

void WinInetRequest::SetCancelled() {
  // Only the first cancellation keeps the owner's error text: for example, if the text is
  // "Timeout." when the cancel happens, that is what the caller reports instead of "Interrupted.".
  if (!cancelled_) cancel_text_.Assign(client_.error_text());
  cancelled_ = true;
}

int WinInetRequest::Send(int which, intptr_t a, intptr_t b, intptr_t c, intptr_t d, intptr_t e,
                         intptr_t f) {
  // The arguments go into a stack array whose address travels as lparam. This works only because
  // SendMessageA blocks until the window thread has handled the message, so the array outlives its
  // use; the handler's result comes back truncated to int.
  intptr_t args[6] = {a, b, c, d, e, f};
  return static_cast<int>(win::SendMessageA(client_.window(), kWorkerEventMessage,
                                            static_cast<uintptr_t>(which),
                                            reinterpret_cast<intptr_t>(args)));
}

intptr_t WinInetRequest::HandleEvent(uintptr_t which, intptr_t lparam) {
  const intptr_t* v = reinterpret_cast<const intptr_t*>(lparam);
  // A null argument block yields 0, and no event is fired.
  if (v == nullptr) return 0;
  HttpClient& c = client_;
  // Each event re-arms a sliding time-out, so a steady stream of events keeps a long transfer
  // alive; an absolute time-out is left running.
  if (!c.absolute_timeout()) c.ArmTimeout();
  auto text = [](intptr_t p) { return reinterpret_cast<const char*>(p); };
  // event_depth_ counts the handler calls in progress and is raised while a handler runs.
  ++event_depth_;
  int rc = 0;
  switch (which) {
    case kWinInetConnected:
      rc = c.FireConnected(static_cast<int>(v[0]), text(v[1]));
      break;
    case kWinInetDisconnected:
      rc = c.FireDisconnected(static_cast<int>(v[0]), text(v[1]));
      break;
    case kWinInetEndTransfer:
      rc = c.FireEndTransferHook(static_cast<int>(v[0]));
      break;
    case kWinInetError:
      rc = c.FireError(static_cast<int>(v[0]), text(v[1]));
      break;
    case kWinInetHeader:
      rc = c.FireHeaderHook(text(v[0]), text(v[1]));
      // The cookie is taken here too, so SetCookie runs on this thread like every event.
      if (EqualsNoCase(text(v[0]), "Set-Cookie")) c.ParseSetCookie(text(v[1]));
      break;
    case kWinInetSslStatus:
      rc = c.FireSSLStatus(text(v[0]));
      break;
    case kWinInetSslServerAuthentication:
      // v[5] is passed on as an int pointer the handler may write through.
      rc = c.FireSSLServerAuthentication(reinterpret_cast<const void*>(v[0]),
                                         static_cast<int>(v[1]), text(v[2]), text(v[3]), text(v[4]),
                                         reinterpret_cast<int*>(v[5]));
      break;
    case kWinInetStartTransfer:
      rc = c.FireStartTransferHook(static_cast<int>(v[0]));
      break;
    case kWinInetTransfer:
      // v[1] points at an int64 on the worker's stack (OnBlock's so_far), which is read here while
      // the worker waits in SendMessageA.
      rc = c.FireTransferProgress(static_cast<int>(v[0]), *reinterpret_cast<const int64_t*>(v[1]),
                                  static_cast<int>(v[2]), reinterpret_cast<const void*>(v[3]),
                                  static_cast<int>(v[4]));
      break;
    default:
      break;
  }
  --event_depth_;
  return rc;
}

// ---- The worker ----

int WinInetRequest::Work(int action) {
  // Whatever Request returned, a still-open local file is closed and the handles are released
  // before the result goes back.
  const int rc = Request(action);
  HttpClient& c = client_;
  if (c.local_handle_.IsOpen()) c.CloseLocalFile();
  CloseHandles();
  return rc;
}

int WinInetRequest::Fail(int code, const char* text) {
  // Kept here until the worker has ended: the caller's thread writes the component's error text
  // itself meanwhile ("Timeout.", "Interrupted.").
  worker_error_.SetText(text);
  // error_text_set_ shows that this run recorded a text; Request clears it at the start.
  error_text_set_ = true;
  return code;
}

int WinInetRequest::SetWinInetError(int code) {
  // A known code gets its table text: for example, 12029 gives "Internet Cannot Connect.", and
  // 99999 gives "[99999] (no description available)".
  const char* text = WinInetErrorText(code);
  if (text != nullptr) return Fail(code, text);
  ByteString composed;
  composed.Format("[%d] %s", code, kTextNoDescription);
  return Fail(code, composed.c_str());
}

int WinInetRequest::Request(int action) {
  HttpClient& c = client_;
  // Starts from a clean last-error value; a content length of -1 means unknown until a
  // Content-Length header is parsed.
  win::SetLastError(0);
  c.content_length_ = -1;
  error_text_set_ = false;
  worker_error_.Reset();
  // The live_* copies are the worker's own view of the handles, kept apart from the shared slots,
  // which CloseHandles may null from the caller's thread at any time.
  live_internet_ = live_connection_ = live_request_ = nullptr;
  success_ = false;
  bytes_so_far_ = 0;

  uint32_t flags = kRequestFlags;
  // WinInet's own cookies are turned off when the client doesn't use them or when the caller's
  // headers already carry a Cookie line.
  if (!c.use_wininet_cookies_ || HasCookieLine(c.other_headers_)) {
    flags |= win::INTERNET_FLAG_NO_COOKIES;
  }
  // Actions outside 0 to 6, or with no verb (0 and 4), end the run with OK and send no request.
  const char* verb = action >= 0 && action < 7 ? kVerbs[action] : nullptr;
  if (verb == nullptr) return kOk;
  // A method override replaces the verb, and verb_ records what is sent; ReadBody checks it for
  // HEAD.
  if (!c.method_override_.empty()) verb = c.method_override_.c_str();
  c.verb_.SetText(verb);

  // Only http and https are accepted, in any letter case.
  const bool https = EqualsNoCase(c.scheme_.c_str(), "https");
  if (!https && !EqualsNoCase(c.scheme_.c_str(), "http"))
    return Fail(kErrInvalidScheme, kTextBadScheme);
  if (c.host_.empty()) return Fail(kErrNoServer, kTextNoServer);
  // Handles left from an earlier run are closed before new ones are opened.
  CloseHandles();

  const WinInetApi& api = WinInet();
  // All eleven entry points must be bound. A missing DLL or function fails the run with
  // ERROR_MOD_NOT_FOUND's code, and since that code isn't in kWinInetErrors it gets the composed
  // no-description text.
  const bool bound = api.InternetOpenA != nullptr && api.InternetConnectA != nullptr &&
                     api.HttpOpenRequestA != nullptr && api.HttpSendRequestA != nullptr &&
                     api.HttpQueryInfoA != nullptr && api.InternetReadFile != nullptr &&
                     api.InternetCloseHandle != nullptr && api.HttpAddRequestHeadersA != nullptr &&
                     api.InternetSetOptionA != nullptr && api.InternetQueryOptionA != nullptr &&
                     api.InternetSetStatusCallback != nullptr;
  if (!bound) {
    win::SetLastError(win::ERROR_MOD_NOT_FOUND);
    return SetWinInetError(static_cast<int>(win::GetLastError()));
  }
  // The request object itself is the callback context, which StatusCallback casts back.
  const auto context = reinterpret_cast<win::DWORD_PTR>(this);

  // The session.
  win::DWORD access = win::INTERNET_OPEN_TYPE_DIRECT;
  ByteString proxy;
  // A ProxyServer starting with '*', or proxy auto-detect, uses the system's configured proxy. Any
  // other nonempty server is used as "host:port": for example, "p" with port 8080 gives "p:8080".
  if (c.proxy_server_.c_str()[0] == '*' || c.proxy_auto_detect_) {
    access = win::INTERNET_OPEN_TYPE_PRECONFIG;
  } else if (!c.proxy_server_.empty()) {
    access = win::INTERNET_OPEN_TYPE_PROXY;
    proxy.Format("%s:%d", c.proxy_server_.c_str(), static_cast<int>(c.proxy_port_));
  }
  {
    // The handle goes into the live copy first and then into the shared slot under the lock, so a
    // Cancel from the caller's thread can close it.
    win::HINTERNET h = api.InternetOpenA(c.user_agent_.c_str(), access,
                                         proxy.empty() ? nullptr : proxy.c_str(), nullptr, 0);
    live_internet_ = h;
    std::lock_guard<std::mutex> guard(handles_lock_);
    internet_ = h;
  }
  // A failed open, or a cancel seen right after it, ends the run with the thread's last error
  // code.
  if (live_internet_ == nullptr || cancelled_)
    return SetWinInetError(static_cast<int>(win::GetLastError()));
  // Registers StatusCallback on the session; handles opened with this request as context report
  // through it.
  api.InternetSetStatusCallback(live_internet_, &StatusCallback);
  {
    win::HINTERNET h = api.InternetConnectA(live_internet_, c.host_.c_str(),
                                            static_cast<win::INTERNET_PORT>(c.port_),
                                            c.user_.empty() ? nullptr : c.user_.c_str(),
                                            c.password_.empty() ? nullptr : c.password_.c_str(),
                                            win::INTERNET_SERVICE_HTTP, 0, context);
    live_connection_ = h;
    std::lock_guard<std::mutex> guard(handles_lock_);
    connection_ = h;
  }
  if (live_connection_ == nullptr || cancelled_)
    return SetWinInetError(static_cast<int>(win::GetLastError()));

  const uint32_t ssl = static_cast<uint32_t>(c.ssl_security_flags_);
  // Secure flags are added only for https, on top of the cookie flags decided above.
  if (https) flags |= kSecureFlags;
  // The Accept list is the single accept_ value followed by the null terminator HttpOpenRequestA
  // expects; an empty accept_ passes no list at all.
  const char* accept[2] = {c.accept_.c_str(), nullptr};
  const char* version = c.http_version_.empty() ? nullptr : c.http_version_.c_str();
  ByteString path;
  path.Assign(c.path_);
  // An empty path requests the root "/".
  if (path.empty()) path.SetText("/");
  {
    win::HINTERNET h = api.HttpOpenRequestA(live_connection_, verb, path.c_str(), version,
                                            c.referer_.empty() ? nullptr : c.referer_.c_str(),
                                            c.accept_.empty() ? nullptr : accept, flags, context);
    // When WinInet refuses the flags as an invalid parameter, the open is tried once more with no
    // flags, which also drops the cookie and secure flags.
    if (h == nullptr && win::GetLastError() == win::ERROR_INVALID_PARAMETER && flags != 0) {
      h = api.HttpOpenRequestA(live_connection_, verb, path.c_str(), version,
                               c.referer_.empty() ? nullptr : c.referer_.c_str(),
                               c.accept_.empty() ? nullptr : accept, 0, context);
    }
    live_request_ = h;
    std::lock_guard<std::mutex> guard(handles_lock_);
    request_ = h;
  }
  if (live_request_ == nullptr || cancelled_)
    return SetWinInetError(static_cast<int>(win::GetLastError()));

  // Read-modify-write of the request's security flags, so each added flag keeps the ones already
  // set.
  auto add_security = [&](uint32_t flag) {
    win::DWORD current = 0;
    win::DWORD length = sizeof current;
    api.InternetQueryOptionA(live_request_, win::INTERNET_OPTION_SECURITY_FLAGS, &current, &length);
    current |= flag;
    api.InternetSetOptionA(live_request_, win::INTERNET_OPTION_SECURITY_FLAGS, &current,
                           sizeof current);
  };
  auto ignore_client_cert = [&] {
    win::DWORD one = 1;
    api.InternetSetOptionA(live_request_, win::INTERNET_OPTION_IGNORE_CLIENT_CERT, &one,
                           sizeof one);
  };
  // Security options are applied only for https; on http the client's SSL flags have no effect.
  if (https) {
    for (const SecurityFlagMap& m : kSecurityFlags) {
      if ((ssl & m.ssl_bits) != 0) add_security(m.wininet_flag);
    }
    if ((ssl & kSslIgnoreClientCert) != 0) ignore_client_cert();
  }

  // Request headers: each field alone, then the caller's block.
  struct Field {
    const char* name;
    const ByteString* value;
  };
  // The caller's Authorization (a signed request's) is sent too: without it the service refuses
  // every signed request made through this path.
  const Field fields[] = {{"Content-Type", &c.content_type_},
                          {"From", &c.from_},
                          {"If-Modified-Since", &c.if_modified_since_},
                          {"Pragma", &c.pragma_},
                          {"Authorization", &c.authorization_}};
  for (const Field& f : fields) {
    if (f.value->empty()) continue;
    ByteString line;
    line.Format("%s: %s\r\n", f.name, f.value->c_str());
    api.HttpAddRequestHeadersA(live_request_, line.c_str(), static_cast<win::DWORD>(line.length()),
                               0);
  }
  // The caller's block is added last with ADD|REPLACE, so a line in it replaces a field of the
  // same name added above.
  if (!c.other_headers_.empty()) {
    api.HttpAddRequestHeadersA(live_request_, c.other_headers_.c_str(),
                               static_cast<win::DWORD>(c.other_headers_.length()),
                               win::HTTP_ADDREQ_FLAG_ADD | win::HTTP_ADDREQ_FLAG_REPLACE);
  }

  // The whole body is built in memory: the posted bytes first, then any upload stream or attached
  // file appended to them.
  ByteString body;
  if (body.Append(c.post_bytes(), c.post_length()) != kOk)
    return Fail(kErrOutOfMemory, "Out of memory.");
  if (const int rc = ReadBodySource(body); rc != kOk) return rc;

  // Proxy credentials: "*user:password" in ProxyServer, then ProxyUser and ProxyPassword.
  auto set_text_option = [&](win::DWORD option, const char* text, size_t n) {
    // The option text is copied with a terminating NUL, because the source may be the middle of
    // ProxyServer.
    std::vector<char> copy(text, text + n);
    copy.push_back('\0');
    api.InternetSetOptionA(live_request_, option, copy.data(), static_cast<win::DWORD>(n));
  };
  // "*u:p" in ProxyServer gives user "u" and password "p", split at the first colon; ProxyUser and
  // ProxyPassword are applied afterwards and override them.
  const char* ps = c.proxy_server_.c_str();
  if (ps[0] == '*' && std::strchr(ps, ':') != nullptr) {
    const char* colon = std::strchr(ps, ':');
    set_text_option(win::INTERNET_OPTION_PROXY_USERNAME, ps + 1,
                    static_cast<size_t>(colon - ps - 1));
    set_text_option(win::INTERNET_OPTION_PROXY_PASSWORD, colon + 1, std::strlen(colon + 1));
  }
  if (!c.proxy_user_.empty()) {
    set_text_option(win::INTERNET_OPTION_PROXY_USERNAME, c.proxy_user_.c_str(),
                    c.proxy_user_.length());
  }
  if (!c.proxy_password_.empty()) {
    set_text_option(win::INTERNET_OPTION_PROXY_PASSWORD, c.proxy_password_.c_str(),
                    c.proxy_password_.length());
  }

  // The whole body goes in one HttpSendRequestA call, and an empty body passes no data pointer.
  win::BOOL sent =
      api.HttpSendRequestA(live_request_, nullptr, 0, body.empty() ? nullptr : body.data(),
                           static_cast<win::DWORD>(body.length()));
  if (!sent && !cancelled_) {
    const win::DWORD error = win::GetLastError();
    bool again = false;
    // At most one retry, and only for the two failures the client's SSL flags allow to be waived.
    if (error == kErrClientCertNeeded && (ssl & kSslIgnoreClientCert) != 0) {
      ignore_client_cert();
      again = true;
    } else if (error == win::ERROR_INTERNET_INVALID_CA && (ssl & kSslIgnoreUnknownCa) != 0) {
      add_security(win::SECURITY_FLAG_IGNORE_UNKNOWN_CA);
      again = true;
    }
    if (again) {
      sent = api.HttpSendRequestA(live_request_, nullptr, 0, body.empty() ? nullptr : body.data(),
                                  static_cast<win::DWORD>(body.length()));
    }
  }
  // The body copy is freed before the response is read.
  body.Reset();
  if (!sent || cancelled_) return SetWinInetError(static_cast<int>(win::GetLastError()));

  // Events reach the owner in this order: Connected, the request's StartTransfer, one Header event
  // per field, the request's EndTransfer, then the response's transfer events.
  Send(kWinInetConnected, 0, reinterpret_cast<intptr_t>(kTextOk));
  Send(kWinInetStartTransfer, kDirectionRequest);
  int rc = ReadHeaders();
  Send(kWinInetEndTransfer, kDirectionRequest);
  if (rc != kOk) return rc;
  if (c.status_line_.empty()) {
    // A response without a status line is no answer at all.
    return SetWinInetError(static_cast<int>(win::ERROR_HTTP_INVALID_SERVER_RESPONSE));
  }
  rc = ReadBody();
  if (rc != kOk) return rc;
  // A non-2xx status fails the run with the status line as its text, after the body has been read;
  // OnBlock keeps that failure page out of the local file.
  if (!success_) {
    Fail(kErrHttpProtocol, c.status_line_.c_str());
    return kErrHttpProtocol;
  }
  return kOk;
}

int WinInetRequest::ReadBodySource(ByteString& body) {
  HttpClient& c = client_;
  char block[16384];
  // An upload stream takes precedence over an attached file and is read in 16 KB blocks until Read
  // returns 0 or less.
  if (c.upload_stream_ != nullptr) {
    for (;;) {
      const int got = c.upload_stream_->Read(block, sizeof block);
      if (got <= 0) break;
      if (body.Append(block, got) != kOk) return Fail(kErrOutOfMemory, "Out of memory.");
    }
    return kOk;
  }
  // With no attached file, the body stays as the posted bytes.
  if (!c.HasAttachedFile()) return kOk;
  FileHandle file;
  if (file.OpenRead(c.attached_file_, 0) != kOk) return Fail(kErrHttpFile, kTextAttached);
  for (;;) {
    size_t got = 0;
    if (file.ReadSome(block, sizeof block, &got) != kOk) return Fail(kErrHttpFile, kTextAttached);
    if (got == 0) break;
    if (body.Append(block, static_cast<int>(got)) != kOk)
      return Fail(kErrOutOfMemory, "Out of memory.");
  }
  return kOk;
}

int WinInetRequest::ReadHeaders() {
  HttpClient& c = client_;
  const WinInetApi& api = WinInet();
  std::vector<char> buffer(kFirstHeaderBuffer);
  // One byte of the buffer is held back from the length given to WinInet.
  win::DWORD length = static_cast<win::DWORD>(buffer.size() - 1);
  win::BOOL ok = api.HttpQueryInfoA(live_request_, win::HTTP_QUERY_RAW_HEADERS, buffer.data(),
                                    &length, nullptr);
  // A second try is made only for a buffer that was too small, and not after a cancel; the length
  // WinInet reported sizes the new buffer.
  if (!ok && win::GetLastError() == win::ERROR_INSUFFICIENT_BUFFER && !cancelled_) {
    // A long head is read whole, never cut at the first buffer's size.
    buffer.resize(static_cast<size_t>(length) + 1);
    length = static_cast<win::DWORD>(buffer.size() - 1);
    ok = api.HttpQueryInfoA(live_request_, win::HTTP_QUERY_RAW_HEADERS, buffer.data(), &length,
                            nullptr);
  }
  if (!ok) {
    const win::DWORD error = win::GetLastError();
    // A response without headers is parsed as empty rather than failed, which then leaves
    // status_line_ empty for Request to reject.
    if (error != win::ERROR_HTTP_HEADER_NOT_FOUND) return SetWinInetError(static_cast<int>(error));
    length = 0;
  }
  // The raw headers are NUL-separated lines: the first is the status line, the rest are "Name:
  // value" fields, and empty lines are skipped.
  const char* p = buffer.data();
  const char* end = p + length;
  bool first = true;
  while (p < end) {
    const char* line_end =
        static_cast<const char*>(std::memchr(p, '\0', static_cast<size_t>(end - p)));
    if (line_end == nullptr) line_end = end;
    const int n = static_cast<int>(line_end - p);
    if (first) {
      first = false;
      c.status_line_.Set(p, n);
    } else if (n > 0) {
      c.transferred_headers_.Append(p, n);
      c.transferred_headers_.Append("\r\n", 2);
      ByteString name;
      // The name is the text before the first colon, and the value is the text after it with
      // leading blanks and tabs removed; a line with no colon becomes a name with an empty value.
      const char* colon = static_cast<const char*>(std::memchr(p, ':', static_cast<size_t>(n)));
      const char* value_start = line_end;
      if (colon != nullptr) {
        name.Set(p, static_cast<int>(colon - p));
        value_start = colon + 1;
        while (value_start < line_end && (*value_start == ' ' || *value_start == '\t'))
          ++value_start;
      } else {
        name.Set(p, n);
      }
      ByteString value;
      value.Set(value_start, static_cast<int>(line_end - value_start));
      c.parsed_headers_.Add(name.c_str(), value.c_str());
      // The Header event gets pointers to these locals, which stay valid because Send blocks until
      // the handler returns.
      Send(kWinInetHeader, reinterpret_cast<intptr_t>(name.c_str()),
           reinterpret_cast<intptr_t>(value.c_str()));
      if (EqualsNoCase(name.c_str(), "Content-Type")) {
        c.response_content_type_.Assign(value);
      } else if (EqualsNoCase(name.c_str(), "Content-Length")) {
        int64_t v = 0;
        const char* d = value.c_str();
        // Only a value starting with a digit counts, and parsing stops at the first non-digit: for
        // example, "123abc" gives 123. A value too large for int64 leaves content_length_
        // unchanged.
        bool valid = *d >= '0' && *d <= '9';
        for (; *d >= '0' && *d <= '9'; ++d) {
          if (v > (INT64_MAX - 9) / 10) {
            valid = false;
            break;
          }
          v = v * 10 + (*d - '0');
        }
        if (valid) c.content_length_ = v;
      }
    }
    // Steps past the NUL; on the last line line_end equals end, so p passes end and the loop
    // stops.
    p = line_end + 1;
  }
  // The status line: protocol, code and reason.
  const char* s = c.status_line_.c_str();
  // For example, "HTTP/1.1 404 Not Found" gives protocol "HTTP/1.1", code 404 and reason "Not
  // Found".
  const char* blank = std::strchr(s, ' ');
  c.protocol_.Set(s, blank != nullptr ? static_cast<int>(blank - s) : c.status_line_.length());
  int code = 0;
  const char* r = blank != nullptr ? blank + 1 : "";
  // Success means the code starts with '2'; a line with no blank gives code 0 and no success.
  success_ = r[0] == '2';
  // At most three digits are read.
  for (int i = 0; i < 3 && r[0] >= '0' && r[0] <= '9'; ++i, ++r) code = code * 10 + (r[0] - '0');
  while (*r == ' ') ++r;
  c.status_code_ = code;
  c.reason_.SetText(r);
  return kOk;
}

int WinInetRequest::OpenLocalFile() {
  HttpClient& c = client_;
  const uint32_t attributes = static_cast<uint32_t>(c.create_local_file_attributes_);
  int rc;
  // Append mode wins over a new-file request; otherwise the file is either created new-only or
  // created or replaced with the configured attributes.
  if (c.append_) {
    rc = c.OpenLocalFileForAppend();
  } else if (c.local_file_new_) {
    // A file that appeared since the request began is another writer's: it is not replaced.
    rc = c.local_handle_.CreateNew(c.local_file_, attributes);
  } else {
    rc = c.local_handle_.CreateWithAttributes(c.local_file_, attributes);
  }
  if (rc != kOk) return Fail(kErrHttpFile, kTextOpenLocal);
  c.NoteLocalFileIdentity();
  return kOk;
}

int WinInetRequest::OnBlock(const char* bytes, int n) {
  HttpClient& c = client_;
  // Both counters grow by every block, whatever its destination.
  c.bytes_transferred_ += static_cast<uint64_t>(n);
  c.decoded_bytes_ += static_cast<uint64_t>(n);
  // A failure's page goes to TransferredData only: it must not replace the caller's file.
  if (success_ && c.local_file_.Length() > 0) {
    // The local file is opened lazily, on the first block of a successful response.
    if (!c.local_handle_.IsOpen()) {
      if (const int rc = OpenLocalFile(); rc != kOk) return rc;
    }
    if (c.local_handle_.Write(bytes, static_cast<size_t>(n)) != kOk) {
      return Fail(kErrHttpFile, kTextWriteLocal);
    }
  } else if (success_ && c.download_stream_ != nullptr) {
    c.download_stream_->WriteText(bytes, n);
    if (c.download_stream_->error() != 0) return Fail(kErrHttpFile, kTextWriteLocal);
  } else {
    // A bound passed fails the transfer at once: reading on to the end would only end in a
    // time-out or a parse error that hides the cause.
    if (ByteString text; const int bound = c.MemoryBodyBoundText(c.transferred_data_.length(), n, &text)) {
      return Fail(bound, text.c_str());
    }
    // A success's memory limit is MaxTransferredData, narrowed to MaxDocumentBody when that is set
    // and is smaller or is the only limit; a failure's page is held to kMaxErrorBodyBytes.
    int64_t limit = success_ ? c.max_transferred_data_ : kMaxErrorBodyBytes;
    if (success_ && c.max_document_body_ > 0 && (limit <= 0 || c.max_document_body_ < limit)) {
      limit = c.max_document_body_;
    }
    int keep = n;
    // Bytes past the limit are dropped without failing the transfer: for example, a limit of 5000
    // with 4500 kept and a 2000-byte block keeps 500. A limit of 0 or less keeps everything.
    if (limit > 0) {
      const int64_t room = limit - c.transferred_data_.length();
      keep = room <= 0 ? 0 : static_cast<int>(room < n ? room : n);
    }
    // A failed append only fires an Error event, and the transfer goes on.
    if (keep > 0 && c.transferred_data_.Append(bytes, keep) != kOk) {
      Send(kWinInetError, kErrOutOfMemory, reinterpret_cast<intptr_t>(kTextAppend));
    }
  }
  bytes_so_far_ += n;
  int percent = -1;
  // Percent is computed only for a known length and is capped at 100: for example, 1500 of 2000
  // gives 75, and -1 means unknown.
  if (c.content_length_ > 0) {
    const int64_t p = bytes_so_far_ * 100 / c.content_length_;
    percent = static_cast<int>(p > 100 ? 100 : p);
  }
  // so_far is a local, so the event gets a stable int64 address while Send blocks.
  int64_t so_far = bytes_so_far_;
  Send(kWinInetTransfer, kDirectionResponse, reinterpret_cast<intptr_t>(&so_far), percent,
       reinterpret_cast<intptr_t>(bytes), n);
  return kOk;
}

int WinInetRequest::ReadBody() {
  HttpClient& c = client_;
  const WinInetApi& api = WinInet();
  Send(kWinInetStartTransfer, kDirectionResponse);
  // known is false for an absent or zero Content-Length, and the read then runs until WinInet
  // returns no bytes.
  const bool known = c.content_length_ > 0;
  int64_t remaining = c.content_length_;
  char block[kBlockBytes];
  int rc = kOk;
  for (;;) {
    // A cancel is checked before each block, so the loop stops between reads.
    if (cancelled_) {
      rc = SetWinInetError(static_cast<int>(win::ERROR_INTERNET_OPERATION_CANCELLED));
      break;
    }
    win::DWORD want = kBlockBytes;
    // With ReadContentLength on and a known length, reading stops at that length even if the
    // server sends more: for example, 4500 bytes are read as 2000, 2000 and 500.
    if (c.read_content_length_ && known) {
      if (remaining <= 0) break;
      if (remaining < kBlockBytes) want = static_cast<win::DWORD>(remaining);
    }
    win::DWORD got = 0;
    if (!api.InternetReadFile(live_request_, block, want, &got)) {
      rc = SetWinInetError(static_cast<int>(win::GetLastError()));
      break;
    }
    // A successful read of zero bytes means the response has ended.
    if (got == 0) break;
    if (c.read_content_length_) remaining -= got;
    rc = OnBlock(block, static_cast<int>(got));
    if (rc != kOk) break;
  }
  // An empty answer still makes the file what the server sent: empty, neither missing nor stale.
  if (rc == kOk && success_ && c.local_file_.Length() > 0 && !c.local_handle_.IsOpen() &&
      c.status_code_ != 204 && !EqualsNoCase(c.verb_.c_str(), "HEAD")) {
    rc = OpenLocalFile();
  }
  // The local file is closed on every path, success or not, before the result is returned.
  c.CloseLocalFile();
  // A failure skips the end events, so Disconnected fires only after a complete read.
  if (rc != kOk) return rc;
  Send(kWinInetEndTransfer, kDirectionResponse);
  Send(kWinInetDisconnected, 0, reinterpret_cast<intptr_t>(kTextOk));
  return kOk;
}

}  // namespace tw
