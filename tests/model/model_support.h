// Shared helpers of the model tests: prepared models per rate (built once per test
// programme), channel states as arrays of their 39 fields, distances in units in the
// last place, and a reproducible test-signal generator.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>

#include "model/cell_model.h"

namespace modeltest {

// A model prepared for the rate, shared by the tests of one programme (about 450 KB each).
inline const velmora::CellModel& preparedModel(double rate) {
    static std::map<double, std::unique_ptr<velmora::CellModel>> models;
    auto& slot = models[rate];
    if (!slot) {
        slot = std::make_unique<velmora::CellModel>();
        slot->prepare(rate);
    }
    return *slot;
}

inline velmora::CellChannelState restingState(const velmora::CellModel& model) {
    velmora::CellChannelState s;
    model.resetChannel(s);
    return s;
}

using StateFields = std::array<double, 39>;

inline StateFields fields(const velmora::CellChannelState& s) {
    StateFields f;
    std::memcpy(f.data(), &s, sizeof s);
    return f;
}

// Distance between two finite doubles of the same sign in units in the last place.
inline uint64_t ulpDistance(double a, double b) {
    if (a == b) return 0;
    int64_t ia, ib;
    std::memcpy(&ia, &a, sizeof a);
    std::memcpy(&ib, &b, sizeof b);
    if ((ia < 0) != (ib < 0)) return UINT64_MAX;
    return ia > ib ? uint64_t(ia - ib) : uint64_t(ib - ia);
}

// 64-bit linear congruential generator; one draw per statement keeps signals equal on
// every target (argument evaluation order differs between compilers' targets).
struct Noise {
    uint64_t state;
    explicit Noise(uint64_t seed) : state(seed) {}
    // Uniform in [-1, 1), from the top 53 bits.
    double next() {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<double>(state >> 11) * (1.0 / 4503599627370496.0) - 1.0;
    }
};

}  // namespace modeltest
