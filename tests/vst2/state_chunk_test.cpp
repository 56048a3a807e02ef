// Saving and restoring the state chunk: through the loaded library for the product's
// chunk, and on an in-process recording plug-in for the engine hooks and the reset a
// load requests.
#include <doctest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "chunk_bytes.h"
#include "recording_plugin.h"
#include "support/test_host.h"

using namespace testhost;
using chunkbytes::Chunk;
using chunkbytes::ExactCopy;
using testplugin::Opened;
using testplugin::RecordingPlugin;
using velmora::Parameter;

namespace {

// Normalised defaults in index order: input, threshold, output, mode and three meters. Their plain
// values are all 0; for the output, with a range of -30 to 18, that is (0 + 30) / 48 = 0.625.
const float kDefaults[7] = {0.5f, 1.0f, 0.625f, 0.0f, 0.0f, 0.0f, 0.0f};
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// The address points into the plug-in's own storage, which the next request overwrites. The copy
// lets a test compare chunks and load one after its source instance is gone.
std::vector<uint8_t> chunkOf(Instance& plugin) {
    void* address = nullptr;
    const intptr_t size = plugin.dispatch(effGetChunk, 0, 0, &address);
    REQUIRE(size > 0);
    REQUIRE(address != nullptr);
    const auto* bytes = static_cast<const uint8_t*>(address);
    return std::vector<uint8_t>(bytes, bytes + size);
}

// Hands the bytes over in an allocation of exactly their size.
intptr_t load(Instance& plugin, const std::vector<uint8_t>& bytes) {
    // With no spare bytes behind the data, a read past the stated size leaves the allocation,
    // where a memory checker can catch it. The answer is 1 for an accepted chunk and 0 for a
    // refused one.
    ExactCopy copy(bytes);
    return plugin.dispatch(effSetChunk, 0, static_cast<intptr_t>(copy.size), copy.data.get());
}

intptr_t load(Opened& opened, const std::vector<uint8_t>& bytes) {
    ExactCopy copy(bytes);
    return opened.dispatch(effSetChunk, 0, static_cast<intptr_t>(copy.size), copy.data.get());
}

// The seven records of the product with the given values, version 2, no extra block.
Chunk productChunk(const float plain[7], const float normalised[7]) {
    const char* const ids[7] = {"input", "threshold", "output", "mode", "gr", "inclip", "outclip"};
    Chunk c;
    c.header(2, 7);
    // A version 2 record is a length byte, the id and two 4-byte floats, so 9 bytes plus the id.
    // The seven records take 14 + 18 + 15 + 13 + 11 + 15 + 16 = 102 bytes; with the 12-byte header
    // they end at byte 114.
    for (int i = 0; i < 7; ++i) c.record2(ids[i], plain[i], normalised[i]);
    return c;
}

// Compares floats exactly on purpose: a restored value must be the very one that was saved, not
// one close to it.
void checkValues(Instance& plugin, const float expected[7]) {
    for (int i = 0; i < 7; ++i) {
        CAPTURE(i);
        CHECK(plugin.get(i) == expected[i]);
    }
}

// The indices reported with audioMasterAutomate, restricted to the first four (the
// report after a reset; the meters are 4 to 6).
std::vector<int32_t> resetReports(const Host& host) {
    std::vector<int32_t> indices;
    for (const HostCall& call : host.callsOf(audioMasterAutomate))
        if (call.index < 4) indices.push_back(call.index);
    return indices;
}

}  // namespace

