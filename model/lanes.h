// The lanes of the model's steps: how many channels one call advances and how their
// values are held. A step is written once over a lanes type L; its values are L::V,
// with the usual arithmetic operators applied lane by lane, and its fused steps are
// L::fma. Every lane makes exactly the IEEE operations of its own channel in its own
// order, so each lanes type computes the same bits:
//   OneChannel<A>          V = double: one channel (the single-sample entry points and
//                          the channel-by-channel frame order)
//   InterleavedChannels<A> V = two doubles: both channels, each step done for one and
//                          then the other, so that the processor overlaps their chains
//   SimdChannels<A>        V = A's two-lane SIMD register (A::Pairs): both channels in
//                          one register per value
// Steps that branch per channel (table reads, the knee, the Newton passes) take the
// lanes apart with lane() and put them together with fromLanes().
//
// The steps reach the channels' states through the lanes' handle L::States (here an
// array of L::count CellChannelStates): get and put move one field of every channel,
// laneField and setLaneField one channel's field, and laneStates(s, k) is channel k's
// state for the one-channel steps of L::Lane.
#pragma once

#include "model/cell_model.h"
#include "model/fused_arithmetic.h"

namespace velmora {

using ChannelField = double CellChannelState::*;

template <class A>
struct OneChannel {
    using Arithmetic = A;
    using V = double;
    static constexpr int count = 1;
    static constexpr bool pairsNewtonPasses = true;
    static V splat(double x) { return x; }
    static V fma(V a, V b, V c) { return A::fma(a, b, c); }
    static V fmaPowerOfTwo(V a, double k, double c) { return A::fmaPowerOfTwo(a, k, c); }
    static double lane(V v, int) { return v; }
    static V fromLanes(const double* x) { return x[0]; }
    static bool allOf(const bool* b) { return b[0]; }
    // Lane by lane: x > 0 ? a : b, and x <= limit ? a : b.
    static V ifPositive(V x, V a, V b) { return x > 0.0 ? a : b; }
    static V ifAtMost(V x, double limit, V a, V b) { return x <= limit ? a : b; }
    using State = CellChannelState;
    using States = CellChannelState*;
    using Lane = OneChannel;
    static V get(const CellChannelState* s, ChannelField f) { return s[0].*f; }
    static void put(CellChannelState* s, ChannelField f, V v) { s[0].*f = v; }
    static double laneField(const CellChannelState* s, int, ChannelField f) { return s[0].*f; }
    static void setLaneField(CellChannelState* s, int, ChannelField f, double x) { s[0].*f = x; }
    static States laneStates(States s, int) { return s; }
};

// Two channels' values, with the operators made lane by lane. A class template per
// arithmetic, so that each kernel has its own copy of the operators.
template <class A>
struct LanePair {
    double v[2];

