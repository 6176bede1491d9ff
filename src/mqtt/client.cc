#include "mqtt/client.h"

#include <mosquitto.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "mqtt/commands.h"
#include "platform/file.h"
#include "platform/log.h"

namespace kestrava::mqtt {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

Error ReadPasswordFile(const std::string& path, std::string& password) {
  std::string text;
  if (Error err = ReadFile(path, text)) return Error::Wrap("MQTT-Passwortdatei", err);
  const auto end = text.find_first_of("\r\n");
  password = text.substr(0, end);
  if (password.empty()) return Error("MQTT-Passwortdatei " + path + " ist leer");
  return {};
}

namespace {

// Packets read at one readiness before the other work of the loop gets its
// turn: a flood of messages is read in slices.
constexpr int kReadSlice = 64;
// What the broker must answer a connection attempt within.
constexpr std::chrono::seconds kConnectLimit{10};
// How long a connection must have held for the back-off to start afresh.
constexpr std::chrono::seconds kSteady{30};

std::string MosquittoText(int rc) {
  if (rc == MOSQ_ERR_ERRNO) return std::strerror(errno);
  return mosquitto_strerror(rc);
}

class Client : public std::enable_shared_from_this<Client> {
 public:
  Client(service::IoThreads& loop, rotator::Rotator& core, Settings s)
      : core_(core),
        s_(std::move(s)),
        topics_(s_.prefix),
        ex_(asio::make_strand(loop.Context())),
        sock_(ex_),
        retry_(ex_),
        misc_(ex_),
        sample_(ex_),
        commands_(std::make_shared<Commands>(core, topics_, ex_)),
        backoff_(s_.backoff_min) {}

  Error Init() {
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
    if (!s_.ca_file.empty()) {
      if (Error err = CheckReadable(s_.ca_file)) return Error::Wrap("MQTT-CA", err);
    }
    return Fresh();
  }

