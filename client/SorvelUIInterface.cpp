#include "client/SorvelUIInterface.h"

#include <utility>

#include "client/UIErrors.h"
#include "client/UIReplyValues.h"
#include "platform/log/Log.h"

namespace kavlo::ui::sorvel {

// --- Launch arguments ----------------------------------------------------------------------------

LoginArguments parseArguments(const std::vector<std::string>& arguments, std::istream* passwordInput) {
    LoginArguments result;
    bool passwordRead = false;
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (argument != "-u" && argument != "-p") break;
        if (i + 1 >= arguments.size()) break;
        const std::string& value = arguments[++i];
        if (argument == "-u") {
            result.userEmail = value;
        } else if (value != "-") {
            // The credential itself on the command line: refused, and an earlier one dropped.
            result.passwordOnCommandLine = true;
        } else if (!passwordRead && passwordInput) {
            // Standard input is read once; a second "-p -" keeps the first line.
            passwordRead = true;
            std::string line;
            if (std::getline(*passwordInput, line)) {
                if (!line.empty() && line.back() == '\r') line.pop_back();
                if (!line.empty()) result.userPassword = line;
            }
        }
    }
    if (result.passwordOnCommandLine) result.userPassword.reset();
    return result;
}

// --- Interface -----------------------------------------------------------------------------------

UIInterface::UIInterface(UIInterfaceOptions options) : options_(std::move(options)) {}

std::shared_ptr<UIInterface> UIInterface::create(UIInterfaceOptions options) {
    options.connection.commands = &UICommandTable::kavloSorvelForMac();
    std::shared_ptr<UIInterface> ui(new UIInterface(std::move(options)));
    MutexLock lock(ui->mutex_);
    ui->connection_ = ui->makeConnection();
    return ui;
}

std::shared_ptr<UIConnection> UIInterface::makeConnection() {
    return UIConnection::initWithHostName(options_.host, options_.port, weak_from_this(), nullptr, options_.connection);
}

std::shared_ptr<UIConnection> UIInterface::connection() const {
    MutexLock lock(mutex_);
    return connection_;
}

void UIInterface::didCloseUIConnection(const std::shared_ptr<UIConnection>& connection) {
    MutexLock lock(mutex_);
    if (connection_ != connection) return;
    connection_.reset();
    log::info("UI Connection closed");
}

bool UIInterface::loginWithEmail(const std::string& email, const std::string& md5Passwd, LoginCompletion completion) {
    std::shared_ptr<UIConnection> c;
    {
        MutexLock lock(mutex_);
        if (!connection_) connection_ = makeConnection();
        c = connection_;
    }
    Dictionary params{{"user", Value(Dictionary{{"email", Value(email)}, {"passwd", Value(md5Passwd)}})}};
    c->sendCommand(kLoginCommand, std::move(params),
                   [completion = std::move(completion)](std::optional<Dictionary> response, OptError error) {
                       if (!completion) return;
                       if (error || !response) {
                           completion({}, {}, std::move(error));
                           return;
                       }
                       LoginReply reply = ui::UIInterface::readLoginReply(*response, false);
                       completion(std::move(reply.profiles), std::move(reply.mapping), std::nullopt);
                   });
    return true;
}

void UIInterface::statusWithUID(std::int64_t uid, StatusCompletion completion) {
    auto c = connection();
    if (!c) {
        // No reconnect here: only the next login makes a new connection.
        if (completion) completion(nullptr, uiError(uierror::kConnectionClosed));
        return;
    }
    Dictionary params;
    if (uid > 0) params["macuser"] = Value(Dictionary{{"uid", Value(std::to_string(uid))}});
    c->sendCommand(kStatusCommand, std::move(params),
                   [completion = std::move(completion)](std::optional<Dictionary> response, OptError error) {
                       if (!completion) return;
                       if (error || !response) {
                           completion(nullptr, std::move(error));
                           return;
                       }
                       completion(readStatusReply(*response), std::nullopt);
                   });
}

std::shared_ptr<KavloFilterStatus> UIInterface::readStatusReply(const Dictionary& response) {
    auto status = std::make_shared<KavloFilterStatus>();
    static_cast<ui::KavloFilterStatus&>(*status) = *ui::UIInterface::readStatusReply(response);
    // This build counts the entry, whatever its value.
    const Dictionary* filter = dictionaryMember(response, "filter");
    status->filteringEnabled = filter && member(*filter, "filtering") != nullptr;
    status->migrationStatus = stringMember(response, "migrationStatus");
    return status;
}

void UIInterface::sendOrClosed(int command, std::optional<Dictionary> params, ErrorCompletion completion) {
    auto c = connection();
    if (!c) {
        if (completion) completion(uiError(uierror::kConnectionClosed));
        return;
    }
    c->sendCommand(command, std::move(params),
                   [completion = std::move(completion)](std::optional<Dictionary>, OptError error) {
                       if (completion) completion(std::move(error));
                   });
}

void UIInterface::updateMapping(const KavloMapping& mapping, ErrorCompletion completion) {
    sendOrClosed(kMapCommand, Dictionary{{"mapping", Value(ui::UIInterface::mappingParameters(mapping))}},
                 std::move(completion));
}

namespace {
Value flag(bool on) { return Value(std::int64_t{on ? 1 : 0}); }
}  // namespace

void UIInterface::setNotifierState(bool show, ErrorCompletion completion) {
    sendOrClosed(kNotifierStateCommand, Dictionary{{"show", flag(show)}}, std::move(completion));
}

void UIInterface::setAutoUpdateCheckState(bool enabled, ErrorCompletion completion) {
    sendOrClosed(kAutoUpdateCheckCommand, Dictionary{{"enabled", flag(enabled)}}, std::move(completion));
}

void UIInterface::setAutoUpdateDownloadState(bool enabled, ErrorCompletion completion) {
    sendOrClosed(kAutoUpdateDownloadCommand, Dictionary{{"enabled", flag(enabled)}}, std::move(completion));
}

void UIInterface::setSendDiagnosticsState(bool send, ErrorCompletion completion) {
    sendOrClosed(kSendDiagnosticsCommand, Dictionary{{"send", flag(send)}}, std::move(completion));
}

void UIInterface::setStagingState(bool enabled, ErrorCompletion completion) {
    sendOrClosed(kUseStagingCommand, Dictionary{{"enabled", flag(enabled)}}, std::move(completion));
}

void UIInterface::uninstallKavloWithCompletionHandler(ErrorCompletion completion) {
    sendOrClosed(kUninstallCommand, std::nullopt, std::move(completion));
}

}  // namespace kavlo::ui::sorvel
