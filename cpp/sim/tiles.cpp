#include "tiles.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <set>

#include "bits.hpp"

namespace tamarin::sim::tiles {

namespace {

namespace kn = kernel;
using kernels::TileStep;

// An operation of a tile program before scheduling, on local qubits.
struct Micro {
    enum Kind { Diag, Rot, Mat, Flip, Exch };
    Kind kind = Diag;
    unsigned q = 0, q2 = 0;
    index_t ctrl = 0;           // controls; for Diag the qubits of its table
    std::array<double, 4> r{};  // Rot: real matrix, row-major
    kn::Mat2 m{};               // Mat
    std::vector<cplx> table;    // Diag: an entry per setting of the qubits of ctrl, ascending
    index_t qubits() const {
        if (kind == Diag) return ctrl;
        return bit(q) | (kind == Exch ? bit(q2) : 0) | ctrl;
    }
    bool diagonal() const { return kind == Diag; }
};

bool is_one(cplx z) { return z == cplx(1.0, 0.0); }

// z * conj(p), exact when p is one.
cplx times_conj(cplx z, cplx p) { return is_one(p) ? z : z * std::conj(p); }

// z / |z|, turned into the right half-plane: z = phase * r with r real (of either sign).
cplx unit_phase(cplx z) {
    cplx p = z / std::abs(z);
    if (p.real() < 0 || (p.real() == 0 && p.imag() < 0)) p = -p;
    return p;
}

// U = diag(p0, p1) R diag(1, q1) with R real: the phases of U's rows and of its second column
// taken out, so that U costs a real 2x2 step (half the arithmetic of a complex one) and two
// diagonals, which merge with the other diagonals of the tile.  False when U has no such form
// to rounding (it is not unitary) or holds nan or inf.
bool split_phases(const kn::Mat2& u, cplx& p0, cplx& p1, cplx& q1, std::array<double, 4>& r) {
    const cplx zero(0.0);
    double scale = 0;
    for (cplx x : u) scale = std::max(scale, std::abs(x));
    if (!std::isfinite(scale) || scale == 0) return false;
    p0 = u[0] != zero ? unit_phase(u[0]) : u[1] != zero ? unit_phase(u[1]) : cplx(1.0);
    p1 = u[2] != zero ? unit_phase(u[2]) : u[3] != zero ? unit_phase(u[3]) : cplx(1.0);
    q1 = u[1] != zero   ? unit_phase(times_conj(u[1], p0))
         : u[3] != zero ? unit_phase(times_conj(u[3], p1))
                        : cplx(1.0);
    const cplx e[4] = {times_conj(u[0], p0), times_conj(times_conj(u[1], p0), q1), times_conj(u[2], p1),
                       times_conj(times_conj(u[3], p1), q1)};
    for (int i = 0; i < 4; ++i) {
        if (!(std::abs(e[i].imag()) <= 1e-14 * scale)) return false;
        r[static_cast<std::size_t>(i)] = e[i].real();
    }
    return true;
}

// A diagonal on the qubits of `mask`: entry f(x) for the local index x of each setting.
template <class F>
Micro diagonal(index_t mask, F f) {
    Micro d;
    d.kind = Micro::Diag;
    d.ctrl = mask;
    d.table.resize(std::size_t{1} << std::popcount(mask));
    for (index_t y = 0; y < d.table.size(); ++y) d.table[y] = f(deposit(y, mask));
    return d;
}

// diag(d0, d1) on q where every bit of ctrl is 1.
Micro diagonal1(unsigned q, index_t ctrl, cplx d0, cplx d1) {
    return diagonal(ctrl | bit(q),
                    [&](index_t x) { return (x & ctrl) != ctrl ? cplx(1.0) : (x & bit(q) ? d1 : d0); });
}

template <class... F>
struct overloaded : F... {
    using F::operator()...;
};
template <class... F>
overloaded(F...) -> overloaded<F...>;

// The operations of kernel k on the tile of `mask`, appended to out.
void append(const Kernel& k, index_t mask, std::vector<Micro>& out) {
    auto q = [&](unsigned x) { return static_cast<unsigned>(std::popcount(mask & (bit(x) - 1))); };
    auto m = [&](index_t x) { return extract(x, mask); };
    std::visit(
        overloaded{
            [&](const kn::Dense1& x) {
                cplx p0, p1, q1;
                Micro rot;
                if (!split_phases(x.m, p0, p1, q1, rot.r)) {
                    Micro mat;
                    mat.kind = Micro::Mat, mat.q = q(x.t), mat.ctrl = m(x.ctrl), mat.m = x.m;
                    out.push_back(std::move(mat));
                    return;
                }
                if (!is_one(q1)) out.push_back(diagonal1(q(x.t), m(x.ctrl), 1.0, q1));
                rot.kind = Micro::Rot, rot.q = q(x.t), rot.ctrl = m(x.ctrl);
                out.push_back(std::move(rot));
                if (!is_one(p0) || !is_one(p1)) out.push_back(diagonal1(q(x.t), m(x.ctrl), p0, p1));
            },
            [&](const kn::Diag1& x) { out.push_back(diagonal1(q(x.t), m(x.ctrl), x.d0, x.d1)); },
            [&](const kn::Phase& x) {
                const index_t all = m(x.mask);
                out.push_back(diagonal(all, [&](index_t y) { return y == all ? x.phase : cplx(1.0); }));
            },
            [&](const kn::DiagTable& x) {
                const index_t tm = m(x.mask), tc = m(x.ctrl);
                out.push_back(diagonal(tm | tc, [&](index_t y) {
                    return (y & tc) != tc ? cplx(1.0) : x.table[extract(y, tm)];
                }));
            },
            [&](const kn::X& x) {
                Micro f;
                f.kind = Micro::Flip, f.q = q(x.t), f.ctrl = m(x.ctrl);
                out.push_back(std::move(f));
            },
            [&](const kn::Swap& x) {
                Micro f;
                f.kind = Micro::Exch, f.q = q(x.a), f.q2 = q(x.b), f.ctrl = m(x.ctrl);
                out.push_back(std::move(f));
            },
            [&](const auto&) { throw std::logic_error("tiles: a kernel a tile cannot hold"); },
        },
        k);
}

// Tables over some qubits, entries in ascending order of those qubits (position p of an index
// is the table's p-th qubit).

// The table over one more qubit, at position p: every entry twice.
std::vector<cplx> with_bit(const std::vector<cplx>& t, unsigned p) {
    const std::size_t run = std::size_t{1} << p;
    std::vector<cplx> nt(2 * t.size());
    for (std::size_t hi = 0; hi < t.size(); hi += run) {
        std::copy(t.begin() + static_cast<std::ptrdiff_t>(hi),
                  t.begin() + static_cast<std::ptrdiff_t>(hi + run),
                  nt.begin() + static_cast<std::ptrdiff_t>(2 * hi));
        std::copy(t.begin() + static_cast<std::ptrdiff_t>(hi),
                  t.begin() + static_cast<std::ptrdiff_t>(hi + run),
                  nt.begin() + static_cast<std::ptrdiff_t>(2 * hi + run));
    }
    return nt;
}

// The table without the qubit at position p (the entries where it is 0).
std::vector<cplx> without_bit(const std::vector<cplx>& t, unsigned p) {
    const std::size_t run = std::size_t{1} << p;
    std::vector<cplx> nt(t.size() / 2);
    for (std::size_t hi = 0; hi < nt.size(); hi += run)
        std::copy(t.begin() + static_cast<std::ptrdiff_t>(2 * hi),
                  t.begin() + static_cast<std::ptrdiff_t>(2 * hi + run),
                  nt.begin() + static_cast<std::ptrdiff_t>(hi));
    return nt;
}

// The table over the qubits of `to` (a superset of `from`'s), constant along the new ones.
std::vector<cplx> widened(std::vector<cplx> t, index_t from, index_t to) {
    for (index_t b = to & ~from; b; b &= b - 1) {
        const index_t q = b & (~b + 1);
        from |= q;
        t = with_bit(t, static_cast<unsigned>(std::popcount(from & (q - 1))));
    }
    return t;
}

// A diagonal as a table over the qubits of `mask` (ascending).
struct Factor {
    index_t mask = 0;
    std::vector<cplx> t{cplx(1.0)};

