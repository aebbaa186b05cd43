#include "service/KavloService/Proxy/Filtering/ErrorPages.h"

#include <fstream>
#include <iterator>
#include <system_error>

#include "common/HTTPMessage.h"
#include "common/TextLines.h"
#include "platform/deployment/Deployment.h"
#include "platform/log/Log.h"
#include "service/KavloService/Proxy/Connections/HTTPResponse.h"

namespace kavlo {

namespace {

constexpr const char* kBuiltInTemplate =
    "<!DOCTYPE html>\n"
    "<html><head><meta charset=\"utf-8\"><title>--ERRORTITLE--</title></head>\n"
    "<body><h1>--ERRORTITLE--</h1><p>--ERRORMESSAGE--</p><p>--ERRORCODE--</p></body></html>\n";

std::vector<ErrorPageEntry> makeEntries(const std::string& supportEmail) {
    const std::string internal = "Encountered an internal error. If the problem persists, contact " + supportEmail;
    return {
        {0, 401, "Unauthorized", "Child Profile does not exist",
         "The child profile associated with this user was removed or missing. Please open the Kavlo application "
         "to set the correct profile"},
        {1, 500, "Internal Server Error", "Internal Error", internal},
        {2, 500, "Internal Server Error", "Internal Error", internal},
        {3, 502, "Bad Gateway", "Response Error", "Website response had an invalid header structure"},
        {4, 502, "Bad Gateway", "Response Error", "Website response had an invalid content length"},
        {5, 401, "Unauthorized", "Authentication Failure",
         "Unable to authenticate Kavlo credentials. Please open the Kavlo application and login with the correct "
         "email and password"},
        // 402 with "Unauthorized" is what the browsers of this product have always been shown.
        {7, 402, "Unauthorized", "Kavlo Disabled",
         "Kavlo has been disabled on this device. Please open the Kavlo application to troubleshoot."},
    };
}

std::optional<std::string> readTemplate(const std::filesystem::path& path) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) {
        log::warn("ErrorPages: no error-page template at ", path.string(), "; using the built-in page");
        return std::nullopt;
    }
    const auto size = std::filesystem::file_size(path, ec);
    if (ec || size > ErrorPages::kMaxTemplateSize) {
        log::warn("ErrorPages: the error-page template ", path.string(),
                  " is too large or unreadable; using the built-in page");
        return std::nullopt;
    }
    std::ifstream in(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) {
        log::warn("ErrorPages: cannot read the error-page template ", path.string(), "; using the built-in page");
        return std::nullopt;
    }
    if (text.size() > ErrorPages::kMaxTemplateSize || !isStrictUTF8(text)) {
        log::warn("ErrorPages: the error-page template ", path.string(), " is not UTF-8 text; using the built-in page");
        return std::nullopt;
    }
    return text;
}

std::string escapeHTML(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

// One pass over the template: text put in for a placeholder is never searched again, so a title
// or address that happens to hold a placeholder stays as it is.
std::string fill(const std::string& page, const std::string& title, const std::string& message,
                 const std::string& codeText) {
    const std::pair<std::string_view, const std::string*> replacements[] = {
        {ErrorPages::kTitlePlaceholder, &title},
        {ErrorPages::kMessagePlaceholder, &message},
        {ErrorPages::kCodePlaceholder, &codeText},
    };
    std::string out;
    out.reserve(page.size() + 512);
    std::size_t i = 0;
    while (i < page.size()) {
        bool replaced = false;
        if (page[i] == '-') {
            for (const auto& [placeholder, text] : replacements) {
                if (page.compare(i, placeholder.size(), placeholder) == 0) {
                    out += *text;
                    i += placeholder.size();
                    replaced = true;
                    break;
                }
            }
        }
        if (!replaced) out += page[i++];
    }
    return out;
}

}  // namespace

ErrorPages::ErrorPages(const Deployment& deployment)
    : ErrorPages(std::filesystem::path(deployment.resourceDir()) / kTemplateResource, deployment.supportEmail()) {}

ErrorPages::ErrorPages(const std::filesystem::path& templatePath, const std::string& supportEmail)
    : entries_(makeEntries(supportEmail)) {
    if (auto text = readTemplate(templatePath)) {
        template_ = std::move(*text);
    } else {
        template_ = kBuiltInTemplate;
        builtIn_ = true;
    }
}

const ErrorPageEntry* ErrorPages::entryFor(std::int32_t code) const {
    for (const auto& entry : entries_) {
        if (entry.code == code) return &entry;
    }
    return nullptr;
}

std::optional<Data> ErrorPages::responseBodyForErrorCode(std::int32_t code) const {
    const ErrorPageEntry* entry = entryFor(code);
    if (!entry) return std::nullopt;
    const std::string codeText = "Code: " + std::to_string(static_cast<std::int64_t>(code) + 500);
    const std::string page = fill(template_, escapeHTML(entry->title), escapeHTML(entry->message), codeText);
    return Data(page.begin(), page.end());
}

Data ErrorPages::responseHeaderForErrorCode(std::int32_t code, const std::optional<Data>& body) const {
    const ErrorPageEntry* entry = entryFor(code);
    const int status = entry ? static_cast<int>(entry->status) : 500;
    const std::string reason = entry ? entry->reason : "Internal Server Error";
    HTTPMessage header = HTTPMessage::initResponseWithStatusCode(status, reason, kHTTPVersion1_1);
    const std::size_t length = body ? body->size() : 0;
    header.setHeaderField("Content-Length", std::to_string(length));
    if (length > 0) header.setHeaderField("Content-Type", "text/html");
    return header.messageData();
}

void ErrorPages::sendErrorWithCode(std::int32_t code, HTTPResponse& response) const {
    const auto body = responseBodyForErrorCode(code);
    const Data header = responseHeaderForErrorCode(code, body);
    log::debug("ErrorPages: sending error page ", code);
    response.sendHeaderData(header, 500);
    if (body && !body->empty()) response.sendBodyData(*body);
}

}  // namespace kavlo
