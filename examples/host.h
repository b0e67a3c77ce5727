// The sample host proper: creates the control (registering its server library when needed),
// connects the event printer and runs the steps through IDispatch by name.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "examples/command_line.h"
#include "examples/console.h"
#include "examples/event_printer.h"
#include "examples/failure_explainer.h"
#include "examples/member_list.h"
#include "platform/automation.h"
#include "platform/library.h"
#include "platform/ole_control.h"

namespace cobalin_host {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

class Host final : private ControlReader {
 public:
  Host(const Options& options, Console* console) : options_(options), console_(console) {}
  ~Host();

  // The exit status: 0, kExitFailure when a step failed, kExitUsage for an unknown event name.
  int Run();

 private:
  bool Register(const std::string& path);
  bool Create();
  void FindServerHelpers();
  bool FindEventInterface(win::IID* diid);
  void Connect();
  void Disconnect();
  bool CheckEventNames();
  bool Dispid(const std::string& name, win::DISPID* id, Failure* f);
  bool Invoke(const Step& step, win::VARIANT* result, Failure* f);
  bool RunStep(const Step& step);

  std::string Text(StepKind kind, const std::string& name,
                   std::vector<std::string> args = {}) override;
  bool HasMember(const std::string& name) override;

  const Options& options_;
  Console* console_;
  win::HMODULE server_ = nullptr;
  ListConfigAndValuesFn list_config_and_values_ = nullptr;
  win::ComPtr<win::IDispatch> control_;
  win::ComPtr<win::ITypeInfo> class_info_;  // the event interface's type information
  win::ComPtr<win::IConnectionPoint> point_;
  win::ComPtr<EventPrinter> printer_;
  win::DWORD cookie_ = 0;
  std::map<std::string, win::DISPID> dispids_;
};

}  // namespace cobalin_host
