// The network rotator protocol's operations on the rotator core: the same
// calls, lock, log lines, end limits and STOP rules as the HTTP endpoints.
#pragma once

#include <string>

#include "rotctld/commands.h"

namespace kestrava::rotator {
class Rotator;
}  // namespace kestrava::rotator

namespace kestrava::app {

class RotctldBinding final : public rotctld::Rotator {
 public:
  // `park` is the angle K sends the mast to, inside the end limits.
  RotctldBinding(rotator::Rotator& core, double park);

  rotctld::Code SetPosition(double azimuth) override;
  rotctld::Position GetPosition() override;
  rotctld::Code Stop() override;
  rotctld::Code Park() override;
  rotctld::Code Move(rotctld::Turn turn) override;
  rotctld::Motion GetMotion() override;
  std::string Version() override;

 private:
  rotator::Rotator& core_;
  const double park_;
};

}  // namespace kestrava::app
