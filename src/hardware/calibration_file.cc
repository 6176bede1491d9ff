// calibration.json: decoding it (the ends as the earlier versions wrote them,
// points where a reader of the ends alone skips them), loading it at start
// and saving it durably.
#include "hardware/calibration.h"

#include <locale.h>
#include <stdlib.h>

#include <algorithm>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <cmath>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/ascii.h"
#include "platform/file.h"
#include "platform/format.h"
#include "platform/jsonnum.h"
#include "platform/log.h"

namespace kestrava::hardware {
namespace {

namespace json = boost::json;

// ---------------------------------------------------------------------------
// Decoding

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The code unit of a "\uXXXX" escape starting at text[i] (the backslash).
std::optional<unsigned> EscapedUnit(const std::string& text, std::size_t i) {
  if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return std::nullopt;
  for (std::size_t j = i + 2; j < i + 6; ++j) {
    if (!IsHex(text[j])) return std::nullopt;
  }
  return static_cast<unsigned>(std::stoul(text.substr(i + 2, 4), nullptr, 16));
}

// Files written by hand may hold a surrogate escape without its partner
// ("\ud800"). That is valid JSON text and stands for U+FFFD, but the parser
// refuses it, so such escapes become "\ufffd" first (same length, so offsets
// in error descriptions still fit the file).
void ReplaceLoneSurrogates(std::string& text) {
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!in_string) {
      if (c == '"') in_string = true;
      continue;
    }
    if (c == '"') {
      in_string = false;
    } else if (c == '\\') {
      auto unit = EscapedUnit(text, i);
      if (!unit) {
        ++i;  // a one-character escape; a bad one is the parser's to report
        continue;
      }
      if (*unit >= 0xD800 && *unit < 0xDC00) {
        auto next = EscapedUnit(text, i + 6);
        if (next && *next >= 0xDC00 && *next < 0xE000) {
          i += 11;  // a proper pair
          continue;
        }
        text.replace(i + 2, 4, "fffd");
      } else if (*unit >= 0xDC00 && *unit < 0xE000) {
        text.replace(i + 2, 4, "fffd");
      }
      i += 5;
    }
  }
}

// A JSON number's text as the nearest double; nullopt when it lies beyond the
// range of a double. A value too small for the range reads as 0 (or the
// nearest subnormal), which is no error.
std::optional<double> NumberValue(const std::string& text) {
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
  double v = strtod_l(text.c_str(), nullptr, c_locale);
  if (std::isinf(v)) return std::nullopt;
  return v;
}

