#include "tests/standins/RestStandin.h"

#include <cmath>

#include "platform/crypto/Crypto.h"
#include "platform/log/Log.h"
#include "platform/value/Json.h"

namespace kavlo::standin {

namespace {

constexpr const char* kJsonType = "application/json; charset=utf-8";

// The server's own view of the two path lists.
bool isLoginPath(std::string_view p) { return p == "login" || p == "signup" || p == "user/password/reset"; }

bool isSessionlessPath(std::string_view p) {
    for (std::string_view s : {"user/managed_user/screen_time/usage/mdm_end", "location/update",
                               "user/managed_user/screen_time/usage/update", "managed-user/screentime/app-usage/update",
                               "managed-user/activities/add", "account/migrate", "managed-user/grace-time/request-ios",
                               "user/messages/update-info"}) {
        if (p == s) return true;
    }
    return false;
}

// A small scanner over raw JSON text: it finds where a member's value starts and ends without
// decoding it, so the signed text is checked byte for byte.
class RawScanner {
public:
    explicit RawScanner(std::string_view text) : t_(text) {}

    // The span of `key`'s value in the object starting at `at`.
    std::optional<std::pair<std::size_t, std::size_t>> member(std::size_t at, std::string_view key) {
        pos_ = at;
        skipSpace();
        if (!eat('{')) return std::nullopt;
        skipSpace();
        if (eat('}')) return std::nullopt;
        for (;;) {
            skipSpace();
            std::size_t keyStart = pos_;
            if (!skipString()) return std::nullopt;
            std::string_view rawKey = t_.substr(keyStart + 1, pos_ - keyStart - 2);
            skipSpace();
            if (!eat(':')) return std::nullopt;
            skipSpace();
            std::size_t valueStart = pos_;
            if (!skipValue(0)) return std::nullopt;
            if (rawKey == key) return std::make_pair(valueStart, pos_);
            skipSpace();
            if (eat(',')) continue;
            return std::nullopt;
        }
    }

private:
    bool eat(char c) {
        if (pos_ < t_.size() && t_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }
    void skipSpace() {
        while (pos_ < t_.size() && (t_[pos_] == ' ' || t_[pos_] == '\t' || t_[pos_] == '\n' || t_[pos_] == '\r')) ++pos_;
    }
    bool skipString() {
        if (!eat('"')) return false;
        while (pos_ < t_.size()) {
            char c = t_[pos_++];
            if (c == '\\') {
                if (pos_ >= t_.size()) return false;
                ++pos_;
            } else if (c == '"') {
                return true;
            }
        }
        return false;
    }
    bool skipValue(int depth) {
        if (depth > 64 || pos_ >= t_.size()) return false;
        char c = t_[pos_];
        if (c == '"') return skipString();
        if (c == '{' || c == '[') {
            const char close = c == '{' ? '}' : ']';
            ++pos_;
            skipSpace();
            if (eat(close)) return true;
            for (;;) {
                skipSpace();
                if (c == '{') {
                    if (!skipString()) return false;
                    skipSpace();
                    if (!eat(':')) return false;
                    skipSpace();
                }
                if (!skipValue(depth + 1)) return false;
                skipSpace();
                if (eat(',')) continue;
                return eat(close);
            }
        }
        std::size_t start = pos_;
        while (pos_ < t_.size() && std::string_view(",}] \t\r\n").find(t_[pos_]) == std::string_view::npos) ++pos_;
        return pos_ > start;
    }

    std::string_view t_;
    std::size_t pos_ = 0;
};

std::string hex(const Data& d) { return crypto::hexEncode(crypto::ByteView(d.data(), d.size()), crypto::HexCase::Lower); }

std::string answerText(std::string_view code, std::string_view message, Dictionary extra = {}) {
    Dictionary qor = std::move(extra);
    qor["status"] = Dictionary{{"code", std::string(code)}, {"message", std::string(message)}};
    return Json::serialize(Value(Dictionary{{"qorResponse", Value(std::move(qor))}}));
}

}  // namespace

RestStandin::RestStandin(Options options)
    : options_(std::move(options)), server_(options_.server), accounts_(options_.accounts) {
    if (!options_.clock) options_.clock = Clock::system();
    server_.route("POST", options_.prefix + "*",
                  [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); });
    for (const char* m : {"GET", "PUT", "DELETE", "PATCH"}) {
        server_.route(m, options_.prefix + "*", [this](const httplib::Request& req, httplib::Response& res) {
            handle(req, res);
        });
    }
}

RestStandin::~RestStandin() { stop(); }

bool RestStandin::start() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = false;
    }
    return server_.start();
}

