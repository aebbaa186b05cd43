#pragma once

// One XML API's definition, made afresh for each request from the client's table: its name, URL
// path, notification, the request and answer layouts, the renaming of elements and which request
// elements may be missing.

#include <optional>
#include <string>
#include <string_view>

#include "platform/base/Value.h"

namespace kws {

class WebServiceIODef {
public:
    WebServiceIODef() = default;  // every field absent
    // Fields from the list's keys; a missing key (or a value of another kind) leaves its field
    // absent, and an absent dictionary gives a definition with every field absent.
    explicit WebServiceIODef(const kavlo::Dictionary* apiDefinition);

    const std::optional<std::string>& apiName() const { return apiName_; }
    const std::optional<std::string>& inputMap() const { return inputMap_; }
    const std::optional<std::string>& outputMap() const { return outputMap_; }
    const std::optional<std::string>& optionalVals() const { return optionalVals_; }
    const std::optional<std::string>& requiredVals() const { return requiredVals_; }
    const std::optional<kavlo::Dictionary>& inputDef() const { return inputDef_; }
    const std::optional<kavlo::Dictionary>& outputDef() const { return outputDef_; }
    const std::optional<std::string>& notification() const { return notification_; }
    const std::optional<std::string>& url() const { return url_; }

    // The element name an input key is written under; the key itself when no entry renames it.
    // The lookup text is "key" under the root "Request", else "parent~key"; it must equal an
    // entry's lookup text as a whole (ignoring case).
    std::string inputMappingForKey(std::string_view key, std::string_view parentKey) const;
    // The same for answers, whose top level is the parent "response".
    std::string outputMappingForKey(std::string_view key, std::string_view parentKey) const;
    // True when the node path ("Parent~key") may be missing from the request. Paths in the
    // validation texts are matched as whole entries (ignoring case).
    bool validateKey(std::string_view path) const;

    // The APIs sent without a valid session ("login", "signup", "reset" and the background task
    // status update), and the five background APIs, which carry their caller's session record.
    static bool isSessionlessApi(std::string_view api);
    static bool isBackgroundApi(std::string_view api);

    // Mapping look-up over a mapping text; exposed for tests.
    static std::string mapping(const std::optional<std::string>& map, std::string_view key, std::string_view parentKey,
                               std::string_view rootName);
    // Whether a validation text lists the path as a whole entry.
    static bool listsPath(std::string_view text, std::string_view path);

private:
    std::optional<std::string> apiName_;
    std::optional<std::string> inputMap_;
    std::optional<std::string> outputMap_;
    std::optional<std::string> optionalVals_;
    std::optional<std::string> requiredVals_;
    std::optional<kavlo::Dictionary> inputDef_;
    std::optional<kavlo::Dictionary> outputDef_;
    std::optional<std::string> notification_;
    std::optional<std::string> url_;
};

}  // namespace kws
