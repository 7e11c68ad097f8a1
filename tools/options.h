// Command-line parsing for the subcommands: positional words and --options,
// each option declared with whether it takes a value.
#pragma once
#include <map>
#include <string>
#include <vector>

namespace scaletool {

struct OptionSpec {
    const char* name;  // without the leading "--"
    bool takesValue;
};

class Options {
public:
    // Parses argv[first..argc); false with a reason for an unknown option,
    // a missing value or a repeated option.
    bool Parse(int argc, char** argv, int first, const std::vector<OptionSpec>& specs, std::string* why);

    const std::vector<std::string>& Positional() const { return m_positional; }
    bool Has(const char* name) const { return m_values.count(name) != 0; }
    std::string Value(const char* name) const;

    // Reads a decimal integer option in [lo, hi]; def when absent. false with
    // a reason naming the option when malformed or out of range.
    bool Long(const char* name, long lo, long hi, long def, long* out, std::string* why) const;

private:
    std::vector<std::string> m_positional;
    std::map<std::string, std::string> m_values;
};

// Parses a whole decimal number (optional minus sign, no other characters).
bool ParseDecimal(const std::string& text, long* out);

// A decimal text with at most maxDecimals decimals ("2.50", "0.1", "3") as a
// whole number of 10^-scaleDecimals units (scaleDecimals >= maxDecimals);
// false for anything else (a sign, a second point, too many decimals).
bool ParseFixed(const std::string& text, int maxDecimals, int scaleDecimals, long long* out);

}  // namespace scaletool
