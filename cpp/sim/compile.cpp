#include "compile.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <unordered_map>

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
    case Type::DiagTable: case Type::DenseK: return mask | ctrl;
    case Type::Reflect: return mask | ctrl;
    case Type::ProductPhase: return mask;
    case Type::Swap: case Type::Dense2: return bit(t0) | bit(t1) | ctrl;
    default: return bit(t0) | ctrl;
  }
}

bool Kernel::is_diagonal() const {
  return type == Type::Phase || type == Type::Diag1 || type == Type::DiagTable;
}

namespace {

// Below this width fusing costs more than it saves.
constexpr int kFuseMinQubits = 12;

using T = Kernel::Type;
using Mat2 = std::array<cplx, 4>;

// Applies a kernel to raw amplitudes (also used on tiny scratch states while fusing).
void apply_raw(const Kernel& k, cplx* s, int n, int threads) {
  switch (k.type) {
    case T::Dense1: kernels::dense1(s, n, k.t0, k.m.data(), k.ctrl, threads); break;
    case T::Diag1: kernels::diag1(s, n, k.t0, k.m[0], k.m[3], k.ctrl, threads); break;
    case T::Phase: kernels::phase(s, n, k.mask, k.m[0], threads); break;
    case T::X: kernels::pauli_x(s, n, k.t0, k.ctrl, threads); break;
    case T::Swap: kernels::swap(s, n, k.t0, k.t1, k.ctrl, threads); break;
    case T::Dense2: kernels::dense2(s, n, k.t0, k.t1, k.data.data(), k.ctrl, threads); break;
    case T::DenseK: kernels::dense_k(s, n, k.mask, k.data.data(), k.ctrl, threads); break;
    case T::DiagTable: kernels::diag_table(s, n, k.mask, k.data.data(), k.ctrl, threads); break;
    case T::Reflect: kernels::reflection(s, n, k.mask, k.data, k.phase, k.ctrl, threads); break;
    case T::ProductPhase: kernels::product_phase(s, n, k.mask, k.data.data(), k.phase, threads); break;
    case T::Measure: throw std::logic_error("apply: a measurement is not a unitary kernel");
  }
}

Mat2 mul2(const Mat2& a, const Mat2& b) {  // a * b
  return {a[0] * b[0] + a[1] * b[2], a[0] * b[1] + a[1] * b[3],
          a[2] * b[0] + a[3] * b[2], a[2] * b[1] + a[3] * b[3]};
}

// Uncontrolled single-qubit kernel: its qubit and matrix.
bool single_qubit(const Kernel& k, unsigned& q, Mat2& m) {
  if (k.type == T::Dense1 || k.type == T::Diag1) {
    if (k.ctrl) return false;
    q = k.t0;
    m = k.type == T::Dense1 ? k.m : Mat2{k.m[0], 0.0, 0.0, k.m[3]};
    return true;
  }
  if (k.type == T::X && !k.ctrl) {
    q = k.t0;
    m = {0.0, 1.0, 1.0, 0.0};
    return true;
  }
  if (k.type == T::Phase && std::popcount(k.mask) == 1) {
    q = static_cast<unsigned>(std::countr_zero(k.mask));
    m = {1.0, 0.0, 0.0, k.m[0]};
    return true;
  }
  return false;
}

// A kernel on exactly two qubits that a 4x4 block can hold: its qubits (a < b).
bool two_qubit(const Kernel& k, unsigned& a, unsigned& b) {
  if (k.type == T::Measure || k.type == T::Reflect || k.type == T::DiagTable || k.type == T::DenseK ||
      k.type == T::ProductPhase)
    return false;
  const index_t t = k.touched();
  if (std::popcount(t) != 2) return false;
  a = static_cast<unsigned>(std::countr_zero(t));
  b = static_cast<unsigned>(63 - std::countl_zero(t));
  return true;
}

// The 4x4 matrix of a two-qubit kernel over (a, b), local bit 0 = a, by applying it to the
// four basis states of a scratch 2-qubit state.
std::array<cplx, 16> matrix4(const Kernel& k, unsigned a, unsigned b) {
  auto remap = [&](index_t m) {
    index_t r = 0;
    if (m & bit(a)) r |= 1;
    if (m & bit(b)) r |= 2;
    return r;
  };
  Kernel local = k;
  local.ctrl = remap(k.ctrl);
  local.mask = remap(k.mask);
  local.t0 = k.t0 == a ? 0 : 1;
  local.t1 = k.t1 == a ? 0 : 1;
  std::array<cplx, 16> m{};
  for (int j = 0; j < 4; ++j) {
    cplx v[4] = {0.0, 0.0, 0.0, 0.0};
    v[j] = 1.0;
    apply_raw(local, v, 2, 1);
    for (int i = 0; i < 4; ++i) m[static_cast<std::size_t>(4 * i + j)] = v[i];
  }
  return m;
}

std::array<cplx, 16> mul4(const std::array<cplx, 16>& x, const std::array<cplx, 16>& y) {
  std::array<cplx, 16> r{};
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) {
      cplx acc = 0;
      for (int k = 0; k < 4; ++k) acc += x[static_cast<std::size_t>(4 * i + k)] * y[static_cast<std::size_t>(4 * k + j)];
      r[static_cast<std::size_t>(4 * i + j)] = acc;
    }
  return r;
}

