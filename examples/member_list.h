// What --list prints: the control's methods, properties and events from its type information,
// then its Config settings and what its numbered values mean, from the server library's tables.
#pragma once

#include <string>
#include <vector>

#include "examples/console.h"
#include "platform/automation.h"

namespace cobalin_host {

// The server library's helper for --list: the Config settings, then the numbered values.
using ListConfigAndValuesFn = int (*)(void (*setting)(void*, const char*),
                                      void (*value)(void*, const char*, int, const char*), void*);

class MemberList {
 public:
  // events is the type information of the control's event interface, or null.
  MemberList(win::IDispatch* control, win::ITypeInfo* events,
             ListConfigAndValuesFn list_config_and_values, Console* console)
      : control_(control), events_(events), list_config_and_values_(list_config_and_values),
        console_(console) {}

  // False, with the error printed, when the control has no type information.
  bool Print();

 private:
  void ListSettingsAndValues();
  void Wrapped(const std::string& head, const std::vector<std::string>& items,
               const std::string& indent);
  void ListEvents();

  win::IDispatch* control_;
  win::ITypeInfo* events_;
  ListConfigAndValuesFn list_config_and_values_;
  Console* console_;
};

}  // namespace cobalin_host