// Walks the parser's events in document order so that every member is seen,
// duplicates included, and keeps the first kind mismatch it meets. Decoding
// continues after a mismatch, so that a syntax error later in the text is
// the one reported, as the syntax is checked before the content.
class CalibrationHandler {
 public:
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  double min_voltage = 0;
  double max_voltage = 0;
  bool has_min = false;
  bool has_max = false;
  std::string mismatch;  // empty: no kind mismatch

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }

  bool on_object_begin(json::error_code&) {
    if (depth_ == 0) {
      top_is_object_ = true;
    } else {
      ValueKindMismatch("an object");
    }
    ++depth_;
    return true;
  }
  bool on_object_end(std::size_t, json::error_code&) {
    --depth_;
    return true;
  }
  bool on_array_begin(json::error_code&) {
    ValueKindMismatch("an array");
    ++depth_;
    return true;
  }
  bool on_array_end(std::size_t, json::error_code&) {
    --depth_;
    return true;
  }

  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    key_.append(s.data(), s.size());
    if (depth_ == 1 && top_is_object_) {
      field_ = MatchField(key_);
      field_key_ = key_;
      awaiting_member_value_ = true;
    }
    key_.clear();
    return true;
  }

  bool on_string_part(json::string_view, std::size_t, json::error_code&) { return true; }
  bool on_string(json::string_view, std::size_t, json::error_code&) {
    ValueKindMismatch("a string");
    return true;
  }
  bool on_bool(bool, json::error_code&) {
    ValueKindMismatch("a boolean");
    return true;
  }
  bool on_null(json::error_code&) {
    // null leaves the field as it is, and a null document is an empty record.
    if (IsMemberValue()) awaiting_member_value_ = false;
    return true;
  }

  bool on_number_part(json::string_view s, json::error_code&) {
    number_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(int64_t, json::string_view s, json::error_code& ec) { return OnNumber(s, ec); }
  bool on_uint64(uint64_t, json::string_view s, json::error_code& ec) { return OnNumber(s, ec); }
  bool on_double(double, json::string_view s, json::error_code& ec) { return OnNumber(s, ec); }

  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  double* MatchField(std::string_view key) {
    if (key == "min_voltage") return &min_voltage;
    if (key == "max_voltage") return &max_voltage;
    if (EqualFoldAscii(key, "min_voltage")) return &min_voltage;
    if (EqualFoldAscii(key, "max_voltage")) return &max_voltage;
    return nullptr;
  }

  bool IsMemberValue() const { return depth_ == 1 && awaiting_member_value_; }

  // Called for every value that is not a number or null.
  void ValueKindMismatch(const char* kind) {
    if (depth_ == 0) {
      Note(fmt::format("the file holds {}, not an object", kind));
    } else if (IsMemberValue()) {
      awaiting_member_value_ = false;
      if (field_) Note(fmt::format("{} is {}, not a number", field_key_, kind));
    }
  }

  bool OnNumber(json::string_view last_part, json::error_code&) {
    number_.append(last_part.data(), last_part.size());
    if (depth_ == 0) {
      Note("the file holds a number, not an object");
    } else if (IsMemberValue()) {
      awaiting_member_value_ = false;
      if (field_) {
        if (auto v = NumberValue(number_)) {
          *field_ = *v;
          (field_ == &min_voltage ? has_min : has_max) = true;
        } else {
          Note(fmt::format("{} is out of range: {}", field_key_, number_));
        }
      }
    }
    number_.clear();
    return true;
  }

  void Note(std::string what) {
    if (mismatch.empty()) mismatch = std::move(what);
  }

  int depth_ = 0;
  bool top_is_object_ = false;
  bool awaiting_member_value_ = false;
  double* field_ = nullptr;
  std::string field_key_;
  std::string key_;
  std::string number_;
};

std::string CharText(unsigned char c) {
  if (c >= 0x20 && c < 0x7f) return fmt::format("'{}'", static_cast<char>(c));
  return fmt::format("byte 0x{:02x}", c);
}

// The list under "points", read from the whole value; the reason it is no
// list of points, empty when it is one (or absent).
std::string DecodePoints(const std::string& text, const json::parse_options& options,
                         std::vector<CalibrationPoint>& out) {
  json::error_code ec;
  const json::value v = json::parse(text, ec, {}, options);
  if (ec || !v.is_object()) return "";
  const json::value* list = v.get_object().if_contains("points");
  if (!list || list->is_null()) return "";
  if (!list->is_array()) return "points ist keine Liste";
  std::vector<CalibrationPoint> points;
  for (const json::value& item : list->get_array()) {
    const json::object* o = item.if_object();
    const json::value* deg = o ? o->if_contains("degrees") : nullptr;
    const json::value* volts = o ? o->if_contains("volts") : nullptr;
    if (!deg || !volts || !deg->is_number() || !volts->is_number()) {
      return "ein Eintrag in points ist kein {\"degrees\": Zahl, \"volts\": Zahl}";
    }
    points.push_back({deg->to_number<double>(), volts->to_number<double>()});
  }
  if (points.size() > kMaxCalibrationPoints) {
    return fmt::format("mehr als {} Punkte", kMaxCalibrationPoints);
  }
  std::sort(points.begin(), points.end(),
            [](const auto& a, const auto& b) { return a.degrees < b.degrees; });
  out = std::move(points);
  return "";
}

std::mutex& SaveMutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace

