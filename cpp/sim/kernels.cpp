#include "kernels.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "bits.hpp"
#include "parallel.hpp"

namespace tamarin::sim::kernels {

namespace {

// Visits every index whose `fixed` bits equal `set`, as runs of consecutive indices:
// body(first, count).  The low free bits below the lowest fixed bit form each run, so the
// inner loops are contiguous and vectorise.
template <class Body>
void sweep(int n, index_t fixed, index_t set, int threads, Body&& body) {
  const int k = std::popcount(fixed);
  const index_t total = bit(static_cast<unsigned>(n - k));
  const unsigned p0 = fixed ? static_cast<unsigned>(std::countr_zero(fixed)) : static_cast<unsigned>(n);
  const index_t inner = bit(p0);
  const index_t free = ~fixed & (bit(static_cast<unsigned>(n)) - 1);
  parallel_ranges(total, threads, [&](index_t b, index_t e) {
    index_t f = b;
    while (f < e) {
      const index_t j = f & (inner - 1);
      const index_t len = std::min(inner - j, e - f);
      body(deposit(f, free) | set, len);
      f += len;
    }
  });
}

template <class Body>
double sweep_sum(const int n, index_t fixed, index_t set, int threads, Body&& body) {
  const int k = std::popcount(fixed);
  const index_t total = bit(static_cast<unsigned>(n - k));
  const unsigned p0 = fixed ? static_cast<unsigned>(std::countr_zero(fixed)) : static_cast<unsigned>(n);
  const index_t inner = bit(p0);
  const index_t free = ~fixed & (bit(static_cast<unsigned>(n)) - 1);
  return parallel_sum<double>(total, threads, [&](index_t b, index_t e) {
    double acc = 0;
    index_t f = b;
    while (f < e) {
      const index_t j = f & (inner - 1);
      const index_t len = std::min(inner - j, e - f);
      acc += body(deposit(f, free) | set, len);
      f += len;
    }
    return acc;
  });
}

inline double nrm(cplx a) { return a.real() * a.real() + a.imag() * a.imag(); }

}  // namespace

void dense1(cplx* s, int n, unsigned t, const cplx* m, index_t ctrl, int threads) {
  const index_t tb = bit(t);
  const cplx m0 = m[0], m1 = m[1], m2 = m[2], m3 = m[3];
  sweep(n, ctrl | tb, ctrl, threads, [=](index_t first, index_t len) {
    cplx* lo = s + first;
    cplx* hi = s + first + tb;
    for (index_t x = 0; x < len; ++x) {
      const cplx a0 = lo[x], a1 = hi[x];
      lo[x] = m0 * a0 + m1 * a1;
      hi[x] = m2 * a0 + m3 * a1;
    }
  });
}

void diag1(cplx* s, int n, unsigned t, cplx d0, cplx d1, index_t ctrl, int threads) {
  const index_t tb = bit(t);
  sweep(n, ctrl | tb, ctrl, threads, [=](index_t first, index_t len) {
    cplx* lo = s + first;
    cplx* hi = s + first + tb;
    for (index_t x = 0; x < len; ++x) {
      lo[x] *= d0;
      hi[x] *= d1;
    }
  });
}

void phase(cplx* s, int n, index_t mask, cplx ph, int threads) {
  sweep(n, mask, mask, threads, [=](index_t first, index_t len) {
    cplx* p = s + first;
    for (index_t x = 0; x < len; ++x) p[x] *= ph;
  });
}

void pauli_x(cplx* s, int n, unsigned t, index_t ctrl, int threads) {
  const index_t tb = bit(t);
  sweep(n, ctrl | tb, ctrl, threads, [=](index_t first, index_t len) {
    cplx* lo = s + first;
    cplx* hi = s + first + tb;
    for (index_t x = 0; x < len; ++x) std::swap(lo[x], hi[x]);
  });
}

void swap(cplx* s, int n, unsigned a, unsigned b, index_t ctrl, int threads) {
  const index_t ab = bit(a), bb = bit(b);
  sweep(n, ctrl | ab | bb, ctrl, threads, [=](index_t first, index_t len) {
    cplx* p = s + first + ab;
    cplx* q = s + first + bb;
    for (index_t x = 0; x < len; ++x) std::swap(p[x], q[x]);
  });
}

void dense2(cplx* s, int n, unsigned t0, unsigned t1, const cplx* m, index_t ctrl, int threads) {
  const index_t b0 = bit(t0), b1 = bit(t1);
  cplx mm[16];
  std::copy(m, m + 16, mm);
  sweep(n, ctrl | b0 | b1, ctrl, threads, [&, s, b0, b1](index_t first, index_t len) {
    cplx* p0 = s + first;
    cplx* p1 = s + first + b0;
    cplx* p2 = s + first + b1;
    cplx* p3 = s + first + b0 + b1;
    for (index_t x = 0; x < len; ++x) {
      const cplx a0 = p0[x], a1 = p1[x], a2 = p2[x], a3 = p3[x];
      p0[x] = mm[0] * a0 + mm[1] * a1 + mm[2] * a2 + mm[3] * a3;
      p1[x] = mm[4] * a0 + mm[5] * a1 + mm[6] * a2 + mm[7] * a3;
      p2[x] = mm[8] * a0 + mm[9] * a1 + mm[10] * a2 + mm[11] * a3;
      p3[x] = mm[12] * a0 + mm[13] * a1 + mm[14] * a2 + mm[15] * a3;
    }
  });
}

void diag_table(cplx* s, int n, index_t mask, const cplx* table, int threads) {
  sweep(n, 0, 0, threads, [=](index_t first, index_t len) {
    for (index_t x = first; x < first + len; ++x) s[x] *= table[extract(x, mask)];
  });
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

double prob_one(const cplx* s, int n, unsigned q, int threads) {
  return sweep_sum(n, bit(q), bit(q), threads, [s](index_t first, index_t len) {
    double acc = 0;
    for (index_t x = first; x < first + len; ++x) acc += nrm(s[x]);
    return acc;
  });
}

void collapse(cplx* s, int n, unsigned q, int outcome, double prob, int threads) {
  const index_t qb = bit(q);
  const double scale = prob > 0 ? 1.0 / std::sqrt(prob) : 0.0;
  sweep(n, qb, 0, threads, [=](index_t first, index_t len) {
    cplx* keep = s + first + (outcome ? qb : 0);
    cplx* drop = s + first + (outcome ? 0 : qb);
    for (index_t x = 0; x < len; ++x) {
      keep[x] *= scale;
      drop[x] = 0;
    }
  });
}

double norm2(const cplx* s, int n, int threads) {
  return sweep_sum(n, 0, 0, threads, [s](index_t first, index_t len) {
    double acc = 0;
    for (index_t x = first; x < first + len; ++x) acc += nrm(s[x]);
    return acc;
  });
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
    // One pass; per-thread histograms, summed in a fixed order.
    const int nt = (threads > 1 && size >= kParallelThreshold) ? threads : 1;
    std::vector<double> parts(static_cast<std::size_t>(nt) * outs, 0.0);
    const index_t chunk = (size + nt - 1) / nt;
    parallel_ranges(static_cast<index_t>(nt), nt, [&](index_t tb, index_t te) {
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
    for (int t = 0; t < nt; ++t)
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
