// tamarin_alg.QSVM.Fennick: quantum kernel matrices for support-vector classification.
//
// A row z of features is encoded by the feature map U(z), two layers of Hadamard-like U2 and
// U1(2 z_i) on every qubit followed by a ZZ-type phase on the first two qubits.  The kernel
// entry of two rows x and y is |<phi(y)|phi(x)>|^2, estimated as the fraction of 1024 shots of
// U(y)^dagger U(x) applied to all zeros that read all zeros.  `evaluate` has the calling form
// of a callable kernel, so a bound method can be handed to a support-vector classifier.
//
// Caller values (rows, settings) stay Python objects and every operation on them goes through
// the interpreter, so results and errors are Python's and numpy's.  Module-level names are
// looked up when a function runs, as a Python module would.
#include <tamarin_rt/runtime.hpp>

namespace py = pybind11;

namespace {

// ---------------------------------------------------------------------------------------
// Kernel circuit and program
// ---------------------------------------------------------------------------------------

// U(y)^dagger U(x), the two CNOTs that would meet in the middle left out since they cancel.
py::object build_circuit(rt::Params<"qlist, n_qbits, weights_x, weights_y">& f) {
    py::handle qlist = f["qlist"], n_qbits = f["n_qbits"], x = f["weights_x"], y = f["weights_y"];
    py::object np = f.g("np");
    py::object pi = np.attr("pi");
    py::object U1 = f.g("U1"), U2 = f.g("U2"), CNOT = f.g("CNOT"), range = f.g("range");
    const py::int_ zero(0);
    const py::float_ two(2.0), minus_two(-2.0);

    py::object circuit = f.g("QCircuit")();
    auto cnot = [&] { return rt::call({CNOT, rt::item(qlist, 0), rt::item(qlist, 1)}); };
    // U1(qlist[1], factor * (pi - row[0]) * (pi - row[1])): the entangling step.
    auto entangling_phase = [&](const py::float_& factor, py::handle row) {
        py::object target = rt::item(qlist, 1);
        py::object angle = factor * (pi - rt::item(row, 0));
        return U1(target, angle * (pi - rt::item(row, 1)));
    };
    auto encode = [&](py::handle row) {
        for (py::handle i : range(n_qbits)) {
            py::object qi = rt::item(qlist, i);
            circuit << U2(qi, zero, pi);
            circuit << U1(qi, two * rt::item(row, i));
        }
    };
    auto decode = [&](py::handle row) {
        for (py::handle i : range(n_qbits)) {
            py::object qi = rt::item(qlist, i);
            circuit << U1(qi, minus_two * rt::item(row, i));
            circuit << U2(qi, zero, pi);
        }
    };

    encode(x);
    circuit << cnot();
    circuit << entangling_phase(two, x);
    circuit << cnot();
    encode(x);
    circuit << cnot();
    circuit << entangling_phase(two, x);
    circuit << entangling_phase(minus_two, y);
    circuit << cnot();
    decode(y);
    circuit << cnot();
    circuit << entangling_phase(minus_two, y);
    circuit << cnot();
    decode(y);
    return circuit;
}

// The counts of one 1024-shot run of the kernel program, every qubit measured into the
// classical bit of the same number.
py::object run_circuit(rt::Params<"n_qbits, weights_x, weights_y">& f) {
    py::object machine = f.g("CPUQVM")();
    py::object prog = f.g("QProg")(f["n_qbits"]);
    py::object qubits = prog.attr("qubits")();
    py::object circuit = f.g("QCircuit")();
    circuit << f.g("_build_circuit")(qubits, f["n_qbits"], f["weights_x"], f["weights_y"]);
    prog << circuit;
    prog << f.g("measure")(qubits, qubits);
    machine.attr("run")(prog, py::int_(1024));
    return machine.attr("result")().attr("get_counts")();
}

// ---------------------------------------------------------------------------------------
// QuantumKernel_corvid
// ---------------------------------------------------------------------------------------

py::object kernel_init(rt::Params<"self, batch_size: int = 100, n_qbits=None">& f) {
    rt::check_exact_type(f["batch_size"], &PyLong_Type, "batch_size", false);
    py::handle self = f["self"];
    self.attr("_batch_size") = f["batch_size"];
    self.attr("_n_qbits") = f["n_qbits"];
    return rt::none();
}

// A sample matrix: a 1D array is one sample, and nothing but 1D or 2D is accepted (a 0D
// array has no rows to read).
py::object as_sample_matrix(py::object vec, const char* message) {
    const py::object ndim = vec.attr("ndim");
    if (rt::gt(ndim, py::int_(2)) || rt::eq(ndim, py::int_(0))) throw py::value_error(message);
    if (rt::eq(ndim, py::int_(1))) vec = vec.attr("reshape")(py::int_(-1), py::int_(rt::len(vec)));
    return vec;
}

// The projection of a symmetric kernel matrix on the positive semidefinite cone: negative
// eigenvalues are set to 0.  The symmetric eigen-decomposition gives real eigenvalues and
// orthonormal eigenvectors, so U^T is U's inverse even for repeated eigenvalues, and a matrix
// that has no negative eigenvalue comes back unchanged.
py::object project_psd(py::handle np, py::handle kernel) {
    py::object decomposition = np.attr("linalg").attr("eigh")(kernel);
    py::object D = rt::item(decomposition, 0), U = rt::item(decomposition, 1);
    py::object dot = np.attr("dot");
    py::object clipped = np.attr("diag")(np.attr("maximum")(py::int_(0), D));
    return dot(dot(U, clipped), np.attr("transpose")(U));
}

// Refuses a NaN or infinite feature among the n_qbits encoded columns.  Such a row has no
// feature state, yet the pairs that are never run (the diagonal, rows equal to each other)
// would score it 1.  Columns that do not convert to floats are left to the gates' own errors.
void check_encoded_features(py::handle np, py::handle vec, py::handle n_qbits, const char* name) {
    py::object all_rows = py::module_::import("builtins").attr("slice")(py::none());
    py::object encoded = py::module_::import("builtins").attr("slice")(py::none(), n_qbits);
    py::object columns = rt::item(vec, py::make_tuple(all_rows, encoded));
    if (rt::truth(np.attr("iscomplexobj")(columns))) return;
    py::object values;
    try {
        values = np.attr("asarray")(columns, py::arg("dtype") = np.attr("float64"));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) throw;
        return;
    }
    if (!rt::truth(np.attr("all")(np.attr("isfinite")(values))))
        throw py::value_error(std::string(name) + " must hold finite features (it holds NaN or infinity)");
}

