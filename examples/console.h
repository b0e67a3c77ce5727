// Where the sample host's output goes: lines to standard output, the progress bar and error lines
// to standard error.
#pragma once

#include <cstdint>
#include <string>

#include "examples/failure_explainer.h"

namespace cobalin_host {

// Lines go to standard output. The progress bar, like the progress of most command-line tools,
// goes to standard error when that is a terminal, so standard output stays parseable; lines
// printed while it is shown appear above it.
class Console {
 public:
  explicit Console(bool bar_allowed, char line_end = '\n')
      : bar_allowed_(bar_allowed), line_end_(line_end) {}

  bool bar_allowed() const { return bar_allowed_; }

  void Line(const std::string& text);
  void Bar(int direction, int64_t done, int64_t total, int percent);
  void CloseBar();
  // "error 0xHRESULT description (at where)", one line.
  void Error(const Failure& f, const std::string& where);
  // The errno of the first write to standard output that failed, or 0.
  int output_error() const { return output_error_; }

 private:
  void DrawBar();

  bool bar_allowed_;
  char line_end_;  // NUL for --values0, so that a value may hold line breaks
  bool bar_open_ = false;
  int direction_ = 0;
  int64_t done_ = 0;
  int64_t total_ = 0;
  int percent_ = 0;
  int output_error_ = 0;
};

}  // namespace cobalin_host