    void widen(index_t more) {
        if ((mask | more) == mask) return;
        t = widened(std::move(t), mask, mask | more);
        mask |= more;
    }
    // Times o (whose qubits this factor is widened to hold): only the entries that o changes.
    void times(const Factor& o) {
        widen(o.mask);
        const index_t at = extract(o.mask, mask), rest = (t.size() - 1) & ~at;
        for (index_t e = 0; e < o.t.size(); ++e) {
            const cplx f = o.t[e];
            if (is_one(f)) continue;
            const index_t pattern = deposit(e, at);
            index_t z = 0;
            do {
                t[pattern | z] *= f;
                z = (z - rest) & rest;  // the next subset of `rest`
            } while (z);
        }
    }
    // The table seen after a flip of qubit `q` where every `ctrl` qubit is 1, or an exchange of
    // qubits q and q2 there (q2 == q: a flip): D'(x) = D(x with the flip or exchange applied).
    void permute(index_t q, index_t q2, index_t ctrl) {
        widen(q | q2 | ctrl);
        const index_t a = extract(q, mask), b = extract(q2, mask), c = extract(ctrl, mask);
        std::vector<cplx> nt(t.size());
        for (index_t y = 0; y < t.size(); ++y) {
            index_t from = y;
            if ((y & c) == c) from = a == b ? y ^ a : (!(y & a) != !(y & b) ? y ^ a ^ b : y);
            nt[y] = t[from];
        }
        t.swap(nt);
    }
    // Drops the qubits the table does not depend on.
    void trim() {
        for (index_t bits = mask; bits;) {
            const index_t b = bits & (~bits + 1);
            bits &= bits - 1;
            const index_t local = index_t{1} << std::popcount(mask & (b - 1));
            bool depends = false;
            for (index_t y = 0; y < t.size() && !depends; ++y) depends = t[y] != t[y ^ local];
            if (depends) continue;
            t = without_bit(t, static_cast<unsigned>(std::countr_zero(local)));
            mask &= ~b;
        }
    }
};

// Widest table of one diagonal step when the pending diagonal splits into factors: 256
// entries (4 KiB) stay in the first-level cache next to the tile.
constexpr int kStepTableQubits = 8;

// The diagonal waiting to be applied, as a product of factors on disjoint qubits.  Diagonals
// merge into it, and flips and exchanges pass it (its tables permuted), so that it is applied
// only when a rotation on one of its qubits needs it; then the factors go out as few steps with
// small tables.
struct Pending {
    std::vector<Factor> fs;
    index_t mask = 0;

