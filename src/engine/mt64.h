// The 64-bit Mersenne Twister of <random> (std::mt19937_64), bit for bit, with its draw
// small enough to inline: the ranking draws one jitter for every candidate it scores, and a
// call into the library's generator per candidate cost as much as the score itself.
// Not synchronised.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tulvex::engine {

class Mt64 {
 public:
  using result_type = uint64_t;
  static constexpr result_type min() { return 0; }
  static constexpr result_type max() { return ~uint64_t{0}; }

  explicit Mt64(uint64_t value = 5489u) { seed(value); }

  // As std::mt19937_64::seed.
  void seed(uint64_t value) {
    x_[0] = value;
    for (size_t i = 1; i < kN; ++i)
      x_[i] = 6364136223846793005ULL * (x_[i - 1] ^ (x_[i - 1] >> 62)) + i;
    p_ = kN;
  }

  result_type operator()() { return temper(next_raw()); }

  // One draw in two halves: next_raw() advances the generator and gives its state word, and
  // temper() turns that into the draw operator() gives. A caller that needs only some of its
  // draws tempers just those.
  uint64_t next_raw() {
    if (p_ >= kN) refill();
    return x_[p_++];
  }
  static uint64_t temper(uint64_t z) {
    z ^= (z >> 29) & 0x5555555555555555ULL;
    z ^= (z << 17) & 0x71d67fffeda60000ULL;
    z ^= (z << 37) & 0xfff7eee000000000ULL;
    z ^= z >> 43;
    return z;
  }

  // Draws taken one after another in a loop that needs the words of only a few of them:
  // skip() takes a draw without reading it, last() gives the state word of the draw taken
  // last (temper() makes it the draw), catching up with the refills only then. The place is
  // kept in the stream (a local, so that it stays in a register); finish() hands it back to
  // the generator, which then stands where as many operator() calls would have left it.
  class RawStream {
   public:
    explicit RawStream(Mt64& gen) : gen_(gen), p_(gen.p_) {}
    __attribute__((always_inline)) void skip() { ++p_; }
    uint64_t last() {
      while (p_ > kN)
        [[unlikely]] catch_up();
      return gen_.x_[p_ - 1];
    }
    void finish() {
      while (p_ > kN)
        catch_up();
      gen_.p_ = p_;
    }

   private:
    void catch_up() {
      gen_.refill();
      p_ -= kN;
    }
    Mt64& gen_;
    size_t p_;  // the place after the last draw; past kN while refills are owed
  };

  // A double in [0, 1) from one draw, as std::generate_canonical<double, 53> makes it.
  double canonical() {
    const double u = static_cast<double>((*this)()) * 0x1p-64;
    return u >= 1.0 ? 0x1.fffffffffffffp-1 : u;
  }

 private:
  static constexpr size_t kN = 312, kM = 156;
  static constexpr uint64_t kUpper = ~uint64_t{0} << 31, kLower = ~kUpper;
  static constexpr uint64_t kMatrix = 0xb5026f5aa96619e9ULL;

  static uint64_t twist(uint64_t a, uint64_t b, uint64_t ahead) {
    const uint64_t y = (a & kUpper) | (b & kLower);
    return ahead ^ (y >> 1) ^ ((0 - (y & 1)) & kMatrix);  // no branch: the low bit is random
  }
  // The next kN words, several at a time with the compiler's vector extension: each
  // word depends only on words ahead of it and, in the second half, on words the first half
  // has already made. The wide form is compiled for AVX2 and chosen when the processor has it;
  // the narrow one is plain x86-64 (SSE2) and serves everywhere else.
  using Pair = uint64_t __attribute__((vector_size(16)));
  using Quad = uint64_t __attribute__((vector_size(32)));
  template <class Lanes>
  __attribute__((always_inline)) void refill_by() {
    constexpr size_t kLanes = sizeof(Lanes) / sizeof(uint64_t);
    // Written out rather than in lambdas: a lambda returning a wide vector is a function of
    // its own, compiled without the wide instructions.
    const auto twist_lanes = [this](size_t k, size_t ahead) __attribute__((always_inline)) {
      Lanes a, b, c;
      std::memcpy(&a, &x_[k], sizeof a);
      std::memcpy(&b, &x_[k + 1], sizeof b);
      std::memcpy(&c, &x_[ahead], sizeof c);
      const Lanes y = (a & kUpper) | (b & kLower);
      const Lanes out = c ^ (y >> 1) ^ ((Lanes{} - (y & 1)) & kMatrix);
      std::memcpy(&x_[k], &out, sizeof out);
    };
    static_assert((kN - kM) % kLanes == 0, "whole groups in the first half");
    for (size_t k = 0; k < kN - kM; k += kLanes)
      twist_lanes(k, k + kM);
    // In the second half a group reads x_[k + kM - kN] and the words after it: all made by
    // the first half already.
    size_t k = kN - kM;
    for (; k + kLanes <= kN - 1; k += kLanes)
      twist_lanes(k, k + kM - kN);
    for (; k < kN - 1; ++k)
      x_[k] = twist(x_[k], x_[k + 1], x_[k + kM - kN]);
    x_[kN - 1] = twist(x_[kN - 1], x_[0], x_[kM - 1]);
    p_ = 0;
  }
#if defined(__x86_64__) && defined(__GNUC__)
  __attribute__((noinline, target("avx2"))) void refill_wide() {
    refill_by<Quad>();
  }
  __attribute__((noinline)) void refill() {
    static const bool wide = __builtin_cpu_supports("avx2");
    if (wide) {
      refill_wide();
    } else {
      refill_by<Pair>();
    }
  }
#else
  __attribute__((noinline)) void refill() {
    refill_by<Pair>();
  }
#endif

  std::array<uint64_t, kN> x_{};
  size_t p_ = kN;
};

}  // namespace tulvex::engine
