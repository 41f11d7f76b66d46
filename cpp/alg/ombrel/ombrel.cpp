// tamarin_alg.QAOA.ombrel: short-depth Dicke state and linear W state preparation.
//
// Every function builds a new circuit from the framework names bound in the module
// (looked up at call time, as the module's own helpers are), so the gate order and the
// arguments handed to the framework are exactly those of the equivalent Python code.
// Qubit addresses, weights and block sizes from the caller stay Python objects and go
// through the interpreter; only the rotation-angle tables are computed here, from exact
// binomial counts.
#include <tamarin_rt/runtime.hpp>

#include <vector>

namespace py = pybind11;

namespace {

py::object checked(PyObject* r) {
    if (!r) rt::throw_pending();
    return py::reinterpret_steal<py::object>(r);
}

// cir << item (appends in place; the result is the circuit itself).
void append(py::handle cir, py::handle item) { checked(PyNumber_Lshift(cir.ptr(), item.ptr())); }

// seq[start:stop] with Python objects (None for an omitted bound) as the bounds.
py::object slice(py::handle seq, py::handle start, py::handle stop) {
    py::object s = checked(PySlice_New(start.ptr(), stop.ptr(), nullptr));
    return rt::item(seq, s);
}

// The integer a range() would take from `value` (TypeError for a float, as range gives).
Py_ssize_t as_index(py::handle value) {
    py::object i = checked(PyNumber_Index(value.ptr()));
    Py_ssize_t r = PyLong_AsSsize_t(i.ptr());
    if (r == -1 && PyErr_Occurred()) rt::throw_pending();
    return r;
}

py::object neg(py::handle value) { return checked(PyNumber_Negative(value.ptr())); }

// min(a, b): the first argument unless the second is smaller, as the built-in does.
py::object min2(py::handle a, py::handle b) {
    return py::reinterpret_borrow<py::object>(rt::lt(b, a) ? b : a);
}

py::object new_circuit(rt::Frame& f) { return f.g("QCircuit")(); }

py::object acos_of(rt::Frame& f, double x) { return f.g("acos")(py::float_(x)); }

// ---------------------------------------------------------------------------------------
// Rotation gadgets
// ---------------------------------------------------------------------------------------

// _control_ry(q1, q2, ang, ctrl_q=None, compress=True): RY(ang) on q2 where q1 (and ctrl_q) is 1.
py::object control_ry(rt::Frame& f) {
    py::object q1 = f.arg(0), q2 = f.arg(1), ang = f.arg(2), ctrl_q = f.arg(3);
    py::object cir = new_circuit(f);
    if (rt::truth(f[4])) {
        py::object gate = f.g("RY")(q2, ang);
        if (ctrl_q.is_none()) {
            append(cir, gate.attr("control")(q1));
        } else {
            py::list controls;
            controls.append(q1);
            controls.append(ctrl_q);
            append(cir, gate.attr("control")(controls));
        }
        return cir;
    }
    // RY(a/2) and RY(-a/2) around two flips of q2 conditioned on the controls.
    auto flip = [&]() {
        return ctrl_q.is_none() ? f.g("CNOT")(q1, q2) : f.g("TOFFOLI")(q1, ctrl_q, q2);
    };
    py::int_ two(2);
    append(cir, f.g("RY")(q2, ang / two));
    append(cir, flip());
    append(cir, f.g("RY")(q2, neg(ang) / two));
    append(cir, flip());
    return cir;
}

// _rotation_swap(q1, q2, ang, ctrl_q=None, compress=True): rotation by ang/2 within |10>, |01>.
py::object rotation_swap(rt::Frame& f) {
    py::object q1 = f.arg(0), q2 = f.arg(1), ang = f.arg(2), ctrl_q = f.arg(3), compress = f.arg(4);
    py::object cir = new_circuit(f);
    append(cir, f.g("CNOT")(q2, q1));
    py::object control_ry_fn = f.g("_control_ry");
    if (ctrl_q.is_none())
        append(cir, control_ry_fn(q1, q2, ang, py::arg("compress") = compress));
    else
        append(cir, control_ry_fn(q1, q2, ang, py::arg("ctrl_q") = ctrl_q, py::arg("compress") = compress));
    append(cir, f.g("CNOT")(q2, q1));
    return cir;
}

// _padded_to_one_hot(qb, reverse=False): CNOT chain between padded and one-hot weights.
py::object padded_to_one_hot(rt::Frame& f) {
    py::object qb = f.arg(0);
    py::object cir = new_circuit(f);
    py::list seq = f.g("list")(f.g("zip")(slice(qb, py::int_(1), py::none()), qb));
    if (rt::truth(f[1])) seq.attr("reverse")();
    for (py::handle pair : seq) append(cir, f.g("CNOT")(rt::item(pair, 0), rt::item(pair, 1)));
    return cir;
}

// _ladder_plus(qts, qc): cyclic shift of qts towards the front, controlled by qc.
py::object ladder_plus(rt::Frame& f) {
    py::object qts = f.arg(0), qc = f.arg(1);
    py::object cir = new_circuit(f);
    const Py_ssize_t n = rt::len(qts);
    for (Py_ssize_t i = 0; i + 1 < n; ++i) {
        py::object a = rt::item(qts, i);
        py::object b = rt::item(qts, i + 1);
        append(cir, f.g("SWAP")(a, b).attr("control")(qc));
    }
    return cir;
}

// ---------------------------------------------------------------------------------------
// Weight-distribution block
// ---------------------------------------------------------------------------------------

// C(n, k) as an exact integer; 0 outside 0 <= k <= n, as the floating-point count gives.
py::object exact_comb(Py_ssize_t n, Py_ssize_t k) {
    if (n < 0 || k < 0 || k > n) return py::int_(0);
    static py::handle comb = py::object(py::module_::import("math").attr("comb")).release();  // kept for the process
    return comb(n, k);
}

// _generate_ry_angles(n, m, nl): angles that split weight nl between the upper m qubits
// and the lower n - m qubits of a block.  The counts are exact integers and each angle's
// ratio is one correctly rounded division, so the angles stay right for large blocks.
py::object generate_ry_angles(rt::Frame& f) {
    py::object n = f.arg(0), m = f.arg(1), nl = f.arg(2);
    py::object lower_size = n - m;
    const Py_ssize_t ctrl_size = as_index(min2(nl, lower_size));
    py::list angles;
    if (ctrl_size <= 0) return angles;
    const Py_ssize_t n_i = as_index(n), m_i = as_index(m), nl_i = as_index(nl);
    const Py_ssize_t lower_i = n_i - m_i;
    py::object remaining = exact_comb(n_i, nl_i);  // acc_w[i]: strings with at least i ones below
    py::int_ one(1), two(2);
    for (Py_ssize_t i = 0; i < ctrl_size; ++i) {
        py::object pw = exact_comb(m_i, nl_i - i) * exact_comb(lower_i, i);
        py::object ratio = checked(PyNumber_TrueDivide((two * pw).ptr(), remaining.ptr()));
        angles.append(f.g("acos")(ratio - one));
        remaining = remaining - pw;
    }
    return angles;
}

// _distribute_weight(qb1, qb2, n, m, k, classic=None, compress=True)
py::object distribute_weight(rt::Frame& f) {
    py::object qb1 = f.arg(0), qb2 = f.arg(1), n = f.arg(2), m = f.arg(3), k = f.arg(4);
    py::object classic = f.arg(5), compress = f.arg(6);
    py::object cir = new_circuit(f);
    py::object angles_of = f.g("_generate_ry_angles");
    py::object control_ry_fn = f.g("_control_ry");
    if (Py_IS_TYPE(classic.ptr(), &PyLong_Type)) {
        // The block's input is the known basis state of weight `classic`.
        if (rt::gt(classic, k)) throw py::value_error("The given classic assumption should less than k.");
        py::object ang = angles_of(n, m, classic);
        const Py_ssize_t ctrl_size = as_index(min2(classic, n - m));
        for (Py_ssize_t i = 0; i < ctrl_size; ++i) {
            if (i == 0) {
                py::object b = rt::item(qb2, 0);  // the qubit before its angle
                append(cir, f.g("RY")(b, rt::item(ang, 0)));
            } else {
                py::object a = rt::item(qb2, i - 1), b = rt::item(qb2, i), theta = rt::item(ang, i);
                append(cir, control_ry_fn(a, b, theta, py::arg("compress") = compress));
            }
        }
        return cir;
    }
    // Quantum route: qb1 holds the weight one-hot, qb1[j] set for weight j + 1.
    for (Py_ssize_t j = as_index(k - py::int_(1)); j >= 0; --j) {
        py::object qc_u = rt::item(qb1, j);
        py::object weight = py::int_(j + 1);
        py::object ang = angles_of(n, m, weight);
        const Py_ssize_t ctrl_size = as_index(min2(weight, n - m));
        for (Py_ssize_t i = 0; i < ctrl_size; ++i) {
            if (i == 0) {
                py::object b = rt::item(qb2, 0), theta = rt::item(ang, 0);
                append(cir, control_ry_fn(qc_u, b, theta, py::arg("compress") = compress));
            } else {
                py::object b = rt::item(qb2, i), theta = rt::item(ang, i), prev = rt::item(qb2, i - 1);
                append(cir, control_ry_fn(qc_u, b, theta, py::arg("ctrl_q") = prev,
                                          py::arg("compress") = compress));
            }
        }
    }
    return cir;
}

// _weight_reduction(qb1, qb2, k, classic=None): removes from qb1 the weight that qb2 holds,
// both in padded encoding.
py::object weight_reduction(rt::Frame& f) {
    py::object qb1 = f.arg(0), qb2 = f.arg(1), k = f.arg(2), classic = f.arg(3);
    py::object cir = new_circuit(f);
    if (Py_IS_TYPE(classic.ptr(), &PyLong_Type)) {
        // Every qubit of qb1 is set: clear the last ctrl_size of them, one CNOT each.
        py::object ctrl_size = min2(classic, py::int_(rt::len(qb2)));
        py::object uppers = slice(qb1, k - ctrl_size, k);
        uppers = rt::item(uppers, py::slice(py::none(), py::none(), py::int_(-1)));
        py::object lowers = slice(qb2, py::none(), ctrl_size);
        py::object pairs = f.g("zip")(uppers, lowers);
        for (py::handle pair : pairs) append(cir, f.g("CNOT")(rt::item(pair, 1), rt::item(pair, 0)));
        return cir;
    }
    const Py_ssize_t lower_len = rt::len(qb2);
    for (Py_ssize_t i = as_index(k - py::int_(1)); i >= 0; --i) {
        if (i >= lower_len) continue;
        py::object qc = rt::item(qb2, i);
        py::object ql = slice(qb1, py::int_(i), k);
        if (rt::len(ql) > 1) append(cir, f.g("_ladder_plus")(ql, qc));
        append(cir, f.g("CNOT")(qc, rt::item(qb1, -1)));
    }
    return cir;
}

// _weight_distribution_block(q_list, n, m, k, classic=None, compress=True)
py::object weight_distribution_block(rt::Frame& f) {
    py::object q_list = f.arg(0), n = f.arg(1), m = f.arg(2), k = f.arg(3);
    py::object classic = f.arg(4), compress = f.arg(5);
    if (rt::lt(m, n - m)) throw py::value_error("Expect the upper regime is bigger.");
    py::object qb_upper = slice(q_list, py::none(), k);
    py::object qb_lower = slice(q_list, m, m + k);
    py::object block = new_circuit(f);
    if (classic.is_none()) append(block, f.g("_padded_to_one_hot")(qb_upper, py::arg("reverse") = false));
    append(block, f.g("_distribute_weight")(qb_upper, qb_lower, n, m, k, py::arg("classic") = classic,
                                             py::arg("compress") = compress));
    if (classic.is_none()) append(block, f.g("_padded_to_one_hot")(qb_upper, py::arg("reverse") = true));
    append(block, f.g("_weight_reduction")(qb_upper, qb_lower, k, py::arg("classic") = classic));
    return block;
}

// ---------------------------------------------------------------------------------------
// Dicke state preparation
// ---------------------------------------------------------------------------------------

// _cal_left(n, k): upper-regime size of a block of n qubits holding weight up to k.
py::object cal_left(rt::Frame& f) {
    py::object n = f.arg(0), k = f.arg(1);
    py::object size = rt::floordiv(n, k);
    py::object resi = rt::mod(n, k);
    py::int_ two(2);
    if (rt::eq(size, py::int_(0))) return rt::none();
    if (rt::eq(rt::mod(size, two), py::int_(0))) return k * rt::floordiv(size, two) + resi;
    return k * f.g("ceil")(size / two);
}

// _grow_wbd_tree(n, k): layers of [(start, end), upper size or None] nodes, root first.
py::object grow_wbd_tree(rt::Frame& f) {
    py::object n = f.arg(0), k = f.arg(1);
    py::object cal_left_fn = f.g("_cal_left");
    auto node = [](py::object start, py::object end, py::object lw) {
        py::list item;
        item.append(py::make_tuple(start, end));
        item.append(lw);
        return item;
    };
    py::list root_layer;
    root_layer.append(node(py::int_(0), n, cal_left_fn(n, k)));
    py::list tree;
    tree.append(root_layer);
    for (;;) {
        py::list new_layer;
        for (py::handle parent : rt::item(tree, -1)) {
            py::object lw = rt::item(parent, 1);
            if (lw.is_none()) continue;
            py::object span = rt::item(parent, 0);
            py::object start = rt::item(span, 0), end = rt::item(span, 1);
            py::object l_end = start + lw;
            py::object sub_lw = cal_left_fn(lw, k);
            py::object sub_rw = cal_left_fn(end - start - lw, k);
            new_layer.append(node(start, l_end, rt::gt(lw, k) ? sub_lw : rt::none()));
            new_layer.append(node(l_end, end, rt::gt(end - l_end, k) ? sub_rw : rt::none()));
        }
        if (new_layer.empty()) return tree;
        tree.append(new_layer);
    }
}

// _movement_block(q_list, compress=True): moves the padded weight's first one, with the
// right amplitude, onto q_list[0].
py::object movement_block(rt::Frame& f) {
    py::object q_list = f.arg(0), compress = f.arg(1);
    const Py_ssize_t n = rt::len(q_list);
    py::object cir = new_circuit(f);
    py::object rotation_swap_fn = f.g("_rotation_swap");
    if (n == 2) {
        py::object a = rt::item(q_list, 0), b = rt::item(q_list, 1), ang = acos_of(f, 0.0);
        append(cir, rotation_swap_fn(a, b, ang, py::arg("compress") = compress));
        return cir;
    }
    if (n == 1) return cir;
    py::object first = rt::item(q_list, 0), second = rt::item(q_list, 1);
    append(cir, rotation_swap_fn(first, second, acos_of(f, 2.0 / double(n) - 1.0),
                                 py::arg("compress") = compress));
    // Every step reads q_list[0] afresh, then its target, its angle and its extra control.
    for (Py_ssize_t i = 2; i < n; ++i) {
        py::object head = rt::item(q_list, 0);
        py::object target = rt::item(q_list, i);
        py::object ang = acos_of(f, double(2 * i) / double(n) - 1.0);
        py::object prev = rt::item(q_list, i - 1);
        append(cir, rotation_swap_fn(head, target, ang, py::arg("ctrl_q") = prev,
                                     py::arg("compress") = compress));
    }
    return cir;
}

// _smooth_block(q_list, compress=True): padded weight w on q_list becomes D(len, w).
py::object smooth_block(rt::Frame& f) {
    py::object q_list = f.arg(0), compress = f.arg(1);
    py::object cir = new_circuit(f);
    if (rt::len(q_list) == 1) return cir;
    append(cir, f.g("_movement_block")(q_list, py::arg("compress") = compress));
    py::object rest = slice(q_list, py::int_(1), py::none());
    append(cir, f.g("_smooth_block")(rest, py::arg("compress") = compress));
    return cir;
}

// prepare_dicke_state(q_list, k, compress=True): all zeros on q_list to D(len(q_list), k).
py::object prepare_dicke_state(rt::Frame& f) {
    py::object q_list = f.arg(0), k = f.arg(1), compress = f.arg(2);
    // An integer of another type (a numpy integer) would steer the root block onto an
    // inconsistent route; take its value as a built-in int.
    if (!Py_IS_TYPE(k.ptr(), &PyLong_Type) && !PyBool_Check(k.ptr())) k = checked(PyNumber_Index(k.ptr()));
    const Py_ssize_t n = rt::len(q_list);
    py::int_ n_obj(n);
    py::object cir = new_circuit(f);
    if (rt::gt(k, n_obj) || rt::lt(k, py::int_(0)) || n == 0)
        throw py::value_error("Invalid Dicke state parameter: k > n");
    if (rt::eq(k, n_obj)) {
        for (Py_ssize_t i = 0; i < n; ++i) append(cir, f.g("X")(rt::item(q_list, i)));
        return cir;
    }
    // Weights above half the list are prepared as their complement, flipped at the end.
    const bool tail_x = rt::gt(k, f.g("ceil")(n_obj / py::int_(2)));
    if (tail_x)
        k = n_obj - k;
    else if (rt::eq(k, py::int_(0)))
        return cir;
    for (py::handle q : slice(q_list, py::none(), k)) append(cir, f.g("X")(q));
    append(cir, f.g("BARRIER")(q_list));
    py::object tree = f.g("_grow_wbd_tree")(n_obj, k);
    for (py::handle layer : tree) {
        for (py::handle node : layer) {
            py::object span = rt::item(node, 0);
            py::object lw = rt::item(node, 1);
            py::object start = rt::item(span, 0);
            py::object q_work = slice(q_list, start, rt::item(span, 1));
            if (lw.is_none()) {
                append(cir, f.g("_smooth_block")(q_work, py::arg("compress") = compress));
                continue;
            }
            const Py_ssize_t w_size = rt::len(q_work);
            py::object block_fn = f.g("_weight_distribution_block");
            if (w_size == n)  // the root: its input is the known basis state of weight k
                append(cir, block_fn(q_work, n_obj, lw, k, py::arg("classic") = k, py::arg("compress") = compress));
            else
                append(cir, block_fn(q_work, py::int_(w_size), lw, k, py::arg("compress") = compress));
        }
    }
    if (tail_x)
        for (py::handle q : q_list) append(cir, f.g("X")(q));
    return cir;
}

// linear_w_state(q_list, compress=True): W state on a chain, neighbouring gates only.
py::object linear_w_state(rt::Frame& f) {
    py::object q_list = f.arg(0), compress = f.arg(1);
    const Py_ssize_t n = rt::len(q_list);
    if (n == 0) throw py::value_error("Apply on at least one qubit.");
    py::object cir = new_circuit(f);
    append(cir, f.g("X")(rt::item(q_list, 0)));
    // C++ leaves the order of a call's arguments open: each qubit is read, once per use and
    // left to right, before the angle is formed, as the interpreter would.
    for (Py_ssize_t i = 1; i < n; ++i) {
        py::object control_ry_fn = f.g("_control_ry");
        py::object prev = rt::item(q_list, i - 1), cur = rt::item(q_list, i);
        // Keep the excitation on q_list[i-1] with probability 1/(n-i+1).
        py::object ang = acos_of(f, 2.0 / double(n - i + 1) - 1.0);
        append(cir, control_ry_fn(prev, cur, ang, py::arg("compress") = compress));
        py::object control = rt::item(q_list, i);
        append(cir, f.g("CNOT")(control, rt::item(q_list, i - 1)));
    }
    return cir;
}

}  // namespace

