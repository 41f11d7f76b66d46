// tamarin3.core: the result of a run (QResult) and its tables: probabilities, counts, the state.
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <algorithm>

#include "convert.hpp"
#include "doc.hpp"
#include "objects.hpp"
#include "sim/rng.hpp"

namespace tamarin::py3 {

using sim::index_t;

namespace {

constexpr long double kListEntryBytes = 32;   // a float and the list's slot
constexpr long double kCountEntryBytes = 64;  // an outcome and its count, gathered and sorted

// Mixed into the run's seed for the draw behind get_counts() of an unmeasured run, so that it
// is not the stream the run itself used.
constexpr std::uint64_t kCountsDrawSalt = 0x5bd1e9955bd1e995ULL;

// Refuses (MemoryError) an answer of `count` entries of `bytes_each` that would not fit.
void check_answer(long double count, long double bytes_each, const std::string& what) {
    sim::check_memory(count * bytes_each, what);
}

// With None, every qubit 0 .. num_qubits - 1 is listed. A sorted copy is used to detect repeats
// while the caller's order is kept, because the list position sets the key bit: with [2, 0], bit 0
// of an index is qubit 2. check_table then caps the count.
std::vector<sim::qubit_t> listed_qubits(const QResult& r, py::handle qubits) {
    std::vector<sim::qubit_t> qs;
    if (qubits.is_none()) {
        for (int i = 0; i < r.num_qubits; ++i) qs.push_back(static_cast<sim::qubit_t>(i));
    } else {
        qs = to_qubits(qubits);
    }
    std::vector<sim::qubit_t> sorted = qs;
    std::sort(sorted.begin(), sorted.end());
    if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end())
        throw py::value_error("a qubit is listed twice");
    check_table(qs.size());
    return qs;
}

// Shot counts of the listed qubits (measured runs), keyed by list index, ascending.  Millions
// of outcomes take seconds: signals are checked as they are gathered and sorted.
sim::IndexHistogram project_counts(const QResult& r, const std::vector<sim::qubit_t>& qs) {
    // Each histogram entry's x holds qubit q's value in bit q. It is remapped so that bit i
    // becomes the value of qs[i]. With qs = [2, 0] and x = 0b101, j = 0b11 = 3. Addresses of 64 or
    // more are skipped, reading 0, since shifting by them would exceed the index width.
    sim::IndexHistogram m;
    m.reserve(r.out.qubit_hist.size());
    for (std::size_t e = 0; e < r.out.qubit_hist.size(); ++e) {
        poll_signals_at(e);
        const auto [x, c] = r.out.qubit_hist[e];
        index_t j = 0;
        for (std::size_t i = 0; i < qs.size(); ++i)
            if (qs[i] < 64 && (x >> qs[i] & 1)) j |= index_t{1} << i;
        m.emplace_back(j, c);
    }
    sim::sort_histogram(m, signal_poll());
    return m;
}

// The exact distribution of the listed qubits (unmeasured runs), from the cache when the same
// qubits were asked for last.
std::shared_ptr<const std::vector<double>> exact_probs(QResult& r, const std::vector<sim::qubit_t>& qs) {
    // The GIL is released before the mutex is taken, so other Python threads keep running during a
    // long marginal. A thread holding the mutex never waits for the GIL inside this block.
    ReleasedGil release;
    std::lock_guard lock(r.cache_mutex);
    // The cache has a single slot keyed on the exact list, order included: asking for [1, 0] after
    // [0, 1] recomputes and replaces it.
    if (!r.cached_probs || r.cached_qubits != qs) {
        r.cached_probs =
            std::make_shared<const std::vector<double>>(sim::marginal(r.out.state, qs, r.threads));
        r.cached_qubits = qs;
    }
    return r.cached_probs;
}

py::dict prob_dict(QResult& r, py::handle qubits) {
    py::dict d;
    // An unmeasured run reads exact probabilities from the state, giving 2**k keys, zeros
    // included.
    if (!r.out.measured) {
        const auto qs = listed_qubits(r, qubits);
        check_answer(sim::entries(qs.size()), sizeof(double) + dict_entry_bytes(qs.size()),
                     "a probability dict" + over(qs.size()));
        const auto p = exact_probs(r, qs);
        for (index_t j = 0; j < p->size(); ++j) {
            d[py::str(key_of(j, qs.size()))] = py::float_((*p)[j]);
            poll_signals_at(j);
        }
        return d;
    }
    const double shots = static_cast<double>(r.shots);
    // With None, a measured run reports the classical bit histogram as it is, keyed over every
    // measured classical bit.
    if (qubits.is_none()) {
        check_answer(r.out.cbit_hist.size(), dict_entry_bytes(r.out.cbits.size()),
                     "a probability dict" + over(r.out.cbits.size()));
        std::size_t entry = 0;
        for (const auto& [rec, c] : r.out.cbit_hist) {
            d[py::str(key_of(rec, r.out.cbits.size()))] = py::float_(static_cast<double>(c) / shots);
            poll_signals_at(entry++);
        }
        return d;
    }
    const auto qs = listed_qubits(r, qubits);
    // A projected dict cannot hold more entries than the observed outcomes or than 2**k, so the
    // smaller of the two sizes the memory check.
    check_answer(std::min<long double>(r.out.qubit_hist.size(), sim::entries(qs.size())),
                 kCountEntryBytes + dict_entry_bytes(qs.size()), "a probability dict" + over(qs.size()));
    std::size_t entry = 0;
    for (const auto& [j, c] : project_counts(r, qs)) {
        d[py::str(key_of(j, qs.size()))] = py::float_(static_cast<double>(c) / shots);
        poll_signals_at(entry++);
    }
    return d;
}

py::list prob_list(QResult& r, py::handle qubits) {
    if (!r.out.measured) {
        const auto qs = listed_qubits(r, qubits);
        check_answer(sim::entries(qs.size()), sizeof(double) + kListEntryBytes,
                     "a probability list" + over(qs.size()));
        const auto p = exact_probs(r, qs);
        py::list l(p->size());
        for (std::size_t j = 0; j < p->size(); ++j) {
            l[j] = py::float_((*p)[j]);
            poll_signals_at(j);
        }
        return l;
    }
    const double shots = static_cast<double>(r.shots);
    std::size_t k;
    std::vector<sim::qubit_t> qs;
    if (qubits.is_none()) {
        k = r.out.cbits.size();
        // The classical bit path skips listed_qubits, so its width is capped here instead.
        check_table(k);
    } else {
        qs = listed_qubits(r, qubits);
        k = qs.size();
    }
    check_answer(sim::entries(k), kListEntryBytes, "a probability list" + over(k));
    sim::IndexHistogram projected;
    if (!qubits.is_none()) projected = project_counts(r, qs);
    // Both histograms are sorted by key: read alongside the list.
    const sim::IndexHistogram& counts = qubits.is_none() ? r.out.cbit_hist : projected;
    // The list always has 2**k slots; unobserved indices get 0.0.
    py::list l(std::size_t{1} << k);
    std::size_t at = 0;
    // A merge walk over the sorted counts. With counts [(1, 3), (3, 1)], 4 shots and k = 2, the
    // result is [0.0, 0.75, 0.0, 0.25].
    for (std::size_t j = 0; j < (std::size_t{1} << k); ++j) {
        const bool seen = at < counts.size() && counts[at].first == j;
        l[j] = py::float_(seen ? static_cast<double>(counts[at++].second) / shots : 0.0);
        poll_signals_at(j);
    }
    return l;
}

py::dict counts_dict(QResult& r) {
    py::dict d;
    // A measured run returns the recorded shot counts as they are, keyed over the measured
    // classical bits.
    if (r.out.measured) {
        check_answer(r.out.cbit_hist.size(), dict_entry_bytes(r.out.cbits.size()),
                     "a counts dict" + over(r.out.cbits.size()));
        std::size_t entry = 0;
        for (const auto& [rec, c] : r.out.cbit_hist) {
            d[py::str(key_of(rec, r.out.cbits.size()))] = py::int_(c);
            poll_signals_at(entry++);
        }
        return d;
    }
    // The draw (kept with the result, and its sorting space) and the dict.
    check_answer(std::min<long double>(r.shots, sim::entries(r.num_qubits)),
                 3 * sizeof(sim::IndexHistogram::value_type) + dict_entry_bytes(r.num_qubits),
                 "a counts dict of " + std::to_string(r.shots) + " shots" + over(r.num_qubits));
    // The draw happens once per result and is cached in sampled_all, under the same GIL release
    // and mutex as exact_probs. Because the seed is fixed as r.seed ^ kCountsDrawSalt, any call
    // returns the same counts.
    std::shared_ptr<const sim::IndexHistogram> sampled;
    {
        ReleasedGil release;
        std::lock_guard lock(r.cache_mutex);
        if (!r.sampled_all) {
            sim::Rng rng(r.seed ^ kCountsDrawSalt);
            r.sampled_all = std::make_shared<const sim::IndexHistogram>(
                sim::sample(r.out.state, r.shots, rng, r.threads, signal_poll()));
        }
        sampled = r.sampled_all;
    }
    std::size_t entry = 0;
    for (const auto& [x, c] : *sampled) {
        // The keys span every simulated qubit, num_qubits characters wide.
        d[py::str(key_of(x, static_cast<std::size_t>(r.num_qubits)))] = py::int_(c);
        poll_signals_at(entry++);
    }
    return d;
}

// Lists the measured classical bits only for a measured run.
std::string result_repr(const QResult& r) {
    std::string s =
        "<QResult: " + std::to_string(r.num_qubits) + " qubits, " + std::to_string(r.shots) + " shots";
    if (r.out.measured) {
        s += ", measured classical bits [";
        for (std::size_t i = 0; i < r.out.cbits.size(); ++i)
            s += (i ? ", " : "") + std::to_string(r.out.cbits[i]);
        s += "]";
    }
    return s + ">";
}

}  // namespace

