#pragma once
// Pseudo-random numbers for reconnect delays, seeded from the system's cryptographic source.
#include <cstdint>
#include <memory>
#include <random>

namespace zorvane::tavlo::rand {

class Rand {
 public:
  virtual ~Rand() = default;
  // Uniform in [0, n); n must be positive.
  virtual int64_t Int63n(int64_t n) = 0;
};

class seededRand : public Rand {
 public:
  explicit seededRand(int64_t seed) : gen_(static_cast<uint64_t>(seed)) {}
  int64_t Int63n(int64_t n) override;

 private:
  std::mt19937_64 gen_;
};

// Seeded with a signed 64-bit number read big-endian from 8 bytes of getrandom().
std::unique_ptr<Rand> NewRand();
// The seed NewRand uses (exposed for its test).
int64_t CryptoSeed();

}  // namespace zorvane::tavlo::rand
