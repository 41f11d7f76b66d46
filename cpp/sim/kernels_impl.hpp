// The kernels, compiled once per instruction set: kernels_portable.cpp (the core library),
// kernels_avx2.cpp and kernels_avx512.cpp (libraries of their own, loaded when the CPU has
// them).  The including file defines TAMARIN_KERNELS_NS, the namespace of its copy.
//
// Same bits on every path.  An amplitude is computed by one fixed sequence of roundings, written
// once for a lane of one complex number (C1 below) and reproduced lane by lane by the vector
// types (AVX2: two complex numbers a register, AVX-512: four):
//   product  m * a      re = m.re a.re, then fma(m.im, -a.im, re);  im = m.re a.im, then fma(m.im, a.re, im)
//   sum      acc + m*a  re = fma(m.re, a.re, re), then fma(m.im, -a.im, re);  im likewise
// and a row of a matrix is summed left to right (products rounded first for one- and two-qubit
// matrices, see DenseBlock).  Lanes hold different amplitudes, never parts
// of one sum, so a group of lanes, a lone amplitude at the end of a piece and a lane of a
// different width all round alike; sums over the state go by grains fixed by its size
// (parallel.hpp).  No other contraction happens (-ffp-contract=off).
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <span>
#include <vector>

#if defined(__AVX2__) && defined(__FMA__)
#include <immintrin.h>
#endif

#include "bits.hpp"
#include "kernels_table.hpp"
#include "parallel.hpp"

