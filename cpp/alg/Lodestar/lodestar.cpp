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

namespace py = pybind11;

namespace {

// _LodestarCircuit(theta0, phi0, theta, phi): one 1024-shot swap test between
// U3(theta0, phi0, 0)|0> on qubit 0 and U3(theta, phi, 0)|0> on qubit 1, qubit 2 the ancilla;
// returns the probability dictionary of the ancilla.
py::object lodestar_circuit(rt::Frame& f) {
    py::object machine = f.g("CPUQVM")();
    py::object prog = f.g("QProg")(py::int_(3));
    py::object q = prog.attr("qubits")();
    py::object circuit = f.g("QCircuit")();
    py::object q0 = rt::item(q, 0), q1 = rt::item(q, 1), q2 = rt::item(q, 2);
    py::object H = f.g("H"), U3 = f.g("U3");
    const py::int_ zero(0);

    circuit << H(q2);
    circuit << U3(q0, f[0], f[1], zero);
    circuit << U3(q1, f[2], f[3], zero);
    circuit << f.g("SWAP")(q0, q1).attr("control")(q2);
    circuit << H(q2);
    prog << circuit;
    prog << f.g("measure")(q2, q2);
    f.g("draw_qprog")(prog);

    machine.attr("run")(prog, py::int_(1024));
    py::list ancilla;
    ancilla.append(q2);
    return machine.attr("result")().attr("get_prob_dict")(ancilla);
}

// _point_centroid_distances(point, centroids, k): the swap-test distance of one row to each of
// the centres 0 to k - 1, in centre order.  The row's angles are computed once.
py::object point_centroid_distances(rt::Frame& f) {
    py::handle point = f[0], centroids = f[1], k = f[2];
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

// Lodestar.__init__(self, k=2, tol=0.01)
py::object lodestar_init(rt::Frame& f) {
    py::handle self = f[0];
    self.attr("K") = f[1];
    self.attr("tol") = f[2];
    return rt::none();
}

// Lodestar.fit(self, data) -> (centers_new, clusters)
py::object lodestar_fit(rt::Frame& f) {
    py::handle self = f[0];
    py::handle data = f[1];
    py::object np = f.g("np");
    py::object deepcopy = f.g("deepcopy");
    py::object absolute = f.g("abs");
    py::object norm = np.attr("linalg").attr("norm");

    py::object c = rt::item(data.attr("shape"), 1);
    py::object mean = np.attr("mean")(data, py::arg("axis") = 0);
    py::object deviation = np.attr("std")(data, py::arg("axis") = 0);
    // Centres drawn around the data: standard normal numbers scaled and shifted per column.
    auto draw_centers = [&] {
        return np.attr("random").attr("randn")(self.attr("K"), c) * deviation + mean;
    };

    py::object centers = draw_centers();
    py::object centers_old = np.attr("zeros")(centers.attr("shape"));
    py::object centers_new = deepcopy(centers);
    py::object error = norm(centers_new - centers_old);
    py::object upper_error = error + py::int_(1);
    py::object clusters = rt::none();

    // Each comparison forms its left side before reading its right one, as Python does (C++
    // leaves the order of call arguments open).
    auto moving = [&] {
        py::object change = absolute(error - upper_error);
        return rt::gt(change, self.attr("tol"));
    };
    while (moving()) {
        // Neither stop rule could ever hold with these, and no pass could give every centre
        // a row: the loop would run for ever.
        if (rt::lt(self.attr("tol"), py::int_(0))) throw py::value_error("tol must not be negative");
        py::object rows_count = rt::item(data.attr("shape"), 0);
        if (rt::lt(rows_count, self.attr("K")))
            throw py::value_error("data must have at least as many rows as there are clusters (K)");
        // Constant distance columns put every drawn centre on the rows' one state: every
        // distance is 0, every row goes to centre 0, and the redraws never end.
        if (rt::ge(self.attr("K"), py::int_(2)) &&
            rt::truth(np.attr("all")(rt::compare(rt::slice(np.attr("ptp")(data, py::arg("axis") = 0), std::nullopt, 2),
                                                 py::int_(0), Py_EQ))))
            throw py::value_error("data must vary in its first two columns to form more than one cluster");

        py::object distances_of = f.g("_point_centroid_distances");
        py::list rows;
        for (py::handle point : data) rows.append(distances_of(point, centers_new, self.attr("K")));
        py::object distances = np.attr("array")(rows);
        clusters = np.attr("argmin")(distances, py::arg("axis") = 1);

        py::object distinct = py::int_(rt::len(np.attr("unique")(clusters)));
        if (rt::ne(distinct, self.attr("K"))) {
            rt::print(py::str("CALCULATE ERROR!RECALCULATE!"));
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
    return py::make_tuple(centers_new, clusters);
}

}  // namespace

TAMARIN_MODULE(Lodestar, m) {
    m.import_as("numpy", "np");
    m.from_import("copy", {"deepcopy"});
    m.from_import("numpy", {"pi"});
    m.from_import("tamarin3.core", {"CPUQVM", "QCircuit", "QProg", "SWAP", "U3", "H", "measure", "draw_qprog"});

    m.def("_LodestarCircuit", lodestar_circuit,
          {rt::arg("theta0"), rt::arg("phi0"), rt::arg("theta"), rt::arg("phi")},
          rt::doc("One 1024-shot swap test between U3(theta0, phi0, 0)|0> and U3(theta, phi, 0)|0>; returns\n"
                  "the probability dictionary of the ancilla (key \"1\": the distance)."));
    m.def("_point_centroid_distances", point_centroid_distances,
          {rt::arg("point"), rt::arg("centroids"), rt::arg("k")},
          rt::doc("The swap-test distances of point to the centres 0 to k - 1, as a list."));

    m.cls("Lodestar", {}, [](rt::ClassBuilder& c) {
        c.def("__init__", lodestar_init, {rt::arg("self"), rt::arg("k") = py::int_(2), rt::arg("tol") = py::float_(0.01)},
              rt::doc("k-means with k clusters, stopping once the centres move by less than tol or two\n"
                      "successive moves differ by at most tol."));
        c.def("fit", lodestar_fit, {rt::arg("self"), rt::arg("data")},
              rt::doc("Cluster the rows of data; returns (centres, centre index of every row), the second\n"
                      "None when no pass ran."));
    });
}
