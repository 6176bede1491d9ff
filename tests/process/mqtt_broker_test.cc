// The MQTT front end against a real broker: Debian's mosquitto on a free
// loopback port (anonymous, with a password file, with TLS), its command
// line clients as the other side, the service on the simulated rig. Every
// wait is for a message, a log line or the mast's angle, never for time.
#include <signal.h>

#include <boost/json/parse.hpp>
#include <fstream>
#include <functional>
#include <set>

#include "rotctld_service.h"

namespace kestrava::testing {
namespace {

constexpr char kPrefix[] = "kestrava/test";

std::string T(std::string_view sub) {
  return fmt::format("{}/{}", kPrefix, sub);
}

// One broker in a directory of its own.
class Broker {
 public:
  struct Options {
    std::string password_file;  // empty: anonymous clients welcome
    bool tls = false;           // server.crt/server.key of the directory
  };
  Broker(const ScratchDir& dir, Options o) : dir_(dir), o_(std::move(o)) {}

  // On `port` (0: a free one); true once it listens.
  bool Start(int port = 0) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      port_ = port != 0 ? port : FreePort();
      std::string conf = fmt::format(
          "listener {} 127.0.0.1\npersistence false\nlog_dest stderr\nlog_type all\n", port_);
      // As root it would become the user mosquitto, who may not read the
      // test's files.
      if (geteuid() == 0) conf += "user root\n";
      if (o_.tls) {
        conf += fmt::format("certfile {}\nkeyfile {}\n", (dir_ / "server.crt").string(),
                            (dir_ / "server.key").string());
      }
      if (o_.password_file.empty()) {
        conf += "allow_anonymous true\n";
      } else {
        conf += fmt::format("allow_anonymous false\npassword_file {}\n", o_.password_file);
      }
      dir_.Write("mosquitto.conf", conf);
      ProcessOptions po;
      po.args = {"-c", (dir_ / "mosquitto.conf").string()};
      po.cwd = dir_.path();
      proc_ = Process::Start("/usr/sbin/mosquitto", po);
      if (proc_->WaitForStderr(" running\n", 10s)) return true;
      // The port was taken meanwhile (or, on a restart, is still held).
      proc_->Signal(SIGKILL);
      proc_->Wait();
      if (port != 0) std::this_thread::sleep_for(200ms);  // a fixed port: try it again
    }
    return false;
  }
  void Kill() {
    proc_->Signal(SIGKILL);
    proc_->Wait();
  }
  int port() const { return port_; }
  std::string Log() const { return proc_->Stderr(); }
  bool WaitLog(std::string_view text, int count = 1) {
    return proc_->WaitForStderr(text, 30s, count);
  }

 private:
  const ScratchDir& dir_;
  Options o_;
  int port_ = 0;
  std::unique_ptr<Process> proc_;
};

// mosquitto_sub printing "topic payload" lines; waits read them as they come.
class Subscriber {
 public:
  Subscriber(int port, std::vector<std::string> topics, std::vector<std::string> extra = {}) {
    ProcessOptions o;
    o.args = {"-h", "127.0.0.1", "-p", std::to_string(port), "-v", "-q", "1"};
    o.args.insert(o.args.end(), extra.begin(), extra.end());
    for (auto& t : topics) {
      o.args.push_back("-t");
      o.args.push_back(t);
    }
    proc_ = Process::Start("/usr/bin/mosquitto_sub", o);
  }
  std::vector<std::pair<std::string, std::string>> Lines() const {
    std::vector<std::pair<std::string, std::string>> out;
    std::istringstream in(proc_->Stdout());
    std::string line;
    while (std::getline(in, line)) {
      const auto sp = line.find(' ');
      out.emplace_back(line.substr(0, sp), sp == std::string::npos ? "" : line.substr(sp + 1));
    }
    return out;
  }
  // Waits for a message (from the `from`th on) that `pred` takes; its index.
  std::optional<size_t> Wait(std::function<bool(const std::string&, const std::string&)> pred,
                             size_t from = 0, std::chrono::seconds timeout = 60s) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      const auto lines = Lines();
      for (size_t i = from; i < lines.size(); ++i)
        if (pred(lines[i].first, lines[i].second)) return i;
      if (Clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(50ms);
    }
  }
  std::optional<size_t> WaitFor(const std::string& topic, const std::string& payload,
                                size_t from = 0) {
    return Wait(
        [&](const std::string& t, const std::string& p) { return t == topic && p == payload; },
        from);
  }
  size_t Count() const { return Lines().size(); }
  std::string Text() const { return proc_->Stdout(); }

 private:
  std::unique_ptr<Process> proc_;
};