TEST_CASE("the default state is a chunk of 118 bytes, byte for byte") {
    Host host;
    Instance plugin(host);
    REQUIRE(plugin);
    const float plain[7] = {0, 0, 0, 0, 0, 0, 0};
    Chunk expected = productChunk(plain, kDefaults);
    expected.u32(0);  // no engine bytes
    const std::vector<uint8_t> chunk = chunkOf(plugin);
    REQUIRE(chunk.size() == 118);
    CHECK(chunk == expected.bytes);
    // Spelled out by hand, so the layout is also pinned without the Chunk helper: magic, version
    // and count as little-endian 32-bit numbers, then the first id behind its length byte.
    const uint8_t start[] = {'V', 'E', 'L', 'P', 2, 0, 0, 0, 7, 0, 0, 0, 5, 'i', 'n', 'p', 'u', 't'};
    CHECK(std::memcmp(chunk.data(), start, sizeof start) == 0);

    // Every request rebuilds it; the storage is kept.
    void* first = nullptr;
    void* second = nullptr;
    plugin.dispatch(effGetChunk, 0, 0, &first);
    // The change makes the second request differ from the first, so an equal address with new
    // contents shows that the chunk was rebuilt in place.
    plugin.set(0, 1.0f);
    CHECK(plugin.dispatch(effGetChunk, 1, 0, &second) == 118);  // bank or program: the same
    CHECK(second == first);
    // The first id starts at byte 13, after the 12-byte header and its length byte. "input" takes
    // 5 bytes, so the plain value is at 18 and the normalised one at 22. Full scale on input is 24
    // dB.
    CHECK(chunkbytes::readF32(static_cast<const uint8_t*>(second) + 13 + 5) == 24.0f);
    CHECK(chunkbytes::readF32(static_cast<const uint8_t*>(second) + 13 + 9) == 1.0f);

    CHECK(plugin.dispatch(effGetChunk, 0, 0, nullptr) == 0);
}

TEST_CASE("a saved chunk restores every value exactly, in another instance too") {
    Host host;
    // Both ends of the range, values that a detour through the plain value could round, and the
    // meters at indices 4 to 6, which are saved and restored like the rest.
    const float values[7] = {0.123456f, 0.0f, 0.999999f, 1.0f, 0.37f, 1.0f, 0.0f};
    std::vector<uint8_t> saved;
    {
        Instance source(host);
        REQUIRE(source);
        for (int i = 0; i < 7; ++i) source.set(i, values[i]);
        saved = chunkOf(source);
        // Moves a value away from the saved one, so the load has something to put back.
        source.set(0, 0.9f);
        CHECK(load(source, saved) == 1);
        checkValues(source, values);
    }
    Instance target(host);
    REQUIRE(target);
    CHECK(load(target, saved) == 1);
    checkValues(target, values);
    CHECK(chunkOf(target) == saved);
    CHECK(host.count(audioMasterAutomate) == 0);  // a load is not reported by itself
}

