// Display texts and typed values of the four parameter kinds, and their independence of
// the host process's numeric locale.
#include <doctest.h>

#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "framework/plugin.h"
#include "support/comma_locale.h"

using velmora::Parameter;
using velmora::ParameterKind;
using testhost::CommaLocale;

namespace {

// The kind is left at the default that Parameter gives itself. The default range is 48 wide, so a
// stored 0.25 stands for -24 + 0.25 * 48 = -12.
Parameter continuous(int32_t decimals, float minValue = -24.0f, float maxValue = 24.0f) {
    Parameter p;
    p.minValue = minValue;
    p.maxValue = maxValue;
    p.decimals = decimals;
    return p;
}

Parameter ofKind(ParameterKind kind, float minValue = 0.0f, float maxValue = 1.0f) {
    Parameter p;
    p.kind = kind;
    p.minValue = minValue;
    p.maxValue = maxValue;
    return p;
}

// The plain value of a choice is the position of its name: 0 is Compress, 1 is Limit.
Parameter modeChoice() {
    std::vector<std::string> names{"Compress", "Limit"};
    return velmora::makeChoiceParameter("mode", "Mode", names, 0);
}

// A plug-in with a default-text parameter, an Integer one and one whose text the
// engine supplies.
class TextPlugin final : public velmora::Plugin {
public:
    // The order of the addParameter calls fixes the indexes: 0 is the decibel parameter, 1 the
    // steps, 2 the mode. parameterTextOverride and the tests address them by these numbers, so a
    // new parameter belongs at the end.
    TextPlugin() {
        Parameter db = continuous(1);
        db.id = "input";
        addParameter(db);
        Parameter steps = ofKind(ParameterKind::Integer, 0.0f, 10.0f);
        steps.id = "steps";
        addParameter(steps);
        addParameter(modeChoice());
    }
    void process(velmora::ProcessContext&) override {}
    // Returning false for indexes 0 and 1 leaves their default text in place. For index 2 the
    // arguments are recorded before the text is replaced, so that a test can see what the caller
    // passed in.
    bool parameterTextOverride(int32_t index, std::string& text, float plain) override {
        if (index != 2) return false;
        textOnEntry = text;
        plainSeen = plain;
        text = "engine text";
        return true;
    }
    // Both start values differ from what the test expects after a call, so its checks fail if the
    // override is not reached.
    std::string textOnEntry = "not called";
    float plainSeen = -1.0f;
    // One entry per notification, in order, so a test can check the number of calls as well as the
    // value reported.
    std::vector<std::pair<int32_t, float>> changes;
    void parameterChanged(int32_t index, float plain) override { changes.push_back({index, plain}); }
};

}  // namespace

TEST_CASE("formatValue: the default text of each kind") {
    struct Case {
        Parameter parameter;
        float plain;
        const char* text;
    };
    const Parameter oneDecimal = continuous(1);
    // Rounding comes before the sign is decided: -0.04 with one decimal shows only zeros and loses
    // its minus, while -0.06 rounds to -0.1 and keeps it. Integer halves go away from zero (2.5 to
    // 3, -2.5 to -3), and 7 is shown as it is although the range ends at 5. A choice outside its
    // names takes the nearest end: -1 gives the first name, 7 the last.
    const Case cases[] = {
        {oneDecimal, 0.0f, "0.0"},
        {oneDecimal, -12.345f, "-12.3"},
        {oneDecimal, 23.96f, "24.0"},
        {oneDecimal, -0.04f, "0.0"},  // shows as zero: no sign
        {oneDecimal, -0.0f, "0.0"},
        {oneDecimal, -0.06f, "-0.1"},
        {continuous(2), -0.004f, "0.00"},
        {continuous(2), -0.006f, "-0.01"},
        {continuous(2), 1.5f, "1.50"},
        {continuous(0), -0.4f, "0"},
        {continuous(0), -0.6f, "-1"},
        {continuous(0), -10.0f, "-10"},  // zeros after a non-zero digit keep the sign
        {continuous(3), -100.0f, "-100.000"},
        {ofKind(ParameterKind::Integer, -5, 5), 2.5f, "3"},
        {ofKind(ParameterKind::Integer, -5, 5), -2.5f, "-3"},
        {ofKind(ParameterKind::Integer, -5, 5), -0.49f, "0"},
        {ofKind(ParameterKind::Integer, -5, 5), 7.0f, "7"},
        {ofKind(ParameterKind::Toggle), 0.5f, "On"},
        {ofKind(ParameterKind::Toggle), 0.49f, "Off"},
        {ofKind(ParameterKind::Toggle), 1.0f, "On"},
        {modeChoice(), 0.4f, "Compress"},
        {modeChoice(), -1.0f, "Compress"},
        {modeChoice(), 0.6f, "Limit"},
        {modeChoice(), 1.5f, "Limit"},
        {modeChoice(), 7.0f, "Limit"},
        {ofKind(ParameterKind::Choice), 0.0f, ""},  // no names
    };
    for (const Case& c : cases) {
        CAPTURE(c.plain);
        // The kind is captured as a number, which together with the plain value identifies the
        // failing row.
        CAPTURE(static_cast<int>(c.parameter.kind));
        CHECK(c.parameter.formatValue(c.plain) == c.text);
    }
}