// kron(mb, ma): ma on local bit 0, mb on local bit 1.
std::array<cplx, 16> kron2(const Mat2& mb, const Mat2& ma) {
  std::array<cplx, 16> r{};
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j)
      r[static_cast<std::size_t>(4 * i + j)] = mb[static_cast<std::size_t>(2 * (i >> 1) + (j >> 1))] *
                                               ma[static_cast<std::size_t>(2 * (i & 1) + (j & 1))];
  return r;
}

Kernel single_kernel(unsigned q, const Mat2& m) {
  Kernel k;
  k.t0 = q;
  if (m[1] == cplx(0.0) && m[2] == cplx(0.0)) {
    if (is_one(m[0])) {
      k.type = T::Phase;
      k.mask = bit(q);
      k.m[0] = m[3];
    } else {
      k.type = T::Diag1;
      k.m = m;
    }
  } else if (m[0] == cplx(0.0) && m[3] == cplx(0.0) && is_one(m[1]) && is_one(m[2])) {
    k.type = T::X;
  } else {
    k.type = T::Dense1;
    k.m = m;
  }
  return k;
}

bool is_identity(const Kernel& k) {
  return k.type == T::Phase && is_one(k.m[0]);
}

// Pending single-qubit gates A (one per qubit) followed by a phase on the all-ones state of a
// register (a multi-controlled Z or phase) equal R followed by A, where
// R = A^-1 P A = I + (phase - 1) |u><u| with the product state u = A^dagger |1...1>.  So the
// phase can be applied first, as R, and the gates kept pending, where they often cancel with
// what follows (a Grover iteration's Hadamard and X layers): when u is a basis state R is a
// phase on one pattern, otherwise one rank-one pass.  Taken when it is free (u a basis state)
// or when it spares flushing many pending gates; fills `r` and returns true then.
constexpr int kMinKeptPending = 8;

bool phase_past_pending(const Kernel& k, const std::vector<Mat2>& pend, const std::vector<char>& has, Kernel& r) {
  int pending = 0, spread = 0, flipped = 0;
  r.type = T::ProductPhase;
  r.mask = k.mask;
  r.phase = k.m[0];
  r.data.clear();
  for (index_t m = k.mask; m; m &= m - 1) {
    const auto q = static_cast<std::size_t>(std::countr_zero(m));
    cplx u0 = 0.0, u1 = 1.0;
    if (has[q]) {
      ++pending;
      // A^dagger |1> is the conjugated second row of A; rounding left by products such as H H
      // is cleared so that such a qubit counts as the basis state it is.
      u0 = std::conj(pend[q][2]);
      u1 = std::conj(pend[q][3]);
      if (std::abs(u0) < 1e-13) {
        u0 = 0.0, u1 /= std::abs(u1);
      } else if (std::abs(u1) < 1e-13) {
        u1 = 0.0, u0 /= std::abs(u0);
        ++flipped;
      } else {
        ++spread;
      }
    }
    r.data.push_back(u0);
    r.data.push_back(u1);
  }
  if (pending > 0 && spread == 0 && flipped == 0) {
    r = k;  // the pending gates are diagonal: they commute with the phase, which stays as it is
    return true;
  }
  return pending > 0 && (spread == 0 || pending >= kMinKeptPending);
}

