#include "service/KavloService/Base/FetchSocket.h"

#include <optional>
#include <string_view>

#include "platform/base/Error.h"

namespace kavlo {

void closeFetchSocket(AsyncSocketPtr& socket, TimerHandlePtr& timer) {
    if (timer) {
        timer->cancel();
        timer.reset();
    }
    if (socket) {
        socket->setDelegate(nullptr, nullptr);
        socket->disconnect();
        socket.reset();
    }
}

bool isOrderlyClose(const OptError& error) {
    return error && error->domain == kURLErrorDomain && error->code == urlerror::kNetworkConnectionLost &&
           error->localizedFailureReason() == std::optional<std::string>("closed by the peer");
}

void consumeRead(HTTPBodyFraming& framing, const Data& data, std::string* payload) {
    std::string_view rest(reinterpret_cast<const char*>(data.data()), data.size());
    while (!rest.empty() && !framing.isComplete() && !framing.hasFailed()) {
        const std::size_t taken = framing.consume(rest, payload);
        if (taken == 0) break;
        rest.remove_prefix(taken);
    }
}

bool readBodyPiece(AsyncSocket& socket, const HTTPBodyFraming::Read& next, long tag) {
    static const Data kLineEnd = {'\r', '\n'};
    switch (next.type) {
    case HTTPBodyFraming::Read::Type::kLine:
        socket.readDataToData(kLineEnd, -1, next.amount, tag);
        return true;
    case HTTPBodyFraming::Read::Type::kBytes:
        socket.readDataToLength(next.amount, -1, tag);
        return true;
    case HTTPBodyFraming::Read::Type::kAny:
        socket.readDataWithTimeout(-1, tag, next.amount);
        return true;
    case HTTPBodyFraming::Read::Type::kDone:
        break;
    }
    return false;
}

}  // namespace kavlo