void RestStandin::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    server_.stop();
}

std::string RestStandin::baseURL() const { return server_.url(options_.prefix); }

double RestStandin::now() const { return options_.clock->wallNow(); }

std::string RestStandin::newToken() const { return hex(crypto::randomBytes(16)); }

void RestStandin::script(const std::string& apiPath, Script script) {
    std::lock_guard lock(mutex_);
    scripts_[apiPath] = std::move(script);
}

void RestStandin::clearScripts() {
    std::lock_guard lock(mutex_);
    scripts_.clear();
}

void RestStandin::setPassword(const std::string& email, const std::string& password) {
    std::lock_guard lock(mutex_);
    accounts_[email] = password;
}

void RestStandin::expireSessions() {
    std::lock_guard lock(mutex_);
    sessions_.clear();
}

std::set<std::string> RestStandin::liveSessionTokens() const {
    std::lock_guard lock(mutex_);
    std::set<std::string> out;
    for (const auto& [token, lastUse] : sessions_) {
        if (now() - lastUse < options_.sessionLifetime) out.insert(token);
    }
    return out;
}

std::vector<RestStandin::Received> RestStandin::received() const {
    std::lock_guard lock(mutex_);
    return received_;
}

std::vector<RestStandin::Received> RestStandin::received(std::string_view apiPath) const {
    std::lock_guard lock(mutex_);
    std::vector<Received> out;
    for (const auto& r : received_) {
        if (r.apiPath == apiPath) out.push_back(r);
    }
    return out;
}

std::size_t RestStandin::receivedCount() const {
    std::lock_guard lock(mutex_);
    return received_.size();
}

int RestStandin::rejectedCount() const {
    std::lock_guard lock(mutex_);
    return rejected_;
}

std::string RestStandin::lastRejection() const {
    std::lock_guard lock(mutex_);
    return lastRejection_;
}

bool RestStandin::waitForRequests(std::size_t count, std::chrono::milliseconds limit, std::string_view apiPath) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
        if (apiPath.empty()) return received_.size() >= count;
        std::size_t n = 0;
        for (const auto& r : received_) n += r.apiPath == apiPath ? 1 : 0;
        return n >= count;
    });
}

void RestStandin::releaseStalls() {
    {
        std::lock_guard lock(mutex_);
        ++releaseGeneration_;
    }
    changed_.notify_all();
}

std::size_t RestStandin::stalledCount() const {
    std::lock_guard lock(mutex_);
    return stalled_;
}

std::optional<std::string> RestStandin::signedText(std::string_view wireBody, std::string* problem) {
    auto fail = [problem](const char* why) -> std::optional<std::string> {
        if (problem) *problem = why;
        return std::nullopt;
    };
    RawScanner scanner(wireBody);
    auto qor = scanner.member(0, "qorRequest");
    if (!qor) return fail("no qorRequest object");
    auto string = scanner.member(qor->first, "String");
    if (!string) return fail("no String member");
    std::string_view raw = wireBody.substr(string->first, string->second - string->first);
    if (raw.empty() || raw.front() != '{') return fail("String is not an object");
    std::string text;
    text.reserve(raw.size());
    bool inString = false;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        char c = raw[i];
        if (!inString) {
            if (c == '"') inString = true;
            text += c;
            continue;
        }
        if (c == '\\' && i + 1 < raw.size()) {
            if (raw[i + 1] == '/') {
                text += '/';
            } else {
                text += c;
                text += raw[i + 1];
            }
            ++i;
        } else if (c == '/') {
            return fail("a \"/\" on the wire is not written \"\\/\"");
        } else {
            if (c == '"') inString = false;
            text += c;
        }
    }
    return text;
}

