// tamarin_alg.VQE._vqe: the package's native variational eigensolver.
//
// The ansatz is the hardware-efficient circuit on n qubits, in layers.  One layer is
//
//     RZ(q, p[3q]) RX(q, p[3q + 1]) RZ(q, p[3q + 2])     on every qubit q = 0 .. n-1, then
//     RY(q + 1 mod n, p[3n + q]) controlled by qubit q   for q = 0 .. n-1 (a ring; none for n = 1)
//
// so a layer takes 3 angles on one qubit and 4n on n >= 2 (8 on two qubits: RZ RX RZ on each,
// then RY on 1 controlled by 0 and RY on 0 controlled by 1), and a parameter list of L times
// that many angles is L layers.
//
// _vqe_solver(matrix, para) encodes the N x N real symmetric matrix on n = max(1, ceil(log2 N))
// qubits, simulates the ansatz on tamarin3's state vector and minimises the exact energy
// <psi|A|psi> with scipy's BFGS from the start angles `para` and from three fixed offsets of
// them, keeping the lowest energy.  Padding rows and columns of a matrix whose size is not a
// power of two carry a diagonal value no smaller than its largest eigenvalue (the Gershgorin
// bound), so they cannot lower the minimum.  The search is deterministic; it returns the
// minimum eigenvalue whenever one of its local searches reaches the ground state.
#include <tamarin_rt/runtime.hpp>

#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <string>

namespace py = pybind11;

