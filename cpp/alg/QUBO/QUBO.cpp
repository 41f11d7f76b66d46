// tamarin_alg.QUBO.QUBO: quadratic functions of 0/1 variables,
//     Q(x) = x^T A x + b.x + c,
// held by `QuadraticBinary` (from a sympy expression or a dictionary of the three parts), the
// circuit that writes Q(x) into a two's-complement value register, and two minimisers:
// `QUBO_GAS_kelp` (Grover adaptive search) and `QUBO_QAOA` (the package's QAOA solver).
//
// Coefficients are caller values and stay Python objects: every sum, product and comparison on
// them goes through the interpreter, so lists, tuples, numpy arrays and sympy numbers behave
// exactly as they would in plain Python.  Every loop calls rt::check_signals: none runs Python
// code of its own, and a large function makes them long.
#include <tamarin_rt/runtime.hpp>

#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>

namespace py = pybind11;

namespace {

// float(x): a float of the interpreter, also for float subclasses such as numpy's float64.
py::object to_float(py::handle x) { return rt::checked(PyNumber_Float(x.ptr())); }

// ---------------------------------------------------------------------------------------
// Coefficients from a sympy expression
// ---------------------------------------------------------------------------------------

py::object quadratic_func_to_coeff(rt::Params<"quadratic_func">& f) {
    py::handle func = f["quadratic_func"];
    py::object sp = f.g("sp"), np = f.g("np");
    // The expression's free symbols are checked before sympy builds a polynomial, so an expression
    // without variables is refused with its own message rather than a generic one.
    py::list symbols(rt::attr(func, "free_symbols"));
    // Kept verbatim, in Chinese: pinned by tests/test_QUBO.py::test_construction_errors.
    if (symbols.size() == 0) throw py::value_error("无法从给定函数创建多项式：函数中没有变量。");

    // Each entry monoms[k] is a tuple of exponents, one per generator in gens order, and coeffs[k]
    // is its coefficient. For x*y + 3*x + 2 over (x, y), the pairs are (1, 1) with 1, (1, 0) with
    // 3 and (0, 0) with 2.
    py::object poly = sp.attr("Poly")(func);
    py::list monoms(poly.attr("monoms")());
    py::list coeffs(poly.attr("coeffs")());
    py::object gens = poly.attr("gens");
    // Every generator must be a variable: sympy also makes generators of pi, sqrt(2), 1/x or
    // sin(x), which are not 0/1 variables.
    for (py::handle gen : gens)
        if (!rt::truth(gen.attr("is_symbol"))) throw py::value_error("Input error.");
    // n sizes the linear vector and the n by n matrix; generator i becomes variable i.
    py::object n = py::int_(rt::len(gens));

    // The constant sits in a one-element array so that every case below stores through set_item. A
    // Poly merges equal monomials, so the all-zero monomial occurs at most once and is assigned
    // rather than added.
    py::object constant = np.attr("zeros")(1);
    py::object linear = np.attr("zeros")(n);
    py::object quadratic = np.attr("zeros")(rt::tuple_of({n, n}));

    py::object get_index = f.g("_get_index");
    py::object one = py::int_(1);
    for (std::size_t k = 0; k < monoms.size(); ++k) {
        py::handle a = coeffs[k];
        // x^k = x for a 0/1 variable: every positive exponent counts as one factor. Terms that
        // reduce to the same variable or pair (x^2 y and x y) therefore add up.
        py::list reduced;
        // Worked example: the exponents (2, 1) reduce to (1, 1), get_index finds positions [0, 1],
        // and the coefficient lands in quadratic[0][1]. The exponents (2, 0) reduce to (1, 0) and
        // go to linear[0].
        for (py::handle e : py::reinterpret_borrow<py::object>(monoms[k]))
            reduced.append(py::int_(rt::gt(e, py::int_(0)) ? 1 : 0));
        py::list at(get_index(py::tuple(reduced), one));
        // Branches on how many variables the reduced monomial holds. get_index returns positions
        // in ascending order, so pair terms fill only the upper triangle and the lower triangle
        // stays zero.
        switch (at.size()) {
            case 0:
                rt::set_item(constant, py::int_(0), a);
                break;
            case 1: {
                py::object i = at[0];
                // Adds rather than assigns, because x**2 and x are distinct monomials that reduce
                // to the same variable.
                rt::set_item(linear, i, rt::iadd(rt::item(linear, i), a));
                break;
            }
            case 2: {
                py::object row = rt::item(quadratic, at[0]);
                py::object j = at[1];
                rt::set_item(row, j, rt::iadd(rt::item(row, j), a));
                break;
            }
            default:  // a product of three or more variables is not quadratic
                throw py::value_error("Input error.");
        }
    }
    // Returns (A, b, c). The constant is taken back out of its numpy array, and every coefficient
    // has been stored into float arrays from np.zeros.
    return rt::tuple_of({quadratic, linear, rt::item(constant, 0)});
}

// ---------------------------------------------------------------------------------------
// QuadraticBinary
// ---------------------------------------------------------------------------------------

py::list zero_list(Py_ssize_t n) {
    // Each call builds a new list. The row loop in qb_init therefore gets distinct rows, so a
    // later write to one row leaves the others unchanged.
    py::list l;
    for (Py_ssize_t i = 0; i < n; ++i) l.append(py::int_(0));
    return l;
}

// Accepts a sympy expression or a dict. A dict is read by item lookup of all three keys, so it
// must hold each of them. The parts are stored as given, without copying them into arrays.
py::object qb_init(rt::Params<"self, problem">& f) {
    py::handle self = f["self"], problem = f["problem"];
    py::object quadratic, linear, constant;
    // The sympy test comes first, since an expression is not a dict and goes through
    // _quadratic_func_to_coeff from the module globals.
    if (py::isinstance(problem, rt::attr(f.g("sp"), "Basic"))) {
        py::object parts = f.g("_quadratic_func_to_coeff")(problem);
        quadratic = rt::item(parts, 0);
        linear = rt::item(parts, 1);
        constant = rt::item(parts, 2);
    } else if (PyDict_Check(problem.ptr())) {
        quadratic = rt::item(problem, py::str("quadratic"));
        linear = rt::item(problem, py::str("linear"));
        constant = rt::item(problem, py::str("constant"));
    } else {
        throw py::value_error("Input error.");
    }
    // The lengths are compared only when both parts are given; a missing part is then built to the
    // other's size below.
    if (!quadratic.is_none() && !linear.is_none()) {
        const Py_ssize_t nq = rt::len(quadratic);
        // "eqaul" kept verbatim: pinned by tests/test_QUBO.py::test_construction_errors.
        if (nq != rt::len(linear)) throw py::value_error("Quadratic size should be eqaul to linear size");
    }
    // A missing A becomes an n by n zero matrix, where n comes from b.
    if (quadratic.is_none() && !linear.is_none()) {
        const Py_ssize_t n = rt::len(linear);
        py::list rows;
        for (Py_ssize_t i = 0; i < n; ++i) rows.append(zero_list(n));
        quadratic = rows;
    }
    if (linear.is_none() && !quadratic.is_none()) linear = zero_list(rt::len(quadratic));
    // When both parts are missing, the function has one variable with all-zero coefficients.
    if (quadratic.is_none() && linear.is_none()) {
        linear = zero_list(1);
        quadratic = rt::list_of({zero_list(1)});
    }
    // The minimisers read these three attributes directly; shifted_function passes the same A and
    // b objects on to a new QuadraticBinary.
    self.attr("constant") = constant;
    self.attr("linear") = linear;
    self.attr("quadratic") = quadratic;
    return rt::none();
}

// sum() of the entries of `values` that satisfy keep(entry). The interpreter's own sum, not a
// loop of additions: newer interpreters add floats with compensation, and the register width
// rounds these bounds up to powers of two, so a last-bit difference can change it.
template <class Keep>
py::object sum_where(const rt::Frame& f, py::handle values, Keep keep) {
    // Kept values are collected first and then summed in a single call to the interpreter's sum.
    py::list kept;
    for (py::handle v : values) {
        rt::check_signals();
        if (keep(v)) kept.append(v);
    }
    return f.g("sum")(kept);
}

// sum() over the rows of `matrix` of each row's sum_where.
template <class Keep>
py::object sum_rows_where(const rt::Frame& f, py::handle matrix, Keep keep) {
    py::list row_sums;
    for (py::handle row : matrix) row_sums.append(sum_where(f, row, keep));
    return f.g("sum")(row_sums);
}

// int(np.ceil(np.log2(x))) + 1
long long bits_for(const rt::Frame& f, py::handle x) {
    // Worked example: for x = 8, log2 is 3, the ceiling is 3 and the result is 4. For x = 9, log2
    // is about 3.17, the ceiling is 4 and the result is 5. The + 1 leaves room for the sign qubit.
    py::object np = f.g("np");
    return py::int_(rt::call({np.attr("ceil"), rt::call({np.attr("log2"), x})})).cast<long long>() + 1;
}

// Sizes the registers for cir. Since every x_i is 0 or 1, Q(x) lies between the sum of all
// negative coefficients and the sum of all positive ones. The width is chosen to hold both bounds
// in two's complement.
py::object qb_query_qnumber(rt::Params<"self">& f) {
    py::handle self = f["self"];
    py::object np = f.g("np");
    py::object linear = rt::attr(self, "linear"), quadratic = rt::attr(self, "quadratic");
    py::object c = rt::attr(self, "constant");
    // np.max over the list yields a numpy integer; the 1 keeps a zero-variable function at one key
    // qubit.
    py::object n_key = rt::call({np.attr("max"), rt::list_of({1, rt::len(linear), rt::len(quadratic)})});

    const py::int_ zero(0);
    auto pos = [&](py::handle v) { return rt::gt(v, zero); };
    auto neg = [&](py::handle v) { return rt::lt(v, zero); };
    // Both triangles of A are summed, because cir weights each pair by a_ij + a_ji.
    py::object max_val = py::int_(0), min_val = py::int_(0);
    max_val = max_val + sum_rows_where(f, quadratic, pos);
    max_val = max_val + sum_where(f, linear, pos);
    if (pos(c)) max_val = max_val + c;
    min_val = min_val + sum_rows_where(f, quadratic, neg);
    min_val = min_val + sum_where(f, linear, neg);
    if (neg(c)) min_val = min_val + c;

    // Worked example: max_val = 5 gives log2(6), about 2.585, a ceiling of 3 and 4 bits, covering
    // up to 7. max_val = 0.5 gives log2(1.5), a ceiling of 1 and 2 bits.
    const long long pos_bits = pos(max_val) ? bits_for(f, max_val + py::int_(1)) : 0;
    long long neg_bits = 0;
    // Worked example: min_val = -3 gives log2(3), a ceiling of 2 and 3 bits, covering -4 to 3.
    // min_val = -0.25 gives log2 of -2 and 1 - 2 + 1 = -1 bits, which the max raises to 1.
    if (neg(min_val)) {
        // Values in [-1/2, 0) would get no sign qubit from the logarithm; the oracle marks
        // negative values by that qubit, so a negative minimum always has one.
        neg_bits = std::max(bits_for(f, f.g("abs")(min_val)), 1LL);
    }
    // Even a constant function gets a qubit: the oracle needs a last (sign) qubit to act on.
    const long long n_res = std::max({pos_bits, neg_bits, 1LL});
    // Returned as a list in the order [n_key, n_res] that gas_n_value_function indexes with 1.
    return rt::list_of({n_key, n_res});
}

// Works as phase encoding. Hadamards spread the value register, and each term of Q adds to value
// qubit j a phase of its weight times 2**j times 2*pi / 2**m, controlled by the key qubits it
// needs. The inverse QFT then turns the phase pattern into the value Q(x) mod 2**m.
py::object qb_cir(rt::Params<"self, q_key, q_res">& f) {
    py::handle self = f["self"], q_key = f["q_key"], q_res = f["q_res"];
    const Py_ssize_t n_key = rt::len(q_key);
    const Py_ssize_t m = rt::len(q_res);
    // pi * 2^(1 - m): the phase step of one unit on the lowest value qubit.
    const double factor = std::numbers::pi * std::ldexp(1.0, static_cast<int>(1 - m));
    auto angle = [&](Py_ssize_t j, py::handle weight) {
        return py::float_(factor * std::ldexp(1.0, static_cast<int>(j))) *
               py::reinterpret_borrow<py::object>(weight);
    };
    // U1(q_res[j], angle): one unit of weight on value qubit j.
    py::object U1 = f.g("U1");
    auto phase = [&](Py_ssize_t j, py::handle weight) {
        return rt::call({U1, rt::item(q_res, j), angle(j, weight)});
    };
    const py::int_ zero(0);

    py::object main_cir = f.g("QCircuit")();
    main_cir << f.g("hadamard_circuit")(q_res);

    py::object c = rt::attr(self, "constant");
    // The constant belongs to every assignment, so its phases are uncontrolled. A zero constant
    // adds no gates.
    if (rt::ne(c, zero))
        for (Py_ssize_t j = 0; j < m; ++j) {
            rt::check_signals();
            main_cir << phase(j, c);
        }

    py::object linear = rt::attr(self, "linear"), quadratic = rt::attr(self, "quadratic");
    // Because x_i squared equals x_i, the diagonal entry a_ii joins b_i as a single weight
    // controlled by q_key[i]. Both parts are indexed by positions in q_key, so q_key cannot be
    // longer than they are.
    for (Py_ssize_t i = 0; i < n_key; ++i) {
        rt::check_signals();
        py::object b_i = linear.is_none() ? py::object(zero) : rt::item(linear, i);
        py::object a_ii = quadratic.is_none() ? py::object(zero) : rt::item(rt::item(quadratic, i), i);
        py::object w = b_i + a_ii;
        // Zero weights add no gates, which keeps the circuit to the nonzero terms only.
        if (!rt::ne(w, zero)) continue;
        for (Py_ssize_t j = 0; j < m; ++j)
            main_cir << rt::call({phase(j, w).attr("control"), rt::item(q_key, i)});
    }
    if (!quadratic.is_none()) {
        for (Py_ssize_t i = 0; i < n_key; ++i) {
            // The product x_i x_j is symmetric, so a_ij and a_ji merge into one weight controlled
            // by both key qubits. That is why every entry of A counts.
            for (Py_ssize_t j = i + 1; j < n_key; ++j) {
                rt::check_signals();
                py::object a_ij = rt::item(rt::item(quadratic, i), j);
                py::object w = a_ij + rt::item(rt::item(quadratic, j), i);
                if (!rt::ne(w, zero)) continue;
                for (Py_ssize_t k = 0; k < m; ++k)
                    main_cir << rt::call(
                        {phase(k, w).attr("control"), rt::list_of({rt::item(q_key, i), rt::item(q_key, j)})});
            }
        }
    }
    // Without this step the value would remain only in the phases of the value register.
    main_cir << f.g("QFT")(q_res).attr("dagger")();
    return main_cir;
}

// Evaluates Q directly. b times the array gives elementwise products, and the builtin sum adds
// them. The double loop covers both triangles and the diagonal, with each term converted to float
// before it is added. Worked example: A = [[1, 2], [0, 0]], b = 0, c = 0 and x = [1, 1] give 1 + 2
// = 3.0.
py::object qb_function_value(rt::Params<"self, var_array">& f) {
    py::handle self = f["self"], var_array = f["var_array"];
    py::object linear = rt::attr(self, "linear");
    py::object lin = f.g("sum")(linear * rt::call({f.g("np").attr("array"), var_array}));
    py::object quad = py::float_(0.0);
    py::object quadratic = rt::attr(self, "quadratic");
    const Py_ssize_t len = rt::len(var_array);
    for (Py_ssize_t i = 0; i < len; ++i) {
        for (Py_ssize_t j = 0; j < len; ++j) {
            rt::check_signals();
            py::object a_ij = rt::item(rt::item(quadratic, i), j);
            py::object term = a_ij * rt::item(var_array, i);
            term = term * rt::item(var_array, j);
            quad = rt::iadd(quad, to_float(term));
        }
    }
    return to_float((rt::attr(self, "constant") + lin) + quad);
}

py::object qb_qubobytraversal(rt::Params<"self">& f) {
    py::handle self = f["self"];
    double min_value = std::numeric_limits<double>::infinity();
    py::list min_index;
    const Py_ssize_t n = rt::len(rt::attr(self, "linear"));
    py::object bit_to_list = f.g("_bit_to_list");
    // Looked up on the instance, so an override of function_value in a subclass is used.
    py::object function_value = rt::attr(self, "function_value");  // a subclass's own serves
    py::object n_obj = py::int_(n);
    // The count is capped at n >= 64 because shifting by 64 or more is undefined. A loop that long
    // is then stopped only by a signal.
    const std::uint64_t count = n >= 64 ? std::numeric_limits<std::uint64_t>::max() : std::uint64_t{1} << n;
    // NaN compares false with everything.  When every value is NaN (a NaN coefficient that every
    // assignment meets) nothing is a minimiser: ([], inf).  When NaN values stand among numbers
    // (an infinite coefficient times a 0 bit) the minimum over the others would be reported as
    // the answer: refused.
    py::object first_nan;
    bool any_number = false;
    auto refuse = [](py::handle x) {
        rt::raisef(PyExc_ValueError,
                   "qubobytraversal: the value of %S is NaN while other assignments have numbers "
                   "(an infinite coefficient times a 0 bit)",
                   x.ptr());
    };
    // Assignment i is written by _bit_to_list with x_0 as its most significant bit. The lists
    // therefore come in lexicographic order; for n = 2, i = 1 gives [0, 1].
    for (std::uint64_t i = 0; i < count; ++i) {
        rt::check_signals();
        py::object x = bit_to_list(py::int_(i), n_obj);
        const double v = to_float(function_value(x)).cast<double>();
        // A NaN seen after any number is refused at once. A NaN seen earlier is remembered, and
        // the first number that follows refuses it.
        if (std::isnan(v)) {
            if (any_number) refuse(x);
            if (!first_nan) first_nan = x;
            continue;
        }
        if (first_nan) refuse(first_nan);
        any_number = true;
        // A strictly lower value restarts the list of minimisers, and an equal value adds a tie.
        // Since min_value starts at infinity, the first number always replaces it.
        if (v < min_value) {
            min_value = v;
            min_index = rt::list_of({x});
        } else if (v == min_value) {
            min_index.append(x);
        }
    }
    // When every value was NaN, nothing was recorded and the result stays ([], inf).
    return rt::tuple_of({min_index, min_value});
}

// ---------------------------------------------------------------------------------------
// Module functions
// ---------------------------------------------------------------------------------------

py::object bit_to_list(rt::Params<"t, n">& f) {
    // Writes t in binary from the end of a list of n zeros, so element 0 is the most significant
    // bit. Worked example: t = 6 and n = 4 write 0 at -1, 1 at -2 and 1 at -3, giving [0, 1, 1,
    // 0]. A t that needs more than n bits runs p past the front of the list, and the list index
    // raises.
    py::object t = f.arg("t");
    py::object res = rt::list_of({0}) * f["n"];
    py::object p = py::int_(-1);
    const py::int_ two(2), one(1);
    while (rt::ne(t, py::int_(0))) {
        rt::set_item(res, p, rt::mod(t, two));
        t = t >> one;
        p = p - one;
    }
    return res;
}

// Returns, in ascending order, the positions whose entries equal item under Python's ==.
// _quadratic_func_to_coeff relies on that order to fill the upper triangle.
py::object get_index(rt::Params<"lst, item">& f) {
    py::handle item = f["item"];
    py::list res;
    Py_ssize_t pos = 0;
    for (py::handle v : f.arg("lst")) {
        if (rt::eq(v, item)) res.append(py::int_(pos));
        ++pos;
    }
    return res;
}

// Returns c + (1/n) sum of b + (1/n) sum of the diagonal + (1/n**2) sum of the entries above the
// diagonal; the lower triangle is not read. Worked example: n = 2, c = 0, b = [1, 1] and A = [[2,
// 4], [0, 0]] give 0 + 1 + 1 + 1 = 3. An empty A raises before 1/n is taken.
py::object pre_init_select(rt::Params<"quadratic, linear, constant">& f) {
    py::handle quadratic = f["quadratic"], linear = f["linear"];
    const Py_ssize_t n = rt::len(quadratic);
    // "float division" kept verbatim: pinned by tests/test_QUBO.py::test_private_helper_errors.
    if (n == 0) rt::raise(PyExc_ZeroDivisionError, "float division");
    const double m = 1.0 / static_cast<double>(n);
    const py::float_ m1(m), m2(m * m);
    py::object res = f.arg("constant");
    for (py::handle v : linear) res = rt::iadd(res, py::reinterpret_borrow<py::object>(v) * m1);
    for (Py_ssize_t i = 0; i < n; ++i) res = rt::iadd(res, rt::item(rt::item(quadratic, i), i) * m1);
    for (Py_ssize_t i = 0; i < n; ++i)
        for (Py_ssize_t j = i + 1; j < n; ++j) res = rt::iadd(res, rt::item(rt::item(quadratic, i), j) * m2);
    return res;
}

// ---------------------------------------------------------------------------------------
// QUBO_GAS_kelp: Grover adaptive search
// ---------------------------------------------------------------------------------------

// super(<class>, self).__init__(problem)
void init_base(rt::Params<"self, problem">& f, const char* class_name) {
    // The class is looked up by name in the module globals at call time, so each subclass passes
    // its own registered name.
    rt::call({rt::call({f.g("super"), f.g(class_name), f["self"]}).attr("__init__"), f["problem"]});
}

py::object gas_init(rt::Params<"self, problem">& f) {
    init_base(f, "QUBO_GAS_kelp");
    // Records the constant, which is Q at x = 0, as init_value.
    f["self"].attr("init_value") = rt::attr(f["self"], "constant");
    return rt::none();
}

// Q(x) - t: the same A and b (the very objects), the constant c - t.
py::object shifted_function(const rt::Frame& f, py::handle self, py::handle constant) {
    // Builds a new function whose A and b are the very objects of self, with only the constant
    // replaced.
    py::dict problem;
    problem["quadratic"] = rt::attr(self, "quadratic");
    problem["linear"] = rt::attr(self, "linear");
    problem["constant"] = constant;
    return f.g("QuadraticBinary")(problem);
}

py::object shifted_constant(py::handle self, py::handle current_min) {
    // Subtracting the threshold t moves it to zero, so Q(x) < t becomes a question of sign.
    return rt::attr(self, "constant") - current_min;
}

// The combined register holds n key qubits first and the value qubits after them. Marking the sign
// qubit flips the phase of exactly those x whose Q(x) - t is negative. Worked example: c = 3 and t
// = 5 give a shifted constant of -2, so x = 0 is marked.
py::object gas_flip_oracle_function(rt::Params<"self, q_index_value, current_min">& f) {
    py::handle self = f["self"], q_index_value = f["q_index_value"];
    const Py_ssize_t n = rt::len(rt::attr(self, "quadratic"));
    py::object q_index = rt::slice(q_index_value, {}, n);
    py::object q_value = rt::slice(q_index_value, n, {});
    py::object circuit = f.g("QCircuit")();
    py::object constant = shifted_constant(self, f["current_min"]);
    py::object quadratic_form = shifted_function(f, self, constant);
    // Write Q(x) - t, mark its sign qubit, then return the register to zeros.
    circuit << quadratic_form.attr("cir")(q_index, q_value);
    circuit << f.g("Z")(rt::item(q_value, -1));
    // This is a new circuit from a second cir call, inverted. It uncomputes the value register so
    // that the register carries no value into Grover's diffusion.
    circuit << quadratic_form.attr("cir")(q_index, q_value).attr("dagger")();
    return circuit;
}

// Sizes the value register for Q - t using the same shifted constant as the oracle, so that the
// oracle's circuits get a register as wide as query_qnumber asks for Q - t.
py::object gas_n_value_function(rt::Params<"self, current_min">& f) {
    py::handle self = f["self"];
    py::dict problem;
    problem["quadratic"] = rt::attr(self, "quadratic");
    problem["linear"] = rt::attr(self, "linear");
    problem["constant"] = shifted_constant(self, f["current_min"]);
    return rt::item(f.g("QuadraticBinary")(problem).attr("query_qnumber")(), 1);
}

// Worked example: the key "011" becomes [0, 1, 1] and, reversed, [1, 1, 0], that is x_0 = 1, x_1 =
// 1 and x_2 = 0. The result is not converted to float, so integer coefficients give an integer
// value.
py::object gas_value_function(rt::Params<"self, var_array">& f) {
    py::handle self = f["self"];
    py::list bits;
    for (py::handle ch : f.arg("var_array")) bits.append(py::int_(py::reinterpret_borrow<py::object>(ch)));
    if (PyList_Reverse(bits.ptr()) != 0) rt::throw_pending();  // the key's last character is x_0
    py::object np = f.g("np");
    py::object linear_array = rt::call({np.attr("array"), rt::attr(self, "linear")});
    py::object var_linear = f.g("sum")(linear_array * rt::call({np.attr("array"), bits}));
    py::object var_quadratic = py::int_(0);
    py::object quadratic = rt::attr(self, "quadratic");
    const Py_ssize_t len = static_cast<Py_ssize_t>(bits.size());
    for (Py_ssize_t i = 0; i < len; ++i) {
        for (Py_ssize_t j = 0; j < len; ++j) {
            py::object term = rt::item(rt::item(quadratic, i), j) * bits[i];
            var_quadratic = rt::iadd(var_quadratic, term * bits[j]);
        }
    }
    return (rt::attr(self, "constant") + var_linear) + var_quadratic;
}

// The type check runs before any work. A missing init_value falls back to the constant, the value
// at x = 0. The three hooks are passed as bound methods, which GroverAdaptiveSearch receives by
// keyword.
py::object gas_run(rt::Params<"self, continue_times: int = 5, init_value=None, process_show=False">& f) {
    rt::check_exact_type(f["continue_times"], &PyLong_Type, "continue_times", false);
    py::handle self = f["self"];
    py::object n_index = py::int_(rt::len(rt::attr(self, "quadratic")));
    py::object init = f["init_value"].is_none() ? rt::attr(self, "constant") : f.arg("init_value");
    py::object gas_model =
        rt::call({f.g("GroverAdaptiveSearch"), py::arg("init_value") = init, py::arg("n_index") = n_index,
                  py::arg("oracle_circuit") = self.attr("_flip_oracle_function")});
    return rt::call({gas_model.attr("run"), py::arg("continue_times") = f["continue_times"],
                     py::arg("n_value_function") = self.attr("_n_value_function"),
                     py::arg("value_function") = self.attr("_value_function"),
                     py::arg("process_show") = f["process_show"]});
}

// ---------------------------------------------------------------------------------------
// QUBO_QAOA: the package's QAOA solver
// ---------------------------------------------------------------------------------------

py::object qaoa_init(rt::Params<"self, problem">& f) {
    init_base(f, "QUBO_QAOA");
    return rt::none();
}

// Builds a Hamiltonian with the same structure as cir's weights. Each variable gets b_i + a_ii
// times p_1 on its qubit, each pair gets a_jk + a_kj times the product of the two p_1 terms, and
// the constant becomes the identity term.
py::object qaoa_run(rt::Params<"self, layer=None, optimizer='SLSQP', optimizer_option=None">& f) {
    py::handle self = f["self"];
    py::object PauliOperator = f.g("PauliOperator");
    // The key "" with coefficient 1 is the identity. Multiplying it by 0 gives a zero operator of
    // the right type, which the loops then add to.
    py::dict identity_terms;
    identity_terms[""] = py::int_(1);
    py::object I = PauliOperator(identity_terms);
    py::object H_linear = py::int_(0) * I;

    py::object quadratic = rt::attr(self, "quadratic");
    const Py_ssize_t n = rt::len(quadratic);
    py::object qaoa = f.g("qaoa");
    py::object linear = rt::attr(self, "linear");
    // Variable x_i lives on qubit n - 1 - i, so a key written highest qubit first reads x_0 .. x_(n-1).
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::object b_i = linear.is_none() ? py::object(py::int_(0)) : rt::item(linear, i);
        py::object linear_i = b_i + rt::item(rt::item(quadratic, i), i);
        // The qubit index n - 1 - i sets up the key reading that the class help describes.
        H_linear = rt::iadd(H_linear, linear_i * qaoa.attr("p_1")(n - 1 - i));
    }
    py::object H_quadratic = py::int_(0) * I;
    for (Py_ssize_t j = 0; j < n; ++j) {
        for (Py_ssize_t k = j + 1; k < n; ++k) {
            py::object a_jk = rt::item(rt::item(quadratic, j), k);
            py::object quadratic_jk = a_jk + rt::item(rt::item(quadratic, k), j);
            py::object term = quadratic_jk * qaoa.attr("p_1")(n - 1 - j);
            H_quadratic = rt::iadd(H_quadratic, term * qaoa.attr("p_1")(n - 1 - k));
        }
    }
    py::dict constant_terms;
    constant_terms[""] = rt::attr(self, "constant");
    py::object H_constant = PauliOperator(constant_terms);
    py::object H = (H_linear + H_quadratic) + H_constant;

