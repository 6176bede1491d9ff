#include "app/startup.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "app/add_user.h"
#include "app/console_calibration.h"
#include "app/mast_options.h"
#include "app/mqtt_options.h"
#include "app/signals.h"
#include "app/version.h"
#include "hardware/ads1115.h"
#include "hardware/coasting.h"
#include "hardware/motor.h"
#include "platform/event_loop.h"
#include "platform/format.h"
#include "platform/i2c.h"
#include "platform/log.h"
#include "platform/options.h"
#include "platform/rig.h"
#include "platform/wiring.h"
#include "rotator/rotator.h"
#include "rotctld/listener.h"
#include "rotctld/target.h"
#include "service/io_threads.h"
#include "station/front_ends.h"
#include "web/endpoints.h"

namespace kestrava::app {
namespace {

// "day.month.year hour:minute:second" of the local time now.
std::string StartTimeText() {
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  char buf[32];
  strftime(buf, sizeof buf, "%d.%m.%Y %H:%M:%S", &local);
  return buf;
}

// SCHED_FIFO priority of the control loop where the process may have it;
// the PWM thread has 20.
constexpr int kControlLoopPriority = 10;

[[noreturn]] void ExitNow(int status) {
  log::Flush();
  std::_Exit(status);
}

}  // namespace

int Main(int argc, char** argv) {
  // A reader of the log that goes away (a closed pipe) must not end the
  // process in the middle of a motion: writes to it fail instead.
  IgnoreBrokenPipes();
  SetI2CLogLevel(I2CLogLevel::Info);

  FlagSet flags(argc > 0 ? argv[0] : "kestrava");
  bool* calibrate = flags.Bool("calibrate", false, "Startet Kalibrierung des Potentiometers");
  std::string* addr = flags.String("addr", ":443", "Adresse und Port (Standard: :443 für HTTPS)");
  // With a brake (-brake-pin, or the one in settings.json) it is applied as
  // well; the usage text stays as the operators' scripts and documents know
  // it.
  bool* pins_low = flags.Bool("pins-low", false,
                              "Setzt die Motor-Pins (GPIO 17, 27, 22) auf Low und beendet sich");
  std::string* rotctld_addr = flags.String(
      "rotctld", "", "Adresse und Port der rotctld-Schnittstelle, z. B. :4533 (leer: aus)");
  double* per_client =
      flags.Float("rotctld-per-client", rotctld::kPerClient,
                  "Höchstzahl gleichzeitiger rotctld-Verbindungen von einer Client-Adresse",
                  [](double n) -> std::string {
                    if (n < 1 || n > rotctld::kMaxClients || n != std::floor(n))
                      return "not a whole number in 1…32";
                    return "";
                  });
  bool* learn_min_duty = flags.Bool("learn-min-duty", false,
                                    "Lernt den Mindest-Tastgrad: steht der Mast dabei 1 s still, "
                                    "steigt er um 10 (höchstens 100)");
  std::string* users = flags.String(
      "users", "",
      "Benutzerdatei: mit ihr verlangt die Seite eine Anmeldung (leer: ohne Anmeldung)");
  std::string* adduser = flags.String(
      "adduser", "",
      "Setzt das Passwort dieses Benutzers in der Benutzerdatei (-users, sonst users)");
  const station::Flags station_flags = station::DefineFlags(flags);
  const MqttOptions mqtt(flags);
  MastOptions mast(flags);
  auto outcome = flags.Parse(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  if (outcome.proceed) {
    std::string why = station::CheckFlags(station_flags);
    if (why.empty()) why = mast.Check();
    if (!why.empty()) outcome = {false, 2, why + "\n" + flags.Usage()};
  }
  if (!outcome.proceed) {
    std::fputs(outcome.diagnostics.c_str(), stderr);
    ExitNow(outcome.exit_status);
  }
  if (!adduser->empty()) {
    ExitNow(AddUser(users->empty() ? "users" : *users, *adduser));
  }
  // The mast's settings, before any line is requested: the brake's line
  // may come from the file.
  mast.Load(flags, kSettingsFile);
  if (*pins_low) {
    // After the service has ended, however it ended: the lines keep their
    // last levels on the board until someone drives them. A brake is
    // requested applied and stays so.
    mast.NewMotor()->Close();
    ExitNow(0);
  }

  std::string version = kBuildVersion;
  std::string build_date = kBuildDate;
  if (build_date == "BuildDate") {
    version = "aktueller Arbeitsstand";
    build_date = StartTimeText();
  }

  // Owned here; this frame never unwinds (the process ends through _Exit),
  // so the signal watcher and the core may hold it until the end.
  std::unique_ptr<hardware::Motor> motor = mast.NewMotor();
  InstallFatalSignalHandlers(*motor);
  const auto signal_watcher = StartSignalWatcher(*motor);

  auto [ads, ads_err] = hardware::NewADS1115(wiring::kI2CBus, wiring::kAdcAddress);
  if (ads_err) log::Fatalf("Fehler beim Initialisieren des ADS1115: {}", ads_err);
  // The sensor lives until the process ends; the service shares it by reference.
  hardware::ADS1115& sensor = *ads.release();

  if (*calibrate) {
    runCalibration(sensor);
    sensor.Close();
    motor->Close();
    ExitNow(0);
  }

  auto reading = sensor.ReadAngle();  // a failed reading shows as 0
  log::Printf("🚀 Kestrava Version {} ({}) gestartet", version, build_date);
  log::Printf("📡 Aktueller Winkel: {}°", Fixed(reading.degrees, 1));

  // Declared in the order they depend on each other. None of them is ever
  // destroyed: the service ends with the process, through the signal watcher
  // or the fatal line below.
  // The control loop: the one thread that commands the motor. Above the
  // I/O threads (so that STOP is not held up by a flood of requests) and
  // below the PWM thread; its handlers are short and never wait.
  ThreadLoop control(kControlLoopPriority);
  const service::Settings& settings = mast.View().running;
  rotator::Rotator core(control, *motor, sensor, version + " vom " + build_date,
                        settings.track_band);
  core.Configure(ForCore(settings));
  core.LearnMinDuty(*learn_min_duty);
  // The page's changes: written by the loop's worker, then taken by the
  // loop.
  auto* settings_store = new service::SettingsStore(
      kSettingsFile, mast.View(), control,
      [&core](const service::Settings& before, const service::Settings& after) {
        core.Configure(ForCore(after, &before));
      });
  // Beside calibration.json: what the mast coasts on, learned before.
  core.KeepCoasting("coasting.json", hardware::LoadCoasting("coasting.json"));
  StopThroughCore(core);
  // The first reading becomes the target before any front end listens.
  std::promise<void> started;
  core.Start([&started] { started.set_value(); });
  started.get_future().wait();

  // The loop every front end serves on; it ends only with a front end's failure.
  service::IoThreads loop;
  Error err =
      web::StartWeb(loop, control, core, *addr, "server.crt", "server.key", *users, settings_store);
  if (!err && !rotctld_addr->empty()) {
    // The simulated rig's benchmarks may raise the limit: they all connect
    // from one address.
    const int limit = std::max(
        static_cast<int>(*per_client),
        static_cast<int>(std::min<std::size_t>(rig::ConnectionsPerClient(), rotctld::kMaxClients)));
    err = rotctld::Serve(loop, *rotctld_addr, core, limit);
  }
  if (!err) err = station::Serve(loop, station_flags, core, static_cast<int>(*per_client));
  if (!err) err = mqtt.Start(loop, core);
  if (!err) err = loop.Run();
  log::Fatalf("Fehler beim Starten des Servers: {}", err);
}

}  // namespace kestrava::app
