// Which processing kernel a loaded instance runs, as our tools ask it: answered by this
// product's builds that carry the query, refused for every other record.
#include <doctest.h>

#include <cstring>
#include <memory>
#include <string>

#include "engine/identity.h"
#include "engine/velmora.h"
#include "recording_plugin.h"
#include "support/test_host.h"
#include "vst2/processing_kernel.h"

namespace {

using velmora::host::processingKernelOf;

// A plug-in of the framework that claims the product's identity (or not): the query
// reaches its object's default answer only when every part of the identity matches.
struct Claimed {
    const char* vendor;
    const char* product;
    int32_t uniqueId;
    int32_t version;
};

std::unique_ptr<testplugin::Opened> openClaiming(const Claimed& c) {
    auto opened = std::make_unique<testplugin::Opened>();
    testplugin::RecordingPlugin& p = opened->plugin();
    p.vendorName = c.vendor;
    p.effectName = c.product;
    p.version = c.version;
    // The record copies the identity when it is made; the query reads it from there.
    opened->effect()->uniqueID = c.uniqueId;
    opened->effect()->version = c.version;
    return opened;
}

// What an older build of the product looks like to the query: the product's identity at
// the record and the dispatcher, but an object without the query's mark (here: no
// object of ours at all, so calling into it would crash).
alignas(16) unsigned char g_olderObject[sizeof(velmora::Velmora)] = {};

intptr_t olderDispatcher(AEffect*, int32_t opcode, int32_t, intptr_t, void* ptr, float) {
    switch (opcode) {
        case effGetVendorString:
            std::strcpy(static_cast<char*>(ptr), velmora::identity::kVendorName);
            return 1;
        case effGetProductString:
            std::strcpy(static_cast<char*>(ptr), velmora::identity::kEffectName);
            return 1;
        case effGetVendorVersion:
            return velmora::identity::kVersion;
        default:
            return 0;
    }
}

}  // namespace

TEST_CASE("the loaded plug-in names the block kernel it chose for this processor") {
    testhost::Host host;
    testhost::Instance plugin(host);
    REQUIRE(plugin);
    const char* name = processingKernelOf(plugin.effect());
    REQUIRE(name != nullptr);
    // The library and this test's engine are built from the same sources for the same
    // processor: they choose alike.
    const auto engine = std::make_unique<velmora::Velmora>();
    CHECK(std::string(name) == engine->processingKernel());
    CHECK(std::string(name) != "");
    // Asking changes nothing the host sees: the record is as before.
    CHECK(plugin.effect()->uniqueID == velmora::identity::kUniqueId);
    CHECK(plugin.dispatch(effGetVendorVersion) == velmora::identity::kVersion);
}

TEST_CASE("the kernel is asked only of this product's records") {
    using velmora::identity::kEffectName;
    using velmora::identity::kUniqueId;
    using velmora::identity::kVendorName;
    using velmora::identity::kVersion;
    CHECK(processingKernelOf(nullptr) == nullptr);

    // All four parts of the identity: the object's own answer (the framework's empty
    // default here). One part off: no answer.
    const Claimed all{kVendorName, kEffectName, kUniqueId, kVersion};
    const char* answer = processingKernelOf(openClaiming(all)->effect());
    REQUIRE(answer != nullptr);
    CHECK(std::string(answer).empty());
    const Claimed refused[] = {
        {"Tests", kEffectName, kUniqueId, kVersion},
        {kVendorName, "Recorder", kUniqueId, kVersion},
        {kVendorName, kEffectName, kUniqueId + 1, kVersion},
        {kVendorName, kEffectName, kUniqueId, kVersion + 1},
        {"Fallowmer", kEffectName, kUniqueId, kVersion},
    };
    for (const Claimed& c : refused) {
        CAPTURE(c.vendor);
        CAPTURE(c.product);
        CAPTURE(c.uniqueId);
        CAPTURE(c.version);
        CHECK(processingKernelOf(openClaiming(c)->effect()) == nullptr);
    }

    // An older build: everything the host sees matches, the object has no mark.
    AEffect older{};
    older.magic = kEffectMagic;
    older.dispatcher = &olderDispatcher;
    older.object = g_olderObject;
    older.uniqueID = kUniqueId;
    older.version = kVersion;
    CHECK(processingKernelOf(&older) == nullptr);
    older.magic = 0;
    CHECK(processingKernelOf(&older) == nullptr);
}
