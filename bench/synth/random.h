// Deterministic random numbers for the generator: the same seed gives the same sequence on every
// platform and standard library (no std distributions, whose results are implementation-defined).
#pragma once

#include <cstdint>

namespace corv::synth::detail {

__extension__ using Uint128 = unsigned __int128;

// One step of SplitMix64; used to derive independent seeds.
constexpr std::uint64_t split_mix(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

// Mixes several values into one seed.
constexpr std::uint64_t mix_seed(std::uint64_t a, std::uint64_t b, std::uint64_t c = 0) {
  std::uint64_t state = a;
  std::uint64_t x = split_mix(state);
  state ^= b * 0xD1B54A32D192ED03ULL;
  x ^= split_mix(state);
  state ^= c * 0xABC98388FB8FAC03ULL;
  return x ^ split_mix(state);
}

// xoshiro256**.
class Random {
 public:
  explicit Random(std::uint64_t seed) {
    for (auto& word : s_) word = split_mix(seed);
  }

  std::uint64_t next() {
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

  // Uniform in [0, n); n must be positive.
  std::uint64_t below(std::uint64_t n) {
    return static_cast<std::uint64_t>((static_cast<Uint128>(next()) * n) >> 64);
  }

  // True with probability 1/n.
  bool one_in(std::uint64_t n) { return below(n) == 0; }

  // Uniform in [0, 1).
  double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

  double between(double lo, double hi) { return lo + (hi - lo) * unit(); }

 private:
  static constexpr std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  std::uint64_t s_[4];
};

}  // namespace corv::synth::detail
