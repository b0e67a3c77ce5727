// The new content of an existing file, written under a temporary name and put in place of the
// file only once it is complete, so that a failure leaves the old bytes where they were.
#pragma once

#include "foundation/byte_string.h"
#include "foundation/file_path.h"
#include "platform/handle.h"

namespace tw {

class FileReplacement {
 public:
  FileReplacement() = default;
  FileReplacement(const FileReplacement&) = delete;
  FileReplacement& operator=(const FileReplacement&) = delete;
  ~FileReplacement() { Discard(); }

  // Makes a new empty temporary file "<file name>.<random letters>.download.TMP", for its owner
  // alone, beside target, or, when that folder takes no new file, "<hash of the path>.<file
  // name>.<random letters>.download.TMP" in the temporary folder; the file name is cut where the
  // whole would be longer than a name may be. It is created only where no file has that name,
  // so no file but its own is ever removed. Until Commit or Discard the file is held and its name
  // registered for removal when the process is interrupted. 0, or kFileOpenWriteFailed with
  // *error naming the folder, the file and the cause.
  int Begin(const FilePath& target, ByteString* error);
  const FilePath& temp() const { return temp_; }
  bool active() const { return temp_.Length() > 0; }
  // Puts the temporary file's content in place of the target, which keeps its links,
  // permissions, extended attributes and owner (win::ReplaceFileW). 0, or kFileWriteFailed with
  // *error saying why; the temporary file is then kept with the new content, and *error names it.
  int Commit(ByteString* error);
  // Removes the temporary file.
  void Discard();

 private:
  // Lets go of the temporary file without removing it.
  void Forget();

  FilePath target_;
  FilePath temp_;
  int slot_ = -1;
  win::HANDLE held_ = nullptr;  // the temporary file, locked while this transfer runs
};

// Removes the temporary files of the replacements in progress. Only unlinks: a host may call it
// from its handler of an interrupting signal.
void RemoveReplacementTempFiles();

}  // namespace tw