TEST_CASE("formatValue: a number longer than 63 characters is cut to 63") {
    // Eighty decimals would need 82 characters, "1." and 80 zeros. The cut at 63 leaves the same
    // two characters and 61 zeros.
    const std::string text = continuous(80).formatValue(1.0f);
    CHECK(text.size() == 63);
    CHECK(text == "1." + std::string(61, '0'));
}

TEST_CASE("parseParameterText: choices by exact name, numbers by their leading prefix") {
    struct Case {
        Parameter parameter;
        const char* text;
        bool parses;
        float plain;  // when it parses
    };
    const Parameter db = continuous(1);
    // Choice rows need the whole name, with case and spaces exact, and the position "1" is
    // refused. Number rows skip leading white space and stop at the first character that cannot
    // continue the number, so "-6.5dB" gives -6.5 while "dB -6" has no number at its start.
    const Case cases[] = {
        {modeChoice(), "Limit", true, 1.0f},
        {modeChoice(), "Compress", true, 0.0f},
        {modeChoice(), "limit", false, 0},
        {modeChoice(), "COMPRESS", false, 0},
        {modeChoice(), "Limit ", false, 0},
        {modeChoice(), " Limit", false, 0},
        {modeChoice(), "Limi", false, 0},
        {modeChoice(), "", false, 0},
        {modeChoice(), "1", false, 0},
        {ofKind(ParameterKind::Choice), "", false, 0},  // no names
        {ofKind(ParameterKind::Choice), "Limit", false, 0},
        {db, "-6.5", true, -6.5f},
        {db, "   -6.5", true, -6.5f},
        {db, "-6.5 dB", true, -6.5f},
        {db, "\t-6.5dB", true, -6.5f},
        {db, "-6,5", true, -6.0f},  // a comma ends the number under C rules
        {db, "+3", true, 3.0f},
        {db, "1e1", true, 10.0f},
        {db, "100", true, 100.0f},  // beyond the range: limited later, by the mapping
        {db, "0.1", true, 0.1f},
        {db, "abc", false, 0},
        {db, "dB -6", false, 0},
        {db, "", false, 0},
        {db, " ", false, 0},
        {db, "-", false, 0},
        {db, "nan", false, 0},  // reads as a number, but not one a cell may hold
        {db, "NAN", false, 0},
        {db, "-nan", false, 0},
        {db, "nan(1)", false, 0},
        {ofKind(ParameterKind::Toggle), "1", true, 1.0f},
        {ofKind(ParameterKind::Toggle), "On", false, 0},
        {ofKind(ParameterKind::Toggle), "Off", false, 0},
        {ofKind(ParameterKind::Integer, 0, 10), "2.7", true, 2.7f},
    };
    for (const Case& c : cases) {
        CAPTURE(c.text);
        // No row expects 123, so this value shows whether a refused text wrote to the output.
        float plain = 123.0f;
        CHECK(velmora::parseParameterText(c.parameter, c.text, plain) == c.parses);
        CHECK(plain == (c.parses ? c.plain : 123.0f));  // a failure leaves it alone
    }
    float plain = 123.0f;
    // A null text is refused like an unreadable one, and the output again keeps its value.
    CHECK_FALSE(velmora::parseParameterText(db, nullptr, plain));
    CHECK(plain == 123.0f);
    // An infinite number is still a number; the mapping limits it to the range.
    CHECK(velmora::parseParameterText(db, "inf", plain));
    CHECK(std::isinf(plain));
    CHECK(db.toNormalised(plain) == 1.0f);
}

