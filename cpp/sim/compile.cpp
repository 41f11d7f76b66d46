#include "compile.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <string>
#include <unordered_map>

#include "bits.hpp"
#include "memory.hpp"
#include "poll.hpp"
#include "kernels.hpp"
#include "tiles.hpp"

namespace tamarin::sim {

namespace {

template <class... F>
struct overloaded : F... {
    using F::operator()...;
};
template <class... F>
overloaded(F...) -> overloaded<F...>;

using kernel::Mat2;
namespace kn = kernel;

// The poller of the preparation running on this thread (PollScope), which its passes call
// through poll_point() for every kernel they look at.
thread_local Poller* t_poll = nullptr;

struct PollScope {
    Poller* saved;
    explicit PollScope(Poller* p) : saved(t_poll) { t_poll = p; }
    ~PollScope() { t_poll = saved; }
    PollScope(const PollScope&) = delete;
    PollScope& operator=(const PollScope&) = delete;
};

void poll_point() {
    if (t_poll) (*t_poll)();
}

index_t mask_of(const std::vector<qubit_t>& qs) {
    index_t m = 0;
    for (qubit_t q : qs) m |= bit(q);
    return m;
}

bool is_one(cplx z) { return z == cplx(1.0, 0.0); }

// Every control of an operation (its built-in ones and the extra ones) as a mask.
index_t control_mask(const Op& op) {
    index_t m = mask_of(op.ctrl);
    if (op.kind != GateKind::MEASURE)
        for (int i = 0; i < gate_info(op.kind).num_controls; ++i) m |= bit(op.q[static_cast<std::size_t>(i)]);
    return m;
}

// The kernel of one operation; false when it has none (identities, barriers, a phase of 1).
bool emit_gate(const Op& op, Kernel& out) {
    const index_t ctrl = control_mask(op);
    switch (op.kind) {
        case GateKind::BARRIER:
        case GateKind::I:
            return false;
        case GateKind::MEASURE:
            out = kn::Measure{op.q[0], op.q[1]};
            return true;
        case GateKind::SWAP:
            out = kn::Swap{op.q[0], op.q[1], ctrl};
            return true;
        case GateKind::ENCODE: {
            const Payload& pl = *op.payload;
            kn::Reflect r{mask_of(pl.qubits), ctrl, {}, op.dagger ? std::conj(pl.phase) : pl.phase};
            if (!pl.u.empty()) {
                // Reorder u from list order to ascending qubit order.
                if (std::is_sorted(pl.qubits.begin(), pl.qubits.end())) {
                    r.u = pl.u;
                } else {
                    r.u.resize(pl.u.size());
                    for (index_t j = 0; j < pl.u.size(); ++j) {
                        index_t off = 0;
                        for (std::size_t i = 0; i < pl.qubits.size(); ++i)
                            if (j >> i & 1) off |= bit(pl.qubits[i]);
                        r.u[extract(off, r.mask)] = pl.u[j];
                    }
                }
            }
            out = std::move(r);
            return true;
        }
        default: {
            const auto m = target_matrix(op);
            const unsigned t = op.q[op.nq - 1];
            if (op.kind == GateKind::X || op.kind == GateKind::CNOT || op.kind == GateKind::TOFFOLI) {
                out = kn::X{t, ctrl};
            } else if (gate_info(op.kind).diagonal) {
                if (is_one(m[0])) {
                    if (is_one(m[3])) return false;
                    out = kn::Phase{ctrl | bit(t), m[3]};
                } else {
                    out = kn::Diag1{t, ctrl, m[0], m[3]};
                }
            } else {
                out = kn::Dense1{t, ctrl, m};
            }
            return true;
        }
    }
}

// Control mask of a kernel (bits that must be 1 for it to act besides its own qubits); a phase
// needs every bit of its mask.
index_t acting_bits(const Kernel& k) {
    return std::visit(overloaded{
                          [](const kn::Phase& p) { return p.mask; },
                          [](const kn::ProductPhase&) { return index_t{0}; },
                          [](const kn::Tile&) { return index_t{0}; },
                          [](const kn::Measure&) { return index_t{0}; },
                          [](const auto& x) { return x.ctrl; },
                      },
                      k);
}

}  // namespace

index_t touched(const Kernel& k) {
    return std::visit(overloaded{
                          [](const kn::Dense1& x) { return bit(x.t) | x.ctrl; },
                          [](const kn::Diag1& x) { return bit(x.t) | x.ctrl; },
                          [](const kn::X& x) { return bit(x.t) | x.ctrl; },
                          [](const kn::Phase& x) { return x.mask; },
                          [](const kn::Swap& x) { return bit(x.a) | bit(x.b) | x.ctrl; },
                          [](const kn::Dense2& x) { return bit(x.t0) | bit(x.t1) | x.ctrl; },
                          [](const kn::DenseK& x) { return x.mask | x.ctrl; },
                          [](const kn::DiagTable& x) { return x.mask | x.ctrl; },
                          [](const kn::Reflect& x) { return x.mask | x.ctrl; },
                          [](const kn::ProductPhase& x) { return x.mask; },
                          [](const kn::Tile& x) { return x.mask; },
                          [](const kn::Measure& x) { return bit(x.qubit); },
                      },
                      k);
}

bool is_diagonal(const Kernel& k) {
    return std::holds_alternative<kn::Phase>(k) || std::holds_alternative<kn::Diag1>(k) ||
           std::holds_alternative<kn::DiagTable>(k);
}

namespace {

// Below this width fusing costs more than it saves.
constexpr int kFuseMinQubits = 12;

// Applies a kernel to raw amplitudes (also used on tiny scratch states while fusing).
void apply_raw(const Kernel& k, cplx* s, int n, int threads) {
    std::visit(
        overloaded{
            [&](const kn::Dense1& x) { kernels::dense1(s, n, x.t, x.m.data(), x.ctrl, threads); },
            [&](const kn::Diag1& x) { kernels::diag1(s, n, x.t, x.d0, x.d1, x.ctrl, threads); },
            [&](const kn::Phase& x) { kernels::phase(s, n, x.mask, x.phase, threads); },
            [&](const kn::X& x) { kernels::pauli_x(s, n, x.t, x.ctrl, threads); },
            [&](const kn::Swap& x) { kernels::swap(s, n, x.a, x.b, x.ctrl, threads); },
            [&](const kn::Dense2& x) { kernels::dense2(s, n, x.t0, x.t1, x.m.data(), x.ctrl, threads); },
            [&](const kn::DenseK& x) { kernels::dense_k(s, n, x.mask, x.m.data(), x.ctrl, threads); },
            [&](const kn::DiagTable& x) {
                kernels::diag_table(s, n, x.mask, x.table.data(), x.ctrl, threads);
            },
            [&](const kn::Reflect& x) { kernels::reflection(s, n, x.mask, x.u, x.phase, x.ctrl, threads); },
            [&](const kn::ProductPhase& x) {
                kernels::product_phase(s, n, x.mask, x.u.data(), x.phase, threads);
            },
            [&](const kn::Tile& x) {
                kernels::tile(s, n, {x.mask, x.steps.data(), x.steps.size(), x.data.data()}, threads);
            },
            [&](const kn::Measure&) {
                throw std::logic_error("apply: a measurement is not a unitary kernel");
            },
        },
        k);
}

// The kernel with its qubits renamed to their ranks within `support` (a superset of them).
Kernel localise(const Kernel& k, index_t support) {
    auto q = [&](unsigned x) { return static_cast<unsigned>(std::popcount(support & (bit(x) - 1))); };
    auto m = [&](index_t x) { return extract(x, support); };
    return std::visit(overloaded{
                          [&](kn::Dense1 x) -> Kernel {
                              x.t = q(x.t), x.ctrl = m(x.ctrl);
                              return x;
                          },
                          [&](kn::Diag1 x) -> Kernel {
                              x.t = q(x.t), x.ctrl = m(x.ctrl);
                              return x;
                          },
                          [&](kn::X x) -> Kernel {
                              x.t = q(x.t), x.ctrl = m(x.ctrl);
                              return x;
                          },
                          [&](kn::Phase x) -> Kernel {
                              x.mask = m(x.mask);
                              return x;
                          },
                          [&](kn::Swap x) -> Kernel {
                              x.a = q(x.a), x.b = q(x.b), x.ctrl = m(x.ctrl);
                              return x;
                          },
                          [&](kn::Dense2 x) -> Kernel {
                              x.t0 = q(x.t0), x.t1 = q(x.t1), x.ctrl = m(x.ctrl);
                              return x;
                          },
                          [&](kn::DenseK x) -> Kernel {
                              x.mask = m(x.mask), x.ctrl = m(x.ctrl);
                              return x;
                          },
                          [&](kn::DiagTable x) -> Kernel {
                              x.mask = m(x.mask), x.ctrl = m(x.ctrl);
                              return x;
                          },
                          [&](kn::Reflect x) -> Kernel {
                              x.mask = m(x.mask), x.ctrl = m(x.ctrl);
                              return x;
                          },
                          [&](kn::ProductPhase x) -> Kernel {
                              x.mask = m(x.mask);
                              return x;
                          },
                          [&](kn::Tile x) -> Kernel {
                              x.mask = m(x.mask);
                              return x;
                          },
                          [&](kn::Measure x) -> Kernel {
                              x.qubit = q(x.qubit);
                              return x;
                          },
                      },
                      k);
}

// The matrix (row-major, ascending local qubit order) of kernels [b, e) on the qubits of
// `support`, which holds every qubit they touch apart from controls that are taken as 1 (they
// drop out when localised).  `cols` is scratch space.
template <class It>
std::vector<cplx> block_matrix(It b, It e, index_t support, std::vector<cplx>& cols) {
    const int k = std::popcount(support);
    const std::size_t dim = std::size_t{1} << k;
    cols.assign(dim * dim, cplx(0.0));  // column j: image of basis state j
    for (std::size_t j = 0; j < dim; ++j) cols[j * dim + j] = 1.0;
    for (It it = b; it != e; ++it) {
        const Kernel l = localise(*it, support);
        for (std::size_t j = 0; j < dim; ++j) apply_raw(l, cols.data() + j * dim, k, 1);
    }
    std::vector<cplx> m(dim * dim);
    for (std::size_t i = 0; i < dim; ++i)
        for (std::size_t j = 0; j < dim; ++j) m[i * dim + j] = cols[j * dim + i];
    return m;
}

// The diagonal of diagonal kernels [b, e) on the qubits of `support` (ascending order).
template <class It>
std::vector<cplx> block_diagonal(It b, It e, index_t support) {
    const int k = std::popcount(support);
    std::vector<cplx> d(std::size_t{1} << k, cplx(1.0));
    for (It it = b; it != e; ++it) apply_raw(localise(*it, support), d.data(), k, 1);
    return d;
}

Mat2 mul2(const Mat2& a, const Mat2& b) {  // a * b
    return {a[0] * b[0] + a[1] * b[2], a[0] * b[1] + a[1] * b[3], a[2] * b[0] + a[3] * b[2],
            a[2] * b[1] + a[3] * b[3]};
}

// Uncontrolled single-qubit kernel: its qubit and matrix.
bool single_qubit(const Kernel& k, unsigned& q, Mat2& m) {
    if (const auto* x = std::get_if<kn::Dense1>(&k); x && !x->ctrl) {
        q = x->t, m = x->m;
        return true;
    }
    if (const auto* x = std::get_if<kn::Diag1>(&k); x && !x->ctrl) {
        q = x->t, m = {x->d0, 0.0, 0.0, x->d1};
        return true;
    }
    if (const auto* x = std::get_if<kn::X>(&k); x && !x->ctrl) {
        q = x->t, m = {0.0, 1.0, 1.0, 0.0};
        return true;
    }
    if (const auto* x = std::get_if<kn::Phase>(&k); x && std::popcount(x->mask) == 1) {
        q = static_cast<unsigned>(std::countr_zero(x->mask)), m = {1.0, 0.0, 0.0, x->phase};
        return true;
    }
    return false;
}

// A gate-like kernel on exactly two qubits that a 4x4 block can hold: its qubits (a < b).
bool two_qubit(const Kernel& k, unsigned& a, unsigned& b) {
    if (!(std::holds_alternative<kn::Dense1>(k) || std::holds_alternative<kn::Diag1>(k) ||
          std::holds_alternative<kn::X>(k) || std::holds_alternative<kn::Phase>(k) ||
          std::holds_alternative<kn::Swap>(k) || std::holds_alternative<kn::Dense2>(k)))
        return false;
    const index_t t = touched(k);
    if (std::popcount(t) != 2) return false;
    a = static_cast<unsigned>(std::countr_zero(t));
    b = static_cast<unsigned>(63 - std::countl_zero(t));
    return true;
}

using Mat4 = std::array<cplx, 16>;

Mat4 mul4(const Mat4& x, const Mat4& y) {
    Mat4 r{};
    for (std::size_t i = 0; i < 4; ++i)
        for (std::size_t j = 0; j < 4; ++j) {
            cplx acc = 0;
            for (std::size_t k = 0; k < 4; ++k) acc += x[4 * i + k] * y[4 * k + j];
            r[4 * i + j] = acc;
        }
    return r;
}

// kron(mb, ma): ma on local bit 0, mb on local bit 1.
Mat4 kron2(const Mat2& mb, const Mat2& ma) {
    Mat4 r{};
    for (std::size_t i = 0; i < 4; ++i)
        for (std::size_t j = 0; j < 4; ++j)
            r[4 * i + j] = mb[2 * (i >> 1) + (j >> 1)] * ma[2 * (i & 1) + (j & 1)];
    return r;
}

// The 4x4 matrix of a two-qubit kernel over (a, b), a < b, local bit 0 = a.
Mat4 matrix4(const Kernel& k, unsigned a, unsigned b) {
    std::vector<cplx> cols;
    const std::vector<cplx> m = block_matrix(&k, &k + 1, bit(a) | bit(b), cols);
    Mat4 r{};
    std::copy(m.begin(), m.end(), r.begin());
    return r;
}

Kernel single_kernel(unsigned q, const Mat2& m) {
    if (m[1] == cplx(0.0) && m[2] == cplx(0.0)) {
        if (is_one(m[0])) return kn::Phase{bit(q), m[3]};
        return kn::Diag1{q, 0, m[0], m[3]};
    }
    if (m[0] == cplx(0.0) && m[3] == cplx(0.0) && is_one(m[1]) && is_one(m[2])) return kn::X{q, 0};
    return kn::Dense1{q, 0, m};
}

bool is_identity(const Kernel& k) {
    const auto* p = std::get_if<kn::Phase>(&k);
    return p && is_one(p->phase);
}

// Pending single-qubit gates A (one per qubit) followed by a phase on the all-ones state of a
// register (a multi-controlled Z or phase) equal R followed by A, where
// R = A^-1 P A = I + (phase - 1) |u><u| with the product state u = A^dagger |1...1>.  So the
// phase can be applied first, as R, and the gates kept pending, where they often cancel with
// what follows (a Grover iteration's Hadamard and X layers): when u is a basis state R is a
// phase on one pattern, otherwise one rank-one pass.  Taken when it is free (u a basis state)
// or when it spares flushing many pending gates; returns R then.
constexpr int kMinKeptPending = 8;

bool phase_past_pending(const kn::Phase& k, const std::vector<Mat2>& pend, const std::vector<char>& has,
                        Kernel& out) {
    int pending = 0, spread = 0, flipped = 0;
    kn::ProductPhase r{k.mask, {}, k.phase};
    for (index_t m = k.mask; m; m &= m - 1) {
        const auto q = static_cast<std::size_t>(std::countr_zero(m));
        cplx u0 = 0.0, u1 = 1.0;
        if (has[q]) {
            ++pending;
            // A^dagger |1> is the conjugated second row of A; rounding left by products such as H H
            // is cleared so that such a qubit counts as the basis state it is.
            u0 = std::conj(pend[q][2]);
            u1 = std::conj(pend[q][3]);
            if (std::abs(u0) < 1e-13) {
                u0 = 0.0, u1 /= std::abs(u1);
            } else if (std::abs(u1) < 1e-13) {
                u1 = 0.0, u0 /= std::abs(u0);
                ++flipped;
            } else {
                ++spread;
            }
        }
        r.u.push_back(u0);
        r.u.push_back(u1);
    }
    if (pending > 0 && spread == 0 && flipped == 0) {
        out = k;  // the pending gates are diagonal: they commute with the phase, which stays as it is
        return true;
    }
    if (pending > 0 && (spread == 0 || pending >= kMinKeptPending)) {
        out = std::move(r);
        return true;
    }
    return false;
}

// Pass 1: single-qubit gates accumulate per qubit and are folded into the next two-qubit gate
// on that qubit (a 4x4 block), consecutive blocks on the same pair merge.
std::vector<Kernel> fuse_small(std::vector<Kernel> in, int n) {
    std::vector<Kernel> out;
    out.reserve(in.size());
    std::vector<Mat2> pend(static_cast<std::size_t>(n));
    std::vector<char> has(static_cast<std::size_t>(n), 0);
    auto flush = [&](unsigned q) {
        if (!has[q]) return;
        has[q] = 0;
        Kernel k = single_kernel(q, pend[q]);
        if (!is_identity(k)) out.push_back(std::move(k));
    };
    const Mat2 id{1.0, 0.0, 0.0, 1.0};
    for (Kernel& k : in) {
        poll_point();
        unsigned q, a, b;
        Mat2 m;
        if (single_qubit(k, q, m)) {
            pend[q] = has[q] ? mul2(m, pend[q]) : m;
            has[q] = 1;
            continue;
        }
        if (two_qubit(k, a, b)) {
            auto* prev = out.empty() ? nullptr : std::get_if<kn::Dense2>(&out.back());
            const bool merge_back = prev && prev->ctrl == 0 && prev->t0 == a && prev->t1 == b;
            if (has[a] || has[b] || merge_back) {
                Mat4 mat = mul4(matrix4(k, a, b), kron2(has[b] ? pend[b] : id, has[a] ? pend[a] : id));
                has[a] = has[b] = 0;
                if (merge_back) {  // pending gates came after the previous block: mat * previous
                    prev->m = mul4(mat, prev->m);
                } else {
                    out.push_back(kn::Dense2{a, b, 0, mat});
                }
                continue;
            }
            out.push_back(std::move(k));
            continue;
        }
        if (const auto* p = std::get_if<kn::Phase>(&k); p && std::popcount(p->mask) >= 3) {
            Kernel r;
            if (phase_past_pending(*p, pend, has, r)) {
                out.push_back(std::move(r));
                continue;
            }
        }
        for (index_t t = touched(k); t; t &= t - 1) flush(static_cast<unsigned>(std::countr_zero(t)));
        out.push_back(std::move(k));
    }
    for (int q = 0; q < n; ++q) flush(static_cast<unsigned>(q));
    return out;
}

constexpr int kMaxTableQubits = 10;  // 16 KiB table: stays in L1

// Pass 2: runs of diagonal gates become one table pass over the amplitudes their common
// controls allow.
std::vector<Kernel> fuse_diagonal(std::vector<Kernel> in) {
    std::vector<Kernel> out;
    out.reserve(in.size());
    std::size_t i = 0;
    auto fusable = [](const Kernel& k) {
        return std::holds_alternative<kn::Phase>(k) || std::holds_alternative<kn::Diag1>(k);
    };
    while (i < in.size()) {
        poll_point();
        if (!fusable(in[i])) {
            out.push_back(std::move(in[i++]));
            continue;
        }
        index_t u = touched(in[i]), c = acting_bits(in[i]);
        std::size_t j = i + 1;
        while (j < in.size() && fusable(in[j])) {
            const index_t u2 = u | touched(in[j]), c2 = c & acting_bits(in[j]);
            if (std::popcount(u2 & ~c2) > kMaxTableQubits) break;
            u = u2;
            c = c2;
            ++j;
        }
        if (j - i < 2) {
            out.push_back(std::move(in[i++]));
            continue;
        }
        // Localised to the table's qubits, the common controls drop out: they are 1 wherever the
        // table acts.
        kn::DiagTable t{u & ~c, c,
                        block_diagonal(in.begin() + static_cast<std::ptrdiff_t>(i),
                                       in.begin() + static_cast<std::ptrdiff_t>(j), u & ~c)};
        out.push_back(std::move(t));
        i = j;
    }
    return out;
}

// ---- dense blocks ----------------------------------------------------------------------------
//
// Kernels on few qubits gathered into one pass of a 2^k x 2^k block.  A kernel joins the block
// that an earlier kernel opened when its qubits fit into k and it does not depend on a kernel
// left out of the block in between (it commutes past those, sharing no qubit with them).  The
// cost model counts passes over the state: a one- or two-qubit kernel costs about one pass
// (memory bound), a 2^k block about kBlockCost[k] of them (its arithmetic grows with 2^k); the
// block is built only when it is cheaper than its kernels, and the width whose plan costs least
// overall is taken.

// Cost of a dense block pass on k qubits in plain passes, measured with the AVX2 kernels on one
// thread (bench/README.md); on more threads the arithmetic scales and the memory does not, so
// this is the conservative side.
constexpr double kBlockCost[9] = {1.0, 1.0, 1.2, 1.6, 2.5, 3.2, 5.5, 11.0, 22.0};

// The table's price for a block on k qubits; wider blocks (a user's matrix gate on many qubits)
// double per qubit past the table.
double block_cost(int k) {
    constexpr int last = static_cast<int>(std::size(kBlockCost)) - 1;
    return k <= last ? kBlockCost[k] : std::ldexp(kBlockCost[last], k - last);
}

// A tile program costs a pass over the state (about 2.5 when its tiles are gathered from runs
// far apart) plus its steps, each about a sixth of a pass (a real 2x2 step; tiles::work counts
// the others in those units), measured on one thread with AVX2.
constexpr double kTileStepCost = 0.16;
constexpr double kGatheredPass = 2.5;

// Passes over the state a kernel costs, over the fraction of amplitudes its controls allow.
double pass_cost(const Kernel& k) {
    const double frac = std::ldexp(1.0, -std::popcount(acting_bits(k)));
    return std::visit(overloaded{
                          [&](const kn::DenseK& x) { return block_cost(std::popcount(x.mask)) * frac; },
                          [&](const kn::Reflect&) { return 2.0; },
                          [&](const kn::ProductPhase&) { return 2.0; },
                          [&](const kn::Tile& x) {
                              const bool in_place = std::countr_one(x.mask) == std::popcount(x.mask);
                              return (in_place ? 1.0 : kGatheredPass) + kTileStepCost * tiles::work(x);
                          },
                          [&](const kn::Measure&) { return 0.0; },
                          [&](const kn::Phase&) { return std::max(frac, 0.25); },
                          [&](const auto&) { return frac; },
                      },
                      k);
}

// Kernels a dense block can hold.
bool blockable(const Kernel& k, int max_k) {
    if (std::holds_alternative<kn::Measure>(k) || std::holds_alternative<kn::Reflect>(k) ||
        std::holds_alternative<kn::ProductPhase>(k) || std::holds_alternative<kn::Tile>(k))
        return false;
    return std::popcount(touched(k)) <= max_k;
}

constexpr std::size_t kLookahead = 512;  // kernels scanned for one block

// Groups of kernel indices, in the order they run: from the first kernel not yet placed, the
// kernels after it that `holds` accepts join while their qubits together satisfy `fits` and
// they share no qubit with a kernel left out in between (so they commute past those).
template <class Holds, class Fits>
std::vector<std::vector<std::size_t>> plan_groups(const std::vector<Kernel>& in, Holds holds, Fits fits) {
    std::vector<std::vector<std::size_t>> plan;
    std::vector<char> placed(in.size(), 0);
    std::vector<index_t> masks(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) masks[i] = touched(in[i]);
    for (std::size_t i = 0; i < in.size(); ++i) {
        poll_point();
        if (placed[i]) continue;
        placed[i] = 1;
        std::vector<std::size_t> members{i};
        if (holds(in[i])) {
            index_t support = masks[i], blocked = 0;
            const std::size_t end = std::min(in.size(), i + kLookahead);
            for (std::size_t j = i + 1; j < end && (support & ~blocked); ++j) {
                if (placed[j]) continue;
                const index_t t = masks[j];
                if ((t & blocked) || !holds(in[j]) || !fits(support | t)) {
                    blocked |= t;
                    continue;
                }
                support |= t;
                placed[j] = 1;
                members.push_back(j);
            }
        }
        plan.push_back(std::move(members));
    }
    return plan;
}

// The blocks of width at most max_k.
std::vector<std::vector<std::size_t>> plan_blocks(const std::vector<Kernel>& in, int max_k) {
    return plan_groups(
        in, [=](const Kernel& k) { return blockable(k, max_k); },
        [=](index_t support) { return std::popcount(support) <= max_k; });
}

// Passes of a planned group: its kernels one by one, or one block when that is cheaper (a
// table pass when they are all diagonal).  `block` tells which.
double group_cost(const std::vector<Kernel>& in, const std::vector<std::size_t>& members, bool& block) {
    double parts = 0;
    index_t support = 0;
    bool diagonal = true;
    for (std::size_t i : members) {
        parts += pass_cost(in[i]);
        support |= touched(in[i]);
        diagonal = diagonal && is_diagonal(in[i]);
    }
    // A lone kernel runs as it is, whatever its width (a many-controlled gate touches more qubits
    // than any block has a price for).
    if (members.size() < 2) {
        block = false;
        return parts;
    }
    const auto width = static_cast<std::size_t>(std::popcount(support));
    const double fused = diagonal ? 1.0 : width < std::size(kBlockCost) ? kBlockCost[width] : parts;
    block = fused < parts;
    return block ? fused : parts;
}

// Another plan of the same blocks, built in one pass: open blocks on disjoint qubits; a kernel
// joins (and merges) the open blocks it touches when their qubits together fit in max_k, else
// those blocks are closed and the kernel opens a new one.  Kernels of different open blocks
// share no qubit, so they commute and each block can run as one pass.
std::vector<std::vector<std::size_t>> plan_open_blocks(const std::vector<Kernel>& in, int max_k) {
    std::vector<std::vector<std::size_t>> plan;
    struct Open {
        index_t support;
        std::vector<std::size_t> members;
    };
    std::vector<Open> open;
    auto close_touching = [&](index_t t) {
        for (std::size_t b = 0; b < open.size();) {
            if (open[b].support & t) {
                plan.push_back(std::move(open[b].members));
                open.erase(open.begin() + static_cast<std::ptrdiff_t>(b));
            } else {
                ++b;
            }
        }
    };
    for (std::size_t i = 0; i < in.size(); ++i) {
        poll_point();
        const index_t t = touched(in[i]);
        if (!blockable(in[i], max_k)) {
            close_touching(t);
            plan.push_back({i});
            continue;
        }
        index_t u = t;
        for (const Open& o : open)
            if (o.support & t) u |= o.support;
        if (std::popcount(u) > max_k) {
            close_touching(t);
            open.push_back({t, {i}});
            continue;
        }
        Open merged{u, {}};
        for (std::size_t b = 0; b < open.size();) {
            if (open[b].support & t) {
                merged.members.insert(merged.members.end(), open[b].members.begin(), open[b].members.end());
                open.erase(open.begin() + static_cast<std::ptrdiff_t>(b));
            } else {
                ++b;
            }
        }
        merged.members.push_back(i);
        open.push_back(std::move(merged));
    }
    for (Open& o : open) plan.push_back(std::move(o.members));
    return plan;
}

double plan_cost(const std::vector<Kernel>& ks) {
    double total = 0;
    for (const Kernel& k : ks) total += pass_cost(k);
    return total;
}

double plan_cost(const std::vector<Kernel>& in, const std::vector<std::vector<std::size_t>>& plan) {
    double total = 0;
    bool block;
    for (const auto& members : plan) total += group_cost(in, members, block);
    return total;
}

// Pass 3: dense blocks of up to max_k qubits, of the width whose plan costs least.
// The plan of dense blocks of up to max_k qubits whose cost is least, and that cost.
std::vector<std::vector<std::size_t>> plan_best_blocks(const std::vector<Kernel>& in, int max_k,
                                                       double& cost) {
    std::vector<std::vector<std::size_t>> best;
    for (int k = 2; k <= max_k; ++k) {
        for (auto planner : {plan_blocks, plan_open_blocks}) {
            auto plan = planner(in, k);
            const double c = plan_cost(in, plan);
            if (best.empty() || c < cost) best = std::move(plan), cost = c;
        }
    }
    return best;
}

// The kernels of a block plan: each group one block where the cost model says so.
std::vector<Kernel> build_blocks(std::vector<Kernel> in, const std::vector<std::vector<std::size_t>>& plan) {
    std::vector<Kernel> out;
    out.reserve(plan.size());
    std::vector<cplx> cols;
    std::vector<Kernel> group;
    for (const auto& members : plan) {
        poll_point();
        bool block;
        group_cost(in, members, block);
        if (!block) {
            for (std::size_t i : members) out.push_back(std::move(in[i]));
            continue;
        }
        group.clear();
        index_t support = 0;
        for (std::size_t i : members) {
            support |= touched(in[i]);
            group.push_back(std::move(in[i]));
        }
        if (std::all_of(group.begin(), group.end(), [](const Kernel& k) { return is_diagonal(k); }))
            out.push_back(kn::DiagTable{support, 0, block_diagonal(group.begin(), group.end(), support)});
        else
            out.push_back(kn::DenseK{support, 0, block_matrix(group.begin(), group.end(), support, cols)});
    }
    return out;
}

// ---- tiles ---------------------------------------------------------------------------------
//
// Kernels on few qubits gathered into one tile program (tiles.hpp): a pass over the state that
// applies each of them in turn to a cache-sized tile, so that their arithmetic is that of the
// gates themselves (not of a 2^k block) and the state is read and written once.

// Qubits of a tile: 2^14 amplitudes (256 KiB) stay in a core's second-level cache while every
// step runs over them; wider tiles mean fewer passes, and tiles on 14 qubits measured best on
// 20 and 24 qubits (bench/README.md).  A state keeps at least 16 tiles, for the threads.
constexpr int kTileQubits = 14;
constexpr int kTileLowQubits = 2;  // every tile holds the lowest qubits: runs of 64 bytes at least

int tile_width(int n) { return std::max(kTileLowQubits + 1, std::min(kTileQubits, n - 4)); }

struct TilePlan {
    std::vector<std::vector<std::size_t>> groups;
    int width = 0;
    index_t low = 0;  // the lowest qubits, in every tile
};

TilePlan plan_tiles(const std::vector<Kernel>& in, int n) {
    TilePlan p;
    p.width = tile_width(n);
    p.low = bit(static_cast<unsigned>(std::min(kTileLowQubits, p.width))) - 1;
    const index_t low = p.low;
    const int width = p.width;
    p.groups =
        plan_groups(in, tiles::holds, [=](index_t support) { return std::popcount(support | low) <= width; });
    return p;
}

// No more than the cost of the plan once built: a group costs at least a pass, or its kernels'
// passes when those are fewer.
double plan_floor(const std::vector<Kernel>& in, const TilePlan& p) {
    double total = 0;
    for (const auto& members : p.groups) {
        double parts = 0;
        for (std::size_t i : members) parts += pass_cost(in[i]);
        total += members.size() > 1 ? std::min(1.0, parts) : parts;
    }
    return total;
}

// The kernels of a tile plan: each group of several kernels a tile program where the cost model
// says so.
std::vector<Kernel> build_tiles(std::vector<Kernel> in, const TilePlan& p) {
    std::vector<Kernel> out;
    out.reserve(p.groups.size());
    std::vector<Kernel> group;
    for (const auto& members : p.groups) {
        poll_point();
        if (members.size() > 1) {
            group.clear();
            index_t mask = p.low;
            double parts = 0;
            for (std::size_t i : members) {
                mask |= touched(in[i]);
                parts += pass_cost(in[i]);
                group.push_back(in[i]);
            }
            for (unsigned q = 0; std::popcount(mask) < p.width; ++q) mask |= bit(q);
            Kernel t = tiles::build(mask, group);
            if (pass_cost(t) < parts) {
                out.push_back(std::move(t));
                continue;
            }
        }
        for (std::size_t i : members) out.push_back(std::move(in[i]));
    }
    return out;
}

// ---- repeated segments ---------------------------------------------------------------------
//
// A segment of kernels repeated R times in a row (the controlled powers of phase estimation, an
// operator appended k times) becomes one dense block holding the R-th power of the segment's
// matrix, computed by squaring, when that is cheaper than R passes of the segment.  Controls
// shared by every kernel of the segment stay controls of the block, so the block's width is
// that of the register the segment acts on.

constexpr int kMaxPowerQubits = 8;           // 256 x 256 blocks: squarings stay in milliseconds
constexpr std::size_t kMaxPeriod = 1 << 14;  // longest segment looked for

std::uint64_t mix(std::uint64_t h, std::uint64_t v) {
    h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    return h;
}

std::uint64_t mix(std::uint64_t h, cplx z) {
    return mix(mix(h, std::bit_cast<std::uint64_t>(z.real())), std::bit_cast<std::uint64_t>(z.imag()));
}

std::uint64_t mix(std::uint64_t h, const std::vector<cplx>& v) {
    h = mix(h, v.size());
    return v.empty() ? h : mix(mix(h, v.front()), v.back());
}

std::uint64_t kernel_hash(const Kernel& k) {
    const std::uint64_t h = mix(mix(k.index(), touched(k)), acting_bits(k));
    return std::visit(
        overloaded{
            [&](const kn::Dense1& x) { return mix(mix(mix(mix(h, x.t), x.m[0]), x.m[1]), x.m[3]); },
            [&](const kn::Diag1& x) { return mix(mix(mix(h, x.t), x.d0), x.d1); },
            [&](const kn::Phase& x) { return mix(h, x.phase); },
            [&](const kn::X& x) { return mix(h, x.t); },
            [&](const kn::Swap& x) { return mix(mix(h, x.a), x.b); },
            [&](const kn::Dense2& x) { return mix(mix(mix(mix(h, x.t0), x.t1), x.m[0]), x.m[15]); },
            [&](const kn::DenseK& x) { return mix(h, x.m); },
            [&](const kn::DiagTable& x) { return mix(h, x.table); },
            [&](const kn::Reflect& x) { return mix(mix(h, x.u), x.phase); },
            [&](const kn::ProductPhase& x) { return mix(mix(h, x.u), x.phase); },
            [&](const kn::Tile& x) { return mix(mix(h, x.steps.size()), x.data.size()); },
            [&](const kn::Measure& x) { return mix(mix(h, x.qubit), x.cbit); },
        },
        k);
}

std::vector<cplx> matmul(const std::vector<cplx>& a, const std::vector<cplx>& b, std::size_t dim) {
    std::vector<cplx> r(dim * dim, cplx(0.0));
    for (std::size_t i = 0; i < dim; ++i) {
        cplx* ri = r.data() + i * dim;
        for (std::size_t l = 0; l < dim; ++l) {
            const cplx x = a[i * dim + l];
            if (x == cplx(0.0)) continue;
            const cplx* bl = b.data() + l * dim;
            for (std::size_t j = 0; j < dim; ++j) ri[j] += x * bl[j];
        }
    }
    return r;
}

// Powers U^(2^j) of the last few segment matrices: the controlled powers of phase estimation
// repeat one matrix 1, 2, 4, ... times, each squaring reused by the next.
class PowerCache {
  public:
    std::vector<cplx> power(std::vector<cplx> base, std::uint64_t r, std::size_t dim, Poller& poll) {
        Entry* e = nullptr;
        for (Entry& x : entries_)
            if (x.squares.front() == base) e = &x;
        if (!e) {
            if (entries_.size() >= 4) entries_.erase(entries_.begin());
            entries_.push_back({{std::move(base)}});
            e = &entries_.back();
        }
        std::vector<cplx> acc;
        for (std::size_t j = 0; r; ++j, r >>= 1) {
            poll();
            if (j == e->squares.size())
                e->squares.push_back(matmul(e->squares.back(), e->squares.back(), dim));
            if (r & 1) acc = acc.empty() ? e->squares[j] : matmul(e->squares[j], acc, dim);
        }
        return acc;
    }

