// The command line of the sample host: its options and the steps it runs, each step one argument
// ("Name=value", "Name(i)?", "Method(a,b)").
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace cobalin_host {

enum class StepKind { kPut, kGet, kCall };

struct Step {
  StepKind kind = StepKind::kCall;
  std::string name;
  std::vector<std::string> args;  // indexes of a property, arguments of a method
  std::string value;              // the value of a put
  std::string label;              // how results of the step are printed: Name or Name(args)
  std::string place;              // how its error line names it: a call as written, else label
  std::string refused;            // why it cannot run (with --keep-going it alone fails)
};


struct Options {
  std::string server;  // given with --server
  std::vector<Step> steps;
  std::set<std::string> events;  // lower-case names of the events printed
  std::vector<std::string> event_names_given;
  bool all_events = false;
  bool no_bar = false;
  bool list = false;
  bool timing = false;
  bool values = false;  // values alone, without "Name = "
  bool nul_ends = false;  // --values0: each line of standard output ends with a NUL byte
  bool keep_going = false;  // runs the steps after a failing one too
  std::set<std::string> timed;  // lower-case method names; empty: every method
};

bool IsIdentifier(std::string_view s);
// One step; false with the reason in *why.
bool ParseStep(std::string_view item, Step* step, std::string* why);
// Options and steps; false with a message for a malformed command line.
bool ParseCommandLine(int argc, char** argv, Options* options, bool* help, std::string* why);

}  // namespace cobalin_host
