#include "src/resample.h"

#include <fmt/format.h>
#include <immintrin.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <map>
#include <mutex>
#include <numbers>
#include <optional>
#include <utility>

#include "platform/cpu.h"
#include "platform/huge_pages.h"

// The SIMD helpers below pass vectors by value between functions of the same target; they
// never cross into code built for another target, so the ABI note does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"
// GCC 12's AVX-512 headers start some intrinsics from an undefined vector, which its
// maybe-uninitialized analysis reports at every use (GCC bug 105593).
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace resample {

// Row p holds the sub-filter for the fractional position p / oversampling (p = 0 to
// oversampling inclusive, so that linear interpolation always has a next row). Tap k of a row
// applies to the input sample at floor(t) - (sinc_len / 2 - 1) + k.
struct Table {
  size_t taps = 0;
  size_t rows = 0;
  size_t oversampling = 0;
  float* data = nullptr;  // rows × taps, 64-byte aligned
  std::unique_ptr<float[], void (*)(float*)> storage{nullptr, [](float*) {}};
  const float* row(size_t p) const { return data + p * taps; }
  // For a ratio with few distinct output positions (den of them): the interpolated filter of
  // each, so that every output is one dot product. Empty when den is too large.
  size_t phases = 0;
  float* phase_data = nullptr;
  std::unique_ptr<float[], void (*)(float*)> phase_storage{nullptr, [](float*) {}};
  const float* phase(uint64_t r) const { return phase_data + r * taps; }
  // With the phase filters: output q·den + u (u < den) has its input position at
  // q·num + offset[u] and the filter filter_of[u].
  std::vector<size_t> offset;
  std::vector<const float*> filter_of;
  // An integer step (den 1) whose one filter is symmetric about tap taps/2 - 1, with its last
  // tap zero: the output position sits on an input sample.
  bool symmetric = false;
};

namespace {

constexpr uint64_t kMaxPhases = 4096;

// calibrate(): timed runs of each path, and outputs per run (4 s at 16 kHz: 0.15 to 0.7 ms a
// run with the vector kernels; shorter runs hid the difference that a long recording shows).
constexpr size_t kCalibrationRounds = 5;
constexpr size_t kCalibrationOutputs = 64000;

float* aligned_floats(size_t n, std::unique_ptr<float[], void (*)(float*)>& owner) {
  auto* mem = static_cast<float*>(::operator new[](n * sizeof(float), std::align_val_t(64)));
  owner = std::unique_ptr<float[], void (*)(float*)>(
      mem, [](float* p) { ::operator delete[](p, std::align_val_t(64)); });
  return mem;
}

std::shared_ptr<const Table> make_table(const SincParams& params, double cutoff, uint64_t num,
                                        uint64_t den) {
  auto t = std::make_shared<Table>();
  t->taps = params.sinc_len;
  t->oversampling = params.oversampling;
  t->rows = params.oversampling + 1;
  float* mem = aligned_floats(t->rows * t->taps, t->storage);
  t->data = mem;
  const double half = double(params.sinc_len) / 2.0;
  const double centre = half - 1.0;
  for (size_t p = 0; p < t->rows; ++p) {
    const double frac = double(p) / double(params.oversampling);
    double sum = 0;
    std::vector<double> row(params.sinc_len);
    for (size_t k = 0; k < params.sinc_len; ++k) {
      const double d = double(k) - centre - frac;  // distance of the tap from the output position
      const double x = cutoff * d;
      const double sinc = x == 0.0 ? 1.0 : std::sin(std::numbers::pi * x) / (std::numbers::pi * x);
      const double hann =
          std::abs(d) >= half ? 0.0 : 0.5 + 0.5 * std::cos(std::numbers::pi * d / half);
      row[k] = cutoff * sinc * hann;
      sum += row[k];
    }
    // Unity gain at DC for every fractional position.
    for (size_t k = 0; k < params.sinc_len; ++k) mem[p * t->taps + k] = float(row[k] / sum);
  }
  if (den <= kMaxPhases) {
    // Phase r is the fractional position r / den: linear interpolation between the table
    // points around it, done once here instead of once per output.
    t->phases = size_t(den);
    t->phase_data = aligned_floats(t->phases * t->taps, t->phase_storage);
    for (uint64_t r = 0; r < den; ++r) {
      const uint64_t scaled = r * t->oversampling;
      const size_t p = size_t(scaled / den);
      const double a = double(scaled % den) / double(den);
      for (size_t k = 0; k < t->taps; ++k) {
        const double h0 = t->row(p)[k], h1 = t->row(p + 1)[k];
        t->phase_data[r * t->taps + k] = float(h0 + a * (h1 - h0));
      }
    }
    for (uint64_t u = 0; u < den; ++u) {
      t->offset.push_back(size_t(u * num / den));
      t->filter_of.push_back(t->phase(u * num % den));
    }
    const float* h = t->phase(0);
    const size_t c = t->taps / 2 - 1;
    t->symmetric = den == 1 && h[t->taps - 1] == 0.0f;
    for (size_t j = 1; j <= c; ++j) t->symmetric = t->symmetric && h[c - j] == h[c + j];
  }
  return t;
}

// The filter of one ratio is computed once per process.
std::shared_ptr<const Table> cached_table(const SincParams& params, uint64_t num, uint64_t den,
                                          double cutoff) {
  static std::mutex mutex;
  static std::map<std::tuple<uint64_t, uint64_t, size_t, size_t, double>,
                  std::shared_ptr<const Table>>
      cache;
  auto key = std::make_tuple(num, den, params.sinc_len, params.oversampling, params.f_cutoff);
  std::lock_guard lock(mutex);
  auto& slot = cache[key];
  if (!slot) slot = make_table(params, cutoff, num, den);
  return slot;
}

// The smallest fraction num/den (den up to 2^20) equal to x within 1e-12 relative, by
// continued fractions; false when there is none.
bool rational(double x, uint64_t& num, uint64_t& den) {
  uint64_t h0 = 0, h1 = 1, k0 = 1, k1 = 0;
  double v = x;
  for (int iter = 0; iter < 64; ++iter) {
    double a = std::floor(v);
    if (a > 1e12) break;
    uint64_t ai = uint64_t(a);
    uint64_t h2 = ai * h1 + h0, k2 = ai * k1 + k0;
    if (k2 > (1u << 20)) break;
    h0 = h1, h1 = h2, k0 = k1, k1 = k2;
    if (std::abs(double(h1) / double(k1) - x) <= 1e-12 * x) {
      num = h1;
      den = k1;
      return true;
    }
    double f = v - a;
    if (f <= 0) break;
    v = 1.0 / f;
  }
  return false;
}

// Runs the interior outputs [i0, i1): every tap lies inside the input; `path` is the way
// through an integer step with 64 taps (ignored elsewhere).
using Kernel = void (*)(const float* x, const Table& t, uint64_t num, uint64_t den, size_t i0,
                        size_t i1, float* out, IntegerStepPath path);

inline void position(size_t i, const Table& t, uint64_t num, uint64_t den, size_t& start, size_t& p,
                     float& a) {
  const uint64_t q = uint64_t(i) * num;
  const uint64_t j = q / den;
  const uint64_t scaled = (q % den) * t.oversampling;
  p = size_t(scaled / den);
  a = float(double(scaled % den) / double(den));
  start = size_t(j) - (t.taps / 2 - 1);
}

// Walks the outputs without a division or a branch on the position per output: output
// q·den + u reads its input from x + q·num + offset[u] - back with the filter filter_of[u].
struct Walker {
  const float* x;  // x + q·num
  size_t u;
  const size_t* offset;
  const float* const* filter_of;
  size_t num, den, back;
  Walker(const float* x_, size_t i, const Table& t, uint64_t num_, uint64_t den_)
      : x(x_ + size_t(i / den_ * num_)),
        u(size_t(i % den_)),
        offset(t.offset.data()),
        filter_of(t.filter_of.data()),
        num(size_t(num_)),
        den(size_t(den_)),
        back(t.taps / 2 - 1) {}
  const float* input() const { return x + offset[u] - back; }
  const float* filter() const { return filter_of[u]; }
  void next() {
    if (++u == den) {
      u = 0;
      x += num;
    }
  }
};

float dot_scalar(const float* x, const float* h, size_t n) {
  float acc[8] = {};
  for (size_t k = 0; k < n; k += 8) {
    for (size_t l = 0; l < 8; ++l) acc[l] += x[k + l] * h[k + l];
  }
  return ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7]));
}

