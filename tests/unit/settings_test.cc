// The mast's settings: settings.json read and written, the command-line
// options laid over it, and a change from the page (checked, written, then
// applied and logged; refused with nothing changed).
#include "service/settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "app/mast_options.h"
#include "platform/event_loop.h"
#include "platform/options.h"
#include "support/handler.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "support/reply.h"
#include "support/sim_core.h"
#include "web/settings_endpoint.h"

namespace kestrava::service {
namespace {

using kestrava::testing::LogCapture;
using kestrava::testing::ScratchDir;

// Each field differs from its default, so a key that the writer or the reader dropped would come
// back as the default and fail the round trip. Two values sit on the edge of their range:
// track_band at 0.5 and brake_engage_ms at 10000.
Settings Custom() {
  Settings s;
  s.park = 182.5;
  s.track_band = 0.5;
  s.min_duty = 45;
  s.reverse_delay_ms = 500;
  s.brake_pin = 5;
  s.brake_active = "low";
  s.brake_release_ms = 0;
  s.brake_engage_ms = 10000;
  return s;
}

TEST(SettingsFile, WritesEveryKeyAndReadsItBack) {
  // Compared as exact text: this pins the order of the keys, the two-space indent, the final
  // newline, and that a whole angle is written as 0 and not 0.0.
  EXPECT_EQ(EncodeSettings(Settings{}),
            "{\n"
            "  \"park\": 0,\n"
            "  \"track_band\": 3,\n"
            "  \"min_duty\": 30,\n"
            "  \"reverse_delay_ms\": 0,\n"
            "  \"brake_pin\": -1,\n"
            "  \"brake_active\": \"high\",\n"
            "  \"brake_release_ms\": 300,\n"
            "  \"brake_engage_ms\": 2000\n"
            "}\n");
  for (const Settings& s : {Settings{}, Custom()}) {
    std::vector<std::string> problems;
    EXPECT_EQ(DecodeSettings(EncodeSettings(s), problems), s);
    // The streamed part is evaluated only when the check fails, so front() is never called on an
    // empty list.
    EXPECT_TRUE(problems.empty()) << problems.front();
  }
}

// A bad value falls back to its default alone; the others are kept, and
// every problem is named.
TEST(SettingsFile, BadValuesGetTheirDefaultsAndAreNamed) {
  struct Case {
    std::string text;
    std::vector<std::string> problems;
    Settings expected;
  };
  // Nearly every text below carries a park of 90, which is not the default. A result that keeps it
  // shows that the bad value beside it did not take the good one down. Where the text as a whole
  // is no JSON object, even a readable park is dropped and the result is Settings{}.
  Settings park90;
  park90.park = 90;
  Settings park90_pin5 = park90;
  park90_pin5.brake_pin = 5;
  const Case cases[] = {
      {"{}", {}, Settings{}},
      {R"({"park": 90})", {}, park90},  // a file of an older version: the rest as defaults
      {R"({"park": 90, "min_duty": 0})", {"min_duty (eine ganze Zahl von 1 bis 100)"}, park90},
      {R"({"park": 90, "min_duty": 30.5})", {"min_duty (eine ganze Zahl von 1 bis 100)"}, park90},
      {R"({"park": 90, "track_band": "5"})", {"track_band (eine Zahl von 0,5 bis 45)"}, park90},
      {R"({"park": 90, "brake_pin": 17})",
       {"brake_pin (-1 (keine Bremse) oder ein GPIO von 0 bis 27 außer 17, 22 und 27)"},
       park90},
      {R"({"park": 90, "brake_pin": 5, "brake_active": "HIGH"})",
       {"brake_active (high oder low)"},
       park90_pin5},
      {R"({"park": 451, "reverse_delay_ms": -1, "brake_engage_ms": null})",
       {"park (eine Zahl von -90 bis 450)", "reverse_delay_ms (eine ganze Zahl von 0 bis 10000)",
        "brake_engage_ms (eine ganze Zahl von 0 bis 10000)"},
       Settings{}},
      {R"({"park": 90, "min_dutty": 40})", {"min_dutty (unbekannt)"}, park90},
      {"", {"kein JSON-Objekt"}, Settings{}},
      {"[1]", {"kein JSON-Objekt"}, Settings{}},
      {R"({"park": 90)", {"kein JSON-Objekt"}, Settings{}},
      {R"({"park": 90} x)", {"kein JSON-Objekt"}, Settings{}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> problems;
    EXPECT_EQ(DecodeSettings(c.text, problems), c.expected) << c.text;
    // The lists are compared with their order, so the text with three bad values has to name park,
    // reverse_delay_ms and brake_engage_ms in exactly that sequence and nothing else.
    EXPECT_EQ(problems, c.problems) << c.text;
  }
}

TEST(SettingsFile, MissingIsSilentABadOneLogsOneLine) {
  ScratchDir dir;
  const std::string file = dir / "settings.json";
  {
    // Each load has a capture in a block of its own, so the exact comparison of the lines covers
    // that load alone.
    LogCapture log;
    EXPECT_EQ(LoadSettings(file), Settings{});
    EXPECT_TRUE(log.Lines().empty());
    EXPECT_FALSE(std::filesystem::exists(file)) << "a missing file is not made at start";
  }
  // The bad value stands between two good ones, so reading has to go on past it: park and
  // brake_active come from the file, min_duty falls back to 30.
  dir.Write("settings.json", R"({"park": 90, "min_duty": "viel", "brake_active": "low"})");
  {
    LogCapture log;
    const Settings s = LoadSettings(file);
    EXPECT_EQ(s.park, 90);
    EXPECT_EQ(s.min_duty, 30);
    EXPECT_EQ(s.brake_active, "low");
    EXPECT_EQ(log.Lines(),
              std::vector<std::string>{
                  "⚠️  Fehler beim Lesen der Einstellungen (" + file +
                  "), verwende Default für: min_duty (eine ganze Zahl von 1 bis 100)"});
  }
  dir.Write("settings.json", "park=90\n");
  {
    LogCapture log;
    EXPECT_EQ(LoadSettings(file), Settings{});
    EXPECT_EQ(log.Lines(),
              std::vector<std::string>{"⚠️  Fehler beim Lesen der Einstellungen (" + file +
                                       "), verwende Default: kein JSON-Objekt"});
  }
}

// An option given on the command line wins over the file and is fixed; one
// left at its default does not count as given.
TEST(MastOptions, AnOptionGivenOverridesTheFile) {
  ScratchDir dir;
  dir.Write("settings.json", R"({"park": 90, "min_duty": 40, "brake_pin": 6})");
  FlagSet flags("kestrava");
  // Built before Parse, because the options have to be known to the flag set by then. Load comes
  // last: it needs the parsed flags to tell which values of the file are overridden.
  app::MastOptions mast(flags);
  // Covers both spellings, with a space and with an equals sign. The track band is given as 3, the
  // same as its default, and still has to count as given: it appears in fixed below.
  ASSERT_TRUE(flags.Parse({"-min-duty", "50", "-brake-pin=5", "-track-band", "3"}).proceed);
  ASSERT_EQ(mast.Check(), "");
  mast.Load(flags, dir / "settings.json");
  const SettingsStore::View& v = mast.View();
  // stored keeps what the file says (40 and 6) while running has the options on top (50 and 5), so
  // an option does not leak into what a later save would write.
  EXPECT_EQ(v.stored.min_duty, 40);
  EXPECT_EQ(v.stored.brake_pin, 6);
  EXPECT_EQ(v.running.min_duty, 50);
  EXPECT_EQ(v.running.brake_pin, 5);
  EXPECT_EQ(v.running.park, 90);
  EXPECT_EQ(v.running.track_band, 3);
  EXPECT_EQ(v.fixed, (std::map<std::string, std::string>{{"brake_pin", "-brake-pin"},
                                                         {"min_duty", "-min-duty"},
                                                         {"track_band", "-track-band"}}));
  // The core gets everything at start, and only what changed later.
  const rotator::MastSettings all = app::ForCore(v.running);
  EXPECT_EQ(all.park, 90);
  EXPECT_EQ(all.min_duty, 50);
  ASSERT_TRUE(all.brake);
  // Neither the file nor an option sets this time, so the default of 2000 ms has to come through.
  EXPECT_EQ(all.brake->engage, std::chrono::milliseconds(2000));
  Settings later = v.running;
  later.brake_engage_ms = 500;
  const rotator::MastSettings some = app::ForCore(later, &v.running);
  // These fields are optional, so the check is for presence and not for the value: a park of 0
  // that was passed along would fail here too.
  EXPECT_FALSE(some.park || some.track_band || some.min_duty || some.reverse_delay);
  ASSERT_TRUE(some.brake);
  // The two brake times travel as a pair. Only engage changed, to 500, but release has to come
  // along with its running value of 300.
  EXPECT_EQ(some.brake->release, std::chrono::milliseconds(300));
  EXPECT_EQ(some.brake->engage, std::chrono::milliseconds(500));
}

// The store behind the page's form, through its endpoint.
struct StoreFixture {
  ScratchDir dir;
  ThreadLoop saves;
  std::vector<std::pair<Settings, Settings>> applied;  // on the saves loop, read after a reply
  // Declared last and so destroyed first, while the loop it was given and the list its callback
  // fills still exist.
  std::unique_ptr<SettingsStore> store;

  // Nothing is read from disk: stored starts at the defaults and running is what the caller
  // passes. A running min_duty of 50 with the matching entry in fixed thus stands for a start with
  // that option. The callback captures this, so a fixture must stay where it was built.
  explicit StoreFixture(std::map<std::string, std::string> fixed = {}, Settings running = {}) {
    SettingsStore::View v{Settings{}, running, std::move(fixed)};
    store = std::make_unique<SettingsStore>(dir / "settings.json", v, saves,
                                            [this](const Settings& before, const Settings& after) {
                                              applied.push_back({before, after});
                                            });
  }
  // The tests look at the file and at applied right after this returns, so the reply may come only
  // once the write and the callback are done.
  web::ReplyWriter Call(std::string method, std::string body = "") {
    web::Request r;
    r.method = std::move(method);
    r.path = r.target = "/settings";
    r.body = std::move(body);
    return web::RunHandler(
        [this](web::ReplyWriter& w, const web::Request& req) {
          return web::ServeSettings(*store, w, req);
        },
        r);
  }
};

TEST(SettingsStore, AChangeIsWrittenThenAppliedAndLogged) {
  Settings min50;
  min50.min_duty = 50;
  StoreFixture f({{"min_duty", "-min-duty"}}, min50);
  EXPECT_EQ(f.Call("GET").body(), f.store->ViewJson());
  EXPECT_NE(f.store->ViewJson().find(R"("fixed":{"min_duty":"-min-duty"})"), std::string::npos);

  LogCapture log;
  // The whole form, the fixed value unchanged among it.
  web::ReplyWriter w = f.Call("POST", R"({"park": 120, "min_duty": 50, "brake_pin": 5})");
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(w.body(), f.store->ViewJson());
  Settings stored;
  stored.park = 120;
  stored.brake_pin = 5;
  std::vector<std::string> problems;
  // The form sent min_duty as 50, but the expected file has the default of 30: a fixed value that
  // matches the running one is accepted and not stored.
  EXPECT_EQ(DecodeSettings(f.dir.Read("settings.json"), problems), stored);
  EXPECT_EQ(f.store->Current().stored, stored) << "the file keeps its own min_duty";
  // The brake's line waits for the next start; the park angle is live.
  EXPECT_EQ(f.store->Current().running.brake_pin, -1);
  EXPECT_EQ(f.store->Current().running.park, 120);
  ASSERT_EQ(f.applied.size(), 1u);
  EXPECT_EQ(f.applied[0].first.park, 0);
  EXPECT_EQ(f.applied[0].second.park, 120);
  // The callback gets running settings, not stored ones: min_duty is 50 here, where the file has
  // 30.
  EXPECT_EQ(f.applied[0].second.min_duty, 50);
  // The park angle has no line here because the core logs that change when it is configured, and
  // this fixture has no core.
  EXPECT_EQ(log.Lines(), std::vector<std::string>{
                             "⚙️  GPIO der Bremse: keine → 5 (gilt nach dem Neustart)"});

  // The same again changes nothing: no write, nothing applied.
  std::filesystem::remove(f.dir / "settings.json");
  EXPECT_EQ(f.Call("PUT", R"({"park": 120})").status(), 200);
  // The file was removed first, so a rewrite would show. That it stays away also shows that the
  // new value is compared with the settings in memory, not with the file.
  EXPECT_FALSE(std::filesystem::exists(f.dir / "settings.json"));
  EXPECT_EQ(f.applied.size(), 1u);
}

TEST(SettingsStore, RefusalsChangeNothing) {
  Settings min50;
  min50.min_duty = 50;
  StoreFixture f({{"min_duty", "-min-duty"}}, min50);
  // Several bodies pair a valid park of 100 with a bad entry. Unlike the reading of the file,
  // which keeps the good values, one bad entry here refuses the whole request. The 409 needs a
  // value that differs from the running one: 60 against 50.
  struct Case {
    std::string method, body;
    int status;
    std::string reply;
  } cases[] = {
      {"POST", R"({"park": 450.5})", 400, "Parkposition: eine Zahl von -90 bis 450\n"},
      {"POST", R"({"park": 100, "brake_pin": 22})", 400,
       "GPIO der Bremse: -1 (keine Bremse) oder ein GPIO von 0 bis 27 außer 17, 22 und 27\n"},
      {"POST", R"({"reverse_delay_ms": 2.5})", 400,
       "Pause vor dem Richtungswechsel: eine ganze Zahl von 0 bis 10000\n"},
      {"POST", R"({"brake_active": 1})", 400, "Pegel, der die Bremse löst: high oder low\n"},
      {"POST", R"({"park": 100, "speed": 3})", 400, "Einstellungen: unbekannter Eintrag „speed“\n"},
      {"POST", R"([{"park": 100}])", 400, "Einstellungen: ein JSON-Objekt erwartet\n"},
      {"POST", "park=100", 400, "Einstellungen: ein JSON-Objekt erwartet\n"},
      {"POST", R"({"park": 100, "min_duty": 60})", 409,
       "Mindest-Tastgrad ist durch die Option -min-duty festgelegt\n"},
      {"DELETE", "", 405, "Methode nicht erlaubt\n"},
  };
  const std::string before = f.store->ViewJson();
  for (const Case& c : cases) {
    web::ReplyWriter w = f.Call(c.method, c.body);
    EXPECT_EQ(w.status(), c.status) << c.body;
    EXPECT_EQ(w.body(), c.reply) << c.body;
    // The page translates by the code.
    const char* code = c.status == 400 ? "setting-bad" : c.status == 409 ? "setting-fixed" : "";
    EXPECT_EQ(web::GetHeader(w, "Kestrava-Code"), code) << c.body;
  }
  // All the cases ran on the same store, so one comparison at the end covers a change left behind
  // by any of them.
  EXPECT_EQ(f.store->ViewJson(), before);
  EXPECT_FALSE(std::filesystem::exists(f.dir / "settings.json"));
  EXPECT_TRUE(f.applied.empty());

  // A file that cannot be written: 500, and nothing takes effect.
  std::filesystem::remove_all(f.dir.path());
  LogCapture log;
  // This body is valid, so the missing directory is the only thing in its way. The view compared
  // below would show 100 if the value were taken over before the write had succeeded.
  web::ReplyWriter w = f.Call("POST", R"({"park": 100})");
  EXPECT_EQ(w.status(), 500);
  EXPECT_EQ(w.body(), "Fehler beim Speichern\n");
  EXPECT_EQ(f.store->ViewJson(), before);
  EXPECT_TRUE(f.applied.empty());
  ASSERT_EQ(log.Lines().size(), 1u);
  // rfind with position 0 tests for a prefix. The rest of the line, the reason for the failure, is
  // left open.
  EXPECT_EQ(log.Lines()[0].rfind("❌ Fehler beim Speichern der Einstellungen: ", 0), 0u)
      << log.Lines()[0];
}

// The running loop takes a change at once: the next park goes to the new
// angle, and each change is logged with its old and new value.
TEST(MastSettings, TheLoopTakesAChangeAtOnce) {
  testing::SimCore c({.angle = 100});
  rotator::MastSettings m;
  m.park = 200;
  m.track_band = 5;
  m.min_duty = 50;
  m.reverse_delay = std::chrono::milliseconds(500);
  m.brake = {std::chrono::milliseconds(100), std::chrono::milliseconds(1500)};
  c.core().Configure(m);
  // Configure has to take the angle over at once, without waiting for a turn of the loop, or a
  // park requested right after it could still go to the old angle.
  EXPECT_EQ(c.core().ParkAngle(), 200) << "taken before the loop runs";
  const rotator::Outcome parked =
      c.Call<rotator::Outcome>([&](auto done) { c.core().Park(std::move(done)); });
  // An Outcome that tests true is a failure, with the reason in its text.
  EXPECT_FALSE(parked) << parked.text;
  EXPECT_EQ(c.snap().target, 200);
  EXPECT_EQ(c.snap().goal, rotator::Goal::Absolute);
  // The mast starts at 100° and has to travel to 200°, so the angle means something only after it
  // has settled.
  ASSERT_TRUE(c.Settle());
  EXPECT_NEAR(c.rig().Angle(), 200, 2);
  for (const char* line :
       {"⚙️  Parkposition: 0.0° → 200.0°", "⚙️  Nachführband: 3.0° → 5.0°",
        "⚙️  Mindest-Tastgrad: 30% → 50%",
        "⚙️  Pause vor dem Richtungswechsel: 0 ms → 500 ms",
        "⚙️  Bremse lösen vor dem Fahren: 300 ms → 100 ms",
        "⚙️  Bremse anziehen nach dem Stillstand: 2000 ms → 1500 ms"}) {
    // Exactly once: a change that is logged again on a later turn of the loop fails as well. The
    // old values in the lines are the defaults.
    EXPECT_EQ(c.Count(line), 1) << line;
  }
  // Only what is given changes.
  rotator::MastSettings park_only;
  park_only.park = -10;
  c.core().Configure(park_only);
  c.Run(std::chrono::seconds(1));
  EXPECT_EQ(c.Count("⚙️  Parkposition: 200.0° → -10.0°"), 1);
  // If a field left unset were taken as its default, min_duty would drop from 50 back to 30 and
  // leave this line.
  EXPECT_EQ(c.Count("⚙️  Mindest-Tastgrad: 50% → 30%"), 0);
}

}  // namespace
}  // namespace kestrava::service