TEST_CASE("refused chunks: null, short, negative sizes, a wrong magic, records past the end") {
    const float plain[7] = {6, -20, 6, 1, 3, 1, 1};
    // Each value differs from its default, so a record applied by a chunk that should be refused
    // would show up in checkValues. The pairs agree with each other: output 6 dB is (6 + 30) / 48
    // = 0.75.
    const float normalised[7] = {0.625f, 0.5f, 0.75f, 1.0f, 0.1f, 1.0f, 1.0f};
    Chunk valid = productChunk(plain, normalised);
    valid.u32(0);
    REQUIRE(valid.bytes.size() == 118);

    Host host;
    Instance plugin(host);
    REQUIRE(plugin);
    // Shapes that fail before any record is applied.
    SUBCASE("the header") {
        CHECK(plugin.dispatch(effSetChunk, 0, 118, nullptr) == 0);
        ExactCopy copy(valid.bytes);
        // The buffer holds a valid chunk throughout, so the size alone causes the refusal. 11 is
        // one byte short of the header.
        for (intptr_t size : {intptr_t(-1), intptr_t(-118), std::numeric_limits<intptr_t>::min(), intptr_t(0),
                              intptr_t(11)})
            CHECK(plugin.dispatch(effSetChunk, 0, size, copy.data.get()) == 0);
        // Only the first four bytes change, among them the right letters in lower case and in
        // reverse order, so the comparison must be exact and in byte order.
        for (const char* magic : {"VELQ", "velp", "PLEV", "VstP", "\0\0\0\0"}) {
            CAPTURE(magic);
            std::vector<uint8_t> bytes = valid.bytes;
            std::memcpy(bytes.data(), magic, 4);
            CHECK(load(plugin, bytes) == 0);
        }
        checkValues(plugin, kDefaults);
    }
    SUBCASE("a record that starts at the end, or runs past it") {
        struct Case {
            const char* what;
            Chunk chunk;
        };
        std::vector<Case> cases;
        cases.push_back({"one record announced, none there", Chunk().header(2, 1)});
        // The length byte promises 200 bytes of id, but only 6 follow.
        cases.push_back({"id past the end", Chunk().header(2, 1).u8(200).raw("output", 6)});
        cases.push_back({"plain value cut", Chunk().header(2, 1).u8(6).raw("output", 6).u8(0).u8(0)});
        {
            Chunk c;
            // record1 writes the id and the plain value; only three of the four normalised bytes
            // follow. Version 2 needs both values, so even the complete plain value is not
            // applied.
            c.header(2, 1).record1("output", 6.0f).u8(0).u8(0).u8(0x40);  // normalised cut
            cases.push_back({"normalised value cut", c});
        }
        cases.push_back({"version 1: plain value cut", Chunk().header(1, 1).u8(6).raw("output", 6).u8(0)});
        cases.push_back({"a length byte only", Chunk().header(2, 1).u8(0)});
        for (const Case& c : cases) {
            CAPTURE(c.what);
            CHECK(load(plugin, c.chunk.bytes) == 0);
        }
        // One check after all cases is enough: they share the instance, and any value applied by
        // one of them would still be there.
        checkValues(plugin, kDefaults);
        CHECK(resetReports(host).empty());
    }
    SUBCASE("a count beyond the records applies the complete ones, then fails") {
        for (uint32_t count : {8u, 0xFFFFFFFFu}) {
            // Without the extra length the data ends at byte 114, directly after the seventh
            // record, so an eighth record would start exactly at the end.
            std::vector<uint8_t> bytes(valid.bytes.begin(), valid.bytes.end() - 4);  // no extra length
            // The record count is stored at bytes 8 to 11, lowest byte first. With 0xFFFFFFFF the
            // reader has to stop at the end of the data and not rely on the count.
            bytes[8] = static_cast<uint8_t>(count);
            bytes[9] = static_cast<uint8_t>(count >> 8);
            bytes[10] = static_cast<uint8_t>(count >> 16);
            bytes[11] = static_cast<uint8_t>(count >> 24);
            CHECK(load(plugin, bytes) == 0);
            // A failed load is not rolled back: the answer is 0, yet the seven complete records
            // stay applied.
            checkValues(plugin, normalised);
        }
    }
    SUBCASE("every truncation inside the records") {
        // The records end at byte 114; the 4-byte extra length after them is optional.
        for (size_t size = 0; size <= valid.bytes.size(); ++size) {
            CAPTURE(size);
            ExactCopy copy(valid.bytes, size);
            const intptr_t answer = plugin.dispatch(effSetChunk, 0, static_cast<intptr_t>(size), copy.data.get());
            // Sizes 0 to 113 cut a record or the header and are refused. 114 to 118 are accepted,
            // including 115 to 117, where only part of the extra length is there.
            CHECK(answer == (size >= 114 ? 1 : 0));
        }
    }
}

