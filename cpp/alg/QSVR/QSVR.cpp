// tamarin_alg.QSVR.QSVR: support-vector regression with a quantum fidelity kernel.
//
// Samples are standardised and brought to exactly two columns (a zero column is added to a
// single feature; more features are reduced to their two leading principal components).  A
// sample (s0, s1) is encoded into two qubits by `cir_real`; the kernel value of a pair is the
// probability of reading 00 after encoding one sample and un-encoding the other, that is the
// squared overlap of the two encoded states.  scikit-learn's SVR does the regression with the
// bound `k_kernel` as its callable kernel.
//
// Samples, targets and kernel inputs are caller values and stay Python objects: indexing,
// arithmetic and the numerical calls go through the interpreter and the module globals (`np`,
// `StandardScaler`, `PCA`, `SVR`, `plt`, the framework names), looked up when a method runs.
#include <tamarin_rt/runtime.hpp>

namespace py = pybind11;

namespace {

// ---------------------------------------------------------------------------------------
// Quantum_SVR
// ---------------------------------------------------------------------------------------

py::object svr_init(rt::Params<"self, x, y">& f) {
    py::object np = f.g("np");
    py::object scaled = f.g("StandardScaler")().attr("fit_transform")(f["x"]);
    py::object shape = scaled.attr("shape");
    py::object n = rt::item(shape, 0), features = rt::item(shape, 1);
    const py::int_ one(1), two(2);
    if (rt::le(features, one)) {
        py::object zeros = np.attr("zeros")(rt::list_of({n, two - features}));
        scaled = np.attr("hstack")(rt::tuple_of({scaled, zeros}));
    } else if (rt::gt(features, one)) {
        // Two features are rotated onto their principal axes as well.
        scaled = f.g("PCA")(py::arg("n_components") = two).attr("fit_transform")(scaled);
    }
    f["self"].attr("x") = scaled;
    f["self"].attr("y") = f["y"];
    return rt::none();
}

// H on every qubit, RY(qb[i], cs[i]), CZ on the first two qubits, then RX(qb[i], cs[n-1-i])
// with the angles in reverse order.
py::object svr_cir_real(rt::Params<"qb, cs">& f) {
    py::handle qb = f["qb"], cs = f["cs"];
    const Py_ssize_t n = rt::len(qb);
    py::object H = f.g("H"), RY = f.g("RY"), RX = f.g("RX");
    py::object circuit = f.g("QCircuit")();
    for (py::handle q : qb) circuit << H(q);
    for (Py_ssize_t i = 0; i < n; ++i) circuit << rt::call({RY, rt::item(qb, i), rt::item(cs, i)});
    circuit << rt::call({f.g("CZ"), rt::item(qb, 0), rt::item(qb, 1)});
    for (Py_ssize_t i = 0; i < n; ++i) circuit << rt::call({RX, rt::item(qb, i), rt::item(cs, n - 1 - i)});
    return circuit;
}

// The probability of 00 after cir_real(x) and the inverse of cir_real(y), on a new
// simulator and program of its own.
py::object svr_dist(rt::Params<"self, x, y">& f) {
    py::object machine = f.g("CPUQVM")();
    py::object prog = f.g("QProg")(py::int_(2));
    py::object qv = prog.attr("qubits")();
    py::object cir_real = f["self"].attr("cir_real");
    prog << cir_real(qv, f["x"]);
    prog << cir_real(qv, f["y"]).attr("dagger")();
    machine.attr("run")(prog, py::int_(1000));
    py::object probs = machine.attr("result")().attr("get_prob_dict")(qv);
    py::object parsed = f.g("parse_quantum_result_dict")(probs, qv, py::arg("select_max") = py::int_(-1));
    return rt::item(parsed, py::str("00"));
}

// Every entry dist(X[i], Y[j]), row by row.
py::object svr_k_kernel(rt::Params<"self, X, Y">& f) {
    py::handle self = f["self"], X = f["X"], Y = f["Y"];
    const Py_ssize_t rows = rt::len(X), cols = rt::len(Y);
    py::object kernel = f.g("np").attr("zeros")(rt::tuple_of({rows, cols}));
    for (Py_ssize_t i = 0; i < rows; ++i) {
        for (Py_ssize_t j = 0; j < cols; ++j) {
            py::object value = rt::call({self.attr("dist"), rt::item(X, i), rt::item(Y, j)});
            rt::set_item(rt::item(kernel, i), py::int_(j), value);
        }
    }
    return kernel;
}

// Refuses targets that are NaN or infinite.  scikit-learn checks them only for its own kernels:
// with a callable one it fits NaN targets silently and predicts numbers.  The targets are tested
// as the float64 values scikit-learn fits (None and the text "nan" become NaN there); targets
// that do not convert are left to scikit-learn's own error.
void check_targets(const rt::Frame& f, py::handle y) {
    py::object np = f.g("np");
    py::object finite;
    try {
        finite = np.attr("isfinite")(np.attr("asarray")(y, py::arg("dtype") = np.attr("float64")));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) throw;
        return;
    }
    if (!rt::truth(np.attr("all")(finite)))
        throw py::value_error("y must hold finite numbers (it holds NaN or infinity)");
}