// The plain loop: two filter rows and the interpolation per output. The reference the vector
// kernels are checked against.
void kernel_scalar(const float* x, const Table& t, uint64_t num, uint64_t den, size_t i0, size_t i1,
                   float* out, IntegerStepPath /*path*/) {
  for (size_t i = i0; i < i1; ++i) {
    size_t s, p;
    float a;
    position(i, t, num, den, s, p, a);
    float y = dot_scalar(x + s, t.row(p), t.taps);
    if (a != 0.0f) y += a * (dot_scalar(x + s, t.row(p + 1), t.taps) - y);
    out[i] = y;
  }
}

// The vector kernels: one set of loops, written once over an instruction set's primitives and
// built into each instruction set's entry point (kernel_sse, kernel_avx2, kernel_avx512), which
// inlines everything it calls under its own target.

// SSE (the x86-64 baseline): four lanes, separate multiply and add.
struct Sse {
  using V = __m128;
  static constexpr size_t W = 4;
  static constexpr bool kHoldFilter = false;  // 64 taps would take all sixteen registers
  static constexpr bool kPhaseBlocks = true;
  static constexpr size_t kGroup = 8;
  static V zero() { return _mm_setzero_ps(); }
  static V set1(float a) { return _mm_set1_ps(a); }
  static V load(const float* p) { return _mm_load_ps(p); }
  static V loadu(const float* p) { return _mm_loadu_ps(p); }
  static void store(float* p, V v) { _mm_store_ps(p, v); }
  static V bcast(const float* p) { return _mm_load1_ps(p); }
  static V add(V a, V b) { return _mm_add_ps(a, b); }
  static V sub(V a, V b) { return _mm_sub_ps(a, b); }
  static V mul(V a, V b) { return _mm_mul_ps(a, b); }
  static V madd(V a, V b, V c) { return _mm_add_ps(_mm_mul_ps(a, b), c); }
  // Lane l of the result is the sum of the lanes of vector l.
  static __m128 sum4(V a, V b, V c, V d) {
    _MM_TRANSPOSE4_PS(a, b, c, d);
    return _mm_add_ps(_mm_add_ps(a, b), _mm_add_ps(c, d));
  }
  // c[j·cs + i] = a[i·as + j] for i, j < 4.
  static void transpose(const float* a, size_t as, float* c, size_t cs) {
    __m128 r0 = _mm_loadu_ps(a), r1 = _mm_loadu_ps(a + as), r2 = _mm_loadu_ps(a + 2 * as),
           r3 = _mm_loadu_ps(a + 3 * as);
    _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
    _mm_storeu_ps(c, r0);
    _mm_storeu_ps(c + cs, r1);
    _mm_storeu_ps(c + 2 * cs, r2);
    _mm_storeu_ps(c + 3 * cs, r3);
  }
  static float sum(V v) {
    v = _mm_add_ps(v, _mm_movehl_ps(v, v));
    v = _mm_add_ss(v, _mm_shuffle_ps(v, v, 1));
    return _mm_cvtss_f32(v);
  }
};

