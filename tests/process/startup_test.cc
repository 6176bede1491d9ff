// The start-up of the real binaries: options, fatal lines and exit statuses,
// the banner, the version texts.
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>

#include "app/version.h"
#include "platform/process.h"
#include "support/process.h"

namespace kestrava::testing {
namespace {

std::unique_ptr<Process> RunSim(const ScratchDir& dir, std::vector<std::string> args,
                                std::map<std::string, std::string> env = {}) {
  ProcessOptions o;
  o.args = std::move(args);
  o.env = std::move(env);
  o.cwd = dir.path();
  return Process::Start(SimBinary(), o);
}

TEST(Startup, LogLinesCarryDateAndTimeOnly) {
  ScratchDir dir;
  auto p = RunSim(dir, {}, {{"KESTRAVA_SIM_I2C", "absent"}});
  ASSERT_EQ(p->Wait(), 1);
  std::regex line(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d [^ ].*\n$)");
  std::string err = p->Stderr();
  ASSERT_FALSE(err.empty());
  EXPECT_TRUE(std::regex_match(err, line)) << err;
}

TEST(Startup, FatalLinesOfTheDevicesEndWithStatus1) {
  struct Case {
    std::map<std::string, std::string> env;
    const char* expected;
  } cases[] = {
      {{{"KESTRAVA_SIM_I2C", "absent"}},
       "Fehler beim Initialisieren des ADS1115: I2C-Init fehlgeschlagen: "},
      {{{"KESTRAVA_SIM_GPIO", "refuse"}}, "GPIO konnte nicht geöffnet werden: "},
      // A motor line held by another program.
      {{{"KESTRAVA_SIM_GPIO", "busy:27"}},
       "GPIO konnte nicht geöffnet werden: request line 27 on gpiochip0: Device or resource "
       "busy\n"},
      // The GPIO is opened first, so its failure wins over the sensor's.
      {{{"KESTRAVA_SIM_GPIO", "refuse"}, {"KESTRAVA_SIM_I2C", "absent"}},
       "GPIO konnte nicht geöffnet werden: "},
  };
  for (auto& c : cases) {
    ScratchDir dir;
    auto p = RunSim(dir, {}, c.env);
    EXPECT_EQ(p->Wait(), 1) << c.expected;
    std::string err = p->Stderr();
    EXPECT_NE(err.find(c.expected), std::string::npos) << err;
    // A fatal line is the only line: no warning of the calibration file.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  }
}

TEST(Startup, RealBinaryStopsAtTheFirstDeviceItCannotOpen) {
  ScratchDir dir;
  ProcessOptions o;
  o.cwd = dir.path();
  auto p = Process::Start(RealBinary(), o);
  EXPECT_EQ(p->Wait(), 1);
  std::string err = p->Stderr();
  EXPECT_NE(err.find("GPIO konnte nicht geöffnet werden: "), std::string::npos) << err;
  // The cause follows the colon.
  EXPECT_GT(err.size(), err.find(": ") + 3);
}

TEST(Startup, HelpAndBadOptions) {
  struct Case {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{"-h"}, 0},
      {{"-help"}, 0},
      {{"--help"}, 0},
      {{"-x"}, 2},
      {{"-addr"}, 2},
      {{"-calibrate=vielleicht"}, 2},
      // The park angle must be a finite angle inside the end limits.
      {{"-park", "450.5"}, 2},
      {{"-park=-91"}, 2},
      {{"-park", "nan"}, 2},
      {{"-park", "Nord"}, 2},
      {{"-park"}, 2},
      // The loggers' protocols: a dialect, a speed and networks that exist.
      {{"-gs232-dialect", "c"}, 2},
      {{"-gs232-baud", "9601"}, 2},
      {{"-udp-allow", "10.0.0.0/33"}, 2},
      {{"-n1mm-heading-port", "0"}, 2},
  };
  for (auto& c : cases) {
    ScratchDir dir;
    // The bad options must end the process before any device is opened.
    auto p = RunSim(dir, c.args, {{"KESTRAVA_SIM_GPIO", "refuse"}});
    EXPECT_EQ(p->Wait(), c.status) << c.args[0];
    std::string err = p->Stderr();
    EXPECT_NE(
        err.find(
            "  -addr string\n    \tAdresse und Port (Standard: :443 für HTTPS) "
            "(default \":443\")\n  -adduser string\n    \tSetzt das Passwort dieses "
            "Benutzers in der Benutzerdatei (-users, sonst users)\n  -brake-active string\n"),
        std::string::npos)
        << err;
    // The brake's options sort between them and -calibrate.
    EXPECT_NE(
        err.find(
            "\n  -brake-release-ms float\n    \tZeit in ms, die die Bremse gelöst ist, bevor der "
            "Motor fährt (default 300)\n  -calibrate\n    \tStartet "
            "Kalibrierung des Potentiometers\n  -gs232 string\n"),
        std::string::npos)
        << err;
    EXPECT_NE(
        err.find(
            "\n  -mqtt string\n    \tMQTT-Broker, z. B. "
            "mqtt://broker.local:1883 oder mqtts://broker.local:8883 (leer: aus)\n"
            "  -mqtt-ca string\n    \tCA-Zertifikate (PEM) für mqtts:// (leer: die des "
            "Systems)\n  -mqtt-discovery\n    \tMeldet den Rotor bei Home Assistant an "
            "(MQTT-Discovery) (default true)\n  -mqtt-password-file string\n    \tDatei mit "
            "dem Passwort für den MQTT-Broker (erste Zeile)\n  -mqtt-prefix string\n    "
            "\tThemen-Präfix für MQTT (leer: kestrava/<Rechnername>)\n  -mqtt-user "
            "string\n    \tBenutzername am MQTT-Broker (leer: ohne Anmeldung)\n"),
        std::string::npos)
        << err;
    EXPECT_NE(err.find("\n  -park float\n"), std::string::npos) << err;
    EXPECT_NE(err.find("\n  -pins-low\n    \tSetzt die Motor-Pins (GPIO 17, 27, 22) auf Low "
                       "und beendet sich\n  -pst-udp string\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("\n  -rotctld string\n"), std::string::npos) << err;
    EXPECT_EQ(err.find("GPIO konnte nicht"), std::string::npos);
  }
}

TEST(Startup, BannerAngleAndServiceAnnouncement) {
  ScratchDir dir;
  PrepareServiceDir(dir);
  auto s = StartService(dir);
  ASSERT_NE(s.port, 0) << s.proc->Stderr();
  std::string err = s.proc->Stderr();
  const std::string date = app::kBuildDate;
  if (date == "BuildDate") {
    // A development build supplies no date: the start time stands in for it.
    std::regex banner(
        R"(\d\d:\d\d:\d\d 🚀 Kestrava Version aktueller Arbeitsstand \(\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d\) gestartet\n)");
    EXPECT_TRUE(std::regex_search(err, banner)) << err;
  } else {
    // A release: the project version and the last commit's time.
    EXPECT_TRUE(std::regex_match(date, std::regex(R"(\d\d\.\d\d\.\d{4}_\d\d:\d\d)"))) << date;
    EXPECT_NE(err.find(" 🚀 Kestrava Version " + std::string(app::kBuildVersion) + " (" + date +
                       ") gestartet\n"),
              std::string::npos)
        << err;
  }
  EXPECT_NE(err.find(" 📡 Aktueller Winkel: 180.0°\n"), std::string::npos) << err;
  // The address names its host: the machine's name does not go before it.
  std::string announce =
      "🔐 HTTPS-Server läuft auf https://127.0.0.1:" + std::to_string(s.port) + "\n";
  EXPECT_NE(err.find(announce), std::string::npos) << err;
  EXPECT_LT(err.find("🚀"), err.find("📡"));
  EXPECT_LT(err.find("📡"), err.find("🔐"));
}

TEST(Startup, FailedFirstReadingShowsZeroAndTheServiceStarts) {
  ScratchDir dir;
  PrepareServiceDir(dir);
  auto s = StartService(dir, {{"KESTRAVA_SIM_I2C", "fail-after:0"}});
  ASSERT_NE(s.port, 0) << s.proc->Stderr();
  std::string err = s.proc->Stderr();
  EXPECT_NE(err.find(" 📡 Aktueller Winkel: 0.0°\n"), std::string::npos) << err;
  EXPECT_EQ(err.find("fehlgeschlagen"), std::string::npos) << err;
  EXPECT_TRUE(s.proc->Running());
}

TEST(Startup, ServiceFailuresEndWithTheirFatalLine) {
  // A missing certificate, and a port that is in use by another service.
  ScratchDir busy_dir;
  PrepareServiceDir(busy_dir);
  auto busy = StartService(busy_dir);
  ASSERT_NE(busy.port, 0);

  // An address without a host is announced with the machine's name.
  struct Case {
    const char* name;
    bool remove_cert;
    std::string addr;
    std::string announced;
  } cases[] = {
      {"missing certificate", true, "127.0.0.1:" + std::to_string(FreePort()), ""},
      {"port in use", false, "127.0.0.1:" + std::to_string(busy.port), ""},
      {"port in use, every interface", false, ":" + std::to_string(busy.port), HostName()},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    PrepareServiceDir(dir);
    if (c.remove_cert) std::filesystem::remove(dir / "server.crt");
    auto p = RunSim(dir, {"-addr", c.addr});
    EXPECT_EQ(p->Wait(), 1);
    std::string err = p->Stderr();
    size_t announce = err.find("🔐 HTTPS-Server läuft auf https://" + c.announced + c.addr + "\n");
    size_t fatal = err.find(" Fehler beim Starten des Servers: ");
    ASSERT_NE(announce, std::string::npos) << err;
    ASSERT_NE(fatal, std::string::npos) << err;
    EXPECT_LT(announce, fatal);
    // No soft stop, no watcher line: the process just ends.
    EXPECT_EQ(err.find("🛑"), std::string::npos) << err;
  }
}

TEST(Startup, BooleanOptionNeverTakesTheNextWord) {
  // "-calibrate false": the word ends the options, calibration mode runs.
  ScratchDir dir;
  auto p = RunSim(dir, {"-calibrate", "false"});
  EXPECT_EQ(p->Wait(), 0);
  EXPECT_NE(p->Stdout().find("⚙️  Starte Kalibrierung..."), std::string::npos);
}

}  // namespace
}  // namespace kestrava::testing
