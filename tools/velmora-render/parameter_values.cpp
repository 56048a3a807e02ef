/*
 * Finds out what a parameter takes by setting it and reading back the text shown, and words the
 * answer for messages. A probe shows both ends first; if both read as numbers that is enough,
 * otherwise it walks through the steps and gathers the distinct texts. The result then stands
 * alone: matching and describing use the stored texts without the plug-in. The check for clamping
 * works on the live parameter, so it must run after the user's text was set and before the value
 * changes again.
 */
#include "parameter_values.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace render {

namespace {

constexpr size_t kMostChoices = 32;
constexpr int kSamplePoints = 128;

std::string trimmed(const std::string& s) {
    const size_t from = s.find_first_not_of(" \t");
    // Without this return a blank text would reach substr with npos as its start, which throws.
    if (from == std::string::npos) return {};
    return s.substr(from, s.find_last_not_of(" \t") - from + 1);
}

bool sameInAnyCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    return true;
}

// The number at the start of a text, as the C library reads it.
std::optional<double> leadingNumber(const std::string& text) {
    const char* start = text.c_str();
    char* end = nullptr;
    const double value = std::strtod(start, &end);
    // strtod also reads "inf" and "nan"; the finite test makes such displays count as words.
    if (end == start || !std::isfinite(value)) return std::nullopt;
    return value;
}

// Half the step of the last digit a number is shown with: "-40.0" gives 0.05.
double halfStepShown(const std::string& text) {
    const size_t point = text.find('.');
    if (point == std::string::npos) return 0.5;
    size_t digits = 0;
    while (point + 1 + digits < text.size() && std::isdigit(static_cast<unsigned char>(text[point + 1 + digits])))
        ++digits;
    return 0.5 * std::pow(10.0, -double(digits));
}

std::vector<float> stepPoints(PluginInstance& plugin, int32_t index) {
    std::vector<float> points;
    VstParameterProperties properties{};
    if (plugin.parameterProperties(index, properties)) {
        if (properties.flags & kVstParameterIsSwitch) return {0.0f, 1.0f};
        // Widened to 64 bits first, as the difference of two 32-bit limits can overflow.
        const int64_t steps = int64_t(properties.maxInteger) - properties.minInteger;
        if ((properties.flags & kVstParameterUsesIntegerMinMax) && steps >= 1 && steps < int64_t(kMostChoices)) {
            // Four steps give 0, 0.25, 0.5, 0.75 and 1.
            for (int64_t k = 0; k <= steps; ++k) points.push_back(float(double(k) / double(steps)));
            return points;
        }
    }
    for (int k = 0; k <= kSamplePoints; ++k) points.push_back(float(k) / float(kSamplePoints));
    return points;
}

}  // namespace

std::optional<ShownValue> AcceptedValues::match(const std::string& text) const {
    const std::string wanted = trimmed(text);
    for (const ShownValue& choice : choices)
        if (sameInAnyCase(choice.text, wanted)) return choice;
    return std::nullopt;
}

std::string AcceptedValues::describe() const {
    const std::string withUnit = unit.empty() ? "" : " " + unit;
    if (numeric) return "a number from " + lowest + " to " + highest + withUnit;
    if (manyTexts || choices.empty()) return "a value from '" + lowest + "' to '" + highest + "'" + withUnit;
    std::string out = choices.size() == 1 ? "only " : "one of ";
    for (size_t i = 0; i < choices.size(); ++i) out += (i ? ", " : "") + choices[i].text;
    return out + " (in any case)";
}

AcceptedValues probeParameter(PluginInstance& plugin, int32_t index) {
    AcceptedValues accepted;
    accepted.unit = plugin.parameterLabel(index);
    // Must be read before the first shownAt, which overwrites the parameter.
    const float saved = plugin.parameter(index);
    auto shownAt = [&](float normalised) {
        plugin.setParameter(index, normalised);
        return plugin.parameterDisplay(index);
    };
    accepted.lowest = shownAt(0.0f);
    accepted.highest = shownAt(1.0f);
    accepted.numeric = leadingNumber(accepted.lowest) && leadingNumber(accepted.highest);
    if (!accepted.numeric) {
        for (float point : stepPoints(plugin, index)) {
            const std::string text = shownAt(point);
            bool known = false;
            for (const ShownValue& choice : accepted.choices) known = known || choice.text == text;
            if (known) continue;
            // Reached only by a new text when the list is full: exactly 32 texts still make a
            // complete list, the 33rd sets manyTexts.
            if (accepted.choices.size() == kMostChoices) {
                accepted.manyTexts = true;
                break;
            }
            accepted.choices.push_back({text, point});
        }
    }
    // Also reached after the break, so a probe cut short still puts the value back.
    plugin.setParameter(index, saved);
    return accepted;
}

std::optional<std::string> clampedFrom(PluginInstance& plugin, int32_t index, const std::string& given) {
    const float normalised = plugin.parameter(index);
    // Compared exactly: a value merely close to an end was not limited to it.
    if (normalised != 0.0f && normalised != 1.0f) return std::nullopt;
    const std::optional<double> wanted = leadingNumber(given);
    const std::string shown = plugin.parameterDisplay(index);
    const std::optional<double> set = leadingNumber(shown);
    if (!wanted || !set) return std::nullopt;
    // With "-40.0" shown the allowance is 0.05: "-40.04" given is mere rounding, "-50" is 10 away
    // and is returned.
    if (std::fabs(*wanted - *set) <= halfStepShown(shown)) return std::nullopt;
    return trimmed(given);
}

}  // namespace render