// The wide instruction sets, for the kernels GCC builds (see kWideKernels below).
#if !defined(__clang__)
#define AVX2_FN __attribute__((target("avx2,fma"))) static
// AVX2 with FMA: eight lanes.
struct Avx2 {
  using V = __m256;
  static constexpr size_t W = 8;
  static constexpr bool kHoldFilter = true;  // 64 taps in eight registers
  static constexpr bool kPhaseBlocks = true;
  static constexpr size_t kGroup = 8;
  AVX2_FN V zero() { return _mm256_setzero_ps(); }
  AVX2_FN V set1(float a) { return _mm256_set1_ps(a); }
  AVX2_FN V load(const float* p) { return _mm256_load_ps(p); }
  AVX2_FN V loadu(const float* p) { return _mm256_loadu_ps(p); }
  AVX2_FN void store(float* p, V v) { _mm256_store_ps(p, v); }
  AVX2_FN V bcast(const float* p) { return _mm256_broadcast_ss(p); }
  AVX2_FN V add(V a, V b) { return _mm256_add_ps(a, b); }
  AVX2_FN V sub(V a, V b) { return _mm256_sub_ps(a, b); }
  AVX2_FN V mul(V a, V b) { return _mm256_mul_ps(a, b); }
  AVX2_FN V madd(V a, V b, V c) { return _mm256_fmadd_ps(a, b, c); }
  AVX2_FN __m128 sum4(V a, V b, V c, V d) {
    const __m256 s = _mm256_hadd_ps(_mm256_hadd_ps(a, b), _mm256_hadd_ps(c, d));
    return _mm_add_ps(_mm256_castps256_ps128(s), _mm256_extractf128_ps(s, 1));
  }
  // c[j·cs + i] = a[i·as + j] for i, j < 8: rows i and i + 4 share a register (one in each
  // half), so two four-by-four transposes within the halves do it with eight registers live.
  AVX2_FN void transpose(const float* a, size_t as, float* c, size_t cs) {
#pragma GCC unroll 2
    for (size_t h = 0; h < 8; h += 4) {
      V r[4];
#pragma GCC unroll 4
      for (size_t i = 0; i < 4; ++i) {
        r[i] = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(a + i * as + h)),
                                    _mm_loadu_ps(a + (i + 4) * as + h), 1);
      }
      const V t0 = _mm256_unpacklo_ps(r[0], r[1]), t1 = _mm256_unpackhi_ps(r[0], r[1]),
              t2 = _mm256_unpacklo_ps(r[2], r[3]), t3 = _mm256_unpackhi_ps(r[2], r[3]);
      _mm256_storeu_ps(c + h * cs, _mm256_shuffle_ps(t0, t2, 0x44));
      _mm256_storeu_ps(c + (h + 1) * cs, _mm256_shuffle_ps(t0, t2, 0xEE));
      _mm256_storeu_ps(c + (h + 2) * cs, _mm256_shuffle_ps(t1, t3, 0x44));
      _mm256_storeu_ps(c + (h + 3) * cs, _mm256_shuffle_ps(t1, t3, 0xEE));
    }
  }
  AVX2_FN float sum(V v) {
    return Sse::sum(_mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1)));
  }
};
#undef AVX2_FN

