// The kernels for CPUs with AVX-512 (F, DQ, VL) besides AVX2, FMA and BMI2 (a library of its own,
// loaded by kernels.cpp).
#define TAMARIN_KERNELS_NS avx512
// GCC 12's AVX-512 headers fill "undefined" vectors by reading an uninitialised variable.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include "kernels_impl.hpp"

extern "C" __attribute__((visibility("default"))) const tamarin::sim::kernels::Table*
tamarin_sim_kernels_avx512(unsigned version) {
    return version == tamarin::sim::kernels::kTableVersion ? &tamarin::sim::kernels::avx512::table()
                                                           : nullptr;
}
