#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

#include "KavloWebServices/DataTypes/WSOrganization.h"
#include "KavloWebServices/DataTypes/WSRole.h"
#include "KavloWebServices/DataTypes/WSSession.h"
#include "KavloWebServices/DataTypes/WSStatus.h"
#include "KavloWebServices/DataTypes/WSUser.h"
#include "KavloWebServices/Shared/KavloWebServicesConstants.h"
#include "KavloWebServices/Shared/WSDataType.h"
#include "platform/deployment/Deployment.h"
#include "platform/value/PropertyList.h"
#include "tests/support/TestEnv.h"

using namespace kws;
namespace fs = std::filesystem;

namespace {

fs::path defsDir() { return kavlo::test::sourceDir() / "KavloWebServices" / "PlistDefs"; }

class WSDataTypeTest : public ::testing::Test {
protected:
    void SetUp() override { WSDataType::setDefinitionsFolder(defsDir().string()); }
};

kavlo::Value readPlist(const fs::path& file) {
    kavlo::PlistResult r = kavlo::PropertyList::parse(kavlo::test::readFile(file));
    EXPECT_TRUE(r) << file << ": " << (r.error ? r.error->localizedDescription() : "");
    return r.value;
}

TEST_F(WSDataTypeTest, OnlyRegisteredNamesMakeRecords) {
    RecordPtr user = WSDataType::create("WSUser");
    ASSERT_TRUE(user);
    EXPECT_STREQ(user->className(), "WSUser");
    EXPECT_TRUE(std::dynamic_pointer_cast<WSUser>(user));
    for (const char* name : {"", "WSNoSuchClass", "wsuser", "../ObjectDefs/WSUser", "WSUser.plist", "NSString"}) {
        EXPECT_FALSE(WSDataType::create(name)) << name;
        EXPECT_FALSE(WSDataType::isRecordClass(name)) << name;
        EXPECT_FALSE(WSDataType::dictionaryForClass(name)) << name;
    }
    EXPECT_EQ(user->defPath(), (defsDir() / "ObjectDefs").string());
}

TEST_F(WSDataTypeTest, FillingFromADictionaryMatchesNamesUpToTheFirstLettersCase) {
    auto user = std::make_shared<WSUser>();
    auto role = std::make_shared<WSRole>();
    user->initObjectFromDictionary({
        {"email", "p@example.com"},
        {"UserName", "Pat"},                // first letter differs: userName
        {"managedUsers", WSObjectArray{}},  // ManagedUsers
        {"Role", role},
        {"USERNAME", "ignored"},  // other case differences name nothing
        {"noSuchProperty", "ignored"},
        {"acceptTerms", 1},
    });
    EXPECT_EQ(user->email(), WSObject("p@example.com"));
    EXPECT_EQ(user->userName(), WSObject("Pat"));
    EXPECT_EQ(user->ManagedUsers(), WSObject(WSObjectArray{}));
    EXPECT_EQ(user->Role().asRecord(), role);
    EXPECT_EQ(user->acceptTerms(), WSObject(1));
    EXPECT_TRUE(user->valueForKey("noSuchProperty").isAbsent());
    EXPECT_TRUE(user->valueForKey("USERNAME").isAbsent());

    // A null value clears.
    user->initObjectFromDictionary({{"email", WSObject::null()}});
    EXPECT_TRUE(user->email().isAbsent());
}

TEST_F(WSDataTypeTest, DictionaryWithKeysNeverLeavesANameOut) {
    auto status = std::make_shared<WSStatus>();
    status->setCode("000");
    WSObjectDictionary d = status->dictionaryWithKeys({"code", "message", "errors"});
    ASSERT_EQ(d.size(), 3u);
    EXPECT_EQ(d["code"], WSObject("000"));
    EXPECT_TRUE(d["message"].isNull());
    EXPECT_TRUE(d["errors"].isNull());
    // An empty record has every property absent, lists and records included.
    auto user = std::make_shared<WSUser>();
    for (const std::string& name : user->propertyNames()) EXPECT_TRUE(user->valueForKey(name).isAbsent()) << name;
}

TEST_F(WSDataTypeTest, ObjectDefinitionsListOnlyPropertiesOfTheirClassWithValidTypes) {
    std::set<std::string> seen;
    for (const std::string& name : WSDataType::registeredClasses()) {
        RecordPtr record = WSDataType::create(name);
        ASSERT_TRUE(record) << name;
        auto definition = WSDataType::dictionaryForClass(name);
        ASSERT_TRUE(definition) << name << " has no object definition";
        const auto& properties = record->propertyNames();
        for (const auto& [key, type] : *definition) {
            EXPECT_NE(std::find(properties.begin(), properties.end(), key), properties.end())
                << name << " lists " << key << ", which is not a property";
            if (const kavlo::Array* list = type.asArray()) {
                ASSERT_EQ(list->size(), 1u) << name << "." << key;
                const kavlo::Dictionary* item = list->front().asDictionary();
                ASSERT_TRUE(item && item->size() == 1) << name << "." << key;
                const std::string* itemType = item->begin()->second.asString();
                ASSERT_TRUE(itemType) << name << "." << key;
                EXPECT_EQ(itemType->rfind("WS", 0), 0u) << name << "." << key;
            } else {
                const std::string* s = type.asString();
                ASSERT_TRUE(s) << name << "." << key;
                EXPECT_TRUE(*s == "NSString" || *s == "NSNumber" || *s == "NSData" || WSDataType::isRecordClass(*s))
                    << name << "." << key << " is declared " << *s;
            }
        }
        EXPECT_EQ(definition->size(), properties.size()) << name << " leaves properties out";
        seen.insert(name);
    }
    for (const char* expected : {"WSUser", "WSSession", "WSClient", "WSApi", "WSStatus", "WSError", "WSOrganization",
                                 "WSAccount", "WSRole", "WSPrivilege", "WSCaptcha", "WSNotification", "WSEmailReport",
                                 "WSReportType", "WSReportFrequency", "WSDashboard"})
        EXPECT_TRUE(seen.count(expected)) << expected;
    // Every object definition file belongs to a registered class.
    for (const auto& entry : fs::directory_iterator(defsDir() / "ObjectDefs"))
        EXPECT_TRUE(WSDataType::isRecordClass(entry.path().stem().string())) << entry.path();
}

TEST_F(WSDataTypeTest, ApiDefinitionsNameKnownNotificationsAndDeclareStatus) {
    std::size_t count = 0;
    const char* const* names = allNotificationNames(&count);
    std::set<std::string> notifications(names, names + count);
    EXPECT_EQ(notifications.size(), 179u);
    std::set<std::string> apis;
    for (const auto& entry : fs::directory_iterator(defsDir() / "APIDefs")) {
        kavlo::Value list = readPlist(entry.path());
        const std::string* api = list.stringFor("api");
        ASSERT_TRUE(api) << entry.path();
        EXPECT_TRUE(apis.insert(*api).second) << "two lists for " << *api;
        ASSERT_TRUE(list.stringFor("url")) << *api;
        const std::string* note = list.stringFor("notification");
        ASSERT_TRUE(note) << *api;
        EXPECT_TRUE(notifications.count(*note)) << *api << " names " << *note;
        const kavlo::Value* output = list.find("output");
        ASSERT_TRUE(output && output->dictionaryFor("APIDef")) << *api;
        const kavlo::Value* status = output->find("APIDef")->find("Status");
        ASSERT_TRUE(status && status->asString()) << *api;
        EXPECT_EQ(*status->asString(), "WSStatus") << *api;
        if (const kavlo::Value* session = output->find("APIDef")->find("Session")) {
            EXPECT_EQ(*session->asString(), "WSSession") << *api;
        }
        ASSERT_TRUE(list.find("input") && list.find("input")->dictionaryFor("APIDef")) << *api;
    }
    for (const char* required : {"login", "logout", "user/list"}) EXPECT_TRUE(apis.count(required)) << required;
}

TEST_F(WSDataTypeTest, DefinitionsFolderComesFromTheSettingElseTheInstalledFolder) {
    EXPECT_EQ(WSDataType::definitionsFolderFor(kavlo::Deployment({{"KAVLO_XML_DEFS_DIR", "/some/defs"}})),
              "/some/defs");
    std::string installed = WSDataType::definitionsFolderFor(kavlo::Deployment());
    EXPECT_NE(installed.find("KavloWebServices/PlistDefs"), std::string::npos) << installed;
}

}  // namespace