#define AVX512_FN __attribute__((target("avx512f"))) static
// AVX-512: sixteen lanes.
struct Avx512 {
  using V = __m512;
  static constexpr size_t W = 16;
  static constexpr bool kHoldFilter = true;    // 64 taps in four registers
  static constexpr bool kPhaseBlocks = false;  // measured slower than one output after another
  static constexpr size_t kGroup = 8;
  AVX512_FN V zero() { return _mm512_setzero_ps(); }
  AVX512_FN V set1(float a) { return _mm512_set1_ps(a); }
  AVX512_FN V load(const float* p) { return _mm512_load_ps(p); }
  AVX512_FN void store(float* p, V v) { _mm512_store_ps(p, v); }
  AVX512_FN V bcast(const float* p) { return _mm512_set1_ps(*p); }
  // Two 32-byte loads: a 64-byte load at any but a 64-byte boundary spans two cache lines
  // (measured: 15 % faster at 44.1 kHz, 20 % at 48 kHz).
  AVX512_FN V loadu(const float* p) {
    const __m512d lo = _mm512_castpd256_pd512(_mm256_castps_pd(_mm256_loadu_ps(p)));
    return _mm512_castpd_ps(_mm512_insertf64x4(lo, _mm256_castps_pd(_mm256_loadu_ps(p + 8)), 1));
  }
  AVX512_FN V add(V a, V b) { return _mm512_add_ps(a, b); }
  AVX512_FN V sub(V a, V b) { return _mm512_sub_ps(a, b); }
  AVX512_FN V mul(V a, V b) { return _mm512_mul_ps(a, b); }
  AVX512_FN V madd(V a, V b, V c) { return _mm512_fmadd_ps(a, b, c); }
  // 16 lanes to 4.
  AVX512_FN __m128 fold(V v) {
    const __m512 hi = _mm512_shuffle_f32x4(v, v, 0xEE);  // the upper 256 bits, twice
    const __m256 s = _mm256_add_ps(_mm512_castps512_ps256(v), _mm512_castps512_ps256(hi));
    return _mm_add_ps(_mm256_castps256_ps128(s), _mm256_extractf128_ps(s, 1));
  }
  AVX512_FN __m128 sum4(V a, V b, V c, V d) {
    return Sse::sum4(fold(a), fold(b), fold(c), fold(d));
  }
  AVX512_FN float sum(V v) { return _mm512_reduce_add_ps(v); }
  AVX512_FN void transpose(const float* a, size_t as, float* c, size_t cs) {
    V r[16], t[16];
#pragma GCC unroll 16
    for (size_t i = 0; i < 16; ++i) r[i] = _mm512_loadu_ps(a + i * as);
#pragma GCC unroll 8
    for (size_t i = 0; i < 16; i += 2) {
      t[i] = _mm512_unpacklo_ps(r[i], r[i + 1]);
      t[i + 1] = _mm512_unpackhi_ps(r[i], r[i + 1]);
    }
    // Within each 128-bit quarter q, r[4i + j] holds column 4q + j of rows 4i to 4i + 3.
#pragma GCC unroll 4
    for (size_t i = 0; i < 16; i += 4) {
      r[i] = _mm512_shuffle_ps(t[i], t[i + 2], 0x44);
      r[i + 1] = _mm512_shuffle_ps(t[i], t[i + 2], 0xEE);
      r[i + 2] = _mm512_shuffle_ps(t[i + 1], t[i + 3], 0x44);
      r[i + 3] = _mm512_shuffle_ps(t[i + 1], t[i + 3], 0xEE);
    }
#pragma GCC unroll 4
    for (size_t j = 0; j < 4; ++j) {
      const V v0 = _mm512_shuffle_f32x4(r[j], r[4 + j], 0x88),
              v1 = _mm512_shuffle_f32x4(r[j], r[4 + j], 0xDD),
              w0 = _mm512_shuffle_f32x4(r[8 + j], r[12 + j], 0x88),
              w1 = _mm512_shuffle_f32x4(r[8 + j], r[12 + j], 0xDD);
      _mm512_storeu_ps(c + j * cs, _mm512_shuffle_f32x4(v0, w0, 0x88));
      _mm512_storeu_ps(c + (4 + j) * cs, _mm512_shuffle_f32x4(v1, w1, 0x88));
      _mm512_storeu_ps(c + (8 + j) * cs, _mm512_shuffle_f32x4(v0, w0, 0xDD));
      _mm512_storeu_ps(c + (12 + j) * cs, _mm512_shuffle_f32x4(v1, w1, 0xDD));
    }
  }
};
#undef AVX512_FN
#endif

// Sum of x[k]·h[k] for k < n, lane by lane (n a multiple of 16; h aligned).
template <class I>
typename I::V dot(const float* x, const float* h, size_t n) {
  constexpr size_t W = I::W;
  typename I::V a0 = I::zero(), a1 = I::zero();
  size_t k = 0;
#pragma GCC unroll 8
  for (; k + 2 * W <= n; k += 2 * W) {
    a0 = I::madd(I::loadu(x + k), I::load(h + k), a0);
    a1 = I::madd(I::loadu(x + k + W), I::load(h + k + W), a1);
  }
  if (k < n) a0 = I::madd(I::loadu(x + k), I::load(h + k), a0);
  return I::add(a0, a1);
}

// Four outputs of one filter h whose inputs start at p, p + d, p + 2d and p + 3d: each vector
// of the filter is loaded once for the four. Lane m of the result is output m.
template <class I>
__m128 dot4(const float* p, size_t d, const float* h, size_t n) {
  typename I::V y0 = I::zero(), y1 = I::zero(), y2 = I::zero(), y3 = I::zero();
// A compact loop: unrolled, it measured slower (SSE at 44.1 kHz: 7.3 ms as it is, 8.6 to
// 10.5 unrolled by four or fully).
#pragma GCC unroll 1
  for (size_t k = 0; k < n; k += I::W) {
    const typename I::V hk = I::load(h + k);
    y0 = I::madd(I::loadu(p + k), hk, y0);
    y1 = I::madd(I::loadu(p + d + k), hk, y1);
    y2 = I::madd(I::loadu(p + 2 * d + k), hk, y2);
    y3 = I::madd(I::loadu(p + 3 * d + k), hk, y3);
  }
  return I::sum4(y0, y1, y2, y3);
}

// Stores the four lanes of y at o[0], o[stride], o[2·stride] and o[3·stride].
inline void store4(__m128 y, float* o, size_t stride) {
  if (stride == 1) return _mm_storeu_ps(o, y);
  alignas(16) float v[4];
  _mm_store_ps(v, y);
  o[0] = v[0], o[stride] = v[1], o[2 * stride] = v[2], o[3 * stride] = v[3];
}

// A run of `count` outputs of one 64-tap filter h, held in registers: output m reads its input
// from p + m·step and goes to o[m·stride]. Four outputs per round, each one chain of
// multiply-adds reading the input straight from memory.
template <class I>
void run_held_64(const float* p, size_t step, const float* h, size_t count, float* o,
                 size_t stride) {
  using V = typename I::V;
  constexpr size_t K = 64 / I::W;
  V hv[K];
#pragma GCC unroll 16
  for (size_t k = 0; k < K; ++k) hv[k] = I::load(h + k * I::W);
  auto dot_held = [&](const float* q) {
    V a = I::mul(I::loadu(q), hv[0]);
#pragma GCC unroll 16
    for (size_t k = 1; k < K; ++k) a = I::madd(I::loadu(q + k * I::W), hv[k], a);
    return a;
  };
  size_t m = 0;
  for (; m + 4 <= count; m += 4, p += 4 * step, o += 4 * stride) {
    store4(I::sum4(dot_held(p), dot_held(p + step), dot_held(p + 2 * step), dot_held(p + 3 * step)),
           o, stride);
  }
  for (; m < count; ++m, p += step, o += stride) *o = I::sum(dot_held(p));
}