// Pass 1: single-qubit gates accumulate per qubit and are folded into the next two-qubit gate
// on that qubit (a 4x4 block), consecutive blocks on the same pair merge.
std::vector<Kernel> fuse_small(std::vector<Kernel> in, int n) {
  std::vector<Kernel> out;
  out.reserve(in.size());
  std::vector<Mat2> pend(static_cast<std::size_t>(n));
  std::vector<char> has(static_cast<std::size_t>(n), 0);
  auto flush = [&](unsigned q) {
    if (!has[q]) return;
    has[q] = 0;
    Kernel k = single_kernel(q, pend[q]);
    if (!is_identity(k)) out.push_back(std::move(k));
  };
  const Mat2 id{1.0, 0.0, 0.0, 1.0};
  for (Kernel& k : in) {
    unsigned q, a, b;
    Mat2 m;
    if (single_qubit(k, q, m)) {
      pend[q] = has[q] ? mul2(m, pend[q]) : m;
      has[q] = 1;
      continue;
    }
    if (two_qubit(k, a, b)) {
      const bool merge_back = !out.empty() && out.back().type == T::Dense2 && out.back().ctrl == 0 &&
                              out.back().t0 == a && out.back().t1 == b;
      if (has[a] || has[b] || merge_back) {
        auto mat = mul4(matrix4(k, a, b), kron2(has[b] ? pend[b] : id, has[a] ? pend[a] : id));
        has[a] = has[b] = 0;
        if (merge_back) {  // pending gates came after the previous block: mat * previous
          std::array<cplx, 16> prev{};
          std::copy(out.back().data.begin(), out.back().data.end(), prev.begin());
          mat = mul4(mat, prev);
          out.back().data.assign(mat.begin(), mat.end());
        } else {
          Kernel f;
          f.type = T::Dense2;
          f.t0 = a;
          f.t1 = b;
          f.data.assign(mat.begin(), mat.end());
          out.push_back(std::move(f));
        }
        continue;
      }
      out.push_back(std::move(k));
      continue;
    }
    if (k.type == T::Phase && std::popcount(k.mask) >= 3) {
      Kernel r;
      if (phase_past_pending(k, pend, has, r)) {
        out.push_back(std::move(r));
        continue;
      }
    }
    index_t t = k.touched();
    for (; t; t &= t - 1) flush(static_cast<unsigned>(std::countr_zero(t)));
    out.push_back(std::move(k));
  }
  for (int q = 0; q < n; ++q) flush(static_cast<unsigned>(q));
  return out;
}

// Bits that must be 1 for a diagonal kernel to change anything.
index_t required_bits(const Kernel& k) { return k.type == T::Phase ? k.mask : k.ctrl; }

cplx diag_factor(const Kernel& k, index_t x) {
  if (k.type == T::Phase) return (x & k.mask) == k.mask ? k.m[0] : cplx(1.0);
  if ((x & k.ctrl) != k.ctrl) return 1.0;
  return (x >> k.t0 & 1) ? k.m[3] : k.m[0];
}

constexpr int kMaxTableQubits = 10;  // 16 KiB table: stays in L1

