#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/HTTPMessage.h"
#include "platform/deployment/Deployment.h"
#include "service/KavloService/Proxy/Connections/HTTPResponse.h"
#include "service/KavloService/Proxy/Filtering/ErrorPages.h"
#include "tests/support/TestEnv.h"

using namespace kavlo;
namespace fs = std::filesystem;

namespace {

constexpr const char* kSupport = "help@example.test";
const std::string kInternal = "Encountered an internal error. If the problem persists, contact help@example.test";

std::string text(const Data& d) { return std::string(d.begin(), d.end()); }

std::size_t count(const std::string& haystack, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + needle.size())) ++n;
    return n;
}

void writeFile(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// The reply as a browser reads it: our own parser on the header, the rest as the body.
struct Reply {
    HTTPMessage header;
    std::string body;
};
Reply readReply(const Data& header, const std::optional<Data>& body) {
    Reply r{HTTPMessage::initEmptyResponse(), body ? text(*body) : std::string()};
    EXPECT_TRUE(r.header.appendData(header));
    EXPECT_TRUE(r.header.isHeaderComplete());
    return r;
}

ErrorPages shippedPages() {
    return ErrorPages(Deployment(
        {{"KAVLO_RESOURCE_DIR", (test::sourceDir() / "resources").string()}, {"KAVLO_SUPPORT_EMAIL", kSupport}}));
}

struct PageCase {
    std::int32_t code;
    int status;
    std::string statusLine;
    std::string title;
    std::string message;
    std::string codeText;
};

const std::vector<PageCase>& pageCases() {
    static const std::vector<PageCase> cases = {
        {0, 401, "HTTP/1.1 401 Unauthorized", "Child Profile does not exist",
         "The child profile associated with this user was removed or missing. Please open the Kavlo application to "
         "set the correct profile",
         "Code: 500"},
        {1, 500, "HTTP/1.1 500 Internal Server Error", "Internal Error", kInternal, "Code: 501"},
        {2, 500, "HTTP/1.1 500 Internal Server Error", "Internal Error", kInternal, "Code: 502"},
        {3, 502, "HTTP/1.1 502 Bad Gateway", "Response Error", "Website response had an invalid header structure",
         "Code: 503"},
        {4, 502, "HTTP/1.1 502 Bad Gateway", "Response Error", "Website response had an invalid content length",
         "Code: 504"},
        {5, 401, "HTTP/1.1 401 Unauthorized", "Authentication Failure",
         "Unable to authenticate Kavlo credentials. Please open the Kavlo application and login with the correct "
         "email and password",
         "Code: 505"},
        {7, 402, "HTTP/1.1 402 Unauthorized", "Kavlo Disabled",
         "Kavlo has been disabled on this device. Please open the Kavlo application to troubleshoot.", "Code: 507"},
    };
    return cases;
}

// A connection that records what the responder hands it.
class RecordingConnection : public HTTPResponseDelegate {
public:
    void responseReceivedHeaderData(HTTPResponse&, const Data& data, std::int64_t statusCode) override {
        calls.push_back("header");
        header = data;
        status = statusCode;
    }
    void responseReceivedBodyData(HTTPResponse&, const Data& data) override {
        calls.push_back("body");
        body.insert(body.end(), data.begin(), data.end());
    }
    void finishedReceivingDataForResponse(HTTPResponse&) override { calls.push_back("finished"); }
    void connectionShouldCloseForResponse(HTTPResponse&) override { calls.push_back("close"); }
    AbsoluteTime lastResponseTime() override { return 0; }

    std::vector<std::string> calls;
    Data header, body;
    std::int64_t status = 0;
};

// A responder that keeps the delegate it is given, as the filter responder does.
class PlainResponse : public HTTPResponse {
public:
    explicit PlainResponse(HTTPResponseDelegateRef delegate) : HTTPResponse(HTTPMessage(), delegate, nullptr, nullptr) {
        setDelegate(std::move(delegate));
    }
};

}  // namespace

