#include "client/UICommandTable.h"

#include <utility>

namespace kavlo::ui {

namespace {

// name, hash, token added, token required, token taken
constexpr bool Y = true;
constexpr bool N = false;

}  // namespace

UICommandTable::UICommandTable(const char* name, std::vector<UICommandSpec> commands, int keepAlive,
                               bool errorDomainFromReply)
    : name_(name), commands_(std::move(commands)), keepAlive_(keepAlive), errorDomainFromReply_(errorDomainFromReply) {}

const UICommandTable& UICommandTable::kavloForMac() {
    static const UICommandTable table("Kavlo-For-Mac",
                                      {
                                          {"initialize", N, Y, N, N},
                                          {"login", Y, N, N, Y},
                                          {"firstlogin", Y, N, N, Y},
                                          {"migratelogin", Y, N, N, Y},
                                          {"register", Y, Y, N, N},
                                          {"map", Y, Y, Y, N},
                                          {"status", Y, Y, Y, N},
                                          {"keepalive", N, Y, N, N},
                                          {"syncnow", Y, N, N, N},
                                          {"updatecheck", Y, N, N, N},
                                          {"notifierstate", Y, Y, N, N},
                                          {"autoupdatecheck", Y, Y, N, N},
                                          {"autoupdatedownload", Y, Y, N, N},
                                          {"senddiagnostics", Y, Y, N, N},
                                          {"usestaging", Y, Y, N, N},
                                          {"uninstall", Y, Y, Y, N},
                                          {"enableparentmode", Y, Y, N, N},
                                          {"resetpassword", Y, Y, N, N},
                                          // Adding a child changes the parent's account: the
                                          // service wants the token, so it goes with it.
                                          {"addchild", Y, Y, Y, N},
                                      },
                                      kKeepAliveCommand, true);
    return table;
}

const UICommandTable& UICommandTable::kavloSorvelForMac() {
    // The older control application knows fewer commands, each with the newer one's rules.
    static const UICommandTable table = [] {
        std::vector<UICommandSpec> commands;
        for (const char* name :
             {"initialize", "login", "map", "status", "keepalive", "syncnow", "updatecheck", "notifierstate",
              "autoupdatecheck", "autoupdatedownload", "senddiagnostics", "usestaging", "uninstall"}) {
            commands.push_back(*kavloForMac().command(kavloForMac().indexOf(name)));
        }
        return UICommandTable("KavloSorvel-For-Mac", std::move(commands), 4, true);
    }();
    return table;
}

namespace {

// The notifiers' and the lock application's tables share their first rows.
std::vector<UICommandSpec> notifierCommands(std::size_t count, std::vector<UICommandSpec> more = {}) {
    static const UICommandSpec kShared[] = {
        {"initialize", N, N, N, N}, {"login", Y, N, N, Y},   {"map", Y, Y, Y, N},         {"status", Y, Y, N, N},
        {"keepalive", N, N, N, N},  {"syncnow", Y, N, N, N}, {"updatecheck", Y, Y, N, N}, {"opendashboard", Y, Y, N, N},
    };
    std::vector<UICommandSpec> commands(std::begin(kShared), std::begin(kShared) + count);
    commands.insert(commands.end(), more.begin(), more.end());
    return commands;
}

}  // namespace

const UICommandTable& UICommandTable::kavloNotifier() {
    static const UICommandTable table("KavloNotifier", notifierCommands(8), 4, false);
    return table;
}

const UICommandTable& UICommandTable::kavloSorvelNotifier() {
    static const UICommandTable table("KavloSorvelNotifier", notifierCommands(7), 4, false);
    return table;
}

const UICommandTable& UICommandTable::horalux() {
    static const UICommandTable table(
        "Horalux", notifierCommands(8, {{"requestgracetime", Y, N, N, N}, {"getdashboardurl", Y, N, N, N}}), 4, false);
    return table;
}

const std::vector<const UICommandTable*>& UICommandTable::all() {
    static const std::vector<const UICommandTable*> tables = {&kavloForMac(), &kavloSorvelForMac(), &kavloNotifier(),
                                                              &kavloSorvelNotifier(), &horalux()};
    return tables;
}

const UICommandSpec* UICommandTable::command(long index) const {
    if (index < 0 || static_cast<std::size_t>(index) >= commands_.size()) return nullptr;
    return &commands_[static_cast<std::size_t>(index)];
}

int UICommandTable::indexOf(std::string_view commandName) const {
    for (std::size_t i = 0; i < commands_.size(); ++i) {
        if (commandName == commands_[i].name) return static_cast<int>(i);
    }
    return -1;
}

}  // namespace kavlo::ui
