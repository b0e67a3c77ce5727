// What one exchange (one attempt of a request) reports when it fails: the cause that ended it.
// Every layer under the HTTP client tells this record what it met as it happens (an Error event, a
// check the owner may still overrule, a send that broke); the request's code and text are decided
// here once, when the exchange ends.
#pragma once

#include "foundation/byte_string.h"
#include "platform/winsock.h"

namespace tw {

class ExchangeOutcome {
 public:
  // A new attempt: nothing recorded.
  void Begin() {
    cause_code_ = 0;
    cause_text_.Reset();
    notice_code_ = 0;
    notice_text_.Reset();
    send_code_ = 0;
    send_text_.Reset();
    holding_sends_ = false;
  }

  // An Error event fired while the exchange runs: the first one is the cause.
  void Event(int code, const char* text) { SetCause(code, text); }
  // A check that the owner's decision may still overrule (a server certificate the caller may
  // accept): its Error event is no cause by itself.
  void Notice(int code, const char* text) {
    notice_code_ = code;
    notice_text_.SetText(text != nullptr ? text : "");
  }
  // The owner decided on the noticed check: accepted drops the notice; refused makes it the cause,
  // ahead of the refusal that follows.
  void Decide(bool accepted) {
    if (!accepted && notice_code_ != 0) SetCause(notice_code_, notice_text_.c_str());
    notice_code_ = 0;
    notice_text_.Reset();
  }

  // While the request goes out, a broken send of the session is held, not told: an answer the
  // server sent before it left may still come and make it no failure of the exchange.
  void HoldSends(bool on) { holding_sends_ = on; }
  bool holding_sends() const { return holding_sends_; }
  // A send of the request that broke (first wins); told with one Error event if the exchange fails.
  void SendFailed(int code, const char* text) {
    if (code == 0 || send_code_ != 0) return;
    send_code_ = code;
    send_text_.SetText(text != nullptr ? text : "");
  }
  // The failed send to tell now: the exchange failed with rc and no Error event named a cause yet.
  bool UntoldSendFailure(int rc, int* code, ByteString* text) const {
    if (rc == 0 || send_code_ == 0 || cause_code_ != 0) return false;
    *code = send_code_;
    text->Assign(send_text_);
    return true;
  }

  bool has_cause() const { return cause_code_ != 0; }
  // The exchange's result given the code it ended with: a closed or broken connection that only
  // follows a recorded cause (a TLS refusal, a reset the engine met) reports that cause. 0 and
  // every other code stand; *text is set only when the code changes.
  int Result(int rc, ByteString* text) const {
    const bool consequence = rc == 10057 || rc == win::WSAECONNRESET || rc == win::WSAECONNABORTED ||
                             rc == win::WSAESHUTDOWN;
    if (!consequence || cause_code_ == 0 || cause_code_ == rc) return rc;
    text->Assign(cause_text_);
    return cause_code_;
  }

 private:
  void SetCause(int code, const char* text) {
    if (code == 0 || cause_code_ != 0) return;
    cause_code_ = code;
    cause_text_.SetText(text != nullptr ? text : "");
  }

  int cause_code_ = 0;
  ByteString cause_text_;
  int notice_code_ = 0;
  ByteString notice_text_;
  int send_code_ = 0;
  ByteString send_text_;
  bool holding_sends_ = false;
};

}  // namespace tw
