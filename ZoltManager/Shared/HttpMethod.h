#pragma once

// The method of a REST request. The raw values are lower case; the URL session puts the method
// on the wire in upper case.

#include <optional>
#include <string_view>

namespace zolt {

enum class HttpMethod { post, get, put, del };

inline std::string_view rawValue(HttpMethod m) {
    switch (m) {
        case HttpMethod::post: return "post";
        case HttpMethod::get: return "get";
        case HttpMethod::put: return "put";
        case HttpMethod::del: return "delete";
    }
    return "post";
}

// Exactly the four raw values, compared case-sensitively.
inline std::optional<HttpMethod> httpMethodFromRaw(std::string_view raw) {
    for (HttpMethod m : {HttpMethod::post, HttpMethod::get, HttpMethod::put, HttpMethod::del}) {
        if (rawValue(m) == raw) return m;
    }
    return std::nullopt;
}

}  // namespace zolt
