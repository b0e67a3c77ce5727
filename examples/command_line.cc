/*
 * Turns argv into an Options value that holds the switches and a list of Steps. ParseCommandLine
 * walks the arguments and handles each option itself. It hands every other argument to ParseStep,
 * which decides the kind of step from where the first '(', the first '=' and a trailing '?' fall.
 * ParseStep reads any parenthesised arguments with ParseArguments and resolves @env: values with
 * ResolveValue. A step whose text is not UTF-8 is kept with a reason in refused instead of failing
 * at once, and a final pass rejects such steps unless keep_going is set.
 */
#include "examples/command_line.h"

#include <cstdlib>
#include <utility>

#include "examples/value_text.h"

namespace cobalin_host {

namespace {

// One character of an argument; literal ones (quoted or escaped) are never trimmed.
struct ArgChar {
  // The byte itself; a multi-byte UTF-8 character arrives as several ArgChars.
  char c;
  // Set for characters inside quotes or after a backslash, so that flush never trims a quoted or
  // escaped blank.
  bool literal;
};

// The value of one argument or put value: "@env:VAR" (unquoted) reads the environment, and
// "@@env:" stands for a text that begins "@env:" (a listing marker may).
bool ResolveValue(std::string text, bool literal, std::string* out, std::string* why) {
  // An argument with any quote or escape arrives with literal true and is never resolved. For
  // example, "@@env:X" becomes "@env:X", and "@env:HOME" becomes the value of HOME.
  constexpr std::string_view kEnv = "@env:";
  if (!literal && text.starts_with("@@env:")) {
    text.erase(0, 1);
  } else if (!literal && text.starts_with(kEnv)) {
    const std::string var = text.substr(kEnv.size());
    // An empty name is refused without calling getenv. A variable that is set but empty yields
    // empty text, since getenv then returns a non-null pointer.
    const char* value = var.empty() ? nullptr : std::getenv(var.c_str());
    if (value == nullptr) {
      *why = "environment variable " + (var.empty() ? std::string("(empty name)") : var) +
             " is not set";
      return false;
    }
    text = value;
  }
  *out = std::move(text);
  return true;
}

// Reads the arguments after "(" up to the matching ")"; *end gets the index after it.
// "()" and "( )" have no argument; "(,)" has two empty ones; "(\"\")" one empty one.
bool ParseArguments(std::string_view text, size_t start, std::vector<std::string>* args,
                    size_t* end, std::string* why) {
  // The characters of the argument being read; has_literal then marks that it held a quote or an
  // escape, which turns off @env: resolution.
  std::vector<ArgChar> cur;
  bool has_literal = false;
  bool in_quotes = false;
  // Trims unquoted blanks and tabs at both ends, resolves the text and appends it. For example, (
  // "a" , b ) yields "a" and "b".
  auto flush = [&]() -> bool {
    size_t b = 0, e = cur.size();
    while (b < e && !cur[b].literal && (cur[b].c == ' ' || cur[b].c == '\t')) ++b;
    while (e > b && !cur[e - 1].literal && (cur[e - 1].c == ' ' || cur[e - 1].c == '\t')) --e;
    std::string arg;
    for (size_t i = b; i < e; ++i) arg += cur[i].c;
    std::string value;
    if (!ResolveValue(std::move(arg), has_literal, &value, why)) return false;
    args->push_back(std::move(value));
    cur.clear();
    has_literal = false;
    return true;
  };
  for (size_t i = start; i < text.size(); ++i) {
    const char c = text[i];
    if (in_quotes) {
      if (c == '\\' && i + 1 < text.size() && (text[i + 1] == '"' || text[i + 1] == '\\')) {
        cur.push_back({text[++i], true});
      } else if (c == '"') {
        in_quotes = false;
      } else {
        cur.push_back({c, true});
      }
      continue;
    }
    switch (c) {
      // Outside quotes a backslash takes the next character as it is, even a comma, ')', quote or
      // blank. A backslash with nothing after it is an error.
      case '\\':
        if (i + 1 == text.size()) {
          *why = "a backslash ends the step";
          return false;
        }
        cur.push_back({text[++i], true});
        has_literal = true;
        break;
      case '"':
        in_quotes = true;
        has_literal = true;
        break;
      case ',':
        if (!flush()) return false;
        break;
      // Only a ')' outside quotes ends the list. A blank unquoted remainder adds no argument when
      // nothing was read before it, so "()" and "( )" give none. "(a,)" still gives "a" and an
      // empty second argument, and "(\"\")" gives one empty argument through has_literal.
      case ')': {
        bool blank = !has_literal;
        for (const ArgChar& a : cur) blank = blank && (a.c == ' ' || a.c == '\t');
        if ((!args->empty() || !blank) && !flush()) return false;
        *end = i + 1;
        return true;
      }
      default:
        cur.push_back({c, false});
    }
  }
  *why = in_quotes ? "a quote is not closed" : "\")\" is missing";
  return false;
}

// "a,b,c" into a set; false when an item is not a name.
bool ParseNameList(const std::string& list, std::set<std::string>* names) {
  // Every comma splits, so "a,,b", "a," and an empty list all produce an empty item, which
  // IsIdentifier rejects.
  size_t start = 0;
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    if (comma == std::string::npos) comma = list.size();
    std::string name = list.substr(start, comma - start);
    if (!IsIdentifier(name)) return false;
    // A repeated name collapses in the set.
    names->insert(name);
    start = comma + 1;
  }
  return true;
}

}  // namespace

