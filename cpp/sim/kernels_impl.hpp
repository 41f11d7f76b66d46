// The kernels, compiled once per instruction set: kernels_portable.cpp (the core library),
// kernels_avx2.cpp and kernels_avx512.cpp (libraries of their own, loaded when the CPU has
// them).  The including file defines TAMARIN_KERNELS_NS, the namespace of its copy.
//
// Same bits on every path.  An amplitude is computed by one fixed sequence of roundings, written
// once for a lane of one complex number (C1 below) and reproduced lane by lane by the vector
// types (AVX2: two complex numbers a register, AVX-512: four):
//   product  m * a      re = m.re a.re, then fma(m.im, -a.im, re);  im = m.re a.im, then fma(m.im, a.re, im)
//   sum      acc + m*a  re = fma(m.re, a.re, re), then fma(m.im, -a.im, re);  im likewise
//   real     r0 a + r1 b  re = r0 a.re, then fma(r1, b.re, re);  im likewise
// and a row of a matrix is summed left to right (products rounded first for one- and two-qubit
// matrices, see DenseBlock).  Lanes hold different amplitudes, never parts
// of one sum, so a group of lanes, a lone amplitude at the end of a piece and a lane of a
// different width all round alike; sums over the state go by grains fixed by its size
// (parallel.hpp).  No other contraction happens (-ffp-contract=off).
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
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
    using S = double;  // a real coefficient for every lane
    static R load(const cplx* p) { return ld(p); }
    static void store(cplx* p, R v) { st(p, v); }
    static R load_at(cplx* const* p) { return ld(p[0]); }
    static void store_at(cplx* const* p, R v) { st(p[0], v); }
    static double bcast(const double* x) { return *x; }
    static R nswap(R v) { return kernels::TAMARIN_KERNELS_NS::nswap(v); }
    static R mul(double mre, double mim, R v, R nv) {
        return kernels::TAMARIN_KERNELS_NS::mul(mre, mim, v, nv);
    }
    static R mac(R acc, double mre, double mim, R v, R nv) {
        return kernels::TAMARIN_KERNELS_NS::mac(acc, mre, mim, v, nv);
    }
    static R add(R a, R b) { return kernels::TAMARIN_KERNELS_NS::add(a, b); }
    static double lanes(const double* x) { return x[0]; }
    static R mulr(double c, R v) { return {c * v.re, c * v.im}; }
    static R fmar(double c, R v, R acc) { return {std::fma(c, v.re, acc.re), std::fma(c, v.im, acc.im)}; }
    static void split(const cplx* t, double& re, double& im) { re = t->real(), im = t->imag(); }
};