// Pass 2: runs of diagonal kernels become one table pass over the amplitudes their common
// controls allow.
std::vector<Kernel> fuse_diagonal(std::vector<Kernel> in) {
  std::vector<Kernel> out;
  out.reserve(in.size());
  std::size_t i = 0;
  auto fusable = [](const Kernel& k) { return k.type == T::Phase || k.type == T::Diag1; };
  while (i < in.size()) {
    if (!fusable(in[i])) {
      out.push_back(std::move(in[i++]));
      continue;
    }
    index_t u = in[i].touched(), c = required_bits(in[i]);
    std::size_t j = i + 1;
    while (j < in.size() && fusable(in[j])) {
      const index_t u2 = u | in[j].touched(), c2 = c & required_bits(in[j]);
      if (std::popcount(u2 & ~c2) > kMaxTableQubits) break;
      u = u2;
      c = c2;
      ++j;
    }
    if (j - i < 2) {
      out.push_back(std::move(in[i++]));
      continue;
    }
    Kernel t;
    t.type = T::DiagTable;
    t.mask = u & ~c;
    t.ctrl = c;
    const index_t entries = bit(static_cast<unsigned>(std::popcount(t.mask)));
    t.data.assign(entries, cplx(1.0));
    for (index_t e = 0; e < entries; ++e) {
      const index_t x = deposit(e, t.mask) | c;
      cplx ph = 1.0;
      for (std::size_t r = i; r < j; ++r) ph *= diag_factor(in[r], x);
      t.data[e] = ph;
    }
    out.push_back(std::move(t));
    i = j;
  }
  return out;
}

// The kernel with its qubits renamed to their ranks within `support` (a superset of them).
Kernel localise(const Kernel& k, index_t support) {
  auto rank = [&](unsigned q) { return static_cast<unsigned>(std::popcount(support & (bit(q) - 1))); };
  Kernel l = k;
  l.t0 = rank(k.t0);
  l.t1 = rank(k.t1);
  l.ctrl = extract(k.ctrl, support);
  l.mask = extract(k.mask, support);
  return l;
}

// The matrix (row-major, ascending local qubit order) of kernels [b, e) on the qubits of
// `support`, which holds every qubit they touch apart from controls that are taken as 1.
// `cols` is scratch space.
std::vector<cplx> block_matrix(const Kernel* b, const Kernel* e, index_t support, std::vector<cplx>& cols) {
  const int k = std::popcount(support);
  const std::size_t dim = std::size_t{1} << k;
  cols.assign(dim * dim, cplx(0.0));  // column j: image of basis state j
  for (std::size_t j = 0; j < dim; ++j) cols[j * dim + j] = 1.0;
  for (const Kernel* kk = b; kk != e; ++kk) {
    const Kernel l = localise(*kk, support);
    for (std::size_t j = 0; j < dim; ++j) apply_raw(l, cols.data() + j * dim, k, 1);
  }
  std::vector<cplx> m(dim * dim);
  for (std::size_t i = 0; i < dim; ++i)
    for (std::size_t j = 0; j < dim; ++j) m[i * dim + j] = cols[j * dim + i];
  return m;
}

// Pass 3: consecutive kernels whose qubits together number at most `max_k` become one dense
// block (a repeated small block, such as a controlled operator applied many times, collapses
// into one pass).
std::vector<Kernel> fuse_blocks(std::vector<Kernel> in, int max_k) {
  std::vector<Kernel> out;
  out.reserve(in.size());
  std::vector<Kernel> cur;
  index_t support = 0;
  std::vector<cplx> cols;  // scratch
  auto close = [&]() {
    // A dense block over k qubits costs about 2^(k-2) passes of a two-qubit block (measured);
    // build it only when it replaces clearly more passes than that.
    static constexpr std::size_t kMinKernels[7] = {2, 2, 2, 3, 6, 12, 24};
    if (cur.size() < kMinKernels[std::popcount(support)]) {
      for (Kernel& kk : cur) out.push_back(std::move(kk));
    } else {
      Kernel f;
      f.type = T::DenseK;
      f.mask = support;
      f.data = block_matrix(cur.data(), cur.data() + cur.size(), support, cols);
      out.push_back(std::move(f));
    }
    cur.clear();
    support = 0;
  };
  for (Kernel& k : in) {
    const index_t t = k.touched();
    if (k.type == T::Measure || std::popcount(t) > max_k) {
      close();
      out.push_back(std::move(k));
      continue;
    }
    if (std::popcount(support | t) > max_k) close();
    support |= t;
    cur.push_back(std::move(k));
  }
  close();
  return out;
}

