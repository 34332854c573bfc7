/*
 * Supplies random numbers from a generator seeded by the kernel, or by the clock if that fails.
 */
#include "tavlo/rand/rand.h"

#include <sys/random.h>

#include <cerrno>
#include <chrono>

namespace zorvane::tavlo::rand {

int64_t seededRand::Int63n(int64_t n) {
  // The distribution needs a range that is not empty; n = 5 draws from 0 to 4.
  if (n <= 0) return 0;
  std::uniform_int_distribution<int64_t> d(0, n - 1);
  return d(gen_);
}

int64_t CryptoSeed() {
  unsigned char b[8];
  size_t got = 0;
  // getrandom may deliver fewer bytes than asked, so the loop continues behind those already
  // received.
  while (got < sizeof(b)) {
    ssize_t r = ::getrandom(b + got, sizeof(b) - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      // No kernel source: the clock still spreads devices apart.
      return static_cast<int64_t>(std::chrono::system_clock::now().time_since_epoch().count());
    }
    got += static_cast<size_t>(r);
  }
  uint64_t v = 0;
  for (unsigned char c : b) v = (v << 8) | c;
  return static_cast<int64_t>(v);
}

std::unique_ptr<Rand> NewRand() { return std::make_unique<seededRand>(CryptoSeed()); }

}  // namespace zorvane::tavlo::rand
