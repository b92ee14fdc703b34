// Capped exponential back-off with full jitter for the session's connection attempts, and the
// shuffle of the broker's addresses.
#include "quorvin/mqtt/backoff.hpp"

#include <algorithm>
#include <random>
#include <utility>

namespace quorvin::mqtt {

std::chrono::milliseconds retry_step(std::chrono::milliseconds first, std::chrono::milliseconds cap,
                                     int retries) {
  const std::int64_t base = std::max<std::int64_t>(1, first.count());
  const std::int64_t top = std::max<std::int64_t>(base, cap.count());
  std::int64_t step = base;
  // Comparing with half of `top` avoids an overflowing multiplication. With first 1000 and cap
  // 30000 the steps are 1000, 2000, 4000, 8000, 16000, 30000; the loop stops at the cap, so a huge
  // `retries` costs nothing extra.
  for (int k = 0; k < retries && step < top; ++k) step = step > top / 2 ? top : step * 2;
  return std::chrono::milliseconds(std::min(step, top));
}

std::chrono::milliseconds retry_delay(std::chrono::milliseconds first,
                                      std::chrono::milliseconds cap, int retries,
                                      const RandomUpTo& random_up_to) {
  const std::int64_t step = retry_step(first, cap, retries).count();
  return std::chrono::milliseconds(std::clamp<std::int64_t>(random_up_to(step), 0, step));
}

void shuffle(std::vector<std::string>& items, const RandomUpTo& random_up_to) {
  // Each round settles position k - 1 from the items not yet placed. The draw includes k - 1
  // itself, since an item must be able to stay put for all orders to be equally likely. Lists of
  // none or one draw nothing.
  for (std::size_t k = items.size(); k > 1; --k) {
    const auto top = static_cast<std::int64_t>(k - 1);
    const auto pick = static_cast<std::size_t>(std::clamp<std::int64_t>(random_up_to(top), 0, top));
    std::swap(items[k - 1], items[pick]);
  }
}

std::int64_t random_up_to(std::int64_t upper) {
  // One generator per thread needs no lock, as drawing changes its state.
  thread_local std::mt19937_64 generator{std::random_device{}()};
  return std::uniform_int_distribution<std::int64_t>(0,
                                                     std::max<std::int64_t>(0, upper))(generator);
}

}  // namespace quorvin::mqtt
