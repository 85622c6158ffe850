#include "src/resample.h"

#include <fmt/format.h>
#include <immintrin.h>

#include <atomic>
#include <cmath>
#include <map>
#include <mutex>
#include <numbers>
#include <utility>

// The SIMD helpers below pass vectors by value between functions of the same target; they
// never cross into code built for another target, so the ABI note does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"
// GCC 12's AVX-512 headers start some intrinsics from an undefined vector, which its
// maybe-uninitialized analysis reports at every use (GCC bug 105593).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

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
};

namespace {

constexpr uint64_t kMaxPhases = 4096;

float* aligned_floats(size_t n, std::unique_ptr<float[], void (*)(float*)>& owner) {
  auto* mem = static_cast<float*>(::operator new[](n * sizeof(float), std::align_val_t(64)));
  owner = std::unique_ptr<float[], void (*)(float*)>(
      mem, [](float* p) { ::operator delete[](p, std::align_val_t(64)); });
  return mem;
}

std::shared_ptr<const Table> make_table(const SincParams& params, double cutoff, uint64_t den) {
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
      const double hann = std::abs(d) >= half ? 0.0 : 0.5 + 0.5 * std::cos(std::numbers::pi * d / half);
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
  if (!slot) slot = make_table(params, cutoff, den);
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

// Runs the interior outputs [i0, i1): every tap lies inside the input.
using Kernel = void (*)(const float* x, const Table& t, uint64_t num, uint64_t den, size_t i0,
                        size_t i1, float* out);

inline void position(size_t i, const Table& t, uint64_t num, uint64_t den, size_t& start,
                     size_t& p, float& a) {
  const uint64_t q = uint64_t(i) * num;
  const uint64_t j = q / den;
  const uint64_t scaled = (q % den) * t.oversampling;
  p = size_t(scaled / den);
  a = float(double(scaled % den) / double(den));
  start = size_t(j) - (t.taps / 2 - 1);
}

// A run of outputs i, i + 1, ... of an integer step: one filter, `count` outputs, each `num`
// input samples after the one before.
struct Run {
  size_t i;         // first output
  size_t start;     // its first input sample
  size_t count;
  const float* h;
};

inline Run integer_run(const Table& t, uint64_t num, size_t i0, size_t i1) {
  return Run{i0, size_t(uint64_t(i0) * num) - (t.taps / 2 - 1), i1 - i0, t.phase(0)};
}

// Walks the outputs' input positions without a division per output: floor(i·num/den) - back
// as `start` and i·num mod den as the position's filter.
struct Walker {
  size_t start;
  uint64_t r;
  uint64_t dj, dr, den;
  Walker(size_t i, const Table& t, uint64_t num, uint64_t den_)
      : start(size_t(uint64_t(i) * num / den_) - (t.taps / 2 - 1)),
        r(uint64_t(i) * num % den_),
        dj(num / den_),
        dr(num % den_),
        den(den_) {}
  void next() {
    start += dj;
    r += dr;
    if (r >= den) {
      r -= den;
      ++start;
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
void kernel_scalar(const float* x, const Table& t, uint64_t num, uint64_t den, size_t i0,
                   size_t i1, float* out) {
  for (size_t i = i0; i < i1; ++i) {
    size_t s, p;
    float a;
    position(i, t, num, den, s, p, a);
    float y = dot_scalar(x + s, t.row(p), t.taps);
    if (a != 0.0f) y += a * (dot_scalar(x + s, t.row(p + 1), t.taps) - y);
    out[i] = y;
  }
}

// SSE (the x86-64 baseline): four lanes, separate multiply and add.

// Lane l of the result is the sum of the four lanes of vector l.
inline __m128 hsum4_sse(__m128 a, __m128 b, __m128 c, __m128 d) {
  _MM_TRANSPOSE4_PS(a, b, c, d);
  return _mm_add_ps(_mm_add_ps(a, b), _mm_add_ps(c, d));
}

inline float hsum_sse(__m128 v) {
  v = _mm_add_ps(v, _mm_movehl_ps(v, v));
  v = _mm_add_ss(v, _mm_shuffle_ps(v, v, 1));
  return _mm_cvtss_f32(v);
}

inline __m128 dot_sse(const float* x, const float* h, size_t n) {
  __m128 a0 = _mm_setzero_ps(), a1 = _mm_setzero_ps();
  for (size_t k = 0; k < n; k += 8) {
    a0 = _mm_add_ps(a0, _mm_mul_ps(_mm_loadu_ps(x + k), _mm_load_ps(h + k)));
    a1 = _mm_add_ps(a1, _mm_mul_ps(_mm_loadu_ps(x + k + 4), _mm_load_ps(h + k + 4)));
  }
  return _mm_add_ps(a0, a1);
}

void kernel_sse(const float* x, const Table& t, uint64_t num, uint64_t den, size_t i0, size_t i1,
                float* out) {
  const size_t n = t.taps;
  if (t.phases == 1) {
    // Integer step: four outputs share each load of the filter.
    const size_t step = size_t(num);
    const Run r = integer_run(t, num, i0, i1);
    const float* p = x + r.start;
    size_t i = i0;
    for (; i + 4 <= i1; i += 4, p += 4 * step) {
      __m128 y0 = _mm_setzero_ps(), y1 = _mm_setzero_ps(), y2 = _mm_setzero_ps(),
             y3 = _mm_setzero_ps();
      for (size_t k = 0; k < n; k += 4) {
        const __m128 hk = _mm_load_ps(r.h + k);
        y0 = _mm_add_ps(y0, _mm_mul_ps(_mm_loadu_ps(p + k), hk));
        y1 = _mm_add_ps(y1, _mm_mul_ps(_mm_loadu_ps(p + step + k), hk));
        y2 = _mm_add_ps(y2, _mm_mul_ps(_mm_loadu_ps(p + 2 * step + k), hk));
        y3 = _mm_add_ps(y3, _mm_mul_ps(_mm_loadu_ps(p + 3 * step + k), hk));
      }
      _mm_storeu_ps(out + i, hsum4_sse(y0, y1, y2, y3));
    }
    for (; i < i1; ++i, p += step) out[i] = hsum_sse(dot_sse(p, r.h, n));
    return;
  }
  if (!t.phases) return kernel_scalar(x, t, num, den, i0, i1, out);
  // One dot product per output; four outputs share one horizontal reduction.
  Walker w(i0, t, num, den);
  size_t i = i0;
  for (; i + 4 <= i1; i += 4) {
    const __m128 y0 = dot_sse(x + w.start, t.phase(w.r), n);
    w.next();
    const __m128 y1 = dot_sse(x + w.start, t.phase(w.r), n);
    w.next();
    const __m128 y2 = dot_sse(x + w.start, t.phase(w.r), n);
    w.next();
    const __m128 y3 = dot_sse(x + w.start, t.phase(w.r), n);
    w.next();
    _mm_storeu_ps(out + i, hsum4_sse(y0, y1, y2, y3));
  }
  for (; i < i1; ++i, w.next()) out[i] = hsum_sse(dot_sse(x + w.start, t.phase(w.r), n));
}

// AVX2 with FMA: eight lanes.

// Lane l of the result is the sum of the eight lanes of vector l.
__attribute__((target("avx2,fma"))) inline __m128 hsum4_256(__m256 a, __m256 b, __m256 c,
                                                             __m256 d) {
  const __m256 s = _mm256_hadd_ps(_mm256_hadd_ps(a, b), _mm256_hadd_ps(c, d));
  return _mm_add_ps(_mm256_castps256_ps128(s), _mm256_extractf128_ps(s, 1));
}

__attribute__((target("avx2,fma"))) inline float hsum256(__m256 v) {
  return hsum_sse(_mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1)));
}

__attribute__((target("avx2,fma"))) inline __m256 dot_avx2(const float* x, const float* h,
                                                            size_t n) {
  __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps();
  for (size_t k = 0; k < n; k += 16) {
    a0 = _mm256_fmadd_ps(_mm256_loadu_ps(x + k), _mm256_load_ps(h + k), a0);
    a1 = _mm256_fmadd_ps(_mm256_loadu_ps(x + k + 8), _mm256_load_ps(h + k + 8), a1);
  }
  return _mm256_add_ps(a0, a1);
}

// A run of one 64-tap filter held in eight registers; four outputs per round, each a single
// chain of fused multiply-adds reading the input from memory.
__attribute__((target("avx2,fma"))) void run_avx2_64(const float* x, const Run& r, size_t step,
                                                      float* out) {
  const float* h = r.h;
  const __m256 h0 = _mm256_load_ps(h), h1 = _mm256_load_ps(h + 8), h2 = _mm256_load_ps(h + 16),
               h3 = _mm256_load_ps(h + 24), h4 = _mm256_load_ps(h + 32),
               h5 = _mm256_load_ps(h + 40), h6 = _mm256_load_ps(h + 48),
               h7 = _mm256_load_ps(h + 56);
  auto dot = [&](const float* q) __attribute__((target("avx2,fma"))) {
    __m256 a = _mm256_mul_ps(_mm256_loadu_ps(q), h0);
    a = _mm256_fmadd_ps(_mm256_loadu_ps(q + 8), h1, a);
    a = _mm256_fmadd_ps(_mm256_loadu_ps(q + 16), h2, a);
    a = _mm256_fmadd_ps(_mm256_loadu_ps(q + 24), h3, a);
    a = _mm256_fmadd_ps(_mm256_loadu_ps(q + 32), h4, a);
    a = _mm256_fmadd_ps(_mm256_loadu_ps(q + 40), h5, a);
    a = _mm256_fmadd_ps(_mm256_loadu_ps(q + 48), h6, a);
    return _mm256_fmadd_ps(_mm256_loadu_ps(q + 56), h7, a);
  };
  const float* p = x + r.start;
  float* o = out + r.i;
  size_t m = 0;
  for (; m + 4 <= r.count; m += 4, p += 4 * step, o += 4) {
    _mm_storeu_ps(o, hsum4_256(dot(p), dot(p + step), dot(p + 2 * step), dot(p + 3 * step)));
  }
  for (; m < r.count; ++m, p += step, ++o) *o = hsum256(dot(p));
}

__attribute__((target("avx2,fma"))) void kernel_avx2(const float* x, const Table& t,
                                                      uint64_t num, uint64_t den, size_t i0,
                                                      size_t i1, float* out) {
  const size_t n = t.taps;
  if (t.phases == 1 && n == 64) return run_avx2_64(x, integer_run(t, num, i0, i1), size_t(num), out);
  if (t.phases && n % 16 == 0) {
    // One dot product per output; four outputs share one horizontal reduction.
    Walker w(i0, t, num, den);
    size_t i = i0;
    for (; i + 4 <= i1; i += 4) {
      const __m256 y0 = dot_avx2(x + w.start, t.phase(w.r), n);
      w.next();
      const __m256 y1 = dot_avx2(x + w.start, t.phase(w.r), n);
      w.next();
      const __m256 y2 = dot_avx2(x + w.start, t.phase(w.r), n);
      w.next();
      const __m256 y3 = dot_avx2(x + w.start, t.phase(w.r), n);
      w.next();
      _mm_storeu_ps(out + i, hsum4_256(y0, y1, y2, y3));
    }
    for (; i < i1; ++i, w.next()) out[i] = hsum256(dot_avx2(x + w.start, t.phase(w.r), n));
    return;
  }
  for (size_t i = i0; i < i1; ++i) {
    size_t s, p;
    float a;
    position(i, t, num, den, s, p, a);
    __m256 y = dot_avx2(x + s, t.row(p), n);
    if (a != 0.0f) {
      __m256 y1 = dot_avx2(x + s, t.row(p + 1), n);
      y = _mm256_fmadd_ps(_mm256_set1_ps(a), _mm256_sub_ps(y1, y), y);
    }
    out[i] = hsum256(y);
  }
}

// AVX-512: sixteen lanes.

__attribute__((target("avx512f"))) inline __m512 dot_avx512(const float* x, const float* h,
                                                             size_t n) {
  __m512 a0 = _mm512_setzero_ps(), a1 = _mm512_setzero_ps();
  size_t k = 0;
  for (; k + 32 <= n; k += 32) {
    a0 = _mm512_fmadd_ps(_mm512_loadu_ps(x + k), _mm512_load_ps(h + k), a0);
    a1 = _mm512_fmadd_ps(_mm512_loadu_ps(x + k + 16), _mm512_load_ps(h + k + 16), a1);
  }
  if (k < n) a0 = _mm512_fmadd_ps(_mm512_loadu_ps(x + k), _mm512_load_ps(h + k), a0);
  return _mm512_add_ps(a0, a1);
}

// 16 lanes to 4.
__attribute__((target("avx512f"))) inline __m128 fold512(__m512 v) {
  const __m512 hi = _mm512_shuffle_f32x4(v, v, 0xEE);  // the upper 256 bits, twice
  __m256 s = _mm256_add_ps(_mm512_castps512_ps256(v), _mm512_castps512_ps256(hi));
  return _mm_add_ps(_mm256_castps256_ps128(s), _mm256_extractf128_ps(s, 1));
}

// Adds the 16 lanes of each of four vectors: lane l of the result is the sum of vector l.
__attribute__((target("avx512f"))) inline __m128 hsum4_512(__m512 a, __m512 b, __m512 c,
                                                            __m512 d) {
  return hsum4_sse(fold512(a), fold512(b), fold512(c), fold512(d));
}

// A run of one 64-tap filter held in four registers; four outputs per round.
__attribute__((target("avx512f"))) void run_avx512_64(const float* x, const Run& r, size_t step,
                                                        float* out) {
  const float* h = r.h;
  const __m512 h0 = _mm512_load_ps(h), h1 = _mm512_load_ps(h + 16), h2 = _mm512_load_ps(h + 32),
               h3 = _mm512_load_ps(h + 48);
  auto dot = [&](const float* q) __attribute__((target("avx512f"))) {
    const __m512 a = _mm512_fmadd_ps(_mm512_loadu_ps(q + 16), h1, _mm512_mul_ps(_mm512_loadu_ps(q), h0));
    const __m512 b = _mm512_fmadd_ps(_mm512_loadu_ps(q + 48), h3, _mm512_mul_ps(_mm512_loadu_ps(q + 32), h2));
    return _mm512_add_ps(a, b);
  };
  const float* p = x + r.start;
  float* o = out + r.i;
  size_t m = 0;
  for (; m + 4 <= r.count; m += 4, p += 4 * step, o += 4) {
    _mm_storeu_ps(o, hsum4_512(dot(p), dot(p + step), dot(p + 2 * step), dot(p + 3 * step)));
  }
  for (; m < r.count; ++m, p += step, ++o) *o = _mm512_reduce_add_ps(dot(p));
}

__attribute__((target("avx512f"))) void kernel_avx512(const float* x, const Table& t,
                                                        uint64_t num, uint64_t den, size_t i0,
                                                        size_t i1, float* out) {
  const size_t n = t.taps;
  if (t.phases == 1 && n == 64) return run_avx512_64(x, integer_run(t, num, i0, i1), size_t(num), out);
  if (t.phases) {
    // One dot product per output; four outputs share one horizontal reduction.
    Walker w(i0, t, num, den);
    size_t i = i0;
    for (; i + 4 <= i1; i += 4) {
      const __m512 y0 = dot_avx512(x + w.start, t.phase(w.r), n);
      w.next();
      const __m512 y1 = dot_avx512(x + w.start, t.phase(w.r), n);
      w.next();
      const __m512 y2 = dot_avx512(x + w.start, t.phase(w.r), n);
      w.next();
      const __m512 y3 = dot_avx512(x + w.start, t.phase(w.r), n);
      w.next();
      _mm_storeu_ps(out + i, hsum4_512(y0, y1, y2, y3));
    }
    for (; i < i1; ++i, w.next()) out[i] = _mm512_reduce_add_ps(dot_avx512(x + w.start, t.phase(w.r), n));
    return;
  }
  for (size_t i = i0; i < i1; ++i) {
    size_t s, p;
    float a;
    position(i, t, num, den, s, p, a);
    __m512 y = dot_avx512(x + s, t.row(p), n);
    if (a != 0.0f) {
      __m512 y1 = dot_avx512(x + s, t.row(p + 1), n);
      y = _mm512_fmadd_ps(_mm512_set1_ps(a), _mm512_sub_ps(y1, y), y);
    }
    out[i] = _mm512_reduce_add_ps(y);
  }
}

struct Dispatch {
  Kernel kernel;
  const char* name;
};

bool has_avx512() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f");
}
bool has_avx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}

Dispatch best() {
  if (has_avx512()) return Dispatch{kernel_avx512, "avx512"};
  if (has_avx2()) return Dispatch{kernel_avx2, "avx2"};
  return Dispatch{kernel_sse, "sse"};
}

std::atomic<const Dispatch*> g_dispatch{nullptr};

const Dispatch& dispatch() {
  static const Dispatch d = best();
  const Dispatch* chosen = g_dispatch.load(std::memory_order_acquire);
  return chosen ? *chosen : d;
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
  static const Dispatch scalar{kernel_scalar, "scalar"}, sse{kernel_sse, "sse"},
      avx2{kernel_avx2, "avx2"}, avx512{kernel_avx512, "avx512"};
  const Dispatch* d = nullptr;
  if (name.empty()) {
    g_dispatch.store(nullptr, std::memory_order_release);
    return true;
  }
  if (name == "scalar") d = &scalar;
  if (name == "sse") d = &sse;
  if (name == "avx2" && has_avx2()) d = &avx2;
  if (name == "avx512" && has_avx512()) d = &avx512;
  if (!d) return false;
  g_dispatch.store(d, std::memory_order_release);
  return true;
}

shell::Result<SincResampler> SincResampler::create(double ratio, double max_relative_ratio,
                                                   SincParams params, size_t chunk_size,
                                                   size_t channels) {
  if (!(ratio > 0.0) || !std::isfinite(ratio)) return shell::fail(fmt::format("invalid ratio {}", ratio));
  if (!(max_relative_ratio >= 1.0)) {
    return shell::fail(fmt::format("invalid maximum relative ratio {}", max_relative_ratio));
  }
  if (params.sinc_len == 0 || params.sinc_len % 16 != 0) {
    return shell::fail(fmt::format("sinc length {} is not a positive multiple of 16", params.sinc_len));
  }
  if (params.oversampling == 0) return shell::fail("oversampling factor must be positive");
  if (!(params.f_cutoff > 0.0 && params.f_cutoff <= 1.0)) {
    return shell::fail(fmt::format("invalid cutoff {}", params.f_cutoff));
  }
  if (chunk_size == 0) return shell::fail("block size must be positive");
  if (channels != 1) return shell::fail(fmt::format("{} channels; only mono is supported", channels));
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

shell::Result<std::vector<float>> SincResampler::process(std::span<const float> input) const {
  if (input.size() != chunk_size_) {
    return shell::fail(
        fmt::format("expected a block of {} samples, got {}", chunk_size_, input.size()));
  }
  const Table& t = *table_;
  const size_t n_out = output_frames();
  std::vector<float> out(n_out);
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
  if (last > first) dispatch().kernel(input.data(), t, num_, den_, first, last, out.data());
  for (size_t i = last; i < n_out; ++i) out[i] = edge_output(input, t, num_, den_, i);
  return out;
}

}  // namespace resample