std::string RestStandin::checksum(std::string_view token, std::string_view signedText, std::string_view clientKey) {
    std::string message;
    message.append(token).append(signedText).append(clientKey);
    return hex(crypto::hmacSha256(token, message));
}

std::string RestStandin::sessionlessToken(std::string_view email, std::string_view sharedToken, std::int64_t seconds) {
    std::string text;
    text.append(email).append(sharedToken).append(std::to_string(seconds));
    return hex(crypto::md5(text));
}

RestStandin::Kind RestStandin::kindOf(std::string_view apiPath) {
    if (isLoginPath(apiPath)) return Kind::login;
    if (isSessionlessPath(apiPath)) return Kind::sessionless;
    return Kind::session;
}

std::string RestStandin::check(Received& r, Kind kind) const {
    if (r.method != "POST") return "method " + r.method + " is not POST";
    auto parsed = Json::parse(r.wireBody);
    if (!parsed || !parsed.value.isDictionary()) return "the body is not a JSON object";
    const Dictionary& top = *parsed.value.asDictionary();
    if (top.size() != 1 || !parsed.value.dictionaryFor("qorRequest")) return "the body is not {\"qorRequest\":{...}}";
    const Value qor(*parsed.value.dictionaryFor("qorRequest"));
    const std::string* sum = qor.stringFor("Checksum");
    const Dictionary* string = qor.dictionaryFor("String");
    if (!sum || !string || qor.asDictionary()->size() != 2) return "qorRequest does not hold exactly String and Checksum";
    const Value stringValue(*string);
    const Dictionary* request = stringValue.dictionaryFor("Request");
    if (!request || string->size() != 1) return "String does not hold exactly Request";
    r.request = Value(*request);
    r.checksum = *sum;
    std::string problem;
    auto text = signedText(r.wireBody, &problem);
    if (!text) return problem;
    r.signedText = *text;

    const Value* session = r.request.find("Session");
    const std::string* token = session ? session->stringFor("token") : nullptr;
    if (!token) return "no Session token";
    r.token = *token;
    const bool hasClient = r.request.find("Client") != nullptr;
    if (!r.request.find("api")) return "no api block";
    switch (kind) {
        case Kind::login:
            if (!hasClient) return "no Client block";
            if (r.token != options_.loginToken) return "not the login placeholder token";
            break;
        case Kind::sessionless: {
            if (hasClient) return "a Client block in a sessionless request";
            auto seconds = session->integerFor("timestamp");
            const Value* user = session->find("user");
            const std::string* email = user ? user->stringFor("email") : nullptr;
            if (!seconds || !email || !session->find("client")) return "the sessionless Session block is incomplete";
            if (std::fabs(static_cast<double>(*seconds) - now()) > options_.sessionlessWindow) return "stale time stamp";
            if (r.token != sessionlessToken(*email, options_.sessionlessToken, *seconds)) return "wrong sessionless token";
            break;
        }
        case Kind::session:
            if (!hasClient) return "no Client block";
            break;
    }
    const std::string expected = checksum(r.token, r.signedText, options_.clientKey);
    if (!crypto::constantTimeEquals(expected, r.checksum)) return "wrong checksum";
    return {};
}

