// The mast's settings at start: the command-line options (-park,
// -track-band, -min-duty, -reverse-delay-ms, -brake-pin, -brake-active,
// -brake-release-ms, -brake-engage-ms) over settings.json
// (service/settings.h). An option given on the command line wins over the
// file, and the page may not change that setting while it is given.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "hardware/motor.h"
#include "platform/options.h"
#include "rotator/mast_settings.h"
#include "service/settings.h"

namespace kestrava::app {

// The file the settings are kept in, in the working directory.
inline constexpr char kSettingsFile[] = "settings.json";

class MastOptions {
 public:
  explicit MastOptions(FlagSet& flags);
  // After Parse: why the options cannot work together, empty when they can.
  std::string Check() const;
  // After Parse: reads `file` (service::LoadSettings) and lays the options
  // given over it.
  void Load(const FlagSet& flags, const std::string& file);

  // After Load: the file's settings, those in effect and the options given.
  const service::SettingsStore::View& View() const { return view_; }
  // The motor with the brake's line (if any) requested applied; a line
  // that cannot be had is fatal, as the bridge's lines are.
  std::unique_ptr<hardware::Motor> NewMotor() const;

 private:
  service::Settings options_;  // as the command line set them (defaults where not given)
  std::string* active_;
  std::map<std::string, double*> numbers_;  // key → the option's value
  service::SettingsStore::View view_;
};

// For the control loop: the settings that changed from `before` to `after`
// (all of them without `before`).
rotator::MastSettings ForCore(const service::Settings& after,
                              const service::Settings* before = nullptr);

}  // namespace kestrava::app
