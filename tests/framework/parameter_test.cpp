// The mapping between normalised host values and plain units, per kind.
#include <doctest.h>

#include <cmath>
#include <cstdint>

#include "framework/plugin.h"

using velmora::Parameter;
using velmora::ParameterKind;

namespace {

// Builds parameter descriptors and checks how they convert values, how a plug-in stores them and
// who owns their strings. The small builders here feed two tables, one for each direction of the
// mapping, whose rows pair an input with its expected result. Later tests add descriptors to a
// minimal plug-in and read back the normalised defaults, then check what the choice builder does
// to its arguments. The lower bound may exceed the upper one: such falling ranges are valid input.
Parameter continuous(float lo, float hi, float def = 0.0f) {
    Parameter p;
    p.minValue = lo;
    p.maxValue = hi;
    p.defaultValue = def;
    return p;
}

// Changes only the kind, so the bounds stay as given and the default stays 0.
Parameter ofKind(ParameterKind kind, float lo, float hi) {
    Parameter p = continuous(lo, hi);
    p.kind = kind;
    return p;
}

// Names the entries "a", "b" and so on. A count of 0 gives an empty list, an edge case that the
// table below uses.
Parameter choice(int names) {
    std::vector<std::string> list;
    for (int i = 0; i < names; ++i) list.push_back(std::string(1, static_cast<char>('a' + i)));
    return velmora::makeChoiceParameter("id", "Name", list, 0);
}

// The parameter is held by value, so a row keeps its own copy of a descriptor built before the
// table.
struct MappingCase {
    const char* what;
    Parameter parameter;
    float normalised;
    float plain;  // expected toPlain(normalised)
};

// The plain value may lie outside the range; the expected result is then the nearer end.
struct InverseCase {
    const char* what;
    Parameter parameter;
    float plain;
    float normalised;  // expected toNormalised(plain)
};

}  // namespace

TEST_CASE("toPlain per kind, with clamping of the normalised value") {
    // With skew 2 the fraction is raised to 1/2: 0.25 becomes 0.5, and so 50 of 100. The inverse
    // test squares 50 / 100 back to 0.25.
    Parameter skewed = continuous(0, 100);
    skewed.skew = 2.0f;
    // The midpoint is the geometric mean, sqrt(20 * 20000) or about 632.456, where a linear range
    // would give 10010.
    Parameter geometric = continuous(20, 20000);
    geometric.logarithmic = true;
    Parameter geometricFromZero = geometric;
    // A ratio to a zero bound has no logarithm, so the flag has no effect here and 0.5 gives
    // 10000.
    geometricFromZero.minValue = 0.0f;

    // The integer rows land on exact halves: 0.375 * 4 - 2 = -0.5 becomes -1, where rounding
    // halves to even would give 0. Choices round the same way: 0.75 of the indices 0 to 2 is 1.5,
    // which gives 2.
    const MappingCase cases[] = {
        {"linear dB range above 1", continuous(-24, 24), 1.5f, 24.0f},
        {"linear dB range below 0", continuous(-24, 24), -0.2f, -24.0f},
        {"linear midpoint", continuous(-24, 24), 0.5f, 0.0f},
        {"integer -0.5 rounds away from zero", ofKind(ParameterKind::Integer, -2, 2), 0.375f, -1.0f},
        {"integer 0.5 rounds away from zero", ofKind(ParameterKind::Integer, -2, 2), 0.625f, 1.0f},
        {"choice of two at 0.5", choice(2), 0.5f, 1.0f},
        {"choice of two at 0.49", choice(2), 0.49f, 0.0f},
        {"choice of three at 0.75", choice(3), 0.75f, 2.0f},
        {"choice of one", choice(1), 1.0f, 0.0f},
        {"choice of none", choice(0), 0.7f, 0.0f},
        {"toggle at 0.5", ofKind(ParameterKind::Toggle, 0, 1), 0.5f, 1.0f},
        {"toggle below 0.5", ofKind(ParameterKind::Toggle, 0, 1), 0.4999f, 0.0f},
        {"skew 2 at 0.25", skewed, 0.25f, 50.0f},
        {"falling range", continuous(10, 0), 0.25f, 7.5f},
        {"empty range", continuous(3, 3), 0.8f, 3.0f},
        {"geometric with a zero bound maps linearly", geometricFromZero, 0.5f, 10000.0f},
    };
    for (const MappingCase& c : cases) {
        CAPTURE(c.what);
        // Exact comparison is deliberate: the expected values are all whole numbers or 7.5, which
        // float holds exactly.
        CHECK(c.parameter.toPlain(c.normalised) == c.plain);
    }
    CHECK(geometric.toPlain(0.5f) == doctest::Approx(632.456f).epsilon(1e-5));
    CHECK(geometric.toNormalised(geometric.toPlain(0.5f)) == doctest::Approx(0.5f).epsilon(1e-6));
}

