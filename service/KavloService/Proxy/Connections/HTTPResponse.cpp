#include "service/KavloService/Proxy/Connections/HTTPResponse.h"

namespace kavlo {

HTTPResponse::HTTPResponse(const HTTPMessage& request, HTTPResponseDelegateRef delegate, ExecutorPtr responseQueue,
                           HTTPResponseContextPtr responseContext) {
    // The base keeps nothing: what to keep is each responder class's own decision.
    (void)request;
    (void)delegate;
    (void)responseQueue;
    (void)responseContext;
}

HTTPResponseDelegatePtr HTTPResponse::delegate() const {
    MutexLock lock(delegateMutex_);
    return delegate_.lock();
}

void HTTPResponse::setDelegate(HTTPResponseDelegateRef delegate) {
    MutexLock lock(delegateMutex_);
    delegate_ = std::move(delegate);
}

void HTTPResponse::sendHeaderData(const Data& data, std::int64_t statusCode) {
    if (auto d = delegate()) d->responseReceivedHeaderData(*this, data, statusCode);
}

void HTTPResponse::sendBodyData(const Data& data) {
    if (auto d = delegate()) d->responseReceivedBodyData(*this, data);
}

void HTTPResponse::sendBodyData(const Data& data, Task written) {
    if (auto d = delegate()) d->responseReceivedBodyDataWithCompletion(*this, data, std::move(written));
}

void HTTPResponse::sendBodyData(Data&& data, Task written) {
    if (auto d = delegate()) d->responseReceivedOwnedBodyData(*this, std::move(data), std::move(written));
}

void HTTPResponse::sendFinished() {
    if (auto d = delegate()) d->finishedReceivingDataForResponse(*this);
}

void HTTPResponse::sendConnectionShouldClose() {
    if (auto d = delegate()) d->connectionShouldCloseForResponse(*this);
}

AbsoluteTime HTTPResponse::delegateLastResponseTime() {
    auto d = delegate();
    return d ? d->lastResponseTime() : 0;
}

bool HTTPResponse::sendRelayTunnelWithSocket(const AsyncSocketPtr& upstream) {
    auto d = delegate();
    return d && d->relayTunnelWithSocket(*this, upstream);
}

HTTPResponsePtr HTTPResponseClass::create(const HTTPMessage& request, HTTPResponseDelegateRef delegate,
                                          ExecutorPtr responseQueue, HTTPResponseContextPtr responseContext) const {
    if (!factory_) return nullptr;
    HTTPResponsePtr response =
        factory_(request, std::move(delegate), std::move(responseQueue), std::move(responseContext));
    if (response) response->start();
    return response;
}

}  // namespace kavlo
