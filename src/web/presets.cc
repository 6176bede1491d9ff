/*
 * Keeps one list of presets in memory and on disk, and lets a client replace it only if it names
 * the tag of the list it last saw. A GET is answered from a copy of the list. A PUT is decoded on
 * the serving thread, then handed to the worker of `saves_`, where Store checks the tag, writes
 * the file and only then swaps the list in memory. Tag, file and reply all build on the text of
 * EncodePresets, so its form has to stay stable.
 */
#include "web/presets.h"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <cmath>
#include <system_error>

#include <fmt/format.h>

#include "platform/file.h"
#include "platform/jsonnum.h"
#include "platform/log.h"
#include "platform/utf8.h"
#include "rotator/rules.h"
#include "service/await_done.h"

namespace kestrava::web {
namespace json = boost::json;

namespace {

// Characters of valid UTF-8 text, or -1 when it is none or holds a control
// character (C0, DEL, C1).
long NameLength(std::string_view s) {
  // Counts code points, not bytes: "Süd" takes 4 bytes and counts as 3. A length of 0 must end the
  // loop, as `i` would no longer advance.
  long n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) {
    const utf8::Char c = utf8::Decode(s.substr(i));
    if (c.length == 0 || c.code < 0x20 || (c.code >= 0x7f && c.code <= 0x9f)) return -1;
    i += c.length;
  }
  return n;
}

}  // namespace

Error DecodePresets(std::string_view text, std::vector<Preset>& out) {
  std::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec) return Error("Favoriten: kein gültiges JSON");
  // The list as GET gives it, {"presets":[...]}, is taken as well.
  if (const json::object* o = v.if_object(); o && o->size() == 1 && o->contains("presets")) {
    // The copy is complete before the assignment destroys the object that `o` points into; `o`
    // must not be used afterwards.
    v = json::value(o->at("presets"));
  }
  if (!v.is_array()) return Error("Favoriten: eine Liste erwartet");
  const json::array& a = v.as_array();
  if (a.size() > kMaxPresets) return Error("Favoriten: höchstens 12");
  std::vector<Preset> list;
  for (const json::value& e : a) {
    const json::object* o = e.if_object();
    if (!o || o->size() != 2 || !o->contains("name") || !o->contains("angle")) {
      return Error("Favoriten: jeder mit Name und Winkel");
    }
    const json::string* name = o->at("name").if_string();
    // A name that isn't a string counts as -1 and so fails the same test as an empty or invalid
    // one.
    const long len = name ? NameLength(*name) : -1;
    if (len < 1 || len > static_cast<long>(kMaxPresetName)) {
      return Error("Favoriten: Name mit 1 bis 20 Zeichen");
    }
    const json::value& angle = o->at("angle");
    if (!angle.is_number()) return Error("Favoriten: Ungültiger Winkel");
    const double deg = angle.to_number<double>();
    // The finite test comes on its own because a NaN would pass both comparisons.
    if (!std::isfinite(deg) || deg < rotator::kLeftLimit || deg > rotator::kRightLimit) {
      return Error("Favoriten: Ungültiger Winkel");
    }
    for (const Preset& p : list) {
      if (p.name == std::string_view(*name)) return Error("Favoriten: Name doppelt");
    }
    list.push_back({std::string(*name), deg});
  }
  // `out` changes only when the whole list is good; after an error it holds what it held before.
  out = std::move(list);
  return {};
}

// The order of keys and the lack of spaces are part of the contract: PresetsTag hashes this text,
// so another layout would change the tag of an unchanged list and turn the next PUT of an open
// page into a 412.
std::string EncodePresets(const std::vector<Preset>& list) {
  std::string text = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) text += ',';
    text += "{\"angle\":";
    text += JsonNumber(list[i].angle);
    text += ",\"name\":";
    AppendJsonString(list[i].name, text);
    text += '}';
  }
  text += ']';
  return text;
}

Presets::Presets(std::string file, EventLoop& saves) : file_(std::move(file)), saves_(saves) {
  std::string text;
  if (ReadFile(file_, text)) return;  // none yet: the empty list
  if (Error err = DecodePresets(text, list_)) {
    log::Printf("⚠️  Fehler beim Lesen der Favoriten, verwende Default: {}", err);
    list_.clear();
  }
}

std::vector<Preset> Presets::List() const {
  std::lock_guard lock(mu_);
  return list_;
}

