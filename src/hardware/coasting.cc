/*
 * Turns the learned coasting times into JSON text and back, and into a line for the operator.
 * Saving encodes the record and replaces the file; loading reads and decodes it, and falls back to
 * an empty record when either step fails. Decoding is all or nothing: one bad entry in either
 * direction rejects the whole text, with a German reason passed up for the log.
 */
#include "hardware/coasting.h"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <cmath>

#include "platform/file.h"
#include "platform/format.h"
#include "platform/jsonnum.h"
#include "platform/log.h"

namespace kestrava::hardware {
namespace {

namespace json = boost::json;

constexpr double kLongestCoast = 30;  // seconds; anything longer is no coasting

std::string Side(const std::map<int, double>& side) {
  std::string text = "{";
  for (const auto& [duty, seconds] : side) {
    // The opening brace is already one character, so a longer text means an entry came before.
    if (text.size() > 1) text += ", ";
    text += fmt::format("\"{}\": {}", duty, JsonNumber(seconds));
  }
  return text + "}";
}

std::string DecodeSide(const json::object& o, const char* key, std::map<int, double>& out) {
  const json::value* v = o.if_contains(key);
  // A missing side is no error; its map stays empty.
  if (!v) return "";
  if (!v->is_object()) return fmt::format("{} ist kein Objekt", key);
  for (const auto& [name, value] : v->get_object()) {
    int duty = 0;
    for (char c : name) {
      // Testing duty before it grows keeps a long digit string from overflowing: "1000" gets
      // through to the range check below, "10000" stops at its fifth digit.
      if (c < '0' || c > '9' || duty > 100) return fmt::format("{}: kein Tastgrad", key);
      duty = duty * 10 + (c - '0');
    }
    if (name.empty() || duty < 1 || duty > 100) return fmt::format("{}: kein Tastgrad", key);
    if (!value.is_number()) return fmt::format("{}: keine Zahl", key);
    const double seconds = value.to_number<double>();
    if (!std::isfinite(seconds) || seconds < 0 || seconds > kLongestCoast)
      return fmt::format("{}: {} s liegt außerhalb von 0…30 s", key, Fixed(seconds, 2));
    // Leading zeros pass, so "030" and "30" share a key and the later one wins.
    out[duty] = seconds;
  }
  return "";
}

std::string SideText(const std::map<int, double>& side) {
  std::string text;
  for (const auto& [duty, seconds] : side) {
    text += fmt::format("{}{} %: {} s", text.empty() ? "" : ", ", duty, Fixed(seconds, 2));
  }
  return text;
}

}  // namespace

std::string EncodeCoasting(const Coasting& c) {
  return fmt::format("{{\n  \"left\": {},\n  \"right\": {}\n}}\n", Side(c.left), Side(c.right));
}

std::optional<Coasting> DecodeCoasting(std::string_view text, std::string& why) {
  json::error_code ec;
  const json::value v = json::parse(text, ec);
  if (ec) {
    why = "kein JSON: " + ec.message();
    return std::nullopt;
  }
  if (!v.is_object()) {
    why = "kein JSON-Objekt";
    return std::nullopt;
  }
  Coasting c;
  why = DecodeSide(v.get_object(), "left", c.left);
  // The right side is decoded only after a good left one, so the first reason survives.
  if (why.empty()) why = DecodeSide(v.get_object(), "right", c.right);
  if (!why.empty()) return std::nullopt;
  return c;
}

Coasting LoadCoasting(const std::string& filename) {
  RemoveReplaceLeftovers(filename);
  std::string text;
  // Any read error ends here without a log line.
  if (ReadFile(filename, text)) return {};
  std::string why;
  auto c = DecodeCoasting(text, why);
  if (!c) {
    log::Printf("⚠️  {} unbrauchbar, der Nachlauf wird neu gelernt: {}", filename, why);
    return {};
  }
  return *c;
}

Error SaveCoasting(const Coasting& c, const std::string& filename) {
  return ReplaceFileDurably(filename, EncodeCoasting(c));
}

std::string CoastingText(const Coasting& c) {
  std::string text;
  if (!c.left.empty()) text = "links " + SideText(c.left);
  if (!c.right.empty()) text += (text.empty() ? "rechts " : "; rechts ") + SideText(c.right);
  return text;
}

}  // namespace kestrava::hardware
