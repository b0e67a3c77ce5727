// cobalin_host: a small Automation host for the Cobalin control.
//
// It creates the control by its ProgID through the COM client of the platform layer (registering
// the server library first when the class is not registered), connects an event sink to the
// control's event interface, and runs the steps of its command line through IDispatch by name:
// property puts and gets, indexed ones too, and method calls. See kUsage for the step syntax.
// By default it prints only what the steps ask for, errors and a progress bar; --list prints the
// members that the control's type information describes.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "examples/command_line.h"
#include "examples/console.h"
#include "examples/failure_explainer.h"
#include "examples/host.h"
#include "examples/stop_signals.h"
#include "platform/com_client.h"

namespace {

using cobalin_host::kExitFailure;
using cobalin_host::kExitUsage;

// Printed to standard output for --help, and to standard error when neither a step nor --list is
// given.
constexpr char kUsage[] =
    R"usage(Usage: cobalin_host [options] STEP...
       cobalin_host --list

Creates the control "Tarnwick.Cobalin" (registering its server library first when the class is
not registered), connects to its events and runs each STEP in order through IDispatch by name.

Steps (one command-line argument each):
  Name=value            put a property (value passed as text; the control converts it)
  Name(i)=value         put an indexed property
  Name?                 get a property and print "Name = value"
  Name(i)?              get an indexed property and print "Name(i) = value"
  Method(a,b,...)       call a method with text arguments ("Method()" for none) and print
                        "Method = result" when it returns a value that is not empty

  Inside parentheses arguments are separated by commas and trimmed of blanks. An argument in
  double quotes is taken as written ("a, b"); inside quotes \" and \\ stand for " and \.
  Outside quotes a backslash takes the next character as it is (\, \) \" \\).
  A value or argument written @env:VAR is the value of the environment variable VAR, so that a
  secret such as AccessKey need not appear on the command line; one written @@env:... is the
  text @env:... itself. Quote each step for the shell, which gives ?, ( and ) meanings of its
  own.

Values printed: text as it is, numbers in decimal (64-bit values too, with their sign), booleans
as True or False, byte arrays as "<n bytes> hex..." (the first 32 bytes).

By default the host prints only what the steps ask for, errors, and a progress bar on
standard error when that is a terminal. Events chosen with --events print one line each:
"event Name Param=value ..." (texts quoted when they hold blanks); Progress and Transfer lines
print only when their percentage changes, and Progress draws the bar instead while it is shown.

A failing step prints "error 0xHRESULT description (at STEP)" as one line on standard error
(STEP: a method call as written, with its arguments; a property's name and index, never a put's
value; quoted with C escapes when it holds a control character or bytes that are no UTF-8) and
the host exits with status 1 at once, or, with --keep-going, runs the remaining steps first; a
malformed command line exits with status 2, and so does a step whose text is not UTF-8, which
with --keep-going fails alone. With --keep-going a failed put, Config(Name=value) or Add...
step stops every method after it but Config ("Not run: the step that sets NAME failed") until
NAME is set again (a failed Add... step for the rest of the run). A connection, name-resolution, time-out or TLS handshake
failure also names the place the request went to, an error of the service the URL it answered;
a failure of the proxy or firewall names that one. A refused server certificate adds the reason
of its SSLServerAuthentication event, a local file that cannot be opened what the system says
of it (or that another process holds it), a failed write to it a full disk, and a failed
encrypted download the DownloadTempFile it keeps. Ctrl-C (SIGINT), SIGTERM, SIGHUP, SIGPIPE or
SIGALRM interrupts the running method at once, even while it waits for a server that does not
answer, runs no further step and exits with status 128 + the signal's number (130 for Ctrl-C); a
second one ends the host at once. Output that cannot be written to standard output (a closed
pipe, a full disk) ends the host with status 1 and a line on standard error saying why.

Options:
  --list            print the control's methods with their arguments, its properties with
                    their types and its events with their parameters, from its type
                    information, then its Config settings and what its numbered values
                    mean, from the server library's tables, and run no step
  --server PATH     register this server library before creating the control (by default
                    libtarnwick_cobalin.so beside this program, registered only when needed)
  --events LIST     print these events (comma-separated names), "all" or "none" (default)
  --no-bar          draw no progress bar
  --keep-going      run every step even after one fails (each failure prints its error line;
                    the exit status is 1 when any step failed)
  --values          print values alone, without "Name = " (the registration line goes to
                    standard error), so that a result can be used as it is
  --values0         the same, each value (and event line) ended by a NUL byte instead of a
                    line break, for values that may hold line breaks (blob names); a value
                    that holds a NUL byte fails its step instead of being printed
  --time[=LIST]     after each method call (or those named in LIST, comma-separated) print
                    "time Method SECONDS"
  --help            show this text

The registry is the file named by TW_REGISTRY_FILE (default ~/.config/tarnwick/registry.txt).
)usage";