namespace tamarin::sim::kernels::TAMARIN_KERNELS_NS {

namespace {

// ---- arithmetic of one lane --------------------------------------------------------------------

struct C1 {
  double re, im;
};

inline C1 ld(const cplx* p) {
  const double* d = reinterpret_cast<const double*>(p);
  return {d[0], d[1]};
}
inline void st(cplx* p, C1 v) {
  double* d = reinterpret_cast<double*>(p);
  d[0] = v.re;
  d[1] = v.im;
}
inline C1 nswap(C1 v) { return {-v.im, v.re}; }  // i * v
inline C1 mul(double mre, double mim, C1 v, C1 nv) {
  C1 r{mre * v.re, mre * v.im};
  r.re = std::fma(mim, nv.re, r.re);
  r.im = std::fma(mim, nv.im, r.im);
  return r;
}
inline C1 mac(C1 acc, double mre, double mim, C1 v, C1 nv) {
  acc.re = std::fma(mre, v.re, acc.re);
  acc.im = std::fma(mre, v.im, acc.im);
  acc.re = std::fma(mim, nv.re, acc.re);
  acc.im = std::fma(mim, nv.im, acc.im);
  return acc;
}
inline C1 mul(cplx m, C1 v) { return mul(m.real(), m.imag(), v, nswap(v)); }
inline C1 mac(C1 acc, cplx m, C1 v) { return mac(acc, m.real(), m.imag(), v, nswap(v)); }
inline C1 add(C1 a, C1 b) { return {a.re + b.re, a.im + b.im}; }
inline C1 sub(C1 a, C1 b) { return {a.re - b.re, a.im - b.im}; }
inline C1 conj(cplx z) { return {z.real(), -z.imag()}; }
inline cplx to_cplx(C1 v) { return {v.re, v.im}; }
inline C1 from(cplx z) { return {z.real(), z.imag()}; }
inline double nrm(cplx a) { return a.real() * a.real() + a.imag() * a.imag(); }

// ---- lanes of several complex numbers -----------------------------------------------------------
//
// Lanes: W complex numbers; load/store W consecutive ones, load_at/store_at W scattered ones;
// bcast(x) every lane's real and imaginary part x; nswap(v) = i * v lane by lane.

struct Lanes1 {
  static constexpr int W = 1;
  using R = C1;
  static R load(const cplx* p) { return ld(p); }
  static void store(cplx* p, R v) { st(p, v); }
  static R load_at(cplx* const* p) { return ld(p[0]); }
  static void store_at(cplx* const* p, R v) { st(p[0], v); }
  static double bcast(const double* x) { return *x; }
  static R nswap(R v) { return kernels::TAMARIN_KERNELS_NS::nswap(v); }
  static R mul(double mre, double mim, R v, R nv) { return kernels::TAMARIN_KERNELS_NS::mul(mre, mim, v, nv); }
  static R mac(R acc, double mre, double mim, R v, R nv) {
    return kernels::TAMARIN_KERNELS_NS::mac(acc, mre, mim, v, nv);
  }
  static R add(R a, R b) { return kernels::TAMARIN_KERNELS_NS::add(a, b); }
  static void split(const cplx* t, double& re, double& im) { re = t->real(), im = t->imag(); }
};

#if defined(__AVX512F__) && defined(__AVX512DQ__)
struct LanesWide {
  static constexpr int W = 4;
  using R = __m512d;
  static R load(const cplx* p) { return _mm512_loadu_pd(reinterpret_cast<const double*>(p)); }
  static void store(cplx* p, R v) { _mm512_storeu_pd(reinterpret_cast<double*>(p), v); }
  static __m256d pair(const cplx* a, const cplx* b) {
    return _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(reinterpret_cast<const double*>(a))),
                                _mm_loadu_pd(reinterpret_cast<const double*>(b)), 1);
  }
  static R load_at(cplx* const* p) {
    return _mm512_insertf64x4(_mm512_insertf64x4(_mm512_setzero_pd(), pair(p[0], p[1]), 0), pair(p[2], p[3]), 1);
  }
  static void store_at(cplx* const* p, R v) {
    const __m256d lo = _mm512_castpd512_pd256(v), hi = _mm512_extractf64x4_pd(v, 1);
    _mm_storeu_pd(reinterpret_cast<double*>(p[0]), _mm256_castpd256_pd128(lo));
    _mm_storeu_pd(reinterpret_cast<double*>(p[1]), _mm256_extractf128_pd(lo, 1));
    _mm_storeu_pd(reinterpret_cast<double*>(p[2]), _mm256_castpd256_pd128(hi));
    _mm_storeu_pd(reinterpret_cast<double*>(p[3]), _mm256_extractf128_pd(hi, 1));
  }
  static R bcast(const double* x) { return _mm512_set1_pd(*x); }
  static R nswap(R v) {
    const R sign = _mm512_setr_pd(-0.0, 0.0, -0.0, 0.0, -0.0, 0.0, -0.0, 0.0);
    return _mm512_xor_pd(_mm512_permute_pd(v, 0x55), sign);
  }
  static R mul(R mre, R mim, R v, R nv) { return _mm512_fmadd_pd(mim, nv, _mm512_mul_pd(mre, v)); }
  static R mac(R acc, R mre, R mim, R v, R nv) { return _mm512_fmadd_pd(mim, nv, _mm512_fmadd_pd(mre, v, acc)); }
  static R add(R a, R b) { return _mm512_add_pd(a, b); }
  static void split(const cplx* t, R& re, R& im) {  // W factors: their real and imaginary parts
    const R v = load(t);
    re = _mm512_unpacklo_pd(v, v);
    im = _mm512_unpackhi_pd(v, v);
  }
};
#elif defined(__AVX2__) && defined(__FMA__)
struct LanesWide {
  static constexpr int W = 2;
  using R = __m256d;
  static R load(const cplx* p) { return _mm256_loadu_pd(reinterpret_cast<const double*>(p)); }
  static void store(cplx* p, R v) { _mm256_storeu_pd(reinterpret_cast<double*>(p), v); }
  static R load_at(cplx* const* p) {
    return _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(reinterpret_cast<const double*>(p[0]))),
                                _mm_loadu_pd(reinterpret_cast<const double*>(p[1])), 1);
  }
  static void store_at(cplx* const* p, R v) {
    _mm_storeu_pd(reinterpret_cast<double*>(p[0]), _mm256_castpd256_pd128(v));
    _mm_storeu_pd(reinterpret_cast<double*>(p[1]), _mm256_extractf128_pd(v, 1));
  }
  static R bcast(const double* x) { return _mm256_broadcast_sd(x); }
  static R nswap(R v) {
    const R sign = _mm256_setr_pd(-0.0, 0.0, -0.0, 0.0);
    return _mm256_xor_pd(_mm256_permute_pd(v, 0b0101), sign);
  }
  static R mul(R mre, R mim, R v, R nv) { return _mm256_fmadd_pd(mim, nv, _mm256_mul_pd(mre, v)); }
  static R mac(R acc, R mre, R mim, R v, R nv) { return _mm256_fmadd_pd(mim, nv, _mm256_fmadd_pd(mre, v, acc)); }
  static R add(R a, R b) { return _mm256_add_pd(a, b); }
  static void split(const cplx* t, R& re, R& im) {  // W factors: their real and imaginary parts
    const R v = load(t);
    re = _mm256_unpacklo_pd(v, v);
    im = _mm256_unpackhi_pd(v, v);
  }
};
#else
using LanesWide = Lanes1;
#endif

// ---- enumeration of the amplitudes a kernel visits ----------------------------------------------
//
// The anchors (indices whose `fixed` bits equal `set`) are numbered 0 .. 2^(n-k)-1; anchor f
// sits at deposit(f, free) | set.  They are visited in blocks: rows of L = 2^p0 consecutive
// indices (the free bits below the lowest fixed bit p0), C rows a block with stride
// S = 2^(p0+1) (the free bits between p0 and the next fixed bit).
struct Layout {
  index_t total, free, rows, stride, len;
  unsigned p0, row_bits;
};

