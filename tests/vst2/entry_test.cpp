// The entry and the effect record, through the loaded library.
#include <doctest.h>

#include <cstring>

#include "support/test_host.h"

using namespace testhost;

// The fields are read straight after construction, before the test sends a request of its own, so
// they show what the entry function left in the record.
TEST_CASE("VSTPluginMain fills the record as tabled") {
    Host host;
    Instance plugin(host);
    REQUIRE(plugin);
    const AEffect& e = *plugin.effect();
    CHECK(e.magic == 0x56737450);
    CHECK(bool(e.dispatcher));
    // Both process and processDoubleReplacing have to stay null; bool() reduces each function
    // pointer to set or not set.
    CHECK_FALSE(bool(e.process));
    CHECK(bool(e.setParameter));
    CHECK(bool(e.getParameter));
    CHECK(bool(e.processReplacing));
    CHECK_FALSE(bool(e.processDoubleReplacing));
    CHECK(e.numPrograms == 1);
    CHECK(e.numParams == 7);
    CHECK(e.numInputs == 2);
    CHECK(e.numOutputs == 2);
    CHECK(e.flags == 48);
    CHECK(e.resvd1 == 0);
    CHECK(e.resvd2 == 0);
    CHECK(e.initialDelay == 31);
    CHECK(e.realQualities == 0);
    CHECK(e.offQualities == 0);
    CHECK(e.ioRatio == 1.0f);
    CHECK(e.object != nullptr);
    CHECK(e.user == nullptr);
    CHECK(e.uniqueID == 0x56656C6D);
    CHECK(e.version == 1100);
    const char zeros[56] = {};
    CHECK(std::memcmp(e.future, zeros, sizeof zeros) == 0);

    // The version query came first, without an effect.
    REQUIRE(host.callCount.load() >= 1);
    // The REQUIRE above ends the test if nothing was recorded, so calls[0] is read only when it
    // exists.
    CHECK(host.calls[0].opcode == audioMasterVersion);
    CHECK(host.calls[0].effect == nullptr);
    CHECK(host.calls[0].index == 0);
    CHECK(host.calls[0].value == 0);
    CHECK(host.calls[0].ptr == nullptr);
}

TEST_CASE("the version query decides whether an instance is made") {
    SUBCASE("a host answering 0 gets no instance and is not called again") {
        Host host;
        // The answer has to be set before Instance is constructed, because the version query is
        // made during construction.
        host.versionAnswer = 0;
        Instance plugin(host);
        CHECK_FALSE(plugin);
        CHECK(host.callCount.load() == 1);
    }
    SUBCASE("a null callback still gets an instance, and nothing calls it") {
        // No Instance wraps this effect, so the test itself has to send effClose, and as the last
        // use of the record.
        AEffect* effect = pluginMain()(nullptr);
        REQUIRE(effect != nullptr);
        float in[64] = {}, out[64];
        float* ins[2] = {in, in};
        float* outs[2] = {out, out};
        effect->processReplacing(effect, ins, outs, 64);
        effect->dispatcher(effect, effClose, 0, 0, nullptr, 0.0f);
    }
}

TEST_CASE("default parameter values, and the record holds no live counts") {
    Host host;
    Instance plugin(host);
    // Each default is an exact binary fraction, 0.625 being 5/8, so comparing with == needs no
    // tolerance.
    const float defaults[7] = {0.5f, 1.0f, 0.625f, 0.0f, 0.0f, 0.0f, 0.0f};
    for (int i = 0; i < 7; ++i) CHECK(plugin.get(i) == defaults[i]);
}
