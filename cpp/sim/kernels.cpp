#include "kernels.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#if defined(__AVX2__)
#include <immintrin.h>
#endif

#include "bits.hpp"
#include "parallel.hpp"

namespace tamarin::sim::kernels {

namespace {

// Index enumeration.  The anchors (indices whose `fixed` bits equal `set`) are numbered
// 0 .. 2^(n-k)-1; anchor f sits at deposit(f, free) | set.  They are visited in blocks: rows of
// L = 2^p0 consecutive indices (the free bits below the lowest fixed bit p0), C rows a block
// with stride S = 2^(p0+1) (the free bits between p0 and the next fixed bit).  Each block is a
// plain two-level loop, so the per-anchor operation inlines and vectorises along rows (L large)
// or along the stride (L = 1).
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

template <class F>
inline void visit(const Layout& l, index_t set, index_t b, index_t e, F& f) {
  index_t a = b;
  while (a < e) {
    const index_t base = deposit(a, l.free) | set;
    const index_t in_row = a & (l.len - 1);
    if (in_row == 0) {
      // Whole rows up to the end of the block or of the range: one deposit for all of them.
      const index_t row = (a >> l.p0) & (l.rows - 1);
      const index_t rows = std::min(l.rows - row, (e - a) >> l.p0);
      if (rows) {
        if (l.len == 1) {  // lowest fixed bit is qubit 0: walk the stride
          for (index_t r = 0; r < rows; ++r) f(base + r * l.stride);
        } else {
          for (index_t r = 0; r < rows; ++r) {
            const index_t x = base + r * l.stride;
            for (index_t j = 0; j < l.len; ++j) f(x + j);
          }
        }
        a += rows << l.p0;
        continue;
      }
    }
    const index_t cnt = std::min(l.len - in_row, e - a);
    for (index_t j = 0; j < cnt; ++j) f(base + j);
    a += cnt;
  }
}

// Like visit, but hands over runs of consecutive anchors: g(x, count) for x .. x+count-1.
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

// Calls g(x, count) for every run of consecutive anchors.
template <class G>
void sweep_rows(int n, index_t fixed, index_t set, int threads, G g) {
  const Layout l = layout(n, fixed);
  parallel_ranges(l.total, threads, [&](index_t b, index_t e) {
    G local = g;
    visit_rows(l, set, b, e, local);
  });
}

// Calls f(x) for every anchor x.  `threshold`: anchors below which one thread does it all
// (lower it for heavy anchors).
template <class F>
void sweep(int n, index_t fixed, index_t set, int threads, F f, index_t threshold = kParallelThreshold) {
  const Layout l = layout(n, fixed);
  parallel_ranges(l.total, threads, [&](index_t b, index_t e) {
    F local = f;
    visit(l, set, b, e, local);
  }, threshold);
}

// Sum of f(x) over every anchor x.
template <class F>
double sweep_sum(int n, index_t fixed, index_t set, int threads, F f) {
  const Layout l = layout(n, fixed);
  return parallel_sum<double>(l.total, threads, [&](index_t b, index_t e) {
    double acc = 0;
    auto g = [&](index_t x) { acc += f(x); };
    visit(l, set, b, e, g);
    return acc;
  });
}

inline double nrm(cplx a) { return a.real() * a.real() + a.imag() * a.imag(); }

}  // namespace

void dense1(cplx* s, int n, unsigned t, const cplx* m, index_t ctrl, int threads) {
  const index_t tb = bit(t);
  const cplx m0 = m[0], m1 = m[1], m2 = m[2], m3 = m[3];
#if defined(__AVX2__) && defined(__FMA__)
  if (t == 0) {
    // The pair (x, x+1) is one 256-bit register [a0 | a1]; the compiler cannot vectorise the
    // strided scalar form well, so compute [m0 a0 + m1 a1 | m2 a0 + m3 a1] directly.
    const __m256d re0 = _mm256_setr_pd(m0.real(), m0.real(), m2.real(), m2.real());
    const __m256d im0 = _mm256_setr_pd(m0.imag(), m0.imag(), m2.imag(), m2.imag());
    const __m256d re1 = _mm256_setr_pd(m1.real(), m1.real(), m3.real(), m3.real());
    const __m256d im1 = _mm256_setr_pd(m1.imag(), m1.imag(), m3.imag(), m3.imag());
    sweep(n, ctrl | 1, ctrl, threads, [=](index_t x) {
      double* p = reinterpret_cast<double*>(s + x);
      const __m256d a = _mm256_loadu_pd(p);
      const __m256d a0 = _mm256_permute2f128_pd(a, a, 0x00);
      const __m256d a1 = _mm256_permute2f128_pd(a, a, 0x11);
      __m256d r = _mm256_fmaddsub_pd(re0, a0, _mm256_mul_pd(im0, _mm256_permute_pd(a0, 0b0101)));
      r = _mm256_add_pd(r, _mm256_fmaddsub_pd(re1, a1, _mm256_mul_pd(im1, _mm256_permute_pd(a1, 0b0101))));
      _mm256_storeu_pd(p, r);
    });
    return;
  }
  // Target above qubit 0: a run of consecutive anchors pairs with the run tb further on, two
  // amplitudes per 256-bit register from each.
  const __m256d r0 = _mm256_set1_pd(m0.real()), i0 = _mm256_set1_pd(m0.imag());
  const __m256d r1 = _mm256_set1_pd(m1.real()), i1 = _mm256_set1_pd(m1.imag());
  const __m256d r2 = _mm256_set1_pd(m2.real()), i2 = _mm256_set1_pd(m2.imag());
  const __m256d r3 = _mm256_set1_pd(m3.real()), i3 = _mm256_set1_pd(m3.imag());
  // (re + i im) * v for two complex numbers in v.
  auto cmul = [](__m256d re, __m256d im, __m256d v) {
    return _mm256_fmaddsub_pd(re, v, _mm256_mul_pd(im, _mm256_permute_pd(v, 0b0101)));
  };
  sweep_rows(n, ctrl | tb, ctrl, threads, [=](index_t x, index_t cnt) {
    double* p = reinterpret_cast<double*>(s + x);
    double* q = reinterpret_cast<double*>(s + x + tb);
    index_t j = 0;
    for (; j + 2 <= cnt; j += 2) {
      const __m256d a = _mm256_loadu_pd(p + 2 * j), b = _mm256_loadu_pd(q + 2 * j);
      _mm256_storeu_pd(p + 2 * j, _mm256_add_pd(cmul(r0, i0, a), cmul(r1, i1, b)));
      _mm256_storeu_pd(q + 2 * j, _mm256_add_pd(cmul(r2, i2, a), cmul(r3, i3, b)));
    }
    for (; j < cnt; ++j) {
      const cplx a0 = s[x + j], a1 = s[x + j + tb];
      s[x + j] = m0 * a0 + m1 * a1;
      s[x + j + tb] = m2 * a0 + m3 * a1;
    }
  });
#else
  sweep(n, ctrl | tb, ctrl, threads, [=](index_t x) {
    const cplx a0 = s[x], a1 = s[x + tb];
    s[x] = m0 * a0 + m1 * a1;
    s[x + tb] = m2 * a0 + m3 * a1;
  });
#endif
}

void diag1(cplx* s, int n, unsigned t, cplx d0, cplx d1, index_t ctrl, int threads) {
  const index_t tb = bit(t);
  sweep(n, ctrl | tb, ctrl, threads, [=](index_t x) {
    s[x] *= d0;
    s[x + tb] *= d1;
  });
}

void phase(cplx* s, int n, index_t mask, cplx ph, int threads) {
  sweep(n, mask, mask, threads, [=](index_t x) { s[x] *= ph; });
}

void pauli_x(cplx* s, int n, unsigned t, index_t ctrl, int threads) {
  const index_t tb = bit(t);
  sweep(n, ctrl | tb, ctrl, threads, [=](index_t x) { std::swap(s[x], s[x + tb]); });
}

void swap(cplx* s, int n, unsigned a, unsigned b, index_t ctrl, int threads) {
  const index_t ab = bit(a), bb = bit(b);
  sweep(n, ctrl | ab | bb, ctrl, threads, [=](index_t x) { std::swap(s[x + ab], s[x + bb]); });
}

void dense2(cplx* s, int n, unsigned t0, unsigned t1, const cplx* m, index_t ctrl, int threads) {
  const index_t b0 = bit(t0), b1 = bit(t1);
  cplx mm[16];
  std::copy(m, m + 16, mm);
  const index_t b01 = b0 + b1;
  sweep(n, ctrl | b0 | b1, ctrl, threads, [=](index_t x) {
    const cplx a0 = s[x], a1 = s[x + b0], a2 = s[x + b1], a3 = s[x + b01];
    s[x] = mm[0] * a0 + mm[1] * a1 + mm[2] * a2 + mm[3] * a3;
    s[x + b0] = mm[4] * a0 + mm[5] * a1 + mm[6] * a2 + mm[7] * a3;
    s[x + b1] = mm[8] * a0 + mm[9] * a1 + mm[10] * a2 + mm[11] * a3;
    s[x + b01] = mm[12] * a0 + mm[13] * a1 + mm[14] * a2 + mm[15] * a3;
  });
}

namespace {

template <int K>
void dense_k_fixed(cplx* s, int n, index_t mask, const cplx* m, index_t ctrl, int threads) {
  constexpr int D = 1 << K;
  index_t off[D];
  for (int j = 0; j < D; ++j) off[j] = deposit(static_cast<index_t>(j), mask);
  sweep(n, mask | ctrl, ctrl, threads, [&, s, m](index_t x) {
    cplx v[D];
    for (int j = 0; j < D; ++j) v[j] = s[x + off[j]];
    for (int i = 0; i < D; ++i) {
      cplx acc = 0;
      const cplx* row = m + i * D;
      for (int j = 0; j < D; ++j) acc += row[j] * v[j];
      s[x + off[i]] = acc;
    }
  }, std::max<index_t>(2, kParallelThreshold >> K));
}

// Wider blocks: the amplitudes of one anchor gathered, multiplied, written back.
template <int K>
void dense_k_wide(cplx* s, int n, index_t mask, const cplx* m, index_t ctrl, int threads) {
  constexpr int D = 1 << K;
  std::vector<index_t> offsets(D);
  for (int j = 0; j < D; ++j) offsets[static_cast<std::size_t>(j)] = deposit(static_cast<index_t>(j), mask);
  const index_t* off = offsets.data();
  sweep(n, mask | ctrl, ctrl, threads, [=](index_t x) {
    cplx v[D];
    for (int j = 0; j < D; ++j) v[j] = s[x + off[j]];
    for (int i = 0; i < D; ++i) {
      const cplx* row = m + static_cast<std::size_t>(i) * D;
      double re = 0, im = 0;
      for (int j = 0; j < D; ++j) {
        re += row[j].real() * v[j].real() - row[j].imag() * v[j].imag();
        im += row[j].real() * v[j].imag() + row[j].imag() * v[j].real();
      }
      s[x + off[i]] = cplx(re, im);
    }
  }, std::max<index_t>(2, kParallelThreshold >> K));
}

}  // namespace

void dense_k(cplx* s, int n, index_t mask, const cplx* m, index_t ctrl, int threads) {
  switch (std::popcount(mask)) {
    case 1: dense_k_fixed<1>(s, n, mask, m, ctrl, threads); break;
    case 2: dense_k_fixed<2>(s, n, mask, m, ctrl, threads); break;
    case 3: dense_k_fixed<3>(s, n, mask, m, ctrl, threads); break;
    case 4: dense_k_fixed<4>(s, n, mask, m, ctrl, threads); break;
    case 5: dense_k_fixed<5>(s, n, mask, m, ctrl, threads); break;
    case 6: dense_k_fixed<6>(s, n, mask, m, ctrl, threads); break;
    case 7: dense_k_wide<7>(s, n, mask, m, ctrl, threads); break;
    case 8: dense_k_wide<8>(s, n, mask, m, ctrl, threads); break;
    default: throw std::logic_error("dense_k: 1 to 8 qubits");
  }
}

void diag_table(cplx* s, int n, index_t mask, const cplx* table, index_t ctrl, int threads) {
  sweep(n, ctrl, ctrl, threads, [=](index_t x) { s[x] *= table[extract(x, mask)]; });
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
  auto one_anchor_serial = [&](index_t x) {
    cplx dot = 0;
    for (index_t j = 0; j < dim; ++j) dot += std::conj(up[j]) * s[x | deposit(j, mask)];
    const cplx c = 2.0 * dot;
    for (index_t j = 0; j < dim; ++j) {
      cplx& a = s[x | deposit(j, mask)];
      a = ph * (a - c * up[j]);
    }
  };
  if (anchors >= static_cast<index_t>(std::max(threads, 1)) * 4 || anchors * dim < kParallelThreshold) {
    parallel_ranges(anchors, threads, [&](index_t b, index_t e) {
      for (index_t i = b; i < e; ++i) one_anchor_serial(deposit(i, free) | ctrl);
    }, std::max<index_t>(1, kParallelThreshold / dim));
    return;
  }
  // Few anchors with many amplitudes each: parallelise inside the anchor.
  for (index_t i = 0; i < anchors; ++i) {
    const index_t x = deposit(i, free) | ctrl;
    struct C2 {
      double re = 0, im = 0;
      C2& operator+=(const C2& o) { re += o.re; im += o.im; return *this; }
    };
    const C2 d = parallel_sum<C2>(dim, threads, [&](index_t b, index_t e) {
      cplx acc = 0;
      for (index_t j = b; j < e; ++j) acc += std::conj(up[j]) * s[x | deposit(j, mask)];
      return C2{acc.real(), acc.imag()};
    });
    const cplx c = 2.0 * cplx(d.re, d.im);
    parallel_ranges(dim, threads, [&](index_t b, index_t e) {
      for (index_t j = b; j < e; ++j) {
        cplx& a = s[x | deposit(j, mask)];
        a = ph * (a - c * up[j]);
      }
    });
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
  const cplx c = ph - 1.0;
  if (!spread) {  // a basis state: a phase on the amplitudes that match it
    sweep(n, fixed_mask, fixed_value, threads, [=](index_t x) { s[x] *= ph; });
    return;
  }
  // u over the spread qubits, as the product of two tables (low and high halves of its bits).
  const int k = std::popcount(spread), lo_bits = k / 2, hi_bits = k - lo_bits;
  auto table = [&](int first, int count) {
    std::vector<cplx> t(std::size_t{1} << count);
    for (std::size_t y = 0; y < t.size(); ++y) {
      cplx v = 1.0;
      for (int j = 0; j < count; ++j) v *= f[static_cast<std::size_t>(2 * (first + j) + (y >> j & 1))];
      t[y] = v;
    }
    return t;
  };
  const std::vector<cplx> lo = table(0, lo_bits), hi = table(lo_bits, hi_bits);
  // Offsets of the low half's amplitudes from each high-half base (consecutive when the spread
  // qubits start at qubit 0, as in a whole-register reflection).
  std::vector<index_t> offsets(lo.size());
  for (index_t y = 0; y < offsets.size(); ++y) offsets[y] = deposit(y, spread);
  const cplx* tl = lo.data();
  const cplx* th = hi.data();
  const index_t* off = offsets.data();
  const index_t n_lo = lo.size(), n_hi = hi.size();
  // Sum of conj(u) s over high-half entries [b, e) of anchor x, and the update s += a u there.
  auto dot_part = [=](index_t x, index_t b, index_t e) {
    cplx dot = 0;
    for (index_t yh = b; yh < e; ++yh) {
      const cplx* row = s + (x | deposit(yh << lo_bits, spread));
      double re = 0, im = 0;
      for (index_t yl = 0; yl < n_lo; ++yl) {  // conj(tl) * row[off]
        const cplx a = row[off[yl]], t = tl[yl];
        re += t.real() * a.real() + t.imag() * a.imag();
        im += t.real() * a.imag() - t.imag() * a.real();
      }
      dot += std::conj(th[yh]) * cplx(re, im);
    }
    return dot;
  };
  auto update_part = [=](index_t x, cplx a, index_t b, index_t e) {
    for (index_t yh = b; yh < e; ++yh) {
      cplx* row = s + (x | deposit(yh << lo_bits, spread));
      const cplx ch = a * th[yh];
      for (index_t yl = 0; yl < n_lo; ++yl) row[off[yl]] += ch * tl[yl];
    }
  };
  const index_t dim = index_t{1} << k;
  const index_t anchors = bit(static_cast<unsigned>(n - std::popcount(mask)));
  const index_t free = ~mask & (bit(static_cast<unsigned>(n)) - 1);
  if (anchors >= static_cast<index_t>(std::max(threads, 1)) * 4 || anchors * dim < kParallelThreshold) {
    parallel_ranges(anchors, threads, [&](index_t b, index_t e) {
      for (index_t i = b; i < e; ++i) {
        const index_t x = deposit(i, free) | fixed_value;
        update_part(x, c * dot_part(x, 0, n_hi), 0, n_hi);
      }
    }, std::max<index_t>(1, kParallelThreshold / dim));
    return;
  }
  // Few anchors with many amplitudes each: parallelise inside the anchor.
  struct C2 {
    double re = 0, im = 0;
    C2& operator+=(const C2& o) { re += o.re; im += o.im; return *this; }
  };
  const index_t grain = std::max<index_t>(1, kParallelThreshold / n_lo);
  for (index_t i = 0; i < anchors; ++i) {
    const index_t x = deposit(i, free) | fixed_value;
    const C2 d = parallel_sum<C2>(n_hi, threads, [&](index_t b, index_t e) {
      const cplx p = dot_part(x, b, e);
      return C2{p.real(), p.imag()};
    }, grain);
    const cplx a = c * cplx(d.re, d.im);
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
    // One pass; histograms of a partition fixed by the sizes alone (so the sums are the same on
    // any thread count), each part at least one threading threshold long and all of them at
    // most a quarter of the pass to add up, summed in part order.
    const index_t nt = std::clamp<index_t>(size / std::max<index_t>(4 * outs, kParallelThreshold), 1, 64);
    std::vector<double> parts(static_cast<std::size_t>(nt) * outs, 0.0);
    const index_t chunk = (size + nt - 1) / nt;
    parallel_ranges(nt, threads, [&](index_t tb, index_t te) {
      for (index_t t = tb; t < te; ++t) {
        double* h = parts.data() + t * outs;
        const index_t b = t * chunk, e = std::min(size, b + chunk);
        // Walk runs of consecutive indices that share the same extracted value.
        const unsigned low = mask ? static_cast<unsigned>(std::countr_zero(mask)) : static_cast<unsigned>(n);
        const index_t run = bit(low);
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
    for (index_t t = 0; t < nt; ++t)
      for (index_t j = 0; j < outs; ++j) out[j] += parts[static_cast<std::size_t>(t) * outs + j];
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

}  // namespace tamarin::sim::kernels
