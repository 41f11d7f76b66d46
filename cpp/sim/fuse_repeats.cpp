// A segment of kernels repeated R times in a row (the controlled powers of phase estimation, an
// operator appended k times) becomes one dense block holding the R-th power of the segment's
// matrix, computed by squaring, when that is cheaper than R passes of the segment.  Controls
// shared by every kernel of the segment stay controls of the block, so the block's width is
// that of the register the segment acts on.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <unordered_map>

#include "passes.hpp"

namespace tamarin::sim::passes {

namespace {

namespace kn = kernel;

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

}  // namespace

void fuse_repeats(const OpList& ops, bool skip_measurements, int n, Poller& poll,
                  const std::function<void(Kernel&)>& out) {
    const LoweredList lowered(ops, skip_measurements, poll);
    RepeatFusion repeats(lowered, n, poll);
    Kernel k;
    while (repeats.next(k)) out(k);
}

}  // namespace tamarin::sim::passes
