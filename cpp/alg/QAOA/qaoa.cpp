// tamarin_alg.QAOA.qaoa: the package's QAOA solver for diagonal problem operators.
//
//   p_1(q)                 the projector (I - Z_q)/2: 1 where qubit q is 1
//   QAOA(problem=H).run()  minimises <psi(gamma, beta)| H |psi(gamma, beta)> over the angles of
//                          psi = prod_l [RX(2 beta_l) on every qubit] e^(-i gamma_l H) H^(x)n |0>
//
// H may hold only identity and Z terms, so it is the diagonal d(x) over the basis states. The
// expectation is exact (state-vector simulation on the framework's simulator core, no shots),
// so scipy's gradient-based minimisers work on it; everything the solver chooses by itself,
// the start point included, is deterministic.
#include <tamarin_rt/gil.hpp>
#include <tamarin_rt/runtime.hpp>

#include <pybind11/numpy.h>

#include <algorithm>
#include <cstdint>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <numbers>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "sim/kernels.hpp"
#include "sim/parallel.hpp"
#include "sim/pauli.hpp"
#include "sim/state.hpp"

namespace py = pybind11;
namespace sim = tamarin::sim;
using sim::cplx;
using sim::index_t;

namespace {

// ---------------------------------------------------------------------------------------
// The problem operator
// ---------------------------------------------------------------------------------------

struct Term {
    std::vector<std::uint64_t> qubits;  // the Z factors
    double coefficient;
};

struct DiagonalProblem {
    std::uint64_t num_qubits = 0;  // 1 + the highest qubit of any term, zero coefficients included
    std::vector<Term> terms;
};

[[noreturn]] void refuse_term(const std::string& text) {
    throw py::value_error("QAOA: the problem must be diagonal (identity and Z terms only), got the term '" +
                          text + "'");
}

// Reads the terms of a PauliOperator, each given as its Pauli string ("Z0 Z3", "" for the
// identity).
DiagonalProblem read_problem(const rt::Frame& f, py::handle op) {
    const int is_operator = PyObject_IsInstance(op.ptr(), f.g("PauliOperator").ptr());
    if (is_operator < 0) rt::throw_pending();
    if (is_operator == 0)
        throw py::type_error("QAOA: problem must be a PauliOperator, got " +
                             std::string(py::str(py::type::of(op).attr("__name__"))));
    DiagonalProblem problem;
    for (py::handle pair : py::list(op.attr("terms")())) {
        const std::string text = py::str(rt::item(pair, 0));
        const Py_complex c = PyComplex_AsCComplex(rt::item(pair, 1).ptr());
        if (c.real == -1.0 && PyErr_Occurred()) rt::throw_pending();
        std::pair<sim::PauliString, cplx> parsed;
        try {
            parsed = sim::parse_pauli(text);
        } catch (const std::invalid_argument&) {
            refuse_term(text);
        }
        // A phase comes only from a qubit named with two different letters, never from Z alone.
        if (parsed.second != cplx(1.0)) refuse_term(text);
        Term term{{}, c.real};
        for (const auto& [q, letter] : parsed.first.factors) {
            if (letter != 'Z') refuse_term(text);
            problem.num_qubits = std::max(problem.num_qubits, std::uint64_t{q} + 1);
            term.qubits.push_back(q);
        }
        // Finiteness first: an infinite coefficient scaled by a number reads inf+nanj, which is
        // no complex coefficient the caller wrote.
        if (!std::isfinite(c.real) || !std::isfinite(c.imag))
            throw py::value_error("QAOA: the problem must have finite coefficients, got " +
                                  std::string(py::repr(rt::item(pair, 1))) + " for the term '" + text + "'");
        if (c.imag != 0.0)
            throw py::value_error("QAOA: the problem must have real coefficients, got " +
                                  std::string(py::repr(rt::item(pair, 1))) + " for the term '" + text + "'");
        problem.terms.push_back(std::move(term));
    }
    return problem;
}

// Refuses (MemoryError) a problem whose run would not fit, before anything is allocated. Per
// basis state a run holds its amplitude, phase factor and diagonal entry (40 bytes), its place in
// the sorting order (8) and, in the dict it returns, a key of n characters with its
// probability (about 136 + n bytes).
void check_size(std::uint64_t num_qubits) {
    try {
        sim::check_state_size(num_qubits);
        sim::check_memory((184.0L + static_cast<long double>(num_qubits)) * sim::entries(num_qubits),
                          "QAOA on " + std::to_string(num_qubits) + " qubits");
    } catch (const sim::StateTooLarge& e) {
        rt::raise(PyExc_MemoryError, e.what());
    }
}

// The search's tolerances are absolute (SLSQP's ftol and finite-difference step, the angle grid's
// spacing): a problem whose largest Z coefficient was 1e-6 stopped at its start, one of 1e6 ended
// above where it began, and one of 1e300 overflowed to NaN.  A problem whose largest Z
// coefficient lies outside [2^kLowest, 2^kHighest) is therefore searched with its Z terms scaled
// by a power of two (exactly) into [0.5, 1) and its identity terms set aside; the energy is
// scaled back and the identity added, and the gammas are scaled so that they belong to the
// problem as given.  Other problems keep their scale (shift 0).
constexpr int kLowest = -10, kHighest = 10;

struct Scaled {
    DiagonalProblem problem;  // the problem searched
    int shift = 0;            // problem as given = 2^shift * searched Z terms + identity
    double identity = 0;      // the identity terms set aside (shift != 0 only)
};

Scaled scaled(const DiagonalProblem& given) {
    double largest = 0;
    for (const Term& t : given.terms)
        if (!t.qubits.empty()) largest = std::max(largest, std::abs(t.coefficient));
    Scaled s{given};
    if (largest == 0) return s;
    const int exponent = std::ilogb(largest);
    if (exponent >= kLowest && exponent < kHighest) return s;
    s.shift = exponent + 1;
    s.problem.terms.clear();
    for (const Term& t : given.terms) {
        if (t.qubits.empty())
            s.identity += t.coefficient;
        else
            s.problem.terms.push_back({t.qubits, std::ldexp(t.coefficient, -s.shift)});
    }
    return s;
}

// d(x) = sum over terms of c * (-1)^(number of the term's qubits that are 1 in x): the
// coefficients placed at their Z masks, then one Walsh-Hadamard transform.
std::vector<double> diagonal_of(const DiagonalProblem& problem) {
    const index_t size = index_t{1} << problem.num_qubits;
    std::vector<double> d(size, 0.0);
    for (const Term& t : problem.terms) {
        index_t mask = 0;
        for (std::uint64_t q : t.qubits) mask |= index_t{1} << q;
        d[mask] += t.coefficient;
    }
    for (index_t h = 1; h < size; h <<= 1)
        for (index_t i = 0; i < size; i += 2 * h)
            for (index_t j = i; j < i + h; ++j) {
                const double a = d[j], b = d[j + h];
                d[j] = a + b;
                d[j + h] = a - b;
            }
    return d;
}

// ---------------------------------------------------------------------------------------
// The QAOA state and its energy
// ---------------------------------------------------------------------------------------

class Evaluator {
  public:
    Evaluator(int num_qubits, std::vector<double> diagonal)
        : n_(num_qubits),
          threads_(sim::default_threads()),
          diag_(std::move(diagonal)),
          state_(num_qubits, threads_),
          table_(state_.size()) {}

