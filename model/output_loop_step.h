// The output loop: forward curve transferA (with its inner local feedback), couplings
// to transferB and transferC, and a trapezoidal integrator that feeds the loop node t
// back to the input. The loop has no delay, so t is solved every sample: a fast
// Newton iteration on the loop input w (on solvedTransferA) near the operating range,
// else a Newton iteration on t straight on the three tables. Then a DC follower and
// the output coupling stage. Inline, over the arithmetic A (model/fused_arithmetic.h),
// for CellModel::transferStep and for the engine's block kernels.
#pragma once

#include <cmath>

#include "model/cell_model.h"
#include "model/coupling_stage.h"
#include "model/fused_arithmetic.h"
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

// Newton on the node t from the previous node, with the derivative
// 1 + G * T * slopeA * slopeB * slopeC: G the loop gain, T the tone gain, and the slopes
// of transferA (through its inner local feedback), transferB and transferC at the
// current point, each the difference of the two entries read times the table scale.
// transferA's inner equation is solved by one Newton step from y = 0 and one evaluation.
template <class A, bool Traced>
inline LoopSolution solveNode(const CellModel& m, CellChannelState& s, double h, double g,
                              TraceSink<Traced>& sink) {
    const CellCoefficients& c = m.coefficients;
    const double gain = c.loopGain;
    const double tone = c.toneGain;
    const double kc = gain * kTransferALocalFeedback;

    double t = s.node;
    double v = 0.0, u = 0.0, f = 1.0;
    for (int pass = 0; pass < 5; ++pass) {
        const double wv = A::fma(-gain, t, h);
        const TransferLookup a0 = lookupTransfer<A>(transferA, wv, kTransferScaleA);
        const double y1 = (kc * a0.value) / A::fma(-kc, a0.diff * 4096.0, 1.0);
        const TransferLookup a1 = lookupTransfer<A>(transferA, wv + y1, kTransferScaleA);
        v = a1.value;
        const TransferLookup b = lookupTransfer<A>(transferB, v - s.levelA, kTransferScaleBC);
        u = b.value;
        const double slopeB = b.diff * 409.6;
        const double slopeA = (a1.diff * 4096.0) / A::fma(-kc, a1.diff * 4096.0, 1.0);
        const TransferLookup cc = lookupTransfer<A>(transferC, (u - s.levelB) - s.levelC, kTransferScaleBC);
        const double slopeC = cc.diff * 409.6;
        s.lastC = cc.value;
        f = A::fma(slopeB * (slopeA * (tone * gain)), slopeC, 1.0);
        const double step = (A::fma(tone, cc.value, g) - t) / f;
        t = t + step;
        sink.pass(step);
        if (std::fabs(step) <= 1e-9) break;
    }
    s.loopSlope = 1.0 / f;
    return {t, v, u};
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

// The start of a sample: integrator history, and whether the fast path applies.
template <class A>
inline LoopSolve startLoop(const CellModel& m, const CellChannelState& s, double x) {
    const CellCoefficients& c = m.coefficients;
    const double gain = c.loopGain;  // G
    const double tone = c.toneGain;  // T

    // Integrator history: d from the loop state, g from the node's tone filter.
    const double d = A::fma(c.loopPole, s.loopState, gain * s.nodeDiff);
    const double g = A::fma(c.tonePole, s.node, tone * s.lastC);
    const double h = x - d;
    const double l = A::fma(-gain, g, h);
    const bool fast = std::fabs(s.node) <= 45.0 && std::fabs(A::fma(-gain, s.node, h)) <= 0.06 &&
                      std::fabs(s.lastC) <= 55.0;
    LoopSolve q{d, g, h, l, fast};
    // Newton on w = l - G*T*transferC(...), from the linear prediction out of the
    // previous sample.
    if (fast) q.w = A::fma(s.loopSlope, l - s.loopPrevL, s.loopPrevW);
    return q;
}

// One pass of the fast path's Newton iteration on w; true when its step is small
// enough to stop.
template <class A, bool Traced>
inline bool fastLoopPass(const CellModel& m, CellChannelState& s, LoopSolve& q, TraceSink<Traced>& sink) {
    const CellCoefficients& c = m.coefficients;
    const double gain = c.loopGain;
    const double tone = c.toneGain;
    const double kc = gain * kTransferALocalFeedback;

    const double w = q.w;
    const double p = A::fmaPowerOfTwo(w, 4096.0, 8192.0);
    if (truncatesInto(p, 16384)) [[likely]] {
        const auto i = static_cast<int32_t>(p);
        const double diff = m.solvedTransferA[i + 1] - m.solvedTransferA[i];
        q.ya = A::fma(p - i, diff, m.solvedTransferA[i]);
        q.ea = diff * 4096.0;
    } else {
        // Beyond the pre-solved range: one Newton step on transferA's inner equation
        // from y = 0, then one evaluation.
        sink.tableMiss();
        const TransferLookup a0 = lookupTransfer<A>(transferA, w, kTransferScaleA);
        const double w1 = w + (kc * a0.value) / A::fma(-kc, a0.diff * 4096.0, 1.0);
        const TransferLookup a1 = lookupTransfer<A>(transferA, w1, kTransferScaleA);
        q.ya = a1.value;
        q.ea = (a1.diff * 4096.0) / A::fma(-kc, a1.diff * 4096.0, 1.0);
    }
    const TransferLookup b = lookupTransfer<A>(transferB, q.ya - s.levelA, kTransferScaleBC);
    q.j = b.value;
    q.slopeB = b.diff * 409.6;
    const TransferLookup cc = lookupTransfer<A>(transferC, (q.j - s.levelB) - s.levelC, kTransferScaleBC);
    q.hc = cc.value;
    q.slopeC = cc.diff * 409.6;
    const double slope = 1.0 / A::fma(((gain * tone) * q.ea) * q.slopeB, q.slopeC, 1.0);
    s.loopSlope = slope;
    q.step = slope * A::fma(-(tone * gain), q.hc, q.l - w);
    q.w = w + q.step;
    sink.pass(q.step);
    return std::fabs(q.step) <= 4e-5;
}

// The rest of the sample once the fast passes are done: the fast result carried
// through the curves, or else the slow solve; then the integrator, the couplings
// between the curves, the DC follower and the output coupling stage. Returns the new
// outLevel.
template <class A, bool Traced>
inline double completeLoop(const CellModel& m, CellChannelState& s, const LoopSolve& q,
                           TraceSink<Traced>& sink) {
    const CellCoefficients& c = m.coefficients;
    const double gain = c.loopGain;
    const double tone = c.toneGain;

    double t, v, u, w;
    if (q.fast) {
        // Carry the last step linearly through the three curves.
        v = A::fma(q.step, q.ea, q.ya);
        u = A::fma(q.ea * q.step, q.slopeB, q.j);
        const double hf = A::fma(q.slopeB * (q.ea * q.step), q.slopeC, q.hc);
        t = A::fma(tone, hf, q.g);
        s.lastC = hf;
        w = q.w;
    } else {
        sink.slowPath();
        const LoopSolution solution = solveNode<A>(m, s, q.h, q.g, sink);
        t = solution.t;
        v = solution.v;
        u = solution.u;
        w = A::fma(-gain, t, q.h);
    }

    s.loopPrevW = w;
    s.loopPrevL = q.l;

    // Trapezoidal integrator update.
    const double nd = A::fma(-kTransferALocalFeedback, v, t);
    s.loopState = A::fma(gain, nd, q.d);
    s.node = t;
    s.nodeDiff = nd;

    // High-pass couplings between the curves: levelA 10.4 ms, levelB 52 ms, levelC
    // 48 ms on what is left after levelB (old levelB).
    s.levelC = A::fma(c.levelRateC, (u - s.levelB) - s.levelC, s.levelC);
    s.levelA = A::fma(c.levelRateA, v - s.levelA, s.levelA);
    s.levelB = A::fma(c.levelRateB, u - s.levelB, s.levelB);

    // Node minus its DC (2.5 s follower), scaled into the output coupling stage.
    const double in = (t - s.dcLevel) * kNodeToOutputScale;
    couplingStageStep<A>(in, c.outputCoreRate, c.coreSmoothing, s.outCore, s.outLevel, s.outSat, s.outNorm);
    s.dcLevel = A::fma(c.dcRate, t - s.dcLevel, s.dcLevel);
    return s.outLevel;
}

// One sample of the output loop for N independent channels (states s[0..N), inputs
// x[0..N), new outLevels into out). The fast-path channels make their Newton passes
// together, pass by pass, each until its own step is small enough or five passes;
// every channel does exactly the passes and operations it would alone.
template <class A, int N, bool Traced>
inline void loopSteps(const CellModel& m, CellChannelState* s, const double* x, double* out,
                      TraceSink<Traced>& sink) {
    LoopSolve q[N];
    bool solved[N];
#pragma GCC unroll 4
    for (int k = 0; k < N; ++k) {
        q[k] = startLoop<A>(m, s[k], x[k]);
        solved[k] = !q[k].fast;
    }
    for (int pass = 0; pass < 5; ++pass) {
        bool any = false;
#pragma GCC unroll 4
        for (int k = 0; k < N; ++k) {
            if (solved[k]) continue;
            solved[k] = fastLoopPass<A>(m, s[k], q[k], sink);
            any = true;
        }
        if (!any) break;
    }
#pragma GCC unroll 4
    for (int k = 0; k < N; ++k) out[k] = completeLoop<A>(m, s[k], q[k], sink);
}

template <class A, bool Traced>
inline double loopStep(const CellModel& m, CellChannelState& s, double x, TraceSink<Traced>& sink) {
    double out;
    loopSteps<A, 1>(m, &s, &x, &out, sink);
    return out;
}

}  // namespace velmora
