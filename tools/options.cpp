#include "options.h"
#include <cerrno>
#include <cstdlib>

namespace scaletool {

bool Options::Parse(int argc, char** argv, int first, const std::vector<OptionSpec>& specs, std::string* why) {
    for (int i = first; i < argc; ++i) {
        std::string a = argv[i];
        if (a.size() > 2 && a.compare(0, 2, "--") == 0) {
            std::string name = a.substr(2), value;
            bool inlineValue = false;
            std::size_t eq = name.find('=');
            if (eq != std::string::npos) {
                value = name.substr(eq + 1);
                name = name.substr(0, eq);
                inlineValue = true;
            }
            const OptionSpec* spec = nullptr;
            for (const OptionSpec& s : specs)
                if (name == s.name) spec = &s;
            if (!spec) {
                *why = "unknown option --" + name;
                return false;
            }
            if (m_values.count(name)) {
                *why = "option --" + name + " given twice";
                return false;
            }
            if (spec->takesValue && !inlineValue) {
                if (i + 1 >= argc) {
                    *why = "option --" + name + " needs a value";
                    return false;
                }
                value = argv[++i];
            } else if (!spec->takesValue && inlineValue) {
                *why = "option --" + name + " takes no value";
                return false;
            }
            m_values[name] = value;
        } else if (a == "-h") {
            m_values["help"] = "";
        } else {
            m_positional.push_back(a);
        }
    }
    return true;
}

std::string Options::Value(const char* name) const {
    auto it = m_values.find(name);
    return it == m_values.end() ? std::string() : it->second;
}

bool ParseDecimal(const std::string& text, long* out) {
    if (text.empty()) return false;
    std::size_t i = text[0] == '-' ? 1 : 0;
    if (i == text.size()) return false;
    for (std::size_t j = i; j < text.size(); ++j)
        if (text[j] < '0' || text[j] > '9') return false;
    errno = 0;
    long long v = std::strtoll(text.c_str(), nullptr, 10);
    if (errno == ERANGE || v < -2147483647LL - 1 || v > 2147483647LL) return false;
    *out = static_cast<long>(v);
    return true;
}

bool Options::Long(const char* name, long lo, long hi, long def, long* out, std::string* why) const {
    if (!Has(name)) {
        *out = def;
        return true;
    }
    std::string text = Value(name);
    long v;
    if (!ParseDecimal(text, &v)) {
        *why = "--" + std::string(name) + " '" + text + "' is not a whole number";
        return false;
    }
    if (v < lo || v > hi) {
        *why = "--" + std::string(name) + " " + text + " is out of range (" + std::to_string(lo) + " to " +
               std::to_string(hi) + ")";
        return false;
    }
    *out = v;
    return true;
}

bool ParseFixed(const std::string& text, int maxDecimals, int scaleDecimals, long long* out) {
    long long whole = 0;
    int decimals = -1;  // -1 before the point
    bool digits = false;
    for (char c : text) {
        if (c == '.' && decimals < 0) {
            decimals = 0;
            continue;
        }
        if (c < '0' || c > '9') return false;
        if (decimals >= 0 && ++decimals > maxDecimals) return false;
        if (whole > 99999999999LL) return false;
        whole = whole * 10 + (c - '0');
        digits = true;
    }
    if (!digits) return false;
    for (int d = decimals < 0 ? 0 : decimals; d < scaleDecimals; ++d) whole *= 10;
    *out = whole;
    return true;
}

}  // namespace scaletool