inline Layout layout(int n, index_t fixed) {
  Layout l{};
  const unsigned un = static_cast<unsigned>(n);
  l.total = bit(un - static_cast<unsigned>(std::popcount(fixed)));
  l.free = ~fixed & (bit(un) - 1);
  l.p0 = fixed ? static_cast<unsigned>(std::countr_zero(fixed)) : un;
  l.len = bit(l.p0);
  const index_t above = l.p0 >= un ? 0 : fixed & ~(bit(l.p0 + 1) - 1);
  const unsigned p1 = above ? static_cast<unsigned>(std::countr_zero(above)) : un;
  l.row_bits = l.p0 >= un ? 0 : p1 - l.p0 - 1;
  l.rows = bit(l.row_bits);
  l.stride = bit(l.p0 + 1);
  return l;
}

// g(x, count) for every run of consecutive anchors x .. x+count-1 among anchors [b, e).
template <class G>
inline void visit_rows(const Layout& l, index_t set, index_t b, index_t e, G& g) {
  index_t a = b;
  while (a < e) {
    const index_t base = deposit(a, l.free) | set;
    const index_t in_row = a & (l.len - 1);
    if (in_row == 0) {
      const index_t row = (a >> l.p0) & (l.rows - 1);
      const index_t rows = std::min(l.rows - row, (e - a) >> l.p0);
      if (rows) {
        for (index_t r = 0; r < rows; ++r) g(base + r * l.stride, l.len);
        a += rows << l.p0;
        continue;
      }
    }
    const index_t cnt = std::min(l.len - in_row, e - a);
    g(base, cnt);
    a += cnt;
  }
}

// Calls g(x, count) for every run of consecutive anchors, on the team.
template <class G>
void sweep_rows(int n, index_t fixed, index_t set, int threads, G g, index_t threshold = kParallelThreshold) {
  const Layout l = layout(n, fixed);
  parallel_ranges(l.total, threads, [&](index_t b, index_t e) {
    G local = g;
    visit_rows(l, set, b, e, local);
  }, threshold);
}

// Calls f(x) for every anchor x, on the team.
template <class F>
void sweep(int n, index_t fixed, index_t set, int threads, F f, index_t threshold = kParallelThreshold) {
  sweep_rows(n, fixed, set, threads, [f](index_t x, index_t cnt) mutable {
    for (index_t j = 0; j < cnt; ++j) f(x + j);
  }, threshold);
}

// Sum of f(x) over every anchor x, by grains (parallel_sum): the same bits on any team.
template <class F>
double sweep_sum(int n, index_t fixed, index_t set, int threads, F f) {
  const Layout l = layout(n, fixed);
  return parallel_sum<double>(l.total, threads, [&](index_t b, index_t e) {
    double acc = 0;
    auto g = [&](index_t x, index_t cnt) {
      for (index_t j = 0; j < cnt; ++j) acc += f(x + j);
    };
    visit_rows(l, set, b, e, g);
    return acc;
  });
}

// Hands the anchors of [b, e) over in groups of W: g.at_run(x) for W consecutive anchors
// x .. x+W-1, g.at(xs) for W others (the last group of a piece repeats its last anchor to fill
// up: a lane computes from what it loaded, so a repeated anchor stores the same values twice).
template <int W, class G>
void visit_groups(const Layout& l, index_t set, index_t b, index_t e, const G& g) {
  if constexpr (W == 1) {
    auto run = [&](index_t x, index_t cnt) {
      for (index_t j = 0; j < cnt; ++j) g.at_run(x + j);
    };
    visit_rows(l, set, b, e, run);
  } else {
    index_t pend[W];
    int np = 0;
    auto run = [&](index_t x, index_t cnt) {
      index_t j = 0;
      for (; np && j < cnt; ++j) {
        pend[np++] = x + j;
        if (np == W) {
          g.at(pend);
          np = 0;
        }
      }
      for (; j + W <= cnt; j += W) g.at_run(x + j);
      for (; j < cnt; ++j) pend[np++] = x + j;
    };
    visit_rows(l, set, b, e, run);
    if (np) {
      for (int k = np; k < W; ++k) pend[k] = pend[np - 1];
      g.at(pend);
    }
  }
}

// Runs of amplitudes transformed one by one: f(v, nv) -> new value, W at a time, then lone ones.
template <class F1, class FW>
inline void map_run(cplx* p, index_t cnt, const F1& f1, const FW& fw) {
  using V = LanesWide;
  index_t j = 0;
  if constexpr (V::W > 1) {
    for (; j + V::W <= cnt; j += V::W) {
      const typename V::R v = V::load(p + j);
      V::store(p + j, fw(v, V::nswap(v)));
    }
  }
  for (; j < cnt; ++j) {
    const C1 v = ld(p + j);
    st(p + j, f1(v, nswap(v)));
  }
}

