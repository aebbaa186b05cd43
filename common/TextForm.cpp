#include "common/TextForm.h"

#include <locale.h>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "platform/base/AsciiText.h"

namespace kavlo {

namespace {

std::string shortestReal(double d) {
    if (std::isnan(d)) return "nan";
    if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
    if (d == std::trunc(d) && std::fabs(d) < 1e15) {
        return std::to_string(static_cast<long long>(d));
    }
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, d);
    return std::string(buf, res.ptr);
}

bool needsQuotes(const std::string& s) {
    if (s.empty()) return true;
    for (unsigned char c : s) {
        if (!(ascii::isAlnum(static_cast<char>(c)) || c == '_' || c == '.' || c == '$' || c == '/' || c == ':'))
            return true;
    }
    return false;
}

void describeInto(const Value& v, std::string& out, int indent, bool nested) {
    std::string pad(static_cast<size_t>(indent) * 4, ' ');
    switch (v.kind()) {
        case Value::Kind::Null: out += "<null>"; break;
        case Value::Kind::Bool: out += *v.asBool() ? "1" : "0"; break;
        case Value::Kind::Integer: out += std::to_string(*v.asInteger()); break;
        case Value::Kind::Real: out += shortestReal(*v.asReal()); break;
        case Value::Kind::String: {
            const std::string& s = *v.asString();
            if (nested && needsQuotes(s)) {
                out += '"';
                for (char c : s) {
                    if (c == '"' || c == '\\') out += '\\';
                    out += c;
                }
                out += '"';
            } else {
                out += s;
            }
            break;
        }
        case Value::Kind::Data: {
            static const char* hex = "0123456789abcdef";
            const Data& d = *v.asData();
            out += '<';
            for (size_t i = 0; i < d.size(); ++i) {
                if (i && i % 4 == 0) out += ' ';
                out += hex[d[i] >> 4];
                out += hex[d[i] & 15];
            }
            out += '>';
            break;
        }
        case Value::Kind::Date: {
            std::time_t t = static_cast<std::time_t>(std::floor(v.asDate()->absolute + 978307200.0));
            std::tm tm{};
            gmtime_r(&t, &tm);
            char buf[64];
            std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S +0000", &tm);
            out += buf;
            break;
        }
        case Value::Kind::Array: {
            const Array& a = *v.asArray();
            out += "(\n";
            for (size_t i = 0; i < a.size(); ++i) {
                out += pad + "    ";
                describeInto(a[i], out, indent + 1, true);
                out += i + 1 < a.size() ? ",\n" : "\n";
            }
            out += pad + ")";
            break;
        }
        case Value::Kind::Dictionary: {
            out += "{\n";
            for (const auto& [k, item] : *v.asDictionary()) {
                out += pad + "    ";
                describeInto(Value(k), out, indent + 1, true);
                out += " = ";
                describeInto(item, out, indent + 1, true);
                out += ";\n";
            }
            out += pad + "}";
            break;
        }
    }
}

}  // namespace

std::string formatF(double value) {
    // snprintf follows LC_NUMERIC; a private C locale keeps "." whatever the process uses.
    static locale_t cLocale = newlocale(LC_NUMERIC_MASK, "C", nullptr);
    locale_t old = uselocale(cLocale);
    char buf[512];
    std::snprintf(buf, sizeof buf, "%f", value);
    uselocale(old);
    return buf;
}

std::string describe(const Value& value) {
    std::string out;
    describeInto(value, out, 0, false);
    return out;
}

std::string describe(const Value* value) { return value ? describe(*value) : "(null)"; }

}  // namespace kavlo
