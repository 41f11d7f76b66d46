// tamarin_alg.QmRMR.Tindal: quantum feature selection.
//
// A subset of `select_num` of n features is a bit string with `select_num` ones.  The
// circuit starts from one such string and mixes neighbouring qubits with blocks that never
// change the number of ones; its angles are trained by a plain SPSA optimiser to minimise
// the expectation of x^T Q x + u.x over the circuit's exact outcome distribution, and the
// most probable admissible string is the selection.
//
// Caller values (matrices, angle vectors, gains, losses) stay Python objects and every
// operation on them goes through the interpreter and numpy, so results and errors are those
// of the equivalent Python code.  Names such as CPUQVM, RY or control are looked up in the
// module globals when a function runs, as a Python module would.
#include <tamarin_rt/runtime.hpp>

#include <algorithm>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace {

py::object checked(PyObject* r) {
    if (!r) rt::throw_pending();
    return py::reinterpret_steal<py::object>(r);
}

// a @ b through the interpreter (numpy's matmul for arrays, with its errors).
py::object matmul(py::handle a, py::handle b) { return checked(PyNumber_MatrixMultiply(a.ptr(), b.ptr())); }

// obj.name, read afresh at every use as Python reads self.name.
py::object attr(py::handle obj, const char* name) { return obj.attr(name); }

// float(self.objective_function(params.copy())): the objective is read before the copy is
// made (pybind11 would fetch the attribute only after forming the argument).
py::object loss_at_copy(rt::Frame& f, py::handle self, py::handle params) {
    py::object as_float = f.g("float");
    py::object objective = attr(self, "objective_function");
    return as_float(objective(params.attr("copy")()));
}

// ---------------------------------------------------------------------------------------
// Plots
// ---------------------------------------------------------------------------------------

// plot_bar(dic): bars of dic's values under its keys, the first largest one red.
py::object plot_bar(rt::Frame& f) {
    py::handle dic = f[0];
    py::object as_list = f.g("list");
    py::object keys = as_list(dic.attr("keys")());
    py::object values = as_list(dic.attr("values")());
    py::object max_value_index = values.attr("index")(f.g("max")(values));
    py::list colors;
    const Py_ssize_t n = rt::len(keys);
    for (Py_ssize_t i = 0; i < n; ++i)
        colors.append(py::str(rt::eq(py::int_(i), max_value_index) ? "red" : "blue"));
    py::object plt = f.g("plt");
    plt.attr("bar")(keys, values, py::arg("color") = colors);
    f.g("plt").attr("show")();
    f.g("plt").attr("clf")();
    return rt::none();
}

// plot_loss(los): the losses against 1, 2, ..., len(los).
py::object plot_loss(rt::Frame& f) {
    py::handle los = f[0];
    const Py_ssize_t n = rt::len(los);
    py::list index;
    for (Py_ssize_t i = 1; i <= n; ++i) index.append(py::int_(i));
    f.g("plt").attr("plot")(index, los);
    f.g("plt").attr("show")();
    f.g("plt").attr("clf")();
    return rt::none();
}

// control(qubits1, qubits2, theta): RY(theta) on qubits2 where every qubit of qubits1 is 1.
py::object control(rt::Frame& f) { return f.g("RY")(f[1], f[2]).attr("control")(f[0]); }

// ---------------------------------------------------------------------------------------
// SPSA optimiser
// ---------------------------------------------------------------------------------------

// SPSAOptimizer.__init__(self, objective_function, a=0.1, c=0.1, alpha=0.602, beta=0.101,
//                        max_iters=1000): the settings, stored as given.
py::object spsa_init(rt::Frame& f) {
    py::handle self = f[0];
    self.attr("objective_function") = f[1];
    self.attr("a") = f[2];
    self.attr("c") = f[3];
    self.attr("alpha") = f[4];
    self.attr("beta") = f[5];
    self.attr("max_iters") = f[6];
    return rt::none();
}

