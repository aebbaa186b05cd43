#include "tests/standins/EdmStandin.h"

#include <utility>

#include "platform/value/PropertyList.h"

namespace kavlo::standin {

namespace {

std::string reply(const std::string& body, int status = 200) {
    return "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Error") +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace

EdmStandin::EdmStandin(Options options) : options_(std::move(options)) {
    RawStandin::Options p;
    p.tls = true;
    p.certificateChainFile = options_.certificateChainFile;
    p.keyFile = options_.keyFile;
    profileServer_ = std::make_unique<RawStandin>(p);
    p.clientCaFile = options_.clientCaFile;
    commandServer_ = std::make_unique<RawStandin>(p);
}

EdmStandin::~EdmStandin() {
    commandServer_->stop();
    profileServer_->stop();
}

bool EdmStandin::start() {
    if (!profileServer_->start() || !commandServer_->start()) return false;
    profileServer_->setHandler([this](RawStandin::Conn& c) {
        if (!c.readRequest()) return;
        std::string body;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (profileBody_) body = *profileBody_;
        }
        if (body.empty()) {
            Dictionary identity;
            identity["PayloadType"] = "com.apple.security.pkcs12";
            identity["PayloadContent"] = options_.identityBundle;
            identity["Password"] = options_.identityPassword;
            Dictionary mdm;
            mdm["PayloadType"] = "com.apple.mdm";
            mdm["ServerURL"] = serverURL();
            Dictionary profile;
            profile["PayloadContent"] = Array{Value(identity), Value(mdm)};
            body = PropertyList::toXML(Value(profile));
        }
        c.send(reply(body));
        c.close();
    });
    commandServer_->setHandler([this](RawStandin::Conn& c) { serve(c); });
    return true;
}

std::string EdmStandin::profileURL() const { return profileServer_->url("/profile"); }
std::string EdmStandin::serverURL() const { return commandServer_->url("/mdm"); }
int EdmStandin::serverPort() const { return commandServer_->port(); }

void EdmStandin::setProfileBody(std::string body) {
    std::lock_guard<std::mutex> lock(mutex_);
    profileBody_ = std::move(body);
}

void EdmStandin::queueCommand(Dictionary command) {
    std::lock_guard<std::mutex> lock(mutex_);
    commands_.push_back(std::move(command));
}

void EdmStandin::setMisbehaviour(Misbehaviour m) {
    std::lock_guard<std::mutex> lock(mutex_);
    misbehaviour_ = m;
}

std::vector<std::string> EdmStandin::requests() const { return commandServer_->requests(); }

std::vector<Value> EdmStandin::messages() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
}

int EdmStandin::connectionCount() const { return commandServer_->connectionCount(); }

void EdmStandin::serve(RawStandin::Conn& c) {
    auto request = c.readRequest();
    if (!request) return;
    const auto split = request->find("\r\n\r\n");
    const std::string body = split == std::string::npos ? std::string() : request->substr(split + 4);
    auto parsed = PropertyList::parse(body);
    Misbehaviour m;
    std::optional<Dictionary> next;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        messages_.push_back(parsed ? parsed.value : Value());
        m = misbehaviour_;
        const bool wantsCommand = parsed && !parsed.value.find("MessageType");
        if (wantsCommand && !commands_.empty()) {
            next = std::move(commands_.front());
            commands_.pop_front();
        }
    }
    switch (m) {
        case Misbehaviour::kStall: c.holdUntilClosed(); return;
        case Misbehaviour::kCloseMidReply:
            c.send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n<?xml");
            c.close();
            return;
        case Misbehaviour::kOversizedBody:
            c.send("HTTP/1.1 200 OK\r\nContent-Length: 100000000000\r\n\r\n");
            c.holdUntilClosed();
            return;
        case Misbehaviour::kStatus500:
            c.send(reply("", 500));
            c.close();
            return;
        case Misbehaviour::kNone: break;
    }
    if (parsed && parsed.value.find("MessageType")) {
        c.send(reply(PropertyList::toXML(Value(Dictionary{}))));
    } else if (next) {
        c.send(reply(PropertyList::toXML(Value(*next))));
    } else {
        c.send(reply(""));
    }
}

}  // namespace kavlo::standin
