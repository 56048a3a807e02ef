// The gain cell: the sample is scaled by the current gain 1/H, then the side chain
// (two drive stages with inter-stage filters, a detector band-pass, a dead-zone knee
// and three followers) listens to the gained sample and sets H for the next sample.
// Inline, over the lanes L of one or two channels (model/lanes.h) and their arithmetic,
// for CellModel::cellStep and for the engine's block kernels, which keep the channels'
// state in locals across a block.
#pragma once

#include <cmath>

#include "model/cell_model.h"
#include "model/lanes.h"
#include "model/transfer_tables.h"

namespace velmora {

// The exact integral of a linearly interpolated curve (entries curve[i], running sums
// integral[i]) at table positions pos of the channels of L, each of which must lie in
// (-1, n) for a table of n + 1 entries; t[k] is lane k's position truncated.
template <class L, class V = typename L::V>
inline V integralInside(const double* curve, const double* integral, V pos, const TruncatedPosition* t) {
    constexpr int N = L::count;
    double fr[N], first[N], second[N], below[N];
#pragma GCC unroll 2
    for (int k = 0; k < N; ++k) {
        const auto i = t[k].index();
        fr[k] = L::lane(pos, k) - t[k].whole();
        first[k] = curve[i];
        second[k] = curve[i + 1];
        below[k] = integral[i];
    }
    const V f = L::fromLanes(fr);
    const V c0 = L::fromLanes(first);
    return L::fma(f, L::fma(f * 0.5, L::fromLanes(second) - c0, c0), L::fromLanes(below));
}

// integralInside from each lane's index i[k] (saturatedIndex, kIndexRangeTests), the
// position p truncated toward zero, in 0..n-1, and its fraction p - wholePart(p, i),
// which is p - i exactly: the two differ only at p = -0 (+0 against -0), and a drive
// stage's position (an fma adding +4096) is never -0.
template <class L, class V = typename L::V>
inline V integralInside(const double* curve, const double* integral, V pos, const uint64_t* i) {
    constexpr int N = L::count;
    double fr[N], first[N], second[N], below[N];
#pragma GCC unroll 2
    for (int k = 0; k < N; ++k) {
        fr[k] = L::lane(pos, k) - wholePart(L::lane(pos, k), i[k]);
        first[k] = curve[i[k]];
        second[k] = curve[i[k] + 1];
        below[k] = integral[i[k]];
    }
    const V f = L::fromLanes(fr);
    const V c0 = L::fromLanes(first);
    return L::fma(f, L::fma(f * 0.5, L::fromLanes(second) - c0, c0), L::fromLanes(below));
}

template <class L, class V = typename L::V>
inline V integralInside(const double* curve, const double* integral, V pos) {
    TruncatedPosition t[L::count];
#pragma GCC unroll 2
    for (int k = 0; k < L::count; ++k) t[k] = TruncatedPosition(L::lane(pos, k));
    return integralInside<L>(curve, integral, pos, t);
}

// Antiderivative of a drive stage's curve at table position pos, for the channels of L:
// exact integral of the linearly interpolated curve, extended linearly with the end
// values beyond the table. Channels beyond the table go one by one; with both channels
// in one register every value is computed for both and the lane's own one selected
// (a position beyond the table reads entry 0, whose interpolation is selected away),
// so that the likely path of both channels is one stretch of code without a branch.
template <class L, class V = typename L::V>
inline V driveStageIntegral(const DriveStage& stage, V pos) {
    using A = typename L::Arithmetic;
    constexpr int N = L::count;
    const double* curve = stage.curve;
    const double* curveIntegral = stage.curveIntegral;
    if constexpr (InOneRegister<L>::value) {
        const auto inside = (pos > L::splat(-1.0)) & (pos < L::splat(8192.0));  // truncatesInto, NaN outside
        const V within = integralInside<L>(curve, curveIntegral, inside ? pos : L::splat(0.0));
        const V above = L::fma(L::splat(curve[8192]), pos - 8192.0, L::splat(curveIntegral[8192]));
        const V below = L::fma(L::splat(curve[0]), pos, L::splat(curveIntegral[0]));
        return inside ? within : (pos >= L::splat(8192.0) ? above : below);
    }
    if constexpr (kIndexRangeTests<L> && kNanIndexBeyond) {
        // Every lane's position inside the table, (-1, 8192), exactly when its index
        // lies in 0..8191, since NaN's lies beyond (kNanIndexBeyond): one integer test
        // and branch for the lanes instead of two compares and branches each. Lanes
        // beyond take the tests below, as before.
        uint64_t index[N], beyond = 0;
#pragma GCC unroll 2
        for (int k = 0; k < N; ++k) {
            index[k] = saturatedIndex(L::lane(pos, k));
            beyond |= index[k] >> 13;
        }
        if (beyond == 0) [[likely]]
            return integralInside<L>(curve, curveIntegral, pos, index);
    }
    bool inside[N];
    TruncatedPosition t[N];
#if defined(__arm__)
    if constexpr (kIndexRangeTests<L>) {
        // The lanes' index bits beyond the table or-ed, one test for all: none is set
        // where every position lies in (-1, 8192) or is NaN. A NaN position reads entry
        // 0 at fraction NaN, which gives the NaN of the position, as the extension
        // below the table would.
        uint32_t beyond = 0;
#pragma GCC unroll 2
        for (int k = 0; k < N; ++k) {
            t[k] = TruncatedPosition(L::lane(pos, k));
            beyond |= saturatedIndex(t[k]) >> 13;
        }
        if (beyond == 0) [[likely]]
            return integralInside<L>(curve, curveIntegral, pos, t);
    }
#endif
#pragma GCC unroll 2
    for (int k = 0; k < N; ++k) {
        t[k] = TruncatedPosition(L::lane(pos, k));
        inside[k] = t[k].into(8192);
    }
    if (L::allOf(inside)) [[likely]]
        return integralInside<L>(curve, curveIntegral, pos, t);
    if constexpr (N == 1) {
        if (pos >= 8192.0) return A::fma(curve[8192], pos - 8192.0, curveIntegral[8192]);
        return A::fma(curve[0], pos, curveIntegral[0]);
    } else {
        double a[N];
        for (int k = 0; k < N; ++k) a[k] = driveStageIntegral<OneChannel<A>>(stage, L::lane(pos, k));
        return L::fromLanes(a);
    }
}

// First-order antiderivative anti-aliasing for the channels of L: the mean of the curve
// between the previous and the current position, from the antiderivatives there; the
// midpoint value when the positions (nearly) coincide, channel by channel.
template <class L, class V = typename L::V>
inline V driveStageMean(const DriveStage& stage, V pos, V integral, V prevPos, V prevInt) {
    using A = typename L::Arithmetic;
    constexpr int N = L::count;
    const V d = pos - prevPos;
    if constexpr (InOneRegister<L>::value && requires(V x) { L::Arithmetic::Pairs::magnitude(x); }) {
        // Both lanes' tests as one vector compare and one branch, no lane moves; a NaN
        // step is apart, as below. Lanes near each other go one by one, as below.
        const auto near = L::Arithmetic::Pairs::magnitude(d) <= L::splat(0.001);
        if ((near[0] | near[1]) == 0) [[likely]]
            return (integral - prevInt) / d;
        double y[N];
        for (int k = 0; k < N; ++k)
            y[k] = driveStageMean<OneChannel<A>>(stage, L::lane(pos, k), L::lane(integral, k), L::lane(prevPos, k),
                                                 L::lane(prevInt, k));
        return L::fromLanes(y);
    }
#if defined(__arm__)
    if constexpr (N == 2) {
        // Each lane's test its own compare and branch: on 32-bit ARM a floating-point
        // compare reaches a branch only through the status register, and the lanes'
        // flags combined as integers cost more than a second branch.
        if (!(std::fabs(L::lane(d, 0)) <= 0.001)) [[likely]] {
            if (!(std::fabs(L::lane(d, 1)) <= 0.001)) [[likely]]
                return (integral - prevInt) / d;
        }
    }
#endif
    bool apart[N];
#pragma GCC unroll 2
    for (int k = 0; k < N; ++k) apart[k] = !(std::fabs(L::lane(d, k)) <= 0.001);
    if (L::allOf(apart)) [[likely]]
        return (integral - prevInt) / d;
    if constexpr (N == 1) {
        const double* curve = stage.curve;
        const double m = (pos + prevPos) * 0.5;
        if (truncatesInto(m, 8192)) {
            const auto j = static_cast<int32_t>(m);
            return A::fma(m - j, curve[j + 1] - curve[j], curve[j]);
        }
        if (m >= 8192.0) return curve[8191] + 0.999999 * (curve[8192] - curve[8191]);
        return curve[0];
    } else {
        double y[N];
        for (int k = 0; k < N; ++k)
            y[k] = driveStageMean<OneChannel<A>>(stage, L::lane(pos, k), L::lane(integral, k), L::lane(prevPos, k),
                                                 L::lane(prevInt, k));
        return L::fromLanes(y);
    }
}

// One sample of a drive stage for the channels of L; poleState is theirs, and
// prevPos[k] and prevInt[k] channel k's state of this stage.
template <class L = OneChannel<StandardFma>, class V = typename L::V>
inline V driveStageStep(const DriveStage& stage, V x, V& poleState, double* prevPos, double* prevInt) {
    // Table position of the stage input minus the fed-back pole state.
    const V pos = L::fma(L::splat(stage.scale), L::fma(L::splat(-stage.feedback), poleState, x), L::splat(4096.0));
    const V integral = driveStageIntegral<L>(stage, pos);
    const V y = driveStageMean<L>(stage, pos, integral, L::fromLanes(prevPos), L::fromLanes(prevInt));
#pragma GCC unroll 2
    for (int k = 0; k < L::count; ++k) {
        prevPos[k] = L::lane(pos, k);
        prevInt[k] = L::lane(integral, k);
    }
    poleState = L::fma(L::splat(stage.pole), poleState, y * stage.poleGain);
    return y * stage.outGain;
}

// driveStageStep with the channels' previous positions and antiderivatives in registers.
template <class L, class V = typename L::V>
inline V driveStageStep(const DriveStage& stage, V x, V& poleState, V& prevPos, V& prevInt) {
    const V pos = L::fma(L::splat(stage.scale), L::fma(L::splat(-stage.feedback), poleState, x), L::splat(4096.0));
    const V integral = driveStageIntegral<L>(stage, pos);
    const V y = driveStageMean<L>(stage, pos, integral, prevPos, prevInt);
    prevPos = pos;
    prevInt = integral;
    poleState = L::fma(L::splat(stage.pole), poleState, y * stage.poleGain);
    return y * stage.outGain;
}

// driveStageStep on the channels' states s[0..L::count).
template <class L, class V = typename L::V>
inline V driveStageOf(const DriveStage& stage, V x, typename L::States s, ChannelField pole, ChannelField prevPos,
                      ChannelField prevInt) {
    V poleState = L::get(s, pole);
    if constexpr (InOneRegister<L>::value) {
        // Both channels' positions and antiderivatives as they are held, one register each.
        V positions = L::get(s, prevPos), integrals = L::get(s, prevInt);
        const V y = driveStageStep<L>(stage, x, poleState, positions, integrals);
        L::put(s, pole, poleState);
        L::put(s, prevPos, positions);
        L::put(s, prevInt, integrals);
        return y;
    }
    double positions[L::count], integrals[L::count];
    #pragma GCC unroll 2
    for (int k = 0; k < L::count; ++k) {
        positions[k] = L::laneField(s, k, prevPos);
        integrals[k] = L::laneField(s, k, prevInt);
    }
    const V y = driveStageStep<L>(stage, x, poleState, positions, integrals);
    L::put(s, pole, poleState);
    #pragma GCC unroll 2
    for (int k = 0; k < L::count; ++k) {
        L::setLaneField(s, k, prevPos, positions[k]);
        L::setLaneField(s, k, prevInt, integrals[k]);
    }
    return y;
}

// The detector's drive from the band-pass output: the dead-zone knee by
// antiderivative anti-aliasing against the previous sample, for the one channel of L.
template <class L>
inline double kneeDriveStep(const CellModel& m, typename L::States s, double detector) {
    using A = typename L::Arithmetic;
    using S = CellChannelState;
    // D: odd antiderivative of the knee kappa(A) = v^2 / (1 + 0.04 v^2),
    // v = max(|A| - 0.55, 0), read from the knee tables at 64 entries per unit.
    double integral = 0.0;
    const double over = std::fabs(detector) - 0.55;
    if (over > 0.0) {
        const double kp = over * 64.0;
        double e;
        const TruncatedPosition t(kp);
        if (t.positiveInto(4096)) [[likely]] {  // kp > 0: truncateIndex(kp) < 4096
            const auto i = t.index();
            // With kIndexRangeTests kp - trunc(kp) (kp > 0, so the same value): the
            // fraction without the index's conversion there and back on the side
            // chain's path to the division below.
            const double fr = kIndexRangeTests<L> ? t.fraction() : kp - t.whole();
            e = A::fma(fr, A::fma(fr * 0.5, m.kneeCurve[i + 1] - m.kneeCurve[i], m.kneeCurve[i]),
                         m.kneeIntegral[i]);
        } else {
            e = A::fma(m.kneeCurve[4096], kp - 4096.0, m.kneeIntegral[4096]);
        }
        integral = detector > 0.0 ? e * 0.015625 : -(e * 0.015625);
    }

    // Drive: the knee by antiderivative anti-aliasing against the previous sample; the
    // knee itself at the midpoint when the detector barely moved.
    double drive;
    if (integral == 0.0 && L::get(s, &S::drivePrevInt) == 0.0) {
        drive = 0.0;
    } else if (std::fabs(detector - L::get(s, &S::drivePrevIn)) <= 1e-6) {
        double v = std::fabs((detector + L::get(s, &S::drivePrevIn)) * 0.5) - 0.55;
        if (!(v > 0.0)) v = 0.0;
        drive = (v * v) / A::fma(v * 0.04, v, 1.0);
    } else {
        drive = (integral - L::get(s, &S::drivePrevInt)) / (detector - L::get(s, &S::drivePrevIn));
    }
    L::put(s, &S::drivePrevIn, detector);
    L::put(s, &S::drivePrevInt, integral);
    L::put(s, &S::drive, drive);
    return drive;
}

// kneeDriveStep for the channels of L (states s[0..L::count)). With scalar lanes each
// channel goes its own way: a closed knee skips the table read and, while it stays
// closed, the division. With both channels in one register every way is computed for
// both and each lane selects its own, without a branch: a closed knee or one beyond
// the table reads entry 0 and selects its own antiderivative, and one division serves
// both channels, each lane dividing the operands of its own case (the slope, or the
// knee at the midpoint when the detector barely moved); a knee closed at both samples
// selects drive +0.
template <class L, class V = typename L::V>
inline V kneeDriveLanes(const CellModel& m, typename L::States s, V detector) {
    using S = CellChannelState;
    constexpr int N = L::count;
    if constexpr (InOneRegister<L>::value) {
        const V zero = L::splat(0.0);
        // |x| where it is above 0.55: the arithmetic's magnitude (fabs) where it has one,
        // else a select, which gives -NaN for NaN; no test below passes a NaN either way.
        const auto magnitude = [zero](V x) {
            if constexpr (requires { L::Arithmetic::Pairs::magnitude(x); })
                return L::Arithmetic::Pairs::magnitude(x);
            else
                return x > zero ? x : -x;
        };
        const V over = magnitude(detector) - 0.55;
        const auto open = over > zero;
        const V kp = over * 64.0;
        const auto inTable = kp < L::splat(4096.0);
        const V within = integralInside<L>(m.kneeCurve, m.kneeIntegral, (open & inTable) ? kp : zero);
        const V beyond = L::fma(L::splat(m.kneeCurve[4096]), kp - 4096.0, L::splat(m.kneeIntegral[4096]));
        const V e = (inTable ? within : beyond) * 0.015625;
        const V integral = open ? (detector > zero ? e : -e) : zero;

        const V prevIn = L::get(s, &S::drivePrevIn);
        const V prevInt = L::get(s, &S::drivePrevInt);
        const V step = detector - prevIn;
        const auto closed = (integral == zero) & (prevInt == zero);
        const auto near = (step <= L::splat(1e-6)) & (step >= L::splat(-1e-6));
        const V mid = magnitude((detector + prevIn) * 0.5) - 0.55;
        const V v = mid > zero ? mid : zero;
        const V quotient = (near ? v * v : integral - prevInt) / (near ? L::fma(v * 0.04, v, L::splat(1.0)) : step);
        const V drive = closed ? zero : quotient;
        L::put(s, &S::drivePrevIn, detector);
        L::put(s, &S::drivePrevInt, integral);
        L::put(s, &S::drive, drive);
        return drive;
    }
    double drives[N];
#pragma GCC unroll 2
    for (int k = 0; k < N; ++k)
        drives[k] = kneeDriveStep<typename L::Lane>(m, L::laneStates(s, k), L::lane(detector, k));
    return L::fromLanes(drives);
}

// The side chain of model m up to the knee, for the channels of L (states
// s[0..L::count)) on their gained samples out: the drive stages, the inter-stage
// filters, the detector band-pass and the knee; returns the knee's drive, which
// cellFollowersStep takes on.
template <class L, class V = typename L::V>
inline V sideChainDrive(const CellModel& m, typename L::States s, V out, double driveFactor) {
    using S = CellChannelState;
    const CellCoefficients& c = m.coefficients;

    const V x1 = c.driveScale * (driveFactor * out);
    const V y1 = driveStageOf<L>(m.stage1, x1, s, &S::stage1Pole, &S::stage1PrevPos, &S::stage1PrevInt);

    // Inter-stage coupling high-pass and shelf, two trapezoidal one-pole lowpasses:
    // output lp = z + a*in, state z' = 2(1 - a)*lp - z.
    const V couplingState = L::get(s, &S::couplingState);
    const V lp = L::fma(L::splat(c.couplingLowpass), y1, couplingState);
    L::put(s, &S::couplingState, L::fma(L::splat(2.0 * (1.0 - c.couplingLowpass)), lp, -couplingState));
    const V hp = y1 - lp;
    const V shelfState = L::get(s, &S::shelfState);
    const V sh = L::fma(L::splat(c.shelfLowpass), hp, shelfState);
    L::put(s, &S::shelfState, L::fma(L::splat(2.0 * (1.0 - c.shelfLowpass)), sh, -shelfState));
    const V x2 = c.stage2InputScale * L::fma(L::splat(-(1.0 - c.couplingShelf)), sh, hp);

    const V y2 = driveStageOf<L>(m.stage2, x2, s, &S::stage2Pole, &S::stage2PrevPos, &S::stage2PrevInt);

    // Detector band-pass, numerator bandGain * (1 - z^-2), and the knee.
    const V bandIn1 = L::get(s, &S::bandIn1);
    const V bandIn2 = L::get(s, &S::bandIn2);
    const V bandOut1 = L::get(s, &S::bandOut1);
    const V bandOut2 = L::get(s, &S::bandOut2);
    V band = c.bandFeedback1 * bandOut1;
    band = L::fma(L::splat(c.bandGain), y2 - bandIn2, band);
    band = L::fma(L::splat(c.bandFeedback2), bandOut2, band);
    L::put(s, &S::bandIn2, bandIn1);
    L::put(s, &S::bandIn1, y2);
    L::put(s, &S::bandOut2, bandOut1);
    L::put(s, &S::bandOut1, band);
    const V detector = band * m.detectorInvNorm;
    return kneeDriveLanes<L>(m, s, detector);
}

// The end of the side chain for the channels of L, from the knee's drive.
template <class L, class V = typename L::V>
inline void cellFollowersStep(const CellModel& m, typename L::States s, V drive) {
    using S = CellChannelState;
    const CellCoefficients& c = m.coefficients;

    // Followers, each new = old + rate * (target - old): fast toward the drive, the cell
    // follower toward the fast one (attack 11 ms, release 34.6 ms), the memory toward a
    // saturating image of the cell follower (attack 0.88 s, release 0.156 s). Then the
    // cell denominator H; the next sample's gain is 1/H.
    const V fastOld = L::get(s, &S::fastFollower);
    const V fast = L::fma(L::splat(c.fastRate), drive - fastOld, fastOld);
    const V cellOld = L::get(s, &S::cellFollower);
    const V cellDelta = fast - cellOld;
    const V cell = L::fma(L::ifPositive(cellDelta, L::splat(c.cellAttack), L::splat(c.cellRelease)), cellDelta, cellOld);
    const V memoryTarget = cell / L::fma(L::splat(c.memorySaturation), cell, L::splat(1.0));
    const V memoryOld = L::get(s, &S::memoryFollower);
    const V memoryDelta = memoryTarget - memoryOld;
    const V memory =
        L::fma(L::ifPositive(memoryDelta, L::splat(c.memoryAttack), L::splat(c.memoryRelease)), memoryDelta, memoryOld);

    V denominator = cell + 1.0;
    denominator = L::fma(L::splat(c.memoryWeight), memory, denominator);
    denominator = L::fma(L::splat(c.driveWeight), drive, denominator);
    denominator = L::fma(L::splat(c.fastWeight), fast, denominator);
    L::put(s, &S::fastFollower, fast);
    L::put(s, &S::cellFollower, cell);
    L::put(s, &S::memoryFollower, memory);
    L::put(s, &S::cellDenominator, denominator);
    L::put(s, &S::gain, 1.0 / denominator);
}

// The side chain of model m for the channels of L (states s[0..L::count)) on their
// gained samples out: sets each one's cell denominator and the gain of its next
// sample. With two channels they go through each stage together, so that the
// processor overlaps their dependent chains of multiply-adds and divisions; every
// channel does exactly its own operations in their written order. Nothing else in a
// channel's path reads what the side chain changes before the next sample, so the
// block kernel runs it beside the output loop.
template <class L, class V = typename L::V>
inline void sideChainStep(const CellModel& m, typename L::States s, V out, double driveFactor) {
    cellFollowersStep<L>(m, s, sideChainDrive<L>(m, s, out, driveFactor));
}

// One oversampled sample through the gain cell of model m (see CellModel::cellStep).
template <class A = StandardFma>
inline double cellStepOf(const CellModel& m, CellChannelState& s, double x, double driveFactor) {
    // The gain of this sample was set by the side chain of the previous one.
    const double out = x * s.gain;
    sideChainStep<OneChannel<A>>(m, &s, out, driveFactor);
    return out;
}

}  // namespace velmora