TEST_CASE("what is restored from version 1 and from inconsistent version 2 records") {
    struct Case {
        const char* what;
        Chunk chunk;
        int32_t index;
        float stored;  // the value of parameter `index` after the load
    };
    std::vector<Case> cases;
    cases.push_back({"version 1 takes the plain value", Chunk().header(1, 1).record1("output", 6.0f), 2, 0.75f});
    cases.push_back({"version 0 likewise", Chunk().header(0, 1).record1("output", 6.0f), 2, 0.75f});
    // Versions above 2 are read in the layout of version 2, with both values in each record.
    cases.push_back({"a later version reads both values", Chunk().header(7, 1).record2("output", 6.0f, 0.75f), 2,
                     0.75f});
    // 0.5 on the input means 0 dB, while the plain value says 10. The difference is far above the
    // tolerance of 11 * 1e-4 = 0.0011, so the result is (10 + 24) / 48.
    cases.push_back({"a normalised value that is not the plain one loses",
                     Chunk().header(2, 1).record2("input", 10.0f, 0.5f), 0, 34.0f / 48.0f});
    // 0.5 means 0 dB, so the difference is 0.0001, just under the tolerance of 1.0001 * 1e-4 =
    // 0.00010001. The normalised value is stored exactly, without going through the plain one. In
    // the next case 0.00011 is above the limit.
    cases.push_back({"a consistent normalised value wins, within (|plain| + 1) * 1e-4",
                     Chunk().header(2, 1).record2("input", 0.0001f, 0.5f), 0, 0.5f});
    cases.push_back({"just outside the tolerance the plain value wins",
                     Chunk().header(2, 1).record2("input", 0.00011f, 0.5f), 0, (0.00011f + 24.0f) / 48.0f});
    cases.push_back({"a normalised value above 1 loses", Chunk().header(2, 1).record2("output", 6.0f, 1.5f), 2,
                     0.75f});
    cases.push_back({"a negative normalised value loses", Chunk().header(2, 1).record2("output", -30.0f, -0.5f), 2,
                     0.0f});
    cases.push_back({"a plain value beyond the range is limited",
                     Chunk().header(1, 1).record1("threshold", 12.0f), 1, 1.0f});
    cases.push_back({"the mode by its index", Chunk().header(1, 1).record1("mode", 1.0f), 3, 1.0f});
    cases.push_back({"repeated ids: the last wins",
                     Chunk().header(2, 2).record2("output", 6.0f, 0.75f).record2("output", -30.0f, 0.0f), 2, 0.0f});
    // A NaN fails every ordered comparison, so the check against the plain value must be written
    // so that NaN counts as not matching. The plain 6 dB then gives 0.75.
    cases.push_back({"a NaN normalised value loses to the plain value",
                     Chunk().header(2, 1).record2("output", 6.0f, kNaN), 2, 0.75f});
    // With no usable number left the parameter keeps its value, here the default 0.625, and the
    // load as a whole still succeeds.
    cases.push_back({"a NaN plain value is skipped", Chunk().header(1, 1).record1("output", kNaN), 2, 0.625f});
    cases.push_back({"both NaN: skipped", Chunk().header(2, 1).record2("input", kNaN, kNaN), 0, 0.5f});
    cases.push_back({"a NaN mode is skipped", Chunk().header(1, 1).record1("mode", kNaN), 3, 0.0f});
    cases.push_back({"an infinite plain value is limited",
                     Chunk().header(1, 1).record1("input", std::numeric_limits<float>::infinity()), 0, 1.0f});
    for (const Case& c : cases) {
        CAPTURE(c.what);
        // Each case gets a new instance, so the other six parameters can be checked against their
        // defaults and a record that touched the wrong one would show.
        Host host;
        Instance plugin(host);
        REQUIRE(plugin);
        CHECK(load(plugin, c.chunk.bytes) == 1);
        for (int32_t i = 0; i < 7; ++i) {
            CAPTURE(i);
            CHECK(plugin.get(i) == (i == c.index ? c.stored : kDefaults[i]));
        }
    }
}

TEST_CASE("ids match whole and case-sensitive; unknown records are skipped and the load succeeds") {
    Host host;
    Instance plugin(host);
    REQUIRE(plugin);
    Chunk c;
    // Near misses of "output" in case and length, an empty id and the longest id a length byte
    // allows. "inclip" comes after them and is found only if each unknown record is stepped over
    // by its full size.
    c.header(2, 7)
        .record2("Output", 6.0f, 0.75f)
        .record2("outputs", 6.0f, 0.75f)
        .record2("outpu", 6.0f, 0.75f)
        .record2("", 6.0f, 0.75f)
        .record2(std::string(255, 'x'), 6.0f, 0.75f)
        .record2("inclip", 1.0f, 1.0f)
        .record2("unknown", 1.0f, 1.0f);
    CHECK(load(plugin, c.bytes) == 1);
    const float expected[7] = {0.5f, 1.0f, 0.625f, 0.0f, 0.0f, 1.0f, 0.0f};
    checkValues(plugin, expected);

    // Nothing that matches at all still loads.
    Chunk none;
    none.header(2, 1).record2("nothing", 0.0f, 0.0f);
    CHECK(load(plugin, none.bytes) == 1);
    checkValues(plugin, expected);
}

TEST_CASE("exactly a header with no records, and the extra block") {
    Host host;
    Instance plugin(host);
    REQUIRE(plugin);
    // Moved off its default, so a load that put parameters without a record back to their defaults
    // would be noticed.
    plugin.set(0, 0.2f);
    const float expected[7] = {0.2f, 1.0f, 0.625f, 0.0f, 0.0f, 0.0f, 0.0f};
    struct Case {
        const char* what;
        Chunk chunk;
    };
    std::vector<Case> cases;
    cases.push_back({"12 bytes, no records", Chunk().header(2, 0)});
    cases.push_back({"no records, any version", Chunk().header(0xFFFFFFFFu, 0)});
    // A bad extra length does not fail the load; the extra block is left out and the answer stays
    // 1.
    cases.push_back({"an extra length pointing past the end", Chunk().header(2, 0).u32(100).u8(1)});
    cases.push_back({"an extra block", Chunk().header(2, 0).u32(3).u8(1).u8(2).u8(3)});
    cases.push_back({"bytes after the extra block", Chunk().header(2, 0).u32(1).u8(1).u8(9).u8(9)});
    cases.push_back({"fewer than 4 bytes after the records", Chunk().header(2, 0).u8(1).u8(0).u8(0)});
    // The length must be compared with the bytes that remain. Added to the position in 32 bits it
    // would wrap: 16 + 0xFFFFFFFF gives 15, which looks as if it were inside the data.
    cases.push_back({"an extra length of 0xFFFFFFFF", Chunk().header(2, 0).u32(0xFFFFFFFFu)});
    for (const Case& c : cases) {
        CAPTURE(c.what);
        CHECK(load(plugin, c.chunk.bytes) == 1);
        checkValues(plugin, expected);
    }
}

