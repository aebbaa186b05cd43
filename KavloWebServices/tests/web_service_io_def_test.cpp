#include <gtest/gtest.h>

#include "KavloWebServices/Private/WebServiceIODef.h"

using kws::WebServiceIODef;

namespace {

kavlo::Dictionary definition(const std::string& inputMap, const std::string& optional, const std::string& required,
                             const std::string& outputMap = "") {
    return kavlo::dict(
        {{"api", "device"},
         {"url", "ws/"},
         {"notification", "GetDeviceNotification"},
         {"input", kavlo::dict({{"APIDef", kavlo::dict({{"Device", "WSDevice"}})},
                                {"mapping", inputMap},
                                {"optional", optional},
                                {"required", required}})},
         {"output", kavlo::dict({{"APIDef", kavlo::dict({{"Status", "WSStatus"}})}, {"mapping", outputMap}})}});
}

TEST(WebServiceIODef, FieldsComeFromTheListAndAbsentKeysStayAbsent) {
    kavlo::Dictionary d = definition("a:b", "Request~x", "Request~y");
    WebServiceIODef def(&d);
    EXPECT_EQ(def.apiName(), "device");
    EXPECT_EQ(def.url(), "ws/");
    EXPECT_EQ(def.notification(), "GetDeviceNotification");
    EXPECT_EQ(def.inputMap(), "a:b");
    EXPECT_EQ(def.optionalVals(), "Request~x");
    EXPECT_EQ(def.requiredVals(), "Request~y");
    ASSERT_TRUE(def.inputDef());
    EXPECT_TRUE(def.inputDef()->count("Device"));
    ASSERT_TRUE(def.outputDef());

    kavlo::Dictionary partial = kavlo::dict({{"api", "x"}, {"url", 5}});
    WebServiceIODef p(&partial);
    EXPECT_EQ(p.apiName(), "x");
    EXPECT_FALSE(p.url());  // not a string
    EXPECT_FALSE(p.inputDef());
    WebServiceIODef empty(nullptr);
    EXPECT_FALSE(empty.apiName());
    EXPECT_EQ(empty.inputMappingForKey("k", "Request"), "k");
}

TEST(WebServiceIODef, MappingMatchesWholeEntries) {
    struct Case {
        std::string map;
        std::string key;
        std::string parent;
        std::string expected;
    } cases[] = {
        {"uuid:device_uuid;name:device_name;", "name", "Request", "device_name"},
        {"uuid:device_uuid;name:device_name;", "uuid", "Request", "device_uuid"},
        {"uuid:device_uuid;name:device_name;", "type", "Request", "type"},
        {"a:b", "a", "Request", "b"},                        // last entry without ";"
        {"a:;b:c", "a", "Request", "a"},                     // empty element name: the key
        {"name:full_name", "Name", "Request", "full_name"},  // case is ignored
        // A key never hits a longer entry that ends with it.
        {"username:user_name;name:full_name", "name", "Request", "full_name"},
        {"username:user_name", "name", "Request", "name"},
        {"Device~username:user_name", "name", "Device", "name"},
        // Nested keys look up "parent~key"; a parent named "request" is not the root.
        {"Device~name:device_name;name:top_name", "name", "Device", "device_name"},
        {"request~name:x;name:y", "name", "request", "x"},
        {"name:y", "name", "request", "name"},
        {"", "name", "Request", "name"},
        // Readable lists may put white space between entries.
        {"uuid : device_uuid;\n  name:device_name", "uuid", "Request", "device_uuid"},
    };
    for (const auto& c : cases) {
        kavlo::Dictionary d = definition(c.map, "", "");
        EXPECT_EQ(WebServiceIODef(&d).inputMappingForKey(c.key, c.parent), c.expected)
            << "map \"" << c.map << "\" key " << c.key << " under " << c.parent;
    }
}

TEST(WebServiceIODef, OutputMappingHasTheParentResponseAsItsTopLevel) {
    kavlo::Dictionary d = definition("", "", "", "FilterTokenList:FilterTokens;Device~id:deviceId");
    WebServiceIODef def(&d);
    EXPECT_EQ(def.outputMappingForKey("FilterTokenList", "response"), "FilterTokens");
    EXPECT_EQ(def.outputMappingForKey("FilterTokenList", "Response"), "FilterTokenList");
    EXPECT_EQ(def.outputMappingForKey("id", "Device"), "deviceId");
    // The input mapping is not the output one.
    EXPECT_EQ(def.inputMappingForKey("FilterTokenList", "Request"), "FilterTokenList");
}

TEST(WebServiceIODef, RequiredCheck) {
    struct Case {
        std::string optional;
        std::string required;
        std::string path;
        bool mayBeMissing;
    } cases[] = {
        {"", "Request~Device", "Request~Device", false},
        {"", "Request~Device Request~User", "Request~User", false},
        {"", "Request~Device,Request~User", "request~user", false},    // case is ignored
        {"Request~Device", "Request~Device", "Request~Device", true},  // optional wins
        {"", "Request~Device", "Request~Session", true},               // listed in neither
        {"", "", "Request~Device", true},                              // empty required
        // Whole entries: a longer path that contains the asked one does not count.
        {"", "Request~Devices", "Request~Device", true},
        {"", "Request~DeviceName", "Request~Device", true},
        {"", "Parent~Request~Device", "Request~Device", true},
        {"Request~Devices", "Request~Device", "Request~Device", false},
        {"", "Device~name", "Device~username", true},
        {"", "Device~username", "Device~name", true},
    };
    for (const auto& c : cases) {
        kavlo::Dictionary d = definition("", c.optional, c.required);
        EXPECT_EQ(WebServiceIODef(&d).validateKey(c.path), c.mayBeMissing)
            << "optional \"" << c.optional << "\" required \"" << c.required << "\" path " << c.path;
    }
}

TEST(WebServiceIODef, ApiSets) {
    for (const char* api : {"login", "signup", "reset", "managed_user/background/custom_task/status/update"})
        EXPECT_TRUE(WebServiceIODef::isSessionlessApi(api)) << api;
    for (const char* api : {"logout", "device", "location/update", "Login"})
        EXPECT_FALSE(WebServiceIODef::isSessionlessApi(api)) << api;
    for (const char* api : {"location/update", "usage/mdm_end", "usage/mdm_ping", "screen_time/usage/update",
                            "managed_user/background/custom_task/status/update"})
        EXPECT_TRUE(WebServiceIODef::isBackgroundApi(api)) << api;
    for (const char* api : {"login", "device/update", "location"})
        EXPECT_FALSE(WebServiceIODef::isBackgroundApi(api)) << api;
}

}  // namespace