// Outputs i and i + den share the filter of their position and lie num input samples apart.
// So a block of M·den outputs is den runs of M outputs of one filter each: each filter vector
// is loaded once per M outputs instead of once per output. Advances i past the whole blocks
// before i1.
template <class I, size_t N, size_t M>
void phase_blocks(const float* x, const Table& t, uint64_t num, uint64_t den, size_t& i, size_t i1,
                  float* out) {
  const size_t span = M * size_t(den), d = size_t(num), n = N ? N : t.taps;
  Walker w(x, i, t, num, den);
  for (; i + span <= i1; i += span, w.x += (M - 1) * d) {
    float* o = out + i;
    for (size_t u = 0; u < den; ++u, ++o, w.next()) {
      if constexpr (I::kHoldFilter && N == 64) {
        run_held_64<I>(w.input(), d, w.filter(), M, o, size_t(den));
      } else {
        for (size_t m = 0; m < M; m += 4) {
          store4(dot4<I>(w.input() + m * d, d, w.filter(), n), o + m * den, size_t(den));
        }
      }
    }
  }
}

// One dot product per output in order; four outputs share one horizontal reduction.
template <class I, size_t N>
void walk(const float* x, const Table& t, uint64_t num, uint64_t den, size_t i0, size_t i1,
          float* out) {
  const size_t n = N ? N : t.taps;
  Walker w(x, i0, t, num, den);
  size_t i = i0;
  for (; i + 4 <= i1; i += 4) {
    const auto y0 = dot<I>(w.input(), w.filter(), n);
    w.next();
    const auto y1 = dot<I>(w.input(), w.filter(), n);
    w.next();
    const auto y2 = dot<I>(w.input(), w.filter(), n);
    w.next();
    const auto y3 = dot<I>(w.input(), w.filter(), n);
    w.next();
    _mm_storeu_ps(out + i, I::sum4(y0, y1, y2, y3));
  }
  for (; i < i1; ++i, w.next()) out[i] = I::sum(dot<I>(w.input(), w.filter(), n));
}

// The segment layout: the outputs [i, i + W·B) are cut into W segments of B outputs (B a
// multiple of den), and lane l of a vector works on segment l. Every lane then has the same
// filter at the same step and its input lies D = B·num/den samples after the previous lane's,
// so with the input interleaved (row j holds x[j], x[j + D], …, x[j + (W-1)·D]) an output vector
// is a sum of aligned input rows times one filter value broadcast: no horizontal sums and no
// unaligned loads. The input is interleaved and the outputs put back in order one block at a
// time, so both stay in the cache.

// X[j·W + l] = src[j + l·d] for j < rows.
template <class I>
void interleave(const float* src, size_t d, size_t rows, float* X) {
  constexpr size_t W = I::W;
  size_t j = 0;
  for (; j + W <= rows; j += W) I::transpose(src + j, d, X + j * W, W);
  for (; j + 4 <= rows; j += 4) {
    for (size_t l = 0; l < W; l += 4) Sse::transpose(src + j + l * d, d, X + j * W + l, W);
  }
  for (; j < rows; ++j) {
    for (size_t l = 0; l < W; ++l) X[j * W + l] = src[j + l * d];
  }
}

// dst[m + l·b] = Y[m·W + l] for m < rows: the inverse of interleave.
template <class I>
void deinterleave(const float* Y, size_t rows, float* dst, size_t b) {
  constexpr size_t W = I::W;
  size_t m = 0;
  for (; m + W <= rows; m += W) I::transpose(Y + m * W, W, dst + m, b);
  for (; m + 4 <= rows; m += 4) {
    for (size_t l = 0; l < W; l += 4) Sse::transpose(Y + m * W + l, W, dst + m + l * b, b);
  }
  for (; m < rows; ++m) {
    for (size_t l = 0; l < W; ++l) dst[m + l * b] = Y[m * W + l];
  }
}

// R output vectors of one filter h: vector r reads the rows from X + r·step and goes to
// y + r·ystep.
template <class I, size_t N, size_t R>
void group(const float* X, size_t step, const float* h, size_t n, float* y, size_t ystep) {
  using V = typename I::V;
  constexpr size_t W = I::W;
  V acc[R];
#pragma GCC unroll 32
  for (size_t r = 0; r < R; ++r) acc[r] = I::zero();
  const size_t taps = N ? N : n;
  for (size_t k = 0; k < taps; ++k, X += W) {
    const V hk = I::bcast(h + k);
#pragma GCC unroll 32
    for (size_t r = 0; r < R; ++r) acc[r] = I::madd(I::load(X + r * step), hk, acc[r]);
  }
#pragma GCC unroll 32
  for (size_t r = 0; r < R; ++r) I::store(y + r * ystep, acc[r]);
}

// group for a symmetric 64-tap filter (h[31 - j] = h[31 + j], h[63] = 0): the two rows that
// share a filter value are added first, which halves the multiplies.
template <class I, size_t R>
void group_symmetric(const float* X, size_t step, const float* h, float* y, size_t ystep) {
  using V = typename I::V;
  constexpr size_t W = I::W;
  V acc[R];
  const V hc = I::bcast(h + 31);
#pragma GCC unroll 32
  for (size_t r = 0; r < R; ++r) acc[r] = I::mul(I::load(X + r * step + 31 * W), hc);
  for (size_t k = 0; k < 31; ++k, X += W) {
    const V hk = I::bcast(h + k);
#pragma GCC unroll 32
    for (size_t r = 0; r < R; ++r) {
      const float* p = X + r * step;
      acc[r] = I::madd(I::add(I::load(p), I::load(p + (62 - 2 * k) * W)), hk, acc[r]);
    }
  }
#pragma GCC unroll 32
  for (size_t r = 0; r < R; ++r) I::store(y + r * ystep, acc[r]);
}

