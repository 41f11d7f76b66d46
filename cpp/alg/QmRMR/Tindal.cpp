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

// a @ b through the interpreter (numpy's matmul for arrays, with its errors).
py::object matmul(py::handle a, py::handle b) {
    return rt::checked(PyNumber_MatrixMultiply(a.ptr(), b.ptr()));
}

// float(self.objective_function(params.copy()))
py::object loss_at_copy(rt::Frame& f, py::handle self, py::handle params) {
    return f.g("float")(rt::call({self.attr("objective_function"), params.attr("copy")()}));
}

// ---------------------------------------------------------------------------------------
// Plots
// ---------------------------------------------------------------------------------------

// Bars of dic's values under its keys, the first largest one red.
py::object plot_bar(rt::Params<"dic">& f) {
    py::handle dic = f["dic"];
    py::object keys = f.g("list")(dic.attr("keys")());
    py::object values = f.g("list")(dic.attr("values")());
    py::object max_value_index = rt::call({values.attr("index"), f.g("max")(values)});
    py::list colors;
    const Py_ssize_t n = rt::len(keys);
    for (Py_ssize_t i = 0; i < n; ++i) colors.append(rt::eq(py::int_(i), max_value_index) ? "red" : "blue");
    f.g("plt").attr("bar")(keys, values, py::arg("color") = colors);
    f.g("plt").attr("show")();
    f.g("plt").attr("clf")();
    return rt::none();
}

// The losses against 1, 2, ..., len(los).
py::object plot_loss(rt::Params<"los">& f) {
    const Py_ssize_t n = rt::len(f["los"]);
    py::list index;
    for (Py_ssize_t i = 1; i <= n; ++i) index.append(i);
    f.g("plt").attr("plot")(index, f["los"]);
    f.g("plt").attr("show")();
    f.g("plt").attr("clf")();
    return rt::none();
}

// RY(theta) on qubits2 where every qubit of qubits1 is 1.
py::object control(rt::Params<"qubits1, qubits2, theta">& f) {
    return f.g("RY")(f["qubits2"], f["theta"]).attr("control")(f["qubits1"]);
}

// ---------------------------------------------------------------------------------------
// SPSA optimiser
// ---------------------------------------------------------------------------------------

// The settings, stored as given.
py::object spsa_init(
    rt::Params<"self, objective_function, a=0.1, c=0.1, alpha=0.602, beta=0.101, max_iters=1000">& f) {
    py::handle self = f["self"];
    self.attr("objective_function") = f["objective_function"];
    self.attr("a") = f["a"];
    self.attr("c") = f["c"];
    self.attr("alpha") = f["alpha"];
    self.attr("beta") = f["beta"];
    self.attr("max_iters") = f["max_iters"];
    return rt::none();
}

// (params, history)
//
// Per iteration: one draw of signs, the objective at the plus and then the minus point, a
// step against the estimated gradient (a new array: the caller's start is never changed),
// and the objective at a copy of the new point for the history.  The run keeps no state
// in the object, so one optimiser can be run again from any start.
py::object spsa_optimize(rt::Params<"self, initial_params">& f) {
    py::handle self = f["self"];
    const py::int_ m(rt::len(f["initial_params"]));
    py::object params = f.arg("initial_params");
    py::list history = rt::list_of({loss_at_copy(f, self, params)});

    py::list signs = rt::list_of({-1, 1});
    const py::int_ one(1), two(2);
    // range() itself refuses a max_iters that is not an integer, with its own message.
    for (py::handle k : f.g("range")(one, rt::attr(self, "max_iters") + one)) {
        // A long run stays interruptible (Ctrl-C) when neither the objective nor numpy runs
        // any Python code of its own that would check for signals.
        rt::check_signals();
        py::object k_next = k + one;
        py::object a = rt::attr(self, "a");
        py::object ak = a / rt::pow(k_next, rt::attr(self, "alpha"));
        py::object c = rt::attr(self, "c");
        py::object ck = c / rt::pow(k_next, rt::attr(self, "beta"));
        py::object delta = f.g("np").attr("random").attr("choice")(signs, py::arg("size") = m);
        py::object params_plus = params + ck * delta;
        py::object params_minus = params - ck * delta;
        py::object f_plus = rt::call({self.attr("objective_function"), params_plus});
        py::object f_minus = rt::call({self.attr("objective_function"), params_minus});
        py::object difference = f_plus - f_minus;
        py::object grad_estimate = difference / (two * ck * delta);
        params = params - ak * grad_estimate;
        history.append(loss_at_copy(f, self, params));
    }
    return rt::tuple_of({params, history});
}

