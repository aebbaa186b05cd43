#include "tests/standins/RestStandin.h"

#include <cmath>

#include "platform/crypto/Crypto.h"
#include "platform/log/Log.h"
#include "platform/value/Json.h"

namespace kavlo::standin {

namespace {

constexpr const char* kJsonType = "application/json; charset=utf-8";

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
        while (pos_ < t_.size() && (t_[pos_] == ' ' || t_[pos_] == '\t' || t_[pos_] == '\n' || t_[pos_] == '\r'))
            ++pos_;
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

std::string hex(const Data& d) {
    return crypto::hexEncode(crypto::ByteView(d.data(), d.size()), crypto::HexCase::Lower);
}

std::string answerText(std::string_view code, std::string_view message, Dictionary extra = {}) {
    Dictionary qor = std::move(extra);
    qor["status"] =
        Dictionary{{"code", std::string(code)}, {"message", std::string(message)}, {"error", std::string(message)}};
    return Json::serialize(Value(Dictionary{{"qorResponse", Value(std::move(qor))}}));
}

}  // namespace

RestStandin::RestStandin(Options options) : options_(std::move(options)), server_(options_.server) {
    if (!options_.clock) options_.clock = Clock::system();
    for (const auto& [email, password] : options_.accounts) {
        accounts_[email] = Account{.email = email, .password = password, .uuid = "acct-" + newToken()};
    }
    server_.route("POST", options_.prefix + "*",
                  [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); });
    for (const char* m : {"GET", "PUT", "DELETE", "PATCH"}) {
        server_.route(m, options_.prefix + "*",
                      [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); });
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

void RestStandin::addAccount(Account account) {
    std::lock_guard lock(mutex_);
    if (account.uuid.empty()) account.uuid = "acct-" + newToken();
    const std::string email = account.email;
    accounts_[email] = std::move(account);
}

void RestStandin::setPassword(const std::string& email, const std::string& password) {
    std::lock_guard lock(mutex_);
    Account& a = accounts_[email];
    if (a.email.empty()) a = Account{.email = email, .uuid = "acct-" + newToken()};
    a.password = password;
}

bool RestStandin::addChild(const std::string& email, Child child) {
    std::lock_guard lock(mutex_);
    Account* a = findAccountLocked(email);
    if (!a) return false;
    for (Child& c : a->children) {
        if (c.uuid == child.uuid) {
            c = std::move(child);
            return true;
        }
    }
    a->children.push_back(std::move(child));
    return true;
}

bool RestStandin::updateChild(const std::string& uuid, const std::function<void(Child&)>& change) {
    std::lock_guard lock(mutex_);
    Child* c = findChildLocked(uuid);
    if (!c) return false;
    change(*c);
    return true;
}

bool RestStandin::setDashboardSummary(const std::string& email, Value summary) {
    std::lock_guard lock(mutex_);
    Account* a = findAccountLocked(email);
    if (!a) return false;
    a->dashboardSummary = std::move(summary);
    return true;
}

void RestStandin::addDevice(Device device) {
    std::lock_guard lock(mutex_);
    for (Device& d : devices_) {
        if (d.uuid == device.uuid) {
            d = std::move(device);
            return;
        }
    }
    devices_.push_back(std::move(device));
}

void RestStandin::setEnrolmentProfileURL(std::optional<std::string> url) {
    std::lock_guard lock(mutex_);
    enrolmentProfileUrl_ = std::move(url);
}

bool RestStandin::setDeviceStatus(const std::string& uuidOrProfileHash, std::string status) {
    std::lock_guard lock(mutex_);
    Device* d = findDeviceLocked(uuidOrProfileHash);
    if (!d) return false;
    d->status = std::move(status);
    return true;
}

std::vector<RestStandin::Device> RestStandin::devices() const {
    std::lock_guard lock(mutex_);
    return devices_;
}

std::optional<RestStandin::Account> RestStandin::account(const std::string& email) const {
    std::lock_guard lock(mutex_);
    auto it = accounts_.find(email);
    return it == accounts_.end() ? std::nullopt : std::optional<Account>(it->second);
}

std::optional<RestStandin::Device> RestStandin::device(const std::string& uuidOrProfileHash) const {
    std::lock_guard lock(mutex_);
    for (const Device& d : devices_) {
        if (d.uuid == uuidOrProfileHash || d.profileHash == uuidOrProfileHash) return d;
    }
    return std::nullopt;
}

std::vector<Value> RestStandin::graceTimeRequests() const {
    std::lock_guard lock(mutex_);
    return graceTimeRequests_;
}

std::vector<std::string> RestStandin::servedPaths() {
    std::vector<std::string> out;
    for (const RestPathRow& r : restPathRows()) out.emplace_back(r.path);
    return out;
}

RestStandin::Account* RestStandin::findAccountLocked(const std::string& email) {
    auto it = accounts_.find(email);
    return it == accounts_.end() ? nullptr : &it->second;
}

RestStandin::Child* RestStandin::findChildLocked(const std::string& uuid) {
    for (auto& [email, a] : accounts_) {
        for (Child& c : a.children) {
            if (c.uuid == uuid) return &c;
        }
    }
    return nullptr;
}

RestStandin::Device* RestStandin::findDeviceLocked(const std::string& uuidOrProfileHash) {
    if (uuidOrProfileHash.empty()) return nullptr;
    for (Device& d : devices_) {
        if (d.uuid == uuidOrProfileHash || d.profileHash == uuidOrProfileHash) return &d;
    }
    return nullptr;
}

void RestStandin::expireSessions() {
    std::lock_guard lock(mutex_);
    sessions_.clear();
}

std::set<std::string> RestStandin::liveSessionTokens() const {
    std::lock_guard lock(mutex_);
    std::set<std::string> out;
    for (const auto& [token, session] : sessions_) {
        if (now() - session.lastUse < options_.sessionLifetime) out.insert(token);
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

void RestStandin::forgetRejections() {
    std::lock_guard lock(mutex_);
    rejected_ = 0;
    lastRejection_.clear();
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

std::string RestStandin::check(Received& r, const RestPathRow* row) const {
    if (!row) return "no such path";
    if (r.method != row->method) return "method " + r.method + " is not " + std::string(row->method);
    auto parsed = Json::parse(r.wireBody);
    if (!parsed || !parsed.value.isDictionary()) return "the body is not a JSON object";
    const Dictionary& top = *parsed.value.asDictionary();
    if (top.size() != 1 || !parsed.value.dictionaryFor("qorRequest")) return "the body is not {\"qorRequest\":{...}}";
    const Value qor(*parsed.value.dictionaryFor("qorRequest"));
    const std::string* sum = qor.stringFor("Checksum");
    const Dictionary* string = qor.dictionaryFor("String");
    if (!sum || !string || qor.asDictionary()->size() != 2)
        return "qorRequest does not hold exactly String and Checksum";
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
    switch (row->auth) {
        case RestAuth::login:
            if (!hasClient) return "no Client block";
            if (r.token != options_.loginToken) return "not the login placeholder token";
            break;
        case RestAuth::sessionless: {
            if (hasClient) return "a Client block in a sessionless request";
            auto seconds = session->integerFor("timestamp");
            const Value* user = session->find("user");
            const std::string* email = user ? user->stringFor("email") : nullptr;
            if (!seconds || !email || !session->find("client")) return "the sessionless Session block is incomplete";
            if (std::fabs(static_cast<double>(*seconds) - now()) > options_.sessionlessWindow)
                return "stale time stamp";
            if (r.token != sessionlessToken(*email, options_.sessionlessToken, *seconds))
                return "wrong sessionless token";
            r.account = *email;
            break;
        }
        case RestAuth::session:
            if (!hasClient) return "no Client block";
            break;
    }
    const std::string expected = checksum(r.token, r.signedText, options_.clientKey);
    if (!crypto::constantTimeEquals(expected, r.checksum)) return "wrong checksum";
    return checkMembers(*row, *request);
}

void RestStandin::handle(const httplib::Request& req, httplib::Response& res) {
    Received r;
    r.apiPath = req.path.substr(options_.prefix.size());
    r.method = req.method;
    r.wireBody = req.body;
    const RestPathRow* row = restPathRow(r.apiPath);
    std::string rejection = check(r, row);
    if (rejection.empty() && req.get_header_value("Content-Type") != kJsonType) rejection = "not the JSON content type";

    auto record = [this, &r] {
        {
            std::lock_guard lock(mutex_);
            received_.push_back(r);
            keepNewest(received_, options_.server.recordLimit);
        }
        changed_.notify_all();
    };
    if (!rejection.empty()) {
        r.rejection = rejection;
        r.answerCode = "901";
        {
            std::lock_guard lock(mutex_);
            ++rejected_;
            lastRejection_ = r.method + " " + r.apiPath + ": " + rejection;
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
        answerNormally(r, *row, res);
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
                res.set_content(script->body.empty() ? std::string("<html>\x01\xff not json") : script->body,
                                "text/html");
                break;
            case Answer::normal:
            case Answer::stall: break;
        }
        record();
        return;
    }
    answerNormally(r, *row, res);
    record();
}

void RestStandin::answerNormally(Received& r, const RestPathRow& row, httplib::Response& res) {
    Dictionary members;
    std::string code;
    {
        std::lock_guard lock(mutex_);
        std::string email = r.account;
        if (row.auth == RestAuth::session) {
            auto it = sessions_.find(r.token);
            if (it == sessions_.end() || now() - it->second.lastUse >= options_.sessionLifetime) {
                if (it != sessions_.end()) sessions_.erase(it);
                code = "100";
            } else if (r.apiPath == "logout") {
                sessions_.erase(it);
                code = "000";
            } else {
                it->second.lastUse = now();
                email = it->second.email;
            }
        }
        r.account = email;
        if (code.empty()) code = answerFromState(r, email, members);
    }
    r.answerCode = code;
    res.set_content(answerText(code, code == "000" ? "OK" : "refused", std::move(members)), kJsonType);
}

namespace {

Value textOrNull(const std::optional<std::string>& t) { return t ? Value(*t) : Value(); }

Dictionary childJson(const RestStandin::Child& c) {
    return Dictionary{{"uuid", c.uuid},
                      {"name", textOrNull(c.name)},
                      {"age", c.age},
                      {"gender", textOrNull(c.gender)},
                      {"thumbnail", textOrNull(c.thumbnail)},
                      {"sorvel_id", textOrNull(c.sorvelId)},
                      {"kavlo_user_id", textOrNull(c.kavloUserId)},
                      {"filter_level_id", textOrNull(c.filterLevelId)}};
}

Dictionary deviceJson(const RestStandin::Device& d) {
    return Dictionary{{"uuid", d.uuid},
                      {"udid", d.udid},
                      {"profile_hash", d.profileHash},
                      {"name", d.name},
                      {"platform", d.platform},
                      {"account_uuid", d.accountUuid},
                      {"status", d.status},
                      {"is_supervised", d.isSupervised},
                      {"push_token", d.pushToken},
                      {"mdm_profile_url", textOrNull(d.mdmProfileUrl)}};
}

// A text member of one of the request's objects, or "".
std::string textIn(const Value& request, std::string_view object, std::string_view member) {
    const Value* o = request.find(std::string(object));
    const std::string* t = o ? o->stringFor(std::string(member)) : nullptr;
    return t ? *t : std::string();
}

}  // namespace

std::string RestStandin::answerFromState(const Received& r, const std::string& email, Dictionary& members) {
    const std::string& path = r.apiPath;
    const Value& q = r.request;
    Account* account = findAccountLocked(email);

    if (path == "login" || path == "signup") {
        const std::string e = textIn(q, "User", "email");
        const std::string password = textIn(q, "User", "password");
        if (e.empty() || password.empty()) return "104";
        Account* a = findAccountLocked(e);
        if (path == "signup") {
            if (a) return "103";
            accounts_[e] = Account{.email = e, .password = password, .uuid = "acct-" + newToken()};
            a = &accounts_[e];
        } else if (!a || a->password != password) {
            return "102";
        }
        const std::string token = newToken();
        sessions_[token] = SessionState{now(), e};
        Array children;
        for (const Child& c : a->children) children.emplace_back(childJson(c));
        members["session"] = Dictionary{{"token", token}, {"expires_in", options_.sessionLifetime}};
        members["user"] = Dictionary{
            {"uuid", a->uuid}, {"email", e}, {"name", textOrNull(a->name)}, {"thumbnail", textOrNull(a->thumbnail)}};
        members["managed_users"] = std::move(children);
        return "000";
    }
    if (path == "user/password/reset") return findAccountLocked(textIn(q, "User", "email")) ? "000" : "105";
    if (!account) return "000";  // a sessionless report for an account the server has no record of

    if (path == "device/register") {
        const std::string hash = textIn(q, "device", "profile_hash");
        Device* d = findDeviceLocked(hash);
        if (!d) {
            devices_.push_back(Device{.uuid = "dev-" + newToken(),
                                      .profileHash = hash,
                                      .accountUuid = account->uuid,
                                      .mdmProfileUrl = enrolmentProfileUrl_});
            d = &devices_.back();
        }
        members["device"] = deviceJson(*d);
        return "000";
    }
    if (path == "device/mdm-profile" || path == "device/device-info" || path == "device/migrate") {
        const Device* d = findDeviceLocked(path == "device/device-info" ? textIn(q, "device", "uuid")
                                                                        : textIn(q, "device", "profile_hash"));
        if (!d && path == "device/mdm-profile" && enrolmentProfileUrl_) {
            members["device"] = Dictionary{{"mdm_profile_url", *enrolmentProfileUrl_}};
            return "000";
        }
        if (!d) return "301";
        if (path == "device/mdm-profile")
            members["device"] = Dictionary{{"mdm_profile_url", textOrNull(d->mdmProfileUrl)}};
        if (path == "device/device-info") members["device"] = deviceJson(*d);
        return "000";
    }
    if (path == "device/filter-token") {
        Array tokens;
        for (const Child& c : account->children) {
            tokens.emplace_back(Dictionary{{"filter_token", textOrNull(c.filterToken)}, {"managed_user_uuid", c.uuid}});
        }
        members["filter_tokens"] = std::move(tokens);
        return "000";
    }
    if (path == "filter/networks/list") {
        Array children;
        for (const Child& c : account->children) {
            Array networks;
            for (const Network& n : c.networks)
                networks.emplace_back(Dictionary{{"address", n.address}, {"mask", n.mask}});
            children.emplace_back(Dictionary{{"uuid", c.uuid}, {"managed_networks", std::move(networks)}});
        }
        members["managed_users"] = std::move(children);
        return "000";
    }
    if (path == "managed-user/add") {
        const Value* given = q.find("ManagedUser");
        Child c{.uuid = "kid-" + newToken()};
        if (given) {
            if (const std::string* n = given->stringFor("name")) c.name = *n;
            if (const std::string* g = given->stringFor("gender")) c.gender = *g;
            if (const Value* age = given->find("age")) c.age = *age;
            if (const std::string* level = given->stringFor("filter_level_id")) c.filterLevelId = *level;
        }
        c.kavloUserId = "ku-" + newToken();
        // A filter token of its own, so the new child is filtered as soon as an account uses it.
        c.filterToken = "ft-" + newToken();
        account->children.push_back(c);
        members["managed_user"] = childJson(c);
        return "000";
    }
    if (path == "screentime/summary") {
        Array summaries;
        for (const Child& c : account->children) {
            if (c.allowances.isNull()) continue;
            summaries.emplace_back(Dictionary{{"managed_user_uuid", c.uuid}, {"screentime_summary", c.allowances}});
        }
        members["screentime_summaries"] = std::move(summaries);
        return "000";
    }
    if (path == "dashboard/summary") {
        if (!account->dashboardSummary.isNull()) members["summary"] = account->dashboardSummary;
        return "000";
    }
    if (path == "child/web-url") {
        const Child* c = findChildLocked(textIn(q, "managed_user", "uuid"));
        if (!c) return "301";
        members["url"] = textOrNull(c->dashboardUrl);
        return "000";
    }
    if (path == "managed-user/grace-time/request" || path == "managed-user/grace-time/request-ios") {
        const Value* grace = q.find("grace_time");
        graceTimeRequests_.push_back(grace ? *grace : Value());
        return findChildLocked(textIn(q, "grace_time", "managed_user_uuid")) ? "000" : "301";
    }
    if (path == "user/managed_user/screen_time/usage/update") {
        const Child* c = findChildLocked(textIn(q, "managed_user", "uuid"));
        if (c && !c->usageAnswer.isNull()) members["screentime_usage"] = c->usageAnswer;
        return "000";
    }
    members["data"] = Dictionary{{"path", path}};
    return "000";
}

}  // namespace kavlo::standin