  // A new client of the library for each connection attempt: nothing of a
  // failed attempt (a TLS error) carries over into the next one.
  Error Fresh() {
    if (mosq_) mosquitto_destroy(mosq_);
    const std::string id = "kestrava-" + s_.prefix;
    // A clean session: what was meant for an earlier run is not carried out.
    mosq_ = mosquitto_new(id.substr(0, 200).c_str(), true, this);
    if (!mosq_) return Error("MQTT: kein Client: " + std::string(std::strerror(errno)));
    mosquitto_connect_callback_set(mosq_, &Client::OnConnect);
    mosquitto_disconnect_callback_set(mosq_, &Client::OnDisconnect);
    mosquitto_message_callback_set(mosq_, &Client::OnMessage);
    mosquitto_int_option(mosq_, MOSQ_OPT_TCP_NODELAY, 1);
    if (!s_.user.empty()) {
      int rc = mosquitto_username_pw_set(mosq_, s_.user.c_str(),
                                         s_.password.empty() ? nullptr : s_.password.c_str());
      if (rc) return Error("MQTT-Benutzer: " + MosquittoText(rc));
    }
    if (s_.broker.tls) {
      int rc;
      if (!s_.ca_file.empty()) {
        rc = mosquitto_tls_set(mosq_, s_.ca_file.c_str(), nullptr, nullptr, nullptr, nullptr);
      } else {
        rc = mosquitto_int_option(mosq_, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
      }
      if (rc) return Error("MQTT-TLS: " + MosquittoText(rc));
      // The broker's name is checked against its certificate.
      mosquitto_tls_insecure_set(mosq_, false);
    }
    const std::string offline = kOffline;
    int rc = mosquitto_will_set(mosq_, topics_.availability.c_str(),
                                static_cast<int>(offline.size()), offline.data(), 1, true);
    if (rc) return Error("MQTT: letzter Wille: " + MosquittoText(rc));
    fresh_ = true;
    return {};
  }

  void Begin() {
    asio::post(ex_, [self = shared_from_this()] {
      self->Connect();
      self->Sample();
      self->Misc();
    });
  }

 private:
  enum class Link { Down, Connecting, Up };

  // --- The connection ---------------------------------------------------

  void Connect() {
    ++gen_;
    if (!fresh_) {
      if (Error err = Fresh()) {
        link_ = Link::Connecting;
        return Down(err.Text(), false);
      }
    }
    fresh_ = false;
    errno = 0;
    int rc = mosquitto_connect_async(mosq_, s_.broker.host.c_str(), s_.broker.port,
                                     static_cast<int>(s_.keepalive.count()));
    if (rc != MOSQ_ERR_SUCCESS) {
      link_ = Link::Connecting;  // so that Down takes it
      return Down("nicht erreichbar: " + MosquittoText(rc), false);
    }
    const int fd = mosquitto_socket(mosq_);
    const int mine = fd < 0 ? -1 : ::dup(fd);
    if (mine < 0) {
      link_ = Link::Connecting;
      return Down("kein Socket", false);
    }
    boost::system::error_code ec;
    sock_.assign(mine, ec);
    link_ = Link::Connecting;
    WaitRead();
    Pump();
    // A broker that takes the connection but never answers it.
    retry_.expires_after(kConnectLimit);
    retry_.async_wait([self = shared_from_this(), gen = gen_](boost::system::error_code ec) {
      if (!ec && gen == self->gen_ && self->link_ == Link::Connecting)
        self->Down("keine Antwort", false);
    });
  }

  // The connection is gone (or never came): our copy of the socket closes,
  // the line is written when the state differs from the last one, and the
  // next attempt waits its back-off.
  void Down(const std::string& why, bool refused) {
    if (link_ == Link::Down) return;
    const bool was_up = link_ == Link::Up;
    link_ = Link::Down;
    ++gen_;
    boost::system::error_code ec;
    sock_.close(ec);
    reading_ = writing_ = false;
    const std::string line = refused ? fmt::format("🔒 MQTT: Broker {} lehnt die Anmeldung ab: {}",
                                                   s_.broker.Shown(), why)
                                     : fmt::format("📵 MQTT: Broker {} {}", s_.broker.Shown(), why);
    if (line != shown_) {
      log::Line(line);
      shown_ = line;
    }
    // A connection that held a while starts the back-off afresh; one that
    // breaks at once (another client taking over its session) does not, so
    // that it cannot make a storm of attempts.
    if (was_up && Clock::now() - up_since_ >= kSteady) backoff_ = s_.backoff_min;
    retry_.expires_after(backoff_);
    backoff_ = std::min<Clock::duration>(backoff_ * 2, s_.backoff_max);
    retry_.async_wait([self = shared_from_this(), gen = gen_](boost::system::error_code ec) {
      if (!ec && gen == self->gen_ && self->link_ == Link::Down) self->Connect();
    });
  }

  void Up() {
    link_ = Link::Up;
    up_since_ = Clock::now();
    retry_.cancel();
    const std::string line =
        fmt::format("📶 MQTT: verbunden mit {} ({})", s_.broker.Shown(), s_.prefix);
    if (line != shown_) {
      log::Line(line);
      shown_ = line;
    }
    mosquitto_subscribe(mosq_, nullptr, topics_.commands.c_str(), 1);
    if (s_.discovery) mosquitto_subscribe(mosq_, nullptr, kHomeAssistantStatus, 1);
    Publish(topics_.availability, kOnline);
    if (s_.discovery) SendDiscovery();
    // Everything again: the broker may have lost what it held.
    sent_.clear();
    if (have_state_) PublishState(Clock::now());
  }

  // After any call into the library: a failure ends the connection, and
  // what it has to send is waited for.
  void Check(int rc) {
    if (rc == MOSQ_ERR_SUCCESS || link_ == Link::Down) return;
    if (rc == MOSQ_ERR_CONN_REFUSED) return Down("Verbindung abgewiesen", true);
    Down(rc == MOSQ_ERR_CONN_LOST || rc == MOSQ_ERR_NO_CONN
             ? std::string("Verbindung verloren")
             : "Verbindung verloren: " + MosquittoText(rc),
         false);
  }

  void Pump() {
    if (link_ == Link::Down) return;
    if (!writing_ && mosquitto_want_write(mosq_)) WaitWrite();
  }

  void WaitRead() {
    if (reading_ || link_ == Link::Down) return;
    reading_ = true;
    sock_.async_wait(asio::posix::descriptor_base::wait_read,
                     [self = shared_from_this(), gen = gen_](boost::system::error_code ec) {
                       if (gen != self->gen_) return;
                       self->reading_ = false;
                       if (ec) return;
                       self->Read(gen);
                     });
  }

  void WaitWrite() {
    writing_ = true;
    sock_.async_wait(asio::posix::descriptor_base::wait_write,
                     [self = shared_from_this(), gen = gen_](boost::system::error_code ec) {
                       if (gen != self->gen_) return;
                       self->writing_ = false;
                       if (ec) return;
                       errno = 0;
                       self->Check(mosquitto_loop_write(self->mosq_, 1));
                       self->Pump();
                     });
  }

  // Reads until the socket has nothing more (its readiness is announced
  // once per arrival), a slice at a time.
  void Read(std::uint64_t gen) {
    for (int i = 0; i < kReadSlice; ++i) {
      errno = 0;
      const int rc = mosquitto_loop_read(mosq_, 1);
      const int err = errno;
      if (gen != gen_) return;  // the connection went in a callback
      if (rc != MOSQ_ERR_SUCCESS) {
        Check(rc);
        return;
      }
      SSL* ssl = static_cast<SSL*>(mosquitto_ssl_get(mosq_));
      const bool pending = ssl && SSL_pending(ssl) > 0;
      if ((err == EAGAIN || err == EWOULDBLOCK) && !pending) {
        Pump();
        WaitRead();
        return;
      }
    }
    // More is there: the rest after what else waits on the loop.
    Pump();
    asio::post(ex_, [self = shared_from_this(), gen] {
      if (gen == self->gen_) self->Read(gen);
    });
  }

  // Keep-alive pings and retries of unacknowledged messages, once a second.
  void Misc() {
    if (link_ != Link::Down) {
      Check(mosquitto_loop_misc(mosq_));
      Pump();
    }
    misc_.expires_after(std::chrono::seconds(1));
    misc_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (!ec) self->Misc();
    });
  }

