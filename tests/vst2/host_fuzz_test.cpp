// Bounded, deterministic fuzzing through the loaded library: truncated and mutated
// chunks for effSetChunk, and random requests, indices, values and zeroed or null
// buffers for the dispatcher. Every answer must be the one the request allows, no
// parameter cell may leave 0..1, and no byte beyond a request's own record may change.
// Chunks are handed over in allocations of exactly their size, so that under the
// sanitizers a read past the end is caught.
#include <doctest.h>

#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "chunk_bytes.h"
#include "support/test_host.h"

using namespace testhost;
using chunkbytes::Chunk;
using chunkbytes::ExactCopy;

namespace {

// splitmix64: small, fast and the same on every target.
class Random {
public:
    // The sequence depends on the seed alone, so a round or call number reported by a failure can
    // be reached again by running the same test.
    explicit Random(uint64_t seed) : state_(seed) {}
    uint64_t next() {
        // The state steps by an odd constant and wraps modulo 2^64, which is defined for unsigned
        // types; the shifts and multiplications below scramble a copy and leave the state itself a
        // plain counter.
        uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // 0 .. n - 1
    uint32_t below(uint32_t n) { return static_cast<uint32_t>(next() % n); }

private:
    uint64_t state_;
};

// Builds the value from single bytes, lowest first, so neither the machine's byte order nor the
// alignment of p matters. Four bytes must be readable at p.
uint32_t readU32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Whether a chunk of these bytes loads: the header, and every announced record within
// the data. The values inside decide nothing about the answer.
intptr_t loads(const uint8_t* bytes, size_t size) {
    // The size test comes first so that the magic, the version at 4 and the count at 8 are read
    // inside the 12-byte header.
    if (size < 12 || std::memcmp(bytes, "VELP", 4) != 0) return 0;
    const uint32_t count = readU32(bytes + 8);
    // From version 2 on a record carries four more bytes. Version 0 is walked like version 1, and
    // 0xFFFFFFFF like version 2.
    const bool withNormalised = readU32(bytes + 4) >= 2;
    size_t position = 12;
    // A huge count costs little: a record takes at least 5 bytes, so the walk runs out of data and
    // returns 0 long before the count is reached. A count of 0 loads without looking at anything
    // after the header.
    for (uint32_t r = 0; r < count; ++r) {
        if (position >= size) return 0;
        // One length byte, the id, then one or two 4-byte values. An id of six characters makes 1
        // + 6 + 4 = 11 bytes in version 1 and 15 in version 2.
        const size_t record = 1 + bytes[position] + 4 + (withNormalised ? 4 : 0);
        // Compares with what is left instead of adding to position; the subtraction cannot wrap
        // because position < size was tested just above.
        if (size - position < record) return 0;
        position += record;
    }
    // Bytes after the last announced record are accepted, whatever they hold.
    return 1;
}

void checkCells(Instance& plugin) {
    for (int32_t i = 0; i < 7; ++i) {
        const float v = plugin.get(i);
        // Written as a negated range test so that NaN, for which both comparisons are false, is
        // reported too.
        if (!(v >= 0.0f && v <= 1.0f)) {
            CAPTURE(i);
            CAPTURE(v);
            FAIL("a parameter cell left 0..1");
        }
    }
}

// Returns one of twelve values that tend to break range checks or, in one draw of thirteen, a
// float made of 32 random bits.
float notableFloat(Random& random) {
    const float notable[] = {std::numeric_limits<float>::quiet_NaN(),
                              -std::numeric_limits<float>::quiet_NaN(),
                              std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity(),
                              std::numeric_limits<float>::max(),
                              -std::numeric_limits<float>::max(),
                              std::numeric_limits<float>::denorm_min(),
                              -0.0f,
                              0.5f,
                              1.0f,
                              -24.0f,
                              1e9f};
    const uint32_t pick = random.below(static_cast<uint32_t>(std::size(notable)) + 1);
    if (pick < std::size(notable)) return notable[pick];
    const uint32_t bits = static_cast<uint32_t>(random.next());
    float value;
    // Copying the bits gives any pattern, NaNs and denormals included, without an aliasing
    // violation.
    std::memcpy(&value, &bits, 4);
    return value;
}

// Applies one of nine equally likely changes in place. A kind that needs more bytes than there are
// does nothing, so a chunk can come through unchanged.
void mutate(std::vector<uint8_t>& bytes, Random& random) {
    const uint32_t kind = random.below(9);
    const auto size = static_cast<uint32_t>(bytes.size());
    switch (kind) {
        case 0:  // one bit
            if (size) bytes[random.below(size)] ^= static_cast<uint8_t>(1u << random.below(8));
            break;
        case 1:  // one byte, any value (an id length, a count byte, a value byte)
            if (size) bytes[random.below(size)] = static_cast<uint8_t>(random.next());
            break;
        case 2: {  // a float of interest at any offset
            if (size < 4) break;
            const float value = notableFloat(random);
            // size - 3 is the number of offsets at which four bytes fit: with size 4 only offset 0
            // can be drawn.
            std::memcpy(bytes.data() + random.below(size - 3), &value, 4);
            break;
        }
        case 3: {  // the record count
            if (size < 12) break;
            // Counts around the seven parameters, plus the signed and unsigned 32-bit maxima; one
            // time in four a random count replaces the choice.
            const uint32_t choices[] = {0, 1, 6, 7, 8, 255, 0x7FFFFFFF, 0xFFFFFFFF};
            uint32_t count = choices[random.below(std::size(choices))];
            if (random.below(4) == 0) count = static_cast<uint32_t>(random.next());
            // Stored lowest byte first at offset 8, where loads() reads the count.
            for (int b = 0; b < 4; ++b) bytes[8 + b] = static_cast<uint8_t>(count >> (8 * b));
            break;
        }
        case 4: {  // the version
            if (size < 8) break;
            // The records keep their old layout, so turning 1 into 2 or back makes the walk expect
            // four bytes more or fewer per record and land on wrong length bytes.
            const uint32_t versions[] = {0, 1, 2, 3, 0xFFFFFFFF};
            const uint32_t version = versions[random.below(std::size(versions))];
            for (int b = 0; b < 4; ++b) bytes[4 + b] = static_cast<uint8_t>(version >> (8 * b));
            break;
        }
        case 5:  // cut short
            // The new size runs from 0 to the present size, so both an empty chunk and an uncut
            // one can result.
            bytes.resize(random.below(size + 1));
            break;
        case 6: {  // bytes added at the end
            const uint32_t extra = random.below(9);
            for (uint32_t i = 0; i < extra; ++i) bytes.push_back(static_cast<uint8_t>(random.next()));
            break;
        }
        case 7: {  // a range removed
            if (!size) break;
            const uint32_t from = random.below(size);
            // The range stays inside the data: with size 10 and from 7, length is 1 to 3.
            const uint32_t length = random.below(size - from) + 1;
            bytes.erase(bytes.begin() + from, bytes.begin() + from + length);
            break;
        }
        default: {  // bytes inserted anywhere
            // at may equal size, in which case the bytes are appended.
            const uint32_t at = random.below(size + 1);
            const uint32_t length = random.below(6) + 1;
            std::vector<uint8_t> inserted;
            for (uint32_t i = 0; i < length; ++i) inserted.push_back(static_cast<uint8_t>(random.next()));
            bytes.insert(bytes.begin() + at, inserted.begin(), inserted.end());
            break;
        }
    }
}

// Fetches the present state as a chunk and copies it at once, so that a base does not depend on
// the plug-in's memory after later requests. The size must be 118 whatever values the parameters
// hold.
std::vector<uint8_t> chunkOf(Instance& plugin) {
    void* address = nullptr;
    const intptr_t size = plugin.dispatch(effGetChunk, 0, 0, &address);
    REQUIRE(size == 118);
    const auto* bytes = static_cast<const uint8_t*>(address);
    return std::vector<uint8_t>(bytes, bytes + size);
}

}  // namespace

TEST_CASE("fuzz: truncated and mutated chunks are answered as their shape allows") {
    Host host;
    Instance plugin(host);
    REQUIRE(plugin);

    std::vector<std::vector<uint8_t>> bases;
    bases.push_back(chunkOf(plugin));
    // Moves the parameters to 0.1, 0.2 and so on up to 0.7, so the second base differs from the
    // one taken at the defaults.
    for (int32_t i = 0; i < 7; ++i) plugin.set(i, 0.1f * static_cast<float>(i + 1));
    bases.push_back(chunkOf(plugin));
    {
        Chunk c;  // version 1, repeated and unknown ids, an extra block
        c.header(1, 5).record1("output", 6.0f).record1("nothing", 1.0f).record1("mode", 1.0f);
        // The header announces five records, and the empty id is the fifth. The nine bytes after
        // it lie beyond the walk in loads().
        c.record1("output", -6.0f).record1("", 0.0f).u32(5).u32(0xDEADBEEF).u8(1);
        bases.push_back(c.bytes);
    }

    for (const std::vector<uint8_t>& base : bases) {
        // Tries each length from 0 to the whole base. For the hand-made base, cuts that touch just
        // the nine trailing bytes must still load.
        for (size_t size = 0; size <= base.size(); ++size) {
            CAPTURE(size);
            ExactCopy copy(base, size);
            const intptr_t answer = plugin.dispatch(effSetChunk, 0, static_cast<intptr_t>(size), copy.data.get());
            REQUIRE(answer == loads(copy.data.get(), size));
        }
        checkCells(plugin);
    }

    Random random(0x5EED0001);
    int loaded = 0;
    constexpr int kRounds = 20000;
    // One instance takes all the rounds, so each chunk meets the state left by the ones before it.
    for (int round = 0; round < kRounds; ++round) {
        std::vector<uint8_t> bytes = bases[random.below(static_cast<uint32_t>(bases.size()))];
        const uint32_t mutations = random.below(4) + 1;
        for (uint32_t m = 0; m < mutations; ++m) mutate(bytes, random);
        ExactCopy copy(bytes);
        const intptr_t answer = plugin.dispatch(effSetChunk, 0, static_cast<intptr_t>(copy.size), copy.data.get());
        // A plain if keeps the captures and the assertion out of the passing rounds; FAIL ends the
        // test at the first mismatch.
        if (answer != loads(copy.data.get(), copy.size)) {
            CAPTURE(round);
            CAPTURE(answer);
            FAIL("answer differs from the chunk's shape");
        }
        // The answer has just been matched against loads(), so it is 0 or 1 and the sum counts the
        // chunks that loaded.
        loaded += static_cast<int>(answer);
        checkCells(plugin);
    }
    // Both answers occurred, and the instance still works.
    CHECK(loaded > kRounds / 20);
    // With 20000 rounds the limits are 1000 and 19000. Outside them the mutations would be testing
    // almost nothing but acceptance or almost nothing but refusal.
    CHECK(loaded < kRounds - kRounds / 20);
    CHECK(chunkOf(plugin).size() == 118);
    StereoBlock block(64);
    plugin.process(block.inputs, block.outputs, block.frames);
}

namespace {

// Well above the largest extent in writeExtent(), 152 bytes, so a long tail remains in which stray
// writes show up.
constexpr size_t kBufferSize = 512;

// Whether the opcode is a capability question, and its answer.
intptr_t capability(const char* text) {
    // The text must end in a zero byte. Matching is exact, and any other text, the empty one
    // included, gets 0.
    const std::string t = text;
    if (t == "receiveVstTimeInfo") return 1;
    if (t == "receiveVstEvents" || t == "receiveVstMidiEvent" || t == "sendVstEvents" || t == "sendVstMidiEvent" ||
        t == "bypass" || t == "offline")
        return -1;
    return 0;
}

// Lies outside the real answers in expectedAnswer(), which run from -1 to 2400, so it cannot be
// mistaken for one of them.
constexpr intptr_t kZeroOrOne = -100;

// The answer the product gives; kZeroOrOne when either is possible.
intptr_t expectedAnswer(int32_t op, int32_t index, intptr_t value, const uint8_t* ptr) {
    // Parameters are 0 to 6 and pins 0 to 1; the tests for >= 0 matter because the caller also
    // draws negative indices.
    const bool parameter = index >= 0 && index < 7;
    const bool pin = index >= 0 && index < 2;
    switch (op) {
        case effGetChunk:
            return ptr ? 118 : 0;
        case effProcessEvents:
            return 1;
        case effCanBeAutomated:
            return parameter ? 1 : 0;
        case effString2Parameter:
            // Random text may or may not parse as a value, so both answers are allowed; a null or
            // empty text must be refused.
            return parameter && ptr && ptr[0] != 0 ? kZeroOrOne : 0;
        case effGetProgramNameIndexed:
            // The pointer plays no part here: index 0 is answered with 1 even when there is no
            // buffer to write to.
            return index == 0 ? 1 : 0;
        case effGetInputProperties:
        case effGetOutputProperties:
            return pin && ptr ? 1 : 0;
        case effGetPlugCategory:
        case effGetEffectName:
        case effGetVendorString:
        case effGetProductString:
        case effGetTailSize:
            return 1;
        case effGetVendorVersion:
            return 1100;
        case effCanDo:
            return ptr ? capability(reinterpret_cast<const char*>(ptr)) : 0;
        case effGetParameterProperties:
            return parameter && ptr ? 1 : 0;
        case effGetVstVersion:
            return 2400;
        case effSetProcessPrecision:
            return value == kVstProcessPrecision32 ? 1 : 0;
        default:
            // Including effSetChunk: a zeroed buffer has no magic.
            return 0;
    }
}

// How many leading bytes of the host buffer the request may write.
size_t writeExtent(int32_t op, int32_t index) {
    // Gives an upper bound, not an exact length. A null buffer needs no case because the caller
    // asks only when it passed one.
    const bool parameter = index >= 0 && index < 7;
    const bool pin = index >= 0 && index < 2;
    switch (op) {
        case effGetProgramName:
            // Extents such as 25, 33 and 65 include the zero byte that ends the text.
            return 25;
        case effGetParamLabel:
        case effGetParamDisplay:
        case effGetParamName:
            return parameter ? 32 : 0;
        case effGetChunk:
            // This request stores the address of the chunk in the buffer, not the chunk itself.
            return sizeof(void*);
        case effGetProgramNameIndexed:
            return index == 0 ? 25 : 0;
        case effGetInputProperties:
        case effGetOutputProperties:
            return pin ? 128 : 0;
        case effGetEffectName:
            return 33;
        case effGetVendorString:
        case effGetProductString:
            return 65;
        case effGetParameterProperties:
            return parameter ? 152 : 0;
        default:
            return 0;
    }
}

// Names the requests whose whole answer is one text. A new text request needs an entry here as
// well as in expectedAnswer() and writeExtent().
bool writesText(int32_t op) {
    return op == effGetProgramName || op == effGetParamLabel || op == effGetParamDisplay || op == effGetParamName ||
           op == effGetProgramNameIndexed || op == effGetEffectName || op == effGetVendorString ||
           op == effGetProductString;
}

}  // namespace

TEST_CASE("fuzz: random requests with zeroed or null buffers") {
    Host host;
    Instance plugin(host);
    REQUIRE(plugin);
    Random random(0x5EED0002);
    // Aligned because requests use the buffer as a pointer or a struct, not just as bytes.
    alignas(16) uint8_t buffer[kBufferSize];
    uint8_t before[kBufferSize];
    const float rates[] = {0.0f,     -0.0f,    -1.0f,    std::numeric_limits<float>::quiet_NaN(),
                           std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                           22050.0f, 44100.0f, 48000.0f, 96000.0f, 192000.0f};
    // Besides digits, signs and an exponent letter, these characters can spell nan, inf and dB,
    // which a number parser may treat specially.
    const char textCharacters[] = "0123456789-+.e nafiLimtCopsrdB";
    StereoBlock block(64);

    constexpr int kCalls = 12000;  // each preparation after a rate or size change costs about a millisecond
    for (int call = 0; call < kCalls; ++call) {
        int32_t op;
        if (random.below(10) < 8)
            op = static_cast<int32_t>(random.below(85)) - 2;  // -2 .. 82
        else
            op = static_cast<int32_t>(static_cast<uint32_t>(random.next()));
        // Closing would end the instance that the remaining calls use, so the draw becomes a query
        // with a fixed answer.
        if (op == effClose) op = effGetVstVersion;

        int32_t index;
        // Three draws in five give -2 to 9, which straddles both the pin and the parameter limits;
        // the others are any 32-bit value or 0.
        const uint32_t indexKind = random.below(5);
        if (indexKind < 3)
            index = static_cast<int32_t>(random.below(12)) - 2;
        else if (indexKind == 3)
            index = static_cast<int32_t>(static_cast<uint32_t>(random.next()));
        else
            index = 0;

        intptr_t value;
        const uint32_t valueKind = random.below(10);
        // Half the draws are small, -2 to 19, a fifth are arbitrary and the rest are 0.
        if (valueKind < 5)
            value = static_cast<intptr_t>(random.below(22)) - 2;
        else if (valueKind < 7)
            value = static_cast<intptr_t>(random.next());
        else
            value = 0;
        // A chunk size beyond the buffer would be the host's fault, not the plug-in's.
        if (op == effSetChunk && value > static_cast<intptr_t>(kBufferSize))
            value = static_cast<intptr_t>(random.below(kBufferSize + 1));

        // Passed with whatever request was drawn, so the ones that read opt as a sample rate also
        // meet zero, negative, NaN and infinite rates.
        const float opt = rates[random.below(static_cast<uint32_t>(std::size(rates)))];

        const bool withBuffer = random.below(10) < 7;
        // Clearing before each call keeps an address left by effGetChunk from being read as input
        // by a later request, and makes counts inside structs zero.
        std::memset(buffer, 0, sizeof buffer);
        if (withBuffer && (op == effString2Parameter || op == effCanDo) && random.below(2) == 0) {
            // At most 11 characters go into the cleared buffer, so a zero byte follows them;
            // sizeof less 1 keeps the array's own terminator out of the draw.
            const uint32_t length = random.below(12);
            for (uint32_t i = 0; i < length; ++i)
                buffer[i] = static_cast<uint8_t>(textCharacters[random.below(sizeof textCharacters - 1)]);
        }
        // Random text cannot spell any name known to capability(): the names are too long or use
        // letters missing from textCharacters. This copy is what makes a nonzero effCanDo answer
        // occur.
        if (op == effCanDo && withBuffer && random.below(8) == 0)
            std::strcpy(reinterpret_cast<char*>(buffer), "receiveVstTimeInfo");
        // Taken after the text is in place, so that differences found later come from the call.
        std::memcpy(before, buffer, sizeof buffer);
        uint8_t* ptr = withBuffer ? buffer : nullptr;

        // Worked out before the dispatch because it reads the buffer, which the call may
        // overwrite.
        const intptr_t expected = expectedAnswer(op, index, value, ptr);
        const intptr_t answer = plugin.dispatch(op, index, value, ptr, opt);
        const bool answerAllowed = expected == kZeroOrOne ? (answer == 0 || answer == 1) : answer == expected;
        if (!answerAllowed) {
            CAPTURE(call);
            CAPTURE(op);
            CAPTURE(index);
            CAPTURE(value);
            CAPTURE(answer);
            FAIL("an answer the request does not allow");
        }
        if (withBuffer) {
            const size_t extent = writeExtent(op, index);
            // Compares the tail alone, as the leading extent bytes may change or not. For
            // effGetParamName, index 3 leaves 480 bytes to match, while index 9 has extent 0 and
            // all 512 must be untouched.
            if (std::memcmp(buffer + extent, before + extent, kBufferSize - extent) != 0) {
                CAPTURE(call);
                CAPTURE(op);
                CAPTURE(index);
                FAIL("bytes written beyond the request's record");
            }
            // An extent of 0 means the index was refused and no text is due, so there is no zero
            // byte to look for.
            if (writesText(op) && extent > 0 && std::memchr(buffer, 0, extent) == nullptr) {
                CAPTURE(op);
                FAIL("a text without its zero byte");
            }
        }
        checkCells(plugin);

        // Now and then a block, so that resets, preparation and the queue come round.
        if (random.below(128) == 0) {
            // Gives 1 to 64 frames, which fits the block of 64 allocated above.
            const int32_t frames = static_cast<int32_t>(random.below(64)) + 1;
            for (int32_t i = 0; i < frames; ++i) {
                // Adding call shifts the phase from block to block, and the second channel is the
                // first inverted.
                block.in0[static_cast<size_t>(i)] = 0.25f * std::sin(0.05f * static_cast<float>(i + call));
                block.in1[static_cast<size_t>(i)] = -block.in0[static_cast<size_t>(i)];
            }
            plugin.process(block.inputs, block.outputs, frames);
            for (int32_t i = 0; i < frames; ++i) {
                // The input is finite and at most 0.25 in size, so a NaN or infinity here must
                // come from state that earlier requests left in the plug-in.
                if (!std::isfinite(block.out0[static_cast<size_t>(i)]) ||
                    !std::isfinite(block.out1[static_cast<size_t>(i)])) {
                    CAPTURE(call);
                    FAIL("a block wrote a sample that is not finite");
                }
            }
        }
    }
    // Room for the 33 bytes that effGetEffectName may write; a right answer shows that the
    // instance outlived the random calls.
    char name[33];
    CHECK(plugin.dispatch(effGetEffectName, 0, 0, name) == 1);
    CHECK(std::string(name) == "Velmora");
}

TEST_CASE("a record without its object answers nothing and touches nothing") {
    Host host;
    Instance plugin(host);
    REQUIRE(plugin);
    // Works on a copy of the record, so the instance keeps its own object pointer and stays usable
    // for the last check.
    AEffect orphan = *plugin.effect();
    orphan.object = nullptr;
    // The range includes effClose, which must leave the real instance alone when it arrives
    // through a record without an object.
    for (int32_t op = -1; op <= 80; ++op) {
        CAPTURE(op);
        alignas(16) uint8_t buffer[kBufferSize] = {};
        CHECK(orphan.dispatcher(&orphan, op, 0, 1, buffer, 44100.0f) == 0);
        for (uint8_t b : buffer) REQUIRE(b == 0);
        // A null effect must be answered the same way, before any field of it is read.
        CHECK(orphan.dispatcher(nullptr, op, 0, 1, buffer, 44100.0f) == 0);
    }
    orphan.setParameter(&orphan, 0, 0.3f);
    CHECK(orphan.getParameter(&orphan, 0) == 0.0f);
    // Still the default 0.5 and not 0.3, so neither the set nor the requests sent through the copy
    // reached the real instance.
    CHECK(plugin.get(0) == 0.5f);
}
