#include "KavloWebServices/KavloWebServices.h"

#include "KavloWebServices/Private/OperationInput.h"

namespace kws {

using namespace operation_input;

std::shared_ptr<WSOperation> KavloWebServices::listFilterSummaryForManagedUsers(const WSObject& managedUsers) {
    return scheduleWithSession("summary", {{"ManagedUsers", listUnlessAllUsers(managedUsers, "ManagedUser")}});
}

std::shared_ptr<WSOperation> KavloWebServices::listFilterCategoriesForManagedUser(const WSObject& managedUser) {
    return scheduleWithSession("filter/categories/list", {{"ManagedUser", managedUser}});
}

std::shared_ptr<WSOperation> KavloWebServices::updateFilterCategoriesForManagedUser(const WSObject& managedUser,
                                                                                    const WSObject& categories) {
    return scheduleWithSession("filter/categories/update",
                               {{"ManagedUser", managedUser}, {"Categories", listOf(categories, "Category")}});
}

std::shared_ptr<WSOperation> KavloWebServices::listFilterWebsitesForManagedUser(const WSObject& managedUser) {
    return scheduleWithSession("filter/websites/list", {{"ManagedUser", managedUser}});
}

std::shared_ptr<WSOperation> KavloWebServices::WhiteListOnlyFilterWebsitesforManagedUser(
    const WSObject& managedUser, const WSObject& websiteWhitelistOnly) {
    return scheduleWithSession("filter/websites/whitelist_only/update",
                               {{"ManagedUser", managedUser}, {"WebsiteWhitelistOnly", websiteWhitelistOnly}});
}

std::shared_ptr<WSOperation> KavloWebServices::isWhiteListOnlyFilterWebsitesForManagedUser(
    const WSObject& managedUser) {
    return scheduleWithSession("whitelist_only", {{"ManagedUser", managedUser}});
}

std::shared_ptr<WSOperation> KavloWebServices::addFilterWebsitesForManagedUser(const WSObject& managedUser,
                                                                               const WSObject& websites) {
    return scheduleWithSession("filter/websites/add",
                               {{"ManagedUser", managedUser}, {"Websites", listOf(websites, "Website")}});
}

std::shared_ptr<WSOperation> KavloWebServices::deleteFilterWebsitesForManagedUser(const WSObject& managedUser,
                                                                                  const WSObject& websites) {
    return scheduleWithSession("filter/websites/delete",
                               {{"ManagedUser", managedUser}, {"Websites", listOf(websites, "Website")}});
}

std::shared_ptr<WSOperation> KavloWebServices::listFilterPhrasesForManagedUser(const WSObject& managedUser) {
    return scheduleWithSession("filter/phrases/list", {{"ManagedUser", managedUser}});
}

std::shared_ptr<WSOperation> KavloWebServices::addFilterPhrasesForManagedUser(const WSObject& managedUser,
                                                                              const WSObject& phrases) {
    return scheduleWithSession("filter/phrases/add",
                               {{"ManagedUser", managedUser}, {"Phrases", listOf(phrases, "Phrase")}});
}

std::shared_ptr<WSOperation> KavloWebServices::deleteFilterPhrasesForManagedUser(const WSObject& managedUser,
                                                                                 const WSObject& phrases) {
    return scheduleWithSession("filter/phrases/delete",
                               {{"ManagedUser", managedUser}, {"Phrases", listOf(phrases, "Phrase")}});
}

std::shared_ptr<WSOperation> KavloWebServices::listFilterNetworksForManagedUser(const WSObject& managedUser) {
    return scheduleWithSession("filter/networks/list", {{"ManagedUser", managedUser}});
}

std::shared_ptr<WSOperation> KavloWebServices::addFilterNetworksForManagedUser(const WSObject& managedUser,
                                                                               const WSObject& networks) {
    return scheduleWithSession("filter/networks/add",
                               {{"ManagedUser", managedUser}, {"Networks", listOf(networks, "Network")}});
}

std::shared_ptr<WSOperation> KavloWebServices::deleteFilterNetworksForManagedUser(const WSObject& managedUser,
                                                                                  const WSObject& networks) {
    return scheduleWithSession("filter/networks/delete",
                               {{"ManagedUser", managedUser}, {"Networks", listOf(networks, "Network")}});
}

std::shared_ptr<WSOperation> KavloWebServices::listFilterSocialMediaForManagedUser(const WSObject& managedUser) {
    return scheduleWithSession("filter/social_media/list", {{"ManagedUser", unlessAllUsers(managedUser)}});
}

std::shared_ptr<WSOperation> KavloWebServices::updateFilterSocialMediaForManagedUser(const WSObject& managedUser,
                                                                                     const WSObject& socialMedia) {
    return scheduleWithSession("filter/social_media/update",
                               {{"ManagedUser", managedUser}, {"SocialMedia", listOf(socialMedia, "SocialMedium")}});
}

std::shared_ptr<WSOperation> KavloWebServices::listFilterVideosForManagedUser(const WSObject& managedUser) {
    return scheduleWithSession("filter/videos/list", {{"ManagedUser", unlessAllUsers(managedUser)}});
}

std::shared_ptr<WSOperation> KavloWebServices::updateFilterVideosForManagedUser(const WSObject& managedUser,
                                                                                const WSObject& videos) {
    return scheduleWithSession("filter/videos/update",
                               {{"ManagedUser", managedUser}, {"Videos", listOf(videos, "Video")}});
}

}  // namespace kws
