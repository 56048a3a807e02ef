// The order in which a frame reads its inputs and writes its outputs, seen by a host
// whose first output buffer is also the second input: each frame's first output is
// written before the second input of that frame is read, so the right channel hears
// the left channel's output. The stereo kernel reads both inputs before it writes, so
// the engine must notice that case and keep the channel-by-channel order.
#include <doctest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "bench/bench_programme.h"
#include "support/test_host.h"

using testhost::Host;
using testhost::Instance;

namespace {

constexpr int32_t kBlock = 64;
constexpr int64_t kFrames = 24000;

// Both outputs and the Gain Red. meter after every block, of one instance at heavy
// gain reduction in Limit mode. With `feedForward` the first output buffer is the
// second input buffer (which starts each block holding `right`).
struct Rendered {
    std::vector<float> left, right, meter;
};

Rendered render(const std::vector<float>& left, const std::vector<float>& right, bool feedForward) {
    auto host = std::make_unique<Host>();
    Instance plugin(*host);
    REQUIRE(plugin);
    plugin.set(0, 0.75f);
    plugin.set(1, 0.0f);
    plugin.set(3, 1.0f);
    plugin.start(48000.0f, kBlock);
    std::vector<float> in0(kBlock), in1(kBlock), out0(kBlock), out1(kBlock);
    Rendered r;
    for (int64_t at = 0; at + kBlock <= kFrames; at += kBlock) {
        std::memcpy(in0.data(), left.data() + at, sizeof(float) * kBlock);
        std::memcpy(in1.data(), right.data() + at, sizeof(float) * kBlock);
        float* inputs[2] = {in0.data(), in1.data()};
        float* outputs[2] = {feedForward ? in1.data() : out0.data(), out1.data()};
        host->clear();
        plugin.process(inputs, outputs, kBlock);
        r.left.insert(r.left.end(), outputs[0], outputs[0] + kBlock);
        r.right.insert(r.right.end(), outputs[1], outputs[1] + kBlock);
        r.meter.push_back(plugin.get(4));
    }
    return r;
}

}  // namespace

TEST_CASE("a first output that is the second input feeds the right channel the left output") {
    const std::vector<float> left = benchprog::makeChannel(0, kFrames);
    const std::vector<float> right = benchprog::makeChannel(1, kFrames);

    // The left channel's path does not depend on the right one's, so its output with
    // separate buffers is what the aliased host feeds into the right input.
    const Rendered separate = render(left, right, false);
    const Rendered expected = render(left, separate.left, false);
    const Rendered aliased = render(left, right, true);

    CHECK(aliased.left == separate.left);
    CHECK(aliased.right == expected.right);
    CHECK(aliased.meter == expected.meter);
    // The case is not trivial: the right output differs from the unaliased one.
    CHECK(aliased.right != separate.right);
}
