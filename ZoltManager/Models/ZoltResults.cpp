#include "ZoltManager/Models/ZoltResults.h"

namespace zolt {

std::string ZoltResults::localizedDescription(CustomError e) {
    switch (e) {
        case CustomError::failedToCreateRequest: return "Unable to create the URLRequest object";
        case CustomError::noInternetConnection: return "No internet connection. Try again";
        case CustomError::other: return "Error";
        case CustomError::loginRequired: return "Login required. Sign in again";
    }
    return "Error";
}

kavlo::Error ZoltResults::makeError(CustomError e) {
    return kavlo::Error::make(kCustomErrorDomain, static_cast<std::int64_t>(e), localizedDescription(e));
}

std::optional<ZoltResults::CustomError> ZoltResults::customError(const kavlo::OptError& error) {
    if (!error || error->domain != kCustomErrorDomain) return std::nullopt;
    if (error->code < 0 || error->code > static_cast<std::int64_t>(CustomError::loginRequired)) return std::nullopt;
    return static_cast<CustomError>(error->code);
}

}  // namespace zolt
