// The kernels for CPUs with AVX2, FMA and BMI2 (a library of its own, loaded by kernels.cpp).
#define TAMARIN_KERNELS_NS avx2
#include "kernels_impl.hpp"

extern "C" __attribute__((visibility("default"))) const tamarin::sim::kernels::Table*
tamarin_sim_kernels_avx2(unsigned version) {
    return version == tamarin::sim::kernels::kTableVersion ? &tamarin::sim::kernels::avx2::table() : nullptr;
}