// ---- dense blocks --------------------------------------------------------------------------------

// A 2^K x 2^K matrix applied at every anchor: amplitude j of anchor x is s[x + off[j]].
// One- and two-qubit matrices round each product, then add them left to right: a sum of two
// terms does not depend on their order, so a gate that treats its two basis states alike
// (RX, H) leaves equal amplitudes exactly equal.  Wider blocks, where the arithmetic
// matters, accumulate each row with fused multiply-adds.  A group is G registers of anchors,
// and kRows rows are summed at once: G * kRows independent sums keep the multiply-add units busy
// (a sum waits for its previous term).
template <class V, int K, int G>
struct DenseBlock {
  static constexpr int D = 1 << K;
  static constexpr int kRows = D < 4 ? D : 4;
  static constexpr int kAnchors = G * V::W;  // anchors a group
  cplx* s;
  const index_t* off;
  const double* mre;  // row-major real parts
  const double* mim;  // row-major imaginary parts
  using R = typename V::R;

  template <class Out>
  void rows(const R (*v)[G], const R (*nv)[G], const Out& out) const {
    for (int i0 = 0; i0 < D; i0 += kRows) {
      R acc[kRows][G];
      for (int r = 0; r < kRows; ++r) {
        const std::size_t at = static_cast<std::size_t>(i0 + r) * D;
        const auto re = V::bcast(mre + at), im = V::bcast(mim + at);
        for (int g = 0; g < G; ++g) acc[r][g] = V::mul(re, im, v[0][g], nv[0][g]);
      }
      for (int j = 1; j < D; ++j)
        for (int r = 0; r < kRows; ++r) {
          const std::size_t at = static_cast<std::size_t>(i0 + r) * D + static_cast<std::size_t>(j);
          const auto re = V::bcast(mre + at), im = V::bcast(mim + at);
          for (int g = 0; g < G; ++g) {
            if constexpr (K <= 2)
              acc[r][g] = V::add(acc[r][g], V::mul(re, im, v[j][g], nv[j][g]));
            else
              acc[r][g] = V::mac(acc[r][g], re, im, v[j][g], nv[j][g]);
          }
        }
      for (int r = 0; r < kRows; ++r)
        for (int g = 0; g < G; ++g) out(i0 + r, g, acc[r][g]);
    }
  }

  void at_run(index_t x) const {
    R v[D][G], nv[D][G];
    cplx* p = s + x;
    for (int j = 0; j < D; ++j)
      for (int g = 0; g < G; ++g) {
        v[j][g] = V::load(p + off[j] + g * V::W);
        nv[j][g] = V::nswap(v[j][g]);
      }
    rows(v, nv, [&](int i, int g, R r) { V::store(p + off[i] + g * V::W, r); });
  }

  void at(const index_t* xs) const {
    R v[D][G], nv[D][G];
    cplx* p[V::W];
    for (int j = 0; j < D; ++j)
      for (int g = 0; g < G; ++g) {
        for (int l = 0; l < V::W; ++l) p[l] = s + xs[g * V::W + l] + off[j];
        v[j][g] = V::load_at(p);
        nv[j][g] = V::nswap(v[j][g]);
      }
    rows(v, nv, [&](int i, int g, R r) {
      cplx* q[V::W];
      for (int l = 0; l < V::W; ++l) q[l] = s + xs[g * V::W + l] + off[i];
      V::store_at(q, r);
    });
  }
};

template <int K>
void dense_block(cplx* s, int n, index_t fixed, index_t set, const index_t* off, const cplx* m, int threads) {
  constexpr int D = 1 << K;
  constexpr int G = K <= 2 || LanesWide::W == 1 ? 1 : 2;
  std::vector<double> parts(2 * static_cast<std::size_t>(D) * D);
  for (std::size_t i = 0; i < static_cast<std::size_t>(D) * D; ++i) {
    parts[i] = m[i].real();
    parts[static_cast<std::size_t>(D) * D + i] = m[i].imag();
  }
  using Block = DenseBlock<LanesWide, K, G>;
  const Block block{s, off, parts.data(), parts.data() + static_cast<std::size_t>(D) * D};
  const Layout l = layout(n, fixed);
  parallel_ranges(l.total, threads, [&](index_t b, index_t e) {
    visit_groups<Block::kAnchors>(l, set, b, e, block);
  }, std::max<index_t>(2, kParallelThreshold >> K));
}

template <int K>
void dense_mask(cplx* s, int n, index_t mask, const cplx* m, index_t ctrl, int threads) {
  index_t off[1 << K];
  for (index_t j = 0; j < (index_t{1} << K); ++j) off[j] = deposit(j, mask);
  dense_block<K>(s, n, mask | ctrl, ctrl, off, m, threads);
}