TEST_CASE("a load is followed by a reset before the next block; a failed one is not") {
    Host host;
    Instance plugin(host);
    REQUIRE(plugin);
    plugin.start();
    StereoBlock block(256);
    plugin.process(block.inputs, block.outputs, block.frames);  // the switch-on's report
    // Drops the reports of the first block after the start, so every report seen from here on
    // comes from a load.
    host.clear();
    plugin.process(block.inputs, block.outputs, block.frames);
    CHECK(resetReports(host).empty());

    Chunk bad;
    // The record stops after its id, so the load fails before anything is applied and must not ask
    // for a reset.
    bad.header(2, 1).u8(6).raw("output", 6);
    CHECK(load(plugin, bad.bytes) == 0);
    plugin.process(block.inputs, block.outputs, block.frames);
    CHECK(resetReports(host).empty());

    Chunk good;
    good.header(1, 1).record1("output", 6.0f);
    CHECK(load(plugin, good.bytes) == 1);
    CHECK(resetReports(host).empty());  // not before the block
    plugin.process(block.inputs, block.outputs, block.frames);
    // The reset shows from outside as one report for each of the first four parameters, in index
    // order, and the report for output carries the value just loaded.
    CHECK(resetReports(host) == std::vector<int32_t>{0, 1, 2, 3});
    const auto reports = host.callsOf(audioMasterAutomate);
    for (const HostCall& call : reports)
        if (call.index == 2) CHECK(call.opt == 0.75f);

    host.clear();
    plugin.process(block.inputs, block.outputs, block.frames);
    CHECK(resetReports(host).empty());  // once

    // A load that matches nothing still asks for the reset.
    Chunk empty;
    // A header alone changes no value, so the reset depends on the load succeeding and not on a
    // parameter having changed.
    empty.header(2, 0);
    CHECK(load(plugin, empty.bytes) == 1);
    plugin.process(block.inputs, block.outputs, block.frames);
    CHECK(resetReports(host) == std::vector<int32_t>{0, 1, 2, 3});
}