// Bit i of j lands at position k - 1 - i, so the first listed bit is the last character: key_of(6,
// 3) gives "110", and key_of(1, 3) gives "001". Bits at positions k and above are dropped.
std::string key_of(index_t j, std::size_t k) {
    std::string s(k, '0');
    for (std::size_t i = 0; i < k; ++i)
        if (j >> i & 1) s[k - 1 - i] = '1';
    return s;
}

// The key, the number and the dict's slot, with room for its growth (118 to 122 measured for
// k = 16 to 20).
long double dict_entry_bytes(std::size_t k) { return 136.0L + static_cast<long double>(k); }

// Builds a suffix for messages, singular for one: over(1) gives " over 1 bit".
std::string over(std::size_t k) { return " over " + std::to_string(k) + (k == 1 ? " bit" : " bits"); }

// Refuses tables over more than kMaxTableQubits bits before anything is sized or allocated.
void check_table(std::size_t k) {
    if (k > kMaxTableQubits)
        throw py::value_error("a table over " + std::to_string(k) + " qubits is too large (at most " +
                              std::to_string(kMaxTableQubits) + ")");
}

void register_results(py::module_& m) {
    const std::string max_table = std::to_string(kMaxTableQubits);
    const std::string keys =
        "Keys: one character per listed qubit, the last character for the first listed one (for\n"
        "classical bits: for the lowest), so that int(key, 2) is the basis index.\n";
    const std::string qubits_arg =
        "qubits: int, iterable of int or None, the qubits to read, each at most once (at most " + max_table +
        ");\n"
        "    a qubit the program never uses reads 0. None: every qubit of the program (0 first), or\n"
        "    for a measured program the measured classical bits.\n";
    const std::string qubits_raise =
        "Raises TypeError for an address that is not an integer; ValueError for a negative or\n"
        "repeated one, or for more than " +
        max_table + "; MemoryError when the table would not fit in memory.";
    const std::string text =
        "The outcome of one run (CPUQVM.run, CPUQVM.result): probabilities, counts and the final state.\n"
        "Made by the simulator: QResult() itself raises TypeError. Several threads may read one result.";
    // Held by shared_ptr, so one result can be shared; shared reads of the cached tables go
    // through cache_mutex.
    py::class_<QResult, std::shared_ptr<QResult>> cls(m, "QResult", class_doc("QResult", text).c_str());
    def_method(
        cls, "get_prob_dict", [](QResult& r, py::handle q) { return prob_dict(r, q); },
        "Probabilities keyed by bit strings, a dict from str to float. Program without measurements:\n"
        "the exact probability of every key (2**k entries for k qubits). Measured program: the\n"
        "frequencies over the shots of the keys observed (of the listed qubits' final values).\n\n" +
            qubits_arg + keys + qubits_raise,
        py::arg("qubits") = py::none());
    def_method(
        cls, "get_prob_list", [](QResult& r, py::handle q) { return prob_list(r, q); },
        "Probabilities in basis-index order, a list of 2**k floats for k qubits: position i holds the\n"
        "probability of the key whose int(key, 2) is i (bit j of i is the j-th listed qubit). Exact\n"
        "for a program without measurements; shot frequencies (0.0 where unobserved) otherwise.\n\n" +
            qubits_arg + qubits_raise,
        py::arg("qubits") = py::none());
    def_method(
        cls, "get_counts", [](QResult& r) { return counts_dict(r); },
        "Counts of the observed keys, a dict from str to int summing to the shots; keys no shot\n"
        "produced are absent. Measured program: keys of the measured classical bits (the last\n"
        "character for the lowest; int(key, 2) is the record). Program without measurements: every\n"
        "qubit is sampled with the run's shots (the same counts at every call on this result).\n"
        "Raises MemoryError when the dict would not fit in memory.");
    def_method(
        cls, "get_state_vector",
        [](const QResult& r) {
            // The memory check runs before the numpy array is allocated, so a copy that cannot fit
            // raises before any large allocation.
            check_copy(r.out.state);
            py::array_t<std::complex<double>> a(static_cast<py::ssize_t>(r.out.state.size()));
            // Gigabytes take a second: copied in pieces, checking signals between them.
            const std::size_t n = r.out.state.size();
            // Copies in kCopyPiece chunks, checking signals before every chunk except the first; a
            // state of kCopyPiece amplitudes or fewer is copied without a check.
            for (std::size_t i = 0; i < n; i += kCopyPiece) {
                if (i) check_signals();
                std::copy(r.out.state.data() + i, r.out.state.data() + std::min(n, i + kCopyPiece),
                          a.mutable_data() + i);
            }
            return a;
        },
        "A copy of the final state: a numpy complex128 array of 2**num_qubits amplitudes in\n"
        "basis-index order (qubit q is bit q of the index). With measurements at the end, the state\n"
        "before them; when a measured qubit is used again, the state at the end of the last shot.\n"
        "Raises MemoryError when the copy would not fit in memory beside the state.");
    cls.def_property_readonly(
           "shots", [](const QResult& r) { return r.shots; }, "int: the number of shots the run was given.")
        .def_property_readonly(
            "num_qubits", [](const QResult& r) { return r.num_qubits; },
            "int: the simulated width of the program (QProg.num_qubits()).")
        .def_property_readonly(
            "measured_cbits", [](const QResult& r) { return to_pylist(r.out.cbits); },
            "list of int: the measured classical bits, ascending (empty without measurements).")
        .def("__repr__", &result_repr);
}

}  // namespace tamarin::py3