// SPSAOptimizer.optimize(self, initial_params) -> (params, history)
//
// Per iteration: one draw of signs, the objective at the plus and then the minus point, a
// step against the estimated gradient (a new array: the caller's start is never changed),
// and the objective at a copy of the new point for the history.  The run keeps no state
// in the object, so one optimiser can be run again from any start.
py::object spsa_optimize(rt::Frame& f) {
    py::handle self = f[0];
    py::object initial_params = f.arg(1);
    const Py_ssize_t m = rt::len(initial_params);
    py::list history;
    py::object params = initial_params;
    history.append(loss_at_copy(f, self, params));

    py::list signs;
    signs.append(py::int_(-1));
    signs.append(py::int_(1));
    const py::int_ one(1), two(2);
    // range() itself refuses a max_iters that is not an integer, with its own message.
    py::object iterations = f.g("range")(one, attr(self, "max_iters") + one);
    for (py::handle k : iterations) {
        // A long run stays interruptible (Ctrl-C) when neither the objective nor numpy runs
        // any Python code of its own that would check for signals.
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
        py::object k_next = py::reinterpret_borrow<py::object>(k) + one;
        // a before alpha, c before beta: C++ leaves the order of operands open.
        py::object a = attr(self, "a");
        py::object ak = a / rt::pow(k_next, attr(self, "alpha"));
        py::object c = attr(self, "c");
        py::object ck = c / rt::pow(k_next, attr(self, "beta"));
        py::object delta = f.g("np").attr("random").attr("choice")(signs, py::arg("size") = py::int_(m));
        py::object params_plus = params + ck * delta;
        py::object params_minus = params - ck * delta;
        py::object f_plus = self.attr("objective_function")(params_plus);
        py::object f_minus = self.attr("objective_function")(params_minus);
        py::object difference = f_plus - f_minus;  // before 2 * ck * delta, as Python does
        py::object grad_estimate = difference / (two * ck * delta);
        params = params - ak * grad_estimate;
        history.append(loss_at_copy(f, self, params));
    }
    return py::make_tuple(params, history);
}

// ---------------------------------------------------------------------------------------
// Feature selection
// ---------------------------------------------------------------------------------------

// Feature_Selection.__init__(self, quadratic, linear, select_num)
py::object fs_init(rt::Frame& f) {
    py::handle self = f[0];
    self.attr("quadratic") = f[1];
    self.attr("linear") = f[2];
    self.attr("qb_num") = py::int_(rt::len(f[2]));
    self.attr("select_num") = f[3];
    self.attr("l1") = py::list();
    self.attr("l2") = py::list();
    return rt::none();
}

// Feature_Selection.Circuit(self, qbs, para)
//
// X on the first select_num qubits, then int(n / 2) layers of blocks on the position pairs
// [0, 1], [2, 3], ... and then [1, 2], [3, 4], ...; block j reads para[j].  A block
// CNOT(q -> p), RY(para[j]) on q controlled by p, CNOT(q -> p) rotates within the span of
// |p=1, q=0> and |p=0, q=1> and leaves |00> and |11> alone, so the number of ones is kept.
py::object fs_circuit(rt::Frame& f) {
    py::handle self = f[0], qbs = f[1], para = f[2];
    py::object cir = f.g("QCircuit")();
    py::object X = f.g("X");
    for (py::handle i : f.g("range")(self.attr("select_num"))) cir << X(rt::item(qbs, i));

    const Py_ssize_t n = rt::len(qbs);
    std::vector<std::pair<Py_ssize_t, Py_ssize_t>> cz_list_even, cz_list_odd;
    for (Py_ssize_t t = 0; t < n - 1; t += 2) cz_list_even.emplace_back(t, t + 1);
    for (Py_ssize_t t = 0; t < n - 2; t += 2) cz_list_odd.emplace_back(t + 1, t + 2);

    py::object CNOT = f.g("CNOT"), controlled_ry = f.g("control");
    Py_ssize_t kf = -1;
    // Each gate reads its qubits (and angle) afresh, left to right, as the Python statements
    // CNOT(qbs[q], qbs[p]), control(qbs[p], qbs[q], para[kf]), CNOT(qbs[q], qbs[p]) do.
    auto cnot = [&](Py_ssize_t c, Py_ssize_t t) {
        py::object control_qubit = rt::item(qbs, c);
        py::object target = rt::item(qbs, t);
        cir << CNOT(control_qubit, target);
    };
    auto block = [&](Py_ssize_t p, Py_ssize_t q) {
        ++kf;
        cnot(q, p);
        py::object qp = rt::item(qbs, p);
        py::object qq = rt::item(qbs, q);
        py::object theta = rt::item(para, kf);
        cir << controlled_ry(qp, qq, theta);
        cnot(q, p);
    };
    for (Py_ssize_t layer = 0; layer < n / 2; ++layer) {
        for (auto [p, q] : cz_list_even) block(p, q);
        for (auto [p, q] : cz_list_odd) block(p, q);
    }
    return cir;
}