// A new regressor with the object's kernel, fitted on its samples.
py::object fitted_regressor(rt::Frame& f, py::handle self) {
    check_targets(f, self.attr("y"));
    py::object regressor = f.g("SVR")(py::arg("kernel") = self.attr("k_kernel"));
    rt::call({regressor.attr("fit"), self.attr("x"), self.attr("y")});
    return regressor;
}

// (predictions on x, y)
py::object svr_get_res(rt::Params<"self">& f) {
    py::handle self = f["self"];
    py::object regressor = fitted_regressor(f, self);
    py::object predictions = regressor.attr("predict")(self.attr("x"));
    return rt::tuple_of({predictions, self.attr("y")});
}

// The samples and the fitted surface over a 30 by 30 grid.
py::object svr_show_res(rt::Params<"self">& f) {
    py::handle self = f["self"];
    py::object np = f.g("np"), plt = f.g("plt");
    py::object builtin_min = f.g("min"), builtin_max = f.g("max");
    py::object regressor = fitted_regressor(f, self);

    py::object x = self.attr("x");
    py::object x0 = rt::column(x, 0), x1 = rt::column(x, 1);
    py::object x0_test = rt::call({np.attr("linspace"), builtin_min(x0), builtin_max(x0), 30});
    py::object x1_test = rt::call({np.attr("linspace"), builtin_min(x1), builtin_max(x1), 30});
    std::vector<py::object> grid = rt::unpack(np.attr("meshgrid")(x0_test, x1_test), 2);
    py::object X0_test = grid[0], X1_test = grid[1];
    py::object X_test =
        rt::item(np.attr("c_"), rt::tuple_of({X0_test.attr("ravel")(), X1_test.attr("ravel")()}));
    py::object y_pred = regressor.attr("predict")(X_test).attr("reshape")(X0_test.attr("shape"));

    py::object fig = plt.attr("figure")(py::arg("figsize") = py::make_tuple(10, 7));
    py::object ax = rt::call({fig.attr("add_subplot"), 111, py::arg("projection") = "3d"});
    rt::call({ax.attr("scatter"), x0, x1, self.attr("y"), py::arg("color") = "darkorange",
              py::arg("label") = "data"});
    rt::call({ax.attr("plot_surface"), X0_test, X1_test, y_pred, py::arg("color") = "navy",
              py::arg("alpha") = 0.5, py::arg("label") = "SVR prediction"});
    ax.attr("set_xlabel")(py::str("X[:, 0]"));
    ax.attr("set_ylabel")(py::str("X[:, 1]"));
    ax.attr("set_zlabel")(py::str("y"));
    ax.attr("set_title")(py::str("SVR with 2-Dimensional Input"));
    plt.attr("show")();
    return rt::none();
}

// The example run of the module as the main program: 100 random samples of two features in
// [0, 10) and the target 2 sin(x0) + 1.5 cos(x1), fitted and drawn.
void example_run(rt::Module& m) {
    py::object np = m.g("np");
    m.set("n_samples", py::int_(100));
    m.set("n_features", py::int_(2));
    m.set("X",
          rt::call({np.attr("random").attr("rand"), m.g("n_samples"), m.g("n_features")}) * py::int_(10));
    py::object X = m.g("X");
    py::object sine = py::int_(2) * np.attr("sin")(rt::column(X, 0));
    m.set("y", sine + py::float_(1.5) * np.attr("cos")(rt::column(X, 1)));
    rt::call({m.g("Quantum_SVR"), m.g("X"), m.g("y")}).attr("show_res")();
}

}  // namespace