class Mqtt : public Rotctld {
 protected:
  void StartBroker(Broker::Options o = {}) {
    broker_ = std::make_unique<Broker>(broker_dir_, std::move(o));
    ASSERT_TRUE(broker_->Start());
  }
  // The service at `angle` with the broker's address and `args`.
  void StartWithBroker(double angle, std::vector<std::string> args = {},
                       const std::string& url = "") {
    std::vector<std::string> all = {
        "-mqtt",        url.empty() ? fmt::format("mqtt://127.0.0.1:{}", broker_->port()) : url,
        "-mqtt-prefix", kPrefix,
        "-park",        "45"};
    all.insert(all.end(), args.begin(), args.end());
    Start(angle, {}, all);
  }
  bool Connected(int count = 1) { return WaitLog("📶 MQTT: verbunden mit ", 60s, count); }
  void Publish(const std::string& topic, const std::string& payload, bool retain = false,
               std::vector<std::string> extra = {}) {
    ProcessOptions o;
    o.args = {"-h",  "127.0.0.1", "-p",   std::to_string(broker_->port()), "-q", "1", "-t",
              topic, "-m",        payload};
    if (retain) o.args.push_back("-r");
    o.args.insert(o.args.end(), extra.begin(), extra.end());
    auto p = Process::Start("/usr/bin/mosquitto_pub", o);
    ASSERT_EQ(p->Wait(30s), 0) << p->Stderr();
  }
  // The index of the first state message on `topic` whose number `pred` takes.
  std::optional<size_t> WaitNumber(Subscriber& sub, const std::string& topic,
                                   std::function<bool(double)> pred, size_t from = 0) {
    return sub.Wait(
        [&](const std::string& t, const std::string& p) {
          if (t != topic) return false;
          auto v = ParseFloat(p);
          return v && pred(*v);
        },
        from);
  }
  static std::optional<double> ParseFloat(const std::string& s) {
    char* end = nullptr;
    const double v = std::strtod(s.c_str(), &end);
    if (s.empty() || end != s.c_str() + s.size()) return std::nullopt;
    return v;
  }

  ScratchDir broker_dir_;
  std::unique_ptr<Broker> broker_;
};