// Scratch rows of the segment layout, kept by the thread between calls.
float* scratch(size_t n) {
  thread_local std::unique_ptr<float[], void (*)(float*)> owner{nullptr, [](float*) {}};
  thread_local size_t size = 0;
  if (n > size) {
    aligned_floats(n, owner);
    size = n;
  }
  return owner.get();
}

constexpr uint64_t kMaxSegmentPhases = 160;

// Runs the outputs [i, i + W·B) in the segment layout, with B the largest multiple of den that
// fits; advances i past them.
template <class I, size_t N>
void segments(const float* x, const Table& t, uint64_t num, uint64_t den, size_t& i, size_t i1,
              float* out) {
  constexpr size_t W = I::W, R = I::kGroup;
  const size_t n = N ? N : t.taps, dn = size_t(den), nm = size_t(num);
  const size_t b = (i1 - i) / W / dn * dn;
  if (b == 0) return;
  const size_t d = size_t(uint64_t(b) * num / den);
  // Outputs of one phase per block: R for many phases; for few, enough that the rows built
  // again at each block's start (the filter's length) are a small share.
  const size_t per_phase = dn > 1 ? R : std::max<size_t>(R, 1024 / nm / R * R);
  const size_t block = per_phase * dn;
  const size_t max_rows = size_t(uint64_t(block) * num / den) + n + 1;
  float* X = scratch((max_rows + block) * W);
  float* Y = X + max_rows * W;
  const size_t back = n / 2 - 1;
  for (size_t m0 = 0; m0 < b; m0 += block) {
    const size_t count = std::min(block, b - m0), phase_count = count / dn;
    const size_t o0 = i + m0;  // lane 0's first output of the block
    const size_t j0 = size_t(uint64_t(o0) * num / den) - back;
    const size_t rows = size_t(uint64_t(o0 + count - 1) * num / den) - back + n - j0;
    interleave<I>(x + j0, d, rows, X);
    Walker w(x, o0, t, num, den);
    for (size_t v = 0; v < dn; ++v, w.next()) {
      const float* Xv = X + size_t(w.input() - (x + j0)) * W;
      const float* h = w.filter();
      float* Yv = Y + v * W;
      size_t r = 0;
      if (N == 64 && t.symmetric) {
        for (; r + R <= phase_count; r += R)
          group_symmetric<I, R>(Xv + r * nm * W, nm * W, h, Yv + r * dn * W, dn * W);
      }
      for (; r + R <= phase_count; r += R)
        group<I, N, R>(Xv + r * nm * W, nm * W, h, n, Yv + r * dn * W, dn * W);
      for (; r < phase_count; ++r) group<I, N, 1>(Xv + r * nm * W, 0, h, n, Yv + r * dn * W, 0);
    }
    deinterleave<I>(Y, count, out + o0, b);
  }
  i += W * b;
}

// N: the tap count when known at compile time (0: any, read from the table).
template <class I, size_t N>
void kernel(const float* x, const Table& t, uint64_t num, uint64_t den, size_t i0, size_t i1,
            float* out, IntegerStepPath path) {
  const size_t n = N ? N : t.taps;
  if (!t.phases) {
    // Too many positions for a filter each: two rows and the interpolation per output.
    for (size_t i = i0; i < i1; ++i) {
      size_t s, p;
      float a;
      position(i, t, num, den, s, p, a);
      auto y = dot<I>(x + s, t.row(p), n);
      if (a != 0.0f) {
        const auto y1 = dot<I>(x + s, t.row(p + 1), n);
        y = I::madd(I::set1(a), I::sub(y1, y), y);
      }
      out[i] = I::sum(y);
    }
    return;
  }
  size_t i = i0;
  if (den <= kMaxSegmentPhases && (den > 1 || path == IntegerStepPath::Segments || N != 64))
    segments<I, N>(x, t, num, den, i, i1, out);
  if (I::kHoldFilter && N == 64 && t.phases == 1) {
    const float* p = x + size_t(uint64_t(i) * num) - (n / 2 - 1);
    return run_held_64<I>(p, size_t(num), t.phase(0), i1 - i, out + i, 1);
  }
  if (I::kPhaseBlocks || t.phases == 1) phase_blocks<I, N, 4>(x, t, num, den, i, i1, out);
  walk<I, N>(x, t, num, den, i, i1, out);
}

__attribute__((flatten)) void kernel_sse(const float* x, const Table& t, uint64_t num, uint64_t den,
                                         size_t i0, size_t i1, float* out, IntegerStepPath path) {
  if (t.taps == 64) return kernel<Sse, 64>(x, t, num, den, i0, i1, out, path);
  kernel<Sse, 0>(x, t, num, den, i0, i1, out, path);
}

// clang (the fuzzing build) refuses wide vectors in the shared loops, which only the entry point
// compiles for the wide instruction set; it gets the SSE kernel alone.
#if defined(__clang__)
constexpr bool kWideKernels = false;
constexpr Kernel kernel_avx2 = kernel_sse, kernel_avx512 = kernel_sse;
#else
constexpr bool kWideKernels = true;

__attribute__((target("avx2,fma"), flatten)) void kernel_avx2(const float* x, const Table& t,
                                                              uint64_t num, uint64_t den, size_t i0,
                                                              size_t i1, float* out,
                                                              IntegerStepPath path) {
  if (t.taps == 64) return kernel<Avx2, 64>(x, t, num, den, i0, i1, out, path);
  kernel<Avx2, 0>(x, t, num, den, i0, i1, out, path);
}

