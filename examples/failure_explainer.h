// Why a step failed, in one line: the control's code and text, and what they leave out, found
// from the control's settings, what its events told during the step and the system's state.
#pragma once

#include <string>
#include <vector>

#include "examples/command_line.h"
#include "platform/automation.h"
#include "platform/com_types.h"

namespace cobalin_host {

constexpr char kTextNoDescription[] = "No description available.";
// The start of the control's text, and of its Error event, for a failed write to the file a
// download writes.
constexpr char kTextWriteLocalFile[] = "Error writing to LocalFile";

struct Failure {
  win::HRESULT hr = win::S_OK;
  std::string description;
};

// The description of a failed call: the EXCEPINFO when the member raised one, else the thread's
// error information, else what the dispatch layer's own codes mean.
Failure DescribeFailure(win::HRESULT hr, win::EXCEPINFO* excep, win::UINT arg_err);

// What the control's events told during the current step.
struct StepNotes {
  // The URL of the step's last request, as the control's log named it ("" when it did not).
  std::string last_url;
  // Whether the log told how the step's last request went out, and the proxy it named then.
  bool sent = false;
  std::string proxy;
  // The subject and status of the server certificate the control refused in this step, as
  // "\"subject\" was refused: status"; "" when none was.
  std::string refused_certificate;
  // Why a write to the download's file failed, as the file system told when it did
  // ("name: reason"); "" when it did not tell.
  std::string write_problem;
};

// Why `path` cannot be opened for reading or writing, as the system words it ("name: reason"),
// or "" when nothing here tells. A file yet to be made needs a folder it can be made in.
std::string FileProblem(const std::string& path, bool write);

// The control as the explanation reads it.
class ControlReader {
 public:
  // The value of a property or method as text, "" when it fails.
  virtual std::string Text(StepKind kind, const std::string& name,
                           std::vector<std::string> args = {}) = 0;
  virtual bool HasMember(const std::string& name) = 0;

 protected:
  ~ControlReader() = default;
};

class FailureExplainer {
 public:
  explicit FailureExplainer(ControlReader* control) : control_(control) {}

  // What to add to the failure's text; notes is null when the control's events are not heard.
  std::string Explain(const Step& step, const Failure& f, const StepNotes* notes);
  // For StepNotes::write_problem, when a write to the download's file has just failed: a failed
  // download removes what it wrote, and with it the evidence of a full disk.
  std::string WriteProblem();

 private:
  ControlReader* control_;
};

}  // namespace cobalin_host