void RestStandin::handle(const httplib::Request& req, httplib::Response& res) {
    Received r;
    r.apiPath = req.path.substr(options_.prefix.size());
    r.method = req.method;
    r.wireBody = req.body;
    const Kind kind = kindOf(r.apiPath);
    std::string rejection = check(r, kind);
    if (rejection.empty() && req.get_header_value("Content-Type") != kJsonType) rejection = "not the JSON content type";

    auto record = [this, &r] {
        {
            std::lock_guard lock(mutex_);
            received_.push_back(r);
        }
        changed_.notify_all();
    };
    if (!rejection.empty()) {
        r.rejection = rejection;
        r.answerCode = "901";
        {
            std::lock_guard lock(mutex_);
            ++rejected_;
            lastRejection_ = r.apiPath + ": " + rejection;
        }
        log::warn("RestStandin: refused ", r.apiPath, ": ", rejection);
        res.status = 400;
        res.set_content(answerText("901", rejection), kJsonType);
        record();
        return;
    }
    r.accepted = true;

    std::optional<Script> script;
    {
        std::lock_guard lock(mutex_);
        auto it = scripts_.find(r.apiPath);
        if (it != scripts_.end() && it->second.times != 0) {
            script = it->second;
            if (it->second.times > 0) --it->second.times;
        }
    }
    if (script && script->answer == Answer::stall) {
        std::unique_lock lock(mutex_);
        const std::uint64_t generation = releaseGeneration_;
        ++stalled_;
        received_.push_back(r);
        changed_.notify_all();
        changed_.wait(lock, [&] { return stopping_ || releaseGeneration_ != generation; });
        --stalled_;
        if (stopping_) {
            res.status = 503;
            return;
        }
        lock.unlock();
        std::string code;
        answerNormally(r, kind, res, &code);
        return;
    }
    if (script && script->answer != Answer::normal) {
        switch (script->answer) {
            case Answer::code:
                r.answerCode = script->code;
                res.set_content(answerText(script->code, "scripted"), kJsonType);
                break;
            case Answer::status:
                res.status = script->httpStatus;
                res.set_content(script->body, kJsonType);
                break;
            case Answer::body: res.set_content(script->body, kJsonType); break;
            case Answer::garbage:
                res.set_content(script->body.empty() ? std::string("<html>\x01\xff not json") : script->body, "text/html");
                break;
            case Answer::normal:
            case Answer::stall: break;
        }
        record();
        return;
    }
    answerNormally(r, kind, res, &r.answerCode);
    record();
}

void RestStandin::answerNormally(const Received& r, Kind kind, httplib::Response& res, std::string* code) {
    auto reply = [&](std::string_view c, std::string_view message, Dictionary extra = {}) {
        *code = std::string(c);
        res.set_content(answerText(c, message, std::move(extra)), kJsonType);
    };
    const Value* user = r.request.find("User");
    const std::string* email = user ? user->stringFor("email") : nullptr;
    const std::string* password = user ? user->stringFor("password") : nullptr;

    if (r.apiPath == "login" || r.apiPath == "signup") {
        std::lock_guard lock(mutex_);
        if (!email || !password) return reply("104", "email and password required");
        auto account = accounts_.find(*email);
        if (r.apiPath == "login" && (account == accounts_.end() || account->second != *password)) {
            return reply("102", "Invalid email or password");
        }
        if (r.apiPath == "signup") {
            if (account != accounts_.end()) return reply("103", "Account exists");
            accounts_[*email] = *password;
        }
        const std::string token = newToken();
        sessions_[token] = now();
        return reply("000", "OK",
                     Dictionary{{"session", Dictionary{{"token", token}, {"expires_in", options_.sessionLifetime}}},
                                {"user", Dictionary{{"email", *email}, {"filter_token", "ft-" + newToken()}}}});
    }
    if (kind == Kind::session) {
        std::lock_guard lock(mutex_);
        auto it = sessions_.find(r.token);
        if (it == sessions_.end() || now() - it->second >= options_.sessionLifetime) {
            if (it != sessions_.end()) sessions_.erase(it);
            return reply("100", "Session expired");
        }
        if (r.apiPath == "logout") {
            sessions_.erase(it);
            return reply("000", "OK");
        }
        it->second = now();
    }
    reply("000", "OK", Dictionary{{"data", Dictionary{{"path", r.apiPath}}}});
}

}  // namespace kavlo::standin