DecodeResult DecodeCalibration(std::string_view input) {
  std::string text(input);
  ReplaceLoneSurrogates(text);

  json::parse_options options;
  options.max_depth = 10000;          // deep values under other keys are merely skipped
  options.allow_invalid_utf8 = true;  // such bytes can only sit in texts that are skipped
  json::basic_parser<CalibrationHandler> parser(options);
  json::error_code ec;
  const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);

  DecodeResult result;
  if (ec == json::error::incomplete) {
    result.err = Error("unexpected end of JSON input");
  } else if (ec) {
    result.err = Error(fmt::format("invalid JSON at offset {}: {}", used, ec.message()));
  } else if (used < text.size()) {
    result.err = Error(fmt::format("invalid character {} after top-level value",
                                   CharText(static_cast<unsigned char>(text[used]))));
  } else if (!parser.handler().mismatch.empty()) {
    result.err = Error(parser.handler().mismatch);
  } else {
    result.min_voltage = parser.handler().min_voltage;
    result.max_voltage = parser.handler().max_voltage;
    result.has_min = parser.handler().has_min;
    result.has_max = parser.handler().has_max;
    result.points_err = DecodePoints(text, options, result.points);
  }
  return result;
}

std::unique_ptr<Calibration> LoadCalibration(const std::string& filename) {
  {
    // A save killed half-way left its temporary file; clear those first.
    std::lock_guard lock(SaveMutex());
    RemoveReplaceLeftovers(filename);
  }
  std::string text;
  const bool readable = !ReadFile(filename, text);
  if (!readable) {
    log::Printf("⚠️  Keine Kalibrierungsdatei gefunden, verwende Default.");
    return DefaultCalibration();
  }

  DecodeResult decoded = DecodeCalibration(text);
  if (decoded.err) {
    log::Printf("⚠️  Fehler beim Lesen der Kalibrierung, verwende Default: {}", decoded.err);
    return DefaultCalibration();
  }
  // A pair that decodes is still no calibration when a point is missing or
  // the two cannot be end points: treated as no file at all.
  std::string problem;
  if (!decoded.has_min || !decoded.has_max) {
    problem = !decoded.has_min && !decoded.has_max ? "min_voltage und max_voltage fehlen"
              : !decoded.has_min                   ? "min_voltage fehlt"
                                                   : "max_voltage fehlt";
  } else {
    problem = CalibrationProblem(decoded.min_voltage, decoded.max_voltage);
  }
  if (!problem.empty()) {
    log::Printf("⚠️  Ungültige Kalibrierung, verwende Default: {}", problem);
    return DefaultCalibration();
  }
  auto calibration = std::make_unique<Calibration>(decoded.min_voltage, decoded.max_voltage);
  // Points that cannot serve are left out; the ends stand, as a reader of
  // the ends alone would take them.
  if (decoded.points_err.empty()) {
    decoded.points_err = PointsProblem(decoded.min_voltage, decoded.max_voltage, decoded.points);
  }
  if (!decoded.points_err.empty()) {
    log::Printf("⚠️  Ungültige Kalibrierpunkte, verwende nur die Endpunkte: {}",
                decoded.points_err);
  } else {
    calibration->SetPoints(std::move(decoded.points));
  }
  return calibration;
}

EncodeResult EncodeCalibration(double min_voltage, double max_voltage,
                               const std::vector<CalibrationPoint>& points) {
  std::vector<double> values{min_voltage, max_voltage};
  for (const CalibrationPoint& p : points) {
    values.push_back(p.degrees);
    values.push_back(p.volts);
  }
  for (double v : values) {
    if (!std::isfinite(v)) return {"", Error("json: unsupported value: " + Fixed(v, 0))};
  }
  std::string text = fmt::format("{{\n  \"min_voltage\": {},\n  \"max_voltage\": {}",
                                 JsonNumber(min_voltage), JsonNumber(max_voltage));
  if (!points.empty()) {
    text += ",\n  \"points\": [";
    for (std::size_t i = 0; i < points.size(); ++i) {
      text += fmt::format("{}\n    {{\"degrees\": {}, \"volts\": {}}}", i ? "," : "",
                          JsonNumber(points[i].degrees), JsonNumber(points[i].volts));
    }
    text += "\n  ]";
  }
  text += "\n}";
  return {std::move(text), {}};
}

Error Calibration::Save(const std::string& filename) const {
  // The pair is read under the lock: of two overlapping saves, the one that
  // writes last then holds both latest values, so the file never ends up
  // older than the record.
  std::lock_guard lock(SaveMutex());
  EncodeResult encoded = EncodeCalibration(MinVoltage(), MaxVoltage(), Points());
  if (encoded.err) return encoded.err;
  return ReplaceFileDurably(filename, encoded.text);
}

}  // namespace kestrava::hardware
