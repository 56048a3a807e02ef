// setParameter, getParameter and processReplacing of the loaded plug-in.
#include <doctest.h>

#include <cmath>
#include <limits>

#include "support/test_host.h"

using namespace testhost;

// Calls the parameter and audio callbacks of a loaded plug-in directly and checks the values, the
// audio and the calls that reach the host. Each test opens its own Host and Instance and so works
// from the default values. The Host records the calls it receives, which lets a test see what
// happened while a block was processed.
TEST_CASE("setParameter clamps into 0..1, refuses NaN and bad indices; getParameter reads back") {
    Host host;
    Instance plugin(host);
    REQUIRE(plugin);
    struct Case {
        float written;
        float readBack;
    };
    const Case cases[] = {{-0.5f, 0.0f}, {2.0f, 1.0f}, {0.25f, 0.25f}, {1.0f, 1.0f},
                          {-std::numeric_limits<float>::infinity(), 0.0f},
                          {std::numeric_limits<float>::infinity(), 1.0f}};
    for (const Case& c : cases) {
        CAPTURE(c.written);
        plugin.set(0, c.written);
        CHECK(plugin.get(0) == c.readBack);
    }
    // A plain 0.3 goes in first: had the NaN been stored, or replaced by the default 0.625, the
    // exact comparison would fail.
    plugin.set(2, 0.3f);
    plugin.set(2, std::numeric_limits<float>::quiet_NaN());
    CHECK(plugin.get(2) == 0.3f);

    for (int bad : {7, -1, 1000}) {
        CAPTURE(bad);
        plugin.set(bad, 0.9f);
        CHECK(plugin.get(bad) == 0.0f);
    }
    const float expected[7] = {1.0f, 1.0f, 0.3f, 0.0f, 0.0f, 0.0f, 0.0f};
    for (int i = 0; i < 7; ++i) CHECK(plugin.get(i) == expected[i]);
    // Changes from the host are not echoed back to it.
    CHECK(host.count(audioMasterAutomate) == 0);
}

TEST_CASE("a record without its object is answered with nothing") {
    Host host;
    Instance plugin(host);
    // The copy keeps the function pointers and loses just the object, so the real callbacks run;
    // the last check finds the instance still at 0.5, not 0.1.
    AEffect copy = *plugin.effect();
    copy.object = nullptr;
    copy.setParameter(&copy, 0, 0.1f);
    CHECK(copy.getParameter(&copy, 0) == 0.0f);
    CHECK(copy.dispatcher(&copy, effGetVendorVersion, 0, 0, nullptr, 0.0f) == 0);
    StereoBlock block(8);
    copy.processReplacing(&copy, block.inputs, block.outputs, 8);
    CHECK(plugin.get(0) == 0.5f);
}

TEST_CASE("processReplacing restores the floating-point mode and had flush-to-zero on inside") {
    Host host;
    Instance plugin(host);
    plugin.start(48000.0f, 256);
    const auto before = velmora::fp::readControl();
    StereoBlock block(256);
    for (int i = 0; i < 256; ++i) {
        block.in0[i] = 0.1f * std::sin(0.05f * static_cast<float>(i));
        block.in1[i] = 1e-39f;  // subnormal
    }
    host.clear();
    plugin.process(block.inputs, block.outputs, 256);
    CHECK((velmora::fp::readControl() & velmora::fp::kControlMask) ==
          (before & velmora::fp::kControlMask));
    // The time request arrives during the block, so the mode recorded with it is the one the
    // processing ran in.
    const auto calls = host.callsOf(audioMasterGetTime);
    REQUIRE(calls.size() == 1);
    CHECK(calls[0].flushToZero);
    for (float v : block.out0) CHECK(std::isfinite(v));
}