__attribute__((target("avx512f"), flatten)) void kernel_avx512(const float* x, const Table& t,
                                                               uint64_t num, uint64_t den,
                                                               size_t i0, size_t i1, float* out,
                                                               IntegerStepPath path) {
  if (t.taps == 64) return kernel<Avx512, 64>(x, t, num, den, i0, i1, out, path);
  kernel<Avx512, 0>(x, t, num, den, i0, i1, out, path);
}
#endif

struct Dispatch {
  Kernel kernel;
  const char* name;
  // The integer-step path until calibrate() has measured this machine's faster one.
  IntegerStepPath integer_step;
};

bool has_avx512() { return kWideKernels && cpu::features().avx512f; }
bool has_avx2() { return kWideKernels && cpu::features().avx2 && cpu::features().fma; }

// AVX2's held filter measured faster than its segments on an AMD EPYC (3.8-4.0 against
// 4.2-4.3 ms for the whole stop processing) and 2.3 times slower on an Intel Xeon; the others'
// segments were faster on both.
constexpr Dispatch kScalar{kernel_scalar, "scalar", IntegerStepPath::PerOutput},
    kSse{kernel_sse, "sse", IntegerStepPath::Segments},
    kAvx2{kernel_avx2, "avx2", IntegerStepPath::PerOutput},
    kAvx512{kernel_avx512, "avx512", IntegerStepPath::Segments};

const Dispatch& best() {
  if (has_avx512()) return kAvx512;
  if (has_avx2()) return kAvx2;
  return kSse;
}

std::atomic<const Dispatch*> g_dispatch{nullptr};

const Dispatch& dispatch() {
  static const Dispatch& d = best();
  const Dispatch* chosen = g_dispatch.load(std::memory_order_acquire);
  return chosen ? *chosen : d;
}

// The integer-step paths calibrate() chose, by kernel and step; and a path forced for every
// kernel and step (tests and benchmarks).
struct Choices {
  std::mutex mutex;
  std::map<std::pair<const char*, uint64_t>, IntegerStepPath> by_step;
  std::optional<IntegerStepPath> forced;
};

Choices& choices() {
  static Choices c;
  return c;
}

IntegerStepPath path_for(const Dispatch& d, uint64_t num, uint64_t den) {
  if (den != 1) return d.integer_step;  // not an integer step: the path is not used
  Choices& c = choices();
  std::lock_guard lock(c.mutex);
  if (c.forced) return *c.forced;
  auto it = c.by_step.find({d.name, num});
  return it == c.by_step.end() ? d.integer_step : it->second;
}

// The step of a ratio that is an integer step (output rate = input rate / step), else 0.
uint64_t integer_step(double ratio) {
  uint64_t num = 0, den = 0;
  if (!(ratio > 0.0) || !std::isfinite(ratio) || !rational(1.0 / ratio, num, den) || den != 1)
    return 0;
  return num;
}

// One output near either end, with zeros outside the input.
float edge_output(std::span<const float> x, const Table& t, uint64_t num, uint64_t den, size_t i) {
  const uint64_t q = uint64_t(i) * num;
  const int64_t j = int64_t(q / den);
  const uint64_t scaled = (q % den) * t.oversampling;
  const size_t p = size_t(scaled / den);
  const float a = float(double(scaled % den) / double(den));
  const int64_t s = j - int64_t(t.taps / 2 - 1);
  float y0 = 0, y1 = 0;
  for (size_t k = 0; k < t.taps; ++k) {
    const int64_t idx = s + int64_t(k);
    if (idx < 0 || idx >= int64_t(x.size())) continue;
    y0 += x[size_t(idx)] * t.row(p)[k];
    y1 += x[size_t(idx)] * t.row(p + 1)[k];
  }
  return a == 0.0f ? y0 : y0 + a * (y1 - y0);
}

}  // namespace

const char* kernel_name() { return dispatch().name; }

bool use_kernel(std::string_view name) {
  const Dispatch* d = nullptr;
  if (name.empty()) {
    g_dispatch.store(nullptr, std::memory_order_release);
    return true;
  }
  if (name == "scalar") d = &kScalar;
  if (name == "sse") d = &kSse;
  if (name == "avx2" && has_avx2()) d = &kAvx2;
  if (name == "avx512" && has_avx512()) d = &kAvx512;
  if (!d) return false;
  g_dispatch.store(d, std::memory_order_release);
  return true;
}

const char* path_name(IntegerStepPath path) {
  return path == IntegerStepPath::Segments ? "segments" : "per-output";
}

IntegerStepPath integer_step_path(double ratio) {
  return path_for(dispatch(), integer_step(ratio), 1);
}

void force_integer_step_path(std::optional<IntegerStepPath> path) {
  Choices& c = choices();
  std::lock_guard lock(c.mutex);
  c.forced = path;
}

std::optional<IntegerStepPath> calibrate(double ratio, const PathTimer& time_run) {
  const uint64_t step = integer_step(ratio);
  const Dispatch& d = dispatch();
  if (step == 0 || d.kernel == kernel_scalar) return std::nullopt;  // one way only
  constexpr IntegerStepPath kPaths[] = {IntegerStepPath::Segments, IntegerStepPath::PerOutput};
  // Each path's best run: other work on the machine only ever adds time to a run. The runs
  // alternate, so that a slower spell of the machine meets both.
  double best[2] = {INFINITY, INFINITY};
  for (size_t round = 0; round < kCalibrationRounds; ++round) {
    for (size_t k = 0; k < 2; ++k) best[k] = std::min(best[k], time_run(kPaths[k]));
  }
  const IntegerStepPath chosen = best[1] < best[0] ? kPaths[1] : kPaths[0];
  Choices& c = choices();
  std::lock_guard lock(c.mutex);
  c.by_step[{d.name, step}] = chosen;
  return chosen;
}

