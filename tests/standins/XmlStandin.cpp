#include "tests/standins/XmlStandin.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/base/AsciiText.h"
#include "platform/crypto/Crypto.h"
#include "platform/log/Log.h"
#include "platform/value/PropertyList.h"

namespace kavlo::standin {

namespace {

constexpr std::string_view kEnvelopeStart = "<qorRequest><String>";
constexpr std::string_view kEnvelopeMiddle = "</String><Checksum>";
constexpr std::string_view kEnvelopeEnd = "</Checksum></qorRequest>";
constexpr int kMaxDepth = 100;

std::string hmacHex(const std::string& key, const std::string& message) {
    return crypto::hexEncode(crypto::hmacSha256(key, message), crypto::HexCase::Lower);
}

bool isLowerHex(std::string_view s) {
    for (char c : s) {
        if (!ascii::isHexDigit(c) || ascii::isUpper(c)) return false;
    }
    return true;
}

bool sessionless(const std::string& api) {
    return api == "login" || api == "signup" || api == "reset" ||
           api == "managed_user/background/custom_task/status/update";
}

std::string utf8(std::uint32_t cp) {
    std::string out;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return out;
}

// A small reader for the documents the client writes: elements, attributes, text, the five
// entities and character references. Nothing else (no comments, no DTD, no CDATA).
class Reader {
public:
    explicit Reader(std::string_view text) : t_(text) {}

    std::optional<XmlNode> document(std::string* error) {
        skipSpace();
        std::optional<XmlNode> root = element(0);
        if (root) {
            skipSpace();
            if (p_ != t_.size()) fail("text after the root element");
        }
        if (!error_.empty()) {
            if (error) *error = error_;
            return std::nullopt;
        }
        return root;
    }

private:
    void fail(const std::string& what) {
        if (error_.empty()) error_ = what + " at " + std::to_string(p_);
    }
    void skipSpace() {
        while (p_ < t_.size() && (t_[p_] == ' ' || t_[p_] == '\n' || t_[p_] == '\t' || t_[p_] == '\r')) ++p_;
    }
    static bool nameChar(char c) { return ascii::isAlnum(c) || c == '_' || c == '-' || c == '.' || c == ':'; }
    std::string name() {
        std::size_t start = p_;
        while (p_ < t_.size() && nameChar(t_[p_])) ++p_;
        if (p_ == start) fail("a missing name");
        return std::string(t_.substr(start, p_ - start));
    }
    bool decode(std::string_view raw, std::string& out) {
        std::size_t i = 0;
        while (i < raw.size()) {
            if (raw[i] != '&') {
                out += raw[i++];
                continue;
            }
            std::size_t semi = raw.find(';', i);
            if (semi == std::string_view::npos) return false;
            std::string_view e = raw.substr(i + 1, semi - i - 1);
            if (e == "amp") out += '&';
            else if (e == "lt") out += '<';
            else if (e == "gt") out += '>';
            else if (e == "quot") out += '"';
            else if (e == "apos") out += '\'';
            else if (e.size() > 1 && e[0] == '#') {
                bool hex = e[1] == 'x';
                std::string digits(e.substr(hex ? 2 : 1));
                if (digits.empty()) return false;
                char* end = nullptr;
                unsigned long cp = std::strtoul(digits.c_str(), &end, hex ? 16 : 10);
                if (*end != '\0' || cp == 0 || cp > 0x10FFFF) return false;
                out += utf8(static_cast<std::uint32_t>(cp));
            } else {
                return false;
            }
            i = semi + 1;
        }
        return true;
    }
    std::optional<XmlNode> element(int depth) {
        if (depth > kMaxDepth) {
            fail("nesting too deep");
            return std::nullopt;
        }
        if (p_ >= t_.size() || t_[p_] != '<') {
            fail("no element");
            return std::nullopt;
        }
        ++p_;
        XmlNode node;
        node.name = name();
        while (error_.empty()) {
            skipSpace();
            if (p_ >= t_.size()) {
                fail("an unfinished tag");
                break;
            }
            if (t_.compare(p_, 2, "/>") == 0) {
                p_ += 2;
                return node;
            }
            if (t_[p_] == '>') {
                ++p_;
                break;
            }
            std::string attr = name();
            if (p_ + 1 >= t_.size() || t_[p_] != '=' || t_[p_ + 1] != '"') {
                fail("a malformed attribute");
                break;
            }
            p_ += 2;
            std::size_t close = t_.find('"', p_);
            if (close == std::string_view::npos) {
                fail("an unfinished attribute");
                break;
            }
            std::string value;
            if (!decode(t_.substr(p_, close - p_), value)) fail("a bad entity");
            node.attributes.emplace_back(attr, value);
            p_ = close + 1;
        }
        while (error_.empty()) {
            if (p_ >= t_.size()) {
                fail("an unclosed element " + node.name);
                break;
            }
            if (t_.compare(p_, 2, "</") == 0) {
                p_ += 2;
                std::string closing = name();
                skipSpace();
                if (closing != node.name || p_ >= t_.size() || t_[p_] != '>') {
                    fail("a mismatched end tag");
                    break;
                }
                ++p_;
                return node;
            }
            if (t_[p_] == '<') {
                if (t_.compare(p_, 2, "<!") == 0 || t_.compare(p_, 2, "<?") == 0) {
                    fail("markup the client never writes");
                    break;
                }
                std::optional<XmlNode> child = element(depth + 1);
                if (!child) break;
                node.children.push_back(std::move(*child));
                continue;
            }
            std::size_t next = t_.find('<', p_);
            if (next == std::string_view::npos) next = t_.size();
            if (!decode(t_.substr(p_, next - p_), node.text)) fail("a bad entity");
            p_ = next;
        }
        return std::nullopt;
    }