  static Client& Of(void* obj) { return *static_cast<Client*>(obj); }

  static void OnConnect(mosquitto*, void* obj, int rc) {
    Client& c = Of(obj);
    if (rc == 0) return c.Up();
    c.Down(mosquitto_connack_string(rc), true);
  }

  static void OnDisconnect(mosquitto*, void* obj, int rc) {
    Client& c = Of(obj);
    c.Down(rc == 0 ? std::string("getrennt") : "Verbindung verloren", false);
  }

  static void OnMessage(mosquitto*, void* obj, const mosquitto_message* m) { Of(obj).Received(m); }

  void Publish(const std::string& topic, std::string_view payload) {
    errno = 0;
    int rc = mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                               payload.data(), 1, true);
    if (rc == MOSQ_ERR_SUCCESS) return;
    // In a callback the library goes on by itself; elsewhere it is ours.
    if (!in_callback_) Check(rc);
  }

  void SendDiscovery() {
    for (const mqtt::Message& m :
         DiscoveryMessages(topics_, "homeassistant", s_.host, core_.Version()))
      Publish(m.topic, m.payload);
  }

  // --- State ------------------------------------------------------------

  // The state, five times a second: what the loop published, with a
  // reading at most a second old (the loop's own while it moves).
  void Sample() {
    const auto started = Clock::now();
    core_.RecentStatus(std::chrono::seconds(1), [self = shared_from_this(),
                                                 started](rotator::AngleStatus status) {
      rotator::Snapshot snap = self->core_.Published();
      asio::post(self->ex_, [self, started, snap = std::move(snap), status = std::move(status)] {
        self->snapshot_ = snap;
        self->status_ = status;
        self->have_state_ = true;
        if (self->link_ == Link::Up) self->PublishState(Clock::now());
        self->sample_.expires_at(started + self->s_.min_gap);
        self->sample_.async_wait([self](boost::system::error_code ec) {
          if (!ec) self->Sample();
        });
      });
    });
  }

  void PublishState(Clock::time_point now) {
    for (mqtt::Message& m : StateMessages(topics_, snapshot_, status_, core_.ParkAngle())) {
      auto it = sent_.find(m.topic);
      const bool angle = m.topic == topics_.angle || m.topic == topics_.heading;
      const bool stale = angle && now - angle_sent_ >= s_.angle_every;
      if (it != sent_.end() && it->second == m.payload && !stale) continue;
      Publish(m.topic, m.payload);
      if (link_ != Link::Up) return;
      if (angle) angle_sent_ = now;
      sent_[m.topic] = std::move(m.payload);
    }
    Pump();
  }

  // --- Commands ---------------------------------------------------------

  void Received(const mosquitto_message* m) {
    const std::string_view topic = m->topic ? m->topic : "";
    const std::string_view payload(static_cast<const char*>(m->payload),
                                   m->payload ? static_cast<std::size_t>(m->payloadlen) : 0);
    if (topic != kHomeAssistantStatus) return commands_->Take(topic, payload, m->retain);
    // Home Assistant started anew: it learns the device again.
    if (payload == kOnline && s_.discovery && !m->retain) {
      in_callback_ = true;
      SendDiscovery();
      in_callback_ = false;
    }
  }

  rotator::Rotator& core_;
  const Settings s_;
  const Topics topics_;
  asio::strand<asio::io_context::executor_type> ex_;
  asio::posix::stream_descriptor sock_;  // a copy of the library's socket, for readiness
  asio::steady_timer retry_, misc_, sample_;
  const std::shared_ptr<Commands> commands_;
  mosquitto* mosq_ = nullptr;
  bool fresh_ = false;  // mosq_ has not tried to connect yet
  Link link_ = Link::Down;
  std::uint64_t gen_ = 0;  // of the connection attempt; stale handlers see another
  bool reading_ = false, writing_ = false, in_callback_ = false;
  Clock::duration backoff_;
  Clock::time_point up_since_{};
  std::string shown_;  // the connection's last log line
  rotator::Snapshot snapshot_;
  rotator::AngleStatus status_;
  bool have_state_ = false;
  std::map<std::string, std::string> sent_;  // topic → payload last published
  Clock::time_point angle_sent_{};
};

}  // namespace

Error Start(service::IoThreads& loop, rotator::Rotator& core, Settings settings) {
  auto c = std::make_shared<Client>(loop, core, std::move(settings));
  if (Error err = c->Init()) return err;
  c->Begin();
  // The client lives as long as the process; its handlers hold it.
  static auto* keep = new std::vector<std::shared_ptr<Client>>;
  keep->push_back(c);
  return {};
}

}  // namespace kestrava::mqtt
