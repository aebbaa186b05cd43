#pragma once

// What every REST completion receives: the answer body as it arrived, the HTTP response, and an
// error (the URL session's, or one of the library's own).

#include <functional>
#include <optional>
#include <string>

#include "ZoltManager/Models/ZoltResponse.h"
#include "platform/base/Error.h"

namespace zolt {

class ZoltResults {
public:
    // The library's own errors, in the domain kCustomErrorDomain with the case's number as code.
    enum class CustomError {
        failedToCreateRequest = 0,  // "Unable to create the URLRequest object"
        noInternetConnection = 1,   // "No internet connection. Try again"
        other = 2,                  // "Error"
        // A request that needed a session which cannot be had again: no remembered credentials,
        // a logout or a new set-up forgot them, or the re-login was refused.
        loginRequired = 3,  // "Login required. Sign in again"
    };
    static constexpr const char* kCustomErrorDomain = "ZoltManager.ZoltResults.CustomError";

    static std::string localizedDescription(CustomError e);
    static kavlo::Error makeError(CustomError e);
    // The case of an error of the library's own, else none.
    static std::optional<CustomError> customError(const kavlo::OptError& error);

    ZoltResults(std::optional<std::string> data, std::optional<ZoltResponse> response, kavlo::OptError error)
        : data_(std::move(data)), response_(std::move(response)), error_(std::move(error)) {}
    explicit ZoltResults(kavlo::Error error) : error_(std::move(error)) {}
    explicit ZoltResults(CustomError e) : error_(makeError(e)) {}

    const std::optional<std::string>& data() const { return data_; }
    void setData(std::optional<std::string> d) { data_ = std::move(d); }
    const std::optional<ZoltResponse>& response() const { return response_; }
    void setResponse(std::optional<ZoltResponse> r) { response_ = std::move(r); }
    const kavlo::OptError& error() const { return error_; }
    void setError(kavlo::OptError e) { error_ = std::move(e); }

    std::optional<CustomError> customError() const { return customError(error_); }

private:
    std::optional<std::string> data_;
    std::optional<ZoltResponse> response_;
    kavlo::OptError error_;
};

// Every REST completion: called exactly once per call.
using ZoltCompletion = std::function<void(ZoltResults)>;

}  // namespace zolt