// The device appears, its state follows a move, and its commands turn the
// mast: a target, Home Assistant coming back, the dead-man motion, park.
TEST_F(Mqtt, DeviceStateAndCommands) {
  StartBroker();
  Subscriber sub(broker_->port(), {"homeassistant/#", T("#")});
  StartWithBroker(180);
  ASSERT_TRUE(Connected()) << Log();
  ASSERT_TRUE(sub.WaitFor(T("availability"), "online"));
  ASSERT_TRUE(sub.WaitFor(T("angle"), "180.0")) << sub.Text();
  ASSERT_TRUE(sub.WaitFor(T("state"), "OK"));

  // The discovery messages, read as Home Assistant reads them.
  auto configs = [&sub] {
    std::vector<std::pair<std::string, std::string>> out;
    for (auto& [t, p] : sub.Lines())
      if (t.starts_with("homeassistant/") && t.ends_with("/config")) out.emplace_back(t, p);
    return out;
  };
  ASSERT_TRUE(sub.Wait([&](auto&, auto&) { return configs().size() >= 6; }));
  std::set<std::string> ids, kinds;
  for (auto& [topic, payload] : configs()) {
    SCOPED_TRACE(topic);
    auto o = boost::json::parse(payload).as_object();
    EXPECT_TRUE(ids.insert(std::string(o.at("unique_id").as_string())).second);
    EXPECT_EQ(o.at("availability_topic").as_string(), T("availability"));
    EXPECT_TRUE(o.at("device").as_object().at("name").as_string().starts_with("Kestrava "));
    kinds.insert(topic.substr(14, topic.find('/', 14) - 14));
    if (o.contains("unit_of_measurement")) {
      EXPECT_EQ(o.at("unit_of_measurement").as_string(), "°");
    }
    if (o.contains("state_topic")) {
      EXPECT_TRUE(o.at("state_topic").as_string().starts_with(kPrefix));
    }
  }
  EXPECT_EQ(kinds, (std::set<std::string>{"sensor", "number", "button", "binary_sensor"}));
  EXPECT_EQ(ids.size(), 6u);

  // A target: the state moves with the mast and settles there.
  size_t mark = sub.Count();
  Publish(T("cmd/target"), "90");
  ASSERT_TRUE(sub.WaitFor(T("target"), "90.0", mark)) << Log();
  ASSERT_TRUE(sub.WaitFor(T("moving"), "ON", mark));
  ASSERT_TRUE(sub.WaitFor(T("goal"), "target", mark));
  ASSERT_TRUE(WaitNumber(
      sub, T("angle"), [](double a) { return a < 170 && a > 100; }, mark));
  auto off = sub.WaitFor(T("moving"), "OFF", mark);
  ASSERT_TRUE(off) << Log();
  EXPECT_NEAR(ReachAngle(90), 90, 2.5);
  ASSERT_TRUE(WaitNumber(
      sub, T("heading"), [](double a) { return std::fabs(a - 90) < 2.5; }, mark));

  // Home Assistant starts again: it is told of the device again.
  const size_t before = configs().size();
  Publish("homeassistant/status", "online");
  ASSERT_TRUE(sub.Wait([&](auto&, auto&) { return configs().size() >= before + 6; }));

  // The dead-man motion: one message moves the mast, and without a repeat
  // it stops by itself.
  mark = sub.Count();
  Publish(T("cmd/manual"), "right");
  ASSERT_TRUE(sub.WaitFor(T("goal"), "manual", mark)) << Log();
  ASSERT_TRUE(sub.WaitFor(T("moving"), "OFF", mark)) << Log();
  const double after_manual = SettledAngle();
  EXPECT_GT(after_manual, 91);
  EXPECT_LT(after_manual, 200);

  // Park goes to the -park angle.
  mark = sub.Count();
  Publish(T("cmd/park"), "PRESS");
  ASSERT_TRUE(sub.WaitFor(T("goal"), "park", mark)) << Log();
  EXPECT_NEAR(ReachAngle(45), 45, 2.5);

  // Commands it cannot take are logged, and change nothing.
  Publish(T("cmd/target"), "500");
  ASSERT_TRUE(WaitLog("📨 MQTT: Ziel 500.0° abgelehnt: Ungültiger Winkel")) << Log();
  Publish(T("cmd/manual"), "up");
  ASSERT_TRUE(WaitLog("📨 MQTT: Manuell „up“ abgelehnt")) << Log();
}

