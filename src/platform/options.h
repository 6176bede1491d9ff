// The command-line options. The operators' scripts were written against the
// option syntax of the earlier versions of this program, so the parser keeps
// that syntax exactly: -name or --name; a bool given bare or as -name=value
// (1, t, T, TRUE, true, True / 0, f, F, FALSE, false, False) and never taking
// the next argument; a string or number as "-name value" or "-name=value";
// parsing stops
// at the first argument that is not an option or after a lone "--", and the
// remaining arguments are ignored.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace kestrava {

class FlagSet {
 public:
  explicit FlagSet(std::string program_name);

  // The returned pointer stays valid for the life of the FlagSet and holds
  // the default until Parse sets it. Defining a name twice is a programming
  // error and aborts.
  bool* Bool(std::string name, bool def, std::string usage);
  std::string* String(std::string name, std::string def, std::string usage);
  // A finite number. `check`, when given, returns why a parsed value is not
  // allowed (empty when it is); such a value is a bad command line.
  double* Float(std::string name, double def, std::string usage,
                std::function<std::string(double)> check = {});

  struct Outcome {
    bool proceed;             // false: end the process with exit_status
    int exit_status;          // 0 for a help request, 2 for a bad command line
    std::string diagnostics;  // text for standard error (error line and usage listing)
  };
  // args without the program name (argv[0]).
  Outcome Parse(const std::vector<std::string>& args);

  // After Parse: whether the option `name` was given on the command line
  // (not merely left at its default).
  bool Given(const std::string& name) const;

  // "Usage of <program>:" and two lines per option, in alphabetical order.
  std::string Usage() const;

 private:
  struct Flag {
    std::string usage;
    std::string default_text;
    std::variant<std::unique_ptr<bool>, std::unique_ptr<std::string>, std::unique_ptr<double>>
        value;
    std::function<std::string(double)> check;
    bool given = false;
  };
  Flag& Define(std::string name, std::string usage, std::string default_text);

  std::string program_name_;
  std::map<std::string, Flag> flags_;  // ordered by name for the usage listing
};

}  // namespace kestrava
