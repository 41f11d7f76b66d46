// tamarin_alg.QKmeans.Lodestar: k-means clustering with a swap-test distance.
//
// The first two coordinates of a point become the angles of a single-qubit state
// (v -> (v + 1) * pi / 2), and the distance of a row to a centre is the probability that the
// ancilla of a swap test between their states reads 1: (1 - |<a|b>|^2) / 2.  The centres are
// updated classically, as the column means of the rows assigned to them.
//
// Caller values (data, centres, K, tol) stay Python objects and every operation on them goes
// through the interpreter, so results and errors are numpy's and Python's.  Module-level names
// are looked up when a function runs, as a Python module would.
#include <tamarin_rt/runtime.hpp>

#include <complex>
#include <cstddef>
#include <vector>

namespace py = pybind11;

namespace {

// Redraws of all K centres (a pass that left some centre without a row) that one fit may
// make before it gives up: data with at least K distinct states needs a handful.
constexpr long kMaxRedraws = 1000;

// The number of distinct states that the rows' first two coordinates give, counted up to
// `enough`: the swap test sees a row only through its state, so rows of one state are one
// point to it.  Two states count as one when their overlap is 1 to within 1e-12 (a second
// coordinate of -1 gives |0> whatever the first is, and coordinates 4 apart give one state).
std::size_t distinct_states(py::handle np, py::handle data, py::handle pi, std::size_t enough) {
    auto column = [&](int i) {
        py::object values = np.attr("asarray")(rt::column(data, i), py::arg("dtype") = np.attr("float64"));
        py::object angles = (values + py::int_(1)) * pi / py::int_(2);
        std::vector<double> result;
        for (py::handle a : angles.attr("tolist")()) result.push_back(a.cast<double>());
        return result;
    };
    const std::vector<double> phi = column(0), theta = column(1);
    using State = std::pair<std::complex<double>, std::complex<double>>;
    std::vector<State> seen;
    for (std::size_t r = 0; r < theta.size() && seen.size() < enough; ++r) {
        const State s{std::cos(theta[r] / 2), std::polar(1.0, phi[r]) * std::sin(theta[r] / 2)};
        bool known = false;
        for (const State& t : seen)
            if (std::norm(std::conj(t.first) * s.first + std::conj(t.second) * s.second) > 1.0 - 1e-12)
                known = true;
        if (!known) seen.push_back(s);
    }
    return seen.size();
}

// One 1024-shot swap test between U3(theta0, phi0, 0)|0> on qubit 0 and U3(theta, phi, 0)|0>
// on qubit 1, qubit 2 the ancilla; returns the probability dictionary of the ancilla.
py::object lodestar_circuit(rt::Params<"theta0, phi0, theta, phi">& f) {
    py::object machine = f.g("CPUQVM")();
    py::object prog = f.g("QProg")(py::int_(3));
    py::object q = prog.attr("qubits")();
    py::object circuit = f.g("QCircuit")();
    py::object q0 = rt::item(q, 0), q1 = rt::item(q, 1), q2 = rt::item(q, 2);
    py::object H = f.g("H"), U3 = f.g("U3");

    circuit << H(q2);
    circuit << rt::call({U3, q0, f["theta0"], f["phi0"], 0});
    circuit << rt::call({U3, q1, f["theta"], f["phi"], 0});
    circuit << rt::call({f.g("SWAP")(q0, q1).attr("control"), q2});
    circuit << H(q2);
    prog << circuit;
    prog << f.g("measure")(q2, q2);
    f.g("draw_qprog")(prog);

    machine.attr("run")(prog, py::int_(1024));
    return machine.attr("result")().attr("get_prob_dict")(rt::list_of({q2}));
}

// The swap-test distance of one row to each of the centres 0 to k - 1, in centre order.  The
// row's angles are computed once.
py::object point_centroid_distances(rt::Params<"point, centroids, k">& f) {
    py::handle point = f["point"], centroids = f["centroids"], k = f["k"];
    py::object range = f.g("range");

    py::list first, second;
    first.append(rt::item(point, 0));
    for (py::handle i : range(k)) first.append(rt::item(rt::item(centroids, i), 0));
    second.append(rt::item(point, 1));
    for (py::handle i : range(k)) second.append(rt::item(rt::item(centroids, i), 1));

    py::object pi = f.g("pi");
    const py::int_ one(1), two(2);
    auto angles = [&](const py::list& values) {
        py::list result;
        for (py::handle v : values) result.append((v + one) * pi / two);
        return result;
    };
    py::list A = angles(first), B = angles(second);

    py::object swap_test = f.g("_LodestarCircuit");
    const py::str one_key("1");
    py::list distances;
    for (std::size_t j = 1; j < A.size(); ++j) {
        py::object probabilities = swap_test(B[0], A[0], B[j], A[j]);
        if (rt::contains(probabilities, one_key))
            distances.append(rt::item(probabilities, one_key));
        else
            distances.append(py::int_(0));
    }
    return distances;
}

py::object lodestar_init(rt::Params<"self, k=2, tol=0.01">& f) {
    py::handle self = f["self"];
    self.attr("K") = f["k"];
    self.attr("tol") = f["tol"];
    return rt::none();
}

// (centers_new, clusters)
py::object lodestar_fit(rt::Params<"self, data">& f) {
    py::handle self = f["self"], data = f["data"];
    py::object np = f.g("np");
    py::object deepcopy = f.g("deepcopy");
    py::object absolute = f.g("abs");
    py::object norm = np.attr("linalg").attr("norm");

    py::object c = rt::item(data.attr("shape"), 1);
    if (rt::len(data.attr("shape")) > 2)
        throw py::value_error("data must be a two-dimensional array (one sample per row)");
    // Refused before anything is drawn: a NaN or infinite coordinate would give NaN centres
    // and stop tests that never hold, and a NaN tol a loop that never runs.
    if (!rt::truth(np.attr("all")(np.attr("isfinite")(data))))
        throw py::value_error("data must hold finite numbers (it holds NaN or infinity)");
    if (rt::eq(rt::item(data.attr("shape"), 0), py::int_(0))) throw py::value_error("data holds no rows");
    {
        py::object tol = self.attr("tol");
        if (!rt::eq(tol, tol)) throw py::value_error("tol must not be NaN");
    }
    py::object mean = np.attr("mean")(data, py::arg("axis") = 0);
    py::object deviation = np.attr("std")(data, py::arg("axis") = 0);
    // Centres drawn around the data: standard normal numbers scaled and shifted per column.
    auto draw_centers = [&] {
        return rt::call({np.attr("random").attr("randn"), self.attr("K"), c}) * deviation + mean;
    };

    py::object centers = draw_centers();
    py::object centers_old = np.attr("zeros")(centers.attr("shape"));
    py::object centers_new = deepcopy(centers);
    py::object error = norm(centers_new - centers_old);
    if (!rt::truth(np.attr("isfinite")(error)))
        throw py::value_error("data is too large: the norm of the centres drawn around it overflows");
    py::object upper_error = error + py::int_(1);
    py::object clusters = rt::none();
    bool checked = false;
    long redraws = 0;

    auto moving = [&] {
        py::object change = absolute(error - upper_error);
        return rt::gt(change, self.attr("tol"));
    };
    while (moving()) {
        // Before the first pass.  With a negative tol neither stop rule could ever hold; with
        // fewer rows, or fewer distinct row states, than K no pass can give every centre a
        // row (rows of one state are at one distance from every centre), and the redraws
        // would never end.
        if (!checked) {
            if (rt::lt(self.attr("tol"), py::int_(0))) throw py::value_error("tol must not be negative");
            if (rt::lt(self.attr("K"), py::int_(1))) throw py::value_error("K must be at least 1");
            py::object rows_count = rt::item(data.attr("shape"), 0);
            if (rt::lt(rows_count, self.attr("K")))
                throw py::value_error("data must have at least as many rows as there are clusters (K)");
            py::object K = self.attr("K");
            const py::int_ states(distinct_states(np, data, f.g("pi"), py::int_(K).cast<std::size_t>()));
            if (rt::lt(states, K))
                rt::raisef(
                    PyExc_ValueError,
                    "data cannot form %S clusters: its rows give the swap test only %S distinct state(s) "
                    "(from their first two columns)",
                    K.ptr(), states.ptr());
            checked = true;
        }

        py::object distances_of = f.g("_point_centroid_distances");
        py::list rows;
        for (py::handle point : data) {
            // Ctrl-C: a pass of many rows runs for minutes, all of it in compiled code.
            rt::check_signals();
            rows.append(distances_of(point, centers_new, self.attr("K")));
        }
        py::object distances = np.attr("array")(rows);
        clusters = np.attr("argmin")(distances, py::arg("axis") = 1);

        py::object distinct = py::int_(rt::len(np.attr("unique")(clusters)));
        if (rt::ne(distinct, self.attr("K"))) {
            if (redraws == kMaxRedraws) {
                py::object K = self.attr("K");
                const py::int_ limit(kMaxRedraws);
                rt::raisef(
                    PyExc_ValueError,
                    "no draw of %S centres gave every centre a row in %S redraws: the swap test does not "
                    "tell the rows apart well enough to form %S clusters",
                    K.ptr(), limit.ptr(), K.ptr());
            }
            rt::print(py::str("CALCULATE ERROR!RECALCULATE!"));
            ++redraws;
            centers_new = draw_centers();
            continue;
        }

        centers_old = deepcopy(centers_new);
        for (py::handle i : f.g("range")(self.attr("K"))) {
            py::object members = rt::item(data, rt::compare(clusters, i, Py_EQ));
            rt::set_item(centers_new, i, np.attr("mean")(members, py::arg("axis") = 0));
        }
        upper_error = error;
        error = norm(centers_new - centers_old);
        if (rt::lt(error, self.attr("tol"))) break;
    }
    return rt::tuple_of({centers_new, clusters});
}

}  // namespace