// ---- the kernels ---------------------------------------------------------------------------------

void dense1(cplx* s, int n, unsigned t, const cplx* m, index_t ctrl, int threads) {
  const index_t off[2] = {0, bit(t)};
  dense_block<1>(s, n, ctrl | bit(t), ctrl, off, m, threads);
}

void dense2(cplx* s, int n, unsigned t0, unsigned t1, const cplx* m, index_t ctrl, int threads) {
  const index_t b0 = bit(t0), b1 = bit(t1);
  const index_t off[4] = {0, b0, b1, b0 | b1};
  dense_block<2>(s, n, ctrl | b0 | b1, ctrl, off, m, threads);
}

void dense_k(cplx* s, int n, index_t mask, const cplx* m, index_t ctrl, int threads) {
  switch (std::popcount(mask)) {
    case 1: dense_mask<1>(s, n, mask, m, ctrl, threads); break;
    case 2: dense_mask<2>(s, n, mask, m, ctrl, threads); break;
    case 3: dense_mask<3>(s, n, mask, m, ctrl, threads); break;
    case 4: dense_mask<4>(s, n, mask, m, ctrl, threads); break;
    case 5: dense_mask<5>(s, n, mask, m, ctrl, threads); break;
    case 6: dense_mask<6>(s, n, mask, m, ctrl, threads); break;
    case 7: dense_mask<7>(s, n, mask, m, ctrl, threads); break;
    case 8: dense_mask<8>(s, n, mask, m, ctrl, threads); break;
    default: throw std::logic_error("dense_k: 1 to 8 qubits");
  }
}

// Multiplies every amplitude of the runs by z.
template <class Runs>
void scale_runs(Runs runs, cplx z) {
  using V = LanesWide;
  const double zr = z.real(), zi = z.imag();
  runs([=](cplx* p, index_t cnt) {
    map_run(p, cnt, [=](C1 v, C1 nv) { return mul(zr, zi, v, nv); },
            [=](typename V::R v, typename V::R nv) { return V::mul(V::bcast(&zr), V::bcast(&zi), v, nv); });
  });
}

void diag1(cplx* s, int n, unsigned t, cplx d0, cplx d1, index_t ctrl, int threads) {
  using V = LanesWide;
  const index_t tb = bit(t);
  const double r0 = d0.real(), i0 = d0.imag(), r1 = d1.real(), i1 = d1.imag();
  sweep_rows(n, ctrl | tb, ctrl, threads, [=](index_t x, index_t cnt) {
    map_run(s + x, cnt, [=](C1 v, C1 nv) { return mul(r0, i0, v, nv); },
            [=](typename V::R v, typename V::R nv) { return V::mul(V::bcast(&r0), V::bcast(&i0), v, nv); });
    map_run(s + x + tb, cnt, [=](C1 v, C1 nv) { return mul(r1, i1, v, nv); },
            [=](typename V::R v, typename V::R nv) { return V::mul(V::bcast(&r1), V::bcast(&i1), v, nv); });
  });
}

void phase(cplx* s, int n, index_t mask, cplx ph, int threads) {
  scale_runs([&](auto f) {
    sweep_rows(n, mask, mask, threads, [=](index_t x, index_t cnt) { f(s + x, cnt); });
  }, ph);
}

void pauli_x(cplx* s, int n, unsigned t, index_t ctrl, int threads) {
  const index_t tb = bit(t);
  sweep(n, ctrl | tb, ctrl, threads, [=](index_t x) { std::swap(s[x], s[x + tb]); });
}

void swap(cplx* s, int n, unsigned a, unsigned b, index_t ctrl, int threads) {
  const index_t ab = bit(a), bb = bit(b);
  sweep(n, ctrl | ab | bb, ctrl, threads, [=](index_t x) { std::swap(s[x + ab], s[x + bb]); });
}