#if defined(TAMARIN_KERNELS_FOUR_LANES)
// Four complex numbers a "register", computed lane by lane with the one-lane arithmetic: the
// four-lane code paths (those AVX-512 takes) on any CPU, for the tests (cpp/sim/tests).
struct LanesWide {
    static constexpr int W = 4;
    struct R {
        C1 l[4];
    };
    struct S {
        double l[4];
    };
    template <class F>
    static R each(F f) {
        R r;
        for (int i = 0; i < 4; ++i) r.l[i] = f(i);
        return r;
    }
    static R load(const cplx* p) {
        return each([&](int i) { return ld(p + i); });
    }
    static void store(cplx* p, R v) {
        for (int i = 0; i < 4; ++i) st(p + i, v.l[i]);
    }
    static R load_at(cplx* const* p) {
        return each([&](int i) { return ld(p[i]); });
    }
    static void store_at(cplx* const* p, R v) {
        for (int i = 0; i < 4; ++i) st(p[i], v.l[i]);
    }
    static S bcast(const double* x) { return {{*x, *x, *x, *x}}; }
    static S lanes(const double* x) { return {{x[0], x[1], x[2], x[3]}}; }
    static R nswap(R v) {
        return each([&](int i) { return kernels::TAMARIN_KERNELS_NS::nswap(v.l[i]); });
    }
    static R mul(S mre, S mim, R v, R nv) {
        return each(
            [&](int i) { return kernels::TAMARIN_KERNELS_NS::mul(mre.l[i], mim.l[i], v.l[i], nv.l[i]); });
    }
    static R mac(R acc, S mre, S mim, R v, R nv) {
        return each([&](int i) {
            return kernels::TAMARIN_KERNELS_NS::mac(acc.l[i], mre.l[i], mim.l[i], v.l[i], nv.l[i]);
        });
    }
    static R add(R a, R b) {
        return each([&](int i) { return kernels::TAMARIN_KERNELS_NS::add(a.l[i], b.l[i]); });
    }
    static R mulr(S c, R v) {
        return each([&](int i) { return Lanes1::mulr(c.l[i], v.l[i]); });
    }
    static R fmar(S c, R v, R acc) {
        return each([&](int i) { return Lanes1::fmar(c.l[i], v.l[i], acc.l[i]); });
    }
    static void split(const cplx* t, S& re, S& im) {
        for (int i = 0; i < 4; ++i) re.l[i] = t[i].real(), im.l[i] = t[i].imag();
    }
};
#elif defined(__AVX512F__) && defined(__AVX512DQ__)
struct LanesWide {
    static constexpr int W = 4;
    using R = __m512d;
    using S = R;
    static R load(const cplx* p) { return _mm512_loadu_pd(reinterpret_cast<const double*>(p)); }
    static void store(cplx* p, R v) { _mm512_storeu_pd(reinterpret_cast<double*>(p), v); }
    static __m256d pair(const cplx* a, const cplx* b) {
        return _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(reinterpret_cast<const double*>(a))),
                                    _mm_loadu_pd(reinterpret_cast<const double*>(b)), 1);
    }
    static R load_at(cplx* const* p) {
        return _mm512_insertf64x4(_mm512_insertf64x4(_mm512_setzero_pd(), pair(p[0], p[1]), 0),
                                  pair(p[2], p[3]), 1);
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
    static R mac(R acc, R mre, R mim, R v, R nv) {
        return _mm512_fmadd_pd(mim, nv, _mm512_fmadd_pd(mre, v, acc));
    }
    static R add(R a, R b) { return _mm512_add_pd(a, b); }
    static R lanes(const double* x) { return _mm512_setr_pd(x[0], x[0], x[1], x[1], x[2], x[2], x[3], x[3]); }
    static R mulr(R c, R v) { return _mm512_mul_pd(c, v); }
    static R fmar(R c, R v, R acc) { return _mm512_fmadd_pd(c, v, acc); }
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
    using S = R;
    static R load(const cplx* p) { return _mm256_loadu_pd(reinterpret_cast<const double*>(p)); }
    static void store(cplx* p, R v) { _mm256_storeu_pd(reinterpret_cast<double*>(p), v); }
    static R load_at(cplx* const* p) {
        return _mm256_insertf128_pd(
            _mm256_castpd128_pd256(_mm_loadu_pd(reinterpret_cast<const double*>(p[0]))),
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
    static R mac(R acc, R mre, R mim, R v, R nv) {
        return _mm256_fmadd_pd(mim, nv, _mm256_fmadd_pd(mre, v, acc));
    }
    static R add(R a, R b) { return _mm256_add_pd(a, b); }
    static R lanes(const double* x) { return _mm256_setr_pd(x[0], x[0], x[1], x[1]); }
    static R mulr(R c, R v) { return _mm256_mul_pd(c, v); }
    static R fmar(R c, R v, R acc) { return _mm256_fmadd_pd(c, v, acc); }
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
    parallel_ranges(
        l.total, threads,
        [&](index_t b, index_t e) {
            G local = g;
            visit_rows(l, set, b, e, local);
        },
        threshold);
}

// Calls f(x) for every anchor x, on the team.
template <class F>
void sweep(int n, index_t fixed, index_t set, int threads, F f, index_t threshold = kParallelThreshold) {
    sweep_rows(
        n, fixed, set, threads,
        [f](index_t x, index_t cnt) mutable {
            for (index_t j = 0; j < cnt; ++j) f(x + j);
        },
        threshold);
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
    parallel_ranges(
        l.total, threads, [&](index_t b, index_t e) { visit_groups<Block::kAnchors>(l, set, b, e, block); },
        std::max<index_t>(2, kParallelThreshold >> K));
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
        case 1:
            dense_mask<1>(s, n, mask, m, ctrl, threads);
            break;
        case 2:
            dense_mask<2>(s, n, mask, m, ctrl, threads);
            break;
        case 3:
            dense_mask<3>(s, n, mask, m, ctrl, threads);
            break;
        case 4:
            dense_mask<4>(s, n, mask, m, ctrl, threads);
            break;
        case 5:
            dense_mask<5>(s, n, mask, m, ctrl, threads);
            break;
        case 6:
            dense_mask<6>(s, n, mask, m, ctrl, threads);
            break;
        case 7:
            dense_mask<7>(s, n, mask, m, ctrl, threads);
            break;
        case 8:
            dense_mask<8>(s, n, mask, m, ctrl, threads);
            break;
        default:
            throw std::logic_error("dense_k: 1 to 8 qubits");
    }
}

// Multiplies every amplitude of the runs by z.
template <class Runs>
void scale_runs(Runs runs, cplx z) {
    using V = LanesWide;
    const double zr = z.real(), zi = z.imag();
    runs([=](cplx* p, index_t cnt) {
        map_run(
            p, cnt, [=](C1 v, C1 nv) { return mul(zr, zi, v, nv); },
            [=](typename V::R v, typename V::R nv) { return V::mul(V::bcast(&zr), V::bcast(&zi), v, nv); });
    });
}

void diag1(cplx* s, int n, unsigned t, cplx d0, cplx d1, index_t ctrl, int threads) {
    using V = LanesWide;
    const index_t tb = bit(t);
    const double r0 = d0.real(), i0 = d0.imag(), r1 = d1.real(), i1 = d1.imag();
    sweep_rows(n, ctrl | tb, ctrl, threads, [=](index_t x, index_t cnt) {
        map_run(
            s + x, cnt, [=](C1 v, C1 nv) { return mul(r0, i0, v, nv); },
            [=](typename V::R v, typename V::R nv) { return V::mul(V::bcast(&r0), V::bcast(&i0), v, nv); });
        map_run(
            s + x + tb, cnt, [=](C1 v, C1 nv) { return mul(r1, i1, v, nv); },
            [=](typename V::R v, typename V::R nv) { return V::mul(V::bcast(&r1), V::bcast(&i1), v, nv); });
    });
}

void phase(cplx* s, int n, index_t mask, cplx ph, int threads) {
    scale_runs(
        [&](auto f) { sweep_rows(n, mask, mask, threads, [=](index_t x, index_t cnt) { f(s + x, cnt); }); },
        ph);
}

void pauli_x(cplx* s, int n, unsigned t, index_t ctrl, int threads) {
    const index_t tb = bit(t);
    sweep(n, ctrl | tb, ctrl, threads, [=](index_t x) { std::swap(s[x], s[x + tb]); });
}

void swap(cplx* s, int n, unsigned a, unsigned b, index_t ctrl, int threads) {
    const index_t ab = bit(a), bb = bit(b);
    sweep(n, ctrl | ab | bb, ctrl, threads, [=](index_t x) { std::swap(s[x + ab], s[x + bb]); });
}

// Multiplies amplitude x + j of s (j < cnt) by table[extract(x + j, mask)].
inline void diag_run(cplx* s, index_t x, index_t cnt, index_t mask, const cplx* table) {
    using V = LanesWide;
    // Along a run of amplitudes the table index moves in steps: when the table's qubits start at
    // qubit 0 (b of them in a row), up to 2^b consecutive amplitudes take consecutive entries;
    // otherwise (lowest table qubit p) up to 2^p consecutive amplitudes share one entry.
    const unsigned b = static_cast<unsigned>(std::countr_one(mask));
    const unsigned p = static_cast<unsigned>(std::countr_zero(mask));
    const index_t span = b ? bit(b) : (mask ? bit(p) : ~index_t{0});
    for (index_t j = 0; j < cnt;) {
        const index_t at = x + j;
        const index_t len = std::min(cnt - j, span == ~index_t{0} ? cnt - j : span - (at & (span - 1)));
        const cplx* t = table + extract(at, mask);
        cplx* q = s + at;
        if (b) {  // factors t[0], t[1], ... for q[0], q[1], ...
            index_t i = 0;
            if constexpr (V::W > 1) {
                for (; i + V::W <= len; i += V::W) {
                    typename V::S re, im;  // a factor per lane
                    V::split(t + i, re, im);
                    const typename V::R v = V::load(q + i);
                    V::store(q + i, V::mul(re, im, v, V::nswap(v)));
                }
            }
            for (; i < len; ++i) st(q + i, mul(t[i], ld(q + i)));
        } else {  // one factor for the whole stretch
            const double re = t->real(), im = t->imag();
            map_run(
                q, len, [=](C1 v, C1 nv) { return mul(re, im, v, nv); },
                [=](typename V::R v, typename V::R nv) {
                    return V::mul(V::bcast(&re), V::bcast(&im), v, nv);
                });
        }
        j += len;
    }
}

void diag_table(cplx* s, int n, index_t mask, const cplx* table, index_t ctrl, int threads) {
    sweep_rows(n, ctrl, ctrl, threads, [=](index_t x, index_t cnt) { diag_run(s, x, cnt, mask, table); });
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
    const C2 d = parallel_sum<C2>(
        total, threads,
        [&](index_t b, index_t e) {
            const C1 p = part(b, e);
            return C2{p.re, p.im};
        },
        2, grain);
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
        parallel_ranges(
            anchors, threads,
            [&](index_t b, index_t e) {
                for (index_t i = b; i < e; ++i) {
                    const index_t x = deposit(i, free) | ctrl;
                    const C1 dot = grain_sum_serial(dim, kAnchorGrain, [&](index_t jb, index_t je) {
                        return dot_range(s, x, mask, up, jb, je);
                    });
                    update(x, {2.0 * dot.re, 2.0 * dot.im}, 0, dim);
                }
            },
            std::max<index_t>(1, kParallelThreshold / dim));
        return;
    }
    // Few anchors with many amplitudes each: the team works inside each anchor.
    for (index_t i = 0; i < anchors; ++i) {
        const index_t x = deposit(i, free) | ctrl;
        const C1 dot = grain_sum_team(dim, kAnchorGrain, threads, [&](index_t jb, index_t je) {
            return dot_range(s, x, mask, up, jb, je);
        });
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
        scale_runs(
            [&](auto g) {
                sweep_rows(n, fixed_mask, fixed_value, threads,
                           [=](index_t x, index_t cnt) { g(s + x, cnt); });
            },
            ph);
        return;
    }
    const cplx c = ph - 1.0;
    // u over the spread qubits, as the product of two tables (low and high halves of its bits).
    const int k = std::popcount(spread), lo_bits = k / 2, hi_bits = k - lo_bits;
    auto table = [&](int first, int count) {
        std::vector<cplx> t(std::size_t{1} << count);
        for (std::size_t y = 0; y < t.size(); ++y) {
            C1 v{1.0, 0.0};
            for (int j = 0; j < count; ++j)
                v = mul(f[static_cast<std::size_t>(2 * (first + j) + (y >> j & 1))], v);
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
        parallel_ranges(
            anchors, threads,
            [&](index_t b, index_t e) {
                for (index_t i = b; i < e; ++i) {
                    const index_t x = deposit(i, free) | fixed_value;
                    const C1 dot = grain_sum_serial(
                        n_hi, grain, [&](index_t hb, index_t he) { return dot_part(x, hb, he); });
                    update_part(x, mul(c, dot), 0, n_hi);
                }
            },
            std::max<index_t>(1, kParallelThreshold / dim));
        return;
    }
    // Few anchors with many amplitudes each: the team works inside each anchor.
    for (index_t i = 0; i < anchors; ++i) {
        const index_t x = deposit(i, free) | fixed_value;
        const C1 dot =
            grain_sum_team(n_hi, grain, threads, [&](index_t hb, index_t he) { return dot_part(x, hb, he); });
        const C1 a = mul(c, dot);
        parallel_ranges(n_hi, threads, [&](index_t b, index_t e) { update_part(x, a, b, e); }, grain);
    }
}

// ---- tile programs ---------------------------------------------------------------------------

// A real 2x2 matrix on pairs of lane groups (its coefficients may differ from lane to lane).
template <class V>
struct Rotation {
    using R = typename V::R;
    typename V::S c00, c01, c10, c11;
    Rotation() = default;
    explicit Rotation(const double* d)
        : c00(V::bcast(d)), c01(V::bcast(d + 1)), c10(V::bcast(d + 2)), c11(V::bcast(d + 3)) {}
    // Lane l takes the matrix at m[l].
    explicit Rotation(const double* const* m) {
        double c[4][V::W];
        for (int r = 0; r < 4; ++r)
            for (int l = 0; l < V::W; ++l) c[r][l] = m[l][r];
        c00 = V::lanes(c[0]), c01 = V::lanes(c[1]), c10 = V::lanes(c[2]), c11 = V::lanes(c[3]);
    }
    void operator()(R& a, R& b) const {
        const R a2 = V::fmar(c01, b, V::mulr(c00, a));
        b = V::fmar(c11, b, V::mulr(c10, a));
        a = a2;
    }
};

// A Rotate or Switched step, prepared for lane groups whose lane l holds index x + lane[l]:
// at(x) is the rotation of the group at x.
template <class V>
struct RotationStep {
    unsigned q = 0, sel = 63;  // a plain rotation selects by bit 63, always 0
    Rotation<V> r[2];
    RotationStep(const TileStep& st, const double* d, const index_t* lane) : q(st.q) {
        if (st.kind == TileStep::Rotate) {
            r[0] = r[1] = Rotation<V>(d);
            return;
        }
        sel = st.q2;
        for (index_t v = 0; v < 2; ++v) {
            const double* m[V::W];
            for (int l = 0; l < V::W; ++l) m[l] = d + 4 * (((v << sel) + lane[l]) >> sel & 1);
            r[v] = Rotation<V>(m);
        }
    }
    const Rotation<V>& at(index_t x) const { return r[x >> sel & 1]; }
    // One rotation for every lane group (a plain rotation, or one whose selecting bit lies inside
    // each group).
    bool fixed() const { return sel == 63 || bit(sel) < static_cast<index_t>(V::W); }
};
// The pairs (x, x + h) of a controlled real 2x2 matrix, handed over by visit_groups.
template <class V>
struct RotatePairs {
    cplx* s;
    index_t h;
    Rotation<V> r;
    using R = typename V::R;
    void at_run(index_t x) const {
        R a = V::load(s + x), b = V::load(s + x + h);
        r(a, b);
        V::store(s + x, a);
        V::store(s + x + h, b);
    }
    void at(const index_t* xs) const {
        cplx *p[V::W], *q[V::W];
        for (int l = 0; l < V::W; ++l) p[l] = s + xs[l], q[l] = s + xs[l] + h;
        R a = V::load_at(p), b = V::load_at(q);
        r(a, b);
        V::store_at(p, a);
        V::store_at(q, b);
    }
};

constexpr index_t kConsecutive[4] = {0, 1, 2, 3};

// The rotation of the lane group at x: the one held in registers when it is the same for all.
template <bool Fixed, class V>
inline const Rotation<V>& rotation_at(const Rotation<V>& fixed, const RotationStep<V>& r, index_t x) {
    if constexpr (Fixed)
        return fixed;
    else
        return r.at(x);
}

// An uncontrolled Rotate or Switched step on a tile of `size` (>= 2W) amplitudes.  A rotation
// that is the same for every lane group is held in registers; a Switched one is picked per lane
// group (its numbers then come from memory).
template <class V, bool Fixed>
[[gnu::noinline]] void rotate_pairs(cplx* t, index_t size, index_t h, const RotationStep<V>& rs) {
    using R = typename V::R;
    const Rotation<V> r = rs.r[0];
    for (index_t base = 0; base < size; base += 2 * h)
        for (index_t j = base; j < base + h; j += V::W) {
            R a = V::load(t + j), b = V::load(t + j + h);
            rotation_at<Fixed>(r, rs, j)(a, b);
            V::store(t + j, a);
            V::store(t + j + h, b);
        }
}

template <class V>
void rotate_tile(cplx* t, index_t size, const TileStep& st, const double* d) {
    using R = typename V::R;
    const index_t h = bit(st.q);
    if (h >= static_cast<index_t>(V::W)) {
        const RotationStep<V> rs(st, d, kConsecutive);
        if (rs.fixed())
            rotate_pairs<V, true>(t, size, h, rs);
        else
            rotate_pairs<V, false>(t, size, h, rs);
        return;
    }
    // Both amplitudes of a pair in one group of 2W: lane l takes the l-th index of the group whose
    // bit q is 0, and its partner.
    index_t lane[V::W];
    for (index_t x = 0, l = 0; x < 2 * static_cast<index_t>(V::W); ++x)
        if (!(x & h)) lane[l++] = x;
    const RotationStep<V> rs(st, d, lane);
    for (index_t j = 0; j < size; j += 2 * V::W) {
        cplx *p[V::W], *pq[V::W];
        for (int l = 0; l < V::W; ++l) p[l] = t + j + lane[l], pq[l] = p[l] + h;
        R a = V::load_at(p), b = V::load_at(pq);
        rs.at(j)(a, b);
        V::store_at(p, a);
        V::store_at(pq, b);
    }
}

// Two uncontrolled rotation steps in a row on different qubits, both at least log2 W, in one
// sweep: four lane groups at a time stay in registers for both.
template <class V, bool FixedA, bool FixedB>
[[gnu::noinline]] void rotate_quads(cplx* t, index_t size, index_t ha, index_t hb, const RotationStep<V>& ra,
                                    const RotationStep<V>& rb) {
    using R = typename V::R;
    const index_t lo = std::min(ha, hb), hi = std::max(ha, hb);
    const Rotation<V> fa = ra.r[0], fb = rb.r[0];
    for (index_t b2 = 0; b2 < size; b2 += 2 * hi)
        for (index_t b1 = b2; b1 < b2 + hi; b1 += 2 * lo)
            for (index_t j = b1; j < b1 + lo; j += V::W) {
                R v0 = V::load(t + j), v1 = V::load(t + j + ha), v2 = V::load(t + j + hb),
                  v3 = V::load(t + j + ha + hb);
                rotation_at<FixedA>(fa, ra, j)(v0, v1);
                rotation_at<FixedA>(fa, ra, j + hb)(v2, v3);
                rotation_at<FixedB>(fb, rb, j)(v0, v2);
                rotation_at<FixedB>(fb, rb, j + ha)(v1, v3);
                V::store(t + j, v0);
                V::store(t + j + ha, v1);
                V::store(t + j + hb, v2);
                V::store(t + j + ha + hb, v3);
            }
}

template <class V>
void rotate_tile2(cplx* t, index_t size, const TileStep& sa, const double* da, const TileStep& sb,
                  const double* db) {
    const RotationStep<V> ra(sa, da, kConsecutive), rb(sb, db, kConsecutive);
    const index_t ha = bit(sa.q), hb = bit(sb.q);
    if (ra.fixed() && rb.fixed())
        rotate_quads<V, true, true>(t, size, ha, hb, ra, rb);
    else if (ra.fixed())
        rotate_quads<V, true, false>(t, size, ha, hb, ra, rb);
    else if (rb.fixed())
        rotate_quads<V, false, true>(t, size, ha, hb, ra, rb);
    else
        rotate_quads<V, false, false>(t, size, ha, hb, ra, rb);
}

// A diagonal step on a tile of `size` amplitudes: amplitude i times table[extract(i, mask)].
// Tables over a run of qubits from qubit 0, or from a qubit whose groups of amplitudes fill
// whole lane groups, take the short loops.
inline void diagonal_tile(cplx* t, index_t size, index_t mask, const cplx* table) {
    using V = LanesWide;
    using R = typename V::R;
    const unsigned p = static_cast<unsigned>(std::countr_zero(mask));
    const unsigned top = mask ? static_cast<unsigned>(64 - std::countl_zero(mask)) : 0;
    const bool run = mask && mask == ((bit(top) - 1) & ~(bit(p) - 1));
    if (run && p == 0 && bit(top) >= static_cast<index_t>(V::W)) {
        const index_t m = bit(top) - 1;
        for (index_t i = 0; i < size; i += V::W) {
            typename V::S re, im;
            V::split(table + (i & m), re, im);
            const R v = V::load(t + i);
            V::store(t + i, V::mul(re, im, v, V::nswap(v)));
        }
        return;
    }
    if (run && bit(p) >= static_cast<index_t>(V::W)) {
        const index_t m = bit(top - p) - 1, len = bit(p);
        for (index_t i = 0; i < size; i += len) {
            const double* f = reinterpret_cast<const double*>(table + ((i >> p) & m));
            const typename V::S re = V::bcast(f), im = V::bcast(f + 1);
            for (index_t j = i; j < i + len; j += V::W) {
                const R v = V::load(t + j);
                V::store(t + j, V::mul(re, im, v, V::nswap(v)));
            }
        }
        return;
    }
    diag_run(t, 0, size, mask, table);
}

// The steps of a program on one tile t of 2^k amplitudes.
void run_steps(cplx* t, int k, const TileProgram& p) {
    using V = LanesWide;
    const index_t size = bit(static_cast<unsigned>(k));
    const bool vector_ok = size >= 2 * static_cast<index_t>(V::W);
    auto plain_rotation = [&](std::size_t i) {
        const TileStep& st = p.steps[i];
        return (st.kind == TileStep::Rotate || st.kind == TileStep::Switched) && !st.ctrl && vector_ok;
    };
    auto high = [&](std::size_t i) { return bit(p.steps[i].q) >= static_cast<index_t>(V::W); };
    for (std::size_t i = 0; i < p.count; ++i) {
        const TileStep& st = p.steps[i];
        const double* d = p.data + st.at;
        const index_t h = bit(st.q);
        if (plain_rotation(i)) {
            // Two plain rotations in a row on different high qubits: one sweep.
            if (i + 1 < p.count && plain_rotation(i + 1) && p.steps[i + 1].q != st.q && high(i) &&
                high(i + 1)) {
                rotate_tile2<V>(t, size, st, d, p.steps[i + 1], p.data + p.steps[i + 1].at);
                ++i;
            } else {
                rotate_tile<V>(t, size, st, d);
            }
            continue;
        }
        switch (st.kind) {
            case TileStep::Switched:
                for (index_t v = 0; v < 2; ++v) {
                    const index_t sel = bit(st.q2);
                    const Layout l = layout(k, st.ctrl | h | sel);
                    const RotatePairs<V> g{t, h, Rotation<V>(d + 4 * v)};
                    visit_groups<V::W>(l, st.ctrl | (v ? sel : 0), 0, l.total, g);
                }
                break;
            case TileStep::Rotate: {
                const Layout l = layout(k, st.ctrl | h);
                const RotatePairs<V> g{t, h, Rotation<V>(d)};
                visit_groups<V::W>(l, st.ctrl, 0, l.total, g);
                break;
            }
            case TileStep::Matrix: {
                const Layout l = layout(k, st.ctrl | h);
                const index_t off[2] = {0, h};
                const DenseBlock<V, 1, 1> g{t, off, d, d + 4};
                visit_groups<V::W>(l, st.ctrl, 0, l.total, g);
                break;
            }
            case TileStep::Diagonal:
                diagonal_tile(t, size, st.ctrl, reinterpret_cast<const cplx*>(d));
                break;
            case TileStep::Flip: {
                const Layout l = layout(k, st.ctrl | h);
                auto g = [=](index_t x, index_t cnt) { std::swap_ranges(t + x, t + x + cnt, t + x + h); };
                visit_rows(l, st.ctrl, 0, l.total, g);
                break;
            }
            case TileStep::Exchange: {
                const index_t h2 = bit(st.q2);
                const Layout l = layout(k, st.ctrl | h | h2);
                auto g = [=](index_t x, index_t cnt) {
                    std::swap_ranges(t + x + h, t + x + h + cnt, t + x + h2);
                };
                visit_rows(l, st.ctrl, 0, l.total, g);
                break;
            }
        }
    }
}

// Tiles whose anchors differ only in the state's qubits right above the tile's lowest ones lie
// side by side in memory: up to 2^kTileGroupBits of them are gathered together, as long as they
// hold at most 2^kTileGroupQubits amplitudes (512 KiB), so that the state is read and written
// in longer runs (the runs of one tile lie at large power-of-two distances, in a few sets of the
// caches).
constexpr unsigned kTileGroupBits = 2;
constexpr int kTileGroupQubits = 15;

// Scratch space for a group of tiles, one per thread.
cplx* tile_buffer() {
    struct Buffer {
        cplx* p = static_cast<cplx*>(
            std::aligned_alloc(64, sizeof(cplx) << std::max(kMaxTileQubits, kTileGroupQubits)));
        ~Buffer() { std::free(p); }
    };
    thread_local Buffer b;
    if (!b.p) throw std::bad_alloc();
    return b.p;
}

// Moves the runs of a group of tiles between the state (run j of tile f at base + f * run +
// offs[j]) and the buffer (tile f at buf + f * size, its run j at j * run).
template <bool Gather>
inline void move_runs(cplx* buf, cplx* base, const index_t* offs, index_t runs, index_t run, index_t group,
                      index_t size) {
    using V = LanesWide;
    for (index_t j = 0; j < runs; ++j)
        for (index_t f = 0; f < group; ++f) {
            cplx* a = base + f * run + offs[j];
            cplx* b = buf + f * size + j * run;
            if (run % V::W == 0) {
                for (index_t i = 0; i < run; i += V::W) {
                    if constexpr (Gather)
                        V::store(b + i, V::load(a + i));
                    else
                        V::store(a + i, V::load(b + i));
                }
            } else if constexpr (Gather) {
                std::memcpy(static_cast<void*>(b), a, sizeof(cplx) * run);
            } else {
                std::memcpy(static_cast<void*>(a), b, sizeof(cplx) * run);
            }
        }
}

void tile(cplx* s, int n, const TileProgram& p, int threads) {
    const int k = std::popcount(p.mask);
    const index_t size = bit(static_cast<unsigned>(k));
    // The tile's amplitudes lie in runs of 2^low consecutive ones (its lowest qubits are the
    // state's lowest); a tile of the lowest qubits is worked on in place.
    const unsigned low = static_cast<unsigned>(std::countr_one(p.mask));
    const index_t run = bit(low), runs = bit(static_cast<unsigned>(k) - low);
    const index_t anchors = bit(static_cast<unsigned>(n - k));
    const index_t free = ~p.mask & (bit(static_cast<unsigned>(n)) - 1);
    if (runs == 1) {
        parallel_ranges(
            anchors, threads,
            [&](index_t b, index_t e) {
                for (index_t a = b; a < e; ++a) run_steps(s + deposit(a, free), k, p);
            },
            std::max<index_t>(1, kParallelThreshold >> k));
        return;
    }
    std::vector<index_t> offs(runs);
    for (index_t j = 0; j < runs; ++j) offs[j] = deposit(j << low, p.mask);
    // The lowest free qubits sit right above the tile's lowest ones (bit `low` is free).
    const unsigned g =
        std::min({static_cast<unsigned>(std::countr_one(free >> low)), kTileGroupBits,
                  static_cast<unsigned>(n - k), static_cast<unsigned>(std::max(0, kTileGroupQubits - k))});
    const index_t group = bit(g), groups = anchors >> g;
    parallel_ranges(
        groups, threads,
        [&](index_t b, index_t e) {
            cplx* buf = tile_buffer();
            for (index_t a = b; a < e; ++a) {
                cplx* base = s + deposit(a << g, free);
                move_runs<true>(buf, base, offs.data(), runs, run, group, size);
                for (index_t f = 0; f < group; ++f) run_steps(buf + f * size, k, p);
                move_runs<false>(buf, base, offs.data(), runs, run, group, size);
            }
        },
        std::max<index_t>(1, kParallelThreshold >> (k + static_cast<int>(g))));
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
        const index_t chunks =
            std::clamp<index_t>(std::min(size / detail::sum_grain(size), (index_t{1} << 20) / outs), 1, 4096);
        const index_t chunk = (size + chunks - 1) / chunks;
        std::vector<double> parts(static_cast<std::size_t>(chunks) * outs, 0.0);
        const unsigned low = mask ? static_cast<unsigned>(std::countr_zero(mask)) : static_cast<unsigned>(n);
        const index_t run = bit(low);
        parallel_ranges(
            chunks, detail::team_size(size, threads, kParallelThreshold),
            [&](index_t cb, index_t ce) {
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
            },
            1);
        for (index_t c = 0; c < chunks; ++c)
            for (index_t j = 0; j < outs; ++j) out[j] += parts[static_cast<std::size_t>(c * outs + j)];
        return out;
    }
    // Many outputs: each output entry sums its own amplitudes (no write conflicts).
    const index_t free = ~mask & (size - 1);
    const index_t rest = bit(static_cast<unsigned>(n - k));
    double* o = out.data();
    parallel_ranges(
        outs, threads,
        [=](index_t b, index_t e) {
            for (index_t j = b; j < e; ++j) {
                const index_t base = deposit(j, mask);
                double acc = 0;
                for (index_t r = 0; r < rest; ++r) acc += nrm(s[base | deposit(r, free)]);
                o[j] = acc;
            }
        },
        std::max<index_t>(1, kParallelThreshold / rest));
    return out;
}

std::vector<double> block_sums(const cplx* s, int n, index_t block, int threads) {
    const index_t size = bit(static_cast<unsigned>(n));
    const index_t nb = (size + block - 1) / block;
    std::vector<double> out(nb);
    double* o = out.data();
    parallel_ranges(
        nb, threads,
        [=](index_t b, index_t e) {
            for (index_t i = b; i < e; ++i) {
                double acc = 0;
                const index_t end = std::min(size, (i + 1) * block);
                for (index_t x = i * block; x < end; ++x) acc += nrm(s[x]);
                o[i] = acc;
            }
        },
        std::max<index_t>(1, kParallelThreshold / block));
    return out;
}

}  // namespace

const Table& table() {
    static const Table t{dense1,  diag1,      phase,      pauli_x,       swap,     dense2,
                         dense_k, diag_table, reflection, product_phase, prob_one, collapse,
                         norm2,   marginal,   block_sums, tile};
    return t;
}

}  // namespace tamarin::sim::kernels::TAMARIN_KERNELS_NS