TAMARIN_MODULE(ombrel, m) {
    m.from_import("math", {"ceil", "acos"});
    m.from_import("scipy.special", {"comb"});
    m.from_import("tamarin3.core", {"QCircuit", "X", "RY", "CNOT", "SWAP", "TOFFOLI", "BARRIER"});
    const py::object none = rt::none();
    const py::object yes = py::bool_(true), no = py::bool_(false);
    m.def("_control_ry", control_ry,
          {rt::arg("q1"), rt::arg("q2"), rt::arg("ang"), rt::arg("ctrl_q") = none, rt::arg("compress") = yes});
    m.def("_rotation_swap", rotation_swap,
          {rt::arg("q1"), rt::arg("q2"), rt::arg("ang"), rt::arg("ctrl_q") = none, rt::arg("compress") = yes});
    m.def("_padded_to_one_hot", padded_to_one_hot, {rt::arg("qb"), rt::arg("reverse") = no});
    m.def("_generate_ry_angles", generate_ry_angles, {rt::arg("n"), rt::arg("m"), rt::arg("nl")});
    m.def("_distribute_weight", distribute_weight,
          {rt::arg("qb1"), rt::arg("qb2"), rt::arg("n"), rt::arg("m"), rt::arg("k"), rt::arg("classic") = none,
           rt::arg("compress") = yes});
    m.def("_ladder_plus", ladder_plus, {rt::arg("qts"), rt::arg("qc")});
    m.def("_weight_reduction", weight_reduction,
          {rt::arg("qb1"), rt::arg("qb2"), rt::arg("k"), rt::arg("classic") = none});
    m.def("_weight_distribution_block", weight_distribution_block,
          {rt::arg("q_list"), rt::arg("n"), rt::arg("m"), rt::arg("k"), rt::arg("classic") = none,
           rt::arg("compress") = yes});
    m.def("_cal_left", cal_left, {rt::arg("n"), rt::arg("k")});
    m.def("_grow_wbd_tree", grow_wbd_tree, {rt::arg("n"), rt::arg("k")});
    m.def("_movement_block", movement_block, {rt::arg("q_list"), rt::arg("compress") = yes});
    m.def("_smooth_block", smooth_block, {rt::arg("q_list"), rt::arg("compress") = yes});
    m.def("prepare_dicke_state", prepare_dicke_state,
          {rt::arg("q_list"), rt::arg("k"), rt::arg("compress") = yes},
          rt::doc("A new QCircuit that turns the all-zero state of q_list into the Dicke state D(n, k): the\n"
                  "equal superposition, every amplitude +1/sqrt(C(n, k)), of the n-qubit basis states with\n"
                  "exactly k ones.\n\n"
                  "q_list: a list of n >= 1 qubit addresses (any two may interact: the circuit is a\n"
                  "    short-depth tree of blocks).\n"
                  "k: the Hamming weight, an integer with 0 <= k <= n; anything else, or an empty q_list,\n"
                  "    raises ValueError 'Invalid Dicke state parameter: k > n'. k > n/2 is prepared as\n"
                  "    n - k followed by X on every qubit.\n"
                  "compress: True builds controlled rotations with control(); False decomposes them into\n"
                  "    RY, CNOT and TOFFOLI gates (the same unitary).\n"
                  "Nothing is run. k = 1 gives the W state; see linear_w_state for a nearest-neighbour form."));
    m.def("linear_w_state", linear_w_state, {rt::arg("q_list"), rt::arg("compress") = yes},
          rt::doc("A new QCircuit that turns the all-zero state of q_list into the W state: amplitude\n"
                  "+1/sqrt(n) on each of the n basis states with exactly one qubit set.\n\n"
                  "q_list: a list of n >= 1 qubit addresses; every gate acts on neighbouring entries\n"
                  "    q_list[i - 1], q_list[i] only (suits qubits on a line). An empty list raises\n"
                  "    ValueError 'Apply on at least one qubit.'.\n"
                  "compress: as for prepare_dicke_state.\n"
                  "Nothing is run."));
}
