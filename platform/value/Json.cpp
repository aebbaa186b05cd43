#include "platform/value/Json.h"

#include <nlohmann/json.hpp>

#include <exception>
#include <limits>
#include <utility>
#include <vector>

#include "platform/value/ValueText.h"

namespace kavlo {

namespace {

using nlohmann::json;

// Builds a Value straight from nlohmann's event parser. That parser keeps its own state on the
// heap, not the stack, so refusing a deep container here is all the depth protection needed.
class ValueBuilder {
public:
    explicit ValueBuilder(unsigned maxDepth) : maxDepth_(maxDepth) {}

    Value root;
    std::string failure;

    bool null() { return add(Value()); }
    bool boolean(bool b) { return add(Value(b)); }
    bool number_integer(json::number_integer_t i) { return add(Value(static_cast<std::int64_t>(i))); }
    bool number_unsigned(json::number_unsigned_t u) {
        if (u > static_cast<json::number_unsigned_t>(std::numeric_limits<std::int64_t>::max()))
            return add(Value(static_cast<double>(u)));
        return add(Value(static_cast<std::int64_t>(u)));
    }
    bool number_float(json::number_float_t d, const json::string_t&) { return add(Value(d)); }
    bool string(json::string_t& s) { return add(Value(std::move(s))); }
    bool binary(json::binary_t&) {
        failure = "binary values are not JSON";
        return false;
    }
    bool start_object(std::size_t) { return open(Value(Dictionary{})); }
    bool key(json::string_t& k) {
        key_ = std::move(k);
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(Value(Array{})); }
    bool end_array() { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
        // Keep the position and reason; drop the exception's tag and the text last read, which
        // may be part of a secret and need not be UTF-8.
        std::string_view m = e.what();
        if (auto tag = m.find("] "); m.substr(0, 1) == "[" && tag != std::string_view::npos) m.remove_prefix(tag + 2);
        if (auto last = m.find("; last read:"); last != std::string_view::npos) m = m.substr(0, last);
        failure = std::string(m);
        return false;
    }

private:
    // Places v in the open container (or as the root) and returns where it now lives.
    Value* place(Value v) {
        if (stack_.empty()) {
            root = std::move(v);
            return &root;
        }
        Value* top = stack_.back();
        if (Array* a = top->asArray()) {
            a->push_back(std::move(v));
            return &a->back();
        }
        Dictionary* d = top->asDictionary();
        return &d->insert_or_assign(std::move(key_), std::move(v)).first->second;
    }

    bool add(Value v) {
        place(std::move(v));
        return true;
    }

    // Only open containers are kept by address: a parent is not changed while its child is
    // open, so growing it later never leaves a stale pointer here.
    bool open(Value container) {
        if (stack_.size() >= maxDepth_) {
            failure = "it nests deeper than " + std::to_string(maxDepth_) + " levels";
            return false;
        }
        stack_.push_back(place(std::move(container)));
        return true;
    }

    bool close() {
        stack_.pop_back();
        return true;
    }

    unsigned maxDepth_;
    std::vector<Value*> stack_;
    std::string key_;
};

JsonResult refusal(const std::string& what) {
    JsonResult r;
    r.error =
        Error::make(kJsonErrorDomain, kJsonReadCorruptError, "The JSON text couldn\u2019t be read: " + what + ".");
    return r;
}

json toJson(const Value& v) {
    switch (v.kind()) {
        case Value::Kind::Null: return nullptr;
        case Value::Kind::Bool: return *v.asBool();
        case Value::Kind::Integer: return *v.asInteger();
        case Value::Kind::Real: return *v.asReal();
        case Value::Kind::String: return *v.asString();
        case Value::Kind::Data: return ValueText::base64(*v.asData());
        case Value::Kind::Date: return v.asDate()->absolute;
        case Value::Kind::Array: {
            json a = json::array();
            for (const Value& item : *v.asArray()) a.push_back(toJson(item));
            return a;
        }
        case Value::Kind::Dictionary: {
            json o = json::object();
            for (const auto& [key, item] : *v.asDictionary()) o[key] = toJson(item);
            return o;
        }
    }
    return nullptr;
}

}  // namespace

JsonResult Json::parse(std::string_view text, std::size_t maxBytes, unsigned maxDepth) {
    if (text.size() > maxBytes) return refusal("it is larger than " + std::to_string(maxBytes) + " bytes");
    // nlohmann's lexer takes a NUL byte for the end of input and would ignore what follows; no
    // JSON text holds a raw one (inside strings it must be escaped).
    if (text.find('\0') != std::string_view::npos) return refusal("it holds a NUL byte");
    ValueBuilder builder(maxDepth);
    bool ok = false;
    try {
        ok = json::sax_parse(text.begin(), text.end(), &builder);
    } catch (const std::exception& e) {
        return refusal(e.what());
    }
    if (!ok) return refusal(builder.failure.empty() ? "it is not JSON" : builder.failure);
    JsonResult r;
    r.value = std::move(builder.root);
    return r;
}

std::string Json::serialize(const Value& value, bool pretty) {
    return toJson(value).dump(pretty ? 2 : -1, ' ', false, json::error_handler_t::replace);
}

}  // namespace kavlo