    std::string_view t_;
    std::size_t p_ = 0;
    std::string error_;
};

}  // namespace

const XmlNode* XmlNode::child(std::string_view childName) const {
    for (const XmlNode& c : children) {
        if (c.name == childName) return &c;
    }
    return nullptr;
}

const XmlNode* XmlNode::at(std::string_view path) const {
    const XmlNode* node = this;
    while (node && !path.empty()) {
        std::size_t slash = path.find('/');
        node = node->child(path.substr(0, slash));
        path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    }
    return node;
}

std::string XmlNode::textAt(std::string_view path) const {
    const XmlNode* node = at(path);
    return node ? node->text : std::string();
}

std::string XmlNode::attribute(std::string_view attributeName) const {
    for (const auto& [n, v] : attributes) {
        if (n == attributeName) return v;
    }
    return {};
}

std::string XmlNode::toXML() const {
    std::string out = "<" + name;
    for (const auto& [n, v] : attributes) out += " " + n + "=\"" + XmlStandin::escape(v) + "\"";
    out.append(">").append(XmlStandin::escape(text));
    for (const XmlNode& c : children) out += c.toXML();
    return out + "</" + name + ">";
}

XmlStandin::XmlStandin(Options options) : options_(std::move(options)), server_(options_.server) {
    loadDefinitions();
    server_.post(options_.basePath + "*",
                 [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); });
}

void XmlStandin::loadDefinitions() {
    if (options_.definitionsFolder.empty()) return;
    std::error_code ec;
    std::vector<std::filesystem::path> files;
    for (std::filesystem::directory_iterator it(options_.definitionsFolder, ec), end; !ec && it != end;
         it.increment(ec)) {
        if (it->path().extension() == ".plist") files.push_back(it->path());
    }
    // In name order, the later list of an API winning, as the client reads them.
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
        std::ifstream in(file, std::ios::binary);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        PlistResult parsed = PropertyList::parse(bytes.str());
        if (!parsed || !parsed.value.isDictionary()) continue;
        const std::string* api = parsed.value.stringFor("api");
        if (!api) continue;
        ApiDef def;
        if (const std::string* url = parsed.value.stringFor("url")) def.url = *url;
        if (const Value* input = parsed.value.find("input")) {
            if (const Value* layout = input->find("APIDef"); layout && layout->isDictionary()) {
                for (const auto& [key, type] : *layout->asDictionary()) def.inputKeys.insert(key);
            }
            if (const std::string* mapping = input->stringFor("mapping")) def.mapped = !mapping->empty();
        }
        defs_[*api] = std::move(def);
    }
    if (ec) log::warn("XmlStandin: cannot list ", options_.definitionsFolder);
}

std::set<std::string> XmlStandin::apis() const {
    std::set<std::string> out;
    for (const auto& [api, def] : defs_) out.insert(api);
    return out;
}

void XmlStandin::setRequestHook(std::function<void(const XmlStandinRequest&)> hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
}