void diag_table(cplx* s, int n, index_t mask, const cplx* table, index_t ctrl, int threads) {
  using V = LanesWide;
  // Along a run of amplitudes the table index moves in steps: when the table's qubits start at
  // qubit 0 (b of them in a row), up to 2^b consecutive amplitudes take consecutive entries;
  // otherwise (lowest table qubit p) up to 2^p consecutive amplitudes share one entry.
  const unsigned b = static_cast<unsigned>(std::countr_one(mask));
  const unsigned p = static_cast<unsigned>(std::countr_zero(mask));
  const index_t span = b ? bit(b) : (mask ? bit(p) : ~index_t{0});
  sweep_rows(n, ctrl, ctrl, threads, [=](index_t x, index_t cnt) {
    for (index_t j = 0; j < cnt;) {
      const index_t at = x + j;
      const index_t len = std::min(cnt - j, span == ~index_t{0} ? cnt - j : span - (at & (span - 1)));
      const cplx* t = table + extract(at, mask);
      cplx* q = s + at;
      if (b) {  // factors t[0], t[1], ... for q[0], q[1], ...
        index_t i = 0;
        if constexpr (V::W > 1) {
          for (; i + V::W <= len; i += V::W) {
            decltype(V::bcast(static_cast<const double*>(nullptr))) re, im;  // a factor per lane
            V::split(t + i, re, im);
            const typename V::R v = V::load(q + i);
            V::store(q + i, V::mul(re, im, v, V::nswap(v)));
          }
        }
        for (; i < len; ++i) st(q + i, mul(t[i], ld(q + i)));
      } else {  // one factor for the whole stretch
        const double re = t->real(), im = t->imag();
        map_run(q, len, [=](C1 v, C1 nv) { return mul(re, im, v, nv); },
                [=](typename V::R v, typename V::R nv) { return V::mul(V::bcast(&re), V::bcast(&im), v, nv); });
      }
      j += len;
    }
  });
}

// Conjugated inner product <u|s> over one anchor's amplitudes s[x | deposit(j, mask)], j in
// [b, e), summed left to right.
inline C1 dot_range(const cplx* s, index_t x, index_t mask, const cplx* u, index_t b, index_t e) {
  C1 acc{0.0, 0.0};
  for (index_t j = b; j < e; ++j) {
    const C1 a = ld(s + (x | deposit(j, mask)));
    const C1 cu = conj(u[j]);
    acc = mac(acc, cu.re, cu.im, a, nswap(a));
  }
  return acc;
}

// Sums within an anchor go by grains fixed by its size, so that the split across threads (few
// large anchors) and the serial sum (many anchors) give the same bits.
constexpr index_t kAnchorGrain = index_t{1} << 12;

struct C2 {
  double re = 0, im = 0;
  C2& operator+=(const C2& o) {
    re += o.re;
    im += o.im;
    return *this;
  }
};

template <class Part>
C1 grain_sum_serial(index_t total, index_t grain, const Part& part) {
  C1 acc = part(0, std::min(total, grain));
  for (index_t b = grain; b < total; b += grain) acc = add(acc, part(b, std::min(total, b + grain)));
  return acc;
}

template <class Part>
C1 grain_sum_team(index_t total, index_t grain, int threads, const Part& part) {
  const C2 d = parallel_sum<C2>(total, threads, [&](index_t b, index_t e) {
    const C1 p = part(b, e);
    return C2{p.re, p.im};
  }, 2, grain);
  return {d.re, d.im};
}

void reflection(cplx* s, int n, index_t mask, std::span<const cplx> u, cplx ph, index_t ctrl, int threads) {
  if (u.empty()) {
    if (ph != cplx(1.0, 0.0)) phase(s, n, ctrl, ph, threads);
    return;
  }
  const index_t dim = u.size();
  const index_t fixed = mask | ctrl;
  const index_t anchors = bit(static_cast<unsigned>(n - std::popcount(fixed)));
  const index_t free = ~fixed & (bit(static_cast<unsigned>(n)) - 1);
  const cplx* up = u.data();
  // a <- ph * (a - c u_j)
  auto update = [=](index_t x, C1 c, index_t b, index_t e) {
    for (index_t j = b; j < e; ++j) {
      cplx* p = s + (x | deposit(j, mask));
      st(p, mul(ph, sub(ld(p), mul(to_cplx(c), from(up[j])))));
    }
  };
  if (anchors >= static_cast<index_t>(std::max(threads, 1)) * 4 || anchors * dim < kParallelThreshold) {
    parallel_ranges(anchors, threads, [&](index_t b, index_t e) {
      for (index_t i = b; i < e; ++i) {
        const index_t x = deposit(i, free) | ctrl;
        const C1 dot = grain_sum_serial(dim, kAnchorGrain, [&](index_t jb, index_t je) { return dot_range(s, x, mask, up, jb, je); });
        update(x, {2.0 * dot.re, 2.0 * dot.im}, 0, dim);
      }
    }, std::max<index_t>(1, kParallelThreshold / dim));
    return;
  }
  // Few anchors with many amplitudes each: the team works inside each anchor.
  for (index_t i = 0; i < anchors; ++i) {
    const index_t x = deposit(i, free) | ctrl;
    const C1 dot = grain_sum_team(dim, kAnchorGrain, threads, [&](index_t jb, index_t je) { return dot_range(s, x, mask, up, jb, je); });
    const C1 c{2.0 * dot.re, 2.0 * dot.im};
    parallel_ranges(dim, threads, [&](index_t b, index_t e) { update(x, c, b, e); });
  }
}

