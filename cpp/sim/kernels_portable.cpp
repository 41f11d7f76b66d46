// The kernels for any CPU of the architecture (the core's own copy).
#define TAMARIN_KERNELS_NS portable
#include "kernels_impl.hpp"