// The parsed outcome dictionary of the circuit for `para`: a new simulator, program and
// circuit every time, nothing measured, so every key carries its exact probability.
py::object outcome_distribution(rt::Frame& f, py::handle self, py::handle para) {
    py::object machine_the = f.g("CPUQVM")();
    py::object prog = f.g("QProg")(self.attr("qb_num"));
    py::object qv = prog.attr("qubits")();
    prog << self.attr("Circuit")(py::arg("qbs") = qv, py::arg("para") = para);
    machine_the.attr("run")(prog, py::int_(1000));
    py::object res = machine_the.attr("result")().attr("get_prob_dict")(qv);
    return f.g("parse_quantum_result_dict")(res, qv, py::arg("select_max") = py::int_(-1));
}

// Feature_Selection.get_theory(self, para)
py::object fs_get_theory(rt::Frame& f) { return outcome_distribution(f, f[0], f[1]); }

// The key's characters as integers, character i first: x[i] is the bit of feature i.
py::object key_bits(rt::Frame& f, py::handle key) {
    py::object as_int = f.g("int");
    py::list bits;
    for (py::handle ch : key) bits.append(as_int(ch));
    return bits;
}

// Feature_Selection.cal_loss(self, para): E[x^T Q x] + E[u.x]; the quadratic part goes to
// l2 and the negated linear part to l1.
py::object fs_cal_loss(rt::Frame& f) {
    py::handle self = f[0];
    py::object dist = outcome_distribution(f, self, f[1]);
    py::object loss1 = py::int_(0), loss2 = py::int_(0), c = py::int_(0);
    py::object np = f.g("np");
    for (py::handle item : dist.attr("items")()) {
        py::object p = rt::item(item, 1);
        py::object x = np.attr("array")(key_bits(f, rt::item(item, 0)));
        loss1 = matmul(-x, self.attr("linear")) * p + loss1;
        loss2 = matmul(matmul(x, self.attr("quadratic")), x) * p + loss2;
        c = loss2 - loss1;
    }
    self.attr("l1").attr("append")(loss1);
    self.attr("l2").attr("append")(loss2);
    return c;
}

// Feature_Selection.select_key(self, dit) -> (best key, top ten)
//
// Keys with exactly select_num ones, most probable first (ties keep dit's order), at most
// ten, values rounded to three decimals after ranking.
py::object fs_select_key(rt::Frame& f) {
    py::handle self = f[0];
    const py::str one("1");
    py::list new_dit;
    for (py::handle item : f[1].attr("items")()) {
        py::object key = rt::item(item, 0), value = rt::item(item, 1);
        py::object ones = key.attr("count")(one);  // counted before select_num is read
        if (rt::eq(ones, self.attr("select_num"))) new_dit.append(py::make_tuple(key, value));
    }
    // Descending by value with `<` only, equal values in their given order: the interpreter's
    // stable reversed sort (sound whatever the comparisons answer, which a C++ sort is not).
    py::list ranked = f.g("sorted")(new_dit, py::arg("key") = py::module_::import("operator").attr("itemgetter")(1),
                                    py::arg("reverse") = true);

    py::object round_to = f.g("round");
    py::dict top;
    for (std::size_t i = 0; i < std::min<std::size_t>(ranked.size(), 10); ++i) {
        const py::tuple kv = ranked[i];
        top[kv[0]] = round_to(kv[1], py::int_(3));
    }
    // The first key; an empty selection raises the interpreter's StopIteration.
    py::object best = f.g("next")(f.g("iter")(top));
    return py::make_tuple(best, top);
}