void product_phase(cplx* s, int n, index_t mask, const cplx* u, cplx ph, int threads) {
  // Split the qubits: a basis-state factor fixes its bit (and contributes a unit factor that
  // cancels in |u><u|); the others span the subspace where the rank-one update happens.
  index_t spread = 0, fixed_value = 0;
  std::vector<cplx> f;  // factors of the spread qubits, ascending
  int i = 0;
  for (index_t m = mask; m; m &= m - 1, ++i) {
    const index_t b = m & (~m + 1);
    const cplx u0 = u[2 * i], u1 = u[2 * i + 1];
    if (u1 == cplx(0.0)) continue;  // |0>: bit must be 0
    if (u0 == cplx(0.0)) {          // |1>: bit must be 1
      fixed_value |= b;
      continue;
    }
    spread |= b;
    f.push_back(u0);
    f.push_back(u1);
  }
  const index_t fixed_mask = mask & ~spread;
  if (!spread) {  // a basis state: a phase on the amplitudes that match it
    scale_runs([&](auto g) {
      sweep_rows(n, fixed_mask, fixed_value, threads, [=](index_t x, index_t cnt) { g(s + x, cnt); });
    }, ph);
    return;
  }
  const cplx c = ph - 1.0;
  // u over the spread qubits, as the product of two tables (low and high halves of its bits).
  const int k = std::popcount(spread), lo_bits = k / 2, hi_bits = k - lo_bits;
  auto table = [&](int first, int count) {
    std::vector<cplx> t(std::size_t{1} << count);
    for (std::size_t y = 0; y < t.size(); ++y) {
      C1 v{1.0, 0.0};
      for (int j = 0; j < count; ++j) v = mul(f[static_cast<std::size_t>(2 * (first + j) + (y >> j & 1))], v);
      t[y] = to_cplx(v);
    }
    return t;
  };
  const std::vector<cplx> lo = table(0, lo_bits), hi = table(lo_bits, hi_bits);
  // Offsets of the low half's amplitudes from each high-half base.
  std::vector<index_t> offsets(lo.size());
  for (index_t y = 0; y < offsets.size(); ++y) offsets[y] = deposit(y, spread);
  const cplx* tl = lo.data();
  const cplx* th = hi.data();
  const index_t* off = offsets.data();
  const index_t n_lo = lo.size(), n_hi = hi.size();
  // Sum of conj(u) s over high-half entries [b, e) of anchor x, and the update s += a u there.
  auto dot_part = [=](index_t x, index_t b, index_t e) {
    C1 dot{0.0, 0.0};
    for (index_t yh = b; yh < e; ++yh) {
      const cplx* row = s + (x | deposit(yh << lo_bits, spread));
      C1 inner{0.0, 0.0};
      for (index_t yl = 0; yl < n_lo; ++yl) {
        const C1 a = ld(row + off[yl]), ct = conj(tl[yl]);
        inner = mac(inner, ct.re, ct.im, a, nswap(a));
      }
      const C1 ch = conj(th[yh]);
      dot = mac(dot, ch.re, ch.im, inner, nswap(inner));
    }
    return dot;
  };
  auto update_part = [=](index_t x, C1 a, index_t b, index_t e) {
    for (index_t yh = b; yh < e; ++yh) {
      cplx* row = s + (x | deposit(yh << lo_bits, spread));
      const C1 ch = mul(th[yh], a);
      for (index_t yl = 0; yl < n_lo; ++yl) st(row + off[yl], add(ld(row + off[yl]), mul(tl[yl], ch)));
    }
  };
  const index_t dim = index_t{1} << k;
  const index_t anchors = bit(static_cast<unsigned>(n - std::popcount(mask)));
  const index_t free = ~mask & (bit(static_cast<unsigned>(n)) - 1);
  const index_t grain = std::max<index_t>(1, kAnchorGrain / n_lo);  // in high-half entries
  if (anchors >= static_cast<index_t>(std::max(threads, 1)) * 4 || anchors * dim < kParallelThreshold) {
    parallel_ranges(anchors, threads, [&](index_t b, index_t e) {
      for (index_t i = b; i < e; ++i) {
        const index_t x = deposit(i, free) | fixed_value;
        const C1 dot = grain_sum_serial(n_hi, grain, [&](index_t hb, index_t he) { return dot_part(x, hb, he); });
        update_part(x, mul(c, dot), 0, n_hi);
      }
    }, std::max<index_t>(1, kParallelThreshold / dim));
    return;
  }
  // Few anchors with many amplitudes each: the team works inside each anchor.
  for (index_t i = 0; i < anchors; ++i) {
    const index_t x = deposit(i, free) | fixed_value;
    const C1 dot = grain_sum_team(n_hi, grain, threads, [&](index_t hb, index_t he) { return dot_part(x, hb, he); });
    const C1 a = mul(c, dot);
    parallel_ranges(n_hi, threads, [&](index_t b, index_t e) { update_part(x, a, b, e); }, grain);
  }
}

