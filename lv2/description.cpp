/*
 * Builds the two Turtle texts by appending to a string, with small helpers for numbers, string
 * literals and ports. The description lists ports in index order: audio first, then one control
 * port per parameter, then latency. Each port is opened, given its further properties and closed,
 * in that order, because the separators only fit together that way. If a parameter cannot be
 * expressed, the whole description comes back empty rather than cut short.
 */
#include "lv2/description.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "lv2/ports.h"

namespace velmora::lv2 {

namespace {

// A Turtle decimal that reads back as exactly the float written.
std::string decimal(float value) {
    char buffer[48];
    // Nine significant digits are enough to identify any float: 0.1f is written as 0.100000001.
    std::snprintf(buffer, sizeof buffer, "%.9g", static_cast<double>(value));
    std::string text = buffer;
    if (text == "-0") text = "0";
    // Keeps whole numbers in decimal form: 20 becomes 20.0, while 1e+10 already has an exponent
    // and stays as it is. Negative zero has lost its sign by now and ends up as 0.0.
    if (text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

// A Turtle string literal.
std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        // Quotes and backslashes would end or alter the literal, so each gets a backslash in
        // front: a"b is written as "a\"b".
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// The LV2 unit of a unit label; null when there is none for it.
const char* unitOf(const std::string& label) {
    if (label == "dB") return "units:db";
    return nullptr;
}

// Leaves the port block open after its name, with no closing semicolon. Every property added later
// therefore starts with " ;", and closePort supplies the last one. The first port opens the
// lv2:port list and the others join it with a comma.
void openPort(std::string& out, bool first, uint32_t index, const char* kind, bool output, const char* symbol,
              const std::string& name) {
    out += first ? "    lv2:port [\n" : " , [\n";
    out += std::string("        a lv2:") + kind + "Port , lv2:" + (output ? "Output" : "Input") + "Port ;\n";
    out += "        lv2:index " + std::to_string(index) + " ;\n";
    out += std::string("        lv2:symbol ") + quoted(symbol) + " ;\n";
    out += "        lv2:name " + quoted(name);
}

void closePort(std::string& out) { out += " ;\n    ]"; }

// Appends one parameter's port. On false, out already holds an unfinished block, so the caller
// must throw the text away.
bool parameterPort(std::string& out, const Parameter& p, int32_t k) {
    const bool output = parameterIsOutput(k);
    openPort(out, false, kFirstParameterPort + static_cast<uint32_t>(k), "Control", output, p.id.c_str(), p.name);
    // Outputs such as meters are written by the plug-in, so they carry a range but no default.
    if (!output) out += " ;\n        lv2:default " + decimal(p.defaultValue);
    out += " ;\n        lv2:minimum " + decimal(p.minValue);
    out += " ;\n        lv2:maximum " + decimal(p.maxValue);
    switch (p.kind) {
        case ParameterKind::Continuous:
            break;
        case ParameterKind::Integer:
            out += " ;\n        lv2:portProperty lv2:integer";
            break;
        case ParameterKind::Toggle:
            out += " ;\n        lv2:portProperty lv2:toggled";
            break;
        case ParameterKind::Choice:
            out += " ;\n        lv2:portProperty lv2:integer , lv2:enumeration";
            // All choices share one scalePoint property, separated by commas, and each value is
            // the choice's index, which is also its plain value: the third name gets 2.0. With no
            // choices, the property is left out.
            for (size_t c = 0; c < p.choices.size(); ++c)
                out += std::string(c == 0 ? " ;\n        lv2:scalePoint " : " , ") + "[ rdfs:label " +
                       quoted(p.choices[c]) + " ; rdf:value " + decimal(static_cast<float>(c)) + " ]";
            break;
    }
    if (!p.unit.empty()) {
        // A label without an LV2 unit fails the whole description instead of being dropped
        // silently.
        const char* unit = unitOf(p.unit);
        if (!unit) return false;
        out += std::string(" ;\n        units:unit ") + unit;
    }
    closePort(out);
    return true;
}

}  // namespace

std::string manifestText() {
    std::string out;
    out += "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n";
    out += "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n\n";
    out += std::string("<") + kPluginUri + ">\n";
    out += "    a lv2:Plugin ;\n";
    out += std::string("    lv2:binary <") + kBinaryName + "> ;\n";
    out += std::string("    rdfs:seeAlso <") + kDescriptionName + "> .\n";
    return out;
}

std::string descriptionText(const Plugin& plugin) {
    // The port numbers are fixed constants, so a table of another size would shift or lose ports.
    if (plugin.parameterCount() != kParameterPortCount) return {};
    std::string out;
    out += "@prefix doap: <http://usefulinc.com/ns/doap#> .\n";
    out += "@prefix foaf: <http://xmlns.com/foaf/0.1/> .\n";
    out += "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n";
    out += "@prefix rdf: <http://www.w3.org/1999/02/22-rdf-syntax-ns#> .\n";
    out += "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n";
    out += "@prefix units: <http://lv2plug.in/ns/extensions/units#> .\n\n";
    out += std::string("<") + kPluginUri + ">\n";
    // A compressor, and with its Limit mode a limiter too.
    out += "    a lv2:Plugin , lv2:CompressorPlugin , lv2:LimiterPlugin ;\n";
    out += "    doap:name " + quoted(plugin.effectName) + " ;\n";
    out += std::string("    lv2:project <") + kPluginUri + "#project> ;\n";
    out += "    lv2:optionalFeature lv2:hardRTCapable ;\n";
    // Only audio port 0 opens the list, so every port after it, including parameters and latency,
    // is added as a continuation.
    for (uint32_t a = 0; a < kAudioPortCount; ++a) {
        openPort(out, a == 0, a, "Audio", kAudioPorts[a].output, kAudioPorts[a].symbol, kAudioPorts[a].name);
        closePort(out);
    }
    for (int32_t k = 0; k < kParameterPortCount; ++k)
        if (!parameterPort(out, plugin.parameters[static_cast<size_t>(k)], k)) return {};
    // The upper bound is the latency of the engine object passed in, read when the text is
    // generated.
    const std::string latency = decimal(static_cast<float>(plugin.latency));
    openPort(out, false, kLatencyPort, "Control", true, kLatencySymbol, kLatencyName);
    out += " ;\n        lv2:minimum 0.0 ;\n        lv2:maximum " + latency;
    out += " ;\n        lv2:portProperty lv2:reportsLatency , lv2:integer ;\n        lv2:designation lv2:latency";
    closePort(out);
    out += " .\n\n";
    // This subject must match the lv2:project reference above exactly, or the link would lead
    // nowhere.
    out += std::string("<") + kPluginUri + "#project>\n";
    out += "    a doap:Project ;\n";
    out += "    doap:name " + quoted(plugin.effectName) + " ;\n";
    out += "    doap:maintainer [ a foaf:Person ; foaf:name " + quoted(plugin.vendorName) + " ] .\n";
    return out;
}

}  // namespace velmora::lv2
