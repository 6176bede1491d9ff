// coasting.json: what the loop learned about a heavy array's coasting, kept
// across restarts. Files that are no such record are refused with a reason,
// and a bad or missing file means nothing is learned yet.
#include <gtest/gtest.h>

#include <string>

#include "hardware/coasting.h"
#include "support/log_capture.h"
#include "support/process.h"

namespace kestrava::testing {
namespace {

// Checks the coasting record first as text in memory, then through a real file in a scratch
// directory. Encoding and decoding must return an equal record, and a refused text yields an empty
// result plus a reason. Loading turns that refusal into an empty record and one logged warning
// carrying the same reason.
TEST(CoastingFile, RoundTripsAndRefusesWhatIsNoRecord) {
  const hardware::Coasting learned{{{30, 0.52}, {100, 1.92}}, {{100, 1.9}}};
  std::string why;
  EXPECT_EQ(hardware::DecodeCoasting(hardware::EncodeCoasting(learned), why), learned) << why;
  EXPECT_EQ(hardware::DecodeCoasting(hardware::EncodeCoasting({}), why), hardware::Coasting{});
  // An object with neither side is a valid, empty record, unlike the refusals below, which give no
  // record at all.
  EXPECT_EQ(hardware::DecodeCoasting("{}", why), hardware::Coasting{});
  EXPECT_EQ(hardware::CoastingText(learned), "links 30 %: 0.52 s, 100 %: 1.92 s; rechts 100 %: 1.90 s");
  EXPECT_EQ(hardware::CoastingText({}), "");

  struct Bad {
    const char* text;
    // Only the start of the reason, so "left: " leaves open how 1e300 is printed.
    const char* why;
  } bad[] = {
      {"", "kein JSON: "},
      {"[1]", "kein JSON-Objekt"},
      {R"({"left": 3})", "left ist kein Objekt"},
      {R"({"left": {"0": 1}})", "left: kein Tastgrad"},
      {R"({"right": {"101": 1}})", "right: kein Tastgrad"},
      {R"({"right": {"5x": 1}})", "right: kein Tastgrad"},
      {R"({"right": {"50": "1"}})", "right: keine Zahl"},
      {R"({"left": {"50": -0.5}})", "left: -0.50 s liegt außerhalb von 0…30 s"},
      {R"({"left": {"50": 1e300}})", "left: "},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.text);
    std::string reason;
    EXPECT_FALSE(hardware::DecodeCoasting(b.text, reason));
    // rfind with position 0 matches only at the very start, so a reason containing the text
    // further on fails.
    EXPECT_EQ(reason.rfind(b.why, 0), 0u) << reason;
  }
}

TEST(CoastingFile, LoadsWhatWasSavedAndStartsAfreshOnABadFile) {
  ScratchDir dir;
  const std::string file = (dir / "coasting.json").string();
  // Captures from before the first load, so the single line counted at the end also proves the
  // missing file and the save logged nothing.
  LogCapture log;
  EXPECT_EQ(hardware::LoadCoasting(file), hardware::Coasting{});  // none yet, silently
  const hardware::Coasting learned{{}, {{60, 1.25}}};
  ASSERT_FALSE(hardware::SaveCoasting(learned, file));
  EXPECT_EQ(hardware::LoadCoasting(file), learned);
  dir.Write("coasting.json", "{\"left\": {\"60\": \"x\"}}");
  EXPECT_EQ(hardware::LoadCoasting(file), hardware::Coasting{});
  const auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "⚠️  " + file + " unbrauchbar, der Nachlauf wird neu gelernt: left: keine Zahl");
}

}  // namespace
}  // namespace kestrava::testing
