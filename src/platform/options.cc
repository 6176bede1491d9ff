/*
 * Defines typed command-line options, parses arguments into them and renders the usage listing.
 * Bool, String and Float each register a flag and hand out a pointer to its value, which Parse
 * later overwrites; all definitions therefore have to come before Parse. Parse prints nothing and
 * does not exit: it returns the exit status and the text for the caller to act on.
 */
#include "platform/options.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "platform/parse_float.h"

namespace kestrava {
namespace {

std::optional<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    return false;
  }
  return std::nullopt;
}

// Double-quoted text with backslash escapes for quotes, backslashes and
// control bytes, so a value with blanks or odd bytes is seen for what it is.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  // The two tables run in parallel: a byte's index in kEscaped picks its letter in kEscapeLetter,
  // so a tab, at index 7, becomes \t. A new entry needs the same position in both.
  static constexpr std::string_view kEscaped = "\"\\\a\b\f\n\r\t\v";
  static constexpr std::string_view kEscapeLetter = "\"\\abfnrtv";
  // Unsigned, so that bytes from 0x80 up, as in UTF-8 text, do not compare as negative and fall
  // into the control range below.
  for (unsigned char c : s) {
    if (auto at = kEscaped.find(static_cast<char>(c)); at != std::string_view::npos) {
      out += '\\';
      out += kEscapeLetter[at];
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

}  // namespace

FlagSet::FlagSet(std::string program_name) : program_name_(std::move(program_name)) {}

// The returned reference survives later definitions because std::map does not move its elements.
FlagSet::Flag& FlagSet::Define(std::string name, std::string usage, std::string default_text) {
  auto [it, inserted] = flags_.try_emplace(std::move(name));
  if (!inserted) {
    std::fprintf(stderr, "%s flag redefined: %s\n", program_name_.c_str(), it->first.c_str());
    std::abort();
  }
  it->second.usage = std::move(usage);
  it->second.default_text = std::move(default_text);
  return it->second;
}

bool* FlagSet::Bool(std::string name, bool def, std::string usage) {
  Flag& f = Define(std::move(name), std::move(usage), def ? "true" : "false");
  // Emplacing the pointer also fixes the flag's type: Usage and Parse tell the kinds apart by the
  // variant's active alternative.
  auto& v = f.value.emplace<std::unique_ptr<bool>>(std::make_unique<bool>(def));
  return v.get();
}

std::string* FlagSet::String(std::string name, std::string def, std::string usage) {
  Flag& f = Define(std::move(name), std::move(usage), def);
  auto& v = f.value.emplace<std::unique_ptr<std::string>>(std::make_unique<std::string>(def));
  return v.get();
}

double* FlagSet::Float(std::string name, double def, std::string usage,
                       std::function<std::string(double)> check) {
  // The default is kept as text only for the listing, and it is not passed to the check; only
  // values from the command line are.
  Flag& f = Define(std::move(name), std::move(usage), fmt::format("{}", def));
  f.check = std::move(check);
  auto& v = f.value.emplace<std::unique_ptr<double>>(std::make_unique<double>(def));
  return v.get();
}

std::string FlagSet::Usage() const {
  std::string out = fmt::format("Usage of {}:\n", program_name_);
  for (const auto& [name, flag] : flags_) {
    const bool is_bool = std::holds_alternative<std::unique_ptr<bool>>(flag.value);
    const bool is_float = std::holds_alternative<std::unique_ptr<double>>(flag.value);
    std::string line = "  -" + name;
    if (is_float) {
      line += " float";
    } else if (!is_bool) {
      line += " string";
    }
    // A one-letter bool keeps its help on the same line, as the operators'
    // scripts and habits know the listing.
    if (line.size() <= 4) {
      // "  -v" is exactly four characters. String and float options already carry their type word
      // here, so they are longer.
      line += "\t";
    } else {
      line += "\n    \t";
    }
    for (char c : flag.usage) {
      line += c;
      // Further lines of a multi-line usage text are indented like the first.
      if (c == '\n') line += "    \t";
    }
    // Only a default other than the zero value is shown.
    if (is_bool) {
      if (flag.default_text != "false") line += fmt::format(" (default {})", flag.default_text);
    } else if (is_float) {
      if (flag.default_text != "0") line += fmt::format(" (default {})", flag.default_text);
    } else if (!flag.default_text.empty()) {
      line += fmt::format(" (default {})", Quote(flag.default_text));
    }
    out += line;
    out += '\n';
  }
  return out;
}

FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args) {
  auto fail = [this](std::string message) { return Outcome{false, 2, message + "\n" + Usage()}; };

  // Options are applied one by one, so when a later one fails, those before it have already
  // changed their values. A repeated option overwrites the earlier value.
  for (std::size_t i = 0; i < args.size();) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // the first non-option ends the options
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) break;  // a lone "--" ends the options
      dashes = 2;
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail("bad flag syntax: " + arg);
    }
    // From here i is the argument after the option, which is where a separate value is taken from.
    ++i;

    // No value and an empty value differ: "-name=" sets a string to empty, while a bare "-name"
    // takes the next argument. Only the first '=' splits, so "-name=a=b" yields "a=b".
    std::optional<std::string_view> value;
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }

    auto it = flags_.find(std::string(name));
    if (it == flags_.end()) {
      // Reached only when the lookup fails, so a defined option called h or help takes precedence
      // over the built-in help.
      if (name == "h" || name == "help") return Outcome{false, 0, Usage()};
      return fail(fmt::format("flag provided but not defined: -{}", name));
    }

    // Set before the value is checked, so after a failed Parse this can be true while the value is
    // still the old one.
    it->second.given = true;
    if (auto* b = std::get_if<std::unique_ptr<bool>>(&it->second.value)) {
      if (!value) {
        **b = true;
      } else if (auto parsed = ParseBool(*value)) {
        **b = *parsed;
      } else {
        return fail(
            fmt::format("invalid boolean value {} for -{}: parse error", Quote(*value), name));
      }
    } else {
      if (!value) {
        if (i == args.size()) return fail(fmt::format("flag needs an argument: -{}", name));
        // The next argument is taken as it stands, even with a leading dash, so "-name -5" reads
        // -5 as the value and not as an option.
        value = args[i++];
      }
      if (auto* d = std::get_if<std::unique_ptr<double>>(&it->second.value)) {
        const std::optional<double> number = ParseFiniteFloat(*value);
        if (!number) {
          return fail(
              fmt::format("invalid value {} for flag -{}: parse error", Quote(*value), name));
        }
        // Runs before the store, so a refused number leaves the previous value in place.
        if (it->second.check) {
          if (std::string why = it->second.check(*number); !why.empty()) {
            return fail(fmt::format("invalid value {} for flag -{}: {}", Quote(*value), name, why));
          }
        }
        **d = *number;
      } else {
        *std::get<std::unique_ptr<std::string>>(it->second.value) = std::string(*value);
      }
    }
  }
  return Outcome{true, 0, ""};
}

bool FlagSet::Given(const std::string& name) const {
  auto it = flags_.find(name);
  return it != flags_.end() && it->second.given;
}

}  // namespace kestrava
