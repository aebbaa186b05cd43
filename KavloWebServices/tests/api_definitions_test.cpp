// The shipped API definition lists against the test's own table of operations: one list per API,
// each with its URL, notification, request layout, required elements and an answer layout whose
// records and lists the reader can fill.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "KavloWebServices/KavloWebServices.h"
#include "KavloWebServices/Private/WebServiceIODef.h"
#include "KavloWebServices/Shared/WSDataType.h"
#include "KavloWebServices/tests/OperationTable.h"
#include "platform/deployment/Deployment.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/value/PropertyList.h"
#include "tests/support/TestEnv.h"

using namespace kws;
using namespace kws::test;
namespace fs = std::filesystem;

namespace {

fs::path defsFolder() { return kavlo::test::sourceDir() / "KavloWebServices" / "PlistDefs"; }

kavlo::Dictionary readList(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    kavlo::PlistResult parsed = kavlo::PropertyList::parse(bytes.str());
    EXPECT_TRUE(parsed && parsed.value.isDictionary()) << file;
    return parsed && parsed.value.isDictionary() ? *parsed.value.asDictionary() : kavlo::Dictionary();
}

// Every list of the folder by its "api".
std::map<std::string, kavlo::Dictionary> shippedLists() {
    std::map<std::string, kavlo::Dictionary> out;
    for (const auto& entry : fs::directory_iterator(defsFolder() / "APIDefs")) {
        if (entry.path().extension() != ".plist") continue;
        kavlo::Dictionary d = readList(entry.path());
        auto api = d.find("api");
        EXPECT_TRUE(api != d.end() && api->second.isString()) << entry.path();
        if (api == d.end() || !api->second.isString()) continue;
        EXPECT_FALSE(out.count(*api->second.asString())) << "two lists for " << *api->second.asString();
        out[*api->second.asString()] = d;
    }
    return out;
}

const kavlo::Value* at(const kavlo::Dictionary& d, std::initializer_list<const char*> path) {
    const kavlo::Dictionary* level = &d;
    const kavlo::Value* v = nullptr;
    for (const char* key : path) {
        if (!level) return nullptr;
        auto it = level->find(key);
        if (it == level->end()) return nullptr;
        v = &it->second;
        level = v->asDictionary();
    }
    return v;
}

std::string text(const kavlo::Dictionary& d, std::initializer_list<const char*> path) {
    const kavlo::Value* v = at(d, path);
    return v && v->isString() ? *v->asString() : std::string("<none>");
}

std::set<std::string> words(const std::string& s) {
    std::set<std::string> out;
    std::istringstream in(s);
    for (std::string w; in >> w;) out.insert(w);
    return out;
}

// "WSDevice", or "[Device:WSDevice]" for a list.
std::string declared(const kavlo::Value& v) {
    if (const std::string* s = v.asString()) return *s;
    const kavlo::Array* a = v.asArray();
    if (!a || a->empty() || !a->front().isDictionary() || a->front().asDictionary()->size() != 1) return "<bad>";
    const auto& [item, type] = *a->front().asDictionary()->begin();
    return "[" + item + ":" + (type.isString() ? *type.asString() : "<bad>") + "]";
}

std::string expectedDeclared(const InputKey& k) {
    return *k.item ? std::string("[") + k.item + ":" + k.cls + "]" : std::string(k.cls);
}

// The record classes a layout names, lists' items included.
void recordClasses(const kavlo::Dictionary& layout, std::set<std::string>& out) {
    for (const auto& [key, type] : layout) {
        std::string d = declared(type);
        if (d.rfind("[", 0) == 0) d = d.substr(d.find(':') + 1, d.size() - d.find(':') - 2);
        if (d.rfind("WS", 0) == 0) out.insert(d);
    }
}

const std::set<std::string>& outputListNames() {
    static const std::set<std::string> names{WSOutputAmbienceAudios,
                                             WSOutputAppControls,
                                             WSOutputAppRequests,
                                             WSOutputApplications,
                                             WSOutputCategories,
                                             WSOutputDevices,
                                             WSOutputFilterLevels,
                                             WSOutputFilterSummaries,
                                             WSOutputFilterTokens,
                                             WSOutputGoalSummaries,
                                             WSOutputHappinessQuestions,
                                             WSOutputHappinessResponses,
                                             WSOutputHappinessUserSettings,
                                             WSOutputManagedUserTaskSummaries,
                                             WSOutputManagedUsers,
                                             WSOutputMindfulnessSessions,
                                             WSOutputMindfulnessTags,
                                             WSOutputNetworks,
                                             WSOutputNotificationMessages,
                                             WSOutputNotifications,
                                             WSOutputPhrases,
                                             WSOutputPrivileges,
                                             WSOutputReportFrequencies,
                                             WSOutputReportTypes,
                                             WSOutputResources,
                                             WSOutputRoles,
                                             WSOutputScreenTimeOverrides,
                                             WSOutputScreenTimeRequests,
                                             WSOutputScreenTimes,
                                             WSOutputScreentimeAllowances,
                                             WSOutputScreentimeUsage,
                                             WSOutputScreentimeUsages,
                                             WSOutputSocialMedia,
                                             WSOutputStatus,
                                             WSOutputUsers,
                                             WSOutputVideos,
                                             WSOutputWebsiteRequests,
                                             WSOutputWebsites};
    return names;
}

TEST(ApiDefinitions, OneListPerApiOfTheTable) {
    std::map<std::string, kavlo::Dictionary> lists = shippedLists();
    std::set<std::string> tableApis;
    for (const OperationCase& c : operationCases()) {
        if (*c.api) {
            EXPECT_TRUE(tableApis.insert(c.api).second) << "the table names " << c.api << " twice";
        }
    }
    EXPECT_EQ(tableApis.size(), 174u);
    std::set<std::string> listApis;
    for (const auto& [api, d] : lists) listApis.insert(api);
    EXPECT_EQ(listApis, tableApis);
    // The one name that starts with a slash keeps it.
    EXPECT_TRUE(lists.count("/organization/mindfulness/sessions/summary"));
    EXPECT_FALSE(lists.count(""));
}

TEST(ApiDefinitions, EachListMatchesItsRow) {
    std::map<std::string, kavlo::Dictionary> lists = shippedLists();
    std::set<std::string> notifications;
    for (const OperationCase& c : operationCases()) {
        if (!*c.api) continue;
        SCOPED_TRACE(c.selector);
        auto found = lists.find(c.api);
        ASSERT_NE(found, lists.end());
        const kavlo::Dictionary& d = found->second;
        EXPECT_EQ(text(d, {"url"}), "ws/");
        EXPECT_EQ(text(d, {"notification"}), c.notification);
        EXPECT_TRUE(notifications.insert(c.notification).second) << c.notification << " names two APIs";

        const kavlo::Value* input = at(d, {"input", "APIDef"});
        ASSERT_TRUE(input && input->isDictionary());
        std::map<std::string, std::string> layout;
        for (const auto& [key, type] : *input->asDictionary()) layout[key] = declared(type);
        std::map<std::string, std::string> expected;
        if (c.shape == Shape::Session || c.shape == Shape::CallerClient) {
            expected = {{"Session", "WSSession"}, {"Client", "WSClient"}, {"Api", "WSApi"}};
        }
        for (const InputKey& k : c.keys) expected[k.name] = expectedDeclared(k);
        EXPECT_EQ(layout, expected);

        EXPECT_EQ(words(text(d, {"input", "required"})), c.requiredPaths());
        EXPECT_EQ(text(d, {"input", "optional"}), "");
        EXPECT_EQ(text(d, {"input", "mapping"}), "");
        EXPECT_EQ(text(d, {"output", "mapping"}), "");

        // The library's own reading: what may be missing and what may not.
        WebServiceIODef def(&d);
        for (const std::string& key : c.rootKeys()) {
            bool required = c.requiredPaths().count("Request~" + key) != 0;
            EXPECT_EQ(def.validateKey("Request~" + key), !required) << key;
        }

        const kavlo::Value* output = at(d, {"output", "APIDef"});
        ASSERT_TRUE(output && output->isDictionary());
        EXPECT_EQ(declared(output->asDictionary()->at("Status")), "WSStatus");
        for (const auto& [key, type] : *output->asDictionary()) {
            if (type.isArray()) {
                EXPECT_TRUE(outputListNames().count(key)) << key << " is no WSOutput name";
            }
        }
    }
}

TEST(ApiDefinitions, WhatTheOlderServiceReads) {
    std::map<std::string, kavlo::Dictionary> lists = shippedLists();
    struct Case {
        const char* api;
        const char* notification;
        const char* element;
        const char* type;
    } cases[] = {
        {"login", LoginNotification, "Organization", "WSOrganization"},
        {"login", LoginNotification, "Session", "WSSession"},
        {"device", GetDeviceNotification, "Device", "WSDevice"},
        {"register", RegisterDeviceNotification, "Device", "WSDevice"},
        {"mdm_profile", GetMDMProfileForHashNotification, "Device", "WSDevice"},
        {"filter_token", GetFilterTokenForDeviceNotification, WSOutputFilterTokens, "[FilterToken:WSFilterToken]"},
        {"filter_levels", ListAllGlobalFilterLevelsNotification, WSOutputFilterLevels, "[FilterLevel:WSFilterLevel]"},
        {"managed_user/list", ListAllManagedUsersNotification, WSOutputManagedUsers, "[ManagedUser:WSManagedUser]"},
        {"summary", ListAllManagedUserFilterSummariesNotification, WSOutputFilterSummaries,
         "[FilterSummary:WSFilterSummary]"},
        {"filter/networks/list", ListAllManagedUserFilterNetworksNotification, WSOutputManagedUsers,
         "[ManagedUser:WSManagedUser]"},
        {"signup", SignUpNotification, "Session", "WSSession"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.api);
        ASSERT_TRUE(lists.count(c.api));
        EXPECT_EQ(text(lists[c.api], {"notification"}), c.notification);
        const kavlo::Value* type = at(lists[c.api], {"output", "APIDef", c.element});
        ASSERT_TRUE(type);
        EXPECT_EQ(declared(*type), c.type);
    }
}

// Every record class a list names is a record class with an object definition.
TEST(ApiDefinitions, EveryNamedRecordClassExists) {
    std::set<std::string> classes;
    for (const auto& [api, d] : shippedLists()) {
        for (const char* side : {"input", "output"}) {
            if (const kavlo::Value* layout = at(d, {side, "APIDef"}); layout && layout->isDictionary())
                recordClasses(*layout->asDictionary(), classes);
        }
    }
    EXPECT_GT(classes.size(), 40u);
    for (const std::string& cls : classes) {
        EXPECT_TRUE(WSDataType::isRecordClass(cls)) << cls;
        EXPECT_TRUE(fs::exists(defsFolder() / "ObjectDefs" / (cls + ".plist"))) << cls;
    }
}

TEST(ApiDefinitions, TheClientLoadsEveryList) {
    kavlo::Deployment deployment(
        {{"KAVLO_XML_DEFS_DIR", defsFolder().string()}, {"KAVLO_XML_PLACEHOLDER_KEY", "Ph8-char"}});
    KavloWebServicesOptions options;
    options.callerExecutor = kavlo::DispatchQueue::create("Caller");
    auto client = KavloWebServices::kavloWebServiceWithBaseUrl("https://127.0.0.1:1/kavlo/", "k", deployment, options);
    ASSERT_TRUE(client);
    EXPECT_EQ(client->webServiceDefs().size(), 174u);
    for (const OperationCase& c : operationCases()) {
        if (*c.api) {
            EXPECT_TRUE(client->apiDefinitionFor(c.api)) << c.api;
        }
    }
}

}  // namespace
