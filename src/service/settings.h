// The mast's settings that the operator changes on the page: kept in
// settings.json in the working directory (the calibration points stay in
// calibration.json), read at start, and written whole and durably, as the
// calibration is, whenever one changes:
//
//   {
//     "park": 0,
//     "track_band": 3,
//     "min_duty": 30,
//     "reverse_delay_ms": 0,
//     "brake_pin": -1,
//     "brake_active": "high",
//     "brake_release_ms": 300,
//     "brake_engage_ms": 2000
//   }
//
// Each key has a command-line option of the same name (-park, -track-band,
// …); an option given on the command line wins over the file, and the page
// may not change that setting. The brake's line and level are taken at
// start only: a change is kept and takes effect at the next start.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/event_loop.h"

namespace kestrava::service {

struct Settings {
  double park = 0;              // degrees, -90…450
  double track_band = 3;        // degrees, 0.5…45
  double min_duty = 30;         // percent, whole, 1…100
  double reverse_delay_ms = 0;  // whole, 0…10000
  double brake_pin = -1;        // BCM line, whole, 0…27 but not the bridge's 17, 22, 27; -1: none
  std::string brake_active = "high";  // the level that releases the brake: high or low
  double brake_release_ms = 300;      // whole, 0…10000
  double brake_engage_ms = 2000;      // whole, 0…10000
  bool operator==(const Settings&) const = default;
};

// The keys in the file's order; each names its option with '-' for '_'.
const std::vector<std::string>& SettingKeys();
// Whether `key` is taken only at start (the brake's line and level).
bool NeedsRestart(std::string_view key);

// `text` as the file holds it. Whatever is bad (no JSON object, a value of
// the wrong kind or out of range, a key of another name) is named in
// `problems`, each as "key (why)"; a bad or missing value keeps its default.
Settings DecodeSettings(std::string_view text, std::vector<std::string>& problems);
// The file's text: every key, one a line, in the order above.
std::string EncodeSettings(const Settings& s);
// The file `filename`: none gives the defaults silently; one that cannot be
// read or holds bad values gives the defaults for what is bad, with one log
// line. Never fails.
Settings LoadSettings(const std::string& filename);

// A change from the page: the JSON object `text` with any of the keys.
// Refused (the reason in German, nothing changed) when it is no object, a
// key is unknown or a value bad (400), or a key fixed by its option gets
// another value (409).
struct Change {
  int status = 200;
  std::string error;
};

class SettingsStore {
 public:
  // What the store knows: the file's settings (`stored`), the options given
  // on the command line (`fixed`: key → "-option") and the settings in
  // effect (`running`: the stored ones with the options applied).
  struct View {
    Settings stored;
    Settings running;
    std::map<std::string, std::string> fixed;
  };
  // `apply` gets the settings before and after each change, on the thread of
  // `saves`, whose worker writes the file; both outlive the store.
  using Apply = std::function<void(const Settings& before, const Settings& after)>;
  SettingsStore(std::string filename, View start, EventLoop& saves, Apply apply);

  View Current() const;
  // The settings as they are in effect now, the stored ones, and which keys
  // their options fix, as the page reads them:
  // {"fixed":{"min_duty":"-min-duty"},"running":{...},"settings":{...}}.
  std::string ViewJson() const;
  // Checks the change `text` against the current settings and, when it
  // passes, writes the file on the worker, then applies and logs it; `done`
  // on the saves loop's thread with the outcome (500 "Fehler beim
  // Speichern" when the file cannot be written: nothing is applied then).
  void Change(std::string text, std::function<void(service::Change)> done);

 private:
  // The keys `text` sets, with their values in `values`; or the refusal.
  service::Change Check(std::string_view text, Settings& values,
                        std::vector<std::string>& keys) const;

  const std::string filename_;
  EventLoop& saves_;
  Apply apply_;
  mutable std::mutex mu_;  // held to copy or set the view, never across the disk
  View view_;
};

// `stored` with the keys of `fixed` taken from `options`.
Settings WithOptions(Settings stored, const Settings& options,
                     const std::map<std::string, std::string>& fixed);

}  // namespace kestrava::service