// STOP in the middle of a move ends it; the target becomes where it stopped.
TEST_F(Mqtt, StopEndsAMove) {
  StartBroker();
  Subscriber sub(broker_->port(), {T("#")});
  StartWithBroker(10);
  ASSERT_TRUE(Connected()) << Log();
  Publish(T("cmd/target"), "350");
  ASSERT_TRUE(WaitNumber(sub, T("angle"), [](double a) { return a > 60; })) << Log();
  const size_t mark = sub.Count();
  Publish(T("cmd/stop"), "PRESS");
  ASSERT_TRUE(WaitLog("🛑 STOP gedrückt")) << Log();
  ASSERT_TRUE(sub.WaitFor(T("moving"), "OFF", mark)) << Log();
  const double stopped = SettledAngle();
  EXPECT_LT(stopped, 300);
  // The angle at STOP became the target; the soft stop ran on a little.
  ASSERT_TRUE(WaitNumber(
      sub, T("target"), [&](double t) { return t > 60 && t <= stopped; }, mark))
      << sub.Text();
}

// A command the broker kept (retained) is nobody's wish of now: ignored.
TEST_F(Mqtt, RetainedCommandIsIgnored) {
  StartBroker();
  Publish(T("cmd/target"), "300", true);
  Subscriber sub(broker_->port(), {T("#")});
  StartWithBroker(100);
  ASSERT_TRUE(Connected()) << Log();
  ASSERT_TRUE(
      WaitLog("📨 MQTT: gespeicherter Befehl ignoriert (kestrava/test/cmd/target: Ziel 300.0°)"))
      << Log();
  // Commands sent now are taken; the retained one never was.
  Publish(T("cmd/target"), "120");
  ASSERT_TRUE(sub.WaitFor(T("target"), "120.0")) << Log();
  EXPECT_NEAR(ReachAngle(120), 120, 2.5);
  EXPECT_EQ(CountInLog("Neuer Zielwinkel: 300"), 0) << Log();
  EXPECT_EQ(CountInLog("🚀 Starte Bewegung"), 1) << Log();
}

// The broker dies in the middle of a move and comes back: the move goes on
// to its end, and once connected again the state is published anew.
TEST_F(Mqtt, BrokerRestartMidMove) {
  StartBroker();
  StartWithBroker(10, {"-mqtt-discovery=false"});
  ASSERT_TRUE(Connected()) << Log();
  {
    Subscriber sub(broker_->port(), {T("#")});
    Publish(T("cmd/target"), "300");
    ASSERT_TRUE(WaitNumber(sub, T("angle"), [](double a) { return a > 40; })) << Log();
  }
  const int port = broker_->port();
  broker_->Kill();
  ASSERT_TRUE(WaitLog("📵 MQTT: Broker 127.0.0.1:")) << Log();
  // The motor goes on meanwhile.
  const double during = Angle();
  ASSERT_TRUE(broker_->Start(port));
  ASSERT_TRUE(Connected(2)) << Log();
  Subscriber sub(broker_->port(), {T("#")});
  // The new broker knew nothing: all it has came after the reconnect.
  ASSERT_TRUE(sub.WaitFor(T("availability"), "online"));
  ASSERT_TRUE(sub.WaitFor(T("target"), "300.0"));
  ASSERT_TRUE(WaitLog("✅ Ziel erreicht")) << Log();
  EXPECT_NEAR(ReachAngle(300), 300, 2.5);
  EXPECT_GT(Angle(), during);
  ASSERT_TRUE(sub.WaitFor(T("moving"), "OFF"));
  EXPECT_EQ(CountInLog("🚀 Starte Bewegung"), 1) << Log();
  EXPECT_EQ(CountInLog("STOP"), 0) << Log();
  // Discovery was turned off: nothing under homeassistant/.
  EXPECT_EQ(broker_->Log().find("homeassistant/"), std::string::npos);
}

// A broker that wants a password: the right one connects (and never shows
// in the log), a wrong one gives one line however often it is retried.
TEST_F(Mqtt, PasswordFile) {
  broker_dir_.Write("passwd", "");
  ProcessOptions po;
  po.args = {"-b", (broker_dir_ / "passwd").string(), "station", "s3cret-Pw"};
  ASSERT_EQ(Process::Start("/usr/bin/mosquitto_passwd", po)->Wait(30s), 0);
  StartBroker({(broker_dir_ / "passwd").string()});
  dir_.Write("mqtt-password", "s3cret-Pw\n");
  StartWithBroker(
      200, {"-mqtt-user", "station", "-mqtt-password-file", (dir_ / "mqtt-password").string()});
  ASSERT_TRUE(Connected()) << Log();
  Publish(T("cmd/target"), "220", false, {"-u", "station", "-P", "s3cret-Pw"});
  ASSERT_TRUE(WaitLog("🎯 Neuer Zielwinkel: 220.0°")) << Log();
  EXPECT_EQ(Log().find("s3cret"), std::string::npos);
}