  private:
    struct Entry {
        std::vector<std::vector<cplx>> squares;  // U, U^2, U^4, ...
    };
    std::vector<Entry> entries_;
};

// Kernels of an operation list one by one, each looked at where it is needed: the operations
// that have a kernel, and each kernel's hash and the distance to the next kernel of the same
// hash (when within kMaxPeriod), 14 bytes a kernel in all.  Each kernel is lowered again when
// it is needed: lowering costs less than keeping it (a kernel takes 280 bytes).
class LoweredList {
  public:
    LoweredList(const OpList& ops, bool skip_measurements, Poller& poll) : ops_(ops) {
        pos_.reserve(ops.size());
        hash_.reserve(ops.size());
        Kernel k;
        for (std::size_t i = 0; i < ops.size(); ++i) {
            poll();
            if (skip_measurements && ops[i].is_measure()) continue;
            if (!emit_gate(ops[i], k)) continue;
            pos_.push_back(static_cast<std::uint32_t>(i));
            hash_.push_back(kernel_hash(k));
        }
        // Distances to the next kernel of the same hash, from the end backwards; the map holds the
        // nearest position of each hash within the next kMaxPeriod kernels only.
        const std::size_t count = pos_.size();
        next_.assign(count, 0);
        std::unordered_map<std::uint64_t, std::size_t> nearest;
        for (std::size_t i = count; i-- > 0;) {
            poll();
            if (const std::size_t old = i + kMaxPeriod + 1; old < count) {
                const auto it = nearest.find(hash_[old]);
                if (it != nearest.end() && it->second == old) nearest.erase(it);
            }
            auto [it, fresh] = nearest.try_emplace(hash_[i], i);
            if (!fresh) {
                next_[i] = static_cast<std::uint16_t>(it->second - i);
                it->second = i;
            }
        }
    }
    std::size_t size() const { return pos_.size(); }
    std::uint64_t hash(std::size_t i) const { return hash_[i]; }
    // The next kernel of the same hash within kMaxPeriod after i, or `none`.
    std::size_t next_same(std::size_t i) const { return next_[i] ? i + next_[i] : none; }
    Kernel at(std::size_t i) const {
        Kernel k;
        emit_gate(ops_[pos_[i]], k);
        return k;
    }
    // Kernels i and j are equal (as compared by fusion: == on every field).  Equal operations
    // with finite angles have equal kernels, which spares lowering them.
    bool equal(std::size_t i, std::size_t j) const {
        if (hash_[i] != hash_[j]) return false;
        const Op &a = ops_[pos_[i]], &b = ops_[pos_[j]];
        bool same = a.kind == b.kind && a.kind != GateKind::ENCODE && a.dagger == b.dagger && a.nq == b.nq &&
                    a.q == b.q && a.ctrl == b.ctrl;
        for (std::size_t x = 0; same && x < a.p.size(); ++x)
            same = std::isfinite(a.p[x]) &&
                   std::bit_cast<std::uint64_t>(a.p[x]) == std::bit_cast<std::uint64_t>(b.p[x]);
        return same || at(i) == at(j);
    }
    static constexpr std::size_t none = ~std::size_t{0};

