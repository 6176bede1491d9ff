/*
 * Compares estimates rounded to hundredths and hands a changed one to the loop's worker. KeepIn
 * must name the file first, since Save drops everything until then. A write's completion starts
 * the next, so two never overlap.
 */
#include "rotator/coast_store.h"

#include <cmath>
#include <utility>

#include "platform/log.h"
#include "rotator/control.h"

namespace kestrava::rotator {
namespace {

// To the hundredth of a second, as the file keeps it in effect: a change
// below that is not worth a write to the card.
hardware::Coasting Rounded(hardware::Coasting c) {
  for (auto* side : {&c.left, &c.right}) {
    for (auto& [duty, seconds] : *side) seconds = std::round(seconds * 100) / 100;
  }
  return c;
}

}  // namespace

void CoastStore::KeepIn(std::string filename, const hardware::Coasting& loaded) {
  filename_ = std::move(filename);
  // Rounded as in Save so that like meets like: 1.234 loaded and 1.231 learned both give 1.23, and
  // nothing is written.
  written_ = Rounded(loaded);
}

void CoastStore::Save(const hardware::Coasting& c) {
  if (filename_.empty() || closed_) return;
  hardware::Coasting rounded = Rounded(c);
  if (writing_) {
    // Compared only when the write ends, because written_ may change by then.
    next_ = std::move(rounded);
    waiting_ = true;
    return;
  }
  if (rounded == written_) return;
  Write(std::move(rounded));
}

void CoastStore::Write(hardware::Coasting c) {
  writing_ = true;
  auto record = std::make_shared<hardware::Coasting>(std::move(c));
  loop_.Offload<Error>([record, filename = filename_] { return SaveCoasting(*record, filename); },
                       [this, record](Error err) {
                         writing_ = false;
                         if (closed_) return;
                         if (err) {
                           log::Printf("❌ Fehler beim Speichern des Nachlaufs: {}", err);
                         } else {
                           // Set only on success: after a failure the same estimate, saved again,
                           // still differs and is retried.
                           written_ = *record;
                         }
                         if (!waiting_) return;
                         waiting_ = false;
                         if (!(next_ == written_)) Write(std::move(next_));
                       });
}

void Rotator::KeepCoasting(std::string filename, hardware::Coasting learned) {
  // Control belongs to the loop's thread; mutable lets the captures be moved on, not copied.
  loop_.Post([control = control_.get(), filename = std::move(filename),
              learned = std::move(learned)]() mutable {
    control->KeepCoasting(std::move(filename), std::move(learned));
  });
}

}  // namespace kestrava::rotator