void XmlStandin::setAnswer(const std::string& api, std::string elements, std::string code) {
    std::lock_guard lock(mutex_);
    scripted_[api] = {std::move(code), std::move(elements)};
}

std::string XmlStandin::baseURL() const { return server_.baseURL() + options_.basePath; }

void XmlStandin::setHandler(const std::string& api, Handler handler) {
    std::lock_guard lock(mutex_);
    handlers_[api] = std::move(handler);
}

void XmlStandin::refuseNextLogins(int count, std::string code, std::string message) {
    std::lock_guard lock(mutex_);
    refuseLogins_ = count;
    refuseCode_ = std::move(code);
    refuseMessage_ = std::move(message);
}

void XmlStandin::setLoginWithoutSession(bool on) {
    std::lock_guard lock(mutex_);
    loginWithoutSession_ = on;
}

void XmlStandin::expireSessions() {
    std::lock_guard lock(mutex_);
    tokens_.clear();
}

void XmlStandin::setStringAsText(bool on) {
    std::lock_guard lock(mutex_);
    options_.stringAsText = on;
}

std::string XmlStandin::escape(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            default: out += c;
        }
    }
    return out;
}

std::string XmlStandin::statusXML(const std::string& code, const std::string& message) {
    return "<Status><code>" + escape(code) + "</code><message>" + escape(message) + "</message></Status>";
}

std::string XmlStandin::answerBody(const std::string& elements, const std::string& key) const {
    bool asText = false;
    {
        std::lock_guard lock(mutex_);
        asText = options_.stringAsText;
    }
    std::string carried = asText ? escape(elements) : elements;
    return std::string(kEnvelopeStart) + carried + std::string(kEnvelopeMiddle) +
           hmacHex(key, key + elements + options_.clientKey) + std::string(kEnvelopeEnd);
}

XmlAnswer XmlStandin::answer(const std::string& elements, const std::string& key) const {
    return XmlAnswer{200, answerBody(elements, key)};
}

std::vector<XmlStandinRequest> XmlStandin::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::vector<XmlStandinRequest> XmlStandin::requestsFor(const std::string& api) const {
    std::lock_guard lock(mutex_);
    std::vector<XmlStandinRequest> out;
    for (const auto& r : requests_) {
        if (r.api == api) out.push_back(r);
    }
    return out;
}

std::string XmlStandin::lastRejection() const {
    std::lock_guard lock(mutex_);
    return lastRejection_;
}

std::set<std::string> XmlStandin::liveTokens() const {
    std::lock_guard lock(mutex_);
    std::set<std::string> out;
    for (const auto& [token, email] : tokens_) out.insert(token);
    return out;
}

std::optional<XmlNode> XmlStandin::parseDocument(std::string_view text, std::string* error) {
    return Reader(text).document(error);
}

