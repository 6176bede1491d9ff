// The MQTT front end's command-line options and its start: -mqtt URL (off
// when empty), -mqtt-user, -mqtt-password-file, -mqtt-ca, -mqtt-prefix,
// -mqtt-discovery. The password is only ever read from its file, never
// taken from the command line, and never logged.
#pragma once

#include "platform/error.h"
#include "platform/options.h"
#include "rotator/rotator.h"
#include "service/io_threads.h"

namespace kestrava::app {

class MqttOptions {
 public:
  explicit MqttOptions(FlagSet& flags);
  // After Parse: starts the client when -mqtt names a broker. An error for
  // options that cannot work (a bad address, an unreadable password file,
  // a build without MQTT).
  Error Start(service::IoThreads& loop, rotator::Rotator& core) const;

 private:
  std::string* url_;
  std::string* user_;
  std::string* password_file_;
  std::string* ca_;
  std::string* prefix_;
  bool* discovery_;
};

}  // namespace kestrava::app
