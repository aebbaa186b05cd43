#pragma once

// Steps shared by the service's own outgoing HTTP exchanges over an AsyncSocket (the filter
// server's side lists, the update feed and its packages).

#include <cstddef>
#include <string>

#include "common/HTTPBodyFraming.h"
#include "platform/base/Error.h"
#include "platform/dispatch/Clock.h"
#include "platform/net/AsyncSocket.h"

namespace kavlo {

// Cancels the exchange's overall timer and lets go of its socket: the delegate is cleared
// first, so the disconnect reports nothing back. Either may be null already.
void closeFetchSocket(AsyncSocketPtr& socket, TimerHandlePtr& timer);

// The socket reports the peer's orderly close (TCP FIN, or the end of the TLS stream) as a lost
// connection "closed by the peer"; a reset or a failed read names its own reason.
bool isOrderlyClose(const OptError& error);

// Feeds all of one read to the framing, appending the body bytes to `payload`; stops early
// when the framing completes or fails.
void consumeRead(HTTPBodyFraming& framing, const Data& data, std::string* payload);

// Queues on `socket`, under `tag` and with no time-out of its own (the exchange's overall timer
// bounds it), the read that `next` asks for. False when there is nothing left to read.
bool readBodyPiece(AsyncSocket& socket, const HTTPBodyFraming::Read& next, long tag);

}  // namespace kavlo