XmlStandinRequest XmlStandin::check(const RecordedRequest& r) const {
    XmlStandinRequest x;
    x.http = r;
    const std::string prefix = options_.basePath + "ws/";
    auto reject = [&x](std::string why) {
        if (x.rejection.empty()) x.rejection = std::move(why);
    };
    const ApiDef* def = nullptr;
    if (!defs_.empty()) {
        for (const auto& [api, d] : defs_) {
            if (r.path == options_.basePath + d.url + api) {
                x.api = api;
                def = &d;
                break;
            }
        }
        if (!def) reject("no API at " + r.path);
    } else if (r.path.compare(0, prefix.size(), prefix) == 0) {
        x.api = r.path.substr(prefix.size());
    } else {
        reject("the path is not under " + prefix);
    }
    if (r.method != "POST") reject("the method is " + r.method);
    if (r.header("Content-Type") != "application/xml; charset=utf-8")
        reject("Content-Type is " + r.header("Content-Type"));
    if (r.header("Accept") != "application/xml") reject("Accept is " + r.header("Accept"));
    if (r.header("Content-Length") != std::to_string(r.body.size())) reject("Content-Length does not match the body");

    const std::string& b = r.body;
    std::size_t middle = b.rfind(kEnvelopeMiddle);
    if (b.compare(0, kEnvelopeStart.size(), kEnvelopeStart) != 0 || middle == std::string::npos ||
        b.size() < kEnvelopeEnd.size() ||
        b.compare(b.size() - kEnvelopeEnd.size(), kEnvelopeEnd.size(), kEnvelopeEnd) != 0 ||
        middle < kEnvelopeStart.size()) {
        reject("the body is not a qorRequest envelope");
        return x;
    }
    x.innerText = b.substr(kEnvelopeStart.size(), middle - kEnvelopeStart.size());
    std::size_t sumStart = middle + kEnvelopeMiddle.size();
    x.checksum = b.substr(sumStart, b.size() - kEnvelopeEnd.size() - sumStart);
    if (x.checksum.size() != 64 || !isLowerHex(x.checksum)) reject("the checksum is not 64 lower-case hex digits");

    // The key is the text of the first <token>, else the placeholder.
    x.signingKey = options_.placeholderKey;
    std::size_t open = x.innerText.find("<token>");
    if (open != std::string::npos) {
        std::size_t close = x.innerText.find("</token>", open + 7);
        if (close != std::string::npos) x.signingKey = x.innerText.substr(open + 7, close - open - 7);
    }
    std::string expected = hmacHex(x.signingKey, x.signingKey + x.innerText + options_.clientKey);
    x.checksumValid = crypto::constantTimeEquals(expected, x.checksum);
    if (!x.checksumValid) reject("the checksum does not verify");

    if (x.innerText.size() < 2 || x.innerText.front() != '\n' || x.innerText.back() != '\n')
        reject("the inner text does not start and end with a line break");
    std::string error;
    x.document = parseDocument(x.innerText, &error);
    if (!x.document) {
        reject("the inner document does not parse: " + error);
    } else if (x.document->name != "Request") {
        reject("the root element is " + x.document->name);
    } else if (const XmlNode* token = x.document->at("Session/token");
               token && !token->text.empty() && escape(token->text) != x.signingKey) {
        reject("the checksum is not keyed with the session's token");
    }
    if (x.document && def && !def->mapped) {
        for (const XmlNode& c : x.document->children) {
            if (!def->inputKeys.count(c.name)) reject("the element " + c.name + " is not in the API's input");
        }
    }
    return x;
}

void XmlStandin::handle(const httplib::Request& req, httplib::Response& res) {
    RecordedRequest r;
    r.method = req.method;
    r.path = req.path;
    r.target = req.target;
    r.body = req.body;
    for (const auto& [n, v] : req.headers) r.headers.emplace_back(n, v);
    XmlStandinRequest x = check(r);
    XmlAnswer a;
    if (!x.rejection.empty()) {
        rejected_++;
        log::warn("XmlStandin: refused ", r.path, ": ", x.rejection);
        a = XmlAnswer{400, answerBody(statusXML("400", x.rejection), options_.placeholderKey)};
    } else {
        Handler handler;
        std::function<void(const XmlStandinRequest&)> hook;
        {
            std::lock_guard lock(mutex_);
            auto it = handlers_.find(x.api);
            if (it != handlers_.end()) handler = it->second;
            hook = hook_;
        }
        if (hook) hook(x);
        a = handler ? handler(x) : builtIn(x);
    }
    {
        std::lock_guard lock(mutex_);
        if (!x.rejection.empty()) lastRejection_ = x.rejection;
        requests_.push_back(x);
        keepNewest(requests_, options_.server.recordLimit);
    }
    res.status = a.httpStatus;
    res.set_content(a.body, a.contentType);
}

// The answer of a login or sign-up that logged in: the session (when a token was issued) and the
// account's organization.
std::string XmlStandin::sessionAnswer(const std::string& token, const XmlNode& doc, const std::string& email) {
    std::string user = "<User><email>" + escape(email) + "</email><userName>Parent</userName></User>";
    std::string elements = statusXML("000", "Success");
    if (!token.empty()) {
        auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                       .count();
        elements += "<Session><token>" + token + "</token><serverTime>" + std::to_string(now) + "</serverTime>" + user +
                    "<Client><clientId>" + escape(doc.textAt("Client/clientId")) + "</clientId></Client></Session>";
    }
    return elements +
           "<Organization><organizationId>org-1</organizationId><organizationName>Kavlo Test</organizationName>"
           "<User><email>" +
           escape(email) +
           "</email><userName>Parent</userName>"
           "<migrationStatus>done</migrationStatus></User></Organization>";
}

std::string XmlStandin::scriptedExtra(const std::string& api) const {
    std::lock_guard lock(mutex_);
    auto it = scripted_.find(api);
    return it == scripted_.end() ? std::string() : it->second.second;
}

namespace {
bool sameHex(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}
}  // namespace

