#pragma once

// The events of the simulation, as a table: what can happen to an
// installation, how often, and for how long.  One case number drives a
// deterministic generator that draws from this table for the whole run.

#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "simulation/world.h"

namespace cvb::test {

// Draws from one case number: the same number gives the same run.
class CaseRandom {
 public:
  explicit CaseRandom(std::uint64_t case_number) : engine_(case_number) {}
  // Uniform in [lo, hi].
  std::int64_t Between(std::int64_t lo, std::int64_t hi) {
    return std::uniform_int_distribution<std::int64_t>(lo, hi)(engine_);
  }
  bool Chance(double p) { return std::bernoulli_distribution(p)(engine_); }

 private:
  std::mt19937_64 engine_;
};

// Runs a world through the events of one case.  Faults that last a while are
// counted, so that two overlapping outages of the same kind end when the
// later one does.
class Scenario {
 public:
  Scenario(World& world, CaseRandom& random) : world_(world), random_(random) {}

  // Schedules `action` at `at` (ms since the start).
  void At(std::int64_t at, std::function<void()> action);
  // A fault of kind `kind` from now for `duration` ms: `apply(true)` when the
  // first of its kind begins, `apply(false)` when the last one ends.
  void ForAWhile(const std::string& kind, std::int64_t duration,
                 const std::function<void(bool)>& apply);
  std::int64_t Now() { return world_.Now(); }
  World& world() { return world_; }
  CaseRandom& random() { return random_; }

  // Draws events until `end` and runs the world through them, checking after
  // every step.  Names of the events drawn go to `drawn`.
  void Run(std::int64_t end, std::map<std::string, int>& drawn, bool stop_at_violation = false);

 private:
  World& world_;
  CaseRandom& random_;
  std::multimap<std::int64_t, std::function<void()>> schedule_;
  std::map<std::string, int> active_;
};

struct EventKind {
  const char* name;
  int weight;
  void (*happen)(Scenario&);
};

// The table (events.cpp).
const std::vector<EventKind>& EventTable();

}  // namespace cvb::test