TAMARIN_MODULE(Lodestar, m,
               "k-means clustering whose distance is a swap test between one-qubit states that encode\n"
               "two features as angles: Lodestar(k, tol).fit(data) returns the centres and the cluster\n"
               "of every row. Re-exported by tamarin_alg.QKmeans.") {
    m.imports(
        "import numpy as np\n"
        "from copy import deepcopy\n"
        "from numpy import pi\n"
        "from tamarin3.core import CPUQVM, QCircuit, QProg, SWAP, U3, H, measure, draw_qprog");

    m.defs({
        {"_LodestarCircuit", lodestar_circuit,
         "One 1024-shot swap test between U3(theta0, phi0, 0)|0> and U3(theta, phi, 0)|0>; returns\n"
         "the probability dictionary of the ancilla (key \"1\": the distance)."},
        {"_point_centroid_distances", point_centroid_distances,
         "The swap-test distances of point to the centres 0 to k - 1, as a list."},
    });

    m.cls(
        "Lodestar", {},
        "k-means clustering whose distance is a swap test between one-qubit states.\n\n"
        "The distance of a row to a centre reads only their columns 0 and 1, as angles: a\n"
        "value v becomes (v + 1) * pi / 2 radians (column 1 the polar angle, column 0 the\n"
        "phase), so [-1, 1] spans [0, pi], v and v + 4 give the same state, and a column-1\n"
        "value of -1 gives |0> whatever column 0 holds. Scale your data first (for instance\n"
        "with scikit-learn's StandardScaler): raw data whose spread covers several periods\n"
        "cluster badly. Further columns do not change which centre a row goes to, but they\n"
        "are averaged into the centres and count in the stop test.\n\n"
        "k: the number of clusters, an int of at least 1 (attribute K).\n"
        "tol: the stop tolerance, a number of at least 0 (attribute tol): fit stops once an\n"
        "    update moves the centres by less than tol (Frobenius norm) or two successive\n"
        "    moves differ by at most tol. Above 1, no pass runs.\n"
        "Nothing is checked here; fit checks K and tol against the data.\n\n"
        "Errors:\n"
        "- fit(data) with data without shape (a list): AttributeError\n"
        "  \"'list' object has no attribute 'shape'\" (give numpy.asarray(data)).\n"
        "- data one-dimensional: IndexError \"tuple index out of range\".\n"
        "- data of one column: IndexError \"index 1 is out of bounds for axis 1 with size 1\".\n"
        "- data of more than two dimensions: ValueError\n"
        "  \"data must be a two-dimensional array (one sample per row)\".\n"
        "- NaN or infinity: ValueError \"data must hold finite numbers (it holds NaN or infinity)\".\n"
        "- no rows: ValueError \"data holds no rows\".\n"
        "- numbers so large that the centres' norm overflows: ValueError\n"
        "  \"data is too large: the norm of the centres drawn around it overflows\".\n"
        "- tol NaN: ValueError \"tol must not be NaN\"; negative: ValueError \"tol must not be negative\".\n"
        "- k below 1: ValueError \"K must be at least 1\".\n"
        "- fewer rows than k: ValueError\n"
        "  \"data must have at least as many rows as there are clusters (K)\".\n"
        "- rows whose columns 0 and 1 give fewer than k states: ValueError\n"
        "  \"data cannot form 2 clusters: its rows give the swap test only 1 distinct state(s) ...\".\n"
        "- 1000 redraws that never gave every centre a row: ValueError\n"
        "  \"no draw of 2 centres gave every centre a row in 1000 redraws: ...\".",
        {
            {"__init__", lodestar_init, "Store k as K and tol (see the class help)."},
            {"fit", lodestar_fit,
             "Cluster the rows of data; returns (centres, clusters).\n\n"
             "data: a two-dimensional numpy array of finite numbers, one sample per row, with at\n"
             "    least two columns, of which 0 and 1 are read as angles (see the class help). A\n"
             "    list raises AttributeError, a one-dimensional array or a single column IndexError.\n"
             "Returns centres, a float array of K rows and as many columns as data, each row the\n"
             "column means of the rows assigned to it, and clusters, the centre index (0 to K - 1)\n"
             "of every row as an int array; clusters is None when no pass ran (tol above 1).\n"
             "A pass runs len(data) * K swap tests of 1024 sampled shots (tamarin3.core's\n"
             "set_random_seed repeats them). The starting centres are drawn around the column\n"
             "means from numpy's global generator (numpy.random.seed repeats them); a pass that\n"
             "leaves a centre without rows prints \"CALCULATE ERROR!RECALCULATE!\" and draws them\n"
             "all again.\n"
             "Raises ValueError, before any pass, for data of more than two dimensions, holding\n"
             "NaN or infinity, no rows or numbers so large that the centres' norm overflows, for\n"
             "K below 1, for a NaN or negative tol, for fewer rows than K and for rows whose\n"
             "columns 0 and 1 give fewer than K distinct states; and after 1000 redraws that\n"
             "never gave every centre a row."},
        });
}
