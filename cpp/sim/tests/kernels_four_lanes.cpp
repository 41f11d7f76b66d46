// The kernels with an emulated four-lane register (kernels_impl.hpp): the code paths AVX-512
// takes, built for the tests on any CPU.
#define TAMARIN_KERNELS_NS four_lanes
#define TAMARIN_KERNELS_FOUR_LANES
#include "sim/kernels_impl.hpp"