// Every page from the shipped template: status line, fields and placeholders.
TEST(ErrorPagesTest, EachPageFromTheShippedTemplate) {
    const ErrorPages pages = shippedPages();
    ASSERT_FALSE(pages.usesBuiltInTemplate());
    ASSERT_EQ(pages.responseErrorMessages().size(), pageCases().size());

    for (const auto& c : pageCases()) {
        SCOPED_TRACE(c.code);
        const auto body = pages.responseBodyForErrorCode(c.code);
        ASSERT_TRUE(body);
        const Data header = pages.responseHeaderForErrorCode(c.code, body);
        const std::string headerText = text(header);
        EXPECT_EQ(headerText.substr(0, headerText.find("\r\n")), c.statusLine);

        const Reply reply = readReply(header, body);
        EXPECT_EQ(reply.header.statusCode(), c.status);
        EXPECT_EQ(reply.header.headerField("Content-Length"), std::optional<std::string>(std::to_string(body->size())));
        EXPECT_EQ(reply.header.headerField("Content-Type"), std::optional<std::string>("text/html"));
        EXPECT_EQ(reply.header.allHeaderFields().size(), 2u);

        // The shipped design shows the title twice (window and heading).
        EXPECT_EQ(count(reply.body, "<title>" + c.title + "</title>"), 1u);
        EXPECT_EQ(count(reply.body, "<h1>" + c.title + "</h1>"), 1u);
        EXPECT_EQ(count(reply.body, c.message), 1u);
        EXPECT_EQ(count(reply.body, c.codeText), 1u);
        EXPECT_EQ(reply.body.find("--ERROR"), std::string::npos);
    }
}

TEST(ErrorPagesTest, PagesOneAndTwoDifferOnlyInTheirCode) {
    const ErrorPages pages = shippedPages();
    std::string one = text(*pages.responseBodyForErrorCode(1));
    const std::string two = text(*pages.responseBodyForErrorCode(2));
    const auto at = one.find("Code: 501");
    ASSERT_NE(at, std::string::npos);
    one.replace(at, 9, "Code: 502");
    EXPECT_EQ(one, two);
}

// A template of our own: placeholders any number of times, text around them outside ASCII, and
// replacements longer and shorter than their placeholders.
TEST(ErrorPagesTest, FillsEveryPlaceholderOfAnyTemplate) {
    test::TempRoot root;
    const fs::path file = root.path() / "Html" / "ErrorTemplate.html";
    writeFile(file,
              "«--ERRORTITLE--» – --ERRORTITLE--\n--ERRORCODE--|--ERRORMESSAGE--|--ERRORCODE--\n"
              "--ERRORTITLE--x--errortitle--☃ --ERROR-- END");
    const ErrorPages pages(file, "ünï@example.test");
    ASSERT_FALSE(pages.usesBuiltInTemplate());

    const auto body = pages.responseBodyForErrorCode(7);
    ASSERT_TRUE(body);
    EXPECT_EQ(text(*body),
              "«Kavlo Disabled» – Kavlo Disabled\nCode: 507|Kavlo has been disabled on this device. Please open the "
              "Kavlo application to troubleshoot.|Code: 507\nKavlo Disabledx--errortitle--☃ --ERROR-- END");

    const auto internal = pages.responseBodyForErrorCode(1);
    ASSERT_TRUE(internal);
    EXPECT_NE(text(*internal).find("contact ünï@example.test|Code: 501"), std::string::npos);
    const Reply reply = readReply(pages.responseHeaderForErrorCode(1, internal), internal);
    EXPECT_EQ(reply.header.headerField("Content-Length"), std::optional<std::string>(std::to_string(internal->size())));
    // Bytes were counted, not characters.
    std::size_t characters = 0;
    for (std::uint8_t b : *internal) characters += (b & 0xC0) != 0x80;
    EXPECT_LT(characters, internal->size());
}

