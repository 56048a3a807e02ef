// The output loop: forward curve transferA (with its inner local feedback), couplings
// to transferB and transferC, and a trapezoidal integrator that feeds the loop node t
// back to the input. The loop has no delay, so t is solved every sample: a fast
// Newton iteration on the loop input w (on solvedTransferA) near the operating range,
// else a Newton iteration on t straight on the three tables. Then a DC follower and
// the output coupling stage. Inline, over the lanes L of one or two channels
// (model/lanes.h) and their arithmetic, for CellModel::transferStep and for the
// engine's block kernels.
#pragma once

#include <cmath>

#include "model/cell_model.h"
#include "model/coupling_stage.h"
#include "model/lanes.h"
#include "model/transfer_tables.h"

namespace velmora {

// Records into a LoopTrace only when Traced; the plug-in's instantiation keeps nothing.
template <bool Traced>
struct TraceSink {
    explicit TraceSink(LoopTrace*) {}
    void slowPath() {}
    void pass(double) {}
    void tableMiss() {}
};

template <>
struct TraceSink<true> {
    LoopTrace* trace;
    explicit TraceSink(LoopTrace* t) : trace(t) { *trace = LoopTrace{}; }
    void slowPath() { trace->slowPath = true; }
    void pass(double step) { trace->steps[trace->passes++] = step; }
    void tableMiss() { ++trace->tableMisses; }
};

// Where solveNodes makes each channel's pass only while that channel iterates: two
// channels in scalar lanes on arm64, whose cores divide in an iterative unit that takes
// one double division at a time, so that a discarded pass's three divisions would hold
// up the other channel's. x86_64 cores pipeline their divisions; there the passes stay
// together (made for both channels, as is a SIMD register's). On 32-bit ARM the same
// change saved 0.4 % of the hottest case's cycles and nothing elsewhere, so the passes
// stay together there too.
template <class L>
constexpr bool kSlowPassesWhileIterating =
#if defined(__aarch64__)
    L::count > 1 && !InOneRegister<L>::value;
#else
    false;
#endif

// What one Newton pass on the node gives a channel: the step, the transferA, transferB
// and transferC values at the pass's point, and the derivative fp.
struct NodePass {
    double step, v, u, c, fp;
};

// One pass of solveNodes' Newton iteration (below) for one channel in the arithmetic A,
// with exactly the operations of a pass there.
template <class A>
inline NodePass nodePass(const CellModel& m, double t, double h, double g, double levelA, double levelB,
                         double levelC) {
    using L = OneChannel<A>;
    const CellCoefficients& c = m.coefficients;
    const double gain = c.loopGain;
    const double tone = c.toneGain;
    const double kc = gain * kTransferALocalFeedback;
    const double wv = A::fma(-gain, t, h);
    const TransferLookups<L> a0 = lookupTransfers<L>(transferA, wv, kTransferScaleA);
    const double y1 = (kc * a0.value) / A::fma(-kc, a0.diff * 4096.0, 1.0);
    const TransferLookups<L> a1 = lookupTransfers<L>(transferA, wv + y1, kTransferScaleA);
    const TransferLookups<L> b = lookupTransfers<L>(transferB, a1.value - levelA, kTransferScaleBC);
    const double slopeB = b.diff * 409.6;
    const double slopeA = (a1.diff * 4096.0) / A::fma(-kc, a1.diff * 4096.0, 1.0);
    const TransferLookups<L> cc = lookupTransfers<L>(transferC, (b.value - levelB) - levelC, kTransferScaleBC);
    const double slopeC = cc.diff * 409.6;
    const double fp = A::fma(slopeB * (slopeA * (tone * gain)), slopeC, 1.0);
    return {(A::fma(tone, cc.value, g) - t) / fp, a1.value, b.value, cc.value, fp};
}

// Newton on the node t from the previous node, with the derivative
// 1 + G * T * slopeA * slopeB * slopeC: G the loop gain, T the tone gain, and the slopes
// of transferA (through its inner local feedback), transferB and transferC at the
// current point, each the difference of the two entries read times the table scale.
// transferA's inner equation is solved by one Newton step from y = 0 and one evaluation.
// For the channels of L (states s, loop inputs h, integrator histories g) pass by pass
// together: a channel whose step is small enough keeps the values of its last pass, and
// the passes its partner still makes are computed for it and discarded (their table
// reads are clamped, so whatever they compute stays inside the tables); or, where
// kSlowPassesWhileIterating, each channel's pass is made only while it iterates, still
// pass by pass so that the processor overlaps the two channels' chains. Each channel's
// values are exactly those of its own passes alone. Returns the nodes t and the last
// transferA and transferB values v, u; leaves the last transferC value in lastC and the
// reciprocal of the last derivative in loopSlope.
template <class L, bool Traced, class V = typename L::V>
inline void solveNodes(const CellModel& m, typename L::States s, V h, V g, V& tOut, V& vOut, V& uOut,
                       TraceSink<Traced>& sink) {
    using S = CellChannelState;
    constexpr int N = L::count;
    const CellCoefficients& c = m.coefficients;
    const double gain = c.loopGain;
    const double tone = c.toneGain;
    const double kc = gain * kTransferALocalFeedback;
    const V levelA = L::get(s, &S::levelA);
    const V levelB = L::get(s, &S::levelB);
    const V levelC = L::get(s, &S::levelC);

    V t = L::get(s, &S::node);
    V v = L::splat(0.0), u = L::splat(0.0), f = L::splat(1.0), lastC = L::get(s, &S::lastC);
    if constexpr (kSlowPassesWhileIterating<L>) {
        double tk[N], vk[N], uk[N], ck[N], fk[N];
        bool live[N];
#pragma GCC unroll 2
        for (int k = 0; k < N; ++k) {
            tk[k] = L::lane(t, k);
            vk[k] = 0.0;
            uk[k] = 0.0;
            ck[k] = L::lane(lastC, k);
            fk[k] = 1.0;
            live[k] = true;
        }
        for (int pass = 0; pass < 5; ++pass) {
            bool any = false;
#pragma GCC unroll 2
            for (int k = 0; k < N; ++k) {
                if (!live[k]) continue;
                const NodePass r = nodePass<typename L::Arithmetic>(m, tk[k], L::lane(h, k), L::lane(g, k),
                                                                    L::lane(levelA, k), L::lane(levelB, k),
                                                                    L::lane(levelC, k));
                const double step = r.step;
                tk[k] = tk[k] + step;
                vk[k] = r.v;
                uk[k] = r.u;
                ck[k] = r.c;
                fk[k] = r.fp;
                // |step| <= 1e-9 (false for NaN) ends the channel's passes.
                live[k] = !(std::fabs(step) <= 1e-9);
                any = any || live[k];
            }
            if (!any) break;
        }
        t = L::fromLanes(tk);
        v = L::fromLanes(vk);
        u = L::fromLanes(uk);
        lastC = L::fromLanes(ck);
        f = L::fromLanes(fk);
    } else {
        V live = L::splat(1.0);  // positive while the channel iterates
        for (int pass = 0; pass < 5; ++pass) {
            const V wv = L::fma(L::splat(-gain), t, h);
            const TransferLookups<L> a0 = lookupTransfers<L>(transferA, wv, kTransferScaleA);
            const V y1 = (kc * a0.value) / L::fma(L::splat(-kc), a0.diff * 4096.0, L::splat(1.0));
            const TransferLookups<L> a1 = lookupTransfers<L>(transferA, wv + y1, kTransferScaleA);
            const TransferLookups<L> b = lookupTransfers<L>(transferB, a1.value - levelA, kTransferScaleBC);
            const V slopeB = b.diff * 409.6;
            const V slopeA = (a1.diff * 4096.0) / L::fma(L::splat(-kc), a1.diff * 4096.0, L::splat(1.0));
            const TransferLookups<L> cc = lookupTransfers<L>(transferC, (b.value - levelB) - levelC, kTransferScaleBC);
            const V slopeC = cc.diff * 409.6;
            const V fp = L::fma(slopeB * (slopeA * (tone * gain)), slopeC, L::splat(1.0));
            const V step = (L::fma(L::splat(tone), cc.value, g) - t) / fp;
            if constexpr (N == 1) {
                t = t + step;
                v = a1.value;
                u = b.value;
                lastC = cc.value;
                f = fp;
                sink.pass(step);
                if (std::fabs(step) <= 1e-9) break;
            } else {
                t = L::ifPositive(live, t + step, t);
                v = L::ifPositive(live, a1.value, v);
                u = L::ifPositive(live, b.value, u);
                lastC = L::ifPositive(live, cc.value, lastC);
                f = L::ifPositive(live, fp, f);
                // |step| <= 1e-9 (false for NaN) ends the channel's passes.
                live = L::ifAtMost(step, 1e-9, L::ifAtMost(-step, 1e-9, L::splat(0.0), live), live);
                bool done[N];
#pragma GCC unroll 2
                for (int k = 0; k < N; ++k) done[k] = !(L::lane(live, k) > 0.0);
                if (L::allOf(done)) break;
            }
        }
    }
    L::put(s, &S::lastC, lastC);
    L::put(s, &S::loopSlope, 1.0 / f);
    tOut = t;
    vOut = v;
    uOut = u;
}

// solveNodes for the one channel of L.
template <class L, bool Traced>
inline LoopSolution solveNode(const CellModel& m, typename L::States s, double h, double g,
                              TraceSink<Traced>& sink) {
    LoopSolution r;
    solveNodes<L>(m, s, h, g, r.t, r.v, r.u, sink);
    return r;
}

// A sample's output-loop solve in progress: the integrator history and the loop
// input, and on the fast path the Newton iteration's last curve values and step.
struct LoopSolve {
    double d;
    double g;
    double h;
    double l;
    bool fast;
    double w = 0.0;
    double ya = 0.0, ea = 0.0, j = 0.0, slopeB = 0.0, hc = 0.0, slopeC = 0.0, step = 0.0;
};

// solvedTransferA read for the channels of L at w, table position p: the curve value ya
// and its slope ea. Beyond the pre-solved range (channel by channel): one Newton step
// on transferA's inner equation from y = 0, then one evaluation.
template <class L, bool Traced, class V = typename L::V>
inline void solvedTransferRead(const CellModel& m, V w, V p, V& ya, V& ea, TraceSink<Traced>& sink) {
    using A = typename L::Arithmetic;
    constexpr int N = L::count;
    bool inside[N];
    TruncatedPosition t[N];
#pragma GCC unroll 2
    for (int k = 0; k < N; ++k) {
        t[k] = TruncatedPosition(L::lane(p, k));
        inside[k] = t[k].into(16384);
    }
    if (L::allOf(inside)) [[likely]] {
        double fr[N], first[N], second[N];
#pragma GCC unroll 2
        for (int k = 0; k < N; ++k) {
            const auto i = t[k].index();
            fr[k] = t[k].fraction();
            first[k] = m.solvedTransferA[i];
            second[k] = m.solvedTransferA[i + 1];
        }
        const V y0 = L::fromLanes(first);
        const V diff = L::fromLanes(second) - y0;
        ya = L::fma(L::fromLanes(fr), diff, y0);
        ea = diff * 4096.0;
    } else if constexpr (N == 1) {
        const double kc = m.coefficients.loopGain * kTransferALocalFeedback;
        sink.tableMiss();
        const TransferLookup a0 = lookupTransfer<A>(transferA, w, kTransferScaleA);
        const double w1 = w + (kc * a0.value) / A::fma(-kc, a0.diff * 4096.0, 1.0);
        const TransferLookup a1 = lookupTransfer<A>(transferA, w1, kTransferScaleA);
        ya = a1.value;
        ea = (a1.diff * 4096.0) / A::fma(-kc, a1.diff * 4096.0, 1.0);
    } else {
        double y[N], e[N];
        for (int k = 0; k < N; ++k)
            solvedTransferRead<OneChannel<A>>(m, L::lane(w, k), L::lane(p, k), y[k], e[k], sink);
        ya = L::fromLanes(y);
        ea = L::fromLanes(e);
    }
}

// The fast path's Newton iteration on w stops after a step of at most this size.
constexpr double kFastStepSettled = 4e-5;

// One pass of the fast path's Newton iteration on w for the channels of L (their
// solves q[0..L::count), all still iterating); done[k] when channel k's step is small
// enough to stop.
template <class L, bool Traced, class V = typename L::V>
inline void fastLoopPass(const CellModel& m, typename L::States s, LoopSolve* q, bool* done,
                         TraceSink<Traced>& sink) {
    using S = CellChannelState;
    constexpr int N = L::count;
    const CellCoefficients& c = m.coefficients;
    const double gain = c.loopGain;
    const double tone = c.toneGain;

    double wLanes[N], lLanes[N];
#pragma GCC unroll 2
    for (int k = 0; k < N; ++k) {
        wLanes[k] = q[k].w;
        lLanes[k] = q[k].l;
    }
    const V w = L::fromLanes(wLanes);
    const V p = L::fmaPowerOfTwo(w, 4096.0, 8192.0);
    V ya, ea;
    solvedTransferRead<L>(m, w, p, ya, ea, sink);
    const TransferLookups<L> b = lookupTransfers<L>(transferB, ya - L::get(s, &S::levelA), kTransferScaleBC);
    const V slopeB = b.diff * 409.6;
    const TransferLookups<L> cc =
        lookupTransfers<L>(transferC, (b.value - L::get(s, &S::levelB)) - L::get(s, &S::levelC), kTransferScaleBC);
    const V slopeC = cc.diff * 409.6;
    const V slope = 1.0 / L::fma(((gain * tone) * ea) * slopeB, slopeC, L::splat(1.0));
    L::put(s, &S::loopSlope, slope);
    const V step = slope * L::fma(L::splat(-(tone * gain)), cc.value, L::fromLanes(lLanes) - w);
    const V next = w + step;
#pragma GCC unroll 2
    for (int k = 0; k < N; ++k) {
        q[k].ya = L::lane(ya, k);
        q[k].ea = L::lane(ea, k);
        q[k].j = L::lane(b.value, k);
        q[k].slopeB = L::lane(slopeB, k);
        q[k].hc = L::lane(cc.value, k);
        q[k].slopeC = L::lane(slopeC, k);
        q[k].step = L::lane(step, k);
        q[k].w = L::lane(next, k);
        sink.pass(q[k].step);
        done[k] = std::fabs(q[k].step) <= kFastStepSettled;
    }
}

// Where loopSolve tests whether the channels are near the fast path's range in one
// register: both channels in one SIMD register whose arithmetic has a magnitude.
template <class L>
constexpr bool kNearTestsTogether = [] {
    if constexpr (InOneRegister<L>::value)
        return requires(typename L::V x) { L::Arithmetic::Pairs::magnitude(x); };
    else
        return false;
}();

// The first pass of the fast path's Newton iteration for all channels of L at once,
// from the predicted loop inputs w, in one stretch of code: the table reads stay inside
// the tables whatever the positions (readInside), so that no lane branches on its
// range; the ranges are tested together at the end. The pass stands where
// every read was in range (inside), and then it is exactly fastLoopPass's; settled when
// it stands and every channel's step is small enough to stop after it.
// Where the first pass runs so: lanes that are scalar chains of their own (one channel,
// or two interleaved), which the processor overlaps once the range tests no longer cut
// them into short blocks; and both channels in one SIMD register where the reads test
// their ranges and the near tests as vector masks (kRangeTestsTogether,
// kNearTestsTogether), which also keeps the pass's values in the register instead of
// each channel's LoopSolve. Other SIMD lanes keep the passes one by one.
template <class L>
constexpr bool kFirstFastPassTogether = !InOneRegister<L>::value || (kRangeTestsTogether<L> && kNearTestsTogether<L>);

template <class V>
struct FirstFastPass {
    V w, ya, ea, j, slopeB, hc, slopeC, slope, step, next;
    bool inside, settled;
};

// The first pass's values from its three reads, whichever way their range tests were
// made.
template <class L, class V>
[[gnu::always_inline]] inline void takeFirstPassReads(FirstFastPass<V>& r, V w, V l, const TransferLookups<L>& a,
                                                      const TransferLookups<L>& b, const TransferLookups<L>& cc,
                                                      double gain, double tone) {
    r.w = w;
    r.ya = a.value;
    r.ea = a.diff * 4096.0;
    r.j = b.value;
    r.slopeB = b.diff * 409.6;
    r.hc = cc.value;
    r.slopeC = cc.diff * 409.6;
    r.slope = 1.0 / L::fma(((gain * tone) * r.ea) * r.slopeB, r.slopeC, L::splat(1.0));
    r.step = r.slope * L::fma(L::splat(-(tone * gain)), cc.value, l - w);
    r.next = w + r.step;
}

template <class L, bool Traced, class V = typename L::V>
inline FirstFastPass<V> firstFastPass(const CellModel& m, typename L::States s, V w, V l,
                                      TraceSink<Traced>& sink) {
    using S = CellChannelState;
    constexpr int N = L::count;
    const CellCoefficients& c = m.coefficients;
    const double gain = c.loopGain;
    const double tone = c.toneGain;
    FirstFastPass<V> r;
    if constexpr (kRangeTestsTogether<L>) {
        // Both channels in one SIMD register: the reads' range tests as vector masks,
        // tested once with the steps' at the end (readInsideLanes).
        decltype(w < w) insideA, insideB, insideC;
        const TransferLookups<L> a =
            readInsideLanes<L>(m.solvedTransferA, L::fmaPowerOfTwo(w, 4096.0, 8192.0), 16384, insideA);
        const TransferLookups<L> b = readInsideLanes<L>(
            transferB, L::fma(a.value - L::get(s, &S::levelA), L::splat(kTransferScaleBC), L::splat(32768.0)), 65536,
            insideB);
        const TransferLookups<L> cc = readInsideLanes<L>(
            transferC,
            L::fma((b.value - L::get(s, &S::levelB)) - L::get(s, &S::levelC), L::splat(kTransferScaleBC),
                   L::splat(32768.0)),
            65536, insideC);
        takeFirstPassReads<L>(r, w, l, a, b, cc, gain, tone);
        const auto inside = insideA & insideB & insideC;
        const auto settled = inside & (L::Arithmetic::Pairs::magnitude(r.step) <= L::splat(kFastStepSettled));
        r.inside = (inside[0] & inside[1]) != 0;
        r.settled = (settled[0] & settled[1]) != 0;
        if constexpr (Traced) {
            if (r.inside)
                for (int k = 0; k < N; ++k) sink.pass(L::lane(r.step, k));
        }
        return r;
    }
    if constexpr (kIndexRangeTests<L>) {
        // The reads' range tests as the indices' bits beyond each table (readIndexed),
        // tested once at the end. Where a NaN position's index is 0 it gives its lane a
        // NaN step, which the settled test fails; where the pass does not settle, a NaN
        // step also keeps it from standing, so that it is made again as fastLoopPass's,
        // which gives the same values wherever the reads were in range. Where NaN's
        // index lies beyond every table (kNanIndexBeyond) beyond alone says what
        // readInside's tests say, so the pass stands and settles exactly as with those.
        uint64_t beyond = 0;
        const TransferLookups<L> a = readIndexed<L>(m.solvedTransferA, L::fmaPowerOfTwo(w, 4096.0, 8192.0), 14, beyond);
        const TransferLookups<L> b = readIndexed<L>(
            transferB, L::fma(a.value - L::get(s, &S::levelA), L::splat(kTransferScaleBC), L::splat(32768.0)), 16,
            beyond);
        const TransferLookups<L> cc = readIndexed<L>(
            transferC,
            L::fma((b.value - L::get(s, &S::levelB)) - L::get(s, &S::levelC), L::splat(kTransferScaleBC),
                   L::splat(32768.0)),
            16, beyond);
        takeFirstPassReads<L>(r, w, l, a, b, cc, gain, tone);
        bool settled = beyond == 0, numbers = true;
#pragma GCC unroll 2
        for (int k = 0; k < N; ++k) {
            settled = settled & (std::fabs(L::lane(r.step, k)) <= kFastStepSettled);
            if constexpr (!kNanIndexBeyond) numbers = numbers & !std::isnan(L::lane(r.step, k));
        }
        r.settled = settled;
        r.inside = beyond == 0 && numbers;
        if constexpr (Traced) {
            if (r.inside)
                for (int k = 0; k < N; ++k) sink.pass(L::lane(r.step, k));
        }
        return r;
    }
    bool insideA[N], insideB[N], insideC[N];
    const TransferLookups<L> a = readInside<L>(m.solvedTransferA, L::fmaPowerOfTwo(w, 4096.0, 8192.0), 16384, insideA);
    const TransferLookups<L> b = readInside<L>(
        transferB, L::fma(a.value - L::get(s, &S::levelA), L::splat(kTransferScaleBC), L::splat(32768.0)), 65536,
        insideB);
    const TransferLookups<L> cc = readInside<L>(
        transferC,
        L::fma((b.value - L::get(s, &S::levelB)) - L::get(s, &S::levelC), L::splat(kTransferScaleBC),
               L::splat(32768.0)),
        65536, insideC);
    takeFirstPassReads<L>(r, w, l, a, b, cc, gain, tone);
    bool inside = true, settled = true;
#pragma GCC unroll 2
    for (int k = 0; k < N; ++k) {
        inside = inside & insideA[k] & insideB[k] & insideC[k];
        settled = settled & (std::fabs(L::lane(r.step, k)) <= kFastStepSettled);
    }
    r.inside = inside;
    r.settled = inside & settled;
    if constexpr (Traced) {
        if (inside)
            for (int k = 0; k < N; ++k) sink.pass(L::lane(r.step, k));
    }
    return r;
}

// An output loop's solved sample for the channels of L: the node t, the curve values
// v and u there, and the integrator history d, which loopFinish takes on.
template <class V>
struct LoopNode {
    V t, v, u, d;
};

// The solve of one sample of the output loop for the channels of L (states
// s[0..L::count), inputs x). The fast-path channels make their Newton passes
// together, pass by pass, each until its own step is small enough or five passes;
// every channel does exactly the passes and operations it would alone.
template <class L, bool Traced, class V = typename L::V>
inline LoopNode<V> loopSolve(const CellModel& m, typename L::States s, V x, TraceSink<Traced>& sink) {
    using A = typename L::Arithmetic;
    using S = CellChannelState;
    constexpr int N = L::count;
    const CellCoefficients& c = m.coefficients;
    const double gain = c.loopGain;  // G
    const double tone = c.toneGain;  // T

    // Integrator history: d from the loop state, g from the node's tone filter.
    const V node = L::get(s, &S::node);
    const V lastC = L::get(s, &S::lastC);
    const V d = L::fma(L::splat(c.loopPole), L::get(s, &S::loopState), gain * L::get(s, &S::nodeDiff));
    const V g = L::fma(L::splat(c.tonePole), node, tone * lastC);
    const V h = x - d;
    const V l = L::fma(L::splat(-gain), g, h);
    const V nodeInput = L::fma(L::splat(-gain), node, h);
    // Newton on w = l - G*T*transferC(...), from the linear prediction out of the
    // previous sample (used by the fast-path channels only).
    const V predicted = L::fma(L::get(s, &S::loopSlope), l - L::get(s, &S::loopPrevL), L::get(s, &S::loopPrevW));

    LoopSolve q[N];
    bool solved[N], fastLanes[N];
    // Whether each channel is near the operating range, where the fast path's Newton
    // iteration on w starts (NaN is not). With both channels in one register and the
    // arithmetic's magnitude (fabs), the three tests are made for both channels at once,
    // instead of a lane move, compare and branch per test and channel.
    [[maybe_unused]] const auto nearTogether = [&] {
        if constexpr (kNearTestsTogether<L>)
            return (A::Pairs::magnitude(node) <= L::splat(45.0)) & (A::Pairs::magnitude(nodeInput) <= L::splat(0.06)) &
                   (A::Pairs::magnitude(lastC) <= L::splat(55.0));
        else
            return 0;
    }();
    // With both channels in one SIMD register the common sample's first pass comes
    // before either channel's LoopSolve is made: its values stay in the register.
    [[maybe_unused]] FirstFastPass<V> first{};
    [[maybe_unused]] bool firstStands = false;
    if constexpr (InOneRegister<L>::value && kFirstFastPassTogether<L>) {
        if ((nearTogether[0] & nearTogether[1]) != 0) [[likely]] {
            first = firstFastPass<L>(m, s, predicted, l, sink);
            const FirstFastPass<V>& f = first;
            if (f.settled) [[likely]] {
                L::put(s, &S::loopSlope, f.slope);
                const V carriedC = L::fma(f.slopeB * (f.ea * f.step), f.slopeC, f.hc);
                L::put(s, &S::lastC, carriedC);
                L::put(s, &S::loopPrevW, f.next);
                L::put(s, &S::loopPrevL, l);
                return {L::fma(L::splat(tone), carriedC, g), L::fma(f.step, f.ea, f.ya),
                        L::fma(f.ea * f.step, f.slopeB, f.j), d};
            }
            firstStands = f.inside;
        }
    }
    #pragma GCC unroll 2
    for (int k = 0; k < N; ++k) {
        bool fast;
        if constexpr (kNearTestsTogether<L>)
            fast = nearTogether[k] != 0;
        else
            fast = std::fabs(L::lane(node, k)) <= 45.0 && std::fabs(L::lane(nodeInput, k)) <= 0.06 &&
                   std::fabs(L::lane(lastC, k)) <= 55.0;
        q[k] = LoopSolve{L::lane(d, k), L::lane(g, k), L::lane(h, k), L::lane(l, k), fast};
        if (fast) q[k].w = L::lane(predicted, k);
        solved[k] = !fast;
        fastLanes[k] = fast;
    }
    int firstPass = 0;
    if (kFirstFastPassTogether<L> && !InOneRegister<L>::value && L::allOf(fastLanes)) [[likely]] {
        // Commonly every channel makes one pass with every read in range: that pass in
        // one stretch, the node carried from it. Otherwise the pass stands if its reads
        // were in range and the further passes follow; else it is made again below.
        const FirstFastPass<V> f = firstFastPass<L>(m, s, predicted, l, sink);
        if (f.settled) [[likely]] {
            L::put(s, &S::loopSlope, f.slope);
            const V carriedC = L::fma(f.slopeB * (f.ea * f.step), f.slopeC, f.hc);
            L::put(s, &S::lastC, carriedC);
            L::put(s, &S::loopPrevW, f.next);
            L::put(s, &S::loopPrevL, l);
            return {L::fma(L::splat(tone), carriedC, g), L::fma(f.step, f.ea, f.ya), L::fma(f.ea * f.step, f.slopeB, f.j),
                    d};
        }
        if (f.inside) {
            L::put(s, &S::loopSlope, f.slope);
#pragma GCC unroll 2
            for (int k = 0; k < N; ++k) {
                q[k].ya = L::lane(f.ya, k);
                q[k].ea = L::lane(f.ea, k);
                q[k].j = L::lane(f.j, k);
                q[k].slopeB = L::lane(f.slopeB, k);
                q[k].hc = L::lane(f.hc, k);
                q[k].slopeC = L::lane(f.slopeC, k);
                q[k].step = L::lane(f.step, k);
                q[k].w = L::lane(f.next, k);
                solved[k] = std::fabs(q[k].step) <= kFastStepSettled;
            }
            firstPass = 1;
        }
    }
    if constexpr (InOneRegister<L>::value) {
        if (firstStands) {
            const FirstFastPass<V>& f = first;
            L::put(s, &S::loopSlope, f.slope);
#pragma GCC unroll 2
            for (int k = 0; k < N; ++k) {
                q[k].ya = L::lane(f.ya, k);
                q[k].ea = L::lane(f.ea, k);
                q[k].j = L::lane(f.j, k);
                q[k].slopeB = L::lane(f.slopeB, k);
                q[k].hc = L::lane(f.hc, k);
                q[k].slopeC = L::lane(f.slopeC, k);
                q[k].step = L::lane(f.step, k);
                q[k].w = L::lane(f.next, k);
                solved[k] = std::fabs(q[k].step) <= kFastStepSettled;
            }
            firstPass = 1;
        }
    }
    for (int pass = firstPass; pass < 5; ++pass) {
        bool iterating[N];
        bool any = false;
#pragma GCC unroll 2
        for (int k = 0; k < N; ++k) {
            iterating[k] = !solved[k];
            any = any || iterating[k];
        }
        if (!any) break;
        if (L::pairsNewtonPasses && L::allOf(iterating)) {
            fastLoopPass<L>(m, s, q, solved, sink);
        } else if constexpr (N > 1) {
            // Channel by channel (one of them may be done already).
#pragma GCC unroll 2
            for (int k = 0; k < N; ++k)
                if (iterating[k]) fastLoopPass<typename L::Lane>(m, L::laneStates(s, k), &q[k], &solved[k], sink);
        }
    }

    // The fast path carries its last step linearly through the three curves; the other
    // channels solve the node on the tables.
    double step[N], ea[N], ya[N], j[N], slopeB[N], slopeC[N], hc[N];
    #pragma GCC unroll 2
    for (int k = 0; k < N; ++k) {
        step[k] = q[k].step;
        ea[k] = q[k].ea;
        ya[k] = q[k].ya;
        j[k] = q[k].j;
        slopeB[k] = q[k].slopeB;
        slopeC[k] = q[k].slopeC;
        hc[k] = q[k].hc;
    }
    const V stepV = L::fromLanes(step), eaV = L::fromLanes(ea), slopeBV = L::fromLanes(slopeB);
    const V carriedV = L::fma(stepV, eaV, L::fromLanes(ya));
    const V carriedU = L::fma(eaV * stepV, slopeBV, L::fromLanes(j));
    const V carriedC = L::fma(slopeBV * (eaV * stepV), L::fromLanes(slopeC), L::fromLanes(hc));
    const V carriedT = L::fma(L::splat(tone), carriedC, g);
    bool fast[N], slow[N];
    double wFast[N];
#pragma GCC unroll 2
    for (int k = 0; k < N; ++k) {
        fast[k] = q[k].fast;
        slow[k] = !q[k].fast;
        wFast[k] = q[k].w;
    }
    V tV, vV, uV, wV;
    if (L::allOf(fast)) {
        tV = carriedT;
        vV = carriedV;
        uV = carriedU;
        wV = L::fromLanes(wFast);
        L::put(s, &S::lastC, carriedC);
    } else if (N > 1 && L::allOf(slow)) {
        // Both channels on the tables: their passes together.
        sink.slowPath();
        solveNodes<L>(m, s, h, g, tV, vV, uV, sink);
        wV = L::fma(L::splat(-gain), tV, h);
    } else {
        double t[N], v[N], u[N], w[N];
#pragma GCC unroll 2
        for (int k = 0; k < N; ++k) {
            if (q[k].fast) {
                t[k] = L::lane(carriedT, k);
                v[k] = L::lane(carriedV, k);
                u[k] = L::lane(carriedU, k);
                L::setLaneField(s, k, &S::lastC, L::lane(carriedC, k));
                w[k] = q[k].w;
            } else {
                sink.slowPath();
                const LoopSolution solution =
                    solveNode<typename L::Lane>(m, L::laneStates(s, k), q[k].h, q[k].g, sink);
                t[k] = solution.t;
                v[k] = solution.v;
                u[k] = solution.u;
                w[k] = A::fma(-gain, t[k], q[k].h);
            }
        }
        tV = L::fromLanes(t);
        vV = L::fromLanes(v);
        uV = L::fromLanes(u);
        wV = L::fromLanes(w);
    }
    L::put(s, &S::loopPrevW, wV);
    L::put(s, &S::loopPrevL, l);
    return {tV, vV, uV, d};
}

// The rest of the output loop's sample from its solved node n: the integrator, the
// couplings between the curves, the DC follower and the output coupling stage; returns
// the channels' new outLevels. Where WithNorm is false the output coupling stage's norm
// is left for the caller (outputCouplingNorm) before the next sample.
template <class L, bool WithNorm = true, class V = typename L::V>
inline V loopFinish(const CellModel& m, typename L::States s, const LoopNode<V>& n) {
    using S = CellChannelState;
    const CellCoefficients& c = m.coefficients;
    const double gain = c.loopGain;  // G
    const V tV = n.t, vV = n.v, uV = n.u, d = n.d;

    // Trapezoidal integrator update.
    const V nd = L::fma(L::splat(-kTransferALocalFeedback), vV, tV);
    L::put(s, &S::loopState, L::fma(L::splat(gain), nd, d));
    L::put(s, &S::node, tV);
    L::put(s, &S::nodeDiff, nd);

    // High-pass couplings between the curves: levelA 10.4 ms, levelB 52 ms, levelC
    // 48 ms on what is left after levelB (old levelB).
    const V levelA = L::get(s, &S::levelA);
    const V levelB = L::get(s, &S::levelB);
    const V levelC = L::get(s, &S::levelC);
    L::put(s, &S::levelC, L::fma(L::splat(c.levelRateC), (uV - levelB) - levelC, levelC));
    L::put(s, &S::levelA, L::fma(L::splat(c.levelRateA), vV - levelA, levelA));
    L::put(s, &S::levelB, L::fma(L::splat(c.levelRateB), uV - levelB, levelB));

    // Node minus its DC (2.5 s follower), scaled into the output coupling stage.
    const V dcLevel = L::get(s, &S::dcLevel);
    const V in = (tV - dcLevel) * kNodeToOutputScale;
    V core = L::get(s, &S::outCore), level = L::get(s, &S::outLevel), sat = L::get(s, &S::outSat),
      norm = L::get(s, &S::outNorm);
    couplingStageStep<L, WithNorm>(in, c.outputCoreRate, c.coreSmoothing, core, level, sat, norm);
    L::put(s, &S::outCore, core);
    L::put(s, &S::outLevel, level);
    L::put(s, &S::outSat, sat);
    if constexpr (WithNorm) L::put(s, &S::outNorm, norm);
    L::put(s, &S::dcLevel, L::fma(L::splat(c.dcRate), tV - dcLevel, dcLevel));
    return level;
}

// The output coupling stage's norm that loopFinish<L, false> left, from its saturation.
template <class L>
inline void outputCouplingNorm(const CellModel& m, typename L::States s) {
    using S = CellChannelState;
    L::put(s, &S::outNorm, couplingNorm<L>(L::get(s, &S::outSat), m.coefficients.outputCoreRate));
}

// One sample of the output loop for the channels of L (states s[0..L::count), inputs
// x); returns their new outLevels.
template <class L, bool Traced, class V = typename L::V>
inline V loopSteps(const CellModel& m, typename L::States s, V x, TraceSink<Traced>& sink) {
    return loopFinish<L>(m, s, loopSolve<L>(m, s, x, sink));
}

template <class A, bool Traced>
inline double loopStep(const CellModel& m, CellChannelState& s, double x, TraceSink<Traced>& sink) {
    return loopSteps<OneChannel<A>>(m, &s, x, sink);
}

}  // namespace velmora
