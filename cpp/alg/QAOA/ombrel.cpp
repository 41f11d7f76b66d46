// tamarin_alg.QAOA.ombrel: short-depth Dicke state and linear W state preparation.
//
// Every function builds a new circuit from the framework names bound in the module
// (looked up at call time, as the module's own helpers are), so the gate order and the
// arguments handed to the framework are exactly those of the equivalent Python code.
// Qubit addresses, weights and block sizes from the caller stay Python objects and go
// through the interpreter; only the rotation-angle tables are computed here, from exact
// binomial counts.
//
// None of this runs Python code that would check for signals, and a large Dicke state takes
// minutes (millions of gates): every loop and every level of the smooth block's recursion calls
// rt::check_signals, so Ctrl-C stops it within a step.
#include <tamarin_rt/runtime.hpp>

namespace py = pybind11;

namespace {

// The integer a range() would take from `value` (TypeError for a float, as range gives).
Py_ssize_t as_index(py::handle value) {
    py::object i = rt::checked(PyNumber_Index(value.ptr()));
    Py_ssize_t r = PyLong_AsSsize_t(i.ptr());
    if (r == -1 && PyErr_Occurred()) rt::throw_pending();
    return r;
}

// ---------------------------------------------------------------------------------------
// Rotation gadgets
// ---------------------------------------------------------------------------------------

// RY(ang) on q2 where q1 (and ctrl_q) is 1.
py::object control_ry(rt::Params<"q1, q2, ang, ctrl_q=None, compress=True">& f) {
    py::handle q1 = f["q1"], q2 = f["q2"], ang = f["ang"], ctrl_q = f["ctrl_q"];
    py::object cir = f.g("QCircuit")();
    if (rt::truth(f["compress"])) {
        py::object gate = f.g("RY")(q2, ang);
        cir << gate.attr("control")(ctrl_q.is_none() ? f.arg("q1") : py::object(rt::list_of({q1, ctrl_q})));
        return cir;
    }
    // RY(a/2) and RY(-a/2) around two flips of q2 conditioned on the controls.
    auto flip = [&] { return ctrl_q.is_none() ? f.g("CNOT")(q1, q2) : f.g("TOFFOLI")(q1, ctrl_q, q2); };
    const py::int_ two(2);
    cir << f.g("RY")(q2, ang / two);
    cir << flip();
    cir << f.g("RY")(q2, -ang / two);
    cir << flip();
    return cir;
}

// A rotation by ang/2 within |10>, |01> of (q1, q2).
py::object rotation_swap(rt::Params<"q1, q2, ang, ctrl_q=None, compress=True">& f) {
    py::handle q1 = f["q1"], q2 = f["q2"];
    py::object cir = f.g("QCircuit")();
    cir << f.g("CNOT")(q2, q1);
    if (f["ctrl_q"].is_none())
        cir << f.g("_control_ry")(q1, q2, f["ang"], py::arg("compress") = f["compress"]);
    else
        cir << f.g("_control_ry")(q1, q2, f["ang"], py::arg("ctrl_q") = f["ctrl_q"],
                                  py::arg("compress") = f["compress"]);
    cir << f.g("CNOT")(q2, q1);
    return cir;
}

// The CNOT chain from the padded to the one-hot weight encoding of qb, or back.
py::object padded_to_one_hot(rt::Params<"qb, reverse=False">& f) {
    py::object cir = f.g("QCircuit")();
    py::list seq = f.g("list")(f.g("zip")(rt::slice(f["qb"], 1, {}), f["qb"]));
    if (rt::truth(f["reverse"])) seq.attr("reverse")();
    for (py::handle pair : seq) {
        rt::check_signals();
        cir << rt::call({f.g("CNOT"), rt::item(pair, 0), rt::item(pair, 1)});
    }
    return cir;
}

// A cyclic shift of qts towards the front, controlled by qc.
py::object ladder_plus(rt::Params<"qts, qc">& f) {
    py::handle qts = f["qts"];
    py::object cir = f.g("QCircuit")();
    const Py_ssize_t n = rt::len(qts);
    for (Py_ssize_t i = 0; i + 1 < n; ++i) {
        rt::check_signals();
        cir << rt::call({f.g("SWAP"), rt::item(qts, i), rt::item(qts, i + 1)}).attr("control")(f["qc"]);
    }
    return cir;
}

// ---------------------------------------------------------------------------------------
// Weight-distribution block
// ---------------------------------------------------------------------------------------

// C(n, k) as an exact integer; 0 outside 0 <= k <= n, as the floating-point count gives.
py::object exact_comb(Py_ssize_t n, Py_ssize_t k) {
    if (n < 0 || k < 0 || k > n) return py::int_(0);
    static py::handle comb =
        py::object(py::module_::import("math").attr("comb")).release();  // kept for the process
    return comb(n, k);
}

// Angles that split weight nl between the upper m qubits and the lower n - m qubits of a
// block.  The counts are exact integers and each angle's ratio is one correctly rounded
// division, so the angles stay right for large blocks.
py::object generate_ry_angles(rt::Params<"n, m, nl">& f) {
    py::handle n = f["n"], m = f["m"], nl = f["nl"];
    const Py_ssize_t ctrl_size = as_index(f.g("min")(nl, n - m));
    py::list angles;
    if (ctrl_size <= 0) return angles;
    const Py_ssize_t n_i = as_index(n), m_i = as_index(m), nl_i = as_index(nl);
    py::object remaining = exact_comb(n_i, nl_i);  // acc_w[i]: strings with at least i ones below
    const py::int_ one(1), two(2);
    for (Py_ssize_t i = 0; i < ctrl_size; ++i) {
        rt::check_signals();
        py::object pw = exact_comb(m_i, nl_i - i) * exact_comb(n_i - m_i, i);
        angles.append(f.g("acos")(two * pw / remaining - one));
        remaining = remaining - pw;
    }
    return angles;
}

// The moved weight written into qb2 in padded encoding, controlled by the one-hot weight on
// qb1, or by the known weight `classic`.
py::object distribute_weight(rt::Params<"qb1, qb2, n, m, k, classic=None, compress=True">& f) {
    py::handle qb2 = f["qb2"], n = f["n"], m = f["m"], k = f["k"], classic = f["classic"];
    py::object cir = f.g("QCircuit")();
    if (Py_IS_TYPE(classic.ptr(), &PyLong_Type)) {
        // The block's input is the known basis state of weight `classic`.
        // Kept verbatim: pinned by tests/test_ombrel.py::test_error_texts.
        if (rt::gt(classic, k)) throw py::value_error("The given classic assumption should less than k.");
        py::object ang = f.g("_generate_ry_angles")(n, m, classic);
        const Py_ssize_t ctrl_size = as_index(f.g("min")(classic, n - m));
        for (Py_ssize_t i = 0; i < ctrl_size; ++i) {
            rt::check_signals();
            if (i == 0)
                cir << rt::call({f.g("RY"), rt::item(qb2, 0), rt::item(ang, 0)});
            else
                cir << rt::call({f.g("_control_ry"), rt::item(qb2, i - 1), rt::item(qb2, i), rt::item(ang, i),
                                 py::arg("compress") = f["compress"]});
        }
        return cir;
    }
    // Quantum route: qb1 holds the weight one-hot, qb1[j] set for weight j + 1.
    for (Py_ssize_t j = as_index(k - py::int_(1)); j >= 0; --j) {
        py::object qc_u = rt::item(f["qb1"], j);
        py::int_ weight(j + 1);
        py::object ang = f.g("_generate_ry_angles")(n, m, weight);
        const Py_ssize_t ctrl_size = as_index(f.g("min")(weight, n - m));
        for (Py_ssize_t i = 0; i < ctrl_size; ++i) {
            rt::check_signals();
            if (i == 0)
                cir << rt::call({f.g("_control_ry"), qc_u, rt::item(qb2, 0), rt::item(ang, 0),
                                 py::arg("compress") = f["compress"]});
            else
                cir << rt::call({f.g("_control_ry"), qc_u, rt::item(qb2, i), rt::item(ang, i),
                                 py::arg("ctrl_q") = rt::item(qb2, i - 1),
                                 py::arg("compress") = f["compress"]});
        }
    }
    return cir;
}

// The weight that qb2 holds removed from qb1, both in padded encoding.
py::object weight_reduction(rt::Params<"qb1, qb2, k, classic=None">& f) {
    py::handle qb1 = f["qb1"], qb2 = f["qb2"], k = f["k"], classic = f["classic"];
    py::object cir = f.g("QCircuit")();
    if (Py_IS_TYPE(classic.ptr(), &PyLong_Type)) {
        // Every qubit of qb1 is set: clear the last ctrl_size of them, one CNOT each.
        py::object ctrl_size = f.g("min")(classic, rt::len(qb2));
        py::object uppers = rt::slice(rt::slice(qb1, k - ctrl_size, k), {}, {}, -1);
        py::object pairs = f.g("zip")(uppers, rt::slice(qb2, {}, ctrl_size));
        for (py::handle pair : pairs) {
            rt::check_signals();
            cir << rt::call({f.g("CNOT"), rt::item(pair, 1), rt::item(pair, 0)});
        }
        return cir;
    }
    const Py_ssize_t lower_len = rt::len(qb2);
    for (Py_ssize_t i = as_index(k - py::int_(1)); i >= 0; --i) {
        rt::check_signals();
        if (i >= lower_len) continue;
        py::object qc = rt::item(qb2, i);
        py::object ql = rt::slice(qb1, i, k);
        if (rt::len(ql) > 1) cir << f.g("_ladder_plus")(ql, qc);
        cir << rt::call({f.g("CNOT"), qc, rt::item(qb1, -1)});
    }
    return cir;
}

// The whole block: the weight on q_list[:k] split between the upper m and the lower n - m qubits.
py::object weight_distribution_block(rt::Params<"q_list, n, m, k, classic=None, compress=True">& f) {
    py::handle q_list = f["q_list"], n = f["n"], m = f["m"], k = f["k"], classic = f["classic"];
    // Kept verbatim: pinned by tests/test_ombrel.py::test_error_texts.
    if (rt::lt(m, n - m)) throw py::value_error("Expect the upper regime is bigger.");
    py::object qb_upper = rt::slice(q_list, {}, k);
    py::object qb_lower = rt::slice(q_list, m, m + k);
    py::object block = f.g("QCircuit")();
    if (classic.is_none()) block << f.g("_padded_to_one_hot")(qb_upper, py::arg("reverse") = false);
    block << f.g("_distribute_weight")(qb_upper, qb_lower, n, m, k, py::arg("classic") = classic,
                                       py::arg("compress") = f["compress"]);
    if (classic.is_none()) block << f.g("_padded_to_one_hot")(qb_upper, py::arg("reverse") = true);
    block << f.g("_weight_reduction")(qb_upper, qb_lower, k, py::arg("classic") = classic);
    return block;
}

// ---------------------------------------------------------------------------------------
// Dicke state preparation
// ---------------------------------------------------------------------------------------

// The upper-regime size of a block of n qubits holding weight up to k; None below k.
py::object cal_left(rt::Params<"n, k">& f) {
    py::handle n = f["n"], k = f["k"];
    py::object size = rt::floordiv(n, k);
    py::object resi = rt::mod(n, k);
    const py::int_ zero(0), two(2);
    if (rt::eq(size, zero)) return rt::none();
    if (rt::eq(rt::mod(size, two), zero)) return k * rt::floordiv(size, two) + resi;
    return k * f.g("ceil")(size / two);
}

// Layers of [(start, end), upper size or None] nodes, root first.
py::object grow_wbd_tree(rt::Params<"n, k">& f) {
    py::handle n = f["n"], k = f["k"];
    auto node = [](py::handle start, py::handle end, py::handle lw) {
        return rt::list_of({rt::tuple_of({start, end}), lw});
    };
    py::list tree = rt::list_of({rt::list_of({node(py::int_(0), n, f.g("_cal_left")(n, k))})});
    for (;;) {
        py::list new_layer;
        for (py::handle parent : rt::item(tree, -1)) {
            rt::check_signals();
            py::object lw = rt::item(parent, 1);
            if (lw.is_none()) continue;
            py::object span = rt::item(parent, 0);
            py::object start = rt::item(span, 0), end = rt::item(span, 1);
            py::object l_end = start + lw;
            py::object sub_lw = f.g("_cal_left")(lw, k);
            py::object sub_rw = f.g("_cal_left")(end - start - lw, k);
            new_layer.append(node(start, l_end, rt::gt(lw, k) ? sub_lw : rt::none()));
            new_layer.append(node(l_end, end, rt::gt(end - l_end, k) ? sub_rw : rt::none()));
        }
        if (new_layer.empty()) return tree;
        tree.append(new_layer);
    }
}

// The padded weight's first one moved, with the right amplitude, onto q_list[0].
py::object movement_block(rt::Params<"q_list, compress=True">& f) {
    py::handle q_list = f["q_list"];
    const Py_ssize_t n = rt::len(q_list);
    py::object cir = f.g("QCircuit")();
    if (n == 1) return cir;
    cir << rt::call({f.g("_rotation_swap"), rt::item(q_list, 0), rt::item(q_list, 1),
                     rt::call({f.g("acos"), 2.0 / double(n) - 1.0}), py::arg("compress") = f["compress"]});
    for (Py_ssize_t i = 2; i < n; ++i) {
        rt::check_signals();
        cir << rt::call({f.g("_rotation_swap"), rt::item(q_list, 0), rt::item(q_list, i),
                         rt::call({f.g("acos"), double(2 * i) / double(n) - 1.0}),
                         py::arg("ctrl_q") = rt::item(q_list, i - 1), py::arg("compress") = f["compress"]});
    }
    return cir;
}

// A padded weight w on q_list turned into D(len(q_list), w).
py::object smooth_block(rt::Params<"q_list, compress=True">& f) {
    rt::check_signals();
    py::object cir = f.g("QCircuit")();
    if (rt::len(f["q_list"]) == 1) return cir;
    cir << f.g("_movement_block")(f["q_list"], py::arg("compress") = f["compress"]);
    cir << rt::call(
        {f.g("_smooth_block"), rt::slice(f["q_list"], 1, {}), py::arg("compress") = f["compress"]});
    return cir;
}

// All zeros on q_list to D(len(q_list), k).
py::object prepare_dicke_state(rt::Params<"q_list, k, compress=True">& f) {
    py::handle q_list = f["q_list"], compress = f["compress"];
    py::object k = f.arg("k");
    // An integer of another type (a numpy integer) would steer the root block onto an
    // inconsistent route; take its value as a built-in int.
    if (!Py_IS_TYPE(k.ptr(), &PyLong_Type) && !PyBool_Check(k.ptr()))
        k = rt::checked(PyNumber_Index(k.ptr()));
    const Py_ssize_t n = rt::len(q_list);
    const py::int_ n_obj(n), zero(0);
    py::object cir = f.g("QCircuit")();
    if (rt::gt(k, n_obj) || rt::lt(k, zero) || n == 0)
        throw py::value_error("Invalid Dicke state parameter: k > n");
    if (rt::eq(k, n_obj)) {
        for (Py_ssize_t i = 0; i < n; ++i) {
            rt::check_signals();
            cir << f.g("X")(rt::item(q_list, i));
        }
        return cir;
    }
    // Weights above half the list are prepared as their complement, flipped at the end.
    const bool tail_x = rt::gt(k, f.g("ceil")(n_obj / py::int_(2)));
    if (tail_x)
        k = n_obj - k;
    else if (rt::eq(k, zero))
        return cir;
    for (py::handle q : rt::slice(q_list, {}, k)) {
        rt::check_signals();
        cir << f.g("X")(q);
    }
    cir << f.g("BARRIER")(q_list);
    for (py::handle layer : f.g("_grow_wbd_tree")(n_obj, k)) {
        for (py::handle node : layer) {
            rt::check_signals();
            py::object span = rt::item(node, 0);
            py::object lw = rt::item(node, 1);
            py::object start = rt::item(span, 0);
            py::object q_work = rt::slice(q_list, start, rt::item(span, 1));
            if (lw.is_none()) {
                cir << f.g("_smooth_block")(q_work, py::arg("compress") = compress);
                continue;
            }
            const Py_ssize_t w_size = rt::len(q_work);
            py::object block = f.g("_weight_distribution_block");
            if (w_size == n)  // the root: its input is the known basis state of weight k
                cir << block(q_work, n_obj, lw, k, py::arg("classic") = k, py::arg("compress") = compress);
            else
                cir << block(q_work, w_size, lw, k, py::arg("compress") = compress);
        }
    }
    if (tail_x)
        for (py::handle q : q_list) {
            rt::check_signals();
            cir << f.g("X")(q);
        }
    return cir;
}

// A W state on a chain, neighbouring gates only.
py::object linear_w_state(rt::Params<"q_list, compress=True">& f) {
    py::handle q_list = f["q_list"];
    const Py_ssize_t n = rt::len(q_list);
    if (n == 0) throw py::value_error("Apply on at least one qubit.");
    py::object cir = f.g("QCircuit")();
    cir << f.g("X")(rt::item(q_list, 0));
    for (Py_ssize_t i = 1; i < n; ++i) {
        rt::check_signals();
        // Keep the excitation on q_list[i-1] with probability 1/(n-i+1).
        cir << rt::call({f.g("_control_ry"), rt::item(q_list, i - 1), rt::item(q_list, i),
                         rt::call({f.g("acos"), 2.0 / double(n - i + 1) - 1.0}),
                         py::arg("compress") = f["compress"]});
        cir << rt::call({f.g("CNOT"), rt::item(q_list, i), rt::item(q_list, i - 1)});
    }
    return cir;
}

}  // namespace

