// tamarin3.core: the text drawing of a program or circuit (draw_qprog).
//
// One row per qubit, each operation in the earliest column that is free on every row it spans:
// targets carry the gate's label, controls "*", the rows between them "|", swaps "x", barriers
// "||", measurements "M->c<bit>" and amplitude preparations "ENC[i]" on their i-th qubit.
#include <algorithm>
#include <sstream>
#include <unordered_map>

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

// The drawing of `ops` over their qubits and the first `min_qubits` addresses.  A drawing of
// many qubits and columns takes seconds: signals are checked at every operation and row, and
// every 2^16 cells of a row.
std::string draw(const sim::OpList& ops, std::uint64_t min_qubits) {
    std::vector<qubit_t> rows_q;
    for (std::uint64_t i = 0; i < min_qubits && i < kMaxDeclaredRows; ++i)
        rows_q.push_back(static_cast<qubit_t>(i));
    for (std::size_t i = 0; i < ops.size(); ++i) {
        poll_signals_at(i);
        const Op& op = ops[i];
        for (qubit_t x : op.touched()) rows_q.push_back(x);
        if (op.is_barrier())
            for (qubit_t x : op.payload->qubits) rows_q.push_back(x);
    }
    std::sort(rows_q.begin(), rows_q.end());
    rows_q.erase(std::unique(rows_q.begin(), rows_q.end()), rows_q.end());
    std::unordered_map<qubit_t, std::size_t> row_of;
    for (std::size_t r = 0; r < rows_q.size(); ++r) row_of[rows_q[r]] = r;
    const std::size_t nrows = rows_q.size();
    if (nrows == 0) return "(empty)\n";

    struct Column {
        std::vector<std::string> cell;  // per row; empty = wire
        std::vector<bool> link;         // per gap below row r: vertical line
        std::size_t width = 1;
    };
    std::vector<Column> cols;
    std::vector<std::size_t> next_free(nrows, 0);

    for (const Op& op : ops) {
        check_signals();
        std::vector<std::pair<std::size_t, std::string>> cells;
        if (op.is_barrier()) {
            for (qubit_t x : op.payload->qubits) cells.emplace_back(row_of[x], "||");
        } else if (op.is_measure()) {
            cells.emplace_back(row_of[op.q[0]], "M->c" + std::to_string(op.q[1]));
        } else if (op.kind == GateKind::ENCODE) {
            const auto& qs = op.payload->qubits;
            for (std::size_t i = 0; i < qs.size(); ++i)
                cells.emplace_back(row_of[qs[i]], std::string("ENC") + (op.dagger ? "^-1" : "") + "[" +
                                                      std::to_string(i) + "]");
        } else if (op.kind == GateKind::SWAP) {
            cells.emplace_back(row_of[op.q[0]], "x");
            cells.emplace_back(row_of[op.q[1]], "x");
        } else {
            for (qubit_t t : op.targets()) cells.emplace_back(row_of[t], gate_label(op));
        }
        if (!op.is_barrier() && !op.is_measure())
            for (qubit_t c : op.all_controls()) cells.emplace_back(row_of[c], "*");
        if (cells.empty()) continue;
        std::size_t lo = nrows, hi = 0;
        for (auto& [r, _] : cells) lo = std::min(lo, r), hi = std::max(hi, r);
        const bool linked = !op.is_barrier() && cells.size() > 1;
        std::size_t col = 0;
        for (std::size_t r = lo; r <= hi; ++r) col = std::max(col, next_free[r]);
        if (col == cols.size())
            cols.push_back({std::vector<std::string>(nrows), std::vector<bool>(nrows, false), 1});
        Column& c = cols[col];
        for (auto& [r, text] : cells) {
            c.cell[r] = text;
            c.width = std::max(c.width, text.size());
        }
        if (linked)
            for (std::size_t r = lo; r < hi; ++r) {
                c.link[r] = true;
                if (r > lo && c.cell[r].empty()) c.cell[r] = "|";
            }
        for (std::size_t r = lo; r <= hi; ++r) next_free[r] = col + 1;
    }

    std::size_t label_w = 0;
    std::vector<std::string> labels(nrows);
    for (std::size_t r = 0; r < nrows; ++r) {
        labels[r] = "q_" + std::to_string(rows_q[r]) + ": ";
        label_w = std::max(label_w, labels[r].size());
    }
    std::string out;
    for (std::size_t r = 0; r < nrows; ++r) {
        check_signals();
        std::string line = labels[r] + std::string(label_w - labels[r].size(), ' ') + "-";
        std::string gap(label_w + 1, ' ');
        for (std::size_t k = 0; k < cols.size(); ++k) {
            poll_signals_at(k);
            const Column& c = cols[k];
            const std::string& t = c.cell[r];
            const std::size_t w = c.width + 2;
            const std::size_t left = (w - t.size()) / 2;
            line += std::string(left, '-') + t + std::string(w - left - t.size(), '-');
            std::string g(w, ' ');
            if (c.link[r]) g[(w - 1) / 2] = '|';
            gap += g;
        }
        while (!gap.empty() && gap.back() == ' ') gap.pop_back();
        out += line + "-\n";
        if (r + 1 < nrows) out += gap + "\n";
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
