// The server's view of the children brought into the profile store: the sign-in list, the
// dashboard addresses, the pictures, the filter tokens and the exempted networks.

#include <utility>

#include "platform/log/Log.h"
#include "service/KavloService/Accounts/KavloThumbnails.h"
#include "service/KavloService/Accounts/KavloUser.h"
#include "service/KavloService/Base/KavloErrors.h"
#include "service/KavloService/WebServices/AccountBackend.h"

namespace kavlo {

namespace {

bool nonEmpty(const KavloUser::Text& text) { return text && !text->empty(); }

// What the facade gives for a member that was null or missing is no value.
bool isRealText(const std::string& text) { return !text.empty() && text != "<null>" && text != "(null)"; }

}  // namespace

std::vector<KavloProfilePtr> KavloUser::profilesFromLoginInfo(const WSLoginInfo& info) {
    std::vector<KavloProfilePtr> list;
    for (const WSProfileInfo& child : info.profiles) {
        auto profile = std::make_shared<KavloProfile>();
        profile->setIdentifier(child.identifier);
        profile->setName(child.name);
        profile->setAge(child.age && child.age->isNumber() ? *child.age : Value());
        profile->setGender(child.gender);
        profile->setThumbnailURL(child.thumbnailURL);
        profile->setSorvelId(child.sorvelId);
        profile->setOld_identifier(child.oldIdentifier);
        profile->setFilteringLevel(child.filterLevelId);
        list.push_back(std::move(profile));
    }
    return list;
}

void KavloUser::setThumbnails(std::shared_ptr<KavloThumbnails> thumbnails) {
    MutexLock lock(refreshMutex_);
    thumbnails_ = std::move(thumbnails);
}

std::shared_ptr<KavloThumbnails> KavloUser::thumbnails() const {
    MutexLock lock(refreshMutex_);
    return thumbnails_;
}

void KavloUser::updateWithNewProfiles(const std::vector<KavloProfilePtr>& profiles) {
    std::vector<KavloProfilePtr> added;
    std::vector<std::string> goneFiles;
    {
        WriterLock lock(dataMutex_);
        if (!profiles_) profiles_.emplace();
        ProfileStore gone = *profiles_;
        for (const KavloProfilePtr& record : profiles) {
            if (!record) continue;
            const Text identifier = record->identifier();
            if (!identifier) continue;
            auto it = profiles_->find(*identifier);
            if (it == profiles_->end()) {
                (*profiles_)[*identifier] = record;
                added.push_back(record);
                continue;
            }
            const KavloProfilePtr& stored = it->second;
            stored->setAge(record->age());
            stored->setName(record->name());
            // The older edition's level (none in the newer).
            stored->setFilteringLevel(record->filteringLevel());
            // The sign-in list carries no filter tokens: a child keeps its own until the
            // filter-token refresh gives another, so it is never filtered without one.
            if (auto token = record->token()) stored->setToken(std::move(token));
            const Text storedURL = stored->thumbnailURL();
            const Text newURL = record->thumbnailURL();
            if ((nonEmpty(storedURL) && storedURL != newURL) || (nonEmpty(newURL) && !stored->hasThumbnail())) {
                stored->setThumbnailURL(newURL);
                stored->setShouldFetchThumbnail(true);
            }
            stored->setCachedExemptNetwork(std::nullopt);
            gone.erase(*identifier);
        }
        for (const auto& [identifier, profile] : gone) {
            if (auto path = profile->thumbnail()) goneFiles.push_back(*path);
            profiles_->erase(identifier);
        }
    }
    if (!goneFiles.empty()) {
        if (auto thumbnails = this->thumbnails()) {
            thumbnails->queue()->post([thumbnails, goneFiles] {
                for (const auto& path : goneFiles) thumbnails->remove(path);
            });
        }
    }
    if (auto* d = delegate()) d->didAddKavloProfiles(added);
}

void KavloUser::updateDashboardURLForProfiles(const std::vector<KavloProfilePtr>& profiles) {
    if (!webServices_) return;
    std::weak_ptr<KavloUser> weak = weak_from_this();
    for (const KavloProfilePtr& record : profiles) {
        if (!record) continue;
        const Text identifier = record->identifier();
        webServices_->getChildDashboardUrlForUser(
            WSManagedUser{identifier}, [weak, record, identifier](OptError error, std::optional<std::string> url) {
                if (error) {
                    log::info("KavloUser: Error in updating profile with Dashboard URL: ",
                              KavloErrors::describeForLog(*error));
                    return;
                }
                record->setDashboardURL(url);
                // The list's record is not the stored one for a child known before the merge.
                auto self = weak.lock();
                if (!self || !identifier) return;
                if (auto stored = self->kavloProfileForIdentifier(*identifier); stored && stored != record) {
                    stored->setDashboardURL(url);
                }
            });
    }
}

void KavloUser::fetchThumbnailForAccount() {
    auto thumbnails = this->thumbnails();
    if (!thumbnails) {
        log::info("KavloUser: no picture folder is set up; the account picture is not fetched");
        return;
    }
    const std::string fileName = KavloThumbnails::kAccountFileName;
    const Text url = userThumbnailURL();
    if (!url) {
        thumbnails->queue()->post([thumbnails, fileName] { thumbnails->remove(thumbnails->pathFor(fileName)); });
        return;
    }
    thumbnails->download({{fileName, *url}}, [thumbnails, fileName](KavloThumbnails::ByKey pictures) {
        // A failed download leaves the old picture in place.
        if (auto it = pictures.find(fileName); it != pictures.end()) thumbnails->store(fileName, it->second);
    });
}

void KavloUser::fetchThumbnailsForProfiles() {
    auto thumbnails = this->thumbnails();
    KavloThumbnails::ByKey urls;
    {
        WriterLock lock(dataMutex_);
        if (!profiles_) return;
        for (const auto& [identifier, profile] : *profiles_) {
            const Text url = profile->thumbnailURL();
            if (nonEmpty(url) && (profile->shouldFetchThumbnail() || !profile->hasThumbnail())) {
                if (!variant_->picturesAsFiles() || KavloThumbnails::fileNameForIdentifier(identifier)) {
                    urls[identifier] = *url;
                } else {
                    log::warn("KavloUser: a child's picture is skipped: its identifier is not a safe file name");
                }
            }
            profile->setShouldFetchThumbnail(false);
        }
    }
    if (urls.empty()) return;
    if (!thumbnails) {
        log::info("KavloUser: no picture folder is set up; the children's pictures are not fetched");
        return;
    }
    std::weak_ptr<KavloUser> weak = weak_from_this();
    thumbnails->download(std::move(urls), [weak, thumbnails](KavloThumbnails::ByKey pictures) {
        auto self = weak.lock();
        if (!self) return;
        for (const auto& [identifier, bytes] : pictures) {
            auto profile = self->kavloProfileForIdentifier(identifier);
            if (profile && !self->variant_->picturesAsFiles()) {
                profile->setThumbnailData(Data(bytes.begin(), bytes.end()));
                continue;
            }
            auto fileName = KavloThumbnails::fileNameForIdentifier(identifier);
            if (!profile || !fileName) continue;
            if (auto path = thumbnails->store(*fileName, bytes)) profile->setThumbnail(std::move(path));
        }
        self->persistData();
    });
}

void KavloUser::updateProfilesWithFilterTokens() {
    if (!webServices_) return;
    std::weak_ptr<KavloUser> weak = weak_from_this();
    webServices_->getFilterTokensWithCompletionHandler(
        [weak](std::optional<std::vector<WSFilterToken>> tokens, OptError error) {
            auto self = weak.lock();
            if (!self) return;
            if (error || !tokens) {
                log::info("KavloUser: Error in updating profiles with Filter Tokens");
                return;
            }
            {
                WriterLock lock(self->dataMutex_);
                if (self->profiles_) {
                    for (const WSFilterToken& token : *tokens) {
                        // A null token would be stored as its text and sent to the filter server.
                        if (!isRealText(token.filterToken)) continue;
                        auto it = self->profiles_->find(token.managedUserId);
                        if (it != self->profiles_->end()) it->second->setToken(token.filterToken);
                    }
                }
            }
            if (self->currentLoginStatus() == kLoginSignedIn) self->persistData();
        });
}

void KavloUser::updateProfilesWithExemptedNetworks() {
    if (!webServices_) return;
    std::weak_ptr<KavloUser> weak = weak_from_this();
    webServices_->getExemptedNetworksWithCompletionHandler(
        [weak](std::optional<WSExemptedNetworks> networks, OptError error) {
            auto self = weak.lock();
            if (!self) return;
            if (error || !networks) {
                log::info("KavloUser: Error in updating profiles with Exempted Networks");
                return;
            }
            {
                WriterLock lock(self->dataMutex_);
                if (self->profiles_) {
                    for (const auto& [child, list] : *networks) {
                        auto it = self->profiles_->find(child);
                        if (it == self->profiles_->end()) continue;
                        std::vector<ExemptedNetworkAddress> addresses;
                        for (const WSExemptedNetwork& network : list) {
                            ExemptedNetworkAddress address;
                            address.setNetworkAddress(network.address);
                            address.setNetworkMask(network.mask);
                            addresses.push_back(address);
                        }
                        it->second->setExemptedNetworks(std::move(addresses));
                    }
                }
            }
            if (self->currentLoginStatus() == kLoginSignedIn) self->persistData();
            if (auto* d = self->delegate()) d->didReceiveExemptedNetworksList();
        });
}

}  // namespace kavlo
