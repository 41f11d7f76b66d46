#include "rng.hpp"

#include <mutex>
#include <random>

namespace tamarin::sim {

namespace {

std::uint64_t splitmix64(std::uint64_t& x) {
  std::uint64_t z = (x += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

inline std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

struct Source {
  std::mutex mutex;
  std::uint64_t state;
  Source() {
    std::random_device rd;
    state = (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
  }
};

Source& source() {
  static Source s;
  return s;
}

}  // namespace

Rng::Rng(std::uint64_t seed) {
  for (auto& w : s_) w = splitmix64(seed);
}

Rng::result_type Rng::operator()() {
  const std::uint64_t result = rotl(s_[1] * 5, 7) * 9;
  const std::uint64_t t = s_[1] << 17;
  s_[2] ^= s_[0];
  s_[3] ^= s_[1];
  s_[1] ^= s_[2];
  s_[0] ^= s_[3];
  s_[2] ^= t;
  s_[3] = rotl(s_[3], 45);
  return result;
}

void seed_framework_rng(std::uint64_t seed) {
  Source& s = source();
  std::lock_guard lock(s.mutex);
  s.state = seed;
}

std::uint64_t next_run_seed() {
  Source& s = source();
  std::lock_guard lock(s.mutex);
  return splitmix64(s.state);
}

}  // namespace tamarin::sim
