// tamarin_alg.Grover.Ashlar: the Grover search core.
//
// The amplitude-amplification operator, a phase oracle for listed basis states, the Grover
// search circuit with its iteration-count formulas, and Grover adaptive search (a minimiser
// that runs one-shot Grover searches below a moving threshold).
//
// Caller values (qubit lists, thresholds, function values, iteration counts) stay Python
// objects: every operation on them goes through the interpreter, so their errors and result
// types are Python's.  Names such as QCircuit, Z or hadamard_circuit are looked up in the
// module globals when a function runs, as a Python module would.
#include <tamarin_rt/runtime.hpp>

namespace py = pybind11;

namespace {

// ---------------------------------------------------------------------------------------
// Amplification operator and phase oracle
// ---------------------------------------------------------------------------------------

// The default reflection about the all-zero state of q_zero.
py::object zero_reflection(rt::Frame& f, py::handle q_zero) {
    py::object X = f.g("X"), Z = f.g("Z");
    py::object circuit = f.g("QCircuit")();
    // With one qubit the reflection is X, Z, X: |0> becomes |1>, takes phase -1 and returns to
    // |0>, while |1> becomes |0>, is left alone and returns. So only the all-zero state changes
    // sign, and no controlled gate is needed.
    if (rt::len(q_zero) == 1) {
        py::object q = rt::item(q_zero, 0);
        circuit << X(q);
        circuit << Z(q);
        circuit << X(q);
        return circuit;
    }
    // X on every qubit turns all-zero into all-one, which a Z controlled by the others marks.
    py::object apply_QGate = f.g("apply_QGate");
    circuit << apply_QGate(q_zero, X);
    py::object last = rt::list_of({rt::item(q_zero, -1)});
    // Z on the last qubit, controlled by all the others (q_zero[:-1]), fires only on all ones. For
    // q_zero [a, b, c] that is Z on c controlled by a and b, acting on |111>, which the X layer
    // made from |000>. The second X layer below restores every qubit.
    circuit << rt::call({rt::call({apply_QGate, last, Z}).attr("control"), rt::slice(q_zero, {}, -1)});
    circuit << apply_QGate(q_zero, X);
    return circuit;
}

py::object amp_operator(
    rt::Params<
        "q_input=None, q_flip=None, q_zero=None, in_operator=None, flip_operator=None, zero_flip=None">& f) {
    // Each qubit argument passes through rt::wrap_list, so the slices and items below always work
    // on a list. q_flip defaults to a one-element list holding the last qubit of q_input, and an
    // empty q_input fails here with IndexError.
    py::object q_input = rt::wrap_list(f["q_input"]);
    py::object q_flip = f.arg("q_flip");
    if (q_flip.is_none()) q_flip = rt::list_of({rt::item(q_input, -1)});
    q_flip = rt::wrap_list(q_flip);
    py::object q_zero = f.arg("q_zero");
    // q_zero defaults to q_input itself, so by default the reflection covers the whole preparation
    // register.
    if (q_zero.is_none()) q_zero = q_input;
    q_zero = rt::wrap_list(q_zero);

    // Each operator left as None is replaced by its built-in default below. A given operator is
    // called with its qubit list and must return a circuit.
    py::object in_operator = f.arg("in_operator"), flip_operator = f.arg("flip_operator");
    py::object zero_flip = f.arg("zero_flip");
    // The preparation is built twice: one copy stands last as it is, the other is inverted.
    auto prepare = [&]() -> py::object {
        if (in_operator.is_none()) return f.g("apply_QGate")(q_input, f.g("H"));
        return in_operator(q_input);
    };
    // A caller's in_operator is called twice per amp_operator call, so it must return a fresh
    // circuit each time. Grover.cir calls it a third time for the initial preparation.
    py::object in_operator_no_dagger = prepare();
    py::object in_operator_to_invert = prepare();
    // The default oracle is a single Z on the last qubit of q_flip, which marks every state whose
    // last flip qubit is 1.
    py::object flip_circuit =
        flip_operator.is_none() ? f.g("Z")(rt::item(q_flip, -1)) : flip_operator(q_flip);
    py::object zero_circuit = zero_flip.is_none() ? zero_reflection(f, q_zero) : zero_flip(q_zero);

    py::object circuit = f.g("QCircuit")();
    // Appended in this order, the gates run as oracle, inverse preparation, reflection about zero
    // and preparation. That is one Grover iteration A S0 A† Sf applied to the current state.
    // Swapping the order changes the operator.
    circuit << flip_circuit;
    circuit << in_operator_to_invert.attr("dagger")();
    circuit << zero_circuit;
    circuit << in_operator_no_dagger;
    return circuit;
}

py::object mark_data_reflection(rt::Params<"qubits: list = None, mark_data=None">& f) {
    // Only an exact list passes: a tuple or a list subclass raises TypeError, as the help text
    // shows.
    rt::check_exact_type(f["qubits"], &PyList_Type, "qubits", true);
    py::object qubits = rt::wrap_list(f["qubits"]);
    py::object circuit = f.g("QCircuit")();
    py::object mark_data = f.arg("mark_data");
    // A single string key is wrapped into a one-key list. Without this the loop would walk its
    // characters and treat each one-character string as a key.
    if (PyUnicode_Check(mark_data.ptr())) mark_data = rt::list_of({mark_data});
    // n is the number of qubits, so each key is read only in its last n characters. A shorter key
    // raises IndexError in rt::item below.
    const Py_ssize_t n = rt::len(qubits);

    py::object X = f.g("X"), Z = f.g("Z"), BARRIER = f.g("BARRIER");
    const py::str zero("0");
    // Each key adds its own X layer, controlled Z and X layer. A key listed twice therefore
    // applies the phase -1 twice and cancels.
    for (py::handle marked : mark_data) {
        // Character -(j+1) belongs to qubits[j]; a "0" is turned into 1 around the
        // controlled Z, and a barrier keeps the other qubits' columns aligned.
        auto flip_zeros = [&] {
            for (Py_ssize_t j = 0; j < n; ++j) {
                rt::check_signals();  // many long keys take seconds, and no Python code runs here
                // For qubits [q0, q1, q2] and key "110": j=0 reads key[-1] '0' and puts X on q0,
                // while j=1 and j=2 read '1' and put barriers on q1 and q2. The marked state has
                // q2 q1 q0 = 1 1 0, which is index 6 = int("110", 2). Only the character "0" asks
                // for 0; any other character counts as 1.
                const bool wants_zero = rt::eq(rt::item(marked, -(j + 1)), zero);
                py::object q = rt::item(qubits, j);
                if (wants_zero)
                    circuit << X(q);
                else
                    circuit << BARRIER(rt::list_of({q}));
            }
        };
        // The first pass turns the key's state into all ones, so the controlled Z below marks
        // exactly that state. The identical second pass undoes the X gates.
        flip_zeros();
        circuit << rt::call({Z(rt::item(qubits, -1)).attr("control"), rt::slice(qubits, {}, -1)});
        flip_zeros();
    }
    return circuit;
}

// ---------------------------------------------------------------------------------------
// Grover search circuit and iteration counts
// ---------------------------------------------------------------------------------------

// The oracle a Grover object builds from its mark_data.
py::object grover_marked_oracle(rt::Params<"q_num">& f) {
    // The captured mark_data is the key list given to Grover. The argument named q_num is the
    // qubit list the oracle is called with, which is q_flip from amp_operator.
    // mark_data_reflection is looked up in the globals on every call.
    return rt::call({f.g("mark_data_reflection"), f["q_num"], f.captured(0)});
}

py::object grover_init(
    rt::Params<"self, in_operator=None, flip_operator=None, zero_flip=None, mark_data=None, "
               "amplify_operator=None">& f) {
    py::handle self = f["self"];
    py::object in_operator = f.arg("in_operator");
    // hadamard_circuit is fetched from the globals here, at construction, not when cir runs.
    if (in_operator.is_none()) in_operator = f.g("hadamard_circuit");
    self.attr("in_operator") = in_operator;
    py::object flip_operator = f.arg("flip_operator");
    // An explicit flip_operator wins over mark_data. When both are None, None is stored and
    // amp_operator later falls back to Z on the last flip qubit.
    if (flip_operator.is_none() && !f["mark_data"].is_none())
        flip_operator = rt::make_closure("s_f", "Grover.__init__.<locals>.s_f", grover_marked_oracle, f,
                                         rt::tuple_of({f["mark_data"]}));
    self.attr("flip_operator") = flip_operator;
    // zero_flip and amplify_operator are stored as given, including None. cir and amp_operator
    // apply the defaults.
    self.attr("u_s") = f["zero_flip"];
    self.attr("amplify") = f["amplify_operator"];
    return rt::none();
}

py::object grover_cir(rt::Params<"self, q_input=None, q_flip=None, q_zero=None, iternum: int = 1">& f) {
    // iternum must be exactly an int: a bool, a float or None raises TypeError before anything is
    // built.
    rt::check_exact_type(f["iternum"], &PyLong_Type, "iternum", false);
    py::handle self = f["self"];
    py::object q_input = rt::wrap_list(f["q_input"]);
    // Unlike amp_operator, cir defaults q_flip to the whole of q_input, not to its last qubit.
    // That changes which qubit the default oracle Z acts on.
    py::object q_flip = rt::wrap_list(f["q_flip"].is_none() ? q_input : f.arg("q_flip"));
    py::object q_zero = rt::wrap_list(f["q_zero"].is_none() ? q_input : f.arg("q_zero"));
    // Every qubit of the search once, for a caller-built amplification operator.
    py::object q_all = py::list(py::set(q_input + q_zero + q_flip));

    py::object amplify = self.attr("amplify");
    // A caller's amplify callable replaces amp_operator entirely, and in_operator, flip_operator
    // and u_s are then unused inside the iterations. amp_operator is looked up in the globals and
    // receives its arguments positionally, in its own parameter order.
    py::object amp_circuit =
        !amplify.is_none() ? amplify(q_all)
                           : rt::call({f.g("amp_operator"), q_input, q_flip, q_zero, self.attr("in_operator"),
                                       self.attr("flip_operator"), self.attr("u_s")});

    py::object circuit = f.g("QCircuit")();
    // The preparation is applied once on q_input. After that, the same amp_circuit object is
    // appended on every iteration.
    circuit << self.attr("in_operator")(q_input);
    py::object iternum = f.arg("iternum");
    const py::int_ zero(0), one(1);
    // The count goes down by Python subtraction, so iternum 3 appends the operator three times.
    // Zero or a negative count leaves only the preparation.
    while (rt::gt(iternum, zero)) {
        circuit << amp_circuit;
        iternum = rt::isub(iternum, one);
        // A count too large to build runs here until memory runs out: let Ctrl-C end it.
        rt::check_signals();
    }
    return circuit;
}

// floor(pi * sqrt(2**q_num / sol_num) / 4) as an int.
py::object iter_num(rt::Params<"q_num, sol_num">& f) {
    py::object np = f.g("np");
    // The true division gives a float. Example: q_num 4 and sol_num 1 give 16.0, sqrt 4.0, pi*4/4
    // = 3.14159…, floor 3.0 and int 3. sol_num 0 raises ZeroDivisionError here.
    py::object ratio = rt::pow(py::int_(2), f["q_num"]) / f["sol_num"];
    py::object root = rt::call({np.attr("sqrt"), ratio});
    py::object num = rt::call({np.attr("floor"), rt::attr(np, "pi") * root / py::int_(4)});
    return f.g("int")(num);
}

// (prob, theta): the chance of a marked state after iternum iterations, and the angle of one.
py::object iter_analysis(rt::Params<"q_num, sol_num, iternum=1">& f) {
    py::object np = f.g("np");
    // Worked example: q_num 2 and sol_num 1 give sol_prob 0.25 and sqrt 0.5. arcsin(0.5) is pi/6,
    // so theta = pi/3. For iternum 1, half_turns is 1.5 and 1.5*pi/3 = pi/2, so prob =
    // sin(pi/2)**2 = 1.0.
    py::object sol_prob = f.arg("sol_num") / rt::pow(py::int_(2), f["q_num"]);
    py::object theta = py::int_(2) * rt::call({np.attr("arcsin"), rt::call({np.attr("sqrt"), sol_prob})});
    py::object half_turns = (py::int_(2) * f.arg("iternum") + py::int_(1)) / py::int_(2);
    py::object prob = rt::pow(rt::call({np.attr("sin"), half_turns * theta}), py::int_(2));
    return rt::tuple_of({prob, theta});
}

// ---------------------------------------------------------------------------------------
// Grover adaptive search
// ---------------------------------------------------------------------------------------

py::object gas_init(rt::Params<"self, init_value, n_index, init_circuit=None, oracle_circuit=None">& f) {
    py::handle self = f["self"];
    // _current_min is the moving threshold. _init_circuit and _oracle_circuit read it each time
    // Grover calls them, and run lowers it on every improvement.
    self.attr("_current_min") = f["init_value"];
    self.attr("n_index") = f["n_index"];
    // n_value is set by run before each search, from n_value_function applied to the current
    // threshold.
    self.attr("n_value") = py::none();
    self.attr("init_circuit") = f["init_circuit"];
    self.attr("oracle_circuit") = f["oracle_circuit"];
    return rt::none();
}

// The preparation handed to Grover: the caller's builder at the current threshold, or
// Hadamard gates on the index qubits.
py::object gas_init_circuit(rt::Params<"self, qlist">& f) {
    py::handle self = f["self"];
    py::object builder = self.attr("init_circuit");
    // The default puts Hadamard gates on qlist[:n_index] only, so the value register stays in all
    // zeros.
    if (builder.is_none()) return f.g("hadamard_circuit")(rt::slice(f["qlist"], {}, self.attr("n_index")));
    // A caller's builder receives the whole list (index qubits then value qubits) and the current
    // threshold, positionally.
    return rt::call({builder, f["qlist"], self.attr("_current_min")});
}

// The oracle handed to Grover: the caller's builder at the current threshold, or a Z on the
// last qubit of the search (the sign qubit of the value register when there is one).
py::object gas_oracle_circuit(rt::Params<"self, qlist">& f) {
    py::handle self = f["self"];
    py::object builder = self.attr("oracle_circuit");
    // qlist holds the index qubits followed by the value register. With n_value 0 the last qubit
    // is therefore the last index qubit.
    if (builder.is_none()) return f.g("Z")(rt::item(f["qlist"], -1));
    return rt::call({builder, f["qlist"], self.attr("_current_min")});
}

// The bit list of a measured key: element i is the bit of index qubit i.
py::object key_to_bits(rt::Frame& f, py::handle n_index, py::handle key) {
    // "{0:%s}" % 3 gives "{0:3}", which left-aligns a string key in a field of n_index characters.
    // Key "110" stays "110", becomes bits [1, 1, 0] and is reversed to [0, 1, 1], matching qubit
    // order. A two-character key becomes "11 ", and its space is a 0 bit.
    py::object padded = rt::mod(py::str("{0:%s}"), n_index).attr("format")(key);
    const py::str one_char("1");
    py::list bits;
    for (py::handle ch : padded) bits.append(py::int_(rt::eq(ch, one_char) ? 1 : 0));
    // The numpy round trip turns the bits into a plain list of ints, which reverse() then flips in
    // place.
    py::object as_ints = f.g("np").attr("array")(bits).attr("tolist")();
    as_ints.attr("reverse")();
    return as_ints;
}

// Minimise value_function over the index keys; returns (list of bit lists, minimum).
py::object gas_run(rt::Params<"self, continue_times: int = 3, n_value_function=None, value_function=None, "
                              "rotation_change='random', process_show=False">& f) {
    // continue_times must be exactly an int: a bool, a float or None raises TypeError before any
    // search.
    rt::check_exact_type(f["continue_times"], &PyLong_Type, "continue_times", false);
    py::handle self = f["self"], rotation_change = f["rotation_change"], process_show = f["process_show"];

    const py::int_ zero(0), two(2);
    const py::float_ growth(1.34);
    const py::str random_word("random"), increase_word("increase");

    // The stop rule "every key measured" needs 2**n_index only while a list can hold that many
    // keys; past 64 index qubits it never applies, and the power itself (2**(2**40), say) would
    // take the run hours before the program's own size check refuses it.
    py::object n_index_at_start = self.attr("n_index");
    // For n_index 3 the all-keys stop fires once 8 distinct keys have been measured. For an int
    // n_index of 64 or more, num_all_solutions is None and the stop rule is skipped in the test
    // below.
    const bool countable = !PyLong_Check(n_index_at_start.ptr()) || rt::lt(n_index_at_start, py::int_(64));
    py::object num_all_solutions = countable ? rt::pow(two, n_index_at_start) : py::none();
    // One simulator is reused for every search of the run.
    py::object machine = f.g("CPUQVM")();
    // minimum_res starts at the threshold. When no key goes below it, run returns that threshold
    // unchanged.
    py::object minimum_res = self.attr("_current_min");
    py::list minimum_indexes, indexes_measured;
    // rotations counts the searches of the whole run: each cycle adds its search count at the
    // improvement, and the last cycle adds its count after the loop.
    long long rotations = 0;
    long long loops_with_no_improvement = 1;

    for (bool searching = true; searching;) {
        // A cycle: every search below the same threshold, the iteration count growing
        // after each search that finds nothing lower.
        py::object m = py::int_(1);
        // Each new cycle starts again from m = 1 and a count of 1.
        loops_with_no_improvement = 1;
        for (;;) {
            // n_value_function is called before every search, so the value register may change
            // size as the threshold drops.
            self.attr("n_value") = f["n_value_function"](self.attr("_current_min"));
            // A negative size would shrink the program below the index qubits, and keys too
            // short to be keys would be read as the answer.
            py::object n_value = self.attr("n_value");
            if (PyLong_Check(n_value.ptr()) && rt::lt(n_value, zero))
                rt::raisef(PyExc_ValueError,
                           "n_value_function returned %S: the value register needs a "
                           "non-negative number of qubits",
                           n_value.ptr());
            py::object n_index = self.attr("n_index");
            // The search qubits come from a program sized n_index + n_value. A separate program is
            // built below to hold the circuit and the measurement.
            py::object q_index_value = f.g("QProg")(n_index + self.attr("n_value")).attr("qubits")();

            py::object rotation_count;
            if (rt::eq(rotation_change, random_word)) {
                // m grows 1, 1.34, 1.7956, 2.406, … For 'random', any m below 2 gives one
                // iteration. Otherwise the count is drawn from numpy's global generator between
                // low 1 and high m, where high is exclusive.
                if (rt::lt(m, two))
                    rotation_count = py::int_(1);
                else
                    rotation_count =
                        f.g("np").attr("random").attr("randint")(py::arg("low") = 1, py::arg("high") = m);
            } else if (rt::eq(rotation_change, increase_word)) {
                // For 'increase', int truncates m, so successive failed searches give 1, 1, 1, 2,
                // 3, … iterations until m reaches its cap.
                rotation_count = f.g("int")(m);
            } else {
                // NameError kept: pinned by tests/test_Ashlar.py::test_run_unknown_rotation_change.
                rt::raise(PyExc_NameError, "Method not recognized");
            }
            if (rt::truth(process_show))
                rt::print(py::str("======searching"), py::int_(loops_with_no_improvement),
                          py::str(",rotation ="), rotation_count, py::str("======"));

            // The bound methods are passed as operators, so every call inside Grover reads the
            // current _current_min.
            py::object grover = rt::call({f.g("Grover"), py::arg("in_operator") = self.attr("_init_circuit"),
                                          py::arg("flip_operator") = self.attr("_oracle_circuit")});
            // The preparation and oracle act on all qubits, while the reflection about zero covers
            // only the index qubits.
            py::object circuit = rt::call(
                {grover.attr("cir"), py::arg("q_input") = q_index_value, py::arg("q_flip") = q_index_value,
                 py::arg("q_zero") = rt::slice(q_index_value, {}, self.attr("n_index")),
                 py::arg("iternum") = rotation_count});
            py::object prog = f.g("QProg")();
            prog << circuit;
            // Only the index qubits are measured, so the outcome key describes the index register
            // alone.
            prog << rt::call({f.g("measure_all"), rt::slice(q_index_value, {}, self.attr("n_index")),
                              rt::slice(q_index_value, {}, self.attr("n_index"))});
            // A single shot leaves one key in the probability dict. That key is the measured
            // index.
            machine.attr("run")(prog, py::arg("shots") = 1);
            py::object observed = machine.attr("result")().attr("get_prob_dict")();
            py::object outcome = rt::item(py::list(observed.attr("keys")()), 0);

            py::object current_value = f["value_function"](outcome);
            // A negative difference means the key beat the threshold. Zero means it tied the
            // threshold.
            py::object v = current_value - self.attr("_current_min");
            if (rt::lt(v, zero)) {
                indexes_measured.append(outcome);
                minimum_res = current_value;
                // An improvement replaces the list of minimum keys with this one key, because keys
                // at the old value no longer reach the minimum.
                minimum_indexes = rt::list_of({outcome});
                if (rt::truth(process_show)) {
                    rt::print(py::str("Current minimum Key: "), outcome);
                    rt::print(py::str("Current minimum Value: "), current_value);
                }
                self.attr("_current_min") = current_value;
                rotations += loops_with_no_improvement;
                // Leaving the inner loop starts a new cycle with m reset to 1 below the lowered
                // threshold.
                break;  // a new cycle below the new threshold
            }
            // A key is recorded once, and the record spans every cycle of the run. The all-keys
            // stop below therefore counts distinct keys over the whole run.
            if (!rt::contains(indexes_measured, outcome)) indexes_measured.append(outcome);
            if (rt::eq(v, zero)) {
                // A tie adds the key to the minimum keys once, either at the starting threshold or
                // at a minimum found earlier.
                if (!rt::contains(minimum_indexes, outcome)) minimum_indexes.append(outcome);
                if (rt::truth(process_show)) {
                    rt::print(py::str("minimum Key Again: "), outcome);
                    rt::print(py::str("minimum Value No Change: "), minimum_res);
                }
            }
            // The cap is 2**(n_index/2), the square root of the key count, as a float. For n_index
            // 4 it is 4.0, so m stops growing at 4.0.
            py::object cap = rt::pow(two, rt::attr(self, "n_index") / two);
            m = f.g("min")(m * growth, cap);
            // With continue_times 3, a cycle ends the run after its third search in a row without
            // improvement, unless every key has been measured first.
            if (rt::ge(py::int_(loops_with_no_improvement), f["continue_times"]) ||
                (countable && rt::eq(py::int_(rt::len(indexes_measured)), num_all_solutions))) {
                searching = false;
                break;
            }
            ++loops_with_no_improvement;
        }
    }
    // The final cycle's searches, none of which improved, are added here.
    rotations += loops_with_no_improvement;

    // The set drops repeated keys and gives no fixed order for the returned bit lists.
    py::list unique_minimum_indexes = py::list(py::set(minimum_indexes));
    py::list opt_xs;
    py::object n_index = self.attr("n_index");
    for (py::handle key : unique_minimum_indexes) opt_xs.append(key_to_bits(f, n_index, key));
    if (rt::truth(process_show)) rt::print(py::str("rotations: "), py::int_(rotations));
    return rt::tuple_of({opt_xs, minimum_res});
}

// Two's-complement value, sign bit first.
py::object gas_bin_to_int(rt::Params<"bin_value">& f) {
    py::handle bin_value = f["bin_value"];
    // A leading "1" is read as a negative two's-complement number: "101" gives 5 - 2.0**3 = -3.0.
    // The float power makes every negative result a float.
    if (rt::truth(bin_value.attr("startswith")("1"))) {
        py::object value = rt::call({f.g("int"), bin_value, 2});
        return value - rt::pow(py::float_(2.0), py::int_(rt::len(bin_value)));
    }
    // Without a leading "1" the plain int is returned: "011" gives 3.
    return rt::call({f.g("int"), bin_value, 2});
}

}  // namespace

