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
// The steps reach the channels' states through the lanes' handle L::States: get and
// put move one field of every channel, laneField and setLaneField one channel's field,
// and laneStates(s, k) is channel k's state for the one-channel steps of L::Lane. A
// field is named by its CellChannelState member pointer whatever the layout. The frame
// loop holds both channels' states for a block as L::Held, made from and stored to the
// engine's two CellChannelStates.
#pragma once

#include <cstddef>
#include <cstring>
#include <type_traits>

#include "model/cell_model.h"
#include "model/fused_arithmetic.h"

namespace velmora {

using ChannelField = double CellChannelState::*;

// Both channels' states as the engine holds them: the layout of the one-channel and
// interleaved lanes.
struct ChannelStateArray {
    CellChannelState channel[2];

    static ChannelStateArray from(const CellChannelState* c) { return {{c[0], c[1]}}; }
    void store(CellChannelState* c) const {
        c[0] = channel[0];
        c[1] = channel[1];
    }
    CellChannelState* states() { return channel; }
};

// The position of a field among CellChannelState's doubles. A data member pointer is
// the member's byte offset (the C++ ABI of every target); with the field known where
// the step is inlined, this is a constant.
inline int fieldIndex(ChannelField f) {
    std::ptrdiff_t offset;
    static_assert(sizeof offset == sizeof f);
    std::memcpy(&offset, &f, sizeof offset);
    return static_cast<int>(offset / static_cast<std::ptrdiff_t>(sizeof(double)));
}

// Both channels' states field by field, each field one two-lane value of the
// arithmetic A (A::Pairs::Pair; lane k channel k's), in CellChannelState's order: a
// field of both channels is one vector load or store, and a block's locals are whole
// vectors.
template <class A>
struct PairedChannelStates {
    using Pair = typename A::Pairs::Pair;
    static constexpr int fields = sizeof(CellChannelState) / sizeof(double);
    Pair field[fields];

    static PairedChannelStates from(const CellChannelState* c) {
        double first[fields], second[fields];
        std::memcpy(first, &c[0], sizeof first);
        std::memcpy(second, &c[1], sizeof second);
        PairedChannelStates p;
        for (int i = 0; i < fields; ++i) p.field[i] = Pair{first[i], second[i]};
        return p;
    }
    void store(CellChannelState* c) const {
        double first[fields], second[fields];
        for (int i = 0; i < fields; ++i) {
            first[i] = field[i][0];
            second[i] = field[i][1];
        }
        std::memcpy(&c[0], first, sizeof first);
        std::memcpy(&c[1], second, sizeof second);
    }
    PairedChannelStates* states() { return this; }
};
static_assert(sizeof(CellChannelState) % sizeof(double) == 0);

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
    using Held = ChannelStateArray;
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
    using Held = ChannelStateArray;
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

// One channel of a PairedChannelStates, for the steps that SimdChannels makes channel
// by channel: the one-channel lanes on lane `lane` of each field.
template <class A>
struct OnePairedLane : OneChannel<A> {
    struct Handle {
        PairedChannelStates<A>* pair;
        int lane;
    };
    using State = PairedChannelStates<A>;
    using States = Handle;
    using Lane = OnePairedLane;
    static double get(Handle s, ChannelField f) { return s.pair->field[fieldIndex(f)][s.lane]; }
    static void put(Handle s, ChannelField f, double v) { s.pair->field[fieldIndex(f)][s.lane] = v; }
    static double laneField(Handle s, int, ChannelField f) { return get(s, f); }
    static void setLaneField(Handle s, int, ChannelField f, double x) { put(s, f, x); }
    static Handle laneStates(Handle s, int) { return s; }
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
    // a*k + c rounded once in each lane, as A::fmaPowerOfTwo: in the register where the
    // pairs have that step (the hardware fma), else lane by lane, where an emulated fma
    // takes its cheaper path for a power of two.
    static V fmaPowerOfTwo(V a, double k, double c) {
        if constexpr (requires { A::Pairs::fmaPowerOfTwo(a, k, c); })
            return A::Pairs::fmaPowerOfTwo(a, k, c);
        else
            return V{A::fmaPowerOfTwo(a[0], k, c), A::fmaPowerOfTwo(a[1], k, c)};
    }
    static double lane(V v, int k) { return v[k]; }
    static V fromLanes(const double* x) { return V{x[0], x[1]}; }
    static bool allOf(const bool* b) { return b[0] && b[1]; }
    static V ifPositive(V x, V a, V b) { return x > splat(0.0) ? a : b; }
    static V ifAtMost(V x, double limit, V a, V b) { return x <= splat(limit) ? a : b; }
    using State = PairedChannelStates<A>;
    using States = State*;
    using Held = State;
    using Lane = OnePairedLane<A>;
    static V get(const State* s, ChannelField f) { return s->field[fieldIndex(f)]; }
    static void put(State* s, ChannelField f, V v) { s->field[fieldIndex(f)] = v; }
    static double laneField(const State* s, int k, ChannelField f) { return s->field[fieldIndex(f)][k]; }
    static void setLaneField(State* s, int k, ChannelField f, double x) { s->field[fieldIndex(f)][k] = x; }
    static typename Lane::States laneStates(States s, int k) { return {s, k}; }
};

// Whether the lanes L hold both channels in one register, whose comparisons give a
// mask per lane and whose selects take a mask (GCC's vector extension).
template <class L>
struct InOneRegister : std::false_type {};
template <class A>
struct InOneRegister<SimdChannels<A>> : std::true_type {};

// Whether the lanes L test table ranges in both lanes at once: both channels in one SIMD
// register whose arithmetic rounds positions toward zero in the register and converts
// them to integers there (A::Pairs::truncated, truncate).
template <class L>
constexpr bool kRangeTestsTogether = [] {
    if constexpr (InOneRegister<L>::value)
        return requires(typename L::V x) {
            L::Arithmetic::Pairs::truncated(x);
            L::Arithmetic::Pairs::truncate(x)[0];
        };
    else
        return false;
}();

}  // namespace velmora