TEST_CASE("parameterDisplayText reads the cell and lets the engine supply a text") {
    TextPlugin plugin;
    // Stored values are normalised. 0.25 of the range -24..24 is -12, shown with one decimal;
    // below, 0.27 of 0..10 is 2.7, which an Integer shows as 3.
    plugin.storeParameterValue(0, 0.25f);
    CHECK(plugin.parameterDisplayText(0) == "-12.0");
    plugin.storeParameterValue(1, 0.27f);
    CHECK(plugin.parameterDisplayText(1) == "3");

    plugin.storeParameterValue(2, 1.0f);
    CHECK(plugin.parameterDisplayText(2) == "engine text");
    // The override receives an empty string, not the default text "Limit", so an engine cannot
    // build its text by adding to the default one.
    CHECK(plugin.textOnEntry.empty());
    CHECK(plugin.plainSeen == 1.0f);  // the plain value of the stored one
}

TEST_CASE("a parsed Integer value is stored unrounded, and reads back rounded") {
    TextPlugin plugin;
    float plain = 0.0f;
    REQUIRE(velmora::parseParameterText(plugin.parameters[1], "2.7", plain));
    // The parsed 2.7 is stored as 2.7 / 10 = 0.27, not as 0.3. Rounding happens on the way out:
    // toPlain and the change notification both give 3.
    plugin.setParameterPlain(1, plain);
    CHECK(plugin.parameterValue(1) == doctest::Approx(0.27f).epsilon(1e-6));
    CHECK(plugin.parameters[1].toPlain(plugin.parameterValue(1)) == 3.0f);
    REQUIRE(plugin.changes.size() == 1);
    CHECK(plugin.changes[0].first == 1);
    CHECK(plugin.changes[0].second == 3.0f);
}

TEST_CASE("texts follow the C locale's rules under a comma locale, which stays the process's") {
    // This object has to live until the end of the test, because the last checks expect its locale
    // to be still in force.
    CommaLocale german;
    const Parameter db = continuous(1);

    CHECK(db.formatValue(0.0f) == "0.0");
    CHECK(db.formatValue(-12.345f) == "-12.3");
    CHECK(db.formatValue(-0.04f) == "0.0");
    float plain = 0.0f;
    REQUIRE(velmora::parseParameterText(db, "-6.5", plain));
    CHECK(plain == -6.5f);
    // Under the process's own rules the comma would be the decimal point and the result -6.5.
    // Reading -6 shows that the C rules were used.
    REQUIRE(velmora::parseParameterText(db, "-6,5", plain));
    CHECK(plain == -6.0f);

    // Another thread, which runs under the process's locale, gets the same texts.
    std::string fromThread;
    float parsedInThread = 0.0f;
    // The lambda writes to locals of this thread by reference, so they may be read only after
    // join(). A locale set with uselocale for the test's thread does not carry over to a new one,
    // so the conversion has to bring its own rules here too.
    std::thread worker([&] {
        fromThread = db.formatValue(-6.5f);
        velmora::parseParameterText(db, "2.5 dB", parsedInThread);
    });
    worker.join();
    CHECK(fromThread == "-6.5");
    CHECK(parsedInThread == 2.5f);

    // Neither the process's locale nor this thread's was changed.
    CHECK(std::strcmp(std::setlocale(LC_NUMERIC, nullptr), "de_DE.UTF-8") == 0);
    // The query above names the process-wide locale and would not show one set for this thread
    // alone, so a number is formatted as well.
    CHECK(CommaLocale::processFormat(0.5) == "0,5");
}
