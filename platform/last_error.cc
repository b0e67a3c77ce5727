/*
 * Keeps a last error code for each thread and turns errno values into the home platform's error
 * codes. ErrorFromErrno only maps a value; SetLastErrorFromErrno maps it and stores the result,
 * which GetLastError then returns.
 */
#include "platform/last_error.h"

#include <cerrno>

namespace win {
namespace {
// Each thread has its own code, which starts at 0, so a failure in one thread never changes what
// GetLastError returns in another.
thread_local DWORD last_error = 0;

struct ErrnoMap {
  int err;
  DWORD code;
};

// Searched from the top, and the first entry whose errno matches wins. Several errno values map to
// one code, so a code cannot tell which errno produced it.
constexpr ErrnoMap kErrnoMap[] = {
    {ENOENT, ERROR_FILE_NOT_FOUND},   {ENOTDIR, ERROR_PATH_NOT_FOUND},
    {EMFILE, ERROR_TOO_MANY_OPEN_FILES}, {ENFILE, ERROR_TOO_MANY_OPEN_FILES},
    {EACCES, ERROR_ACCESS_DENIED},    {EPERM, ERROR_ACCESS_DENIED},
    {EROFS, ERROR_ACCESS_DENIED},     {EISDIR, ERROR_ACCESS_DENIED},
    {EBADF, ERROR_INVALID_HANDLE},    {ENOMEM, ERROR_NOT_ENOUGH_MEMORY},
    {EIO, ERROR_WRITE_FAULT},         {EEXIST, ERROR_ALREADY_EXISTS},
    {EINVAL, ERROR_INVALID_PARAMETER}, {ENOSPC, ERROR_DISK_FULL},
    {ENAMETOOLONG, ERROR_INVALID_NAME}, {ENOTEMPTY, ERROR_DIR_NOT_EMPTY},
    {ENOSYS, ERROR_NOT_SUPPORTED},    {EOPNOTSUPP, ERROR_NOT_SUPPORTED},
    {ENXIO, ERROR_NOT_SUPPORTED},  // a socket, or a device with no driver, by name
    {ETIMEDOUT, 10060},               {ECONNREFUSED, 10061},
    {ECONNRESET, 10054},              {ENOTCONN, 10057},
    {EAGAIN, 10035},                  {EINPROGRESS, 10035},
    {EALREADY, 10037},                {ENOTSOCK, 10038},
    {EDESTADDRREQ, 10039},            {EMSGSIZE, 10040},
    {EPROTOTYPE, 10041},              {ENOPROTOOPT, 10042},
    {EPROTONOSUPPORT, 10043},         {EAFNOSUPPORT, 10047},
    {EADDRINUSE, 10048},              {EADDRNOTAVAIL, 10049},
    {ENETDOWN, 10050},                {ENETUNREACH, 10051},
    {ENETRESET, 10052},               {ECONNABORTED, 10053},
    {ENOBUFS, 10055},                 {EISCONN, 10056},
    {ESHUTDOWN, 10058},               {EHOSTDOWN, 10064},
    {EHOSTUNREACH, 10065},            {EPIPE, 10058},
};
}  // namespace

DWORD GetLastError() { return last_error; }
void SetLastError(DWORD code) { last_error = code; }

DWORD ErrorFromErrno(int err) {
  // errno 0 gives ERROR_SUCCESS, and any errno without an entry falls through to
  // ERROR_INVALID_PARAMETER, so every input yields some code.
  if (err == 0) return ERROR_SUCCESS;
  for (const auto& m : kErrnoMap) {
    if (m.err == err) return m.code;
  }
  return ERROR_INVALID_PARAMETER;
}

// Returns the stored code so that a caller can set it and test it in one step.
DWORD SetLastErrorFromErrno(int err) {
  last_error = ErrorFromErrno(err);
  return last_error;
}

}  // namespace win