    friend LanePair operator+(LanePair x, LanePair y) { return {{x.v[0] + y.v[0], x.v[1] + y.v[1]}}; }
    friend LanePair operator-(LanePair x, LanePair y) { return {{x.v[0] - y.v[0], x.v[1] - y.v[1]}}; }
    friend LanePair operator*(LanePair x, LanePair y) { return {{x.v[0] * y.v[0], x.v[1] * y.v[1]}}; }
    friend LanePair operator/(LanePair x, LanePair y) { return {{x.v[0] / y.v[0], x.v[1] / y.v[1]}}; }
    friend LanePair operator+(LanePair x, double y) { return {{x.v[0] + y, x.v[1] + y}}; }
    friend LanePair operator-(LanePair x, double y) { return {{x.v[0] - y, x.v[1] - y}}; }
    friend LanePair operator*(LanePair x, double y) { return {{x.v[0] * y, x.v[1] * y}}; }
    friend LanePair operator*(double x, LanePair y) { return {{x * y.v[0], x * y.v[1]}}; }
    friend LanePair operator/(double x, LanePair y) { return {{x / y.v[0], x / y.v[1]}}; }
    friend LanePair operator-(LanePair x) { return {{-x.v[0], -x.v[1]}}; }
};

template <class A>
struct InterleavedChannels {
    using Arithmetic = A;
    using V = LanePair<A>;
    static constexpr int count = 2;
    // The Newton passes of the output loop channel by channel: with scalar lanes the
    // processor overlaps the two passes as well, with fewer values kept at once.
    static constexpr bool pairsNewtonPasses = false;
    static V splat(double x) { return {{x, x}}; }
    static V fma(V a, V b, V c) { return {{A::fma(a.v[0], b.v[0], c.v[0]), A::fma(a.v[1], b.v[1], c.v[1])}}; }
    static V fmaPowerOfTwo(V a, double k, double c) {
        return {{A::fmaPowerOfTwo(a.v[0], k, c), A::fmaPowerOfTwo(a.v[1], k, c)}};
    }
    static double lane(V v, int k) { return v.v[k]; }
    static V fromLanes(const double* x) { return {{x[0], x[1]}}; }
    static bool allOf(const bool* b) { return b[0] && b[1]; }
    static V ifPositive(V x, V a, V b) {
        return {{x.v[0] > 0.0 ? a.v[0] : b.v[0], x.v[1] > 0.0 ? a.v[1] : b.v[1]}};
    }
    static V ifAtMost(V x, double limit, V a, V b) {
        return {{x.v[0] <= limit ? a.v[0] : b.v[0], x.v[1] <= limit ? a.v[1] : b.v[1]}};
    }
    using State = CellChannelState;
    using States = CellChannelState*;
    using Lane = OneChannel<A>;
    static V get(const CellChannelState* s, ChannelField f) { return {{s[0].*f, s[1].*f}}; }
    static void put(CellChannelState* s, ChannelField f, V v) {
        s[0].*f = v.v[0];
        s[1].*f = v.v[1];
    }
    static double laneField(const CellChannelState* s, int k, ChannelField f) { return s[k].*f; }
    static void setLaneField(CellChannelState* s, int k, ChannelField f, double x) { s[k].*f = x; }
    static typename Lane::States laneStates(States s, int k) { return s + k; }
};

// A::Pairs::Pair is a compiler vector type of two doubles (SSE2 __m128d, NEON
// float64x2_t), whose operators and comparisons are lane by lane.
template <class A>
struct SimdChannels {
    using Arithmetic = A;
    using V = typename A::Pairs::Pair;
    static constexpr int count = 2;
    static constexpr bool pairsNewtonPasses = true;
    static V splat(double x) { return V{x, x}; }
    static V fma(V a, V b, V c) { return A::Pairs::fma(a, b, c); }
    static V fmaPowerOfTwo(V a, double k, double c) {
        return V{A::fmaPowerOfTwo(a[0], k, c), A::fmaPowerOfTwo(a[1], k, c)};
    }
    static double lane(V v, int k) { return v[k]; }
    static V fromLanes(const double* x) { return V{x[0], x[1]}; }
    static bool allOf(const bool* b) { return b[0] && b[1]; }
    static V ifPositive(V x, V a, V b) { return x > splat(0.0) ? a : b; }
    static V ifAtMost(V x, double limit, V a, V b) { return x <= splat(limit) ? a : b; }
    using State = CellChannelState;
    using States = CellChannelState*;
    using Lane = OneChannel<A>;
    static V get(const CellChannelState* s, ChannelField f) { return V{s[0].*f, s[1].*f}; }
    static void put(CellChannelState* s, ChannelField f, V v) {
        s[0].*f = v[0];
        s[1].*f = v[1];
    }
    static double laneField(const CellChannelState* s, int k, ChannelField f) { return s[k].*f; }
    static void setLaneField(CellChannelState* s, int k, ChannelField f, double x) { s[k].*f = x; }
    static typename Lane::States laneStates(States s, int k) { return s + k; }
};

}  // namespace velmora
