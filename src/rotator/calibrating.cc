// The rotator's calibration operations: the ends and the points between
// them, live at once and saved.
#include <cmath>
#include <functional>
#include <memory>

#include "hardware/calibration.h"
#include "platform/log.h"
#include "rotator/control.h"
#include "rotator/rules.h"

namespace kestrava::rotator {
namespace {

constexpr char kFile[] = "calibration.json";

// The file waits for fsync, so it is written on the loop's worker: the loop
// goes on meanwhile, and `saved` runs on the loop once the record is on
// disk (or with why not). The record as it is now, ends and points, is what
// is saved.
void Save(Rotator::Control& control, std::function<void(Error)> saved) {
  const hardware::Calibration& cal = control.calibration();
  auto record = std::make_shared<hardware::Calibration>(cal.MinVoltage(), cal.MaxVoltage());
  record->SetPoints(cal.Points());
  control.loop.Offload<Error>([record] { return record->Save(kFile); },
                              [&control, saved = std::move(saved)](Error err) {
                                if (control.closed()) return;
                                if (err)
                                  log::Printf("❌ Fehler beim Speichern der Kalibrierung: {}", err);
                                saved(std::move(err));
                              });
}

void SaveEnds(Rotator::Control& control, CalibrationEnd end, double volts, Done<Calibrated> done) {
  Save(control, [end, volts, done](Error err) {
    if (err) return done({0, kSaveFailed});
    log::Printf("Kalibrierung ({}): {:.3f} V gespeichert",
                end == CalibrationEnd::Max ? "max" : "min", volts);
    done({volts, {}});
  });
}

// After the points changed: the change is saved, and the caller learns the
// points.
void PointsChanged(Rotator::Control* control, const std::string& line, double volts,
                   const Done<Calibrated>& done) {
  control->CalibrationChanged(false);
  Save(*control, [control, line, volts, done](Error err) {
    const std::vector<hardware::CalibrationPoint> points = control->calibration().Points();
    if (err) return done({0, kSaveFailed, points});
    log::Line(line);
    done({volts, {}, points});
  });
}

}  // namespace

void Rotator::Calibrate(CalibrationEnd end, Done<Calibrated> done) {
  loop_.Post([control = control_.get(), end, done = std::move(done)] {
    control->Read([control, end, done](const Reading& r) {
      if (r.err) {
        log::Line("Fehler beim Lesen des Poti");
        return done({0, kVoltageUnread});
      }
      hardware::Calibration& cal = control->calibration();
      if (end == CalibrationEnd::Max) {
        cal.SetMaxVoltage(r.volts);
      } else if (end == CalibrationEnd::Min) {
        cal.SetMinVoltage(r.volts);
      } else {
        return done({0, kBadCalibrationEnd});
      }
      // The new end is live from here on, even if the file cannot be
      // written. The client learns only that saving failed; the log keeps
      // why.
      control->CalibrationChanged(true);
      SaveEnds(*control, end, r.volts, done);
    });
  });
}

void Rotator::CalibratePoint(double degrees, Done<Calibrated> done) {
  loop_.Post([control = control_.get(), degrees, done = std::move(done)] {
    if (!std::isfinite(degrees)) return done({0, kBadAngle, {}});
    control->Read([control, degrees, done](const Reading& r) {
      hardware::Calibration& cal = control->calibration();
      if (r.err) return done({0, kVoltageUnread, cal.Points()});
      // The turn of the bearing nearest the mast as it stands.
      double at = degrees;
      if (std::isfinite(r.degrees)) at += 360 * std::round((r.degrees - degrees) / 360);
      while (at > kRightLimit) at -= 360;
      while (at < kLeftLimit) at += 360;
      if (std::string problem = cal.AddPoint({at, r.volts}); !problem.empty()) {
        log::Printf("⚠️  Kalibrierpunkt {:.1f}° ({:.3f} V) abgelehnt: {}", at, r.volts,
                    problem);
        return done({0, {Fault::BadInput, problem}, cal.Points()});
      }
      PointsChanged(control,
                    fmt::format("Kalibrierpunkt {:.1f}°: {:.3f} V gespeichert", at, r.volts),
                    r.volts, done);
    });
  });
}

void Rotator::RemoveCalibrationPoint(double degrees, Done<Calibrated> done) {
  loop_.Post([control = control_.get(), degrees, done = std::move(done)] {
    hardware::Calibration& cal = control->calibration();
    if (!std::isfinite(degrees) || !cal.RemovePoint(degrees)) {
      return done({0, kNoSuchPoint, cal.Points()});
    }
    PointsChanged(control, fmt::format("Kalibrierpunkt {:.1f}° entfernt", degrees), 0, done);
  });
}

void Rotator::CalibrationPoints(Done<Calibrated> done) {
  loop_.Post([control = control_.get(), done = std::move(done)] {
    done({0, {}, control->calibration().Points()});
  });
}

}  // namespace kestrava::rotator