// ---- repeated segments ---------------------------------------------------------------------
//
// A segment of kernels repeated R times in a row (the controlled powers of phase estimation, an
// operator appended k times) becomes one dense block holding the R-th power of the segment's
// matrix, computed by squaring, when that is cheaper than R passes of the segment.  Controls
// shared by every kernel of the segment stay controls of the block, so the block's width is
// that of the register the segment acts on.

constexpr int kMaxPowerQubits = 8;         // 256 x 256 blocks: squarings stay in milliseconds
constexpr std::size_t kMaxPeriod = 1 << 14;  // longest segment looked for

std::uint64_t mix(std::uint64_t h, std::uint64_t v) {
  h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  return h;
}

std::uint64_t bits_of(double d) { return std::bit_cast<std::uint64_t>(d); }

std::uint64_t kernel_hash(const Kernel& k) {
  std::uint64_t h = static_cast<std::uint64_t>(k.type);
  h = mix(h, k.t0);
  h = mix(h, k.t1);
  h = mix(h, k.ctrl);
  h = mix(h, k.mask);
  for (const cplx& z : k.m) h = mix(mix(h, bits_of(z.real())), bits_of(z.imag()));
  h = mix(h, k.data.size());
  if (!k.data.empty()) h = mix(mix(h, bits_of(k.data[0].real())), bits_of(k.data.back().imag()));
  return mix(mix(h, bits_of(k.phase.real())), bits_of(k.phase.imag()));
}

bool same_kernel(const Kernel& a, const Kernel& b) {
  return a.type == b.type && a.t0 == b.t0 && a.t1 == b.t1 && a.ctrl == b.ctrl && a.mask == b.mask && a.m == b.m &&
         a.data == b.data && a.phase == b.phase;
}

// Bits that must all be 1 for the kernel to act.
index_t acting_bits(const Kernel& k) { return k.type == T::Phase ? k.mask : k.ctrl; }

std::vector<cplx> matmul(const std::vector<cplx>& a, const std::vector<cplx>& b, std::size_t dim) {
  std::vector<cplx> r(dim * dim, cplx(0.0));
  for (std::size_t i = 0; i < dim; ++i) {
    cplx* ri = r.data() + i * dim;
    for (std::size_t l = 0; l < dim; ++l) {
      const cplx x = a[i * dim + l];
      if (x == cplx(0.0)) continue;
      const cplx* bl = b.data() + l * dim;
      for (std::size_t j = 0; j < dim; ++j) ri[j] += x * bl[j];
    }
  }
  return r;
}

// Powers U^(2^j) of the last few segment matrices: the controlled powers of phase estimation
// repeat one matrix 1, 2, 4, ... times, each squaring reused by the next.
class PowerCache {
 public:
  std::vector<cplx> power(std::vector<cplx> base, std::uint64_t r, std::size_t dim) {
    Entry* e = nullptr;
    for (Entry& x : entries_)
      if (x.squares.front() == base) e = &x;
    if (!e) {
      if (entries_.size() >= 4) entries_.erase(entries_.begin());
      entries_.push_back({{std::move(base)}});
      e = &entries_.back();
    }
    std::vector<cplx> acc;
    for (std::size_t j = 0; r; ++j, r >>= 1) {
      if (j == e->squares.size()) e->squares.push_back(matmul(e->squares.back(), e->squares.back(), dim));
      if (r & 1) acc = acc.empty() ? e->squares[j] : matmul(e->squares[j], acc, dim);
    }
    return acc;
  }

 private:
  struct Entry {
    std::vector<std::vector<cplx>> squares;  // U, U^2, U^4, ...
  };
  std::vector<Entry> entries_;
};

