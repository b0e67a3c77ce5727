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
};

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

 private:
  ControlReader* control_;
};

}  // namespace cobalin_host