// ---------------------------------------------------------------------------------------
// Feature selection
// ---------------------------------------------------------------------------------------

py::object fs_init(rt::Params<"self, quadratic, linear, select_num">& f) {
    py::handle self = f["self"];
    self.attr("quadratic") = f["quadratic"];
    self.attr("linear") = f["linear"];
    self.attr("qb_num") = rt::len(f["linear"]);
    self.attr("select_num") = f["select_num"];
    self.attr("l1") = py::list();
    self.attr("l2") = py::list();
    return rt::none();
}

// X on the first select_num qubits, then int(n / 2) layers of blocks on the position pairs
// [0, 1], [2, 3], ... and then [1, 2], [3, 4], ...; block j reads para[j].  A block
// CNOT(q -> p), RY(para[j]) on q controlled by p, CNOT(q -> p) rotates within the span of
// |p=1, q=0> and |p=0, q=1> and leaves |00> and |11> alone, so the number of ones is kept.
py::object fs_circuit(rt::Params<"self, qbs, para">& f) {
    py::handle qbs = f["qbs"];
    py::object cir = f.g("QCircuit")();
    py::object X = f.g("X");
    for (py::handle i : f.g("range")(f["self"].attr("select_num"))) cir << X(rt::item(qbs, i));

    const Py_ssize_t n = rt::len(qbs);
    std::vector<std::pair<Py_ssize_t, Py_ssize_t>> cz_list_even, cz_list_odd;
    for (Py_ssize_t t = 0; t < n - 1; t += 2) cz_list_even.emplace_back(t, t + 1);
    for (Py_ssize_t t = 0; t < n - 2; t += 2) cz_list_odd.emplace_back(t + 1, t + 2);

    py::object CNOT = f.g("CNOT"), controlled_ry = f.g("control");
    Py_ssize_t kf = -1;
    auto block = [&](Py_ssize_t p, Py_ssize_t q) {
        rt::check_signals();
        ++kf;
        cir << rt::call({CNOT, rt::item(qbs, q), rt::item(qbs, p)});
        cir << rt::call({controlled_ry, rt::item(qbs, p), rt::item(qbs, q), rt::item(f["para"], kf)});
        cir << rt::call({CNOT, rt::item(qbs, q), rt::item(qbs, p)});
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
    prog << rt::call({self.attr("Circuit"), py::arg("qbs") = qv, py::arg("para") = para});
    machine_the.attr("run")(prog, 1000);
    py::object res = machine_the.attr("result")().attr("get_prob_dict")(qv);
    return f.g("parse_quantum_result_dict")(res, qv, py::arg("select_max") = -1);
}

py::object fs_get_theory(rt::Params<"self, para">& f) {
    return outcome_distribution(f, f["self"], f["para"]);
}

// The key's characters as integers, character i first: x[i] is the bit of feature i.
py::object key_bits(rt::Frame& f, py::handle key) {
    py::object as_int = f.g("int");
    py::list bits;
    for (py::handle ch : key) bits.append(as_int(ch));
    return bits;
}

// E[x^T Q x] + E[u.x]; the quadratic part goes to l2 and the negated linear part to l1.
py::object fs_cal_loss(rt::Params<"self, para">& f) {
    py::handle self = f["self"];
    py::object dist = outcome_distribution(f, self, f["para"]);
    py::object loss1 = py::int_(0), loss2 = py::int_(0), c = py::int_(0);
    py::object np = f.g("np");
    for (py::handle item : dist.attr("items")()) {
        rt::check_signals();
        py::object p = rt::item(item, 1);
        py::object x = np.attr("array")(key_bits(f, rt::item(item, 0)));
        loss1 = matmul(-x, self.attr("linear")) * p + loss1;
        loss2 = matmul(matmul(x, self.attr("quadratic")), x) * p + loss2;
        c = loss2 - loss1;
    }
    rt::call({rt::attr(self, "l1").attr("append"), loss1});
    rt::call({rt::attr(self, "l2").attr("append"), loss2});
    return c;
}

// (best key, top ten): keys with exactly select_num ones, most probable first (ties keep
// dit's order), at most ten, values rounded to three decimals after ranking.
py::object fs_select_key(rt::Params<"self, dit">& f) {
    py::handle self = f["self"];
    const py::str one("1");
    py::list new_dit;
    for (py::handle item : f["dit"].attr("items")()) {
        rt::check_signals();
        py::object key = rt::item(item, 0), value = rt::item(item, 1);
        py::object ones = key.attr("count")(one);
        if (rt::eq(ones, self.attr("select_num"))) new_dit.append(rt::tuple_of({key, value}));
    }
    // Descending by value with `<` only, equal values in their given order: the interpreter's
    // stable reversed sort (sound whatever the comparisons answer, which a C++ sort is not).
    py::list ranked = rt::call({f.g("sorted"), new_dit,
                                py::arg("key") = py::module_::import("operator").attr("itemgetter")(1),
                                py::arg("reverse") = true});

    py::object round_to = f.g("round");
    py::dict top;
    for (std::size_t i = 0; i < std::min<std::size_t>(ranked.size(), 10); ++i) {
        const py::tuple kv = ranked[i];
        top[kv[0]] = round_to(kv[1], 3);
    }
    // The first key; an empty selection raises the interpreter's StopIteration.
    py::object best = f.g("next")(f.g("iter")(top));
    return rt::tuple_of({best, top});
}

// (his, choice, dic)
py::object fs_get_his_res(rt::Params<"self, ini_para">& f) {
    py::handle self = f["self"];
    f.g("np").attr("random").attr("seed")(1234);
    py::object optimizer =
        rt::call({f.g("SPSAOptimizer"), self.attr("cal_loss"), py::arg("max_iters") = 200});
    // Unpacked as `a, b = ...`: a subclass's method that returns another shape fails here.
    std::vector<py::object> trained = rt::unpack(rt::call({optimizer.attr("optimize"), f["ini_para"]}), 2);
    py::object optimal_params = trained[0], his = trained[1];
    py::object x = rt::call({self.attr("get_theory"), optimal_params});
    std::vector<py::object> selected = rt::unpack(rt::call({self.attr("select_key"), x}), 2);
    py::object best_key = selected[0], dic = selected[1];
    py::object choice = key_bits(f, best_key);
    return rt::tuple_of({his, choice, dic});
}

}  // namespace

