// As user argv[1], in a process of its own, opens argv[2] for writing sharing nothing, prints the
// last error (0 when it opened) and the share-mode note, if any, and holds the file.
#include <grp.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include "platform/file.h"
int main(int argc, char** argv) {
  const auto id = static_cast<uid_t>(argc == 3 ? std::atol(argv[1]) : 0);
  if (id == 0 || setgroups(0, nullptr) != 0 || setgid(id) != 0 || setuid(id) != 0) return 2;
  const bool held = win::CreateFileA(argv[2], win::GENERIC_WRITE, 0, nullptr, win::OPEN_EXISTING, 0, nullptr) != win::INVALID_HANDLE_VALUE;
  const unsigned error = held ? 0u : win::GetLastError();
  const char* note = win::ShareModeNote();  // why the marks do not hold between processes
  std::printf("%u%s%s\n", error, note != nullptr ? " " : "", note != nullptr ? note : "");
  return std::fflush(stdout) == 0 && held ? pause() : 0;
}
