// Small fusion, the first passes of the block plan: single-qubit gates folded into two-qubit
// blocks (and phases on a register moved past them), then runs of diagonals as tables.
#include <algorithm>
#include <bit>
#include <cmath>

#include "passes.hpp"

namespace tamarin::sim::passes {

namespace {

using kernel::Mat2;
namespace kn = kernel;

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

}  // namespace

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

namespace {

constexpr int kMaxTableQubits = 10;  // 16 KiB table: stays in L1

}  // namespace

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

}  // namespace tamarin::sim::passes