std::optional<IntegerStepPath> calibrate(double ratio) {
  const uint64_t step = integer_step(ratio);
  const Dispatch& d = dispatch();
  if (step == 0 || d.kernel == kernel_scalar) return std::nullopt;
  const SincParams params;
  const auto table = cached_table(params, step, 1, params.f_cutoff * ratio);
  // Outputs [first, first + n) in the interior: output i reads the input from i·step - back
  // to i·step - back + sinc_len - 1 and is written to y[i].
  const size_t n = kCalibrationOutputs, back = params.sinc_len / 2 - 1;
  const size_t first = (back + step - 1) / step;
  const size_t nx = (size_t(step) * (first + n) + params.sinc_len + 3) / 4 * 4;
  const size_t ny = (first + n + 3) / 4 * 4;
  std::unique_ptr<float[], void (*)(float*)> x_owner{nullptr, [](float*) {}},
      y_owner{nullptr, [](float*) {}};
  float* x = aligned_floats(nx, x_owner);
  float* y = aligned_floats(ny, y_owner);
  std::vector<float> noise(nx);
  uint32_t seed = 1;
  for (auto& v : noise) {
    seed = seed * 1664525u + 1013904223u;
    v = float(int32_t(seed)) * 0x1p-33f;
  }
  // Before each run the input and the output are written with streaming stores, which leave
  // neither in the caches: a stop reads a recording captured long before and writes into room
  // written ahead, from memory. Compared in the caches instead, the held filter can come out
  // ahead where it is twice as slow on a long recording (measured on an Intel Xeon).
  const auto write_uncached = [&] {
    for (size_t i = 0; i < nx; i += 4) _mm_stream_ps(x + i, _mm_loadu_ps(noise.data() + i));
    for (size_t i = 0; i < ny; i += 4) _mm_stream_ps(y + i, _mm_setzero_ps());
    _mm_sfence();
  };
  const auto run = [&](IntegerStepPath path) {
    d.kernel(x, *table, step, 1, first, first + n, y, path);
  };
  // Once each untimed: the first run meets the thread's scratch rows unwritten.
  run(IntegerStepPath::Segments);
  run(IntegerStepPath::PerOutput);
  return calibrate(ratio, [&](IntegerStepPath path) {
    write_uncached();
    const auto t0 = std::chrono::steady_clock::now();
    run(path);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  });
}

shell::Result<SincResampler> SincResampler::create(double ratio, double max_relative_ratio,
                                                   SincParams params, size_t chunk_size,
                                                   size_t channels) {
  if (!(ratio > 0.0) || !std::isfinite(ratio))
    return shell::fail(fmt::format("invalid ratio {}", ratio));
  if (!(max_relative_ratio >= 1.0)) {
    return shell::fail(fmt::format("invalid maximum relative ratio {}", max_relative_ratio));
  }
  if (params.sinc_len == 0 || params.sinc_len % 16 != 0) {
    return shell::fail(
        fmt::format("sinc length {} is not a positive multiple of 16", params.sinc_len));
  }
  if (params.oversampling == 0) return shell::fail("oversampling factor must be positive");
  if (!(params.f_cutoff > 0.0 && params.f_cutoff <= 1.0)) {
    return shell::fail(fmt::format("invalid cutoff {}", params.f_cutoff));
  }
  if (chunk_size == 0) return shell::fail("block size must be positive");
  if (channels != 1)
    return shell::fail(fmt::format("{} channels; only mono is supported", channels));
  SincResampler r;
  if (!rational(1.0 / ratio, r.num_, r.den_)) {
    return shell::fail(fmt::format("ratio {} has no exact step", ratio));
  }
  const double cutoff = params.f_cutoff * std::min(1.0, ratio);
  r.table_ = cached_table(params, r.num_, r.den_, cutoff);
  r.chunk_size_ = chunk_size;
  return r;
}

size_t SincResampler::output_frames() const { return size_t(uint64_t(chunk_size_) * den_ / num_); }

shell::Result<std::vector<float>> SincResampler::process(std::span<const float> input,
                                                         std::vector<float> room) const {
  if (input.size() != chunk_size_) {
    return shell::fail(
        fmt::format("expected a block of {} samples, got {}", chunk_size_, input.size()));
  }
  const Table& t = *table_;
  const size_t n_out = output_frames();
  // The room given, or room asked for in huge pages before the zero fill touches it.
  std::vector<float> out = huge_pages::room_for(std::move(room), n_out);
  out.resize(n_out);
  const size_t back = t.taps / 2 - 1;  // taps before the output position
  const size_t ahead = t.taps - back;  // taps from the output position on
  // Interior outputs: floor(i·num/den) ≥ back and floor(i·num/den) + ahead ≤ T.
  size_t first = 0;
  while (first < n_out && uint64_t(first) * num_ / den_ < back) ++first;
  size_t last = first;
  if (input.size() >= ahead) {
    const uint64_t max_j = input.size() - ahead;
    // Largest i with floor(i·num/den) ≤ max_j.
    uint64_t hi = ((max_j + 1) * den_ + num_ - 1) / num_;  // first i with j > max_j
    last = std::max<size_t>(first, std::min<size_t>(n_out, size_t(hi)));
  }
  for (size_t i = 0; i < first; ++i) out[i] = edge_output(input, t, num_, den_, i);
  if (last > first) {
    const Dispatch& d = dispatch();
    d.kernel(input.data(), t, num_, den_, first, last, out.data(), path_for(d, num_, den_));
  }
  for (size_t i = last; i < n_out; ++i) out[i] = edge_output(input, t, num_, den_, i);
  return out;
}

}  // namespace resample
