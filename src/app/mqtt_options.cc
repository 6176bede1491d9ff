/*
 * Declares the MQTT options and turns their parsed values into a client start. The constructor
 * only registers the flags and keeps pointers to their values, so Start must run after parsing.
 * Start checks the options in turn and returns the first conflict as an error before mqtt::Start
 * is reached.
 */
#include "app/mqtt_options.h"

#include "platform/log.h"
#include "platform/process.h"

#ifdef KESTRAVA_WITH_MQTT
#include "mqtt/client.h"
#endif

namespace kestrava::app {

MqttOptions::MqttOptions(FlagSet& flags)
    : url_(
          flags.String("mqtt", "",
                       "MQTT-Broker, z. B. mqtt://broker.local:1883 oder mqtts://broker.local:8883 "
                       "(leer: aus)")),
      user_(flags.String("mqtt-user", "", "Benutzername am MQTT-Broker (leer: ohne Anmeldung)")),
      password_file_(flags.String("mqtt-password-file", "",
                                  "Datei mit dem Passwort für den MQTT-Broker (erste Zeile)")),
      ca_(flags.String("mqtt-ca", "", "CA-Zertifikate (PEM) für mqtts:// (leer: die des Systems)")),
      prefix_(
          flags.String("mqtt-prefix", "", "Themen-Präfix für MQTT (leer: kestrava/<Rechnername>)")),
      discovery_(flags.Bool("mqtt-discovery", true,
                            "Meldet den Rotor bei Home Assistant an (MQTT-Discovery)")) {}

Error MqttOptions::Start(service::IoThreads& loop, rotator::Rotator& core) const {
  // Tested ahead of the build switch, so a build without MQTT still starts normally as long as
  // -mqtt is empty.
  if (url_->empty()) return {};
#ifdef KESTRAVA_WITH_MQTT
  mqtt::Settings s;
  std::string why;
  auto url = mqtt::ParseBrokerUrl(*url_, why);
  if (!url) return Error(fmt::format("-mqtt {}: {}", log::Untrusted(*url_), why));
  s.broker = *url;
  s.user = *user_;
  if (!password_file_->empty()) {
    if (s.user.empty()) return Error("-mqtt-password-file braucht -mqtt-user");
    if (Error err = mqtt::ReadPasswordFile(*password_file_, s.password)) return err;
  }
  if (!ca_->empty() && !s.broker.tls) return Error("-mqtt-ca gilt nur für mqtts://");
  s.ca_file = *ca_;
  s.host = HostName();
  s.prefix = prefix_->empty() ? mqtt::DefaultPrefix(s.host) : *prefix_;
  if (!mqtt::ValidPrefix(s.prefix))
    return Error(
        fmt::format("-mqtt-prefix {}: kein gültiges Themen-Präfix", log::Untrusted(s.prefix)));
  // Comes after the prefix is settled: DefaultPrefix gets the host name as read, even an empty
  // one, and "rotator" fills only s.host.
  if (s.host.empty()) s.host = "rotator";
  s.discovery = *discovery_;
  return mqtt::Start(loop, core, std::move(s));
#else
  (void)loop;
  (void)core;
  return Error("-mqtt: dieser Build enthält kein MQTT");
#endif
}

}  // namespace kestrava::app