double prob_one(const cplx* s, int n, unsigned q, int threads) {
  return sweep_sum(n, bit(q), bit(q), threads, [s](index_t x) { return nrm(s[x]); });
}

void collapse(cplx* s, int n, unsigned q, int outcome, double prob, int threads) {
  const index_t qb = bit(q);
  const double scale = prob > 0 ? 1.0 / std::sqrt(prob) : 0.0;
  const index_t keep = outcome ? qb : 0, drop = outcome ? 0 : qb;
  sweep(n, qb, 0, threads, [=](index_t x) {
    s[x + keep] *= scale;
    s[x + drop] = 0;
  });
}

double norm2(const cplx* s, int n, int threads) {
  return sweep_sum(n, 0, 0, threads, [s](index_t x) { return nrm(s[x]); });
}

std::vector<double> marginal(const cplx* s, int n, index_t mask, int threads) {
  const int k = std::popcount(mask);
  const index_t outs = bit(static_cast<unsigned>(k));
  const index_t size = bit(static_cast<unsigned>(n));
  std::vector<double> out(outs, 0.0);
  if (k == n) {  // every qubit: the probabilities themselves
    double* o = out.data();
    parallel_ranges(size, threads, [=](index_t b, index_t e) {
      for (index_t x = b; x < e; ++x) o[x] = nrm(s[x]);
    });
    return out;
  }
  if (k <= 14) {
    // One pass: a histogram per chunk of the state, added in chunk order.  The chunks depend on
    // the sizes alone (never on the team), at most 2^20 histogram entries in all.
    const index_t chunks = std::clamp<index_t>(std::min(size / detail::sum_grain(size), (index_t{1} << 20) / outs), 1, 4096);
    const index_t chunk = (size + chunks - 1) / chunks;
    std::vector<double> parts(static_cast<std::size_t>(chunks) * outs, 0.0);
    const unsigned low = mask ? static_cast<unsigned>(std::countr_zero(mask)) : static_cast<unsigned>(n);
    const index_t run = bit(low);
    parallel_ranges(chunks, detail::team_size(size, threads, kParallelThreshold), [&](index_t cb, index_t ce) {
      for (index_t c = cb; c < ce; ++c) {
        double* h = parts.data() + c * outs;
        const index_t b = c * chunk, e = std::min(size, b + chunk);
        // Runs of consecutive indices that share the same extracted value.
        index_t x = b;
        while (x < e) {
          const index_t len = std::min(run - (x & (run - 1)), e - x);
          double acc = 0;
          for (index_t y = x; y < x + len; ++y) acc += nrm(s[y]);
          h[extract(x, mask)] += acc;
          x += len;
        }
      }
    }, 1);
    for (index_t c = 0; c < chunks; ++c)
      for (index_t j = 0; j < outs; ++j) out[j] += parts[static_cast<std::size_t>(c * outs + j)];
    return out;
  }
  // Many outputs: each output entry sums its own amplitudes (no write conflicts).
  const index_t free = ~mask & (size - 1);
  const index_t rest = bit(static_cast<unsigned>(n - k));
  double* o = out.data();
  parallel_ranges(outs, threads, [=](index_t b, index_t e) {
    for (index_t j = b; j < e; ++j) {
      const index_t base = deposit(j, mask);
      double acc = 0;
      for (index_t r = 0; r < rest; ++r) acc += nrm(s[base | deposit(r, free)]);
      o[j] = acc;
    }
  }, std::max<index_t>(1, kParallelThreshold / rest));
  return out;
}

std::vector<double> block_sums(const cplx* s, int n, index_t block, int threads) {
  const index_t size = bit(static_cast<unsigned>(n));
  const index_t nb = (size + block - 1) / block;
  std::vector<double> out(nb);
  double* o = out.data();
  parallel_ranges(nb, threads, [=](index_t b, index_t e) {
    for (index_t i = b; i < e; ++i) {
      double acc = 0;
      const index_t end = std::min(size, (i + 1) * block);
      for (index_t x = i * block; x < end; ++x) acc += nrm(s[x]);
      o[i] = acc;
    }
  }, std::max<index_t>(1, kParallelThreshold / block));
  return out;
}

}  // namespace

const Table& table() {
  static const Table t{dense1,        diag1,    phase,     pauli_x, swap,     dense2,   dense_k,   diag_table,
                       reflection,    product_phase, prob_one, collapse, norm2, marginal, block_sums};
  return t;
}

}  // namespace tamarin::sim::kernels::TAMARIN_KERNELS_NS
