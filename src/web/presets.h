// The shared presets: up to 12 named angles that every operator's page
// shows, kept in a file in the working directory and replaced whole, as
// the calibration is.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/event_loop.h"
#include "web/http.h"

namespace kestrava::web {

struct Preset {
  std::string name;  // 1 to 20 characters, no control characters
  double angle = 0;  // degrees within -90…450
};

inline constexpr std::size_t kMaxPresets = 12;
inline constexpr std::size_t kMaxPresetName = 20;

// The list from JSON text: an array of objects with exactly "name" and
// "angle", at most 12, names unique. An error says what is wrong.
Error DecodePresets(std::string_view text, std::vector<Preset>& out);
// The array's compact JSON text, without a line feed.
std::string EncodePresets(const std::vector<Preset>& list);
// The list's entity tag, quoted: the same for the same list.
std::string PresetsTag(const std::vector<Preset>& list);
// Whether an If-Match header's value names `tag` (or is "*").
bool IfMatchNames(std::string_view if_match, std::string_view tag);

class Presets {
 public:
  // Reads `file`: a missing one gives the empty list; one that cannot be
  // read as presets gives it too, with a log line. The file is written on
  // the worker of `saves` (it waits for fsync), never on the thread that
  // serves the request; `saves` must outlive the presets.
  Presets(std::string file, EventLoop& saves);

  std::vector<Preset> List() const;
  // Grows with every stored change, so that pages know when to fetch again.
  std::uint64_t Generation() const { return generation_.load(); }

  // GET (and HEAD): {"presets":[...]} with the list's ETag; PUT with a JSON
  // array (or the object GET gives) and If-Match naming the current tag:
  // replaces the list, file first (400 with the reason for a bad one, 500
  // "Fehler beim Speichern"), then answers as GET does. A PUT without
  // If-Match gets 428, one whose tag is no longer current 412 (with the
  // current ETag), and nothing changes; other methods 405.
  boost::asio::awaitable<void> Serve(ReplyWriter& w, const Request& r);

 private:
  struct Stored;
  // On the worker, after the saves handed over before: the tag check, the
  // file and then the list in memory. Only the worker changes the list, so
  // no other change comes between the check and the store.
  Stored Store(const std::string& if_match, const Error& decoded, std::vector<Preset> list);
  void WriteList(ReplyWriter& w, const std::string& tag, const std::string& text) const;

  const std::string file_;
  EventLoop& saves_;
  mutable std::mutex mu_;  // held only to copy or swap the list, never across the disk
  std::vector<Preset> list_;
  std::atomic<std::uint64_t> generation_{1};
};

}  // namespace kestrava::web