    int num_qubits() const { return n_; }
    std::mutex& mutex() { return mutex_; }

    // The state for `layers` layers with the angles x = (gamma_1 .. gamma_p, beta_1 .. beta_p).
    void prepare(const double* x, int layers) {
        const index_t size = state_.size();
        cplx* s = state_.data();
        const double amplitude = 1.0 / std::sqrt(static_cast<double>(size));
        sim::parallel_ranges(size, threads_, [&](index_t b, index_t e) {
            for (index_t i = b; i < e; ++i) s[i] = amplitude;  // H on every qubit of |0..0>
        });
        const index_t all = size - 1;
        for (int l = 0; l < layers; ++l) {
            const double gamma = x[l], beta = x[layers + l];
            sim::parallel_ranges(size, threads_, [&](index_t b, index_t e) {
                for (index_t i = b; i < e; ++i) table_[i] = std::polar(1.0, -gamma * diag_[i]);
            });
            sim::kernels::diag_table(s, n_, all, table_.data(), 0, threads_);
            const double c = std::cos(beta), sn = std::sin(beta);
            const cplx rx[4] = {cplx(c, 0), cplx(0, -sn), cplx(0, -sn), cplx(c, 0)};  // RX(2 beta)
            for (int q = 0; q < n_; ++q)
                sim::kernels::dense1(s, n_, static_cast<unsigned>(q), rx, 0, threads_);
        }
    }