TAMARIN_MODULE(Ashlar, m,
               "Grover search core: amp_operator (the amplitude-amplification operator),\n"
               "mark_data_reflection (a phase oracle for listed keys), Grover (the search circuit),\n"
               "iter_num and iter_analysis (the iteration count and the success probability) and\n"
               "GroverAdaptiveSearch (a minimiser by one-shot Grover searches below a moving threshold).\n"
               "Re-exported by tamarin_alg.Grover, through which the amplitude-estimation and QUBO\n"
               "modules import it.") {
    m.imports(
        "from tamarin3.core import CPUQVM, QCircuit, QProg, Z, X, H, BARRIER\n"
        "import numpy as np\n"
        "from ..plugin import *");

    m.cls("Grover", {},
          "A Grover search problem; cir() builds its search circuit.\n\n"
          "An operator is a callable that takes a list of qubit addresses and returns a new\n"
          "QCircuit for them (a fresh one per call: it may be called several times).\n\n"
          "in_operator: the preparation A from all zeros (its circuit must support dagger());\n"
          "    None: a Hadamard gate on every qubit.\n"
          "flip_operator: the oracle, giving phase -1 to the good states; it wins over mark_data.\n"
          "    None: the phase oracle of mark_data when that is given, else Z on the last qubit.\n"
          "zero_flip: the reflection about the all-zero state; None: built in.\n"
          "mark_data: a key such as '101', or a list of keys, marked by mark_data_reflection.\n"
          "amplify_operator: a callable that takes every qubit of the search (in no fixed order)\n"
          "    and returns the whole amplification circuit; replaces the three above in it.\n"
          "Nothing is checked, built or run here.\n\n"
          "Errors:\n"
          "- cir(iternum=...) not exactly an int (2.0, True, None): TypeError\n"
          "  \"Argument 'iternum' has incorrect type (expected int, got float)\".\n"
          "- cir of a Grover made with mark_data, q_input a tuple: TypeError\n"
          "  \"Argument 'qubits' has incorrect type (expected list, got tuple)\".\n"
          "- an operator that is a circuit, not a callable: TypeError\n"
          "  \"'tamarin3.core.QCircuit' object is not callable\".\n"
          "- cir with an empty q_input: IndexError \"list index out of range\".",
          {
              {"__init__", grover_init, "Store the operators of the search problem (see the class help)."},
              {"cir", grover_cir,
               "The Grover search circuit: the preparation on q_input followed by iternum\n"
               "applications of the amplification operator (see amp_operator).\n\n"
               "q_input: the search register, a list of qubit addresses (a single address is\n"
               "    wrapped into a list); required in practice.\n"
               "q_flip: the qubits handed to the oracle; None: all of q_input.\n"
               "q_zero: the qubits of the reflection about all zeros; None: all of q_input.\n"
               "iternum: the number of Grover iterations, exactly an int (a bool, a float or None\n"
               "    raises TypeError); 0 or less gives the preparation alone.\n"
               "Returns a new QCircuit; nothing is run. Use iter_num for the usual iteration count."},
          });
    // These functions are module globals. Grover looks up amp_operator and mark_data_reflection by
    // name when it runs, so rebinding them in the module changes what Grover builds.
    m.defs({
        {"iter_num", iter_num,
         "The usual optimal number of Grover iterations, floor(pi * sqrt(2**q_num / sol_num) / 4).\n\n"
         "q_num: the number of search qubits (the space has 2**q_num states).\n"
         "sol_num: the number of marked states M.\n"
         "Returns an int, floored (not rounded): iter_num(4, 1) is 3. sol_num 0 raises\n"
         "ZeroDivisionError, a negative sol_num ValueError.\n\n"
         "Errors:\n"
         "- sol_num 0: ZeroDivisionError \"division by zero\".\n"
         "- sol_num negative: numpy warns \"invalid value encountered in sqrt\" (RuntimeWarning),\n"
         "  then ValueError \"cannot convert float NaN to integer\"."},
        {"iter_analysis", iter_analysis,
         "(prob, theta) of a Grover search after iternum iterations.\n\n"
         "q_num: the number of search qubits; sol_num: the number of marked states M;\n"
         "iternum: the number of Grover iterations.\n"
         "theta = 2 * arcsin(sqrt(M / 2**q_num)) is the rotation of one iteration, in radians;\n"
         "prob = sin((2 * iternum + 1) * theta / 2)**2 is the probability of measuring a marked\n"
         "state. Both are numpy floats; M above 2**q_num gives nan, M = 0 gives (0.0, 0.0)."},
        {"amp_operator", amp_operator,
         "The amplitude-amplification operator: oracle, inverse preparation, reflection about\n"
         "the all-zero state of q_zero, preparation, in this order, as a new QCircuit.\n\n"
         "q_input: the qubits of the preparation (a list of addresses; a single address is\n"
         "    wrapped); required in practice.\n"
         "q_flip: the qubits handed to the oracle; None: [q_input[-1]], the last qubit only.\n"
         "q_zero: the qubits of the reflection; None: q_input.\n"
         "in_operator, flip_operator, zero_flip: operators (callables taking a qubit list and\n"
         "    returning a new QCircuit) for the preparation, the oracle and the reflection.\n"
         "    Defaults: H on every qubit of q_input; Z on the last qubit of q_flip; X on every\n"
         "    qubit, Z on the last controlled by the others, X again.\n"
         "in_operator is called twice (one copy is inverted with dagger()). Nothing is checked\n"
         "or run; an empty q_input raises IndexError.\n\n"
         "Errors:\n"
         "- an empty q_input: IndexError \"list index out of range\".\n"
         "- an operator that is a circuit, not a callable: TypeError\n"
         "  \"'tamarin3.core.QCircuit' object is not callable\"."},
        {"mark_data_reflection", mark_data_reflection,
         "The phase oracle that gives phase -1 to each basis state named by a key.\n\n"
         "qubits: exactly a list of qubit addresses (a tuple or a list subclass raises\n"
         "    TypeError).\n"
         "mark_data: a key, or an iterable of keys. A key is read from its end: its last\n"
         "    character belongs to qubits[0], so int(key, 2) is the basis index; '0' asks for 0\n"
         "    and any other character for 1. Only the last len(qubits) characters are read; a\n"
         "    shorter key raises IndexError. A key listed twice cancels itself.\n"
         "Returns a new QCircuit; nothing is run.\n\n"
         "Errors:\n"
         "- qubits not exactly a list: TypeError\n"
         "  \"Argument 'qubits' has incorrect type (expected list, got tuple)\".\n"
         "- a key shorter than qubits: IndexError \"string index out of range\"."},
    });

    // _init_circuit and _oracle_circuit are the callables that run hands to Grover. _bin_to_int is
    // a static helper that run does not call.
    m.cls("GroverAdaptiveSearch", {},
          "Grover adaptive search: minimises a function of the 2**n_index keys of n_index\n"
          "index qubits by one-shot Grover searches below a moving threshold.\n\n"
          "init_value: the starting threshold; only keys with a value strictly below it count\n"
          "    as improvements. It is kept on the object (_current_min) and lowered by every\n"
          "    improvement, so a second run() starts from the first run's minimum.\n"
          "n_index: the number of index qubits (addresses 0 .. n_index - 1 of every search).\n"
          "init_circuit: callable (qubits, current_min) -> QCircuit preparing the search state\n"
          "    (must support dagger()); None: Hadamard gates on the index qubits.\n"
          "oracle_circuit: callable (qubits, current_min) -> QCircuit giving phase -1 to every\n"
          "    index state whose value is below current_min and leaving the value register as it\n"
          "    found it; None: Z on the last qubit. qubits holds the index qubits, then the value\n"
          "    register sized by run()'s n_value_function.\n"
          "Nothing is checked, built or run here.\n\n"
          "Errors:\n"
          "- run(continue_times=...) not exactly an int (5.0, True, None): TypeError\n"
          "  \"Argument 'continue_times' has incorrect type (expected int, got float)\".\n"
          "- run without n_value_function or value_function: TypeError\n"
          "  \"'NoneType' object is not callable\".\n"
          "- rotation_change neither 'random' nor 'increase': NameError \"Method not recognized\".\n"
          "- n_value_function returning a negative count (here -3): ValueError\n"
          "  \"n_value_function returned -3: the value register needs a non-negative number of qubits\".",
          {
              {"__init__", gas_init,
               "Store the threshold, the index size and the circuit builders (see the class help)."},
              {"_init_circuit", gas_init_circuit},
              {"_oracle_circuit", gas_oracle_circuit},
              {"run", gas_run,
               "Minimise value_function over the index keys; returns (bit lists, minimum).\n\n"
               "continue_times: how many searches in a row may bring no improvement before the run\n"
               "    stops (it also stops once every key has been measured); exactly an int, else\n"
               "    TypeError. Higher values find the minimum more often and cost more searches.\n"
               "n_value_function: callable current_min -> number of value qubits (required); a\n"
               "    negative count raises ValueError.\n"
               "value_function: callable key -> value of that key (required); the key is a string of\n"
               "    '0'/'1' whose last character is index qubit 0.\n"
               "rotation_change: 'random' (iteration count drawn from numpy's global generator) or\n"
               "    'increase'; any other word raises NameError 'Method not recognized'.\n"
               "process_show: print the progress lines (keys as measured, last character = qubit 0).\n"
               "Returns (opt_xs, minimum): every key of this run that reached the minimum, as a bit\n"
               "list whose element i is index qubit i (the key reversed: key '110' gives [0, 1, 1]),\n"
               "and the minimum value. When nothing went below the starting threshold, that threshold\n"
               "is returned with the keys measured at exactly that value: an empty list when no\n"
               "search measured one. The search is randomised: the result is the best value found,\n"
               "not a proven minimum."},
              rt::staticmethod("_bin_to_int", gas_bin_to_int),
          });
}