// Text put into the page is shown as text, and is never read as a placeholder in turn.
TEST(ErrorPagesTest, SupportAddressIsEscapedAndNotExpanded) {
    test::TempRoot root;
    const fs::path file = root.path() / "t.html";
    writeFile(file, "<p>--ERRORMESSAGE--</p><p>--ERRORCODE--</p>");
    const ErrorPages pages(file, "<b>x</b> & --ERRORCODE--");
    EXPECT_EQ(text(*pages.responseBodyForErrorCode(2)),
              "<p>Encountered an internal error. If the problem persists, contact &lt;b&gt;x&lt;/b&gt; &amp; "
              "--ERRORCODE--</p><p>Code: 502</p>");
}

// Without a usable template every page is still a complete reply the browser can show.
TEST(ErrorPagesTest, UnusableTemplateFallsBackToBuiltInPage) {
    test::TempRoot root;
    writeFile(root.path() / "latin1.html", "<p>--ERRORTITLE-- caf\xe9</p>");
    writeFile(root.path() / "large.html", std::string(ErrorPages::kMaxTemplateSize + 1, 'x'));
    fs::create_directories(root.path() / "folder.html");
    const std::vector<fs::path> unusable = {root.path() / "missing.html", root.path() / "latin1.html",
                                            root.path() / "large.html", root.path() / "folder.html"};
    for (const auto& path : unusable) {
        SCOPED_TRACE(path.filename().string());
        const ErrorPages pages(path, kSupport);
        EXPECT_TRUE(pages.usesBuiltInTemplate());
        for (const auto& c : pageCases()) {
            const auto body = pages.responseBodyForErrorCode(c.code);
            ASSERT_TRUE(body);
            const Reply reply = readReply(pages.responseHeaderForErrorCode(c.code, body), body);
            EXPECT_EQ(reply.header.statusCode(), c.status);
            EXPECT_EQ(reply.header.headerField("Content-Length"),
                      std::optional<std::string>(std::to_string(body->size())));
            EXPECT_EQ(reply.header.headerField("Content-Type"), std::optional<std::string>("text/html"));
            EXPECT_NE(reply.body.find(c.title), std::string::npos);
            EXPECT_NE(reply.body.find(c.message), std::string::npos);
            EXPECT_NE(reply.body.find(c.codeText), std::string::npos);
        }
    }
    // The resource folder of a deployment without the file.
    EXPECT_TRUE(ErrorPages(Deployment({{"KAVLO_RESOURCE_DIR", root.path().string()}})).usesBuiltInTemplate());
}

TEST(ErrorPagesTest, CodeOutsideTheTableIsAnEmptyInternalError) {
    const ErrorPages pages = shippedPages();
    for (std::int32_t code : {6, 8, -1, 500}) {
        SCOPED_TRACE(code);
        const auto body = pages.responseBodyForErrorCode(code);
        EXPECT_FALSE(body);
        // An explicit empty length: the browser must not wait for a body that never comes.
        EXPECT_EQ(text(pages.responseHeaderForErrorCode(code, body)),
                  "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n");
    }
}

TEST(ErrorPagesTest, SendHandsHeaderThenBodyToTheConnection) {
    const ErrorPages pages = shippedPages();
    auto connection = std::make_shared<RecordingConnection>();
    PlainResponse responder(connection);

    pages.sendErrorWithCode(ErrorPages::kDeviceDisabled, responder);
    EXPECT_EQ(connection->calls, (std::vector<std::string>{"header", "body"}));
    // The connection only tells 101 apart; the page's own status is on its status line.
    EXPECT_EQ(connection->status, 500);
    const auto body = pages.responseBodyForErrorCode(7);
    EXPECT_EQ(connection->header, pages.responseHeaderForErrorCode(7, body));
    EXPECT_EQ(connection->body, *body);
    EXPECT_EQ(text(connection->header).rfind("HTTP/1.1 402 Unauthorized\r\n", 0), 0u);

    // A code outside the table: a header alone, with its zero length.
    connection->calls.clear();
    pages.sendErrorWithCode(6, responder);
    EXPECT_EQ(connection->calls, (std::vector<std::string>{"header"}));

    // No connection any more: nothing is sent, nothing breaks.
    responder.setDelegate({});
    pages.sendErrorWithCode(0, responder);
    EXPECT_EQ(connection->calls, (std::vector<std::string>{"header"}));
}