namespace {

using RealArray = py::array_t<double, py::array::c_style | py::array::forcecast>;
using ComplexArray = py::array_t<std::complex<double>, py::array::c_style | py::array::forcecast>;

// Angles one layer of the ansatz takes on n qubits.
Py_ssize_t angles_per_layer(Py_ssize_t n) { return n == 1 ? 3 : 4 * n; }

std::string qubit_words(Py_ssize_t n) { return std::to_string(n) + (n == 1 ? " qubit" : " qubits"); }

// The ansatz on qubits 0..n-1, angles read from `angles` (indexed by position).
py::object ansatz(const rt::Frame& f, Py_ssize_t n, py::handle angles, Py_ssize_t layers) {
    py::object RZ = f.g("RZ"), RX = f.g("RX"), RY = f.g("RY");
    py::object circuit = f.g("QCircuit")();
    const Py_ssize_t per_layer = angles_per_layer(n);
    for (Py_ssize_t l = 0; l < layers; ++l) {
        // Ctrl-C: a circuit of a million layers takes seconds, and the search builds it often.
        rt::check_signals();
        const Py_ssize_t o = l * per_layer;
        for (Py_ssize_t q = 0; q < n; ++q) {
            py::int_ qubit(q);
            circuit << RZ(qubit, rt::item(angles, o + 3 * q));
            circuit << RX(qubit, rt::item(angles, o + 3 * q + 1));
            circuit << RZ(qubit, rt::item(angles, o + 3 * q + 2));
        }
        if (n < 2) continue;
        for (Py_ssize_t q = 0; q < n; ++q)
            circuit
                << RY(py::int_((q + 1) % n), rt::item(angles, o + 3 * n + q)).attr("control")(py::int_(q));
    }
    return circuit;
}

// The number of layers that `count` angles make on n qubits; ValueError unless a positive whole number.
Py_ssize_t layers_of(const char* who, const std::string& what, Py_ssize_t n, Py_ssize_t count) {
    const Py_ssize_t per_layer = angles_per_layer(n);
    if (count == 0 || count % per_layer != 0)
        throw py::value_error(std::string(who) + ": " + what + " takes " + std::to_string(per_layer) +
                              " angles per layer of the ansatz, so a positive multiple of " +
                              std::to_string(per_layer) + " angles; got " + std::to_string(count));
    return count / per_layer;
}

py::object hardware_efficient_circuit(rt::Params<"qubit_num, para_list">& f) {
    py::int_ qubits = rt::checked(PyNumber_Index(f["qubit_num"].ptr()));
    if (rt::lt(qubits, py::int_(1)))
        throw py::value_error("_HardwareEfficientCircuit: qubit_num must be at least 1, got " +
                              std::string(py::str(qubits)));
    const Py_ssize_t count = rt::len(f["para_list"]);
    // More qubits than angles can never make a whole layer (and would not fit a Py_ssize_t).
    if (rt::gt(qubits, py::int_(count)))
        throw py::value_error("_HardwareEfficientCircuit: " + std::string(py::str(qubits)) +
                              " qubits take at least " + std::string(py::str(qubits)) +
                              " angles per layer; got " + std::to_string(count));
    const Py_ssize_t n = qubits.cast<Py_ssize_t>();
    const Py_ssize_t layers = layers_of("_HardwareEfficientCircuit", qubit_words(n), n, count);
    return ansatz(f, n, f["para_list"], layers);
}

// The matrix as a contiguous square array of doubles, checked real, finite and symmetric.
RealArray symmetric_matrix(const rt::Frame& f, py::handle matrix) {
    py::object np = f.g("np");
    py::object raw = np.attr("asarray")(matrix);
    if (rt::truth(np.attr("iscomplexobj")(raw)))
        throw py::value_error("_vqe_solver: matrix must be real, got complex entries");
    RealArray a = np.attr("asarray")(raw, py::arg("dtype") = np.attr("float64"));
    if (a.ndim() != 2 || a.shape(0) != a.shape(1) || a.shape(0) == 0)
        throw py::value_error("_vqe_solver: matrix must be a non-empty square matrix, got shape " +
                              std::string(py::str(raw.attr("shape"))));
    const py::ssize_t size = a.shape(0);
    const double* v = a.data();
    double largest = 0;
    for (py::ssize_t i = 0; i < size * size; ++i) {
        if (!std::isfinite(v[i])) throw py::value_error("_vqe_solver: matrix holds nan or inf");
        largest = std::max(largest, std::abs(v[i]));
    }
    // Rounding in the caller's arithmetic may leave a symmetric matrix a few ulps apart.
    const double tolerance = 1e-9 * largest;
    for (py::ssize_t i = 0; i < size; ++i)
        for (py::ssize_t j = i + 1; j < size; ++j)
            if (std::abs(v[i * size + j] - v[j * size + i]) > tolerance)
                throw py::value_error("_vqe_solver: matrix must be symmetric; entries [" + std::to_string(i) +
                                      ", " + std::to_string(j) + "] and [" + std::to_string(j) + ", " +
                                      std::to_string(i) + "] differ");
    return a;
}

// BFGS stops on an absolute gradient tolerance: on their own scale, a matrix of tiny entries
// stopped near its start angles (entries of 1e-12 ended 0.48 of their scale above the minimum)
// and one of huge entries overflowed its line search (1e100: 7e-4 of the scale off; 1e308 gave
// inf).  A matrix whose largest entry lies outside [2^-10, 2^30] is therefore searched scaled by
// a power of two (exactly) into [0.5, 1), and the minimum scaled back; other matrices keep their
// scale (shift 0).
int scale_shift(const RealArray& a) {
    const py::ssize_t count = a.shape(0) * a.shape(0);
    const double* v = a.data();
    double largest = 0;
    for (py::ssize_t i = 0; i < count; ++i) largest = std::max(largest, std::abs(v[i]));
    if (largest == 0) return 0;
    const int exponent = std::ilogb(largest);
    return exponent >= -10 && exponent < 30 ? 0 : exponent + 1;
}

// The symmetrised matrix on 2^n basis states, divided by 2^shift, padding on the diagonal with
// the Gershgorin bound.
RealArray padded_hamiltonian(const RealArray& a, int n, int shift) {
    const py::ssize_t size = a.shape(0), dim = py::ssize_t{1} << n;
    const double* v = a.data();
    auto at = [&](py::ssize_t i, py::ssize_t j) { return std::ldexp(v[i * size + j], -shift); };
    double bound = 0;
    for (py::ssize_t i = 0; i < size; ++i) {
        double row = 0;
        for (py::ssize_t j = 0; j < size; ++j) row += std::abs(at(i, j));
        bound = std::max(bound, row);
    }
    RealArray h({dim, dim});
    double* out = h.mutable_data();
    std::fill(out, out + dim * dim, 0.0);
    for (py::ssize_t i = 0; i < dim; ++i) {
        for (py::ssize_t j = 0; j < dim; ++j) {
            if (i < size && j < size) out[i * dim + j] = 0.5 * (at(i, j) + at(j, i));
        }
        if (i >= size) out[i * dim + i] = bound;
    }
    return h;
}

// <psi|H|psi> for a real symmetric H.
double expectation(const RealArray& h, const ComplexArray& psi) {
    const py::ssize_t dim = h.shape(0);
    const double* m = h.data();
    const std::complex<double>* s = psi.data();
    double energy = 0;
    for (py::ssize_t i = 0; i < dim; ++i) {
        std::complex<double> row = 0;
        for (py::ssize_t j = 0; j < dim; ++j) row += m[i * dim + j] * s[j];
        energy += (std::conj(s[i]) * row).real();
    }
    return energy;
}

// What the objective and its gradient share: the padded matrix, the qubit and layer counts.
struct Problem {
    RealArray h;
    Py_ssize_t n;
    Py_ssize_t layers;
};

Problem problem_of(const rt::Frame& f) {
    return {f.captured(0), f.captured(1).cast<Py_ssize_t>(), f.captured(2).cast<Py_ssize_t>()};
}

double energy_at(const rt::Frame& f, const Problem& p, const RealArray& x) {
    py::object state = f.g("StateVector")(py::int_(p.n));
    state.attr("evolve")(ansatz(f, p.n, x, p.layers));
    ComplexArray psi = state.attr("ndarray")();
    return expectation(p.h, psi);
}

RealArray angles_of(py::handle x) { return RealArray(py::reinterpret_borrow<py::object>(x)); }

// The ansatz's energy at the angles x.
py::object energy(rt::Params<"x">& f) {
    const Problem p = problem_of(f);
    return py::float_(energy_at(f, p, angles_of(f["x"])));
}

// The exact gradient at the angles x, by parameter shifts.  RZ and RX (generator eigenvalues
// +-1/2) take the two-term rule; a controlled RY (eigenvalues 0 and +-1/2) the four-term rule
// with shifts pi/2 and 3pi/2.  Exact gradients keep BFGS free of finite-difference noise.
py::object gradient(rt::Params<"x">& f) {
    const Problem p = problem_of(f);
    RealArray x = angles_of(f["x"]);
    const py::ssize_t count = x.size();
    const Py_ssize_t per_layer = angles_per_layer(p.n);
    RealArray shifted(count);
    py::array_t<double> grad(count);
    double* g = grad.mutable_data();
    auto at = [&](py::ssize_t k, double shift) {
        double* s = shifted.mutable_data();
        std::copy(x.data(), x.data() + count, s);
        s[k] += shift;
        return energy_at(f, p, shifted);
    };
    constexpr double half_pi = std::numbers::pi / 2;
    const double near = (std::numbers::sqrt2 + 1) / (4 * std::numbers::sqrt2);
    const double far = (std::numbers::sqrt2 - 1) / (4 * std::numbers::sqrt2);
    for (py::ssize_t k = 0; k < count; ++k) {
        rt::check_signals();  // Ctrl-C
        const bool controlled = p.n >= 2 && k % per_layer >= 3 * p.n;
        if (!controlled)
            g[k] = 0.5 * (at(k, half_pi) - at(k, -half_pi));
        else
            g[k] =
                near * (at(k, half_pi) - at(k, -half_pi)) - far * (at(k, 3 * half_pi) - at(k, -3 * half_pi));
    }
    return grad;
}

py::object vqe_solver(rt::Params<"matrix, para">& f) {
    py::object np = f.g("np");
    RealArray a = symmetric_matrix(f, f["matrix"]);
    int n = 1;
    while ((py::ssize_t{1} << n) < a.shape(0)) ++n;

    py::object start = np.attr("array")(f["para"], py::arg("dtype") = np.attr("float64"));
    if (rt::ne(start.attr("ndim"), py::int_(1)))
        throw py::value_error("_vqe_solver: para must be a flat list of angles");
    if (!rt::truth(np.attr("all")(np.attr("isfinite")(start))))
        throw py::value_error("_vqe_solver: para holds nan or inf");
    const std::string what = "a " + std::to_string(a.shape(0)) + " x " + std::to_string(a.shape(0)) +
                             " matrix on " + qubit_words(n);
    const Py_ssize_t layers = layers_of("_vqe_solver", what, n, rt::len(start));

    // The energy repeats every 4 pi in each angle, but a search cannot step from a start whose
    // angles are so large that their spacing in floats is coarse (from 1e9 the answer drifted;
    // at 1e17 it was far off): such angles start from their remainder mod 4 pi instead.
    py::object large = rt::compare(np.attr("abs")(start), py::float_(std::ldexp(1.0, 26)), Py_GE);
    start = np.attr("where")(large, np.attr("fmod")(start, py::float_(4 * std::numbers::pi)), start);

    const int shift = scale_shift(a);
    RealArray h = padded_hamiltonian(a, n, shift);
    py::tuple shared = rt::tuple_of({h, n, layers});
    py::object objective = rt::make_closure("energy", "_vqe_solver.<locals>.energy", energy, f, shared);
    py::object jacobian = rt::make_closure("gradient", "_vqe_solver.<locals>.gradient", gradient, f, shared);
    // The gradient is exact, so BFGS can be asked for a tight stationary point.
    py::dict options;
    options["gtol"] = 1e-10;
    auto search_from = [&](py::object x0) {
        py::object result = f.g("minimize")(objective, x0, py::arg("method") = "BFGS",
                                            py::arg("jac") = jacobian, py::arg("options") = options);
        return result.attr("fun").cast<double>();
    };
    double best = search_from(start);
    // A local search stops at once where the energy is stationary (all-zero angles keep |0...0>,
    // whatever the matrix), so it is repeated from a few fixed offsets of the start angles and
    // the lowest energy wins: the answer stays deterministic and no longer depends on landing
    // on such a point.
    const Py_ssize_t count = rt::len(start);
    constexpr double golden = 0.6180339887498949;
    for (int restart = 1; restart <= 3; ++restart) {
        py::list offset;
        for (Py_ssize_t k = 0; k < count; ++k) {
            double u = std::fmod(restart * golden + static_cast<double>(k) * std::numbers::sqrt2, 1.0);
            offset.append(py::float_(std::numbers::pi * (2 * u - 1)));
        }
        best = std::min(best, search_from(start + np.attr("array")(offset)));
    }
    best = std::ldexp(best, shift);
    if (!std::isfinite(best))
        throw py::value_error("_vqe_solver: the minimum eigenvalue of matrix is beyond the range of a float");
    return py::float_(best);
}

}  // namespace

