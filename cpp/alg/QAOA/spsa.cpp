// tamarin_alg.QAOA.spsa: a bounded two-measurement SPSA minimiser.
//
// Everything that touches caller values (options, the starting point, bounds, the
// objective's results) goes through the interpreter and numpy, so the arithmetic, the
// errors and the order of effects are those of the equivalent Python code: one numpy
// draw of nx signs per iteration, func(xp) before func(xm), then the callback.
#include <tamarin_rt/runtime.hpp>

namespace py = pybind11;

namespace {

// None for empty bounds, else a (d, 2) array of (lower, upper).
py::object check_bounds(rt::Params<"d, bounds">& f) {
    py::object np = f.g("np");
    py::object bounds = np.attr("array")(f["bounds"]);
    const Py_ssize_t n = rt::len(bounds);
    if (n == 0) {
        rt::print(py::str("Warning: empty bounds are treated as no bounds."));
        return rt::none();
    }
    py::object lower = rt::column(bounds, 0);
    py::object upper = rt::column(bounds, 1);
    if (rt::truth(rt::compare(lower, upper, Py_GT).attr("any")()))
        throw py::value_error("One of the lower bounds is greater than an upper bound.");
    if (n >= 2) {
        // IndexError and its text kept verbatim: pinned by tests/test_spsa.py::test_bad_bounds.
        if (rt::ne(f["d"], py::int_(n)))
            throw py::index_error("Dimension of ``bounds`` does not match the dimension of variable ``x``.");
        return bounds;
    }
    // One pair applies to every coordinate.
    return np.attr("repeat")(bounds, f["d"], py::arg("axis") = 0);
}

// x itself without bounds, else x clipped into the box.
py::object jail_inside(rt::Params<"x, bounds">& f) {
    if (f["bounds"].is_none()) return f.arg("x");
    return rt::call({f.g("np").attr("clip"), f["x"], rt::column(f["bounds"], 0), rt::column(f["bounds"], 1)});
}

// Gradient estimate (fp - fm) / (xp - xm).  A coordinate whose probe points coincide
// (equal lower and upper bounds, or a perturbation too small to move it) gets 0: the
// plain division would give inf or NaN there and poison the iterate.
py::object gradient(py::handle np, py::handle fp, py::handle fm, py::handle xp, py::handle xm) {
    py::object rise = fp - fm;
    py::object run = xp - xm;
    py::object same = rt::compare(xp, xm, Py_EQ);
    if (!rt::truth(np.attr("any")(same))) return rise / run;
    py::object safe_run = np.attr("where")(same, 1.0, run);
    return np.attr("where")(same, 0.0, rise / safe_run);
}

py::object spsa_minimize(
    rt::Params<"func, x0, args=(), tol=None, bounds=None, callback=None, **options">& f) {
    py::handle func = f["func"], tol = f["tol"], callback = f["callback"];
    auto option = [&](const char* key, py::object fallback) {
        return f["options"].attr("get")(key, fallback);
    };
    py::object a = option("a", py::float_(1.0));
    py::object c = option("c", py::float_(1.0));
    py::object alpha = option("alpha", py::float_(0.602));
    py::object gamma = option("gamma", py::float_(0.101));
    py::object A = option("A", py::int_(10));
    py::object maxiter = option("maxiter", py::int_(100));

    const py::float_ smallest(1e-8);
    for (py::handle p : {a, c, A, alpha, gamma}) {
        if (rt::lt(p, smallest))
            throw py::value_error(std::string("Parameter is too small or is less than 0: ") +
                                  py::str(p).cast<std::string>());
    }
    // A NaN maxiter is never reached, so the run would not end: no iteration count follows from it.
    if (rt::ne(maxiter, maxiter)) throw py::value_error("maxiter must be a number, got nan");

    const py::int_ nx(rt::len(f["x0"]));
    py::object bounds = f.arg("bounds");
    if (!bounds.is_none()) bounds = f.g("_check_bounds")(nx, bounds);
    py::object x = f.g("_jail_inside")(f["x0"], bounds);

    // The extra arguments are read once: a one-shot iterator must serve every call.
    py::tuple extra = rt::checked(PySequence_Tuple(f["args"].ptr()));

    py::object np = f.g("np");
    py::list signs = rt::list_of({-1, 1});
    for (long k = 1;; ++k) {
        const py::int_ k_obj(k);
        py::object ak = a / rt::pow(k_obj + A, alpha);
        py::object ck = c / rt::pow(k_obj, gamma);
        py::object delta = np.attr("random").attr("choice")(signs, py::arg("size") = nx);
        py::object xp = f.g("_jail_inside")(x + ck * delta, bounds);
        py::object xm = f.g("_jail_inside")(x - ck * delta, bounds);
        py::object fp = func(xp, *extra);
        py::object fm = func(xm, *extra);
        py::object grad = gradient(np, fp, fm, xp, xm);
        x = f.g("_jail_inside")(x - ak * grad, bounds);
        if (!callback.is_none()) callback(x);
        if (!tol.is_none() && rt::lt(np.attr("linalg").attr("norm")(grad) / nx, tol)) break;
        // A tolerance that is never met (a noisy objective, or a not-a-number estimate) must
        // not keep the loop running: maxiter bounds the iterations in every case.
        if (rt::ge(k_obj, maxiter)) break;
    }
    return x;
}

}  // namespace

