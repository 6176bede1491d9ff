#include "mqtt/commands.h"

#include <boost/asio/post.hpp>

#include "platform/log.h"

namespace kestrava::mqtt {

namespace asio = boost::asio;

namespace {

// The largest command payload looked at; longer ones are refused unread.
constexpr std::size_t kMaxPayload = 64;

}  // namespace

Commands::Commands(rotator::Rotator& core, const Topics& topics, Strand strand)
    : core_(core), topics_(topics), ex_(std::move(strand)), fold_loop_(ex_), said_(fold_loop_) {}

void Commands::Take(std::string_view topic, std::string_view payload, bool retained) {
  if (payload.size() > kMaxPayload) {
    Said("📨 MQTT: Befehl auf {} abgelehnt: {} Bytes sind zu lang", log::Untrusted(topic),
         payload.size());
    return;
  }
  std::optional<Command> c = ParseCommand(topics_, topic, payload);
  if (!c) return;
  if (retained) {
    // Kept by the broker from some earlier time: no one asked for it now.
    Said("📨 MQTT: gespeicherter Befehl ignoriert ({}: {}) – Befehle nie mit retain senden",
         log::Untrusted(topic), c->what);
    return;
  }
  if (c->kind == Command::Kind::Invalid) {
    Said("📨 MQTT: {} abgelehnt: ungültiger Befehl", c->what);
    return;
  }
  Enqueue(std::move(*c));
}

// One command at a time with the core; what comes meanwhile is folded.
void Commands::Enqueue(Command c) {
  if (c.kind == Command::Kind::Stop) {
    stop_waiting_ = true;
    waiting_.reset();  // STOP wins over everything that came before it
  } else {
    waiting_ = std::move(c);
  }
  if (!busy_) Next();
}

void Commands::Next() {
  std::optional<Command> c;
  if (stop_waiting_) {
    stop_waiting_ = false;
    c = Command{Command::Kind::Stop, 0, rotator::Turn::None, "STOP"};
  } else if (waiting_) {
    c = std::move(waiting_);
    waiting_.reset();
  }
  if (!c) return;
  busy_ = true;
  auto done = [self = shared_from_this(), what = c->what](rotator::Outcome o) {
    asio::post(self->ex_, [self, what, o = std::move(o)] {
      if (o) self->Said("📨 MQTT: {} abgelehnt: {}", what, o.text);
      self->busy_ = false;
      self->Next();
    });
  };
  switch (c->kind) {
    case Command::Kind::Target:
      core_.SetTarget(c->degrees, std::move(done));
      break;
    case Command::Kind::Stop:
      core_.Stop([done = std::move(done)](rotator::Outcome) {
        // STOP is taken whatever its reading gave, as the page's button.
        done(rotator::Outcome{});
      });
      break;
    case Command::Kind::Park:
      core_.Park(std::move(done));
      break;
    case Command::Kind::Manual:
      // The dead-man motion: it ends unless asked again within 1 s.
      core_.Manual(c->turn, rotator::ManualKind::DeadMan, std::move(done));
      break;
    case Command::Kind::Invalid:
      busy_ = false;
      break;
  }
}

}  // namespace kestrava::mqtt