TAMARIN_MODULE(_vqe, m,
               "The package's native variational eigensolver behind tamarin_alg.VQE.vqe: _vqe_solver\n"
               "(the minimum eigenvalue of a real symmetric matrix, by BFGS over the hardware-efficient\n"
               "ansatz on exact state vectors) and _HardwareEfficientCircuit (that ansatz as a\n"
               "QCircuit). Private: use tamarin_alg.VQE, which re-exports the front.") {
    m.imports(
        "import numpy as np\n"
        "from scipy.optimize import minimize\n"
        "from tamarin3.core import QCircuit, RX, RY, RZ\n"
        "from tamarin3.quantum_info import StateVector");
    m.defs({
        {"_HardwareEfficientCircuit", hardware_efficient_circuit,
         "The hardware-efficient ansatz on qubits 0..qubit_num-1 as a QCircuit. One layer: RZ, RX, RZ\n"
         "on every qubit q (angles 3q, 3q+1, 3q+2), then for qubit_num >= 2 an RY on qubit\n"
         "(q+1) % qubit_num controlled by qubit q (angle 3*qubit_num + q) for every q. para_list holds\n"
         "a whole number of layers: 3 angles each on one qubit, 4*qubit_num on more; another count,\n"
         "or qubit_num below 1, raises ValueError."},
        {"_vqe_solver", vqe_solver,
         "The minimum eigenvalue of a real symmetric matrix, found by minimising the energy of the\n"
         "hardware-efficient ansatz (on max(1, ceil(log2 N)) qubits, as many layers as para holds)\n"
         "with BFGS from the start angles para (and three fixed offsets of them); deterministic.\n"
         "A 2 x 2 matrix takes 3 angles per layer, a 4 x 4 one 8. Returns a float. A complex,\n"
         "non-square, non-symmetric or non-finite matrix, or an angle count that is no whole number\n"
         "of layers, raises ValueError."},
    });
}