py::object kernel_evaluate(rt::Params<"self, x_vec, y_vec=None">& f) {
    py::handle self = f["self"];
    py::object np = f.g("np");
    py::object ndarray = np.attr("ndarray");
    py::object x_vec = f.arg("x_vec"), y_vec = f.arg("y_vec");
    if (!py::isinstance(x_vec, ndarray)) x_vec = np.attr("asarray")(x_vec);
    if (!y_vec.is_none() && !py::isinstance(y_vec, ndarray)) y_vec = np.attr("asarray")(y_vec);

    x_vec = as_sample_matrix(x_vec, "x_vec must be a 1D or 2D array");
    if (!y_vec.is_none()) y_vec = as_sample_matrix(y_vec, "y_vec must be a 1D or 2D array");
    if (!y_vec.is_none()) {
        py::object x_columns = rt::item(x_vec.attr("shape"), 1), y_columns = rt::item(y_vec.attr("shape"), 1);
        if (rt::ne(x_columns, y_columns)) {
            py::str message = py::str(
                                  "x_vec and y_vec have incompatible dimensions.\nx_vec has {} dimensions, "
                                  "but y_vec has {}.")
                                  .format(x_columns, y_columns);
            throw py::value_error(message.cast<std::string>());
        }
    }

    bool is_symmetric = true;
    if (y_vec.is_none())
        y_vec = x_vec;
    else
        is_symmetric = rt::truth(np.attr("array_equal")(x_vec, y_vec));

    py::object rows = rt::item(x_vec.attr("shape"), 0), columns = rt::item(y_vec.attr("shape"), 0);
    py::object kernel = np.attr("zeros")(py::make_tuple(rows, columns));

    py::object mus, nus;
    if (is_symmetric) {
        np.attr("fill_diagonal")(kernel, py::int_(1));
        py::object upper = np.attr("triu_indices")(rows, py::arg("k") = 1);
        mus = rt::item(upper, 0);
        nus = rt::item(upper, 1);
    } else {
        py::object grid = np.attr("indices")(py::make_tuple(rows, columns));
        mus = np.attr("asarray")(rt::item(grid, 0).attr("flat"));
        nus = np.attr("asarray")(rt::item(grid, 1).attr("flat"));
    }

    // For an integer n_qbits the key is made when the first counts are read: by then a program
    // of n_qbits qubits exists, so the framework has bounded it (a key made at once for n_qbits
    // 2**34 took 16 GiB before any check).  Other values fail here, as "0" * n_qbits does.
    py::object measurement_basis;
    if (!PyIndex_Check(self.attr("_n_qbits").ptr())) measurement_basis = py::str("0") * self.attr("_n_qbits");
    check_encoded_features(np, x_vec, self.attr("_n_qbits"), "x_vec");
    if (!is_symmetric) check_encoded_features(np, y_vec, self.attr("_n_qbits"), "y_vec");

    py::object batch_size = self.attr("_batch_size");
    // A negative group size would form no group at all and leave every pair unrun, so the
    // matrix would come back silently wrong.
    if (rt::lt(batch_size, py::int_(0))) throw py::value_error("batch_size must be a positive integer");

    const Py_ssize_t pair_count = rt::len(mus);
    py::object run_circuit = f.g("_run_circuit");
    py::object np_sum = np.attr("sum");
    const py::int_ one(1);
    py::object min = f.g("min");
    for (py::handle start_obj : f.g("range")(py::int_(0), py::int_(pair_count), batch_size)) {
        const Py_ssize_t start = start_obj.cast<Py_ssize_t>();
        const Py_ssize_t stop = min(start_obj + batch_size, py::int_(pair_count)).cast<Py_ssize_t>();

        py::list to_be_computed_data_pair, to_be_computed_index;
        for (Py_ssize_t k = start; k < stop; ++k) {
            rt::check_signals();
            py::object i = rt::item(mus, k), j = rt::item(nus, k);
            py::object x_i = rt::item(x_vec, i), y_j = rt::item(y_vec, j);
            if (rt::truth(np.attr("all")(rt::compare(x_i, y_j, Py_EQ)))) {
                rt::set_item(kernel, py::make_tuple(i, j), one);
                if (is_symmetric) rt::set_item(kernel, py::make_tuple(j, i), one);
                continue;
            }
            to_be_computed_data_pair.append(py::make_tuple(x_i, y_j));
            to_be_computed_index.append(py::make_tuple(i, j));
        }

        py::list matrix_elements;
        for (py::handle pair : to_be_computed_data_pair) {
            // Each run is too short to poll for signals itself, and no Python code runs between
            // them: Ctrl-C is checked here, once a pair.
            rt::check_signals();
            py::object counts = run_circuit(self.attr("_n_qbits"), rt::item(pair, 0), rt::item(pair, 1));
            if (!measurement_basis) measurement_basis = py::str("0") * self.attr("_n_qbits");
            py::object estimate;
            try {
                py::object zeros = rt::item(counts, measurement_basis);
                estimate = zeros / np_sum(py::list(counts.attr("values")()));
            } catch (py::error_already_set& e) {
                // In practice: no shot read all zeros, so the key is absent.
                if (!e.matches(PyExc_Exception)) throw;
                estimate = py::float_(0.0001);
            }
            matrix_elements.append(estimate);
        }

        for (std::size_t p = 0; p < matrix_elements.size(); ++p) {
            py::object index = to_be_computed_index[p];
            py::object i = rt::item(index, 0), j = rt::item(index, 1);
            rt::set_item(kernel, py::make_tuple(i, j), matrix_elements[p]);
            if (is_symmetric) rt::set_item(kernel, py::make_tuple(j, i), matrix_elements[p]);
        }
    }

    if (is_symmetric) kernel = project_psd(np, kernel);
    return kernel;
}

}  // namespace

