// Opens a file for writing, sharing nothing, as the user uid in a process of its own (which
// chooses its share-mode folder afresh), prints the last error (0 when it opened) and holds it.
#include <grp.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "platform/file.h"

int main(int argc, char** argv) {
  const auto id = static_cast<uid_t>(argc == 3 ? std::atol(argv[1]) : 0);
  if (id == 0 || setgroups(0, nullptr) != 0 || setgid(id) != 0 || setuid(id) != 0) return 2;
  win::HANDLE file = win::CreateFileA(argv[2], win::GENERIC_WRITE, 0, nullptr, win::OPEN_EXISTING,
                                      win::FILE_ATTRIBUTE_NORMAL, nullptr);
  std::printf("%u\n", file == win::INVALID_HANDLE_VALUE ? win::GetLastError() : 0u);
  std::fflush(stdout);
  if (file != win::INVALID_HANDLE_VALUE) pause();
  return 0;
}
