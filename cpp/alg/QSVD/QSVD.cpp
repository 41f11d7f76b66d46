// tamarin_alg.QSVD.QSVD: variational singular value decomposition of a small matrix.
//
// The matrix, padded to a power-of-two shape and divided by its norm, is amplitude-encoded on
// a row register and a column register.  A layered circuit of RY rotations and CNOT ladders
// acts on each register; scipy's SLSQP chooses the angles so that both registers end in equal
// basis indices.  The diagonal amplitudes then give the singular values, and each register's
// inverse circuit on a basis state gives a singular vector.
//
// Caller values (the matrix, angle vectors, depth, indices) stay Python objects and go
// through numpy and the interpreter; attributes are read from the object at call time, and
// names such as QCircuit or minimize are looked up in the module globals when a method runs.
#include <tamarin_rt/runtime.hpp>

namespace py = pybind11;

namespace {

py::object two_to(py::handle exponent) { return rt::pow(py::int_(2), exponent); }

py::object svd_init(rt::Params<"self, matrix_in=None, depth=8">& f) {
    py::handle self = f["self"];
    py::object np = f.g("np");
    py::object matrix = np.attr("array")(f["matrix_in"]);
    self.attr("matrix") = matrix;
    // Both texts kept verbatim (TypeError here): pinned by tests/test_QSVD.py::test_constructor_refuses.
    if (rt::ne(f.g("len")(matrix.attr("shape")), py::int_(2)))
        throw py::type_error("please input data with 2 dimension !");
    // Membership by equality, as the message's range reads: 8 and numpy's 8 pass, True does not.
    py::list depths;
    for (int d = 2; d <= 10; ++d) depths.append(d);
    if (!rt::contains(depths, f["depth"])) throw py::value_error("please input integer number in 2~10 !");
    // 8.0 equals 8 but cannot size the angle vector: refused here, by name, rather than by
    // numpy's draw of the start angles with a float size.
    if (PyIndex_Check(f["depth"].ptr()) == 0)
        rt::raisef(PyExc_ValueError,
                   "please input integer number in 2~10 ! (depth must be an integer, got %R)",
                   f["depth"].ptr());

    py::object rows = rt::item(matrix.attr("shape"), 0), cols = rt::item(matrix.attr("shape"), 1);
    self.attr("q0") = f.g("int")(np.attr("ceil")(np.attr("log2")(rows)));
    self.attr("q1") = f.g("int")(np.attr("ceil")(np.attr("log2")(cols)));
    py::object widths = rt::tuple_of({rt::tuple_of({0, two_to(self.attr("q0")) - rows}),
                                      rt::tuple_of({0, two_to(self.attr("q1")) - cols})});
    self.attr("q_matrix") = np.attr("pad")(matrix, widths, "constant", py::arg("constant_values") = 0);
    // The squares overflow from entries of about 1e154 on and underflow below about 1e-162, so
    // the plain sum gave an infinite or zero norm for a finite, non-zero matrix; the norm is
    // then taken of the matrix divided by its largest entry, and scaled back (and numpy's
    // overflow warning, which no longer means anything, is not shown).
    py::object normal_value;
    {
        py::object quiet = np.attr("errstate")(py::arg("over") = "ignore");
        quiet.attr("__enter__")();
        try {
            py::object squares = rt::pow(matrix.attr("flatten")(), py::int_(2));
            normal_value = rt::pow(np.attr("sum")(squares), py::float_(0.5));
        } catch (...) {
            quiet.attr("__exit__")(py::none(), py::none(), py::none());
            throw;
        }
        quiet.attr("__exit__")(py::none(), py::none(), py::none());
    }
    const bool zero = rt::eq(normal_value, py::int_(0));
    if ((zero || !rt::truth(np.attr("isfinite")(normal_value))) && rt::gt(matrix.attr("size"), py::int_(0))) {
        py::object largest = np.attr("max")(np.attr("abs")(matrix));
        if (rt::truth(np.attr("isfinite")(largest)) && rt::gt(largest, py::int_(0))) {
            py::object scaled = rt::pow(matrix.attr("flatten")() / largest, py::int_(2));
            normal_value = largest * rt::pow(np.attr("sum")(scaled), py::float_(0.5));
        }
    }
    self.attr("normal_value") = normal_value;
    self.attr("iter_depth") = f["depth"];
    py::object q0 = self.attr("q0"), q1 = self.attr("q1");
    py::object size = (q0 + q1) * self.attr("iter_depth");
    // Start angles in [0, pi/2), from numpy's process-wide generator.
    py::object half_pi = py::float_(0.5) * np.attr("pi");
    self.attr("parameter") = half_pi * np.attr("random").attr("random")(size);
    return rt::none();
}

// Per layer an RY on every qubit, then a CNOT ladder down the list.
py::object svd_cir(rt::Params<"self, qlist, para">& f) {
    py::handle qlist = f["qlist"], para = f["para"];
    py::object RY = f.g("RY"), X = f.g("X");
    const Py_ssize_t n = rt::len(qlist);
    py::object circuit = f.g("QCircuit")();
    for (py::handle layer : f.g("range")(f["self"].attr("iter_depth"))) {
        py::object offset = py::int_(n) * layer;
        for (Py_ssize_t j = 0; j < n; ++j)
            circuit << rt::call({RY, rt::item(qlist, j), rt::item(para, py::int_(j) + offset)});
        for (Py_ssize_t j = 0; j + 1 < n; ++j)
            circuit << rt::call({X(rt::item(qlist, j + 1)).attr("control"), rt::item(qlist, j)});
    }
    return circuit;
}

py::object svd_loss(rt::Params<"self, ls, return_type=True">& f) {
    py::handle self = f["self"], ls = f["ls"];
    py::object np = f.g("np");
    py::object q0 = self.attr("q0"), q1 = self.attr("q1"), depth = self.attr("iter_depth");

    py::object machine = f.g("CPUQVM")();
    py::object prog = f.g("QProg")(q0 + q1);
    py::object qvec0 = rt::slice(prog.attr("qubits")(), {}, q0);
    py::object qvec1 = rt::slice(prog.attr("qubits")(), q0, {});

    py::object circuit = f.g("QCircuit")();
    py::object encoder = f.g("Encode")();
    // Column register first, so that entry [r][c] lands on row index r and column index c.
    py::object flat = self.attr("q_matrix").attr("flatten")();
    encoder.attr("amplitude_encode")(qvec1 + qvec0, flat / self.attr("normal_value"));
    circuit << encoder.attr("get_circuit")();
    py::object row_angles = q0 * depth;
    circuit << rt::call(
        {self.attr("cir"), py::arg("qlist") = qvec0, py::arg("para") = rt::slice(ls, {}, row_angles)});
    circuit << rt::call({self.attr("cir"), py::arg("qlist") = qvec1,
                         py::arg("para") = rt::slice(ls, row_angles, (q0 + q1) * depth)});
    prog << circuit;
    machine.attr("run")(prog, 1000);

    py::object qubits = qvec0 + qvec1;
    py::object prob_list = machine.attr("result")().attr("get_prob_list")(qubits);
    py::object probs =
        np.attr("array")(f.g("parse_quantum_result_list")(prob_list, qubits, py::arg("select_max") = -1));

    py::object state = f.g("StateVector")(q0 + q1);
    state.attr("evolve")(circuit);
    py::object shape = rt::tuple_of({two_to(q1), two_to(q0)});
    py::object state_matrix = np.attr("real")(state.attr("ndarray")()).attr("reshape")(shape);
    // Probability that both registers hold the same basis index.
    py::object same_index = np.attr("diagonal")(probs.attr("reshape")(shape)).attr("sum")();

    if (rt::truth(f["return_type"])) return py::int_(1) - same_index;
    return rt::tuple_of({state_matrix, np.attr("argmax")(np.attr("abs")(state_matrix))});
}

// The trained angle vector (not stored).
py::object svd_qsvd_min(rt::Params<"self">& f) {
    py::handle self = f["self"];
    py::object result = rt::call({f.g("minimize"), self.attr("loss"), py::arg("x0") = self.attr("parameter"),
                                  py::arg("method") = "SLSQP", py::arg("tol") = 1e-10});
    return result.attr("x");
}

// |normal_value * state matrix|, the singular values on its diagonal.
py::object svd_return_diag(rt::Params<"self, par">& f) {
    py::handle self = f["self"];
    py::object abs = f.g("np").attr("abs");
    py::object norm = self.attr("normal_value");
    py::object pair = rt::call({self.attr("loss"), f["par"], py::arg("return_type") = false});
    return abs(norm * rt::item(pair, 0));
}

py::object svd_max_eig(rt::Params<"self, return_mat='0', par=None, max_index=0">& f) {
    py::handle self = f["self"], return_mat = f["return_mat"];
    py::object q0 = self.attr("q0"), q1 = self.attr("q1"), depth = self.attr("iter_depth");
    // The diagonal position k: a flat index k1 * 2**q0 + k0 of the state matrix gives k0.
    py::object ss = rt::mod(f["max_index"], two_to(q0));
    py::object numeral = py::str("{:b}").attr("format")(ss);
    py::object row_numeral = numeral.attr("rjust")(q0, "0");
    py::object col_numeral = numeral.attr("rjust")(q1, "0");

    // Basis state ss on the register, then the register's inverse circuit; the angles are
    // cut from par only once the basis state is prepared.
    auto vector_of = [&](py::handle n, py::handle numeral_n, py::handle start,
                         py::handle stop) -> py::object {
        py::object qubits = f.g("QProg")(n).attr("qubits")();
        py::object circuit = f.g("QCircuit")();
        py::object X = f.g("X");
        const py::str one("1");
        for (py::handle j : f.g("range")(n)) {
            Py_ssize_t position = -(j.cast<Py_ssize_t>() + 1);
            if (rt::eq(rt::item(numeral_n, position), one)) circuit << X(rt::item(qubits, j));
        }
        py::object cir = self.attr("cir");
        // Where the angles are first read (slicing None failed with "'NoneType' object is not
        // subscriptable"): the missing argument is named.
        if (f["par"].is_none())
            throw py::type_error(
                "max_eig needs par, the trained angle vector (from QSVD_min()), for return_mat '0' or '1'");
        circuit << rt::call({cir, qubits, rt::slice(f["par"], start, stop)}).attr("dagger")();
        py::object state = f.g("StateVector")(n);
        state.attr("evolve")(circuit);
        return f.g("np").attr("real")(state.attr("ndarray")());
    };
    if (rt::eq(return_mat, py::str("0"))) return vector_of(q0, row_numeral, py::none(), q0 * depth);
    if (rt::eq(return_mat, py::str("1"))) return vector_of(q1, col_numeral, q0 * depth, (q0 + q1) * depth);
    return rt::none();
}

}  // namespace