TAMARIN_MODULE(Fennick, m,
               "A quantum kernel for support-vector classification: QuantumKernel_corvid estimates\n"
               "|<phi(y)|phi(x)>|**2 for every pair of rows by sampling a two-layer feature-map circuit;\n"
               "its bound evaluate is a callable kernel for scikit-learn's SVC. Re-exported by\n"
               "tamarin_alg.QSVM.") {
    m.imports(
        "import numpy as np\n"
        "from tamarin3.core import CPUQVM, QCircuit, QProg, CNOT, U1, U2, measure\n"
        "from ..plugin import *");

    m.defs({
        {"_build_circuit", build_circuit,
         "The kernel circuit U(weights_y)^dagger U(weights_x) on qlist: applied to all zeros, it\n"
         "reads all zeros with probability |<phi(y)|phi(x)>|^2."},
        {"_run_circuit", run_circuit,
         "The counts of one 1024-shot run of the kernel program of two rows on n_qbits qubits."},
    });

    m.cls(
        "QuantumKernel_corvid", {},
        "A quantum kernel for support-vector classification: evaluate(x, y) estimates\n"
        "|<phi(y)|phi(x)>|**2 for every pair of rows, phi being a two-layer feature map (per\n"
        "layer a Hadamard-like U2 and U1(2*x_i) on qubit i, then the entangling phase\n"
        "2*(pi - x_0)*(pi - x_1) on qubits 0 and 1). Features are angles in radians.\n\n"
        "batch_size: how many pairs are collected before they run, exactly an int (a bool or\n"
        "    a numpy integer raises TypeError; 0 or less raises ValueError in evaluate).\n"
        "    It changes only the grouping, never the values.\n"
        "n_qbits: the number of qubits, which is also the number of leading feature columns\n"
        "    encoded; set it to an int from 2 to the number of columns. Columns from n_qbits on\n"
        "    are ignored without a word. None (the default) makes evaluate raise TypeError\n"
        "    \"can't multiply sequence by non-int of type 'NoneType'\"; a value below 2 or\n"
        "    above the number of columns raises IndexError there.\n"
        "Hand the bound evaluate to scikit-learn: SVC(kernel=QuantumKernel_corvid(n_qbits=2)\n"
        ".evaluate).\n\n"
        "Errors:\n"
        "- batch_size not exactly an int (True, 100.0, a numpy integer): TypeError\n"
        "  \"Argument 'batch_size' has incorrect type (expected int, got bool)\".\n"
        "- evaluate with batch_size 0: ValueError \"range() arg 3 must not be zero\"; negative:\n"
        "  ValueError \"batch_size must be a positive integer\".\n"
        "- evaluate with n_qbits None (the default) or a float: TypeError\n"
        "  \"can't multiply sequence by non-int of type 'NoneType'\" (or 'float').\n"
        "- evaluate with n_qbits below 2: IndexError \"list index out of range\".\n"
        "- evaluate with n_qbits above the number of columns (3 of 2): IndexError\n"
        "  \"index 2 is out of bounds for axis 0 with size 2\".\n"
        "- x_vec of more than two dimensions, or none: ValueError \"x_vec must be a 1D or 2D array\"\n"
        "  (y_vec: \"y_vec must be a 1D or 2D array\").\n"
        "- x_vec and y_vec of different column counts: ValueError\n"
        "  \"x_vec and y_vec have incompatible dimensions.\" and, on a second line,\n"
        "  \"x_vec has 2 dimensions, but y_vec has 3.\".\n"
        "- a NaN or infinite feature in the encoded columns: ValueError\n"
        "  \"x_vec must hold finite features (it holds NaN or infinity)\".",
        {
            {"__init__", kernel_init, "Store the group size and the number of qubits (see the class help)."},
            {"evaluate", kernel_evaluate,
             "The kernel matrix of the rows of x_vec against the rows of y_vec (or of x_vec itself).\n\n"
             "x_vec, y_vec: sample matrices, one sample per row (a one-dimensional array is one\n"
             "    sample), with the same number of columns (else ValueError); more than two\n"
             "    dimensions, or a NaN or infinite feature in the n_qbits encoded columns, raise\n"
             "    ValueError.\n"
             "Returns a float array of shape (rows of x_vec, rows of y_vec). Each entry that is run\n"
             "is the fraction of 1024 shots that read all zeros (shot noise about 0.015; 0.0001\n"
             "when none did); equal rows give exactly 1 without a run. With y_vec None (or equal\n"
             "to x_vec) only the upper triangle runs, r * (r - 1) / 2 programs, and the matrix is\n"
             "projected onto the positive semidefinite ones; otherwise every pair runs."},
        });
}