TEST_CASE("in process: the hooks of a load, the reset it requests and the engine's own bytes") {
    Opened opened;
    RecordingPlugin& p = opened.plugin();

    SUBCASE("a successful load: parameterChanged per applied record, stateRestored, one reset") {
        Chunk c;
        // In this plug-in output is index 1 and mode index 2, unlike in the product. The unknown
        // id in the middle causes no call, so three records give two changes.
        c.header(2, 3).record2("output", 6.0f, 0.75f).record2("nothing", 1.0f, 1.0f).record2("mode", 1.0f, 1.0f);
        CHECK(load(opened, c.bytes) == 1);
        REQUIRE(p.changes.size() == 2);
        CHECK(p.changes[0].index == 1);
        CHECK(p.changes[0].plain == 6.0f);
        CHECK(p.changes[1].index == 2);
        CHECK(p.changes[1].plain == 1.0f);
        CHECK(p.loadedExtra.empty());
        // stateRestored is called even without engine bytes, and then receives a count of 0.
        CHECK(p.restored == std::vector<uint32_t>{0});
        CHECK(p.resetPending.load());
        opened.process(32);
        // The first block also prepares the engine, and that comes before the reset, so the engine
        // is never reset unprepared.
        CHECK(p.log == std::vector<std::string>{"prepare 128 44100", "reset", "process"});
        p.log.clear();
        opened.process(32);
        CHECK(p.log == std::vector<std::string>{"process"});
    }
    SUBCASE("a failed load: the records before the failure stay, no stateRestored, no reset") {
        Chunk c;
        // The second record has an id but no values: the load fails there, after the output record
        // has already been applied.
        c.header(2, 2).record2("output", 6.0f, 0.75f).u8(4).raw("mode", 4);
        CHECK(load(opened, c.bytes) == 0);
        CHECK(p.parameterValue(1) == 0.75f);
        CHECK(p.restored.empty());
        CHECK_FALSE(p.resetPending.load());
    }
    SUBCASE("the engine's bytes are delivered only when they lie within the data") {
        struct Case {
            const char* what;
            Chunk chunk;
            std::vector<uint8_t> delivered;  // empty: loadExtraState not called
        };
        std::vector<Case> cases;
        cases.push_back({"three bytes", Chunk().header(2, 0).u32(3).u8(7).u8(8).u8(9), {7, 8, 9}});
        cases.push_back({"after a record", Chunk().header(2, 1).record2("input", 0, 0.5f).u32(1).u8(5), {5}});
        cases.push_back({"bytes after the block are ignored", Chunk().header(2, 0).u32(1).u8(5).u8(6), {5}});
        cases.push_back({"a length one too large", Chunk().header(2, 0).u32(3).u8(7).u8(8), {}});
        cases.push_back({"a length of 0", Chunk().header(2, 0).u32(0).u8(7), {}});
        cases.push_back({"three bytes where the length would be", Chunk().header(2, 0).u8(1).u8(0).u8(0), {}});
        for (const Case& c : cases) {
            CAPTURE(c.what);
            // The cases share one plug-in, so the records of the case before have to go first.
            p.loadedExtra.clear();
            p.restored.clear();
            CHECK(load(opened, c.chunk.bytes) == 1);
            if (c.delivered.empty()) {
                CHECK(p.loadedExtra.empty());
                CHECK(p.restored == std::vector<uint32_t>{0});
            } else {
                REQUIRE(p.loadedExtra.size() == 1);
                CHECK(p.loadedExtra[0] == c.delivered);
                CHECK(p.restored == std::vector<uint32_t>{static_cast<uint32_t>(c.delivered.size())});
            }
        }
    }
    SUBCASE("the writer appends the engine's bytes after their length, and ids up to 255 bytes") {
        p.extraToSave = {0xDE, 0xAD, 0xBE};
        Parameter longId = RecordingPlugin::decibel("x", "Long", 0.0f, 1.0f);
        // 300 bytes do not fit a one-byte length, so the writer has to shorten the id; the
        // parameter itself keeps the long one.
        longId.id = std::string(300, 'z');
        p.addParameter(longId);
        void* address = nullptr;
        const intptr_t size = opened.dispatch(effGetChunk, 0, 0, &address);
        const auto* bytes = static_cast<const uint8_t*>(address);
        // input (5), output (6), mode (4), the long id cut to 255.
        const size_t records = (9 + 5) + (9 + 6) + (9 + 4) + (9 + 255);
        // The records take 14 + 15 + 13 + 264 = 306 bytes, so the chunk is 12 + 306 + 4 + 3 = 325
        // bytes long.
        REQUIRE(size == static_cast<intptr_t>(12 + records + 4 + 3));
        CHECK(bytes[8] == 4);
        // Skips the header and the first three records, 12 + 14 + 15 + 13 = 54 bytes, to the
        // length byte of the shortened id.
        const uint8_t* last = bytes + 12 + (9 + 5) + (9 + 6) + (9 + 4);
        CHECK(last[0] == 255);
        CHECK(std::string(reinterpret_cast<const char*>(last + 1), 255) == std::string(255, 'z'));
        const uint8_t tail[] = {3, 0, 0, 0, 0xDE, 0xAD, 0xBE};
        CHECK(std::memcmp(bytes + size - 7, tail, sizeof tail) == 0);

        // Read back, the 255-byte id names no parameter; the engine gets its bytes.
        std::vector<uint8_t> copy(bytes, bytes + size);
        CHECK(load(opened, copy) == 1);
        REQUIRE(p.loadedExtra.size() == 1);
        CHECK(p.loadedExtra[0] == p.extraToSave);
        // Only input, output and mode report a change. The 255-byte id in the chunk is not equal
        // to the 300-byte id of the parameter, so that value is not restored.
        CHECK(p.changes.size() == 3);
    }
}
