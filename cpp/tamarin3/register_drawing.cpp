// tamarin3.core: the text drawing of a program or circuit (draw_qprog).
//
// One row per qubit, each operation in the earliest column that is free on every row it spans:
// targets carry the gate's label, controls "*", the rows between them "|", swaps "x", barriers
// "||", measurements "M->c<bit>" and amplitude preparations "ENC[i]" on their i-th qubit.
#include <algorithm>
#include <sstream>
#include <utility>

#include "convert.hpp"
#include "doc.hpp"
#include "objects.hpp"

namespace tamarin::py3 {

using sim::GateKind;
using sim::Op;
using sim::qubit_t;

namespace {

// Declared qubits that no operation uses are drawn up to this many; used ones always are.
constexpr std::uint64_t kMaxDeclaredRows = 4096;

std::string short_double(double v) {
    std::ostringstream os;
    os.precision(4);
    os << v;
    return os.str();
}

std::string gate_label(const Op& op) {
    const auto& info = sim::gate_info(op.kind);
    std::string s = info.name;
    if (op.kind == GateKind::CNOT || op.kind == GateKind::TOFFOLI) s = "X";
    if (op.kind == GateKind::CZ) s = "Z";
    if (info.num_params) {
        s += "(";
        for (int i = 0; i < info.num_params; ++i) s += (i ? "," : "") + short_double(op.p[i]);
        s += ")";
    }
    if (op.dagger) s += "^-1";
    return s;
}

// What an operation draws on one of its rows.
enum class Role : std::uint8_t { Label, Control, Swap, Barrier, Measure, Encode };

// Calls fn(qubit, role) for every cell of `op`: its targets, then its controls (a barrier: its
// qubits).  Allocates nothing: copies of one wide barrier share its qubits.
template <class Fn>
void for_each_cell(const Op& op, Fn fn) {
    switch (op.kind) {
        case GateKind::BARRIER:
            for (qubit_t x : op.payload->qubits) fn(x, Role::Barrier);
            return;
        case GateKind::MEASURE:
            fn(op.q[0], Role::Measure);
            return;
        case GateKind::ENCODE:
            for (qubit_t x : op.payload->qubits) fn(x, Role::Encode);
            break;
        default: {
            const int own = sim::gate_info(op.kind).num_controls;
            const Role target = op.kind == GateKind::SWAP ? Role::Swap : Role::Label;
            for (int i = own; i < op.nq; ++i) fn(op.q[static_cast<std::size_t>(i)], target);
            for (int i = 0; i < own; ++i) fn(op.q[static_cast<std::size_t>(i)], Role::Control);
        }
    }
    for (qubit_t c : op.ctrl) fn(c, Role::Control);
}

// The text of the cell of `op` on qubit `x`.
std::string cell_text(const Op& op, qubit_t x, Role role) {
    switch (role) {
        case Role::Label:
            return gate_label(op);
        case Role::Control:
            return "*";
        case Role::Swap:
            return "x";
        case Role::Barrier:
            return "||";
        case Role::Measure:
            return "M->c" + std::to_string(op.q[1]);
        case Role::Encode: {
            const auto& qs = op.payload->qubits;
            const auto i = static_cast<std::size_t>(std::find(qs.begin(), qs.end(), x) - qs.begin());
            return std::string("ENC") + (op.dagger ? "^-1" : "") + "[" + std::to_string(i) + "]";
        }
    }
    return {};
}

// The role of qubit `x` in `op` (one of the qubits it draws on).
Role role_of(const Op& op, qubit_t x) {
    switch (op.kind) {
        case GateKind::BARRIER:
            return Role::Barrier;
        case GateKind::MEASURE:
            return Role::Measure;
        case GateKind::ENCODE: {
            const auto& qs = op.payload->qubits;
            return std::find(qs.begin(), qs.end(), x) != qs.end() ? Role::Encode : Role::Control;
        }
        default: {
            const int own = sim::gate_info(op.kind).num_controls;
            for (int i = own; i < op.nq; ++i)
                if (op.q[static_cast<std::size_t>(i)] == x)
                    return op.kind == GateKind::SWAP ? Role::Swap : Role::Label;
            return Role::Control;
        }
    }
}

// An operation placed in a column; the row is where it is stored.
struct Cell {
    std::size_t op;
    std::size_t col;
};

// The drawing of `ops` over their qubits and the first `min_qubits` addresses.
//
// Each operation takes the earliest column free on every row from its lowest to its highest;
// a column's operations thus span disjoint rows, and a row's operations come in ascending
// columns.  The cells are kept by row, the operations' spans and the columns' widths beside
// them: what is held grows with the operations, not with rows x columns (a grid of 5000 CNOTs
// on 5001 qubits took 800 MB), and the text is written row by row at its exact size.  The
// memory guard counts both before they are allocated.  A drawing of many qubits and columns
// takes seconds: signals are checked at every operation and row, and every 2^16 steps of the
// loops within them.
std::string draw(const sim::OpList& ops, std::uint64_t min_qubits) {
    const auto what = [&] { return "a drawing of " + plural(ops.size(), "operation"); };
    std::size_t steps = 0;  // of the inner loops, for the signal checks

    // The rows: every qubit drawn on, and the declared ones.  Kept free of repeats as they come
    // (copies of a wide gate list the same qubits again and again).
    std::vector<qubit_t> rows_q;
    std::size_t unique = 0, cells_total = 0;
    const auto compact = [&] {
        std::sort(rows_q.begin(), rows_q.end());
        rows_q.erase(std::unique(rows_q.begin(), rows_q.end()), rows_q.end());
        unique = rows_q.size();
    };
    for (std::uint64_t i = 0; i < min_qubits && i < kMaxDeclaredRows; ++i)
        rows_q.push_back(static_cast<qubit_t>(i));
    for (std::size_t i = 0; i < ops.size(); ++i) {
        poll_signals_at(i);
        for_each_cell(ops[i], [&](qubit_t x, Role) {
            poll_signals_at(steps++);
            rows_q.push_back(x);
            ++cells_total;
            if (rows_q.size() >= 2 * unique + 4096) compact();
        });
    }
    compact();
    const std::size_t nrows = rows_q.size();
    if (nrows == 0) return "(empty)\n";
    const auto row_of = [&](qubit_t x) {
        return static_cast<std::size_t>(std::lower_bound(rows_q.begin(), rows_q.end(), x) - rows_q.begin());
    };

    // What the placement holds: the cells, and per row, operation or column a few words.
    constexpr long double kCellBytes = sizeof(Cell), kRowBytes = 3 * sizeof(std::size_t),
                          kOpBytes =
                              sizeof(std::pair<std::uint32_t, std::uint32_t>) + 4 * sizeof(std::size_t);
    const long double held = kCellBytes * static_cast<long double>(cells_total) +
                             kRowBytes * static_cast<long double>(nrows) +
                             kOpBytes * static_cast<long double>(ops.size());
    sim::check_memory(held, what());

    // Where each row's cells go: end[r] starts as the first slot of row r and ends past its last.
    std::vector<std::size_t> end(nrows, 0);
    for (std::size_t i = 0; i < ops.size(); ++i) {
        poll_signals_at(i);
        for_each_cell(ops[i], [&](qubit_t x, Role) {
            poll_signals_at(steps++);
            ++end[row_of(x)];
        });
    }
    for (std::size_t r = 0, first = 0; r < nrows; ++r) first += std::exchange(end[r], first);

    std::vector<Cell> cells(cells_total);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> span(ops.size());  // linked ops: rows lo, hi
    std::vector<std::size_t> width;                                         // per column
    std::vector<std::size_t> next_free(nrows, 0);
    std::vector<std::size_t> last_link(nrows, 0);  // per row: 1 + the last column linked below it
    for (std::size_t i = 0; i < ops.size(); ++i) {
        check_signals();
        const Op& op = ops[i];
        std::size_t lo = nrows, hi = 0, count = 0;
        for_each_cell(op, [&](qubit_t x, Role) {
            poll_signals_at(steps++);
            const std::size_t r = row_of(x);
            lo = std::min(lo, r), hi = std::max(hi, r);
            ++count;
        });
        if (count == 0) continue;
        std::size_t col = 0;
        for (std::size_t r = lo; r <= hi; ++r) {
            poll_signals_at(steps++);
            col = std::max(col, next_free[r]);
        }
        if (col == width.size()) width.push_back(1);
        std::string label;  // the gate's label, made once
        for_each_cell(op, [&](qubit_t x, Role role) {
            poll_signals_at(steps++);
            cells[end[row_of(x)]++] = {i, col};
            if (role == Role::Label && label.empty()) label = gate_label(op);
            const std::size_t size = role == Role::Label ? label.size() : cell_text(op, x, role).size();
            width[col] = std::max(width[col], size);
        });
        const bool linked = !op.is_barrier() && count > 1;
        if (linked) span[i] = {static_cast<std::uint32_t>(lo), static_cast<std::uint32_t>(hi)};
        for (std::size_t r = lo; r <= hi; ++r) {
            poll_signals_at(steps++);
            next_free[r] = col + 1;
            if (linked && r < hi) last_link[r] = col + 1;
        }
    }

    // The text, at its exact size: each row's line, and below it (but the last) the gap whose
    // vertical links reach the next row, without its trailing spaces.
    const std::size_t ncols = width.size();
    std::vector<std::size_t> offset(ncols + 1, 0);  // of each column within a line's columns
    for (std::size_t k = 0; k < ncols; ++k) offset[k + 1] = offset[k] + width[k] + 2;
    std::size_t label_w = 0;
    for (std::size_t r = 0; r < nrows; ++r) label_w = std::max(label_w, std::to_string(rows_q[r]).size() + 4);
    long double text_size =
        static_cast<long double>(nrows) * static_cast<long double>(label_w + offset[ncols] + 3);
    for (std::size_t r = 0; r + 1 < nrows; ++r) {
        const std::size_t k = last_link[r];
        text_size +=
            1 + (k ? static_cast<long double>(label_w + 1 + offset[k - 1] + (width[k - 1] + 1) / 2 + 1) : 0);
    }
    sim::check_memory(held + 2 * text_size, what() + " on " + plural(nrows, "qubit"));

    std::string out;
    out.reserve(static_cast<std::size_t>(text_size));
    std::vector<std::size_t> active_hi(ncols, 0);  // per column: the row a link running down ends at
    for (std::size_t r = 0, first = 0; r < nrows; first = end[r], ++r) {
        check_signals();
        const std::string label = "q_" + std::to_string(rows_q[r]) + ": ";
        out += label;
        out.append(label_w - label.size(), ' ');
        out += '-';
        std::size_t c = first;
        for (std::size_t k = 0; k < ncols; ++k) {
            poll_signals_at(k);
            std::string t;
            if (c < end[r] && cells[c].col == k) {
                const Op& op = ops[cells[c].op];
                const auto [lo, hi] = span[cells[c].op];
                if (lo == r && hi > lo) active_hi[k] = hi;
                t = cell_text(op, rows_q[r], role_of(op, rows_q[r]));
                ++c;
            } else if (active_hi[k] > r) {
                t = "|";
            }
            const std::size_t w = width[k] + 2, left = (w - t.size()) / 2;
            out.append(left, '-');
            out += t;
            out.append(w - left - t.size(), '-');
        }
        out += "-\n";
        if (r + 1 == nrows) break;
        if (const std::size_t last = last_link[r]) {
            out.append(label_w + 1, ' ');
            for (std::size_t k = 0; k < last; ++k) {
                poll_signals_at(k);
                const std::size_t w = width[k] + 2, mid = (w - 1) / 2;
                if (active_hi[k] > r) {
                    out.append(mid, ' ');
                    out += '|';
                    if (k + 1 < last) out.append(w - mid - 1, ' ');
                } else {
                    out.append(w, ' ');
                }
            }
        }
        out += '\n';
    }
    return out;
}

}  // namespace

void register_drawing(py::module_& m) {
    const std::string text =
        "A text drawing of a program or circuit, returned as a str (not printed): one row \"q_<n>:\"\n"
        "per qubit, gates left to right, controls \"*\", swaps \"x\", barriers \"||\", measurements\n"
        "\"M->c<bit>\", angles in radians to 4 digits.\n\n"
        "prog: QProg or QCircuit, the program to draw (a QProg(n) shows its unused qubits too, the\n"
        "    first " +
        std::to_string(kMaxDeclaredRows) +
        " of them).\n"
        "Raises TypeError for anything else.";
    def_function(
        m, "draw_qprog",
        [](py::handle prog) {
            ProgramView pv = program_of(prog, "draw_qprog");
            const std::uint64_t declared =
                py::isinstance<QProg>(prog) ? prog.cast<const QProg&>().declared : 0;
            return draw(pv.ops, declared);
        },
        text, py::arg("prog"));
}

}  // namespace tamarin::py3
