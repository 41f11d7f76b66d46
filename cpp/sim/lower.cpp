// Lowering: an operation becomes the cheapest kernel that implements it (a phase for a diagonal
// gate with a leading 1, a flip for X-type gates, a 2x2 matrix otherwise).
#include <algorithm>

#include "passes.hpp"

namespace tamarin::sim::passes {

namespace {

namespace kn = kernel;

index_t mask_of(const std::vector<qubit_t>& qs) {
    index_t m = 0;
    for (qubit_t q : qs) m |= bit(q);
    return m;
}

// Every control of an operation (its built-in ones and the extra ones) as a mask.
index_t control_mask(const Op& op) {
    index_t m = mask_of(op.ctrl);
    if (op.kind != GateKind::MEASURE)
        for (int i = 0; i < gate_info(op.kind).num_controls; ++i) m |= bit(op.q[static_cast<std::size_t>(i)]);
    return m;
}

}  // namespace

bool emit_gate(const Op& op, Kernel& out) {
    const index_t ctrl = control_mask(op);
    switch (op.kind) {
        case GateKind::BARRIER:
        case GateKind::I:
            return false;
        case GateKind::MEASURE:
            out = kn::Measure{op.q[0], op.q[1]};
            return true;
        case GateKind::SWAP:
            out = kn::Swap{op.q[0], op.q[1], ctrl};
            return true;
        case GateKind::ENCODE: {
            const Payload& pl = *op.payload;
            kn::Reflect r{mask_of(pl.qubits), ctrl, {}, op.dagger ? std::conj(pl.phase) : pl.phase};
            if (!pl.u.empty()) {
                // Reorder u from list order to ascending qubit order.
                if (std::is_sorted(pl.qubits.begin(), pl.qubits.end())) {
                    r.u = pl.u;
                } else {
                    r.u.resize(pl.u.size());
                    for (index_t j = 0; j < pl.u.size(); ++j) {
                        index_t off = 0;
                        for (std::size_t i = 0; i < pl.qubits.size(); ++i)
                            if (j >> i & 1) off |= bit(pl.qubits[i]);
                        r.u[extract(off, r.mask)] = pl.u[j];
                    }
                }
            }
            out = std::move(r);
            return true;
        }
        default: {
            const auto m = target_matrix(op);
            const unsigned t = op.q[op.nq - 1];
            if (op.kind == GateKind::X || op.kind == GateKind::CNOT || op.kind == GateKind::TOFFOLI) {
                out = kn::X{t, ctrl};
            } else if (gate_info(op.kind).diagonal) {
                if (is_one(m[0])) {
                    if (is_one(m[3])) return false;
                    out = kn::Phase{ctrl | bit(t), m[3]};
                } else {
                    out = kn::Diag1{t, ctrl, m[0], m[3]};
                }
            } else {
                out = kn::Dense1{t, ctrl, m};
            }
            return true;
        }
    }
}

}  // namespace tamarin::sim::passes
