/*
 * Checks the command-line parser FlagSet: its usage text, the values it stores and the outcome
 * Parse returns. Registering an option yields a pointer, and the tests read the option's value
 * through it once Parse has run. An accepted command line gives proceed with empty diagnostics; a
 * help request or a bad one gives an exit status and diagnostics that end in the usage listing.
 * Each table case builds its own FlagSet, so no value leaks into the next case.
 */
#include "platform/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrava {
namespace {

// The listing is sorted by name: -addr comes first although ProgramFlags registers calibrate
// before it. The rejected cases append this same text to their error line.
const std::string kUsage =
    "Usage of kestrava:\n"
    "  -addr string\n"
    "    \tAdresse und Port (Standard: :443 für HTTPS) (default \":443\")\n"
    "  -calibrate\n"
    "    \tStartet Kalibrierung des Potentiometers\n"
    "  -pins-low\n"
    "    \tSetzt die Motor-Pins (GPIO 17, 27, 22) auf Low und beendet sich\n";

// The program's own two options.
struct ProgramFlags {
  // Must stay the first member: members are initialised in declaration order, and the three below
  // call into it.
  FlagSet set{"kestrava"};
  bool* calibrate = set.Bool("calibrate", false, "Startet Kalibrierung des Potentiometers");
  std::string* addr = set.String("addr", ":443", "Adresse und Port (Standard: :443 für HTTPS)");
  bool* pins_low = set.Bool("pins-low", false,
                            "Setzt die Motor-Pins (GPIO 17, 27, 22) auf Low und beendet sich");
};

TEST(FlagSetTest, UsageListingByteForByte) {
  ProgramFlags flags;
  EXPECT_EQ(flags.set.Usage(), kUsage);
}

// Both options are checked in every case, so a row also states the default of the one its
// arguments leave alone.
struct AcceptedCase {
  std::vector<std::string> args;
  bool calibrate;
  std::string addr;
};

TEST(FlagSetTest, AcceptedCommandLines) {
  // When an option is repeated the last value wins: "-addr a -calibrate -addr b" leaves "b". After
  // "--" or a plain word such as "serve", a following -calibrate is no longer read and stays
  // false.
  const AcceptedCase cases[] = {
      {{}, false, ":443"},
      {{"-calibrate"}, true, ":443"},
      {{"--calibrate"}, true, ":443"},
      {{"-calibrate=false"}, false, ":443"},
      {{"--calibrate=true"}, true, ":443"},
      // A bool never takes the next argument: "false" ends the options.
      {{"-calibrate", "false"}, true, ":443"},
      {{"-calibrate", "false", "-addr", ":1"}, true, ":443"},
      {{"-addr", ":8443"}, false, ":8443"},
      {{"-addr=:8443"}, false, ":8443"},
      {{"--addr", "x"}, false, "x"},
      {{"-addr="}, false, ""},
      {{"-addr=a=b"}, false, "a=b"},
      {{"-addr", "-calibrate"}, false, "-calibrate"},  // the value may look like an option
      {{"-addr", "a", "-calibrate", "-addr", "b"}, true, "b"},
      {{"--", "-calibrate"}, false, ":443"},
      {{"serve", "-calibrate"}, false, ":443"},
      {{"-", "-calibrate"}, false, ":443"},  // a lone dash is not an option
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    ProgramFlags flags;
    auto outcome = flags.set.Parse(c.args);
    EXPECT_TRUE(outcome.proceed);
    EXPECT_EQ(outcome.diagnostics, "");
    EXPECT_EQ(*flags.calibrate, c.calibrate);
    EXPECT_EQ(*flags.addr, c.addr);
  }
}

TEST(FlagSetTest, BooleanWords) {
  for (const char* word : {"1", "t", "T", "TRUE", "true", "True"}) {
    ProgramFlags flags;
    EXPECT_TRUE(flags.set.Parse({std::string("-calibrate=") + word}).proceed);
    EXPECT_TRUE(*flags.calibrate) << word;
  }
  for (const char* word : {"0", "f", "F", "FALSE", "false", "False"}) {
    // The default is already false, so the value is first set to true; otherwise a Parse that
    // stored nothing would pass too.
    ProgramFlags flags;
    *flags.calibrate = true;
    EXPECT_TRUE(flags.set.Parse({std::string("-calibrate=") + word}).proceed);
    EXPECT_FALSE(*flags.calibrate) << word;
  }
}

// Help and errors both clear proceed; the status tells them apart, 0 for help and 2 for a bad
// command line.
struct RejectedCase {
  std::vector<std::string> args;
  int status;
  std::string diagnostics;
};

TEST(FlagSetTest, HelpAndBadCommandLines) {
  // The first argument that stops parsing decides: "-h -x" is plain help, while "-x=1 -h" reports
  // -x, named without its value. Names are case-sensitive, and a refused value is quoted with
  // escapes, so a newline in it shows as \n.
  const RejectedCase cases[] = {
      {{"-h"}, 0, kUsage},
      {{"-help"}, 0, kUsage},
      {{"--help"}, 0, kUsage},
      {{"-h", "-x"}, 0, kUsage},
      {{"-addr"}, 2, "flag needs an argument: -addr\n" + kUsage},
      {{"-calibrate", "-addr"}, 2, "flag needs an argument: -addr\n" + kUsage},
      {{"-x"}, 2, "flag provided but not defined: -x\n" + kUsage},
      {{"-x=1", "-h"}, 2, "flag provided but not defined: -x\n" + kUsage},
      {{"-Calibrate"}, 2, "flag provided but not defined: -Calibrate\n" + kUsage},
      {{"-calibrate=maybe"},
       2,
       "invalid boolean value \"maybe\" for -calibrate: parse error\n" + kUsage},
      {{"-calibrate="}, 2, "invalid boolean value \"\" for -calibrate: parse error\n" + kUsage},
      {{"-calibrate=yes\"\n"},
       2,
       "invalid boolean value \"yes\\\"\\n\" for -calibrate: parse error\n" + kUsage},
      {{"---calibrate"}, 2, "bad flag syntax: ---calibrate\n" + kUsage},
      {{"-=x"}, 2, "bad flag syntax: -=x\n" + kUsage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    ProgramFlags flags;
    auto outcome = flags.set.Parse(c.args);
    EXPECT_FALSE(outcome.proceed);
    EXPECT_EQ(outcome.exit_status, c.status);
    EXPECT_EQ(outcome.diagnostics, c.diagnostics);
  }
}

// A number option: finite numbers only, and the option's own check.
TEST(FlagSetTest, FloatOption) {
  // The value is compared only when proceed is true; the 0 in the refused rows is a filler.
  struct Case {
    std::vector<std::string> args;
    bool proceed;
    double value;
    std::string error;  // the line before the usage listing
  } cases[] = {
      {{}, true, 0, ""},
      {{"-angle", "-45.5"}, true, -45.5, ""},
      {{"-angle=1e2"}, true, 100, ""},
      {{"-angle", "450"}, true, 450, ""},
      {{"-angle", "451"}, false, 0, "invalid value \"451\" for flag -angle: too far"},
      {{"-angle", "nan"}, false, 0, "invalid value \"nan\" for flag -angle: parse error"},
      {{"-angle", "inf"}, false, 0, "invalid value \"inf\" for flag -angle: parse error"},
      {{"-angle", "10°"}, false, 0, "invalid value \"10°\" for flag -angle: parse error"},
      {{"-angle="}, false, 0, "invalid value \"\" for flag -angle: parse error"},
      {{"-angle"}, false, 0, "flag needs an argument: -angle"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    FlagSet set("prog");
    // An empty string from the check means accepted. 450 passes because the comparison is strict;
    // 451 yields "too far", which takes the place of "parse error" in the message. NaN > 450 is
    // false, so this check could not refuse "nan"; the parse error has to come from elsewhere.
    double* angle = set.Float("angle", 0, "an angle",
                              [](double v) -> std::string { return v > 450 ? "too far" : ""; });
    auto outcome = set.Parse(c.args);
    EXPECT_EQ(outcome.proceed, c.proceed);
    if (c.proceed) {
      // Exact comparison works here because -45.5, 100 and 450 are all exactly representable as
      // doubles.
      EXPECT_EQ(*angle, c.value);
    } else {
      EXPECT_EQ(outcome.exit_status, 2);
      EXPECT_EQ(outcome.diagnostics, c.error + "\n" + set.Usage());
    }
  }
  // Registered in reverse order to show the sorting; the default 0 is left out, 0.5 is printed.
  FlagSet set("prog");
  set.Float("zero", 0, "a number");
  set.Float("half", 0.5, "another");
  EXPECT_EQ(set.Usage(),
            "Usage of prog:\n"
            "  -half float\n    \tanother (default 0.5)\n"
            "  -zero float\n    \ta number\n");
}

// Defaults are listed only when they differ from the zero value; a one-letter
// bool keeps its help on its own line.
TEST(FlagSetTest, UsageOfOtherOptionKinds) {
  FlagSet set("prog");
  set.Bool("v", true, "verbose");
  set.String("name", "", "a name");
  // Each line of a multi-line help text gets the indent, and the default follows the last one,
  // quoted and escaped.
  set.String("quote", "say \"hi\"", "line one\nline two");
  set.Bool("dry", false, "dry run");
  EXPECT_EQ(set.Usage(),
            "Usage of prog:\n"
            "  -dry\n    \tdry run\n"
            "  -name string\n    \ta name\n"
            "  -quote string\n    \tline one\n    \tline two (default \"say \\\"hi\\\"\")\n"
            "  -v\tverbose (default true)\n");
}

}  // namespace
}  // namespace kestrava