TAMARIN_MODULE(ombrel, m,
               "Dicke and W state circuits, building blocks of QAOA: prepare_dicke_state (the Dicke\n"
               "state D(n, k) from a short-depth tree of weight-distribution blocks) and linear_w_state\n"
               "(the W state with gates between neighbouring qubits only). Re-exported by\n"
               "tamarin_alg.QAOA.") {
    m.imports(
        "from math import ceil, acos\n"
        "from scipy.special import comb\n"
        "from tamarin3.core import QCircuit, X, RY, CNOT, SWAP, TOFFOLI, BARRIER");
    m.defs({
        {"_control_ry", control_ry},
        {"_rotation_swap", rotation_swap},
        {"_padded_to_one_hot", padded_to_one_hot},
        {"_generate_ry_angles", generate_ry_angles},
        {"_distribute_weight", distribute_weight},
        {"_ladder_plus", ladder_plus},
        {"_weight_reduction", weight_reduction},
        {"_weight_distribution_block", weight_distribution_block},
        {"_cal_left", cal_left},
        {"_grow_wbd_tree", grow_wbd_tree},
        {"_movement_block", movement_block},
        {"_smooth_block", smooth_block},
        {"prepare_dicke_state", prepare_dicke_state,
         "A new QCircuit that turns the all-zero state of q_list into the Dicke state D(n, k): the\n"
         "equal superposition, every amplitude +1/sqrt(C(n, k)), of the n-qubit basis states with\n"
         "exactly k ones.\n\n"
         "q_list: a list of n >= 1 qubit addresses (any two may interact: the circuit is a\n"
         "    short-depth tree of blocks).\n"
         "k: the Hamming weight, an integer with 0 <= k <= n; anything else, or an empty q_list,\n"
         "    raises ValueError 'Invalid Dicke state parameter: k > n'. k > n/2 is prepared as\n"
         "    n - k followed by X on every qubit.\n"
         "compress: True builds controlled rotations with control(); False decomposes them into\n"
         "    RY, CNOT and TOFFOLI gates (the same unitary).\n"
         "Nothing is run. k = 1 gives the W state; see linear_w_state for a nearest-neighbour form.\n\n"
         "Errors:\n"
         "- k below 0 or above len(q_list), or an empty q_list: ValueError\n"
         "  \"Invalid Dicke state parameter: k > n\"."},
        {"linear_w_state", linear_w_state,
         "A new QCircuit that turns the all-zero state of q_list into the W state: amplitude\n"
         "+1/sqrt(n) on each of the n basis states with exactly one qubit set.\n\n"
         "q_list: a list of n >= 1 qubit addresses; every gate acts on neighbouring entries\n"
         "    q_list[i - 1], q_list[i] only (suits qubits on a line). An empty list raises\n"
         "    ValueError 'Apply on at least one qubit.'.\n"
         "compress: as for prepare_dicke_state.\n"
         "Nothing is run.\n\n"
         "Errors:\n"
         "- an empty q_list: ValueError \"Apply on at least one qubit.\"."},
    });
}