TEST_F(Mqtt, WrongPasswordIsOneLineAndNoMotion) {
  broker_dir_.Write("passwd", "");
  ProcessOptions po;
  po.args = {"-b", (broker_dir_ / "passwd").string(), "station", "s3cret-Pw"};
  ASSERT_EQ(Process::Start("/usr/bin/mosquitto_passwd", po)->Wait(30s), 0);
  StartBroker({(broker_dir_ / "passwd").string()});
  dir_.Write("mqtt-password", "wrong-Pw\n");
  StartWithBroker(
      200, {"-mqtt-user", "station", "-mqtt-password-file", (dir_ / "mqtt-password").string()});
  ASSERT_TRUE(WaitLog("🔒 MQTT: Broker 127.0.0.1:")) << Log();
  // Three refused attempts at the broker, still one line in the log.
  ASSERT_TRUE(broker_->WaitLog("disconnected, not authorised", 3)) << broker_->Log();
  EXPECT_EQ(CountInLog("MQTT"), 1) << Log();
  EXPECT_EQ(Log().find("wrong-Pw"), std::string::npos);
  // The rotator is untouched and answers its other front ends.
  EXPECT_NEAR(Angle(), 200, 1);
  EXPECT_EQ(CountInLog("PWM-Loop gestartet"), 0) << Log();
}

// TLS with the broker's certificate as the one CA trusted; without it
// (the system's CAs) the connection is not made.
TEST_F(Mqtt, Tls) {
  ProcessOptions po;
  po.args = {"req",
             "-x509",
             "-newkey",
             "ec",
             "-pkeyopt",
             "ec_paramgen_curve:prime256v1",
             "-nodes",
             "-days",
             "2",
             "-subj",
             "/CN=localhost",
             "-addext",
             "subjectAltName=DNS:localhost,IP:127.0.0.1",
             "-keyout",
             (broker_dir_ / "server.key").string(),
             "-out",
             (broker_dir_ / "server.crt").string()};
  ASSERT_EQ(Process::Start("/usr/bin/openssl", po)->Wait(30s), 0);
  StartBroker({"", true});
  const std::string ca = (broker_dir_ / "server.crt").string();
  StartWithBroker(100, {"-mqtt-ca", ca}, fmt::format("mqtts://localhost:{}", broker_->port()));
  ASSERT_TRUE(Connected()) << Log();
  Publish(T("cmd/target"), "130", false, {"--cafile", ca, "-h", "localhost"});
  EXPECT_NEAR(ReachAngle(130), 130, 2.5);
}

TEST_F(Mqtt, TlsWithAnUntrustedCertificateDoesNotConnect) {
  ProcessOptions po;
  po.args = {"req",
             "-x509",
             "-newkey",
             "ec",
             "-pkeyopt",
             "ec_paramgen_curve:prime256v1",
             "-nodes",
             "-days",
             "2",
             "-subj",
             "/CN=localhost",
             "-addext",
             "subjectAltName=DNS:localhost,IP:127.0.0.1",
             "-keyout",
             (broker_dir_ / "server.key").string(),
             "-out",
             (broker_dir_ / "server.crt").string()};
  ASSERT_EQ(Process::Start("/usr/bin/openssl", po)->Wait(30s), 0);
  StartBroker({"", true});
  StartWithBroker(100, {}, fmt::format("mqtts://localhost:{}", broker_->port()));
  ASSERT_TRUE(broker_->WaitLog("New connection from", 2)) << broker_->Log();
  ASSERT_TRUE(WaitLog("📵 MQTT: Broker localhost:")) << Log();
  EXPECT_EQ(CountInLog("📶 MQTT"), 0) << Log();
  EXPECT_EQ(CountInLog("📵 MQTT"), 1) << Log();
}

