// How the updater judges a package reply and reports its progress, from the reply's own framing.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/HTTPBodyFraming.h"
#include "common/HTTPMessage.h"
#include "service/KavloService/Host/KavloUpdate.h"

namespace kavlo {
namespace {

HTTPMessage reply(const std::string& header) {
    HTTPMessage message = HTTPMessage::initEmptyResponse();
    EXPECT_TRUE(message.appendData(header)) << message.failureReason();
    EXPECT_TRUE(message.isHeaderComplete());
    return message;
}

TEST(KavloUpdateDownloadTest, OnlyATwoHundredWithABodyIsTaken) {
    struct Case {
        const char* header;
        bool taken;
    };
    for (const Case& c : std::vector<Case>{
             {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", true},
             {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", true},
             {"HTTP/1.0 200 OK\r\n\r\n", true},  // to the close
             {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false},
             {"HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\n", false},
             {"HTTP/1.1 302 Found\r\nLocation: https://elsewhere/\r\nContent-Length: 0\r\n\r\n", false},
         }) {
        SCOPED_TRACE(c.header);
        const HTTPMessage message = reply(c.header);
        const HTTPBodyFraming framing = HTTPBodyFraming::forResponse(message, "GET");
        EXPECT_EQ(!KavloUpdate::packageReplyError(message, framing), c.taken);
    }
}

TEST(KavloUpdateDownloadTest, ProgressRunsFromZeroToOneOnlyWhereTheLengthIsKnown) {
    const HTTPMessage sized = reply("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n");
    HTTPBodyFraming framing = HTTPBodyFraming::forResponse(sized, "GET");
    EXPECT_EQ(KavloUpdate::downloadProgress(framing), 0.0);
    framing.consume("ab");
    EXPECT_EQ(KavloUpdate::downloadProgress(framing), 0.5);
    framing.consume("cdEXTRA");
    EXPECT_EQ(KavloUpdate::downloadProgress(framing), 1.0);

    const HTTPMessage chunked = reply("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    HTTPBodyFraming pieces = HTTPBodyFraming::forResponse(chunked, "GET");
    pieces.consume("2\r\nab\r\n");
    EXPECT_FALSE(KavloUpdate::downloadProgress(pieces));
    // No length to divide by: no progress rather than a NaN.
    const HTTPMessage empty = reply("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    EXPECT_FALSE(KavloUpdate::downloadProgress(HTTPBodyFraming::forResponse(empty, "GET")));
}

}  // namespace
}  // namespace kavlo