std::vector<Kernel> fuse_repeats(std::vector<Kernel> in, int n) {
  const std::size_t count = in.size();
  if (count < 4) return in;
  std::vector<std::uint64_t> h(count);
  for (std::size_t i = 0; i < count; ++i) h[i] = kernel_hash(in[i]);
  constexpr std::size_t none = ~std::size_t{0};
  std::vector<std::size_t> next_same(count, none);
  {
    std::unordered_map<std::uint64_t, std::size_t> last;
    last.reserve(count);
    for (std::size_t i = count; i-- > 0;) {
      auto [it, fresh] = last.try_emplace(h[i], i);
      if (!fresh) {
        next_same[i] = it->second;
        it->second = i;
      }
    }
  }
  auto equal_at = [&](std::size_t a, std::size_t b, std::size_t len) {
    for (std::size_t x = 0; x < len; ++x)
      if (h[a + x] != h[b + x] || !same_kernel(in[a + x], in[b + x])) return false;
    return true;
  };
  const double states = std::ldexp(1.0, n);
  PowerCache cache;
  std::vector<cplx> cols;
  std::vector<Kernel> out;
  out.reserve(count);
  std::unordered_map<std::size_t, std::size_t> refused;  // period -> end of its run
  std::size_t i = 0;
  while (i < count) {
    bool done = false;
    std::size_t j = next_same[i];
    // A few candidate periods: the kernel may recur inside its own segment.
    for (int tries = 0; tries < 8 && j != none && j - i <= kMaxPeriod && !done; ++tries, j = next_same[j]) {
      const std::size_t len = j - i;
      // A run turned down from an earlier start is turned down from inside it too (the same
      // kernels, rotated): each run is verified once, not once per kernel.
      const auto refused_it = refused.find(len);
      if (refused_it != refused.end() && i < refused_it->second) continue;
      std::size_t reps = 1;
      while (i + (reps + 1) * len <= count && equal_at(i, i + reps * len, len)) ++reps;
      if (reps < 2) continue;
      refused[len] = i + reps * len;
      index_t common = ~index_t{0}, touched = 0;
      bool ok = true;
      for (std::size_t x = i; x < j && ok; ++x) {
        ok = in[x].type != T::Measure;
        common &= acting_bits(in[x]);
        touched |= in[x].touched();
      }
      const index_t support = touched & ~common;
      const int k = std::popcount(support);
      if (!ok || k == 0 || k > kMaxPowerQubits) continue;
      // In passes over the state: R segments of `len` passes, against one block (a 2^k block
      // costs about 2^(k-2) passes, over the fraction of the state its controls allow) plus
      // building it (len applications to 2^k columns, and the squarings).
      const double dim = std::ldexp(1.0, k);
      const double block = std::max(1.0, dim / 4) * std::ldexp(1.0, -std::popcount(common));
      const double squarings = std::log2(static_cast<double>(reps) + 1);
      const double build = (static_cast<double>(len) * dim * dim + squarings * dim * dim * dim) / states;
      if (static_cast<double>(reps * len) < 2 * (block + build)) continue;
      Kernel f;
      f.type = T::DenseK;
      f.mask = support;
      f.ctrl = common;
      f.data = cache.power(block_matrix(in.data() + i, in.data() + j, support, cols), reps,
                           static_cast<std::size_t>(dim));
      out.push_back(std::move(f));
      i += reps * len;
      done = true;
    }
    if (!done) out.push_back(std::move(in[i++]));
  }
  return out;
}

}  // namespace

std::vector<Kernel> compile(const OpList& ops, int num_qubits, const CompileOptions& options) {
  std::vector<Kernel> out;
  out.reserve(ops.size());
  for (const Op& op : ops) emit_gate(op, out);
  if (options.fuse && num_qubits >= kFuseMinQubits) {
    out = fuse_repeats(std::move(out), num_qubits);
    out = fuse_diagonal(fuse_small(std::move(out), num_qubits));
    if (options.max_block_qubits > 2) out = fuse_blocks(std::move(out), std::min(options.max_block_qubits, 6));
  }
  return out;
}

void apply(const Kernel& k, StateVector& state, int threads) {
  apply_raw(k, state.data(), state.num_qubits(), threads);
}

void apply_all(const std::vector<Kernel>& ks, StateVector& state, int threads) {
  for (const Kernel& k : ks) apply(k, state, threads);
}

}  // namespace tamarin::sim
