#include "compile.hpp"

#include <algorithm>
#include <bit>

#include "bits.hpp"
#include "kernels.hpp"

namespace tamarin::sim {

namespace {

index_t mask_of(const std::vector<qubit_t>& qs) {
  index_t m = 0;
  for (qubit_t q : qs) m |= bit(q);
  return m;
}

bool is_one(cplx z) { return z == cplx(1.0, 0.0); }

void emit_gate(const Op& op, std::vector<Kernel>& out) {
  using T = Kernel::Type;
  Kernel k;
  k.ctrl = mask_of(op.all_controls());
  switch (op.kind) {
    case GateKind::BARRIER:
    case GateKind::I:
      return;
    case GateKind::MEASURE:
      k.type = T::Measure;
      k.t0 = op.q[0];
      k.t1 = op.q[1];
      k.ctrl = 0;
      break;
    case GateKind::SWAP:
      k.type = T::Swap;
      k.t0 = op.q[0];
      k.t1 = op.q[1];
      break;
    case GateKind::ENCODE: {
      const Payload& pl = *op.payload;
      k.type = T::Reflect;
      k.mask = mask_of(pl.qubits);
      k.phase = op.dagger ? std::conj(pl.phase) : pl.phase;
      if (!pl.u.empty()) {
        // Reorder u from list order to ascending qubit order.
        const bool sorted = std::is_sorted(pl.qubits.begin(), pl.qubits.end());
        if (sorted) {
          k.data = pl.u;
        } else {
          k.data.resize(pl.u.size());
          for (index_t j = 0; j < pl.u.size(); ++j) {
            index_t off = 0;
            for (std::size_t i = 0; i < pl.qubits.size(); ++i)
              if (j >> i & 1) off |= bit(pl.qubits[i]);
            k.data[extract(off, k.mask)] = pl.u[j];
          }
        }
      }
      break;
    }
    default: {
      const auto m = target_matrix(op);
      const unsigned t = op.q[op.nq - 1];
      k.t0 = t;
      if (op.kind == GateKind::X || op.kind == GateKind::CNOT || op.kind == GateKind::TOFFOLI) {
        k.type = T::X;
      } else if (gate_info(op.kind).diagonal) {
        if (is_one(m[0])) {
          if (is_one(m[3])) return;  // identity
          k.type = T::Phase;
          k.mask = k.ctrl | bit(t);
          k.m[0] = m[3];
        } else {
          k.type = T::Diag1;
          k.m = m;
        }
      } else {
        k.type = T::Dense1;
        k.m = m;
      }
    }
  }
  out.push_back(std::move(k));
}

}  // namespace

index_t Kernel::touched() const {
  switch (type) {
    case Type::Phase: return mask;
    case Type::DiagTable: return mask;
    case Type::Reflect: return mask | ctrl;
    case Type::Swap: case Type::Dense2: return bit(t0) | bit(t1) | ctrl;
    default: return bit(t0) | ctrl;
  }
}

bool Kernel::is_diagonal() const {
  return type == Type::Phase || type == Type::Diag1 || type == Type::DiagTable;
}

std::vector<Kernel> compile(const OpList& ops, int num_qubits, const CompileOptions& options) {
  (void)num_qubits;
  (void)options;
  std::vector<Kernel> out;
  out.reserve(ops.size());
  for (const Op& op : ops) emit_gate(op, out);
  return out;
}

void apply(const Kernel& k, StateVector& state, int threads) {
  using T = Kernel::Type;
  cplx* s = state.data();
  const int n = state.num_qubits();
  switch (k.type) {
    case T::Dense1: kernels::dense1(s, n, k.t0, k.m.data(), k.ctrl, threads); break;
    case T::Diag1: kernels::diag1(s, n, k.t0, k.m[0], k.m[3], k.ctrl, threads); break;
    case T::Phase: kernels::phase(s, n, k.mask, k.m[0], threads); break;
    case T::X: kernels::pauli_x(s, n, k.t0, k.ctrl, threads); break;
    case T::Swap: kernels::swap(s, n, k.t0, k.t1, k.ctrl, threads); break;
    case T::Dense2: kernels::dense2(s, n, k.t0, k.t1, k.data.data(), k.ctrl, threads); break;
    case T::DiagTable: kernels::diag_table(s, n, k.mask, k.data.data(), threads); break;
    case T::Reflect: kernels::reflection(s, n, k.mask, k.data, k.phase, k.ctrl, threads); break;
    case T::Measure: throw std::logic_error("apply: a measurement is not a unitary kernel");
  }
}

void apply_all(const std::vector<Kernel>& ks, StateVector& state, int threads) {
  for (const Kernel& k : ks) apply(k, state, threads);
}

}  // namespace tamarin::sim