// A thousand commands at once: folded, the newest one wins, and the
// service goes on answering.
TEST_F(Mqtt, CommandFlood) {
  StartBroker();
  Subscriber sub(broker_->port(), {T("target")});
  StartWithBroker(180);
  ASSERT_TRUE(Connected()) << Log();
  std::string lines;
  for (int i = 0; i < 999; ++i) lines += i % 2 ? "100\n" : "260\n";
  lines += "200\n";
  broker_dir_.Write("flood", lines);
  ProcessOptions o;
  o.args = {"-h", "127.0.0.1",     "-p", std::to_string(broker_->port()), "-q", "1",
            "-t", T("cmd/target"), "-l"};
  o.stdin_file = broker_dir_ / "flood";
  ASSERT_EQ(Process::Start("/usr/bin/mosquitto_pub", o)->Wait(60s), 0);
  ASSERT_TRUE(WaitLog("🎯 Neuer Zielwinkel: 200.0°")) << Log();
  EXPECT_NEAR(ReachAngle(200), 200, 2.5);
  ASSERT_TRUE(sub.WaitFor(T("target"), "200.0"));
  // The last state message on the target is the last command's.
  auto lines_seen = sub.Lines();
  ASSERT_FALSE(lines_seen.empty());
  EXPECT_EQ(lines_seen.back().second, "200.0");
}

}  // namespace
}  // namespace kestrava::testing

namespace kestrava::testing {
namespace {

// Options that cannot work end the start with a line that says why, before
// anything connects; the password itself never appears.
TEST(MqttOptions, UnusableOptionsEndTheStart) {
  ScratchDir dir;
  PrepareServiceDir(dir);
  dir.Write("pw", "s3cret-Pw\n");
  dir.Write("empty-pw", "");
  struct Case {
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {{"-mqtt", "http://broker"}, "-mqtt http://broker: not mqtt://"},
      {{"-mqtt", "mqtt://broker:99999"}, "port not in 1…65535"},
      {{"-mqtt", "mqtt://broker", "-mqtt-prefix", "a/#"}, "kein gültiges Themen-Präfix"},
      {{"-mqtt", "mqtt://broker", "-mqtt-ca", "ca.pem"}, "-mqtt-ca gilt nur für mqtts://"},
      {{"-mqtt", "mqtts://broker", "-mqtt-ca", "missing.pem"}, "MQTT-CA: open missing.pem"},
      {{"-mqtt", "mqtt://broker", "-mqtt-password-file", "pw"}, "braucht -mqtt-user"},
      {{"-mqtt", "mqtt://broker", "-mqtt-user", "u", "-mqtt-password-file", "missing"},
       "MQTT-Passwortdatei: open missing"},
      {{"-mqtt", "mqtt://broker", "-mqtt-user", "u", "-mqtt-password-file", "empty-pw"},
       "ist leer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.says);
    ProcessOptions o;
    o.args = {"-addr", fmt::format("127.0.0.1:{}", FreePort())};
    o.args.insert(o.args.end(), c.args.begin(), c.args.end());
    o.cwd = dir.path();
    auto p = Process::Start(SimBinary(), o);
    ASSERT_EQ(p->Wait(60s), 1) << p->Stderr();
    EXPECT_NE(p->Stderr().find(c.says), std::string::npos) << p->Stderr();
    EXPECT_EQ(p->Stderr().find("MQTT: verbunden"), std::string::npos);
    EXPECT_EQ(p->Stderr().find("s3cret"), std::string::npos);
  }
}

}  // namespace
}  // namespace kestrava::testing
