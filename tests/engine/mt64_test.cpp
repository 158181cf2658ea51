#include "engine/mt64.h"

#include <gtest/gtest.h>

#include <random>

using tulvex::engine::Mt64;

namespace {

// The engine's draws (jitter and wildcard) must be those of std::mt19937_64 with the same
// seed: recorded suggestions and seeded tests depend on them. Long enough to cross several
// refills, and through the distributions the engine uses.
TEST(Mt64, DrawsWhatTheStandardGeneratorDraws) {
  for (uint64_t seed : {uint64_t{0}, uint64_t{1}, uint64_t{5489}, uint64_t{42}, ~uint64_t{0},
                        uint64_t{0x8000000000000000ULL}}) {
    SCOPED_TRACE(seed);
    std::mt19937_64 want(seed);
    Mt64 got(seed);
    for (int i = 0; i < 2000; ++i)
      ASSERT_EQ(got(), want()) << "draw " << i;
    for (int i = 0; i < 2000; ++i)
      ASSERT_EQ(got.canonical(), (std::generate_canonical<double, 53>(want))) << "draw " << i;
    std::uniform_real_distribution<double> jitter(0.0, 0.004);
    std::uniform_int_distribution<size_t> pick(0, 249);
    for (int i = 0; i < 1000; ++i) {
      ASSERT_EQ(jitter(got), jitter(want)) << "draw " << i;
      ASSERT_EQ(pick(got), pick(want)) << "draw " << i;
    }
  }
}

// The scoring pass reads only some of its draws' words: skipping draws, reading one now and
// then and handing the place back must leave the generator as plain draws would.
TEST(Mt64, AStreamThatSkipsDrawsStaysInStep) {
  for (const size_t every :
       {size_t{1}, size_t{7}, size_t{311}, size_t{312}, size_t{313}, size_t{1000}, size_t{5000}}) {
    SCOPED_TRACE(every);
    std::mt19937_64 want(42);
    Mt64 got(42);
    (void)got();  // not at a block's start
    (void)want();
    {
      Mt64::RawStream draws(got);
      for (size_t i = 1; i <= 3000; ++i) {
        draws.skip();
        const uint64_t expected = want();
        if (i % every == 0) {
          ASSERT_EQ(Mt64::temper(draws.last()), expected) << "draw " << i;
        }
      }
      draws.finish();
    }
    for (int i = 0; i < 700; ++i)
      ASSERT_EQ(got(), want()) << "after the stream, draw " << i;
  }
}

}  // namespace
