#pragma once
// The wait between connection attempts (capped exponential back-off with full jitter), and the
// random order in which an attempt tries the broker's addresses. Internal to the mqtt module.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace quorvin::mqtt {

// A whole number drawn uniformly from [0, upper] (upper >= 0).
using RandomUpTo = std::function<std::int64_t(std::int64_t upper)>;

// The longest wait before retry `retries` of a run of failures (0 for the first retry):
// min(cap, first * 2^retries), with `first` at least 1 ms and `cap` at least `first`. Pure.
std::chrono::milliseconds retry_step(std::chrono::milliseconds first, std::chrono::milliseconds cap,
                                     int retries);

// The wait before that retry: `random_up_to(step)`, so anywhere from none to the whole step.
// Throws only what `random_up_to` throws; a draw outside [0, step] is clamped into it.
std::chrono::milliseconds retry_delay(std::chrono::milliseconds first,
                                      std::chrono::milliseconds cap, int retries,
                                      const RandomUpTo& random_up_to);

// Puts `items` in a uniformly random order (Fisher-Yates, each draw from `random_up_to`).
// Throws only what `random_up_to` throws; a draw outside the range is clamped into it.
void shuffle(std::vector<std::string>& items, const RandomUpTo& random_up_to);

// The real draw: a generator per thread, seeded from the system's random source. Any thread.
std::int64_t random_up_to(std::int64_t upper);

}  // namespace quorvin::mqtt