    // One factor holding every factor that meets `m`, widened to m: the largest of them takes the
    // others in.
    Factor& gather(index_t m) {
        std::size_t keep = fs.size();
        for (std::size_t i = 0; i < fs.size(); ++i)
            if ((fs[i].mask & m) && (keep == fs.size() || fs[i].t.size() > fs[keep].t.size())) keep = i;
        if (keep == fs.size()) {
            fs.emplace_back();
        } else {
            std::vector<Factor> rest;
            for (std::size_t i = 0; i < fs.size(); ++i) {
                if (i == keep) continue;
                if (fs[i].mask & m)
                    fs[keep].times(fs[i]);
                else
                    rest.push_back(std::move(fs[i]));
            }
            rest.push_back(std::move(fs[keep]));
            fs.swap(rest);
        }
        fs.back().widen(m);
        mask |= m;
        return fs.back();
    }
    void times(const Micro& d) {
        Factor f;
        f.mask = d.ctrl;
        f.t = d.table;
        gather(d.ctrl).times(f);
    }
    void pass(const Micro& p) {
        const index_t a = bit(p.q), b = p.kind == Micro::Flip ? a : bit(p.q2);
        if (mask & (a | b)) gather(a | b | p.ctrl).permute(a, b, p.ctrl);
    }
    // The pending diagonal as steps (tables of at most kStepTableQubits qubits where its factors
    // allow), and nothing pending after.
    std::vector<Micro> take() {
        std::vector<Micro> out;
        for (Factor& f : fs) f.trim();
        std::erase_if(fs, [](const Factor& f) { return std::all_of(f.t.begin(), f.t.end(), is_one); });
        std::sort(fs.begin(), fs.end(), [](const Factor& a, const Factor& b) { return a.mask < b.mask; });
        Factor group;
        bool open = false;
        auto close = [&] {
            if (!open) return;
            Micro d;
            d.kind = Micro::Diag;
            d.ctrl = group.mask;
            d.table = std::move(group.t);
            out.push_back(std::move(d));
            group = Factor{};
            open = false;
        };
        for (Factor& f : fs) {
            if (open && std::popcount(group.mask | f.mask) > kStepTableQubits) close();
            if (open)
                group.times(f);
            else
                group = std::move(f);
            open = true;
        }
        close();
        fs.clear();
        mask = 0;
        return out;
    }
};

// Local qubits a step reads or writes.
index_t step_qubits(const TileStep& st) {
    if (st.kind == TileStep::Diagonal) return st.ctrl;
    return bit(st.q) | st.ctrl |
           (st.kind == TileStep::Exchange || st.kind == TileStep::Switched ? bit(st.q2) : 0);
}

// A CNOT (a flip with one control) after the last rotation of its target joins that rotation:
// where the control is 1 the rotation's rows are exchanged, and the flip costs nothing.  The
// rotation moves to the end first, past the steps after it, which touch neither its qubit nor
// its selecting qubit (they commute with it); the control may have changed in between, since the
// flip comes after those steps anyway.
bool fold_flip(const Micro& o, kn::Tile& out) {
    if (std::popcount(o.ctrl) != 1) return false;
    const unsigned c = static_cast<unsigned>(std::countr_zero(o.ctrl));
    std::size_t i = out.steps.size();
    while (i-- > 0 && !(step_qubits(out.steps[i]) & bit(o.q))) {
    }
    if (i >= out.steps.size()) return false;
    TileStep st = out.steps[i];
    if (st.q != o.q || st.ctrl) return false;
    if (st.kind == TileStep::Switched) {
        if (st.q2 != c) return false;
        for (std::size_t j = i + 1; j < out.steps.size(); ++j)
            if (step_qubits(out.steps[j]) & bit(st.q2)) return false;
        double* r = out.data.data() + st.at + 4;
        std::swap(r[0], r[2]);
        std::swap(r[1], r[3]);
    } else if (st.kind == TileStep::Rotate) {
        const std::uint32_t at = static_cast<std::uint32_t>(out.data.size());
        const double* r = out.data.data() + st.at;
        const double rows[8] = {r[0], r[1], r[2], r[3], r[2], r[3], r[0], r[1]};
        out.data.insert(out.data.end(), rows, rows + 8);
        st.kind = TileStep::Switched;
        st.q2 = static_cast<std::uint8_t>(c);
        st.at = at;
    } else {
        return false;
    }
    out.steps.erase(out.steps.begin() + static_cast<std::ptrdiff_t>(i));
    out.steps.push_back(st);
    return true;
}

void emit(const Micro& o, kn::Tile& out) {
    if (o.kind == Micro::Flip && fold_flip(o, out)) return;
    TileStep st;
    st.q = static_cast<std::uint8_t>(o.q);
    st.q2 = static_cast<std::uint8_t>(o.q2);
    st.ctrl = o.ctrl;
    st.at = static_cast<std::uint32_t>(out.data.size());
    switch (o.kind) {
        case Micro::Rot:
            if (!out.steps.empty()) {  // two rotations of one qubit in a row: their product
                TileStep& last = out.steps.back();
                if (last.kind == TileStep::Rotate && last.q == st.q && last.ctrl == st.ctrl) {
                    double* a = out.data.data() + last.at;
                    const std::array<double, 4> b = o.r;
                    const std::array<double, 4> prev{a[0], a[1], a[2], a[3]};
                    a[0] = b[0] * prev[0] + b[1] * prev[2];
                    a[1] = b[0] * prev[1] + b[1] * prev[3];
                    a[2] = b[2] * prev[0] + b[3] * prev[2];
                    a[3] = b[2] * prev[1] + b[3] * prev[3];
                    return;
                }
            }
            st.kind = TileStep::Rotate;
            out.data.insert(out.data.end(), o.r.begin(), o.r.end());
            break;
        case Micro::Mat:
            st.kind = TileStep::Matrix;
            for (cplx z : o.m) out.data.push_back(z.real());
            for (cplx z : o.m) out.data.push_back(z.imag());
            break;
        case Micro::Diag: {
            // The table over a run of consecutive qubits, from qubit 0 (at least two of them) or from
            // qubit 2 or higher: the kernel then reads it with shifts and masks, an entry per lane or
            // an entry per group of lanes.
            st.kind = TileStep::Diagonal;
            index_t span = o.ctrl;  // a table without qubits (one entry) is kept as it is
            if (o.ctrl) {
                const auto top = static_cast<unsigned>(64 - std::countl_zero(o.ctrl));
                unsigned low = static_cast<unsigned>(std::countr_zero(o.ctrl));
                if (low < 2) low = 0;
                const unsigned width = std::max(top, low + 2);
                const index_t run = (width >= 64 ? ~index_t{0} : bit(width) - 1) & ~(bit(low) - 1);
                if (width <= static_cast<unsigned>(std::popcount(out.mask)) &&
                    std::popcount(run) <= kernels::kMaxTileQubits)
                    span = run;
            }
            st.ctrl = span;
            for (cplx z : widened(o.table, o.ctrl, span))
                out.data.push_back(z.real()), out.data.push_back(z.imag());
            break;
        }
        case Micro::Flip:
            st.kind = TileStep::Flip;
            break;
        case Micro::Exch:
            st.kind = TileStep::Exchange;
            break;
    }
    out.steps.push_back(st);
}

}  // namespace

bool holds(const Kernel& k) {
    return std::holds_alternative<kn::Dense1>(k) || std::holds_alternative<kn::Diag1>(k) ||
           std::holds_alternative<kn::Phase>(k) || std::holds_alternative<kn::DiagTable>(k) ||
           std::holds_alternative<kn::X>(k) || std::holds_alternative<kn::Swap>(k);
}

kernel::Tile build(index_t mask, std::span<const Kernel> ks) {
    std::vector<Micro> ops;
    for (const Kernel& k : ks) append(k, mask, ops);
    // Order: an operation follows the earlier ones it shares a qubit with, except that
    // diagonals commute with each other.
    const std::size_t count = ops.size();
    std::vector<std::vector<std::uint32_t>> next(count);
    std::vector<std::uint32_t> waits(count, 0);
    const int k = std::popcount(mask);
    std::vector<std::int64_t> last(static_cast<std::size_t>(k), -1);
    std::vector<std::vector<std::uint32_t>> diagonals(static_cast<std::size_t>(k));
    auto edge = [&](std::size_t from, std::size_t to) {
        next[from].push_back(static_cast<std::uint32_t>(to));
        ++waits[to];
    };
    for (std::size_t j = 0; j < count; ++j) {
        for (index_t b = ops[j].qubits(); b; b &= b - 1) {
            const auto q = static_cast<std::size_t>(std::countr_zero(b));
            if (last[q] >= 0) edge(static_cast<std::size_t>(last[q]), j);
            if (ops[j].diagonal()) {
                diagonals[q].push_back(static_cast<std::uint32_t>(j));
            } else {
                for (std::uint32_t d : diagonals[q]) edge(d, j);
                diagonals[q].clear();
                last[q] = static_cast<std::int64_t>(j);
            }
        }
    }
    // Scheduling: ready diagonals merge into the pending one at once; of the other ready
    // operations the earliest that the pending diagonal does not hold up runs next; when every
    // one is held up, the pending diagonal is applied.
    std::vector<std::uint32_t> ready_diagonals;
    std::set<std::uint32_t> ready;
    auto make_ready = [&](std::uint32_t i) {
        if (ops[i].diagonal())
            ready_diagonals.push_back(i);
        else
            ready.insert(i);
    };
    for (std::uint32_t i = 0; i < count; ++i)
        if (!waits[i]) make_ready(i);
    auto done_with = [&](std::uint32_t i) {
        for (std::uint32_t s : next[i])
            if (--waits[s] == 0) make_ready(s);
    };
    kn::Tile out;
    out.mask = mask;
    Pending pending;
    auto flush = [&] {
        for (const Micro& d : pending.take()) emit(d, out);
    };
    std::size_t done = 0;
    while (done < count) {
        while (!ready_diagonals.empty()) {
            const std::uint32_t i = ready_diagonals.back();
            ready_diagonals.pop_back();
            pending.times(ops[i]);
            ++done;
            done_with(i);
        }
        if (ready.empty()) continue;
        auto pick = ready.end();
        for (auto it = ready.begin(); it != ready.end(); ++it) {
            const Micro& o = ops[*it];
            if ((o.kind == Micro::Rot || o.kind == Micro::Mat) && (pending.mask & bit(o.q))) continue;
            pick = it;
            break;
        }
        if (pick == ready.end()) {
            flush();
            continue;
        }
        const std::uint32_t i = *pick;
        ready.erase(pick);
        if (ops[i].kind == Micro::Flip || ops[i].kind == Micro::Exch) pending.pass(ops[i]);
        emit(ops[i], out);
        ++done;
        done_with(i);
    }
    flush();
    return out;
}

double work(const kernel::Tile& t) {
    double w = 0;
    for (const TileStep& st : t.steps) {
        const double part = std::ldexp(1.0, -std::popcount(st.ctrl));
        switch (st.kind) {
            case TileStep::Rotate:
                w += part;
                break;
            case TileStep::Matrix:
                w += 2 * part;
                break;
            case TileStep::Diagonal:
                w += 1;
                break;
            default:
                w += 0.5 * part;
                break;
        }
    }
    return w;
}

}  // namespace tamarin::sim::tiles