// Output that did not reach standard output is a failure, as it is for cat or cp. err: the
// errno of the first failed write, when known.
int FinishOutput(int status, int err) {
  // Cleared so that an errno left by some earlier call is not reported as the cause of a write
  // failure.
  errno = 0;
  // ferror also catches an earlier write that failed even when this last flush succeeds. When all
  // output got out, the status passes through unchanged.
  if (std::fflush(stdout) == 0 && std::ferror(stdout) == 0) return status;
  // The caller's errno from the first failed write is preferred; only without it is the errno of
  // this flush used. When that is 0 too, no reason is printed.
  if (err == 0) err = errno;
  std::fprintf(stderr, "cobalin_host: cannot write to standard output%s%s\n", err != 0 ? ": " : "",
               err != 0 ? std::strerror(err) : "");
  // A status that is already nonzero, such as 130 after Ctrl-C, is kept; a run that would
  // otherwise succeed becomes kExitFailure.
  return status != 0 ? status : kExitFailure;
}

}  // namespace

// The order matters: parse the command line, check the mode, watch signals, open the console,
// initialize COM, run the host in its own scope, then finish the output and its status.
int main(int argc, char** argv) {
  cobalin_host::Options options;
  bool help = false;
  std::string why;
  // A malformed command line exits before any signal handling or COM work starts.
  if (!cobalin_host::ParseCommandLine(argc, argv, &options, &help, &why)) {
    std::fprintf(stderr, "cobalin_host: %s\n(cobalin_host --help shows the steps and options)\n",
                 why.c_str());
    return kExitUsage;
  }
  // --help wins over every other parsed option and step.
  if (help) {
    errno = 0;
    std::fputs(kUsage, stdout);
    // errno was cleared above, so only a flush or stream error of the usage text passes an errno
    // to FinishOutput.
    return FinishOutput(0, std::fflush(stdout) != 0 || std::ferror(stdout) != 0 ? errno : 0);
  }
  // --list and steps cannot be combined, and with neither there is nothing to run; both cases exit
  // with kExitUsage.
  if (options.list && !options.steps.empty()) {
    std::fputs("cobalin_host: --list runs no step\n", stderr);
    return kExitUsage;
  }
  if (options.steps.empty() && !options.list) {
    std::fputs(kUsage, stderr);
    return kExitUsage;
  }

  // Set up before any COM work or step; whatever signal it records is read back from g_stop_signal
  // after Run.
  cobalin_host::WatchStopSignals();
  // The bar is allowed only without --no-bar and only when standard error is a terminal; --values0
  // ends each line with a NUL byte instead of a line break.
  cobalin_host::Console console(!options.no_bar && isatty(STDERR_FILENO) != 0,
                                options.nul_ends ? '\0' : '\n');
  // COM first: the server library then finds this process's runtime for its error objects.
  const win::HRESULT hr = win::CoInitializeEx(nullptr, win::COINIT_APARTMENTTHREADED);
  if (win::FAILED(hr)) {
    // Reported with no step notes and "CoInitializeEx" as the place. CoUninitialize is not called
    // because initialization failed.
    console.Error(cobalin_host::DescribeFailure(hr, nullptr, 0), "CoInitializeEx");
    return kExitFailure;
  }
  int status = 0;
  {
    // The host lives in this inner scope, so it and any COM objects it holds are destroyed before
    // CoUninitialize below.
    cobalin_host::Host host(options, &console);
    status = host.Run();
  }
  // A recorded signal overrides the status Run returned. For example, SIGINT is 2, which gives
  // 130.
  if (const int sig = cobalin_host::g_stop_signal.load(); sig != 0) status = 128 + sig;
  // Ends a bar line that is still open, so that later output on standard error starts on a fresh
  // line.
  console.CloseBar();
  win::CoUninitialize();
  // output_error holds the errno of the first failed Line write, which FinishOutput reports if the
  // final flush also fails.
  return FinishOutput(status, console.output_error());
}
