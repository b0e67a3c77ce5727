// As user argv[1], in a process of its own, opens argv[2] (argv[3]: "r" to read sharing reading
// and writing as an upload does, "h" as a resume holds it; else to write sharing nothing), prints
// the last error (0 when it opened) and why share modes could not be checked, if so, and holds it.
#include <grp.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <string>
#include "platform/file.h"
int main(int argc, char** argv) {
  const auto id = static_cast<uid_t>(argc >= 3 ? std::atol(argv[1]) : 0);
  if (id != geteuid() && (id == 0 || setgroups(0, nullptr) != 0 || setgid(id) != 0 || setuid(id) != 0)) return 2;
  const std::string how = argc > 3 ? argv[3] : "w";
  const win::DWORD access = how == "r" ? win::GENERIC_READ : how == "h" ? win::GENERIC_READ | win::GENERIC_WRITE : win::GENERIC_WRITE;
  const win::DWORD share = how == "r" ? win::FILE_SHARE_READ | win::FILE_SHARE_WRITE : how == "h" ? win::FILE_SHARE_READ : 0;
  const bool held = win::CreateFileA(argv[2], access, share, nullptr, win::OPEN_EXISTING, 0, nullptr) != win::INVALID_HANDLE_VALUE;
  const unsigned error = held ? 0u : win::GetLastError();
  const char* why = win::TakeShareCheckRefusal();
  std::printf("%u%s%s\n", error, why != nullptr ? " " : "", why != nullptr ? why : "");
  return std::fflush(stdout) == 0 && held ? pause() : 0;
}
