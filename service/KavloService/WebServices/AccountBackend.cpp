#include "service/KavloService/WebServices/AccountBackend.h"

#include <utility>

#include "service/KavloService/Base/KavloErrors.h"

namespace kavlo {

Error AccountBackend::notOffered() { return *KavloErrors::standardError(kavloerror::kCommandNotAvailable); }

void AccountBackend::migrateDeviceForUser(ErrorCompletion completion) {
    if (completion) completion(notOffered());
}

void AccountBackend::addManagedUserInfo(Dictionary, std::string, DictionaryCompletion completion) {
    if (completion) completion(std::nullopt, notOffered());
}

void AccountBackend::resetUserPasswordForEmailID(std::optional<std::string>, DictionaryCompletion completion) {
    if (completion) completion(std::nullopt, notOffered());
}

void AccountBackend::listScreentimeAllowancesWithCompletionHandler(AllowancesCompletion completion) {
    if (completion) completion(std::nullopt, std::nullopt, notOffered());
}

void AccountBackend::requestGraceTimeWithDict(Dictionary, DictionaryCompletion completion) {
    if (completion) completion(std::nullopt, notOffered());
}

void AccountBackend::updateScreenTimeUsages(Array, const WSManagedUser&, std::string, ValueCompletion completion) {
    if (completion) completion(std::nullopt, notOffered());
}

void AccountBackend::getParentDashboardSummaryForDate(double, ValueCompletion completion) {
    if (completion) completion(std::nullopt, notOffered());
}

void AccountBackend::getChildDashboardUrlForUser(const WSManagedUser&, ErrorTextCompletion completion) {
    if (completion) completion(notOffered(), std::nullopt);
}

void AccountBackend::getGlobalFilterLevelsWithCompletionHandler(TextMapCompletion completion) {
    if (completion) completion(std::nullopt, notOffered());
}

void AccountBackend::getFilterSummaryForManagedUsers(std::optional<std::vector<WSManagedUser>>,
                                                     ArrayCompletion completion) {
    if (completion) completion(std::nullopt, notOffered());
}

}  // namespace kavlo
