#include "app/console_calibration.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "hardware/ads1115.h"
#include "hardware/calibration.h"
#include "platform/parse_float.h"

namespace kestrava::app {
namespace {

// Each line is on the terminal before the dialogue waits for the operator.
void Say(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Reads and drops one line of standard input, its line end included. The end
// of input also ends the wait. Reads byte by byte on the descriptor so that
// nothing of the next line is swallowed into a buffer.
void WaitForEnter() {
  char c;
  for (;;) {
    ssize_t n = read(STDIN_FILENO, &c, 1);
    if (n == 1 && c == '\n') return;
    if (n == 0) return;
    if (n < 0 && errno != EINTR) return;
  }
}

// One line of standard input without its line end, read as WaitForEnter
// reads; nullopt at the end of input. A line longer than 80 bytes is cut.
std::optional<std::string> ReadLine() {
  std::string line;
  char c;
  for (;;) {
    const ssize_t n = read(STDIN_FILENO, &c, 1);
    if (n == 1 && c == '\n') return line;
    if (n == 1 && line.size() < 80) line += c;
    if (n == 0) return line.empty() ? std::nullopt : std::optional(line);
    if (n < 0 && errno != EINTR) return std::nullopt;
  }
}

// The optional step after the ends: "the mast is now at N°", as often as
// the operator likes, until an empty line or the end of input. Each point
// is taken at the turn of N nearest the angle the ends give, and saved.
void TakeMorePoints(hardware::ADS1115& ads) {
  Say("➕ Optional: Mast auf eine bekannte Richtung drehen (Kompass, Landmarke), den Winkel "
      "eingeben und Enter drücken; leere Zeile: fertig.");
  hardware::Calibration& cal = ads.calibration();
  for (;;) {
    std::optional<std::string> line = ReadLine();
    if (line && !line->empty() && line->back() == '\r') line->pop_back();
    if (!line || line->empty()) return;
    const std::optional<double> bearing = ParseFiniteFloat(*line);
    if (!bearing) {
      Say("❌ Kein Winkel – bitte eine Zahl eingeben (leere Zeile: fertig)");
      continue;
    }
    auto [volts, err] = ads.ReadVoltage();
    if (err) {
      Say(fmt::format("❌ Fehler beim Lesen der Spannung (Punkt): {}", err));
      return;
    }
    const double here = cal.Degrees(volts);
    const double degrees = *bearing + 360 * std::round((here - *bearing) / 360);
    if (std::string why = cal.AddPoint({degrees, volts}); !why.empty()) {
      Say("❌ Punkt nicht übernommen: " + why);
      continue;
    }
    if (Error save = cal.Save("calibration.json")) {
      Say(fmt::format("❌ Fehler beim Speichern der Kalibrierung: {}", save));
      return;
    }
    Say(fmt::format("✅ Punkt {:.1f}° gespeichert: {:.3f} V", degrees, volts));
  }
}

// Asks for one end point, waits for Enter and reads it; a failed reading is
// reported and gives nullopt.
std::optional<double> TakePoint(hardware::ADS1115& ads, std::string_view prompt,
                                std::string_view which) {
  Say(prompt);
  WaitForEnter();
  auto [volts, err] = ads.ReadVoltage();
  if (err) {
    Say(fmt::format("❌ Fehler beim Lesen der Spannung ({}): {}", which, err));
    return std::nullopt;
  }
  return volts;
}

}  // namespace

void runCalibration(hardware::ADS1115& ads) {
  Say("⚙️  Starte Kalibrierung...");
  auto min_volts =
      TakePoint(ads, "➡️  Drehe Potentiometer auf Minimum und drücke Enter.", "Minimum");
  if (!min_volts) return;
  auto max_volts =
      TakePoint(ads, "➡️  Drehe Potentiometer auf Maximum und drücke Enter.", "Maximum");
  if (!max_volts) return;

  // Two readings this close are one position: the mast did not move, or both
  // waits ended at once at the end of the input. Stored, they would make
  // every angle infinite or not a number.
  if (std::fabs(*max_volts - *min_volts) < hardware::kMinCalibrationSpan) {
    Say("❌ Kalibrierung nicht gespeichert: Minimum und Maximum liegen zu nah beieinander");
    return;
  }

  hardware::Calibration& cal = ads.calibration();
  cal.SetMinVoltage(*min_volts);
  cal.SetMaxVoltage(*max_volts);
  if (Error err = cal.Save("calibration.json")) {
    Say(fmt::format("❌ Fehler beim Speichern der Kalibrierung: {}", err));
    return;
  }
  Say(fmt::format("✅ Kalibrierung gespeichert: {:.3f} V – {:.3f} V", *min_volts, *max_volts));
  TakeMorePoints(ads);
}

}  // namespace kestrava::app