    double energy() const {
        const cplx* s = state_.data();
        return sim::parallel_sum<double>(state_.size(), threads_, [&](index_t b, index_t e) {
            double acc = 0;
            for (index_t i = b; i < e; ++i)
                acc += (s[i].real() * s[i].real() + s[i].imag() * s[i].imag()) * diag_[i];
            return acc;
        });
    }

    double probability(index_t i) const { return std::norm(state_.data()[i]); }
    index_t size() const { return state_.size(); }

  private:
    int n_;
    int threads_;
    std::vector<double> diag_;
    sim::StateVector state_;
    std::vector<cplx> table_;
    std::mutex mutex_;
};

double evaluate(Evaluator& ev, const double* x, int layers) {
    rt::ReleasedGil release;
    std::lock_guard<std::mutex> lock(ev.mutex());
    ev.prepare(x, layers);
    return ev.energy();
}

Evaluator& evaluator_of(py::handle capsule) {
    return *static_cast<Evaluator*>(py::reinterpret_borrow<py::capsule>(capsule).get_pointer());
}

using Angles = py::array_t<double, py::array::c_style | py::array::forcecast>;

Angles angles_from(py::handle x, int layers) {
    Angles a = py::reinterpret_borrow<py::object>(x);
    if (a.ndim() != 1 || a.size() != 2 * layers)
        throw py::value_error("QAOA: expected " + std::to_string(2 * layers) +
                              " angles (the gammas of every layer, then the betas)");
    return a;
}

// loss(x): the exact expectation of H at the angles x (of the number of layers captured).
py::object loss(rt::Params<"x">& f) {
    Evaluator& ev = evaluator_of(f.captured(0));
    const int layers = f.captured(1).cast<int>();
    Angles a = angles_from(f["x"], layers);
    return py::float_(evaluate(ev, a.data(), layers));
}

// The start of the one-layer search: the best angles on a fixed grid. gamma spans up to pi
// over the largest Z coefficient (half a turn of the fastest phase), beta the mixer's period.
std::vector<double> start_point(Evaluator& ev, const DiagonalProblem& problem) {
    double largest = 0;
    for (const Term& t : problem.terms)
        if (!t.qubits.empty()) largest = std::max(largest, std::abs(t.coefficient));
    const double gamma_span = std::numbers::pi / (largest > 0 ? largest : 1.0);
    constexpr int kGamma = 16, kBeta = 8;
    std::vector<double> best;
    double best_energy = std::numeric_limits<double>::infinity();
    for (int i = 1; i <= kGamma; ++i) {
        for (int j = 1; j <= kBeta; ++j) {
            const double x[2] = {gamma_span * i / kGamma, std::numbers::pi * j / (kBeta + 1)};
            const double e = evaluate(ev, x, 1);
            rt::check_signals();  // Ctrl-C
            if (best.empty() || e < best_energy) {
                best_energy = e;
                best.assign(x, x + 2);
            }
        }
    }
    return best;
}

// Start of the search with k + 1 layers from the optimum with k: each angle schedule is
// interpolated onto one more layer (its shape kept), so the deeper search starts where the
// shallower one ended instead of from scratch.
std::vector<double> interpolate(const std::vector<double>& x, int k) {
    std::vector<double> y(2 * static_cast<std::size_t>(k + 1));
    for (int part = 0; part < 2; ++part) {
        const double* from = x.data() + part * k;
        double* to = y.data() + part * (k + 1);
        for (int i = 0; i <= k; ++i) {
            const double before = i > 0 ? from[i - 1] : 0.0, at = i < k ? from[i] : 0.0;
            to[i] = (static_cast<double>(i) * before + static_cast<double>(k - i) * at) / k;
        }
    }
    return y;
}

// Key of basis index i: one character per qubit, the highest qubit first.
std::string key_of(index_t i, int n) {
    std::string key(static_cast<std::size_t>(n), '0');
    for (int q = 0; q < n; ++q)
        if (i >> q & 1) key[static_cast<std::size_t>(n - 1 - q)] = '1';
    return key;
}

// ---------------------------------------------------------------------------------------
// Module functions
// ---------------------------------------------------------------------------------------

py::object p_1(rt::Params<"q">& f) {
    PyObject* index = PyNumber_Index(f["q"].ptr());
    if (!index) rt::throw_pending();
    py::int_ q = py::reinterpret_steal<py::int_>(index);
    if (rt::lt(q, py::int_(0))) throw py::value_error("p_1: the qubit must be a non-negative integer");
    py::dict terms;
    terms[""] = py::float_(0.5);
    terms[py::str("Z" + std::string(py::str(q)))] = py::float_(-0.5);
    return f.g("PauliOperator")(terms);
}

py::object qaoa_init(rt::Params<"self, problem">& f) {
    py::handle self = f["self"];
    const DiagonalProblem problem = read_problem(f, f["problem"]);
    self.attr("problem") = f["problem"];
    self.attr("num_qubits") = py::int_(problem.num_qubits);
    return rt::none();
}

void check_word(py::handle value, const char* name) {
    if (!rt::eq(value, py::str("default")))
        throw py::value_error(std::string("QAOA: ") + name + " must be 'default', got " +
                              std::string(py::repr(value)));
}

py::object qaoa_run(rt::Params<"self, layer=None, loss_type='default', optimize_type='default', "
                               "optimizer='SLSQP', optimizer_option=None">& f) {
    py::handle self = f["self"], layer = f["layer"], optimizer = f["optimizer"];
    py::handle optimizer_option = f["optimizer_option"];
    check_word(f["loss_type"], "loss_type");
    check_word(f["optimize_type"], "optimize_type");
    int layers = 1;
    if (!layer.is_none()) {
        rt::check_exact_type(layer, &PyLong_Type, "layer", true);
        if (rt::lt(layer, py::int_(1))) throw py::value_error("QAOA: layer must be at least 1");
        if (rt::gt(layer, py::int_(100000))) throw py::value_error("QAOA: layer is too large");
        layers = layer.cast<int>();
    }

    const Scaled search = scaled(read_problem(f, self.attr("problem")));
    const DiagonalProblem& problem = search.problem;
    check_size(problem.num_qubits);
    auto owned = std::make_unique<Evaluator>(static_cast<int>(problem.num_qubits), diagonal_of(problem));
    Evaluator& ev = *owned;
    py::capsule capsule(owned.release(), [](void* p) { delete static_cast<Evaluator*>(p); });

    py::object spsa_minimize, minimize;
    py::dict spsa_options;
    const bool spsa = rt::eq(optimizer, py::str("SPSA"));
    if (spsa) {
        if (!optimizer_option.is_none())
            spsa_options = py::dict(py::reinterpret_borrow<py::object>(optimizer_option));
        spsa_minimize = py::module_::import("tamarin_alg.QAOA.spsa").attr("spsa_minimize");
    } else {
        minimize = f.g("minimize");
    }
    // One layer from the grid's best point, then each further layer from the interpolated
    // optimum of the one before.
    std::vector<double> x = start_point(ev, problem);
    for (int k = 1; k <= layers; ++k) {
        if (k > 1) x = interpolate(x, k - 1);
        py::array_t<double> x0(static_cast<py::ssize_t>(x.size()));
        std::copy(x.begin(), x.end(), x0.mutable_data());
        py::object loss_k =
            rt::make_closure("loss", "QAOA.run.<locals>.loss", loss, f, rt::tuple_of({capsule, k}));
        py::object found =
            spsa ? spsa_minimize(loss_k, x0, **spsa_options)
                 : minimize(loss_k, x0, py::arg("method") = optimizer, py::arg("options") = optimizer_option)
                       .attr("x");
        Angles a = angles_from(found, k);
        x.assign(a.data(), a.data() + a.size());
    }
    double energy = evaluate(ev, x.data(), layers);
    if (search.shift != 0) {
        energy = std::ldexp(energy, search.shift) + search.identity;
        for (int l = 0; l < layers; ++l) x[l] = std::ldexp(x[l], -search.shift);
        if (!std::isfinite(energy))
            throw py::value_error("QAOA: the energy of the problem is beyond the range of a float");
    }
    py::array_t<double> angles(static_cast<py::ssize_t>(x.size()));
    std::copy(x.begin(), x.end(), angles.mutable_data());

    // Every key with its probability, most probable first, ties in ascending key order.
    std::vector<index_t> order(ev.size());
    for (index_t i = 0; i < ev.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](index_t a, index_t b) { return ev.probability(a) > ev.probability(b); });
    py::dict probabilities;
    for (index_t k = 0; k < order.size(); ++k) {
        const index_t i = order[k];
        probabilities[py::str(key_of(i, ev.num_qubits()))] = py::float_(ev.probability(i));
        // Ctrl-C: a dict of millions of keys takes seconds.
        if ((k & 0xFFFF) == 0xFFFF) rt::check_signals();
    }
    return py::make_tuple(probabilities, angles, py::float_(energy));
}

}  // namespace

