// The sample host's sink for the control's events: prints the chosen ones, feeds the progress bar
// and notes what the step's requests met, for the explanation of a failure.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "examples/console.h"
#include "examples/failure_explainer.h"
#include "platform/automation.h"
#include "platform/com_ref_counted.h"
#include "platform/com_types.h"
#include "platform/ole_control.h"

namespace cobalin_host {

// Prints the control's events; names come from the type information of its event interface.
class EventPrinter final : public win::RefCounted<win::IDispatch> {
 public:
  EventPrinter(const win::IID& diid, win::ComPtr<win::ITypeInfo> events, Console* console)
      : diid_(diid), events_(std::move(events)), console_(console) {}

  // The lower-case names of the events to print, or every event.
  void Filter(std::set<std::string> names, bool all) {
    filter_ = std::move(names);
    all_ = all;
  }
  // Starting a new step: percentages and what earlier requests met no longer matter.
  void NewStep() {
    last_percent_.clear();
    notes_ = StepNotes{};
  }
  // Called from the first event after a stop signal.
  void OnStop(std::function<void()> interrupt) { interrupt_ = std::move(interrupt); }
  // Called when the control reports a failed write to the download's file; gives
  // StepNotes::write_problem.
  void OnWriteFailure(std::function<std::string()> problem) { write_problem_ = std::move(problem); }
  const StepNotes& notes() const { return notes_; }

  win::HRESULT QueryInterface(win::REFIID iid, void** object) override {
    if (object == nullptr) return win::E_POINTER;
    if (iid == win::IID_IUnknown || iid == win::IID_IDispatch || iid == diid_) {
      *object = static_cast<win::IDispatch*>(this);
      AddRef();
      return win::S_OK;
    }
    *object = nullptr;
    return win::E_NOINTERFACE;
  }
  win::HRESULT GetTypeInfoCount(win::UINT* count) override {
    if (count == nullptr) return win::E_INVALIDARG;
    *count = 0;
    return win::S_OK;
  }
  win::HRESULT GetTypeInfo(win::UINT, win::LCID, win::ITypeInfo** info) override {
    if (info != nullptr) *info = nullptr;
    return win::E_NOTIMPL;
  }
  win::HRESULT GetIDsOfNames(win::REFIID, win::LPOLESTR*, win::UINT, win::LCID,
                             win::DISPID*) override {
    return win::DISP_E_UNKNOWNNAME;
  }
  win::HRESULT Invoke(win::DISPID id, win::REFIID, win::LCID, win::WORD,
                      win::DISPPARAMS* params, win::VARIANT*, win::EXCEPINFO*,
                      win::UINT*) override;

 private:
  struct Names {
    std::string event;
    std::vector<std::string> params;
  };

  ~EventPrinter() = default;

  void NoteLog(const win::VARIANT* message);
  // Accept as the control left it: false when its own check refused the certificate.
  void NoteCertificate(const win::VARIANT* subject, const win::VARIANT* status,
                       const win::VARIANT* accept);
  void NoteError(const win::VARIANT* code, const win::VARIANT* description);
  const Names& NamesOf(win::DISPID id);

  win::IID diid_;
  win::ComPtr<win::ITypeInfo> events_;
  Console* console_;
  std::map<win::DISPID, Names> names_;
  std::map<std::string, int64_t> last_percent_;
  std::set<std::string> filter_;
  bool all_ = false;
  StepNotes notes_;
  std::function<void()> interrupt_;
  std::function<std::string()> write_problem_;
  bool interrupted_ = false;
};

}  // namespace cobalin_host
