/*
 * Receives every event the control fires through Invoke. Invoke turns the DISPID into event and
 * parameter names from the event type information, caching them per DISPID. Before any filtering
 * it feeds Log, Error and SSLServerAuthentication events into StepNotes, which explain a later
 * failure. It then either feeds the progress bar, drops a repeated percentage, or prints an "event
 * Name Param=value ..." line through the Console. The first event after a stop signal also calls
 * the interrupt callback once.
 */
#include "examples/event_printer.h"

#include <string_view>

#include "examples/stop_signals.h"
#include "examples/value_text.h"
#include "platform/bstr.h"

namespace cobalin_host {

namespace {

using win::BSTR;
using win::SUCCEEDED;
using win::VARIANT;

// How the control's log names the URL of a request, and the proxy it goes through.
constexpr char kLogUrlPrefix[] = "URL: ";
// A Log message that begins with this marks a request as sent; any proxy name follows kLogViaProxy
// inside single quotes.
constexpr char kLogSendingPrefix[] = "Sending Request: ";
constexpr char kLogViaProxy[] = " via proxy server '";
// The code of the Error event of a failed write to the download's file.
constexpr char kWriteFailedCode[] = "302";

// The data of a transfer and an encoded certificate are shown by size: they are bytes, and a
// chunk of a download can be megabytes long.
std::string FormatEventArg(const std::string& event, const std::string& param, const VARIANT& v) {
  // Only the length is shown, counted by SysStringLen in characters. A null BSTR, or a VARIANT of
  // any other type, gives "<0 chars>".
  const bool bytes = (event == "Transfer" && param == "Text") ||
                     (event == "SSLServerAuthentication" && param == "CertEncoded");
  if (bytes) {
    BSTR text = nullptr;
    if (v.vt == (win::VT_BYREF | win::VT_BSTR) && v.pbstrVal != nullptr) text = *v.pbstrVal;
    if (v.vt == win::VT_BSTR) text = v.bstrVal;
    return "<" + std::to_string(win::SysStringLen(text)) + " chars>";
  }
  // VT_BYREF is masked off, so a string passed by reference, or a VARIANT that points at one, is
  // quoted just as a plain string is.
  const win::VARTYPE base = v.vt & ~win::VT_BYREF;
  std::string text = FormatVariant(v);
  if (base == win::VT_BSTR || (base == win::VT_VARIANT && v.pvarVal != nullptr &&
                               v.pvarVal->vt == win::VT_BSTR)) {
    return QuoteForEvent(std::move(text));
  }
  return text;
}

}  // namespace

win::HRESULT EventPrinter::Invoke(win::DISPID id, win::REFIID, win::LCID, win::WORD,
                                  win::DISPPARAMS* params, VARIANT*, win::EXCEPINFO*,
                                  win::UINT*) {
  // The interrupt fires only once and only when OnStop gave a callback. Because it runs from
  // inside an event, it can reach a method that is still firing events.
  if (g_stop_signal.load() != 0 && !interrupted_ && interrupt_) {
    interrupted_ = true;
    interrupt_();
  }
  const Names& names = NamesOf(id);
  // Null params or a null rgvarg give a count of 0, so arg() is never indexed.
  const win::UINT count = params != nullptr && params->rgvarg != nullptr ? params->cArgs : 0;
  // Declared order: the last VARIANT is the first parameter.
  auto arg = [&](win::UINT i) -> const VARIANT& { return params->rgvarg[count - 1 - i]; };
  // Looks only at parameters that both were passed and have a known name; returns nullptr when the
  // event has none by that name.
  auto find = [&](std::string_view param) -> const VARIANT* {
    for (win::UINT i = 0; i < count && i < names.params.size(); ++i) {
      if (names.params[i] == param) return &arg(i);
    }
    return nullptr;
  };

  // Collected before the filter, so failure explanations work even with --events none.
  if (names.event == "Log") NoteLog(find("Message"));
  if (names.event == "Error") NoteError(find("ErrorCode"), find("Description"));
  if (names.event == "SSLServerAuthentication") {
    NoteCertificate(find("CertSubject"), find("Status"), find("Accept"));
  }
  const bool progress = names.event == "Progress";
  const bool bar = progress && console_->bar_allowed();
  // Progress continues whenever the bar is allowed; any other event is dropped unless all_ is set
  // or its lower-cased name is in filter_.
  if (!bar && !all_ && !filter_.count(Lower(names.event))) return win::S_OK;
  if (progress || names.event == "Transfer") {
    const VARIANT* percent = find("PercentDone");
    const VARIANT* direction = find("Direction");
    if (percent != nullptr) {
      // An unreadable percentage becomes -1 and a missing Direction becomes 0.
      const int64_t p = VariantInt64(*percent).value_or(-1);
      const int64_t d = direction != nullptr ? VariantInt64(*direction).value_or(0) : 0;
      // Tracked per event and direction, for example "Progress/1", so an upload and a download do
      // not suppress each other's output.
      const std::string key = names.event + "/" + std::to_string(d);
      auto it = last_percent_.find(key);
      if (it != last_percent_.end() && it->second == p) return win::S_OK;
      last_percent_[key] = p;
      // Only Progress can draw the bar. A missing TotalBytes passes -1, and the bar then shows
      // only the amount done; an event without PercentDone falls through to a printed line.
      if (bar) {
        const VARIANT* done = find("BytesTransferred");
        const VARIANT* total = find("TotalBytes");
        console_->Bar(static_cast<int>(d), done ? VariantInt64(*done).value_or(0) : 0,
                      total ? VariantInt64(*total).value_or(-1) : -1, static_cast<int>(p));
        return win::S_OK;
      }
    }
  }

  std::string line = "event " + names.event;
  for (win::UINT i = 0; i < count; ++i) {
    const std::string param =
        i < names.params.size() ? names.params[i] : "arg" + std::to_string(i + 1);
    line += ' ' + param + '=' + FormatEventArg(names.event, param, arg(i));
  }
  console_->Line(line);
  return win::S_OK;
}

void EventPrinter::NoteLog(const VARIANT* message) {
  if (message == nullptr) return;
  const std::string text = FormatVariant(*message);
  // Each later URL message overwrites the previous one, so the last request's URL is kept.
  if (text.starts_with(kLogUrlPrefix)) notes_.last_url = text.substr(sizeof kLogUrlPrefix - 1);
  if (text.starts_with(kLogSendingPrefix)) {
    notes_.sent = true;
    // Each sent request clears the proxy, so a noted proxy always belongs to the latest request.
    notes_.proxy.clear();
    const size_t via = text.find(kLogViaProxy);
    if (via != std::string::npos) {
      const size_t start = via + sizeof kLogViaProxy - 1;
      // Without a closing quote, find returns npos and substr takes the rest of the message.
      notes_.proxy = text.substr(start, text.find('\'', start) - start);
    }
  }
}

void EventPrinter::NoteCertificate(const VARIANT* subject, const VARIANT* status,
                                   const VARIANT* accept) {
  // Records only a certificate the control itself refused, with its Accept formatting as "False".
  // A missing subject prints as empty quotes.
  if (status == nullptr || accept == nullptr || FormatVariant(*accept) != "False") return;
  notes_.refused_certificate = "\"" + (subject ? FormatVariant(*subject) : std::string()) +
                               "\" was refused: " + FormatVariant(*status);
}

void EventPrinter::NoteError(const VARIANT* code, const VARIANT* description) {
  // Needs an OnWriteFailure callback, the code kWriteFailedCode and a description beginning with
  // kTextWriteLocalFile; the callback's text becomes the note.
  if (code == nullptr || description == nullptr || !write_problem_ ||
      FormatVariant(*code) != kWriteFailedCode ||
      !FormatVariant(*description).starts_with(kTextWriteLocalFile)) {
    return;
  }
  notes_.write_problem = write_problem_();
}

const EventPrinter::Names& EventPrinter::NamesOf(win::DISPID id) {
  // The cached names are looked up first, so the type information is read at most once per DISPID.
  auto it = names_.find(id);
  if (it != names_.end()) return it->second;
  Names n;
  if (events_) {
    // The event name comes first, followed by up to 31 parameter names; every string returned is
    // freed.
    BSTR found[32] = {};
    win::UINT got = 0;
    if (SUCCEEDED(events_->GetNames(id, found, 32, &got)) && got > 0) {
      n.event = Narrow(found[0]);
      for (win::UINT i = 1; i < got; ++i) n.params.push_back(Narrow(found[i]));
    }
    for (win::UINT i = 0; i < got; ++i) win::SysFreeString(found[i]);
  }
  // An event without a name is shown and filtered as "#" plus its DISPID, for example "#5".
  if (n.event.empty()) n.event = "#" + std::to_string(id);
  // A reference into std::map remains valid across later inserts, so Invoke can keep using it.
  return names_.emplace(id, std::move(n)).first->second;
}

}  // namespace cobalin_host