std::string PresetsTag(const std::vector<Preset>& list) {
  // FNV-1a over the list's text: the same list gives the same tag, also
  // after a restart.
  std::uint64_t h = 14695981039346656037ull;
  // Bytes are taken as unsigned: where char is signed, those from 0x80 up, as in umlauts, would
  // extend their sign into the upper bits of `h` and give another tag.
  for (const unsigned char c : EncodePresets(list)) {
    h ^= c;
    h *= 1099511628211ull;
  }
  // Padded to 16 digits; the quotes belong to the tag and take part in the comparison in
  // IfMatchNames.
  return fmt::format("\"{:016x}\"", h);
}

bool IfMatchNames(std::string_view if_match, std::string_view tag) {
  // "*" or a list of tags; a weak tag (W/"...") never matches here.
  while (!if_match.empty()) {
    // Splitting at commas is enough because the tags made here are hex digits in quotes. For the
    // value "a", "b" the first round compares "a", the second trims the space and compares "b".
    const std::size_t comma = if_match.find(',');
    std::string_view one = if_match.substr(0, comma);
    if_match = comma == std::string_view::npos ? std::string_view() : if_match.substr(comma + 1);
    while (!one.empty() && (one.front() == ' ' || one.front() == '\t')) one.remove_prefix(1);
    while (!one.empty() && (one.back() == ' ' || one.back() == '\t')) one.remove_suffix(1);
    if (one == "*" || one == tag) return true;
  }
  return false;
}

struct Presets::Stored {
  int status = 200;
  std::string error;  // the reply's text unless 200
  std::string tag;    // of the list after the request
  std::string text;   // the list's JSON text, for 200
};

Presets::Stored Presets::Store(const std::string& if_match, const Error& decoded,
                               std::vector<Preset> list) {
  Stored s;
  {
    std::lock_guard lock(mu_);
    s.tag = PresetsTag(list_);
    s.text = EncodePresets(list_);
  }
  // A change is made only on the list its sender saw: two pages editing at
  // once never lose one of the edits without a word.
  if (!IfMatchNames(if_match, s.tag)) return {412, "Favoriten wurden inzwischen geändert", s.tag};
  // Only after the tag check, so a page with an outdated list gets 412 even when its body is bad
  // too.
  if (decoded) return {400, decoded.Text(), s.tag};
  std::string text = EncodePresets(list);
  // The file goes first: if writing fails, the list in memory and its tag stay as they were. The
  // added line feed does no harm on reading, as JSON allows white space at the end.
  if (Error err = ReplaceFileDurably(file_, text + "\n")) {
    log::Printf("❌ Fehler beim Speichern der Favoriten: {}", err);
    return {500, "Fehler beim Speichern", s.tag};
  }
  s.tag = PresetsTag(list);
  s.text = std::move(text);
  {
    std::lock_guard lock(mu_);
    list_ = std::move(list);
  }
  // Raised after the swap, so whoever sees the new number and then asks for the list gets the new
  // one.
  generation_.fetch_add(1);
  return s;
}

void Presets::WriteList(ReplyWriter& w, const std::string& tag, const std::string& text) const {
  w.SetHeader("Content-Type", "application/json");
  w.SetHeader("Cache-Control", "no-store");
  w.SetHeader("ETag", tag);
  w.Write("{\"presets\":" + text + "}\n");
}

boost::asio::awaitable<void> Presets::Serve(ReplyWriter& w, const Request& r) {
  if (r.method == "GET" || r.method == "HEAD") {
    // Tag and text come from one copy; two calls of List could fall on either side of a store and
    // pair a tag with the wrong list.
    std::vector<Preset> list = List();
    WriteList(w, PresetsTag(list), EncodePresets(list));
    co_return;
  }
  if (r.method != "PUT") {
    w.SetHeader("Allow", "GET, HEAD, PUT");
    WriteError(w, "Methode nicht erlaubt", 405);
    co_return;
  }
  if (r.if_match.empty()) {
    WriteError(w, "Favoriten: If-Match fehlt", 428);
    co_return;
  }
  auto list = std::make_shared<std::vector<Preset>>();
  // A decoding error isn't answered here but carried to Store, which has to check the tag first.
  // The job shares ownership of its three inputs and so reads nothing from `r` on the worker.
  auto decoded = std::make_shared<Error>(DecodePresets(r.body, *list));
  auto if_match = std::make_shared<std::string>(r.if_match);
  const Stored s = co_await service::AwaitDone<Stored>([&](auto done) {
    saves_.Offload<Stored>(
        [this, list, decoded, if_match] { return Store(*if_match, *decoded, std::move(*list)); },
        std::move(done));
  });
  if (s.status == 200) {
    WriteList(w, s.tag, s.text);
  } else {
    // The current tag must be set before WriteError, which writes the header.
    if (s.status == 412) w.SetHeader("ETag", s.tag);
    WriteError(w, s.error, s.status);
  }
}

}  // namespace kestrava::web