    py::object qaoa_model = qaoa.attr("QAOA")(py::arg("problem") = H);
    py::object qaoa_result =
        rt::call({qaoa_model.attr("run"), py::arg("layer") = f["layer"], py::arg("loss_type") = "default",
                  py::arg("optimize_type") = "default", py::arg("optimizer") = f["optimizer"],
                  py::arg("optimizer_option") = f["optimizer_option"]});
    // Only the first element of the solver's result is returned.
    return rt::item(qaoa_result, 0);
}

}  // namespace

// The module is registered in this order: imports first, then the coefficient helper, the base
// class, the private helpers and the two subclasses. Functions look names up in the globals when
// they run, but the subclasses need the base object returned by cls.
TAMARIN_MODULE(QUBO, m,
               "Quadratic binary optimisation: QuadraticBinary (Q(x) = x^T A x + b.x + c over 0/1\n"
               "variables, from a sympy expression or coefficient arrays, with its exhaustive minimum\n"
               "and the circuit that writes its value into a two's-complement register) and its\n"
               "minimisers QUBO_GAS_kelp (Grover adaptive search) and QUBO_QAOA (the package's QAOA\n"
               "solver, tamarin_alg.QAOA.qaoa). Re-exported by tamarin_alg.QUBO.") {
    // These imports fill the module globals that f.g reads at call time, for example sp, np, U1,
    // QFT and qaoa.
    m.imports(
        "from typing import Union, Optional, List\n"
        "import numpy as np\n"
        "from tamarin3.core import QCircuit, U1, Z\n"
        "from tamarin3.hamiltonian import PauliOperator\n"
        "import sympy as sp\n"
        "from ..plugin import *\n"
        "from tamarin_alg.Grover import Grover, GroverAdaptiveSearch\n"
        "from tamarin_alg.QAOA import qaoa");

    // Kept under this underscore name because qb_init looks it up by exactly this name.
    m.def("_quadratic_func_to_coeff", quadratic_func_to_coeff,
          rt::doc("(quadratic, linear, constant) of a sympy expression in 0/1 variables."));

    // The returned class object is the parent of both minimisers below.
    py::object base = m.cls(
        "QuadraticBinary", {},
        "Q(x) = x^T A x + b.x + c over 0/1 variables x_0 .. x_(n-1).\n\n"
        "problem: a sympy expression of degree at most two in its symbols (x**2 counts as x;\n"
        "    variable i is the i-th generator of sympy.Poly(problem): names in natural order,\n"
        "    their numbers compared by value, so x0, x1, ..., x9, x10 with x2 before x10),\n"
        "    or a dict with the keys 'quadratic' (A, n rows of n numbers; every entry counts,\n"
        "    both triangles and the diagonal), 'linear' (b, n numbers) and 'constant' (c);\n"
        "    'quadratic' or 'linear' may be None (zeros). The dict's arrays are kept as given.\n"
        "Raises ValueError 'Input error.' for anything else (a product of three variables,\n"
        "pi or sin(x) in the expression, a list), 'Quadratic size should be eqaul to linear\n"
        "size' when A and b differ in length, and a ValueError for an expression without\n"
        "variables. Attributes: quadratic, linear, constant.\n\n"
        "Errors:\n"
        "- problem neither a sympy expression nor a dict, or an expression of more than degree\n"
        "  two in its variables: ValueError \"Input error.\".\n"
        "- a dict whose 'quadratic' and 'linear' differ in length: ValueError\n"
        "  \"Quadratic size should be eqaul to linear size\".\n"
        "- an expression without variables (a sympy number): ValueError\n"
        "  \"无法从给定函数创建多项式：函数中没有变量。\" (no variable to build the polynomial from).\n"
        "- qubobytraversal() when NaN values stand among numbers: ValueError\n"
        "  \"qubobytraversal: the value of [0, 0] is NaN while other assignments have numbers ...\".\n"
        "- cir() with a single address for q_key or q_res: TypeError \"object of type 'int' has no len()\".",
        {
            {"__init__", qb_init},
            {"query_qnumber", qb_query_qnumber,
             rt::returns("List[int]",
                         "[n_key, n_res]: the number of variable qubits and the width of a value\n"
                         "register that holds every value of Q in two's complement (from the sums\n"
                         "of the positive and of the negative coefficients).")},
            {"cir", qb_cir,
             "A new QCircuit taking |x>|0> to |x>|Q(x) mod 2**m> on the value register q_res.\n\n"
             "q_key: a list of qubit addresses, q_key[i] carrying x_i (not longer than b).\n"
             "q_res: a list of m qubit addresses, q_res[j] weighing 2**j; read in two's complement,\n"
             "    its last qubit is the sign. Use query_qnumber()[1] for m: a narrower register\n"
             "    wraps. Exact for integer values of Q; a fractional value leaves a superposition\n"
             "    around it. Neither argument is wrapped: a single address raises TypeError."},
            {"function_value", qb_function_value,
             "Q(x) as a float for one assignment var_array, a sequence of 0/1 numbers whose\n"
             "element i is x_i (a bit list, not a key)."},
            {"qubobytraversal", qb_qubobytraversal,
             "(every minimising assignment, the minimum) found by trying all 2**n assignments.\n\n"
             "Each assignment is a bit list (element i is x_i), in lexicographic order; the minimum is\n"
             "a float. The exact answer for small n: the cost doubles with every variable. When every\n"
             "value is NaN (a NaN coefficient) it returns ([], inf); NaN values among numbers (an\n"
             "infinite coefficient met by a 0 bit) raise ValueError."},
        });

    // These names must match the lookups made by qubobytraversal (_bit_to_list) and by
    // _quadratic_func_to_coeff (_get_index).
    m.defs({
        {"_bit_to_list", bit_to_list},
        {"_get_index", get_index},
        {"_pre_init_select", pre_init_select},
    });

    // gas_run passes the underscored methods by attribute name, so renaming any of them breaks
    // run.
    m.cls("QUBO_GAS_kelp", {base},
          "Minimises a quadratic binary function by Grover adaptive search.\n\n"
          "problem: as for QuadraticBinary. run() searches n variable qubits plus a value\n"
          "register of query_qnumber()[1] qubits on the simulator.\n\n"
          "Errors:\n"
          "- those of QuadraticBinary, and:\n"
          "- run(continue_times=...) not exactly an int (5.0, True, None): TypeError\n"
          "  \"Argument 'continue_times' has incorrect type (expected int, got float)\".",
          {
              {"__init__", gas_init},
              {"_flip_oracle_function", gas_flip_oracle_function},
              {"_n_value_function", gas_n_value_function},
              {"_value_function", gas_value_function},
              {"run", gas_run,
               "(minimising bit lists, minimum value) of one Grover adaptive search.\n\n"
               "continue_times: searches in a row without improvement before the search stops; exactly\n"
               "    an int (else TypeError). The default 5 does not always reach the minimum: on 30\n"
               "    random integer problems of 4 to 8 variables it did in 18, continue_times=10 in all\n"
               "    30 (see the README). From 4 variables on use 10 or more, or check with\n"
               "    qubobytraversal() while n is small.\n"
               "init_value: the starting threshold; None: the constant c, the value of x = 0. When\n"
               "    nothing lower is found, that threshold is returned with the bit lists of the keys\n"
               "    measured at exactly that value: with c, [[0, ..., 0]] when a search happened to\n"
               "    measure x = 0, else an empty list.\n"
               "process_show: print the progress lines; printed keys have x_0 as their last character.\n"
               "Returns ([bit list, ...], value): element i of each bit list is x_i. Every run starts\n"
               "afresh; the measurements draw from the framework's generator (set_random_seed)."},
          });

    // Shares QuadraticBinary's constructor; run reads only quadratic, linear and constant.
    m.cls("QUBO_QAOA", {base},
          "Minimises a quadratic binary function with the package's QAOA solver.\n\n"
          "problem: as for QuadraticBinary.\n\n"
          "Errors:\n"
          "- those of QuadraticBinary, and:\n"
          "- run(layer=...) below 1: ValueError \"QAOA: layer must be at least 1\"; a bool or a\n"
          "  float: TypeError \"Argument 'layer' has incorrect type (expected int, got float)\".\n"
          "- run(optimizer=...) that scipy.optimize.minimize does not know: ValueError\n"
          "  \"Unknown solver foo\".",
          {
              {"__init__", qaoa_init},
              {"run", qaoa_run,
               "The QAOA state's probability of every assignment, as a dict from key to probability,\n"
               "most probable first.\n\n"
               "Keys here are read left to right: character i is x_i (so '01' is x_0 = 0, x_1 = 1).\n"
               "layer: the number of QAOA layers, an int of at least 1; None: one layer.\n"
               "optimizer: a method name of scipy.optimize.minimize (default 'SLSQP') or 'SPSA'.\n"
               "optimizer_option: a dict of options for that optimiser, or None.\n"
               "The expectation is exact (no shots), so the result is deterministic. The first key is\n"
               "the most probable assignment, not always the minimum: more layers raise its\n"
               "probability. The dict holds all 2**n keys."},
          });
}