TAMARIN_MODULE(QSVD, m,
               "Variational singular value decomposition of a small real matrix: SVD amplitude-encodes\n"
               "the matrix on a row and a column register, trains layered RY/CNOT circuits on them until\n"
               "the state is diagonal, and reads back the singular values and vectors. Re-exported by\n"
               "tamarin_alg.QSVD.") {
    m.imports(
        "import numpy as np\n"
        "import pandas as pd\n"
        "from tamarin3.core import CPUQVM, QCircuit, QProg, RY, X\n"
        "from scipy.optimize import minimize\n"
        "from tamarin3.quantum_info import StateVector\n"
        "from ..plugin import *\n"
        "from tamarin3.core import Encode");
    m.cls("SVD", {},
          "Variational singular value decomposition of a small real matrix.\n\n"
          "The matrix, padded with zeros to 2**q0 x 2**q1 and divided by its Frobenius norm,\n"
          "is amplitude-encoded on a row register (q0 qubits) and a column register (q1\n"
          "qubits); a layered RY/CNOT circuit on each register is trained so that both end\n"
          "in equal basis indices. Then the diagonal of return_diag() holds the singular\n"
          "values and max_eig() gives the singular vectors.\n\n"
          "matrix_in: a two-dimensional array of real numbers, R x C (anything else raises\n"
          "    TypeError 'please input data with 2 dimension !').\n"
          "depth: the number of layers of each register's circuit, an integer from 2 to 10\n"
          "    (else ValueError 'please input integer number in 2~10 !').\n"
          "The start angles (attribute parameter, (q0 + q1) * depth values in [0, pi/2)) are\n"
          "drawn from numpy's global generator: seed it with numpy.random.seed to repeat a\n"
          "training. Attributes: matrix, q0, q1, q_matrix, normal_value, iter_depth.\n\n"
          "Errors:\n"
          "- matrix_in not two-dimensional, or omitted: TypeError \"please input data with 2 dimension !\".\n"
          "- depth not one of 2 to 10 (1, 11, True): ValueError \"please input integer number in 2~10 !\";\n"
          "  equal to one but no integer (8.0): ValueError\n"
          "  \"please input integer number in 2~10 ! (depth must be an integer, got 8.0)\".\n"
          "- max_eig('0' or '1') without par: TypeError\n"
          "  \"max_eig needs par, the trained angle vector (from QSVD_min()), for return_mat '0' or '1'\".\n"
          "- an angle vector shorter than (q0 + q1) * depth: IndexError (numpy's or the list's).",
          {
              {"__init__", svd_init,
               "Check and store the matrix and the depth; draw the start angles (see the class help)."},
              {"cir", svd_cir,
               "The layered circuit on the qubit list qlist, as a new QCircuit: per layer i an RY on\n"
               "qubit j with the angle para[j + n*i] (radians, n = len(qlist)), then CNOTs from each\n"
               "qubit to the next; iter_depth layers."},
              {"loss", svd_loss,
               "The training loss for the angle vector ls: 1 minus the probability that both\n"
               "registers hold the same index (0 when the circuits diagonalise the matrix).\n\n"
               "ls: (q0 + q1) * iter_depth angles, the row register's first.\n"
               "return_type: when false, return instead (state matrix, flat index of its largest\n"
               "    |entry|); the state matrix is 2**q1 x 2**q0, entry [k1][k0] the amplitude of row\n"
               "    index k0 with column index k1."},
              {"QSVD_min", svd_qsvd_min,
               "Train the angles with scipy's SLSQP from the start angles and return them (a numpy\n"
               "array; not stored). A local optimiser: it may stop short of a diagonal state, which\n"
               "loss() of the result shows."},
              {"return_diag", svd_return_diag,
               "|normal_value * state matrix| for the angles par, a 2**q1 x 2**q0 array: its diagonal\n"
               "[k][k] holds the singular value estimates (in the order the training put them, not\n"
               "sorted), the rest shows how far the training is from a diagonal state."},
              {"max_eig", svd_max_eig,
               "The singular vector of diagonal position max_index, as a real numpy array.\n\n"
               "return_mat: '0' for the left vector (2**q0 entries, from the row register), '1' for\n"
               "    the right one (2**q1 entries); any other value returns None.\n"
               "par: the trained angle vector (required for '0' and '1'; None raises TypeError).\n"
               "max_index: the diagonal position k (taken mod 2**q0), or the flat index that\n"
               "    loss(par, False) reports. The sign of a singular vector is arbitrary."},
          });
}
