// Basic types shared by the simulator core.
#pragma once

#include <complex>
#include <cstdint>

namespace tamarin::sim {

using cplx = std::complex<double>;
using index_t = std::uint64_t;  // amplitude index
using qubit_t = std::uint32_t;  // qubit or classical-bit address

}  // namespace tamarin::sim