// Feature_Selection.get_his_res(self, ini_para) -> (his, choice, dic)
py::object fs_get_his_res(rt::Frame& f) {
    py::handle self = f[0];
    f.g("np").attr("random").attr("seed")(py::int_(1234));
    py::object optimizer = f.g("SPSAOptimizer")(self.attr("cal_loss"), py::arg("max_iters") = py::int_(200));
    // Unpacked as `a, b = ...`: a subclass's method that returns another shape fails here.
    std::vector<py::object> trained = rt::unpack(optimizer.attr("optimize")(f[1]), 2);
    py::object optimal_params = trained[0], his = trained[1];
    py::object x = self.attr("get_theory")(optimal_params);
    std::vector<py::object> selected = rt::unpack(self.attr("select_key")(x), 2);
    py::object best_key = selected[0], dic = selected[1];
    py::object choice = key_bits(f, best_key);
    return py::make_tuple(his, choice, dic);
}

}  // namespace

TAMARIN_MODULE(Tindal, m) {
    m.import_as("matplotlib.pyplot", "plt");
    m.import_as("numpy", "np");
    m.from_import("tamarin3.core", {"CPUQVM", "QCircuit", "QProg", "CNOT", "X", "RY"});
    m.star_import("plugin", 2);

    m.def("plot_bar", plot_bar, {rt::arg("dic")},
          rt::doc("Bar chart of a dictionary of labels to numbers on the current figure, the first\n"
                  "largest bar red and the others blue; shows the figure, then clears it."));
    m.def("plot_loss", plot_loss, {rt::arg("los")},
          rt::doc("Line chart of the losses against 1, 2, ..., len(los) on the current figure; shows\n"
                  "the figure, then clears it."));
    m.def("control", control, {rt::arg("qubits1"), rt::arg("qubits2"), rt::arg("theta")},
          rt::doc("RY(theta) on qubits2 controlled by qubits1 (one qubit or a list)."));

    m.cls("SPSAOptimizer", {}, [](rt::ClassBuilder& c) {
        c.def("__init__", spsa_init,
              {rt::arg("self"), rt::arg("objective_function"), rt::arg("a") = py::float_(0.1),
               rt::arg("c") = py::float_(0.1), rt::arg("alpha") = py::float_(0.602),
               rt::arg("beta") = py::float_(0.101), rt::arg("max_iters") = py::int_(1000)},
              rt::doc("Simultaneous-perturbation stochastic approximation with step gain a / (k + 1)**alpha\n"
                      "and perturbation gain c / (k + 1)**beta."));
        c.def("optimize", spsa_optimize, {rt::arg("self"), rt::arg("initial_params")},
              rt::doc("Run max_iters iterations from initial_params (left unchanged); returns the last point\n"
                      "and the list of losses at the start and after every step."));
    });

    m.cls("Feature_Selection", {}, [](rt::ClassBuilder& c) {
        c.def("__init__", fs_init,
              {rt::arg("self"), rt::arg("quadratic"), rt::arg("linear"), rt::arg("select_num")},
              rt::doc("Selection of select_num of len(linear) features minimising the expectation of\n"
                      "x^T quadratic x + linear.x."));
        c.def("Circuit", fs_circuit, {rt::arg("self"), rt::arg("qbs"), rt::arg("para")},
              rt::doc("The weight-preserving circuit on the qubit list qbs with the angles para."));
        c.def("get_theory", fs_get_theory, {rt::arg("self"), rt::arg("para")},
              rt::doc("Every key of the qubits mapped to its exact probability for the angles para;\n"
                      "character i of a key is feature i."));
        c.def("cal_loss", fs_cal_loss, {rt::arg("self"), rt::arg("para")},
              rt::doc("The expected x^T quadratic x + linear.x for the angles para; records its parts in\n"
                      "l2 and (negated linear part) l1."));
        c.def("select_key", fs_select_key, {rt::arg("self"), rt::arg("dit")},
              rt::doc("(best key, up to ten keys with select_num ones and their probabilities rounded to\n"
                      "three decimals, most probable first)."));
        c.def("get_his_res", fs_get_his_res, {rt::arg("self"), rt::arg("ini_para")},
              rt::doc("Train the angles from ini_para with numpy's generator seeded to 1234; returns\n"
                      "(loss history, chosen bit list, top-ten dictionary)."));
    });
}