TEST_CASE("toNormalised per kind, limited to the range") {
    Parameter skewed = continuous(0, 100);
    skewed.skew = 2.0f;
    // The fraction is (plain - min) / (max - min), which also works for falling ranges: (2.5 - 10)
    // / (0 - 10) = 0.75, and 12 gives -0.2, limited to 0. Integer 0.7 gives 2.7 / 4 = 0.675;
    // rounding it to 1 first would give 0.75. Where both bounds are equal the result is 0, not a
    // division by zero.
    const InverseCase cases[] = {
        {"linear", continuous(-30, 18), 0.0f, 0.625f},
        {"linear beyond the top", continuous(-24, 24), 100.0f, 1.0f},
        {"integer is not rounded first", ofKind(ParameterKind::Integer, -2, 2), 0.7f, 0.675f},
        {"choice index 1 of two", choice(2), 1.0f, 1.0f},
        {"choice index beyond the list", choice(2), 7.0f, 1.0f},
        {"choice index below the list", choice(2), -3.0f, 0.0f},
        {"choice of one", choice(1), 1.0f, 0.0f},
        {"toggle at 0.5", ofKind(ParameterKind::Toggle, 0, 1), 0.5f, 1.0f},
        {"toggle below 0.5", ofKind(ParameterKind::Toggle, 0, 1), 0.3f, 0.0f},
        {"skew 2", skewed, 50.0f, 0.25f},
        {"falling range", continuous(10, 0), 2.5f, 0.75f},
        {"falling range above its top", continuous(10, 0), 12.0f, 0.0f},
        {"empty range", continuous(3, 3), 3.0f, 0.0f},
    };
    for (const InverseCase& c : cases) {
        CAPTURE(c.what);
        CHECK(c.parameter.toNormalised(c.plain) == doctest::Approx(c.normalised).epsilon(1e-7));
    }
}

TEST_CASE("the linear mapping is one fused multiply-add in single precision") {
    // n * (max - min) + min rounded once: 0.1 * 48 - 24 differs from the twice-rounded form.
    const Parameter p = continuous(-24, 24);
    // These fractions are not exact in binary, so rounding the product first can change the last
    // bit. A value such as 0.5 would pass either way.
    for (float n : {0.1f, 0.3f, 0.7f, 0.123456f}) {
        CAPTURE(n);
        CHECK(p.toPlain(n) == std::fma(n, 48.0f, -24.0f));
    }
}

namespace {

// Supplies an empty process, so that the parameter storage of the base class can be tested without
// any audio.
class Bare final : public velmora::Plugin {
public:
    void process(velmora::ProcessContext&) override {}
};

}  // namespace

TEST_CASE("addParameter appends in order and its cells keep their addresses") {
    Bare plugin;
    const float* first = nullptr;
    // Over the range -30 to 18 these become 30/48 = 0.625, 24/48 = 0.5, 1, and 60/48 = 1.25, which
    // is limited to 1.
    const float defaults[] = {0.0f, -6.0f, 18.0f, 30.0f};
    for (int i = 0; i < 4; ++i) {
        Parameter p = continuous(-30, 18, defaults[i]);
        CHECK(plugin.addParameter(p) == i);
        // Remembers where the first cell lies before the later additions, which may make the list
        // itself move.
        if (i == 0) first = reinterpret_cast<const float*>(plugin.parameterValues[0].get());
    }
    // Holds because the list stores pointers to the cells: growing it moves the pointers, not the
    // cells, so an address taken earlier stays valid.
    CHECK(reinterpret_cast<const float*>(plugin.parameterValues[0].get()) == first);
    CHECK(plugin.parameterCount() == 4);
    CHECK(plugin.parameterValue(0) == 0.625f);
    CHECK(plugin.parameterValue(1) == doctest::Approx(0.5f));
    CHECK(plugin.parameterValue(2) == 1.0f);
    CHECK(plugin.parameterValue(3) == 1.0f);  // a default beyond the range is clamped
}

TEST_CASE("makeChoiceParameter moves the names and sets the integer range") {
    std::vector<std::string> names{"Compress", "Limit"};
    const Parameter p = velmora::makeChoiceParameter("mode", "Mode", names, 5);
    // The builder empties the caller's vector, so a caller that still needs the names must copy
    // them first.
    CHECK(names.empty());
    CHECK(p.kind == ParameterKind::Choice);
    CHECK(p.id == "mode");
    CHECK(p.name == "Mode");
    CHECK(p.unit.empty());
    CHECK(p.choices == std::vector<std::string>{"Compress", "Limit"});
    CHECK(p.minValue == 0.0f);
    CHECK(p.maxValue == 1.0f);
    // The default index is stored as given, even past the end of the list; only the conversion on
    // the next line limits it.
    CHECK(p.defaultValue == 5.0f);
    CHECK(p.toNormalised(p.defaultValue) == 1.0f);
    std::vector<std::string> none;
    // With no names the upper bound is 0 rather than -1, so the range is empty and not falling.
    CHECK(velmora::makeChoiceParameter("x", "X", none, 0).maxValue == 0.0f);
}

TEST_CASE("copying a descriptor is deep") {
    std::vector<std::string> names{"a", "b"};
    Parameter original = velmora::makeChoiceParameter("mode", "Mode", names, 0);
    Parameter copy = original;
    // The original is changed after the copy, so shared strings or a shared list would show up in
    // the copy.
    original.choices[0] = "changed";
    original.id = "other";
    CHECK(copy.choices[0] == "a");
    CHECK(copy.id == "mode");
}