  private:
    const OpList& ops_;
    std::vector<std::uint32_t> pos_;
    std::vector<std::uint64_t> hash_;
    std::vector<std::uint16_t> next_;
};
static_assert(kMaxPeriod < 65536, "distances to the next kernel of a hash are kept in 16 bits");

// The kernels of a list with its repeated segments fused, one at a time, in the order they run.
class RepeatFusion {
  public:
    RepeatFusion(const LoweredList& in, int n, Poller& poll) : in_(in), n_(n), poll_(poll) {}

    bool next(Kernel& out) {
        const std::size_t count = in_.size();
        if (i_ >= count) return false;
        poll_();
        if (count < 4) {
            out = in_.at(i_++);
            return true;
        }
        constexpr std::size_t none = LoweredList::none;
        const double states = std::ldexp(1.0, n_);
        const std::size_t i = i_;
        std::size_t j = in_.next_same(i);
        // A few candidate periods: the kernel may recur inside its own segment.
        for (int tries = 0; tries < 8 && j != none && j - i <= kMaxPeriod; ++tries, j = in_.next_same(j)) {
            const std::size_t len = j - i;
            // A run turned down from an earlier start is turned down from inside it too (the same
            // kernels, rotated): each run is verified once, not once per kernel.
            const auto refused_it = refused_.find(len);
            if (refused_it != refused_.end() && i < refused_it->second) continue;
            std::size_t reps = 1;
            while (i + (reps + 1) * len <= count && equal_at(i, i + reps * len, len)) ++reps;
            if (reps < 2) continue;
            refused_[len] = i + reps * len;
            segment_.clear();
            for (std::size_t x = i; x < j; ++x) segment_.push_back(in_.at(x));
            index_t common = ~index_t{0}, touched_bits = 0;
            bool ok = true;
            for (std::size_t x = 0; x < len && ok; ++x) {
                ok = !std::holds_alternative<kn::Measure>(segment_[x]);
                common &= acting_bits(segment_[x]);
                touched_bits |= touched(segment_[x]);
            }
            const index_t support = touched_bits & ~common;
            const int k = std::popcount(support);
            if (!ok || k == 0 || k > kMaxPowerQubits) continue;
            // In passes over the state: R segments of `len` passes, against one block (a 2^k block
            // costs about 2^(k-2) passes, over the fraction of the state its controls allow) plus
            // building it (len applications to 2^k columns, and the squarings).
            const double dim = std::ldexp(1.0, k);
            const double block = std::max(1.0, dim / 4) * std::ldexp(1.0, -std::popcount(common));
            const double squarings = std::log2(static_cast<double>(reps) + 1);
            const double build =
                (static_cast<double>(len) * dim * dim + squarings * dim * dim * dim) / states;
            if (static_cast<double>(reps * len) < 2 * (block + build)) continue;
            // Localised to the register, the common controls drop out: they are 1 wherever the block
            // acts.
            out = kn::DenseK{support, common,
                             cache_.power(block_matrix(segment_.begin(), segment_.end(), support, cols_),
                                          reps, static_cast<std::size_t>(dim), poll_)};
            segment_.clear();
            i_ = i + reps * len;
            return true;
        }
        out = in_.at(i_++);
        return true;
    }

