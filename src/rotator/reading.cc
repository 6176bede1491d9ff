/*
 * Lets requests that arrive during one conversion share its result, and compares successive
 * readings to notice a mast that turned while the motor stood. A conversion ends through the
 * loop's timer, even when it failed to start. The owner's callback then runs first, the waiting
 * readers next and the closing callback last.
 */
#include "rotator/reading.h"

#include <cmath>

#include "hardware/calibration.h"
#include "platform/format.h"
#include "platform/log.h"

namespace kestrava::rotator {

SharedReading::SharedReading(EventLoop& loop, hardware::ADS1115& ads, Reader ended,
                             std::function<void()> after)
    : loop_(loop), ads_(ads), ended_(std::move(ended)), after_(std::move(after)), timer_(loop) {}

void SharedReading::Read(Reader reader) {
  readers_.push_back(std::move(reader));
  if (converting_) return;
  converting_ = true;
  started_ = loop_.Now();
  if (Error err = ads_.StartConversion()) {
    // A failing transfer ends the reading at once, as its own event.
    timer_.After(Clock::duration::zero(), [this, err] {
      last_ = Reading{0, 0, err, last_.seq + 1, loop_.Now(), started_};
      Ended();
    });
    return;
  }
  timer_.After(hardware::kConversionWait, [this] {
    hardware::AngleResult r = ads_.FinishConversion();
    last_ = Reading{r.degrees, r.volts, std::move(r.err), last_.seq + 1, loop_.Now(), started_};
    Ended();
  });
}

const Reading* SharedReading::Recent(Clock::duration max_age) const {
  // A seq of 0 means no reading has ended yet.
  if (converting_ || last_.seq == 0 || last_.err || loop_.Now() - last_.at > max_age)
    return nullptr;
  return &last_;
}

void SharedReading::Ended() {
  converting_ = false;
  ended_(last_);
  std::vector<Reader> waiting;
  // Emptied before the calls: a reader that calls Read again joins a new conversion, not this
  // loop.
  waiting.swap(readers_);
  const Reading r = last_;
  for (auto& reader : waiting) reader(r);
  after_();
}

void SharedReading::Close() {
  timer_.Cancel();
  readers_.clear();
}

void SelfMotion::Note(const Reading& r, bool running) {
  const double diff = std::fabs(r.degrees - degrees_);
  // The motor must have been at rest at the previous note too; the first one after a run only sets
  // the baseline.
  if (known_ && !ran_ && !running && diff > 2) {
    log::Printf("Eigenbewegung um {} von {} nach {} festgestellt", Fixed(diff, 1),
                Fixed(degrees_, 1), Fixed(r.degrees, 1));
  }
  degrees_ = r.degrees;
  volts_ = r.volts;
  known_ = true;
  ran_ = running;
}

void SelfMotion::Rescale(const hardware::Calibration& cal) {
  // Converted anew from the stored voltage, so a changed calibration does not pass for movement.
  degrees_ = cal.Degrees(volts_);
}

}  // namespace kestrava::rotator