TAMARIN_MODULE(Tindal, m,
               "Quantum feature selection: Feature_Selection chooses a given number of features by\n"
               "minimising the expected x^T Q x + u.x over the outcomes of a weight-preserving circuit,\n"
               "trained by the module's own SPSAOptimizer; plot_bar and plot_loss draw the selection and\n"
               "the training loss, and control builds a controlled RY. Re-exported by tamarin_alg.QmRMR.") {
    m.imports(
        "import matplotlib.pyplot as plt\n"
        "import numpy as np\n"
        "from tamarin3.core import CPUQVM, QCircuit, QProg, CNOT, X, RY\n"
        "from ..plugin import *");

    m.defs({
        {"plot_bar", plot_bar,
         "Bar chart of dic, a dictionary of labels to numbers, on the current figure, the first\n"
         "largest bar red and the others blue; shows the figure, then clears it.\n\n"
         "Errors:\n"
         "- an empty dic: the interpreter's ValueError from max() of an empty sequence."},
        {"plot_loss", plot_loss,
         "Line chart of the losses against 1, 2, ..., len(los) on the current figure; shows\n"
         "the figure, then clears it."},
        {"control", control, "RY(theta) on qubits2 controlled by qubits1 (one qubit or a list)."},
    });

    m.cls("SPSAOptimizer", {},
          "Simultaneous-perturbation stochastic approximation, the feature selector's trainer.\n\n"
          "objective_function: callable taking one parameter vector (a numpy array) and\n"
          "    returning a real number.\n"
          "a, c: scales of the step and of the perturbation; alpha, beta: their decay exponents\n"
          "    (step a / (k + 1)**alpha, perturbation c / (k + 1)**beta at iteration k).\n"
          "max_iters: the number of iterations, an int (no early stop).\n"
          "Nothing is checked. The signs come from numpy's global generator.\n\n"
          "Errors:\n"
          "- none of its own: errors of objective_function reach the caller unchanged (a value\n"
          "  that is no number: ValueError \"could not convert string to float: 'x'\").",
          {
              {"__init__", spsa_init, "Store the objective and the gains (see the class help)."},
              {"optimize", spsa_optimize,
               "Run max_iters iterations from initial_params, a one-dimensional numpy array (left\n"
               "unchanged). Returns (last point, history): history is a list of max_iters + 1 floats,\n"
               "the loss at the start and after every step. The objective is called 1 + 3 * max_iters\n"
               "times; the last point is returned, not the best one."},
          });

    m.cls("Feature_Selection", {},
          "Selects select_num of n features by minimising the expected x^T Q x + u.x over the\n"
          "outcomes x (0/1 vectors with select_num ones) of a trained weight-preserving circuit.\n\n"
          "quadratic: Q, an n x n numerical matrix (redundancy between features).\n"
          "linear: u, a sequence of n numbers; it is added, so give relevance with a minus sign.\n"
          "    n = len(linear) is also the number of qubits.\n"
          "select_num: the number of features to select, an int from 0 to n.\n"
          "A key's character i is feature i (read left to right, not reversed). Nothing is\n"
          "checked here. Attributes l1 and l2 grow by one entry per loss evaluation.\n\n"
          "Errors:\n"
          "- get_his_res with fewer start angles than int(n / 2) * (n - 1) (7 for 5 features):\n"
          "  IndexError \"index 7 is out of bounds for axis 0 with size 7\" (a numpy array) or\n"
          "  \"list index out of range\" (a list).\n"
          "- select_num above n: IndexError \"list index out of range\".\n"
          "- quadratic not n x n: ValueError \"matmul: Input operand 1 has a mismatch in its core\n"
          "  dimension 0, ...\" (numpy's).\n"
          "- select_key with no key of select_num ones: StopIteration.",
          {
              {"__init__", fs_init, "Store the problem (see the class help)."},
              {"Circuit", fs_circuit,
               "The weight-preserving circuit on the qubit list qbs, as a new QCircuit: X on the first\n"
               "select_num qubits, then int(n / 2) layers of two-qubit mixing blocks, block j with the\n"
               "angle para[j] (radians). It reads int(n / 2) * (n - 1) angles (8 for n = 5, 15 for\n"
               "n = 6); fewer raise IndexError, extra ones are ignored."},
              {"get_theory", fs_get_theory,
               "Every key of the n qubits mapped to its exact probability for the angles para;\n"
               "character i of a key is feature i."},
              {"cal_loss", fs_cal_loss,
               "The expected x^T quadratic x + linear.x for the angles para; appends the quadratic\n"
               "part to l2 and the negated linear part to l1."},
              {"select_key", fs_select_key,
               "(best key, up to ten keys with select_num ones and their probabilities rounded to\n"
               "three decimals, most probable first) of an outcome dictionary dit; StopIteration when\n"
               "no key has select_num ones."},
              {"get_his_res", fs_get_his_res,
               "Train the angles with SPSAOptimizer (200 iterations, 602 simulations) and select.\n\n"
               "ini_para: the start angles, a numpy array of at least int(n / 2) * (n - 1) entries\n"
               "    (8 for 5 features); fewer raise IndexError.\n"
               "Seeds numpy's global generator with 1234 first, so the result depends only on the\n"
               "inputs. Returns (loss history, choice, top ten): choice is a list of n ints, element\n"
               "i = 1 when feature i is selected; top ten maps keys to probabilities. A trained\n"
               "circuit, not an exhaustive search: the choice is not always the optimum (see the\n"
               "README)."},
          });
}