TAMARIN_MODULE(spsa, m,
               "The bounded SPSA minimiser spsa_minimize (simultaneous-perturbation stochastic\n"
               "approximation with optional box bounds) for noisy objective functions; the QAOA solver\n"
               "offers it as its 'SPSA' optimiser. Re-exported by tamarin_alg.QAOA.") {
    m.imports("import numpy as np");
    m.defs({
        {"_check_bounds", check_bounds},
        {"_jail_inside", jail_inside},
        {"spsa_minimize", spsa_minimize,
         "Minimise func by simultaneous-perturbation stochastic approximation (SPSA); returns the\n"
         "final point as a new numpy float array.\n\n"
         "Each iteration k draws a random sign vector delta from numpy's global generator (seed it\n"
         "with numpy.random.seed to repeat a run), evaluates func twice, at x + ck*delta and\n"
         "x - ck*delta, and steps by ak times the gradient estimate, with ak = a / (k + A)**alpha\n"
         "and ck = c / k**gamma.\n\n"
         "func: callable func(x, *args) returning a real number (noise is allowed).\n"
         "x0: the start point, a sequence of n real numbers (left unchanged).\n"
         "args: extra positional arguments for func.\n"
         "tol: None (run maxiter iterations) or a number: stop early once the norm of the gradient\n"
         "    estimate divided by n is below tol (maxiter still bounds the run).\n"
         "bounds: None, one (lower, upper) pair for every coordinate, or n pairs; every point\n"
         "    evaluated or returned is clipped into the box. [] prints a warning and means none; a\n"
         "    crossed pair raises ValueError, a wrong number of pairs IndexError.\n"
         "callback: None or callable(x), called with the new point after every iteration.\n"
         "**options: exactly six keys are read: a (1.0), c (1.0), alpha (0.602), gamma (0.101),\n"
         "    A (10) and maxiter (100); a, c, A, alpha or gamma below 1e-8, or a NaN maxiter, raises\n"
         "    ValueError. Any other keyword is ignored without a word: a misspelt maxitr=5 runs 100\n"
         "    iterations, and options={'maxiter': 5} sets nothing (write maxiter=5 or **{'maxiter': 5}).\n\n"
         "Errors:\n"
         "- a bounds pair whose lower bound is above its upper one: ValueError\n"
         "  \"One of the lower bounds is greater than an upper bound.\".\n"
         "- bounds of neither 1 nor n pairs: IndexError\n"
         "  \"Dimension of ``bounds`` does not match the dimension of variable ``x``.\".\n"
         "- a, c, A, alpha or gamma below 1e-8 (here 0): ValueError\n"
         "  \"Parameter is too small or is less than 0: 0\".\n"
         "- maxiter NaN: ValueError \"maxiter must be a number, got nan\".\n"
         "- bounds [] prints \"Warning: empty bounds are treated as no bounds.\" and goes on.\n"
         "- errors of func (a value that is no number) reach the caller unchanged."},
    });
}
