#pragma once

// The HTML pages the filter responder answers with when it cannot or must not relay a page: no
// child profile, rejected credentials, an inactive device, a request or upstream reply it cannot
// handle. Each page fills the shipped template "Html/ErrorTemplate.html" from a fixed table.
//
// The template is read once, when the pages are made (by the composition root), so building a
// page never waits on the disk from a connection's queue. A missing, unreadable or oversized
// template falls back to a built-in page with the same placeholders: a reply with a header and
// no body would leave the browser waiting.
//
// Immutable once made: any connection's queue may use it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/Value.h"

namespace kavlo {

class Deployment;
class HTTPResponse;

struct ErrorPageEntry {
    std::int32_t code = 0;
    std::int64_t status = 0;
    std::string reason;
    std::string title;
    std::string message;
};

class ErrorPages {
public:
    // The template's place below the resource folder, and its placeholders.
    static constexpr const char* kTemplateResource = "Html/ErrorTemplate.html";
    static constexpr const char* kTitlePlaceholder = "--ERRORTITLE--";
    static constexpr const char* kMessagePlaceholder = "--ERRORMESSAGE--";
    static constexpr const char* kCodePlaceholder = "--ERRORCODE--";
    // A larger file is not taken for a template.
    static constexpr std::uintmax_t kMaxTemplateSize = 1 << 20;

    // Page codes the filter responder asks for.
    enum Code : std::int32_t {
        kNoChildProfile = 0,
        kFilterRequestFailed = 1,
        kRequestBodyTooLarge = 2,
        kInvalidResponseHeader = 3,
        kInvalidContentLength = 4,
        kAuthenticationFailure = 5,
        kDeviceDisabled = 7,
    };

    // The template from KAVLO_RESOURCE_DIR, the support address from KAVLO_SUPPORT_EMAIL.
    explicit ErrorPages(const Deployment& deployment);
    ErrorPages(const std::filesystem::path& templatePath, const std::string& supportEmail);

    // The seven pages in table order (there is no code 6).
    const std::vector<ErrorPageEntry>& responseErrorMessages() const { return entries_; }
    // The filled page as UTF-8 bytes; none for a code outside the table.
    std::optional<Data> responseBodyForErrorCode(std::int32_t code) const;
    // The serialised HTTP/1.1 reply header: the entry's status and reason (500 "Internal Server
    // Error" for a code outside the table), Content-Length always (0 without a body, so the
    // browser never waits for one), Content-Type "text/html" with a body.
    Data responseHeaderForErrorCode(std::int32_t code, const std::optional<Data>& body) const;
    // Hands the page to the responder's delegate: the header (with status 500: the connection
    // tells only 101 apart), then the body. The connection then reads the next request.
    void sendErrorWithCode(std::int32_t code, HTTPResponse& response) const;

    // True when the shipped template could not be used.
    bool usesBuiltInTemplate() const { return builtIn_; }

private:
    const ErrorPageEntry* entryFor(std::int32_t code) const;

    std::vector<ErrorPageEntry> entries_;
    std::string template_;
    bool builtIn_ = false;
};

}  // namespace kavlo
