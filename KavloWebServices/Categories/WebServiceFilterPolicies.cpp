#include "KavloWebServices/KavloWebServices.h"

#include "KavloWebServices/Private/OperationInput.h"

namespace kws {

using namespace operation_input;

std::shared_ptr<WSOperation> KavloWebServices::listFilterSummaryForManagedUsers(const WSObject& managedUsers) {
    WSObjectDictionary input = sessionBlocks();
    if (!isEmptyOrAllUsersList(managedUsers)) input["ManagedUsers"] = wrapList(managedUsers, "ManagedUser");
    return scheduledOperationForApi("summary", std::move(input));
}

std::shared_ptr<WSOperation> KavloWebServices::listFilterCategoriesForManagedUser(const WSObject& managedUser) {
    WSObjectDictionary input = sessionBlocks();
    put(input, "ManagedUser", managedUser);
    return scheduledOperationForApi("filter/categories/list", std::move(input));
}

std::shared_ptr<WSOperation>
KavloWebServices::updateFilterCategoriesForManagedUser(const WSObject& managedUser, const WSObject& categories) {
    WSObjectDictionary input = sessionBlocks();
    put(input, "ManagedUser", managedUser);
    input["Categories"] = wrapList(categories, "Category");
    return scheduledOperationForApi("filter/categories/update", std::move(input));
}

std::shared_ptr<WSOperation> KavloWebServices::listFilterWebsitesForManagedUser(const WSObject& managedUser) {
    WSObjectDictionary input = sessionBlocks();
    put(input, "ManagedUser", managedUser);
    return scheduledOperationForApi("filter/websites/list", std::move(input));
}

std::shared_ptr<WSOperation> KavloWebServices::WhiteListOnlyFilterWebsitesforManagedUser(
    const WSObject& managedUser,
    const WSObject& websiteWhitelistOnly) {
    WSObjectDictionary input = sessionBlocks();
    put(input, "ManagedUser", managedUser);
    put(input, "WebsiteWhitelistOnly", websiteWhitelistOnly);
    return scheduledOperationForApi("filter/websites/whitelist_only/update", std::move(input));
}

std::shared_ptr<WSOperation>
KavloWebServices::isWhiteListOnlyFilterWebsitesForManagedUser(const WSObject& managedUser) {
    WSObjectDictionary input = sessionBlocks();
    put(input, "ManagedUser", managedUser);
    return scheduledOperationForApi("whitelist_only", std::move(input));
}

std::shared_ptr<WSOperation>
KavloWebServices::addFilterWebsitesForManagedUser(const WSObject& managedUser, const WSObject& websites) {
    WSObjectDictionary input = sessionBlocks();
    put(input, "ManagedUser", managedUser);
    input["Websites"] = wrapList(websites, "Website");
    return scheduledOperationForApi("filter/websites/add", std::move(input));
}

std::shared_ptr<WSOperation>
KavloWebServices::deleteFilterWebsitesForManagedUser(const WSObject& managedUser, const WSObject& websites) {
    WSObjectDictionary input = sessionBlocks();
    put(input, "ManagedUser", managedUser);
    input["Websites"] = wrapList(websites, "Website");
    return scheduledOperationForApi("filter/websites/delete", std::move(input));
}

std::shared_ptr<WSOperation> KavloWebServices::listFilterPhrasesForManagedUser(const WSObject& managedUser) {
    WSObjectDictionary input = sessionBlocks();
    put(input, "ManagedUser", managedUser);
    return scheduledOperationForApi("filter/phrases/list", std::move(input));
}

std::shared_ptr<WSOperation>
KavloWebServices::addFilterPhrasesForManagedUser(const WSObject& managedUser, const WSObject& phrases) {
    WSObjectDictionary input = sessionBlocks();
    put(input, "ManagedUser", managedUser);
    input["Phrases"] = wrapList(phrases, "Phrase");
    return scheduledOperationForApi("filter/phrases/add", std::move(input));
}

std::shared_ptr<WSOperation>
KavloWebServices::deleteFilterPhrasesForManagedUser(const WSObject& managedUser, const WSObject& phrases) {
    WSObjectDictionary input = sessionBlocks();
    put(input, "ManagedUser", managedUser);
    input["Phrases"] = wrapList(phrases, "Phrase");
    return scheduledOperationForApi("filter/phrases/delete", std::move(input));
}

std::shared_ptr<WSOperation> KavloWebServices::listFilterNetworksForManagedUser(const WSObject& managedUser) {
    WSObjectDictionary input = sessionBlocks();
    put(input, "ManagedUser", managedUser);
    return scheduledOperationForApi("filter/networks/list", std::move(input));
}

std::shared_ptr<WSOperation>
KavloWebServices::addFilterNetworksForManagedUser(const WSObject& managedUser, const WSObject& networks) {
    WSObjectDictionary input = sessionBlocks();
    put(input, "ManagedUser", managedUser);
    input["Networks"] = wrapList(networks, "Network");
    return scheduledOperationForApi("filter/networks/add", std::move(input));
}

std::shared_ptr<WSOperation>
KavloWebServices::deleteFilterNetworksForManagedUser(const WSObject& managedUser, const WSObject& networks) {
    WSObjectDictionary input = sessionBlocks();
    put(input, "ManagedUser", managedUser);
    input["Networks"] = wrapList(networks, "Network");
    return scheduledOperationForApi("filter/networks/delete", std::move(input));
}

std::shared_ptr<WSOperation> KavloWebServices::listFilterSocialMediaForManagedUser(const WSObject& managedUser) {
    WSObjectDictionary input = sessionBlocks();
    if (!isAllUsers(managedUser)) put(input, "ManagedUser", managedUser);
    return scheduledOperationForApi("filter/social_media/list", std::move(input));
}

std::shared_ptr<WSOperation>
KavloWebServices::updateFilterSocialMediaForManagedUser(const WSObject& managedUser, const WSObject& socialMedia) {
    WSObjectDictionary input = sessionBlocks();
    put(input, "ManagedUser", managedUser);
    input["SocialMedia"] = wrapList(socialMedia, "SocialMedium");
    return scheduledOperationForApi("filter/social_media/update", std::move(input));
}

std::shared_ptr<WSOperation> KavloWebServices::listFilterVideosForManagedUser(const WSObject& managedUser) {
    WSObjectDictionary input = sessionBlocks();
    if (!isAllUsers(managedUser)) put(input, "ManagedUser", managedUser);
    return scheduledOperationForApi("filter/videos/list", std::move(input));
}

std::shared_ptr<WSOperation>
KavloWebServices::updateFilterVideosForManagedUser(const WSObject& managedUser, const WSObject& videos) {
    WSObjectDictionary input = sessionBlocks();
    put(input, "ManagedUser", managedUser);
    input["Videos"] = wrapList(videos, "Video");
    return scheduledOperationForApi("filter/videos/update", std::move(input));
}

}  // namespace kws
