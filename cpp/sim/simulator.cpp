#include "simulator.hpp"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "bits.hpp"
#include "kernels.hpp"
#include "memory.hpp"
#include "parallel.hpp"
#include "poll.hpp"

namespace tamarin::sim {

namespace {

inline double nrm(cplx a) { return a.real() * a.real() + a.imag() * a.imag(); }

// Bytes per distinct outcome of a measured run: the sampled indices and the records, in the
// vectors and maps that collect them.
constexpr long double kHistogramEntryBytes = 160;

// The poller of a simulation's kernels: on states under 16 qubits a kernel takes well under a
// microsecond, so the clock is read only every few hundred of them.
Poller kernel_poller(const SimOptions& o, int num_qubits) {
    return Poller(o.poll, num_qubits >= 16 ? 0 : (1u << std::min(10, 16 - num_qubits)) - 1);
}

// Sampling or tabulating a state that holds nan or inf would give confident numbers from
// nothing: refused (the bindings turn domain_error into ValueError).
void check_total(double total) {
    if (!std::isfinite(total)) throw std::domain_error("the state holds nan or inf amplitudes");
    if (!(total > 0)) throw std::domain_error("the state has zero norm");
}

std::vector<qubit_t> measured_cbits(const OpList& ops) {
    std::vector<qubit_t> c;
    for (const Op& op : ops)
        if (op.is_measure()) c.push_back(op.q[1]);
    std::sort(c.begin(), c.end());
    c.erase(std::unique(c.begin(), c.end()), c.end());
    return c;
}

std::size_t position_of(const std::vector<qubit_t>& sorted, qubit_t x) {
    return static_cast<std::size_t>(std::lower_bound(sorted.begin(), sorted.end(), x) - sorted.begin());
}

// Qubit feeding each measured classical bit (the last measurement into it wins).
std::vector<qubit_t> cbit_sources(const OpList& ops, const std::vector<qubit_t>& cbits) {
    std::vector<qubit_t> src(cbits.size(), 0);
    for (const Op& op : ops)
        if (op.is_measure()) src[position_of(cbits, op.q[1])] = op.q[0];
    return src;
}

// |0...0> on num_qubits qubits, in the recycled buffer when it fits.
StateVector fresh_state(int num_qubits, const SimOptions& options) {
    if (options.recycle && !options.recycle->empty() && options.recycle->num_qubits() == num_qubits) {
        StateVector s = std::move(*options.recycle);
        s.reset(options.threads, options.poll);
        return s;
    }
    if (options.recycle) *options.recycle = StateVector();  // free it before allocating
    return StateVector(num_qubits, options.threads, options.poll);
}

}  // namespace

bool measurements_terminal(const OpList& ops) {
    std::unordered_set<qubit_t> measured;
    for (const Op& op : ops) {
        if (op.is_measure()) {
            measured.insert(op.q[0]);
        } else if (!measured.empty()) {
            for (qubit_t q : op.touched())
                if (measured.count(q)) return false;
        }
    }
    return true;
}

namespace {

CompileOptions compile_options(const SimOptions& options, const StateVector& state, bool skip_measurements) {
    CompileOptions o{options.fuse, options.max_block_qubits};
    o.skip_measurements = skip_measurements;
    o.poll = options.poll;
    o.held_bytes =
        static_cast<long double>(sizeof(cplx)) * entries(static_cast<std::uint64_t>(state.num_qubits()));
    return o;
}

// Applies the operations of `ops` (its measurements left out when skip_measurements) to the
// state, a window of kernels as soon as it is prepared; with options.prepare_first, every
// kernel is prepared before the state is touched.
void evolve_ops(StateVector& state, const OpList& ops, const SimOptions& options, bool skip_measurements) {
    const int n = state.num_qubits();
    const CompileOptions co = compile_options(options, state, skip_measurements);
    Poller poll = kernel_poller(options, n);
    auto run = [&](const std::vector<Kernel>& ks) {
        for (const Kernel& k : ks) {
            apply(k, state, options.threads);
            poll();
        }
    };
    if (options.prepare_first)
        run(compile(ops, n, co));
    else
        compile_stream(ops, n, co, run);
}

}  // namespace

void evolve(StateVector& state, const OpList& ops, const SimOptions& options) {
    evolve_ops(state, ops, options, false);
}

namespace {

// Probabilities of fixed blocks of amplitudes, each summed in index order, and their running
// sums: the same bits whatever the thread count, so a seed fixes the counts.
struct BlockSums {
    index_t block = 0;           // amplitudes a block (the last one may hold fewer)
    std::vector<double> sums;    // probability of each block
    std::vector<double> prefix;  // prefix[b]: of the blocks before b; prefix.back(): of all
    double total() const { return prefix.back(); }
};

BlockSums block_sums(const StateVector& state, int threads) {
    BlockSums b;
    b.block = std::min<index_t>(state.size(), 4096);
    b.sums = kernels::block_sums(state.data(), state.num_qubits(), b.block, threads);
    const index_t nb = b.sums.size();
    b.prefix.assign(nb + 1, 0.0);
    for (index_t i = 0; i < nb; ++i) b.prefix[i + 1] = b.prefix[i] + b.sums[i];
    return b;
}

// Small state, many shots: a multinomial draw by conditional binomials, O(2^n).
// An outcome that holds more than half of what is left draws the shots that miss it with
// the probability of the outcomes after it, summed afresh: 1 - p / rest would lose those
// below the rounding of p (an amplitude of 1e-8 next to one of 1 was never drawn, however
// many shots), and so would `rest` after it.  Such outcomes are few (each halves `rest`).
IndexHistogram sample_multinomial(const StateVector& state, const BlockSums& bs, std::uint64_t shots,
                                  Rng& rng, const std::function<void()>* poll) {
    IndexHistogram out;
    const index_t size = state.size(), block = bs.block, nb = bs.sums.size();
    const cplx* s = state.data();
    std::vector<double> after(nb + 1, 0.0);  // probability of the blocks after block b
    for (index_t b = nb; b-- > 1;) after[b - 1] = after[b] + bs.sums[b];
    Poller poller(poll, 4095);
    double rest = bs.total();
    std::uint64_t left = shots;
    index_t last_nonzero = 0;
    for (index_t x = 0; x < size && left > 0; ++x) {
        poller();
        const double p = nrm(s[x]);
        if (p <= 0) continue;
        last_nonzero = x;
        const double q = rest > 0 ? p / rest : 1.0;
        std::uint64_t c;
        if (q <= 0.5) {
            c = binomial(rng, left, q);
            rest -= p;
        } else {
            const index_t end = std::min(size, (x / block + 1) * block);
            double tail = 0;
            for (index_t y = x + 1; y < end; ++y) tail += nrm(s[y]);
            tail += after[x / block];
            c = tail > 0 ? left - binomial(rng, left, tail / (p + tail)) : left;
            rest = tail;
        }
        left -= c;
        if (c) out.emplace_back(x, c);
    }
    if (left) {
        if (!out.empty() && out.back().first == last_nonzero)
            out.back().second += left;
        else
            out.emplace_back(last_nonzero, left);
    }
    return out;
}

// Sorted uniforms against the cumulative distribution, block by block.
IndexHistogram sample_sorted_uniforms(const StateVector& state, const BlockSums& bs, std::uint64_t shots,
                                      Rng& rng, int threads, const std::function<void()>* poll) {
    const index_t size = state.size(), block = bs.block, nb = bs.sums.size();
    const cplx* s = state.data();
    const std::vector<double>& prefix = bs.prefix;
    const double total = bs.total();
    Poller poller(poll, 0);
    std::vector<std::pair<index_t, std::uint64_t>> all;
    std::uint64_t left = shots;
    std::vector<double> us;
    std::vector<index_t> picked;
    struct Segment {
        index_t block, lo, hi;
    };
    std::vector<Segment> segs;
    while (left) {
        poller();
        const std::uint64_t batch = std::min<std::uint64_t>(left, std::uint64_t{1} << 20);
        left -= batch;
        us.resize(batch);
        picked.resize(batch);
        for (auto& u : us) {
            u = rng.uniform() * total;
            if (u >= total) u = std::nextafter(total, 0.0);
        }
        std::sort(us.begin(), us.end());
        segs.clear();
        index_t ui = 0;
        for (index_t b = 0; b < nb && ui < batch; ++b) {
            const index_t lo = ui;
            while (ui < batch && (us[ui] < prefix[b + 1] || b + 1 == nb)) ++ui;
            if (ui > lo) segs.push_back({b, lo, ui});
        }
        parallel_ranges(
            segs.size(), threads,
            [&](index_t sb, index_t se) {
                for (index_t si = sb; si < se; ++si) {
                    const Segment& g = segs[si];
                    const index_t begin = g.block * block, end = std::min(size, begin + block);
                    index_t x = begin;
                    double cum = prefix[g.block];
                    for (index_t i = g.lo; i < g.hi; ++i) {
                        const double u = us[i];
                        while (x < end) {
                            const double p = nrm(s[x]);
                            if (cum + p > u && p > 0) break;
                            cum += p;
                            ++x;
                        }
                        if (x == end) {  // rounding at the block's end: take its last non-zero amplitude
                            index_t y = end;
                            while (y > begin && nrm(s[y - 1]) <= 0) --y;
                            picked[i] = y > begin ? y - 1 : begin;
                        } else {
                            picked[i] = x;
                        }
                    }
                }
            },
            4);
        for (index_t i = 0; i < batch;) {
            index_t j = i;
            while (j < batch && picked[j] == picked[i]) ++j;
            all.emplace_back(picked[i], j - i);
            i = j;
        }
    }
    sort_histogram(all, poll);
    return all;
}

}  // namespace

IndexHistogram sample(const StateVector& state, std::uint64_t shots, Rng& rng, int threads,
                      const std::function<void()>* poll) {
    if (shots == 0) return {};
    const BlockSums bs = block_sums(state, threads);
    check_total(bs.total());
    return state.size() <= shots ? sample_multinomial(state, bs, shots, rng, poll)
                                 : sample_sorted_uniforms(state, bs, shots, rng, threads, poll);
}

void sort_histogram(IndexHistogram& v, const std::function<void()>* hook) {
    // Pieces of 2^16 entries are sorted, then merged pairwise into a second buffer and back,
    // polling between the steps (one sort of a hundred million outcomes took seconds, deaf to
    // Ctrl-C): the order of std::sort.
    constexpr std::size_t kPiece = std::size_t{1} << 16;
    Poller poll(hook), poll_entry(hook, 4095);
    const std::size_t n = v.size();
    for (std::size_t i = 0; i < n; i += kPiece) {
        poll();
        std::sort(v.begin() + static_cast<std::ptrdiff_t>(i),
                  v.begin() + static_cast<std::ptrdiff_t>(std::min(n, i + kPiece)));
    }
    if (n > kPiece) {
        IndexHistogram w(n);
        for (std::size_t width = kPiece; width < n; width *= 2) {
            for (std::size_t lo = 0; lo < n; lo += 2 * width) {
                poll();
                const auto at = [](IndexHistogram& h, std::size_t i) {
                    return h.begin() + static_cast<std::ptrdiff_t>(i);
                };
                const std::size_t mid = std::min(n, lo + width), hi = std::min(n, lo + 2 * width);
                std::merge(at(v, lo), at(v, mid), at(v, mid), at(v, hi), at(w, lo));
            }
            v.swap(w);
        }
    }
    std::size_t kept = 0;
    for (std::size_t i = 0; i < n; ++i) {
        poll_entry();
        if (kept && v[kept - 1].first == v[i].first)
            v[kept - 1].second += v[i].second;
        else
            v[kept++] = v[i];
    }
    v.resize(kept);
}

std::vector<double> marginal(const StateVector& state, std::span<const qubit_t> qubits, int threads) {
    const int n = state.num_qubits();
    index_t mask = 0;
    for (qubit_t q : qubits)
        if (q < static_cast<qubit_t>(n)) mask |= bit(q);
    const std::vector<double> m = kernels::marginal(state.data(), n, mask, threads);
    double total = 0;
    for (double x : m) total += x;
    check_total(total);
    const std::size_t k = qubits.size();
    // Fast path: the list is ascending, distinct and inside the state.
    bool plain = std::popcount(mask) == static_cast<int>(k);
    for (std::size_t i = 1; plain && i < k; ++i) plain = qubits[i - 1] < qubits[i];
    if (plain) return m;
    std::vector<int> rank(k, -1);
    for (std::size_t i = 0; i < k; ++i)
        if (qubits[i] < static_cast<qubit_t>(n)) rank[i] = std::popcount(mask & (bit(qubits[i]) - 1));
    std::vector<double> out(index_t{1} << k, 0.0);
    for (index_t jj = 0; jj < m.size(); ++jj) {
        index_t j = 0;
        for (std::size_t i = 0; i < k; ++i)
            if (rank[i] >= 0 && (jj >> rank[i] & 1)) j |= index_t{1} << i;
        out[j] += m[jj];
    }
    return out;
}

RunOutput run_program(const OpList& ops, int num_qubits, std::uint64_t shots, std::uint64_t seed,
                      const SimOptions& options) {
    RunOutput out;
    const int threads = options.threads;
    out.cbits = measured_cbits(ops);
    out.measured = !out.cbits.empty();
    if (out.measured && out.cbits.size() > 64)
        throw std::invalid_argument("at most 64 classical bits can be measured in one program");
    Rng rng(seed);

    if (!out.measured) {
        out.state = fresh_state(num_qubits, options);
        evolve(out.state, ops, options);
        return out;
    }

    // Checked before anything is allocated: the state (two for per-shot trajectories: the one
    // before the first measurement and the shot's own) and the histograms of the outcomes.
    const bool terminal = measurements_terminal(ops);
    const std::uint64_t n = static_cast<std::uint64_t>(num_qubits);
    check_state_size(n);
    check_memory((terminal ? 1 : 2) * sizeof(cplx) * entries(n) +
                     kHistogramEntryBytes * std::min(static_cast<long double>(shots), entries(n)),
                 "a run of " + std::to_string(n) + " qubits with " + std::to_string(shots) + " shots" +
                     (terminal ? "" : " and mid-circuit measurements"));

    const std::vector<qubit_t> src = cbit_sources(ops, out.cbits);
    const std::size_t nc = out.cbits.size();
    if (terminal) {
        out.state = fresh_state(num_qubits, options);
        evolve_ops(out.state, ops, options, true);
        out.qubit_hist = sample(out.state, shots, rng, threads, options.poll);
        // Millions of outcomes take seconds to gather by record: polled as it goes.
        Poller poller(options.poll, 4095);
        out.cbit_hist.reserve(out.qubit_hist.size());
        for (const auto& [x, c] : out.qubit_hist) {
            poller();
            index_t rec = 0;
            for (std::size_t j = 0; j < nc; ++j) rec |= (x >> src[j] & 1) << j;
            out.cbit_hist.emplace_back(rec, c);
        }
        sort_histogram(out.cbit_hist, options.poll);
        return out;
    }

    // A measured qubit is used again: one trajectory per shot, from the state reached just
    // before the first measurement.
    // Twice the state is held (the base and the shot's own) beside the kernels.
    CompileOptions co{options.fuse, options.max_block_qubits};
    co.poll = options.poll;
    co.held_bytes = 2 * static_cast<long double>(sizeof(cplx)) * entries(n);
    const std::vector<Kernel> ks = compile(ops, num_qubits, co);
    std::size_t first = 0;
    while (first < ks.size() && !std::holds_alternative<kernel::Measure>(ks[first])) ++first;
    StateVector base = fresh_state(num_qubits, options);
    Poller poll = kernel_poller(options, num_qubits);
    for (std::size_t i = 0; i < first; ++i) {
        apply(ks[i], base, threads);
        poll();
    }
    StateVector work = base.copy(threads, options.poll);
    std::map<index_t, std::uint64_t> qh, ch;
    for (std::uint64_t shot = 0; shot < shots; ++shot) {
        if (shot) work.copy_from(base, threads, options.poll);
        index_t rec = 0;
        for (std::size_t i = first; i < ks.size(); ++i) {
            poll();
            const auto* mk = std::get_if<kernel::Measure>(&ks[i]);
            if (!mk) {
                apply(ks[i], work, threads);
                continue;
            }
            const kernel::Measure& k = *mk;
            const double p1_raw = kernels::prob_one(work.data(), num_qubits, k.qubit, threads);
            if (!std::isfinite(p1_raw)) check_total(p1_raw);
            const double p1 = std::clamp(p1_raw, 0.0, 1.0);
            int outcome = rng.uniform() < p1 ? 1 : 0;
            if (outcome == 0 && 1.0 - p1 <= 1e-300) outcome = 1;
            if (outcome == 1 && p1 <= 1e-300) outcome = 0;
            kernels::collapse(work.data(), num_qubits, k.qubit, outcome, outcome ? p1 : 1.0 - p1, threads);
            const std::size_t j = position_of(out.cbits, k.cbit);
            rec = (rec & ~(index_t{1} << j)) | (static_cast<index_t>(outcome) << j);
        }
        const IndexHistogram one = sample(work, 1, rng, threads);
        qh[one.front().first] += 1;
        ch[rec] += 1;
    }
    out.state = std::move(work);
    out.qubit_hist.assign(qh.begin(), qh.end());
    out.cbit_hist.assign(ch.begin(), ch.end());
    return out;
}

std::vector<double> exact_cbit_distribution(const OpList& ops, int num_qubits, const SimOptions& options,
                                            std::vector<qubit_t>& cbits) {
    if (!measurements_terminal(ops))
        throw std::invalid_argument(
            "exact outcome probabilities need every measurement at the end of the program "
            "(a measured qubit is used again)");
    cbits = measured_cbits(ops);
    if (cbits.size() > 30) throw std::invalid_argument("too many measured classical bits for a full table");
    const std::vector<qubit_t> src = cbit_sources(ops, cbits);
    StateVector state(num_qubits, options.threads, options.poll);
    evolve_ops(state, ops, options, true);
    return marginal(state, src, options.threads);
}

}  // namespace tamarin::sim
