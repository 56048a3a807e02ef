// INTERIM (branch only): stands in for platform/exact_fma.h until it lands.
#pragma once
#include <cmath>
namespace velmora {
inline double exactFma(double a, double b, double c) { return std::fma(a, b, c); }
}  // namespace velmora
