/*
 * Checks, stores and reports the service's settings, kept as JSON in one file. The table kNumbers
 * drives range checks, messages and output for the numeric keys; brake_active, the one text
 * setting, is handled beside it. LoadSettings falls back to defaults key by key, and WithOptions
 * lays fixed values over stored ones. SettingsStore keeps stored and running values in one view:
 * Change checks a request, writes the file on the worker of saves_, replaces the view and then
 * calls apply_ if running values differ.
 */
#include "service/settings.h"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <cmath>
#include <filesystem>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "platform/file.h"
#include "platform/jsonnum.h"
#include "platform/log.h"
#include "platform/wiring.h"

namespace kestrava::service {
namespace json = boost::json;

namespace {

// One numeric setting: its key, its name for the operator, its range and
// whether it is whole; the text says what a good value is.
struct Number {
  const char* key;
  double Settings::*field;
  const char* name;
  double min, max;
  bool whole;
  const char* good;
};

// The last text repeats min and max in words, and for brake_pin also the pins that Good refuses,
// so a changed limit needs both.
const Number kNumbers[] = {
    {"park", &Settings::park, "Parkposition", -90, 450, false, "eine Zahl von -90 bis 450"},
    {"track_band", &Settings::track_band, "Nachführband", 0.5, 45, false,
     "eine Zahl von 0,5 bis 45"},
    {"min_duty", &Settings::min_duty, "Mindest-Tastgrad", 1, 100, true,
     "eine ganze Zahl von 1 bis 100"},
    {"reverse_delay_ms", &Settings::reverse_delay_ms, "Pause vor dem Richtungswechsel", 0, 10000,
     true, "eine ganze Zahl von 0 bis 10000"},
    {"brake_pin", &Settings::brake_pin, "GPIO der Bremse", -1, 27, true,
     "-1 (keine Bremse) oder ein GPIO von 0 bis 27 außer 17, 22 und 27"},
    {"brake_release_ms", &Settings::brake_release_ms, "Bremse lösen vor dem Fahren", 0, 10000, true,
     "eine ganze Zahl von 0 bis 10000"},
    {"brake_engage_ms", &Settings::brake_engage_ms, "Bremse anziehen nach dem Stillstand", 0, 10000,
     true, "eine ganze Zahl von 0 bis 10000"},
};
constexpr char kNotObject[] = "kein JSON-Objekt";
constexpr char kActive[] = "brake_active";
constexpr char kActiveName[] = "Pegel, der die Bremse löst";
constexpr char kActiveGood[] = "high oder low";

// Null for brake_active too, which is why callers test for kActive as well.
const Number* NumberOf(std::string_view key) {
  for (const Number& n : kNumbers) {
    if (key == n.key) return &n;
  }
  return nullptr;
}

bool Good(const Number& n, double v) {
  // isfinite is needed for NaN, which would pass both range comparisons.
  if (!std::isfinite(v) || v < n.min || v > n.max) return false;
  if (n.whole && v != std::floor(v)) return false;
  if (n.field == &Settings::brake_pin) {
    if (v == -1) return true;
    return v >= 0 && v != wiring::kIn1 && v != wiring::kIn2 && v != wiring::kEnable;
  }
  return true;
}

// Sets `key` in `s` from `v`; false when the value is bad for it.
bool Set(Settings& s, std::string_view key, const json::value& v) {
  if (key == kActive) {
    const json::string* text = v.if_string();
    if (!text || (*text != "high" && *text != "low")) return false;
    s.brake_active = std::string(*text);
    return true;
  }
  const Number* n = NumberOf(key);
  if (!n || !v.is_number()) return false;
  // An integer such as 5 and a fraction such as 5.0 both convert. s changes only once the value
  // has passed, so a bad one leaves the old value.
  const double d = v.to_number<double>();
  if (!Good(*n, d)) return false;
  s.*(n->field) = d;
  return true;
}

std::string GoodText(std::string_view key) {
  if (key == kActive) return kActiveGood;
  const Number* n = NumberOf(key);
  return n ? n->good : "";
}

std::string NameOf(std::string_view key) {
  if (key == kActive) return kActiveName;
  const Number* n = NumberOf(key);
  return n ? n->name : std::string(key);
}

// The value of `key` as JSON text.
std::string ValueText(const Settings& s, std::string_view key) {
  if (key == kActive) {
    std::string out = "\"";
    out += s.brake_active;
    return out + "\"";
  }
  // key must be brake_active or in the table; for another there is no entry to read.
  return JsonNumber(s.*(NumberOf(key)->field));
}

// The value of `key` as a log line shows it.
std::string Shown(const Settings& s, std::string_view key) {
  if (key == "brake_pin") return s.brake_pin < 0 ? "keine" : ValueText(s, key);
  if (key == kActive) return s.brake_active;
  return ValueText(s, key);
}

std::string Object(const Settings& s, const std::vector<std::string>& keys) {
  std::string out = "{";
  for (const std::string& k : keys) {
    // Length 1 is the opening brace alone, so the first entry gets no comma.
    if (out.size() > 1) out += ',';
    out += '"' + k + "\":" + ValueText(s, k);
  }
  return out + "}";
}

void CopyKey(Settings& to, const Settings& from, std::string_view key) {
  if (key == kActive) {
    to.brake_active = from.brake_active;
  } else if (const Number* n = NumberOf(key)) {
    to.*(n->field) = from.*(n->field);
  }
}

}  // namespace

// The order of keys in the file and in the JSON view. A new number has to be added here as well as
// to kNumbers, or it is accepted but not saved.
const std::vector<std::string>& SettingKeys() {
  static const std::vector<std::string> keys{
      "park",      "track_band", "min_duty",         "reverse_delay_ms",
      "brake_pin", kActive,      "brake_release_ms", "brake_engage_ms"};
  return keys;
}

// For these keys Change updates the stored value and leaves the running one alone.
bool NeedsRestart(std::string_view key) {
  return key == "brake_pin" || key == kActive;
}

// Starts from the defaults and takes over the good entries. {"park":500,"min_duty":20} gives
// min_duty 20, the default park and the problem "park (eine Zahl von -90 bis 450)". Text that is
// no JSON object gives plain defaults and a single problem.
Settings DecodeSettings(std::string_view text, std::vector<std::string>& problems) {
  Settings s;
  std::error_code ec;
  const json::value v = json::parse(text, ec);
  const json::object* o = ec ? nullptr : v.if_object();
  if (!o) {
    problems.push_back(kNotObject);
    return s;
  }
  for (const auto& [key, value] : *o) {
    if (!NumberOf(key) && key != kActive) {
      problems.push_back(fmt::format("{} (unbekannt)", log::Untrusted(std::string(key))));
    } else if (!Set(s, key, value)) {
      problems.push_back(fmt::format("{} ({})", std::string_view(key), GoodText(key)));
    }
  }
  return s;
}

std::string EncodeSettings(const Settings& s) {
  std::string out = "{\n";
  const auto& keys = SettingKeys();
  for (std::size_t i = 0; i < keys.size(); ++i) {
    out += "  \"" + keys[i] + "\": " + ValueText(s, keys[i]);
    out += i + 1 < keys.size() ? ",\n" : "\n";
  }
  return out + "}\n";
}

Settings LoadSettings(const std::string& filename) {
  RemoveReplaceLeftovers(filename);
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link counts as present: it goes on to
  // ReadFile and the failure is logged instead of passing for a first start.
  if (std::filesystem::symlink_status(filename, ec).type() ==
      std::filesystem::file_type::not_found) {
    return {};  // none yet: the defaults
  }
  std::string text;
  if (Error err = ReadFile(filename, text)) {
    log::Printf("⚠️  Fehler beim Lesen der Einstellungen, verwende Default: {}", err);
    return {};
  }
  std::vector<std::string> problems;
  Settings s = DecodeSettings(text, problems);
  // This one problem alone means that nothing could be read; entries about single keys end in a
  // bracket and cannot equal it.
  if (problems == std::vector<std::string>{kNotObject}) {
    log::Printf("⚠️  Fehler beim Lesen der Einstellungen ({}), verwende Default: {}", filename,
                kNotObject);
  } else if (!problems.empty()) {
    log::Printf("⚠️  Fehler beim Lesen der Einstellungen ({}), verwende Default für: {}",
                filename, fmt::join(problems, ", "));
  }
  return s;
}

// stored is a copy, so the caller's settings stay as they are. Keys in fixed take their value from
// options; the others keep the stored one.
Settings WithOptions(Settings stored, const Settings& options,
                     const std::map<std::string, std::string>& fixed) {
  for (const auto& [key, option] : fixed) CopyKey(stored, options, key);
  return stored;
}

SettingsStore::SettingsStore(std::string filename, View start, EventLoop& saves, Apply apply)
    : filename_(std::move(filename)),
      saves_(saves),
      apply_(std::move(apply)),
      view_(std::move(start)) {}

// Returns a copy, so that callers work on one consistent state without holding mu_.
SettingsStore::View SettingsStore::Current() const {
  std::lock_guard lock(mu_);
  return view_;
}

std::string SettingsStore::ViewJson() const {
  const View v = Current();
  std::string fixed = "{";
  for (const auto& [key, option] : v.fixed) {
    if (fixed.size() > 1) fixed += ',';
    fixed += '"' + key + "\":\"" + option + '"';
  }
  fixed += '}';
  return "{\"fixed\":" + fixed + ",\"running\":" + Object(v.running, SettingKeys()) +
         ",\"settings\":" + Object(v.stored, SettingKeys()) + "}\n";
}

// Settings the request does not name keep their defaults in values, so read just those listed in
// keys. The first bad entry refuses the whole request; an empty result accepts it.
service::Change SettingsStore::Check(std::string_view text, Settings& values,
                                     std::vector<std::string>& keys) const {
  std::error_code ec;
  const json::value v = json::parse(text, ec);
  const json::object* o = ec ? nullptr : v.if_object();
  if (!o) return {400, "Einstellungen: ein JSON-Objekt erwartet"};
  const View now = Current();
  for (const auto& [key, value] : *o) {
    if (!NumberOf(key) && key != kActive) {
      return {400, fmt::format("Einstellungen: unbekannter Eintrag „{}“",
                               log::Untrusted(std::string(key)))};
    }
    if (!Set(values, key, value)) {
      return {400, fmt::format("{}: {}", NameOf(key), GoodText(key))};
    }
    const std::string k(key);
    if (auto f = now.fixed.find(k); f != now.fixed.end()) {
      // The page may send the whole form: the value in effect is no change.
      if (ValueText(values, k) == ValueText(now.running, k)) continue;
      return {409, fmt::format("{} ist durch die Option {} festgelegt", NameOf(k), f->second)};
    }
    keys.push_back(k);
  }
  return {};
}

// A refused text calls done before this returns; otherwise done runs later, from the second
// function given to Offload. values and keys are shared pointers because the work outlives this
// call.
void SettingsStore::Change(std::string text, std::function<void(service::Change)> done) {
  auto values = std::make_shared<Settings>();
  auto keys = std::make_shared<std::vector<std::string>>();
  if (service::Change refused = Check(text, *values, *keys); refused.status != 200) {
    return done(std::move(refused));
  }
  struct Done {
    service::Change change;
    Settings before, after;
  };
  // On the worker, after the changes handed over before: only it changes
  // the view, so nothing comes between reading it and storing it.
  saves_.Offload<Done>(
      [this, values, keys] {
        View next = Current();
        const Settings before = next.running;
        for (const std::string& k : *keys) {
          CopyKey(next.stored, *values, k);
          if (!NeedsRestart(k)) CopyKey(next.running, *values, k);
        }
        // Nothing new to store: success without writing the file, and equal before and after keep
        // apply_ from running.
        if (next.stored == Current().stored) return Done{{}, before, before};
        // Saved before the view changes, so after a failed write the old values stay in effect and
        // in view.
        if (Error err = ReplaceFileDurably(filename_, EncodeSettings(next.stored))) {
          log::Printf("❌ Fehler beim Speichern der Einstellungen: {}", err);
          return Done{{500, "Fehler beim Speichern"}, before, before};
        }
        const View old = Current();
        for (const std::string& k : *keys) {
          if (!NeedsRestart(k)) continue;
          if (ValueText(old.stored, k) == ValueText(next.stored, k)) continue;
          log::Printf("⚙️  {}: {} → {} (gilt nach dem Neustart)", NameOf(k),
                      Shown(old.stored, k), Shown(next.stored, k));
        }
        Settings after = next.running;
        {
          // mu_ is held for the swap alone, not during the file write.
          std::lock_guard lock(mu_);
          view_ = std::move(next);
        }
        return Done{{}, before, after};
      },
      [this, done = std::move(done)](Done d) {
        // apply_ comes before the answer. Changing brake_pin alone leaves before and after equal,
        // so it is saved and logged but not applied.
        if (d.change.status == 200 && !(d.before == d.after)) apply_(d.before, d.after);
        done(std::move(d.change));
      });
}

}  // namespace kestrava::service
