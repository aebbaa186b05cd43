// What the filter server sends besides its verdicts: the application control list, the SNI allow
// list, direct-access answers, the public-address text and Set-Cookie lines it joined. The first
// input byte picks the reader; every reader must hold to what it promises for any text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/HTTPMessage.h"
#include "common/URL.h"
#include "platform/base/AsciiText.h"
#include "platform/log/Log.h"
#include "service/KavloService/Proxy/Caches/KavloDirectAccessCache.h"
#include "service/KavloService/Proxy/Connectivity/KavloConnection.h"
#include "service/KavloService/Proxy/FilterServer/FilterServerProtocol.h"
#include "service/KavloService/Proxy/SideLists/KavloAppControlList.h"
#include "service/KavloService/Proxy/SideLists/KavloSNIFetch.h"

using namespace kavlo;

namespace {

void appControlList(std::string_view text) {
    const auto list = KavloAppControlList::parseList(text);
    if (!list) return;
    for (int port : list->ports) {
        if (port < 1 || port > 65535 || port == 60080 || port == 60440 || port == 60443) __builtin_trap();
    }
}

void sniList(std::string_view text) {
    const auto names = KavloSNIFetch::namesFromBody(text);
    if (!names) return;
    KavloDirectAccessCache cache;
    cache.cacheAllowedSNIDomainList(*names, "profile");
    for (const auto& name : *names) {
        if (name.find_first_of("\r\n") != std::string::npos) __builtin_trap();
        (void)cache.isDirectAccessSNI(name, "profile");
    }
    (void)cache.isDirectAccessSNI("www.example.com", "profile");
}

void publicAddress(std::string_view text) {
    std::string address;
    if (KavloConnection::publicIPInText(text, &address) == KavloConnection::AddressField::kValid &&
        !parseDottedQuad(address)) {
        __builtin_trap();
    }
}

// The field value of a direct-access answer makes a rule; the request's own URL must then be
// looked up without a crash, and a rule never lets another base domain through.
void directAccess(std::string_view text) {
    const std::string value(text.substr(0, text.find_first_of("\r\n")));
    HTTPMessage request = HTTPMessage::initEmptyRequest();
    if (!request.appendData("GET http://www.example.com/a/b?c=d HTTP/1.1\r\nHost: www.example.com\r\n\r\n")) return;
    HTTPMessage answer = HTTPMessage::initEmptyResponse();
    const std::string header = "HTTP/1.1 302 Found\r\nKavlo-Access-Redirect: " + value + "\r\n\r\n";
    if (!answer.appendData(header) || !answer.isHeaderComplete()) return;
    KavloDirectAccessCache cache;
    cache.cacheRequest(request, answer);
    (void)cache.isCachedRequest(request);
    if (cache.isCachedURL("http://www.example.org/a/b?c=d", "www.example.org")) __builtin_trap();
}

// Joined cookies split again: the reply header stays parseable, and no marker is left behind.
void cookies(std::string_view text) {
    const std::string value(text.substr(0, text.find_first_of("\r\n")));
    const auto encoded = FilterServerProtocol::encodeCookiesInString(value);
    if (!encoded) __builtin_trap();
    const std::string header = "HTTP/1.1 200 OK\r\nSet-Cookie: " + *encoded + "\r\nX-A: 1\r\n\r\nbody";
    const Data decoded = FilterServerProtocol::decodeCookieKeysFromMessageData(Data(header.begin(), header.end()));
    const std::string_view out(reinterpret_cast<const char*>(decoded.data()), decoded.size());
    const auto end = out.find("\r\n\r\n");
    if (end == std::string_view::npos || out.substr(end) != "\r\n\r\nbody") __builtin_trap();
    if (out.substr(0, end).find(FilterServerProtocol::kSetCookiePrefix) != std::string_view::npos) __builtin_trap();
    HTTPMessage original = HTTPMessage::initEmptyResponse();
    HTTPMessage split = HTTPMessage::initEmptyResponse();
    if (original.appendData(header) && original.isHeaderComplete()) {
        if (!split.appendData(out) || !split.isHeaderComplete()) __builtin_trap();
    }
    // Text with no Set-Cookie line passes byte for byte.
    const std::string other(text);
    if (ascii::lowercased(other).find("set-cookie") == std::string::npos) {
        const Data same = FilterServerProtocol::decodeCookieKeysFromMessageData(Data(other.begin(), other.end()));
        if (std::string(same.begin(), same.end()) != other) __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    log::setMask(log::kError);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 5) {
        case 0: appControlList(text); break;
        case 1: sniList(text); break;
        case 2: publicAddress(text); break;
        case 3: directAccess(text); break;
        default: cookies(text); break;
    }
    return 0;
}