  private:
    bool equal_at(std::size_t a, std::size_t b, std::size_t len) {
        for (std::size_t x = 0; x < len; ++x) {
            if (!(x & 1023)) poll_();
            if (!in_.equal(a + x, b + x)) return false;
        }
        return true;
    }

    const LoweredList& in_;
    int n_;
    Poller& poll_;
    std::size_t i_ = 0;
    PowerCache cache_;
    std::vector<cplx> cols_;
    std::vector<Kernel> segment_;
    std::unordered_map<std::size_t, std::size_t> refused_;  // period -> end of its run
};

// Below this many kernels a program is fused as one window, and so is each window of a longer
// program: what fusion holds at once is bounded by a window, whatever the program's length.
constexpr std::size_t kWindowKernels = 16384;

// Bytes fusion holds a kernel of its window, across the passes at their widest (measured: about
// 950 bytes per kernel of a layered circuit), and bytes a kernel of the list holds.
constexpr long double kWindowBytesPerKernel = 1024;
constexpr long double kListBytesPerKernel = 14;

// Fusion of one window: the cheaper of tile programs and blocks.
std::vector<Kernel> fuse_window(std::vector<Kernel> out, int num_qubits, const CompileOptions& options) {
    // Two plans, the cheaper one runs: tile programs, or single-qubit gates folded into
    // two-qubit blocks, diagonal tables and dense blocks.  Each plan's programs or matrices are
    // built only when it may be taken.
    if (options.plan == CompileOptions::Plan::Tiles) return build_tiles(out, plan_tiles(out, num_qubits));
    std::vector<Kernel> blocked = fuse_diagonal(fuse_small(out, num_qubits));
    double cost = plan_cost(blocked);
    std::vector<std::vector<std::size_t>> blocks;
    if (options.max_block_qubits > 2)
        blocks = plan_best_blocks(blocked, std::min(options.max_block_qubits, 6), cost);
    if (options.plan == CompileOptions::Plan::Cheapest) {
        const TilePlan tiles = plan_tiles(out, num_qubits);
        if (plan_floor(out, tiles) < cost) {
            std::vector<Kernel> tiled = build_tiles(std::move(out), tiles);
            if (plan_cost(tiled) < cost) return tiled;
        }
    }
    return blocks.empty() ? std::move(blocked) : build_blocks(std::move(blocked), blocks);
}

std::string preparation_text(const OpList& ops, int num_qubits) {
    return "the preparation of a program of " + std::to_string(ops.size()) + " operations on " +
           std::to_string(num_qubits) + " qubits";
}

}  // namespace

long double kernel_bytes(const Kernel& k) {
    const long double heap = std::visit(
        overloaded{
            [](const kn::DenseK& x) { return x.m.capacity() * sizeof(cplx); },
            [](const kn::DiagTable& x) { return x.table.capacity() * sizeof(cplx); },
            [](const kn::Reflect& x) { return x.u.capacity() * sizeof(cplx); },
            [](const kn::ProductPhase& x) { return x.u.capacity() * sizeof(cplx); },
            [](const kn::Tile& x) {
                return x.steps.capacity() * sizeof(kernels::TileStep) + x.data.capacity() * sizeof(double);
            },
            [](const auto&) { return std::size_t{0}; },
        },
        k);
    return static_cast<long double>(sizeof(Kernel)) + heap;
}

void compile_stream(const OpList& ops, int num_qubits, const CompileOptions& options,
                    const KernelSink& sink) {
    Poller poll(options.poll, 255);
    const PollScope scope(&poll);
    const bool fuse = options.fuse && num_qubits >= kFuseMinQubits;
    const long double count = static_cast<long double>(ops.size());
    // Checked before anything is allocated: the list's 14 bytes a kernel and a window's passes.
    check_memory(options.held_bytes + (fuse ? kListBytesPerKernel * count : 0) +
                     kWindowBytesPerKernel * std::min(count, static_cast<long double>(kWindowKernels)),
                 preparation_text(ops, num_qubits));
    if (ops.size() >= (std::size_t{1} << 32))
        throw StateTooLarge(preparation_text(ops, num_qubits) + " holds more than 2^32 operations");
    std::vector<Kernel> window;
    window.reserve(std::min(ops.size(), kWindowKernels));
    Kernel k;
    if (!fuse) {
        for (const Op& op : ops) {
            poll();
            if (options.skip_measurements && op.is_measure()) continue;
            if (!emit_gate(op, k)) continue;
            window.push_back(std::move(k));
            if (window.size() == kWindowKernels) {
                sink(window);
                window.clear();
            }
        }
        if (!window.empty()) sink(window);
        return;
    }
    const LoweredList lowered(ops, options.skip_measurements, poll);
    RepeatFusion repeats(lowered, num_qubits, poll);
    while (repeats.next(k)) {
        window.push_back(std::move(k));
        if (window.size() == kWindowKernels) {
            std::vector<Kernel> fused = fuse_window(std::move(window), num_qubits, options);
            sink(fused);
            window = std::vector<Kernel>();
            window.reserve(kWindowKernels);
        }
    }
    if (!window.empty()) {
        std::vector<Kernel> fused = fuse_window(std::move(window), num_qubits, options);
        sink(fused);
    }
}

std::vector<Kernel> compile(const OpList& ops, int num_qubits, const CompileOptions& options) {
    std::vector<Kernel> all;
    long double kept = 0;  // bytes of the kernels in `all`, beyond the list's own slots
    const long double index = (options.fuse && num_qubits >= kFuseMinQubits ? kListBytesPerKernel : 0) *
                              static_cast<long double>(ops.size());
    compile_stream(ops, num_qubits, options, [&](std::vector<Kernel>& ks) {
        long double more = 0;
        for (const Kernel& x : ks) more += kernel_bytes(x) - static_cast<long double>(sizeof(Kernel));
        const std::size_t slots = all.size() + ks.size() > all.capacity()
                                      ? std::max(all.capacity() * 2, all.size() + ks.size())
                                      : all.capacity();
        // The kept kernels, checked before the list grows: while it moves, the old slots are held too.
        check_memory(
            options.held_bytes + index + kept + more +
                static_cast<long double>(sizeof(Kernel)) * static_cast<long double>(slots + all.capacity()),
            "the kernels of a program of " + std::to_string(ops.size()) + " operations on " +
                std::to_string(num_qubits) + " qubits");
        if (all.empty() && ks.capacity() >= slots) {
            all = std::move(ks);
        } else {
            all.reserve(slots);
            all.insert(all.end(), std::make_move_iterator(ks.begin()), std::make_move_iterator(ks.end()));
        }
        kept += more;
    });
    return all;
}

void apply(const Kernel& k, StateVector& state, int threads) {
    apply_raw(k, state.data(), state.num_qubits(), threads);
}

void apply_all(const std::vector<Kernel>& ks, StateVector& state, int threads) {
    for (const Kernel& k : ks) apply(k, state, threads);
}

}  // namespace tamarin::sim