XmlAnswer XmlStandin::builtIn(const XmlStandinRequest& x) {
    const XmlNode& doc = *x.document;
    if (x.api == "login") {
        std::string email = doc.textAt("User/email");
        std::string password = doc.textAt("User/currentPassword");
        bool withSession = true;
        std::string token;
        std::string refusal;
        {
            std::lock_guard lock(mutex_);
            withSession = !loginWithoutSession_;
            if (refuseLogins_ > 0) {
                --refuseLogins_;
                refusal = statusXML(refuseCode_, refuseMessage_);
            } else {
                // The password is an MD5 in hexadecimal: the older application writes it in lower
                // case, the services and the newer application in upper case, for one account.
                auto account = options_.accounts.find(email);
                if (account == options_.accounts.end() || !sameHex(account->second, password)) {
                    refusal = statusXML("101", "Invalid e-mail or password");
                } else if (withSession) {
                    token = crypto::hexEncode(crypto::randomBytes(16), crypto::HexCase::Lower);
                    tokens_[token] = email;
                }
            }
        }
        if (!refusal.empty()) return answer(refusal, x.signingKey);
        return answer(sessionAnswer(withSession ? token : std::string(), doc, email) + scriptedExtra(x.api),
                      x.signingKey);
    }
    if (x.api == "signup") {
        std::string email = doc.textAt("User/email");
        std::string token;
        std::string refusal;
        {
            std::lock_guard lock(mutex_);
            if (email.empty() || options_.accounts.count(email)) {
                refusal = statusXML("105", "The e-mail cannot be used");
            } else {
                options_.accounts[email] = doc.textAt("User/password");
                token = crypto::hexEncode(crypto::randomBytes(16), crypto::HexCase::Lower);
                tokens_[token] = email;
            }
        }
        if (!refusal.empty()) return answer(refusal, x.signingKey);
        return answer(sessionAnswer(token, doc, email) + scriptedExtra(x.api), x.signingKey);
    }
    if (x.api == "reset") {
        bool known = false;
        {
            std::lock_guard lock(mutex_);
            known = options_.accounts.count(doc.textAt("User/email")) != 0;
        }
        return answer(known ? statusXML("000", "Mail sent") + scriptedExtra(x.api) : statusXML("101", "Unknown e-mail"),
                      x.signingKey);
    }

    if (!sessionless(x.api)) {
        std::string token = doc.textAt("Session/token");
        bool live = false;
        {
            std::lock_guard lock(mutex_);
            live = !token.empty() && tokens_.find(token) != tokens_.end();
        }
        if (!live) return answer(statusXML("102", "Session expired"), x.signingKey);
    }

    if (x.api == "logout") {
        {
            std::lock_guard lock(mutex_);
            tokens_.erase(doc.textAt("Session/token"));
        }
        return answer(statusXML("000", "Logged out") + scriptedExtra(x.api), x.signingKey);
    }
    if (x.api == "user/add") {
        const XmlNode* user = doc.child("User");
        if (!user) return answer(statusXML("103", "No user"), x.signingKey);
        XmlNode stored = *user;
        if (const XmlNode* role = doc.child("Role")) stored.children.push_back(*role);
        {
            std::lock_guard lock(mutex_);
            users_.push_back(stored);
        }
        return answer(statusXML("000", "User added") + stored.toXML() + scriptedExtra(x.api), x.signingKey);
    }
    if (x.api == "user/list") {
        std::string list = "<Users type=\"array\">";
        {
            std::lock_guard lock(mutex_);
            for (const XmlNode& u : users_) list += u.toXML();
        }
        list += "</Users>";
        return answer(statusXML("000", "Success") + list + scriptedExtra(x.api), x.signingKey);
    }
    std::optional<std::pair<std::string, std::string>> scripted;
    {
        std::lock_guard lock(mutex_);
        auto it = scripted_.find(x.api);
        if (it != scripted_.end()) scripted = it->second;
    }
    if (scripted) return answer(statusXML(scripted->first, "Scripted") + scripted->second, x.signingKey);
    // Everything else echoes the request's own elements after its status.
    std::string echo;
    for (const XmlNode& c : doc.children) {
        if (c.name != "Session" && c.name != "Client" && c.name != "Api") echo += c.toXML();
    }
    return answer(statusXML("000", "Success") + echo, x.signingKey);
}

}  // namespace kavlo::standin