// An ASCII letter or underscore first, then letters, digits or underscores: "x2" passes, while
// "2x", "" and any non-ASCII byte fail.
bool IsIdentifier(std::string_view s) {
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
    if (!letter && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

bool ParseStep(std::string_view item, Step* step, std::string* why) {
  const size_t paren = item.find('(');
  const size_t eq = item.find('=');
  // A '(' before any '=' makes a call, an indexed get or an indexed put, so "Items(1)=a=b" puts
  // "a=b". In "A=f(x)" the '=' comes first, so that step is a plain put of the text "f(x)".
  if (paren != std::string_view::npos && (eq == std::string_view::npos || paren < eq)) {
    step->name = std::string(item.substr(0, paren));
    size_t end = 0;
    if (!ParseArguments(item, paren + 1, &step->args, &end, why)) return false;
    // What follows the ')': nothing for a call, "?" for a get, or "=value" for a put.
    const std::string_view rest = item.substr(end);
    if (rest.empty()) {
      step->kind = StepKind::kCall;
    } else if (rest == "?") {
      step->kind = StepKind::kGet;
    } else if (rest.front() == '=') {
      step->kind = StepKind::kPut;
      if (!ResolveValue(std::string(rest.substr(1)), false, &step->value, why)) return false;
    } else {
      *why = "unexpected text after \")\"";
      return false;
    }
  } else if (eq != std::string_view::npos) {
    step->kind = StepKind::kPut;
    step->name = std::string(item.substr(0, eq));
    if (!ResolveValue(std::string(item.substr(eq + 1)), false, &step->value, why)) return false;
  } else if (!item.empty() && item.back() == '?') {
    step->kind = StepKind::kGet;
    step->name = std::string(item.substr(0, item.size() - 1));
  } else {
    *why = "not a step (Name=value, Name?, Method(...))";
    return false;
  }
  // This also rejects names such as "a b" or those written before '(' with blanks.
  if (!IsIdentifier(step->name)) {
    *why = "not a member name: \"" + step->name + "\"";
    return false;
  }
  // A call's label is its bare name. A get or put appends its indexes joined by commas without
  // quoting, so "Key(2)=@env:K" gets the label and place "Key(2)" and its value never shows.
  step->label = step->name;
  // A put's value may be a secret; a call's arguments name it among many alike.
  step->place = step->kind == StepKind::kCall ? std::string(item) : std::string();
  if (step->kind != StepKind::kCall && !step->args.empty()) {
    step->label += '(';
    for (size_t i = 0; i < step->args.size(); ++i) {
      step->label += (i > 0 ? "," : "") + step->args[i];
    }
    step->label += ')';
  }
  if (step->place.empty()) step->place = step->label;
  return true;
}

bool ParseCommandLine(int argc, char** argv, Options* options, bool* help, std::string* why) {
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    // "--server PATH" takes the next argument, while "--server=PATH" takes the text after '='.
    // This is called only after is() matched, so the substr is within range.
    auto value_of = [&](std::string_view option, std::string* out) -> bool {
      if (a == option) {
        if (i + 1 >= argc) {
          *why = std::string(option) + " needs a value";
          return false;
        }
        *out = argv[++i];
        return true;
      }
      *out = std::string(a.substr(option.size() + 1));
      return true;
    };
    // Needs an exact match or '=' right after the name, so "--servers" falls through to "unknown
    // option".
    auto is = [&](std::string_view option) {
      return a == option || (a.starts_with(option) && a.size() > option.size() &&
                             a[option.size()] == '=');
    };
    // Parsing goes on after --help, so a later malformed argument still ends with a usage error.
    if (a == "--help" || a == "-h") {
      *help = true;
    } else if (a == "--no-bar") {
      options->no_bar = true;
    } else if (a == "--values") {
      options->values = true;
    } else if (a == "--values0") {
      options->values = true;
      options->nul_ends = true;
    } else if (a == "--keep-going") {
      options->keep_going = true;
    } else if (a == "--list") {
      options->list = true;
    } else if (is("--time")) {
      options->timing = true;
      options->timed.clear();
      if (a != "--time") {
        std::string list = Lower(a.substr(std::string_view("--time=").size()));
        if (!ParseNameList(list, &options->timed)) {
          *why = "--time= takes method names separated by commas";
          return false;
        }
      }
    } else if (is("--server")) {
      if (!value_of("--server", &options->server)) return false;
      // Rejects "--server=", which value_of accepts as an empty value.
      if (options->server.empty()) {
        *why = "--server needs a path";
        return false;
      }
    } else if (is("--events")) {
      std::string list;
      if (!value_of("--events", &list)) return false;
      // The last --events wins. "all" sets all_events, and "none" leaves the set empty with
      // all_events false, in any letter case.
      options->events.clear();
      const std::string lower = Lower(list);
      options->all_events = lower == "all";
      if (lower != "all" && lower != "none" && !ParseNameList(lower, &options->events)) {
        *why = "--events takes event names separated by commas";
        return false;
      }
      // Names as typed, not lower-cased, sorted by byte value with duplicates removed. The result
      // of ParseNameList is ignored here because the lower-cased check above already decided
      // validity.
      std::set<std::string> given;
      ParseNameList(list, &given);
      options->event_names_given.assign(given.begin(), given.end());
    } else if (a.starts_with("-")) {
      *why = "unknown option " + std::string(a);
      return false;
    } else {
      Step step;
      std::string step_why;
      bool text = ParseStep(a, &step, &step_why);
      bool refusable = false;
      // Checks each argument with Widen, then runs once more with k equal to the count to check
      // the put value, which is empty for gets and calls.
      for (size_t k = 0; text && k <= step.args.size(); ++k) {
        // The control takes Unicode text: a value that is no UTF-8 would reach it changed.
        if (!Widen(k < step.args.size() ? step.args[k] : step.value)) {
          step_why = "not UTF-8 text, which the control needs";
          text = false;
          refusable = true;
        }
      }
      if (text) {
        options->steps.push_back(std::move(step));
        continue;
      }
      // A malformed step ends the whole command line, which main turns into kExitUsage.
      if (!refusable) {
        *why = "step \"" + std::string(a) + "\": " + step_why;
        return false;
      }
      step.refused = step_why;  // a put's place names it without its value, maybe a secret
      // A refused step keeps its place in the order, so the error for it appears where it would
      // have run.
      options->steps.push_back(std::move(step));
    }
  }
  // Without --keep-going such a step ends the run before any step does.
  for (const Step& s : options->steps) {
    if (!s.refused.empty() && !options->keep_going) {
      *why = "step \"" + s.place + "\": " + s.refused;
      return false;
    }
  }
  return true;
}

}  // namespace cobalin_host
