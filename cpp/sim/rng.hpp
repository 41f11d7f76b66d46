// Random numbers of the framework: xoshiro256** streams seeded from one process-wide source.
// The source is the only mutable global of the simulator; it is guarded by a mutex and only
// hands out seeds, so sampling itself never contends.
#pragma once

#include <cstdint>
#include <limits>

namespace tamarin::sim {

class Rng {
  public:
    using result_type = std::uint64_t;
    explicit Rng(std::uint64_t seed);
    static constexpr result_type min() { return 0; }
    static constexpr result_type max() { return std::numeric_limits<result_type>::max(); }
    result_type operator()();
    double uniform() { return static_cast<double>((*this)() >> 11) * 0x1.0p-53; }  // [0, 1)

  private:
    std::uint64_t s_[4];
};

// A draw from Binomial(n, p) for any n a 64-bit integer holds (p outside (0, 1) gives 0 or n).
std::uint64_t binomial(Rng& rng, std::uint64_t n, double p);

// Seeds the framework's source: the runs that follow draw reproducible streams.
void seed_framework_rng(std::uint64_t seed);
// Draws the seed of one run's stream from the framework's source (thread-safe).
std::uint64_t next_run_seed();

}  // namespace tamarin::sim