TAMARIN_MODULE(QSVR, m,
               "Support-vector regression with a quantum fidelity kernel: Quantum_SVR standardises the\n"
               "samples and reduces them to two features, fits scikit-learn's SVR with a kernel computed\n"
               "from two-qubit circuits, and predicts and plots on the training samples. Re-exported by\n"
               "tamarin_alg.QSVR.") {
    m.imports(
        "from tamarin3.core import CPUQVM, QCircuit, QProg, RX, RY, CZ, H\n"
        "import numpy as np\n"
        "from sklearn.model_selection import train_test_split\n"
        "from sklearn.preprocessing import StandardScaler\n"
        "from sklearn.svm import SVR\n"
        "from sklearn.metrics import mean_squared_error, r2_score\n"
        "import matplotlib.pyplot as plt\n"
        "from sklearn.decomposition import PCA\n"
        "from ..plugin import *");

    m.cls(
        "Quantum_SVR", {},
        "Support-vector regression with a quantum fidelity kernel.\n\n"
        "x: the training samples, a two-dimensional array (one sample per row, at least\n"
        "    one column). They are standardised (StandardScaler) and brought to exactly two\n"
        "    columns: one column gets a zero column beside it, two or more are replaced by\n"
        "    their two leading principal components (PCA; even for two columns, which are\n"
        "    thus rotated). The result is the attribute x; the scaler is not kept, so new raw\n"
        "    samples cannot be brought into that space: the model predicts on x only.\n"
        "y: one real target per sample, kept as given (attribute y). get_res() and show_res()\n"
        "    fit scikit-learn's SVR with its fixed C = 1 and epsilon = 0.1, which suit targets of\n"
        "    about unit scale: standardise other targets, (y - mean) / std, and scale the\n"
        "    predictions back (on the first 40 rows of the diabetes data, targets 49 to 341,\n"
        "    R**2 is -0.025 as given). For another C or epsilon, fit\n"
        "    SVR(kernel=model.k_kernel, C=...) on model.x yourself.\n"
        "Kernel entries are exact probabilities: results are deterministic.\n\n"
        "Errors:\n"
        "- x one-dimensional: ValueError \"Expected 2D array, got 1D array instead: ...\" (scikit-learn's).\n"
        "- x holding NaN: ValueError \"Input X contains NaN.\" (scikit-learn's).\n"
        "- get_res() or show_res() with a NaN or infinite target: ValueError\n"
        "  \"y must hold finite numbers (it holds NaN or infinity)\".\n"
        "- get_res() with another count of targets than samples: ValueError\n"
        "  \"Found input variables with inconsistent numbers of samples: [3, 2]\".",
        {
            {"__init__", svr_init,
             "Standardise and reduce the samples; store them with the targets (see the class help)."},
            rt::staticmethod(
                "cir_real", svr_cir_real,
                "A new circuit encoding the angles cs (radians) on the qubit list qb: H on every\n"
                "qubit, RY(qb[i], cs[i]), CZ(qb[0], qb[1]), then RX(qb[i], cs[n - 1 - i]). qb needs\n"
                "at least two qubits and cs at least len(qb) angles (else IndexError)."),
            {"dist", svr_dist,
             "The kernel value of two samples x and y of the two-column space (features as angles\n"
             "in radians): the squared overlap of their encoded two-qubit states, in [0, 1]; 1 for\n"
             "equal samples."},
            {"k_kernel", svr_k_kernel,
             "The kernel matrix of the rows of X against the rows of Y, shape (len(X), len(Y)); one\n"
             "simulation per entry (both triangles, even when X is Y). The callable-kernel form that\n"
             "scikit-learn's SVR takes."},
            {"get_res", svr_get_res,
             "Fit a new SVR (scikit-learn's defaults, this kernel) on (x, y) and predict on x.\n"
             "Returns (predictions, y): a float array of n values and the stored targets. Costs\n"
             "2 * n**2 simulations. Raises ValueError when y holds NaN or infinity."},
            {"show_res", svr_show_res,
             "Fit a new regressor and show the samples with its prediction surface over a 30 x 30\n"
             "grid spanning x, in a matplotlib 3-D figure; returns None. Costs n**2 + 900 * n\n"
             "simulations. Raises ValueError when y holds NaN or infinity."},
        });

    if (rt::eq(m.g("__name__"), py::str("__main__"))) example_run(m);
}