TAMARIN_MODULE(qaoa, m,
               "The package's QAOA solver: p_1(q) (the projector onto 1 of qubit q, a PauliOperator to\n"
               "combine into a diagonal problem operator) and QAOA (alternating problem and mixer layers\n"
               "whose angles a scipy optimiser or SPSA tunes on exact expectations). The QUBO module's\n"
               "QUBO_QAOA stands on it; the package tamarin_alg.QAOA does not re-export it: import\n"
               "tamarin_alg.QAOA.qaoa.") {
    m.imports(
        "from scipy.optimize import minimize\n"
        "from tamarin3.hamiltonian import PauliOperator");
    m.def("p_1", p_1,
          rt::doc("The projector (I - Z_q)/2 as a PauliOperator: 1 on the basis states whose qubit q is 1,\n"
                  "0 elsewhere; q is a non-negative integer (else ValueError). Combine with numbers, +\n"
                  "and * into the problem operator of QAOA.\n\n"
                  "Errors:\n"
                  "- q negative: ValueError \"p_1: the qubit must be a non-negative integer\".\n"
                  "- q a float: TypeError \"'float' object cannot be interpreted as an integer\"."));
    m.cls(
        "QAOA", {},
        "QAOA for a diagonal problem operator on 1 + its highest qubit.\n\n"
        "problem: a PauliOperator of identity and Z terms with real coefficients (a\n"
        "    sum of p_1 products, for instance); another term or a complex coefficient\n"
        "    raises ValueError, another type TypeError. Its value on a basis state is\n"
        "    the cost the solver minimises.\n\n"
        "Errors:\n"
        "- problem that is no PauliOperator: TypeError \"QAOA: problem must be a PauliOperator, got int\".\n"
        "- a term other than identity and Z: ValueError\n"
        "  \"QAOA: the problem must be diagonal (identity and Z terms only), got the term 'X0'\".\n"
        "- a complex coefficient: ValueError\n"
        "  \"QAOA: the problem must have real coefficients, got 1j for the term 'Z0'\".\n"
        "- run(layer=...) below 1: ValueError \"QAOA: layer must be at least 1\"; a bool or a\n"
        "  float: TypeError \"Argument 'layer' has incorrect type (expected int, got bool)\".\n"
        "- run(loss_type=...) or optimize_type other than 'default': ValueError\n"
        "  \"QAOA: loss_type must be 'default', got 'x'\".\n"
        "- run(optimizer=...) that scipy.optimize.minimize does not know: ValueError\n"
        "  \"Unknown solver foo\".",
        {
            {"__init__", qaoa_init, "Check and store the problem operator (see the class help)."},
            {"run", qaoa_run,
             "Optimise the QAOA angles; returns (probabilities, angles, energy).\n\n"
             "layer: the number of layers, an int from 1 (None: one layer); a bool or a float\n"
             "    raises TypeError, a value below 1 ValueError.\n"
             "loss_type, optimize_type: only 'default' is accepted (else ValueError).\n"
             "optimizer: a method of scipy.optimize.minimize, or 'SPSA' (spsa_minimize).\n"
             "optimizer_option: a dict of options for that optimiser, or None.\n"
             "probabilities: a dict of every key (highest qubit first, so int(key, 2) is the basis\n"
             "index) to its probability, most probable first; angles: the gammas of every layer,\n"
             "then the betas; energy: the exact expectation of the problem there. No shots: the\n"
             "result is deterministic. Problems of any scale are searched alike (scaled by a power\n"
             "of two); one whose energy lies beyond the range of a float raises ValueError."},
        });
}
