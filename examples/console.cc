#include "examples/console.h"

#include <cerrno>
#include <cstdio>

#include "examples/value_text.h"

namespace cobalin_host {

namespace {

constexpr int kBarWidth = 40;

}  // namespace

void Console::Line(const std::string& text) {
  if (bar_open_) {
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
  }
  errno = 0;
  // A value may hold NUL bytes: all of it is written.
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc(line_end_, stdout);
  if ((std::fflush(stdout) != 0 || std::ferror(stdout) != 0) && output_error_ == 0) {
    output_error_ = errno;
  }
  if (bar_open_) DrawBar();
}

void Console::Bar(int direction, int64_t done, int64_t total, int percent) {
  direction_ = direction;
  done_ = done;
  total_ = total;
  percent_ = percent < 0 ? 0 : percent > 100 ? 100 : percent;
  bar_open_ = true;
  DrawBar();
  if (percent_ >= 100) CloseBar();
}

void Console::CloseBar() {
  if (!bar_open_) return;
  std::fputc('\n', stderr);
  std::fflush(stderr);
  bar_open_ = false;
}

void Console::Error(const Failure& f, const std::string& where) {
  CloseBar();
  std::fflush(stdout);
  // One line, so that a script can take it apart: line breaks of the text become blanks, other
  // control characters escapes, and a step that holds either is quoted as an event's text is.
  std::string text;
  for (char c : f.description) {
    if (c == '\r' || c == '\n') {
      if (!text.empty() && text.back() != ' ') text += ' ';
    } else if (static_cast<unsigned char>(c) < ' ' || c == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(c));
      text += buf;
    } else {
      text += c;
    }
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  const std::string line = "error " + HexHresult(f.hr) + " " + text +
                           (where.empty() ? "" : " (at " + QuoteForLine(where) + ")") + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void Console::DrawBar() {
  const int filled = percent_ * kBarWidth / 100;
  std::string bar(static_cast<size_t>(filled), '#');
  bar.append(static_cast<size_t>(kBarWidth - filled), '-');
  char amounts[64];
  const double mib = 1024.0 * 1024.0;
  if (total_ > 0) {
    std::snprintf(amounts, sizeof amounts, "%.1f/%.1f MiB", static_cast<double>(done_) / mib,
                  static_cast<double>(total_) / mib);
  } else {
    std::snprintf(amounts, sizeof amounts, "%.1f MiB", static_cast<double>(done_) / mib);
  }
  std::fprintf(stderr, "\r%-8s [%s] %3d%%  %s\033[K", direction_ == 0 ? "upload" : "download",
               bar.c_str(), percent_, amounts);
  std::fflush(stderr);
}

}  // namespace cobalin_host
