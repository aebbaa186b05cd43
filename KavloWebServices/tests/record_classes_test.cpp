#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include "KavloWebServices/DataTypes/WSApp.h"
#include "KavloWebServices/DataTypes/WSCategory.h"
#include "KavloWebServices/DataTypes/WSDevice.h"
#include "KavloWebServices/DataTypes/WSDeviceLocation.h"
#include "KavloWebServices/DataTypes/WSHappinessSummary.h"
#include "KavloWebServices/DataTypes/WSHappinessUserSetting.h"
#include "KavloWebServices/DataTypes/WSManagedUser.h"
#include "KavloWebServices/DataTypes/WSMindfulnessSession.h"
#include "KavloWebServices/DataTypes/WSMindfulnessSessionsList.h"
#include "KavloWebServices/DataTypes/WSNetwork.h"
#include "KavloWebServices/DataTypes/WSOrganization.h"
#include "KavloWebServices/DataTypes/WSScreenTimeOverride.h"
#include "KavloWebServices/DataTypes/WSScreenTimeRequest.h"
#include "KavloWebServices/DataTypes/WSScreentimeUsage.h"
#include "KavloWebServices/DataTypes/WSStatus.h"
#include "KavloWebServices/DataTypes/WSUser.h"
#include "KavloWebServices/Private/XMLDataFormatter.h"
#include "KavloWebServices/Shared/KavloWebServicesConstants.h"
#include "KavloWebServices/Shared/WSDataType.h"
#include "platform/crypto/Crypto.h"
#include "platform/value/PropertyList.h"
#include "tests/support/TestEnv.h"

using namespace kws;
using kavlo::dict;
namespace fs = std::filesystem;

namespace kws {
// Failures show the value, not its bytes.
void PrintTo(const WSObject& value, std::ostream* out) {
    *out << WSObject::kindName(value.kind());
    if (const std::string* s = value.asString()) *out << " \"" << *s << "\"";
    if (const WSNumber* n = value.asNumber()) *out << " " << n->text();
    if (const kavlo::Data* d = value.asData()) *out << " of " << d->size() << " bytes";
    if (const WSObjectArray* a = value.asArray()) *out << " of " << a->size();
    if (RecordPtr r = value.asRecord()) *out << " " << r->className();
}
}  // namespace kws

namespace {

// Every record class with its properties in declared order, written from the record tables
// independently of the definition lists and the classes. A bare name is text; ":n" a number,
// ":f" a flag (a number 0 or 1), ":b" bytes, ":WSName" a nested record, ":[Item:WSName]" a list
// whose items travel as Item elements.
const struct {
    const char* name;
    const char* properties;
} kRecordTable[] = {
    {"WSUser",
     "userAccountId userName qrCode inviteCode userStatus migrationStatus contactNumber "
     "thumbnail Role:WSRole email currentPassword password confirmPassword acceptTerms:f mode "
     "selfUUID ManagedUsers:[ManagedUser:WSManagedUser] timezone"},
    {"WSSession", "token serverTime:n User:WSUser Client:WSClient"},
    {"WSClient", "clientId version appIdentifier appPlatform sessionHash"},
    {"WSApi", "version app_version"},
    {"WSStatus", "code message message_es errors:[Error:WSError]"},
    {"WSError", "code message"},
    {"WSOrganization", "organizationId organizationName thumbnail:b organizationStatus oemAccountId User:WSUser"},
    {"WSAccount", "accountId accountStatus accountType accountName thumbnail:b oemAccountId"},
    {"WSRole", "roleId roleName desc isDefault:f Privileges:[Privilege:WSPrivilege]"},
    {"WSPrivilege", "privilegeId privilegeName desc resource action isHidden:f"},
    {"WSCaptcha", "responseToken"},
    {"WSNotification",
     "notificationId uuid notificationName optionKeys desc code isHidden:f isEnabled:f "
     "notifyAfterDays:n notifyBeforeDays:n"},
    {"WSEmailReport", "emailReportId frequencyId day emailCopies formatId timezone"},
    {"WSReportType", "reportTypeId reportTypeName"},
    {"WSReportFrequency", "reportFrequencyId reportFrequencyName"},
    {"WSDashboard", "url"},
    {"WSDevice",
     "devId deviceId deviceIdentifier profileHash deviceName osVersion platform productName "
     "adminUserId deviceStatus location timezone unreachedReason statusTimestamp "
     "isSupervised:f token blockStatus pushToken deviceModel blockTimestamp mdmProfileURL "
     "mdmStatus filterMode ActiveUsers:[ManagedUser:WSManagedUser] "
     "Applications:[Application:WSApp] locationChangeEnabled:f buildVersion commonName "
     "latestUuid latestProfileHash DeviceLocation:WSDeviceLocation"},
    {"WSDeviceLocation",
     "statusTimestamp:n locatedTimestamp:n locationStatus latitude:n longitude:n altitude:n "
     "latitudeAccuracy:n longitudeAccuracy:n"},
    {"WSClientDevice",
     "clientDeviceId snsToken snsEndPoint lastPushTimestamp profileHash platform productName "
     "modelName clientAppIdentifier apnsToken"},
    {"WSConfigProfile", "uuid profile"},
    {"WSManagedUser",
     "childUserAccountId kavloUserId userName age:n gender thumbnail sorvelId filterLevelId "
     "lastActiveOn isActive:f timezone Devices:[Device:WSDevice] "
     "Applications:[Application:WSApp] ScreenTimes:[ScreenTime:WSScreenTime] "
     "SocialMedia:[SocialMedium:WSSocialMedia] Videos:[Video:WSVideo] "
     "Networks:[Network:WSNetwork] ManagedUserTasks:[ManagedUserTask:WSManagedUserTask] "
     "ScreentimeAllowances:[ScreentimeAllowance:WSScreentimeAllowance] "
     "ScreenTimeOverride:WSScreenTimeOverride DinnerTime:WSDinnerTime "
     "MindfulnessUserSetting:WSMindfulnessUserSetting "
     "HappinessResponses:[HappinessResponse:WSHappinessResponse] filterLevelName dashboardUrl"},
    {"WSClone", "ManagedUser:WSManagedUser"},
    {"WSFilterToken", "managedUserId filterToken"},
    {"WSFilterLevel",
     "filterLevelId uuid filterLevelName description displayOrder maxAge:n "
     "SocialMedia:[SocialMedium:WSSocialMedia] Videos:[Video:WSVideo] "
     "Categories:[Category:WSCategory] ScreenTimes:[ScreenTime:WSScreenTime]"},
    {"WSFilterSummary",
     "categoriesPresent:f urlsPresent:f screenTimePresent:f timeLimitsPresent:f "
     "phrasesPresent:f videosPresent:f socialMediaPresent:f appsPresent:f updatedTime "
     "managedUserId"},
    {"WSNetwork", "uuid address mask intranetOnly:f"},
    {"WSCategory",
     "uuid categoryId categoryName description displayName parentId timeLimited:f isHidden:f "
     "allow:f"},
    {"WSWebsite", "uuid websiteURL allow:f timeLimited:f"},
    {"WSWebsiteWhitelist", "enabled:f"},
    {"WSPhrase", "uuid phrase threshold:n allow:f timeLimited:f"},
    {"WSVideo", "uuid videoId videoName appIdentifier image url allow:f timeLimited:f"},
    {"WSSocialMedia", "uuid socialMediaId socialMediaName appIdentifier image url allow:f timeLimited:f"},
    {"WSApp",
     "appId appIdentifier appName platform rating category price:n manifestUrl imageUrl "
     "isAllow:f isDeleted:f isBlocked:f pre_installed:f installedAt sellerName"},
    {"WSAppControl", "whitelistOnly:f allowInstall:f blacklistNewApps:f managedUserId"},
    {"WSAppFilters", "category price:n rating"},
    {"WSScreenTime", "startTime endTime"},
    {"WSScreenTimeOverride", "startTime endTime allowed:f expiry"},
    {"WSScreentimeAllowance", "allowance limit weekDay managedUserId"},
    {"WSScreentimeUsage",
     "startTime endTime minutes availableMinutes forceEnd:f currentTime availableRewards "
     "usedSeconds managedUserId usedScreentime availableScreentime availableAllowance "
     "totalScreentime totalAllowance totalParentAllowance availableParentAllowance "
     "totalRewardAllowance totalRewardTime availableRewardAllowance todayReward "
     "screen_time_override:WSScreenTimeOverride ScreenTimes:[ScreenTime:WSScreenTime]"},
    {"WSDinnerTime", "startTime endTime on:f"},
    {"WSScreenTimeRequest", "uuid device_uuid timestamp managedUserId status:n lastUpdatedBy"},
    {"WSReward", "minutes"},
    {"WSManagedUserReward", "totalReward"},
    {"WSDateRange", "startDate endDate"},
    {"WSCustomTask",
     "customTaskId name taskDescription category frequency dueDate dueTime dueDay "
     "approveReward:n Resources:[Resource:WSResource]"},
    {"WSManagedUserTask",
     "managedUserTaskId taskId name taskDescription category frequency reward dueDate dueTime "
     "dueDay endTimestamp taskStatus notes approveReward statusTimestamp attachmentCount "
     "managedUserId assignedBy CustomTask:WSCustomTask ManagedUser:WSManagedUser "
     "Resources:[Resource:WSResource]"},
    {"WSManagedUserTaskSummary",
     "totalTasks totalRewards taskSummaryStatus activeCount completedCount expiredCount "
     "pendingCount"},
    {"WSCustomTaskMessage",
     "customTaskMessageId managedUserId parentNotes notes messageStatus timestamp "
     "lastUpdatedBy reward title"},
    {"WSCustomTaskFilters", "DateRange:WSDateRange ManagedUser:WSManagedUser"},
    {"WSResource", "filename uploadURL downloadURL srcPath expiryTimestamp"},
    {"WSMessage",
     "WebsiteRequests:[WebsiteRequest:WSWebsiteRequest] AppRequests:[AppRequest:WSAppRequest] "
     "NotificationMessages:[NotificationMessage:WSNotificationMessage] "
     "ScreenTimeRequests:[ScreenTimeRequest:WSScreenTimeRequest] "
     "CustomTaskMessages:[CustomTaskMessage:WSCustomTaskMessage]"},
    {"WSWebsiteRequest", "websiteRequestId websiteURL deviceId managedUserId status:n timestamp lastUpdatedBy"},
    {"WSAppRequest",
     "appRequestId appIdentifier deviceId managedUserId appName platform rating status:n "
     "timestamp lastUpdatedBy imageURL reason"},
    {"WSNotificationMessage", "type notificationMessageUUID messageUUID message timestamp isRead:f"},
    {"WSMindfulnessSession",
     "mindfulnessSessionDescription mindfulnessSessionTitle mindfulnessSessionUUID "
     "mindfulnessSessionStatus language minAge maxAge reward rating timestamp narrator "
     "scriptedBy tags duration url type categories ageBands voiceType isFree:f"},
    {"WSMindfulnessSessionsList", "totalCount MindfulnessSession:[MindfulnessSession:WSMindfulnessSession]"},
    {"WSMindfulnessSessionSummary",
     "totalSessions totalRewards totalCount totalTimeSpent level "
     "GoalSummaries:[GoalSummary:WSGoalSummary]"},
    {"WSMindfulnessSummary", "hourSpent level"},
    {"WSMindfulnessFilters", "tags language minAge maxAge categories ageBands voiceTypes duration"},
    {"WSMindfulnessUserSetting", "reward settingId categories ageBands isAllow:f lastUpdatedBy"},
    {"WSMindfulnessTag", "tagId:n name uuid"},
    {"WSMindfulnessRange", "initialValue rangeCount"},
    {"WSMindfulnessScore", "mindfulnessScore mindfulnessColor mindfulnessValue"},
    {"WSGoalSummary", "summaryCount category"},
    {"WSAmbienceAudio", "name volume url fileType"},
    {"WSHappinessQuestion", "uuid question"},
    {"WSHappinessUserSetting",
     "uuid question questionUUID reward nextNotifyTimestamp managedUserId promptStartTime "
     "promptEndTime promptId applyForAll:f averageRating"},
    {"WSHappinessResponse", "uuid question questionUUID rating ratingTimestamp"},
    {"WSHappinessSummary",
     "happinessResponses:[HappinessResponse:WSHappinessResponse] avgScore "
     "HappinessUserSettings:WSHappinessUserSetting"},
    {"WSHappinessFilters", "ManagedUser:WSManagedUser HappinessQuestion:WSHappinessQuestion DateRange:WSDateRange"},
    {"WSHappinessScore", "happinessColor happinessScore happinessValue"},
    {"WSTaskScore", "taskScore taskColor taskValue"},
    {"WSOverallScore", "overallScore overallColor"},
    {"WSWellnessSummary",
     "Happiness:WSHappinessScore Mindfulness:WSMindfulnessScore Task:WSTaskScore "
     "Overall:WSOverallScore"},
};

struct Property {
    std::string name;
    char kind = 's';   // s text, n number, f flag, b bytes, r record, l list
    std::string type;  // class of a record or of a list's items
    std::string item;  // element of a list's items
};

struct RecordClass {
    std::string name;
    std::vector<Property> properties;
};

std::vector<RecordClass> parseTable() {
    std::vector<RecordClass> classes;
    for (const auto& row : kRecordTable) {
        RecordClass c{row.name, {}};
        std::istringstream in(row.properties);
        std::string token;
        while (in >> token) {
            Property p;
            std::size_t colon = token.find(':');
            p.name = token.substr(0, colon);
            std::string kind = colon == std::string::npos ? "" : token.substr(colon + 1);
            if (kind.empty()) {
                p.kind = 's';
            } else if (kind == "n" || kind == "f" || kind == "b") {
                p.kind = kind[0];
            } else if (kind.front() == '[') {
                std::size_t itemColon = kind.find(':');
                p.kind = 'l';
                p.item = kind.substr(1, itemColon - 1);
                p.type = kind.substr(itemColon + 1, kind.size() - itemColon - 2);
            } else {
                p.kind = 'r';
                p.type = kind;
            }
            c.properties.push_back(p);
        }
        classes.push_back(std::move(c));
    }
    return classes;
}

const std::vector<RecordClass>& recordTable() {
    static const std::vector<RecordClass> table = parseTable();
    return table;
}

const RecordClass& classNamed(const std::string& name) {
    for (const RecordClass& c : recordTable())
        if (c.name == name) return c;
    ADD_FAILURE() << name << " is not in the table";
    static const RecordClass none;
    return none;
}

fs::path defsDir() { return kavlo::test::sourceDir() / "KavloWebServices" / "PlistDefs"; }

void useSourceDefinitions() { WSDataType::setDefinitionsFolder(defsDir().string()); }

// ---- sample values: every value follows from the property's path, so a value read into the
// wrong property or item shows --------------------------------------------------------------------

// Records nested this deep carry only their scalar properties (the classes refer to each other).
constexpr int kMaxDepth = 2;

std::string textFor(const std::string& path) { return path; }
double numberFor(std::size_t index) { return static_cast<double>(index + 1) * 1.5; }
std::string numberText(std::size_t index) {
    std::ostringstream out;
    out << numberFor(index);
    return out.str();
}
// The answer's flags come as "true", "false" and "1"; they read as 1, 0 and 1.
const char* flagText(std::size_t index) { return index % 3 == 0 ? "true" : index % 3 == 1 ? "false" : "1"; }
int flagFor(std::size_t index) { return index % 3 == 1 ? 0 : 1; }
kavlo::Data bytesFor(const std::string& path) {
    kavlo::Data d(path.begin(), path.end());
    d.push_back(0x00);
    d.push_back(0xFF);
    return d;
}
std::string itemPath(const std::string& path, std::size_t k) { return path + "[" + std::to_string(k) + "]"; }
constexpr std::size_t kItems = 2;

// The answer elements of a record whose every property is set.
std::string elementsFor(const RecordClass& c, const std::string& path, int depth) {
    std::string out;
    for (std::size_t i = 0; i < c.properties.size(); ++i) {
        const Property& p = c.properties[i];
        const std::string at = path + "." + p.name;
        std::string content;
        switch (p.kind) {
            case 's': content = textFor(at); break;
            case 'n': content = numberText(i); break;
            case 'f': content = flagText(i); break;
            case 'b': content = kavlo::crypto::base64Encode(kavlo::crypto::ByteView(bytesFor(at))); break;
            case 'r':
                if (depth >= kMaxDepth) continue;
                content = elementsFor(classNamed(p.type), at, depth + 1);
                break;
            case 'l':
                if (depth >= kMaxDepth) continue;
                for (std::size_t k = 0; k < kItems; ++k)
                    content += "\n  <" + p.item + ">" + elementsFor(classNamed(p.type), itemPath(at, k), depth + 1) +
                               "</" + p.item + ">";
                content += "\n";
                out += "<" + p.name + " type=\"array\">" + content + "</" + p.name + ">";
                continue;
        }
        out += "<" + p.name + ">" + content + "</" + p.name + ">";
    }
    return out;
}

// The same record built through the setters by name; list items are the one-entry dictionaries
// that requests carry.
RecordPtr recordFor(const RecordClass& c, const std::string& path, int depth) {
    RecordPtr record = WSDataType::create(c.name);
    if (!record) return nullptr;
    for (std::size_t i = 0; i < c.properties.size(); ++i) {
        const Property& p = c.properties[i];
        const std::string at = path + "." + p.name;
        WSObject value;
        switch (p.kind) {
            case 's': value = textFor(at); break;
            case 'n': value = numberFor(i); break;
            case 'f': value = flagFor(i); break;
            case 'b': value = bytesFor(at); break;
            case 'r':
                if (depth < kMaxDepth) value = recordFor(classNamed(p.type), at, depth + 1);
                break;
            case 'l':
                if (depth < kMaxDepth) {
                    WSObjectArray items;
                    for (std::size_t k = 0; k < kItems; ++k)
                        items.push_back(
                            WSObjectDictionary{{p.item, recordFor(classNamed(p.type), itemPath(at, k), depth + 1)}});
                    value = std::move(items);
                }
                break;
        }
        EXPECT_TRUE(value.isAbsent() || record->setValueForKey(p.name, value)) << at;
    }
    return record;
}

// What was read holds a record of the class with every property of elementsFor / recordFor.
void expectRecord(const WSObject& value, const RecordClass& c, const std::string& path, int depth) {
    RecordPtr record = value.asRecord();
    ASSERT_TRUE(record) << path << " is " << WSObject::kindName(value.kind()) << ", not a record";
    ASSERT_EQ(record->className(), c.name) << path;
    for (std::size_t i = 0; i < c.properties.size(); ++i) {
        const Property& p = c.properties[i];
        const std::string at = path + "." + p.name;
        WSObject v = record->valueForKey(p.name);
        switch (p.kind) {
            case 's': EXPECT_EQ(v, WSObject(textFor(at))) << at; break;
            case 'n':
            case 'f': {
                const WSNumber* n = v.asNumber();
                ASSERT_TRUE(n) << at << " is " << WSObject::kindName(v.kind());
                EXPECT_EQ(n->asDouble(), p.kind == 'n' ? numberFor(i) : flagFor(i)) << at;
                break;
            }
            case 'b': EXPECT_EQ(v, WSObject(bytesFor(at))) << at; break;
            case 'r':
                if (depth >= kMaxDepth) {
                    EXPECT_TRUE(v.isAbsent()) << at;
                } else {
                    expectRecord(v, classNamed(p.type), at, depth + 1);
                }
                break;
            case 'l': {
                if (depth >= kMaxDepth) {
                    EXPECT_TRUE(v.isAbsent()) << at;
                    break;
                }
                const WSObjectArray* items = v.asArray();
                ASSERT_TRUE(items) << at << " is " << WSObject::kindName(v.kind());
                ASSERT_EQ(items->size(), kItems) << at;
                for (std::size_t k = 0; k < kItems; ++k)
                    expectRecord((*items)[k], classNamed(p.type), itemPath(at, k), depth + 1);
                break;
            }
        }
    }
}

std::unique_ptr<XMLDataFormatter> readerFor(const std::string& className) {
    kavlo::Dictionary d =
        dict({{"api", "record/read"},
              {"output", dict({{"APIDef", dict({{"Status", "WSStatus"}, {"Record", className}})}, {"mapping", ""}})}});
    auto f = std::make_unique<XMLDataFormatter>(0, std::nullopt);
    f->setApiDefinition(std::make_shared<WebServiceIODef>(&d));
    return f;
}

std::unique_ptr<XMLDataFormatter> writerFor(kavlo::Dictionary layout, const std::string& required = "",
                                            const std::string& optional = "") {
    kavlo::Dictionary d = dict(
        {{"api", "record/write"},
         {"input",
          dict({{"APIDef", std::move(layout)}, {"required", required}, {"optional", optional}, {"mapping", ""}})}});
    auto f = std::make_unique<XMLDataFormatter>(0, std::string("client-key"));
    f->setApiDefinition(std::make_shared<WebServiceIODef>(&d));
    WSFormatSettings s;
    s.placeholderKey = "PHK8char";
    f->setSettings(s);
    return f;
}

// The records of a list read from an answer; empty when it is no list or an item is of another class.
template <class T>
std::vector<std::shared_ptr<T>> recordsOf(const WSObject& list) {
    std::vector<std::shared_ptr<T>> records;
    const WSObjectArray* items = list.asArray();
    if (!items) return records;
    for (const WSObject& item : *items) {
        auto record = item.asRecordOf<T>();
        if (!record) return {};
        records.push_back(record);
    }
    return records;
}

kavlo::Value readPlist(const fs::path& file) {
    kavlo::PlistResult r = kavlo::PropertyList::parse(kavlo::test::readFile(file));
    EXPECT_TRUE(r) << file;
    return r.value;
}

// ---- the definition lists against the table -----------------------------------------------------

TEST(RecordDefinitionsTest, EveryObjectDefinitionListMatchesTheRecordTable) {
    std::set<std::string> tableNames;
    for (const RecordClass& c : recordTable()) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(tableNames.insert(c.name).second) << "twice in the table";
        const fs::path file = defsDir() / "ObjectDefs" / (c.name + ".plist");
        ASSERT_TRUE(fs::is_regular_file(file)) << "no list " << file;
        kavlo::Value list = readPlist(file);
        const kavlo::Dictionary* definition = list.asDictionary();
        ASSERT_TRUE(definition);
        std::set<std::string> expected;
        for (const Property& p : c.properties) {
            SCOPED_TRACE(p.name);
            expected.insert(p.name);
            auto it = definition->find(p.name);
            ASSERT_NE(it, definition->end()) << "missing from the list";
            const kavlo::Value& declared = it->second;
            if (p.kind == 'l') {
                const kavlo::Array* layout = declared.asArray();
                ASSERT_TRUE(layout && layout->size() == 1) << "not a list";
                const kavlo::Dictionary* item = layout->front().asDictionary();
                ASSERT_TRUE(item && item->size() == 1) << "not one item layout";
                EXPECT_EQ(item->begin()->first, p.item);
                const std::string* itemType = item->begin()->second.asString();
                ASSERT_TRUE(itemType);
                EXPECT_EQ(*itemType, p.type);
                continue;
            }
            const std::string* type = declared.asString();
            ASSERT_TRUE(type) << "not a string";
            const std::string want = p.kind == 's'   ? "NSString"
                                     : p.kind == 'b' ? "NSData"
                                     : p.kind == 'r' ? p.type
                                                     : "NSNumber";
            EXPECT_EQ(*type, want);
        }
        for (const auto& [key, declared] : *definition) EXPECT_TRUE(expected.count(key)) << "the list has " << key;
        // What the library reads is that list.
        useSourceDefinitions();
        auto read = WSDataType::dictionaryForClass(c.name);
        ASSERT_TRUE(read);
        EXPECT_EQ(*read, *definition);
    }
    EXPECT_EQ(tableNames.size(), 74u);
    for (const auto& entry : fs::directory_iterator(defsDir() / "ObjectDefs"))
        EXPECT_TRUE(tableNames.count(entry.path().stem().string()) && entry.path().extension() == ".plist")
            << entry.path() << " is not a record class of the table";
}

TEST(RecordDefinitionsTest, EveryClassOfTheTableIsRegisteredWithItsPropertiesInOrder) {
    std::set<std::string> tableNames;
    for (const RecordClass& c : recordTable()) {
        tableNames.insert(c.name);
        RecordPtr record = WSDataType::create(c.name);
        ASSERT_TRUE(record) << c.name << " is not registered";
        EXPECT_EQ(record->className(), c.name);
        std::vector<std::string> names;
        for (const Property& p : c.properties) names.push_back(p.name);
        EXPECT_EQ(record->propertyNames(), names) << c.name;
        for (const Property& p : c.properties) {
            EXPECT_TRUE(record->valueForKey(p.name).isAbsent()) << c.name << "." << p.name << " is set when new";
            if (p.kind == 'r' || p.kind == 'l') {
                EXPECT_TRUE(WSDataType::isRecordClass(p.type)) << c.name << "." << p.name;
            }
        }
    }
    for (const std::string& name : WSDataType::registeredClasses())
        EXPECT_TRUE(tableNames.count(name)) << name << " is registered but not in the table";
}

// ---- every class through the reader and the writer ---------------------------------------------

class EveryRecordClass : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override { useSourceDefinitions(); }
    const RecordClass& recordClass() const { return classNamed(GetParam()); }
};

TEST_P(EveryRecordClass, AnAnswerCarryingEveryPropertyReadsIntoItsRecord) {
    const RecordClass& c = recordClass();
    const std::string answer = "<qorResponse><Status><code>000</code><message>OK</message></Status><Record>" +
                               elementsFor(c, c.name, 0) + "</Record></qorResponse>";
    auto reader = readerFor(c.name);
    ASSERT_TRUE(reader->deformatData(answer)) << answer;
    const WSObjectDictionary& out = reader->outputData();
    ASSERT_EQ(out.size(), 2u);
    auto status = out.at("Status").asRecordOf<WSStatus>();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code(), WSObject("000"));
    expectRecord(out.at("Record"), c, c.name, 0);
}

TEST_P(EveryRecordClass, ARecordWithEveryPropertyIsWrittenAndReadBackWhole) {
    const RecordClass& c = recordClass();
    RecordPtr record = recordFor(c, c.name, 0);
    ASSERT_TRUE(record);
    auto writer = writerFor(dict({{"Record", c.name}}));
    ASSERT_TRUE(writer->formatData({{"Record", record}}));
    std::optional<std::string> document = writer->documentText();
    ASSERT_TRUE(document);
    auto reader = readerFor(c.name);
    ASSERT_TRUE(reader->deformatData(*document)) << *document;
    expectRecord(reader->outputData().at("Record"), c, c.name, 0);
}

std::vector<std::string> tableClassNames() {
    std::vector<std::string> names;
    for (const RecordClass& c : recordTable()) names.push_back(c.name);
    return names;
}

INSTANTIATE_TEST_SUITE_P(Records, EveryRecordClass, ::testing::ValuesIn(tableClassNames()),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

// ---- names and shapes the callers rely on ------------------------------------------------------

TEST(RecordClassesTest, AccessorsOfTheUnusualNamesReachTheirProperties) {
    useSourceDefinitions();
    auto device = std::make_shared<WSDevice>();
    auto location = std::make_shared<WSDeviceLocation>();
    device->setDeviceLocation(location);
    device->setActiveUsers(WSObjectArray{});
    auto user = std::make_shared<WSManagedUser>();
    user->setKavloUserId("old-id");
    auto app = std::make_shared<WSApp>();
    app->setPre_installed(1);
    auto category = std::make_shared<WSCategory>();
    category->setDescription("plain text");
    auto usage = std::make_shared<WSScreentimeUsage>();
    usage->setScreen_time_override(std::make_shared<WSScreenTimeOverride>());
    auto request = std::make_shared<WSScreenTimeRequest>();
    request->setDevice_uuid("D-1");
    auto page = std::make_shared<WSMindfulnessSessionsList>();
    auto session = std::make_shared<WSMindfulnessSession>();
    WSObjectArray sessionList;  // (not a braced list: g++ 12 -O3 warns falsely on one)
    sessionList.emplace_back(session);
    page->setMindfulnessSession(sessionList);
    session->setIsFree(1);
    auto summary = std::make_shared<WSHappinessSummary>();
    summary->setHappinessUserSettings(std::make_shared<WSHappinessUserSetting>());

    const WSObject deviceLocation = device->DeviceLocation();
    EXPECT_EQ(deviceLocation.asRecord(), location);
    EXPECT_EQ(device->valueForKey("DeviceLocation").asRecord(), location);
    EXPECT_EQ(device->valueForKey("ActiveUsers"), WSObject(WSObjectArray{}));
    EXPECT_EQ(user->valueForKey("kavloUserId"), WSObject("old-id"));
    EXPECT_EQ(app->valueForKey("pre_installed"), WSObject(1));
    EXPECT_EQ(category->valueForKey("description"), WSObject("plain text"));
    EXPECT_TRUE(usage->valueForKey("screen_time_override").asRecordOf<WSScreenTimeOverride>());
    EXPECT_EQ(request->valueForKey("device_uuid"), WSObject("D-1"));
    const WSObject sessions = page->MindfulnessSession();
    const WSObject expectedSessions(sessionList);
    EXPECT_EQ(sessions, expectedSessions);
    EXPECT_EQ(session->valueForKey("isFree"), WSObject(1));
    EXPECT_TRUE(summary->valueForKey("HappinessUserSettings").asRecordOf<WSHappinessUserSetting>());

    // Filling by name takes either initial for the two spellings of the happiness answers.
    auto answers = WSObjectArray{};
    summary->initObjectFromDictionary({{"HappinessResponses", answers}});
    user->initObjectFromDictionary({{"happinessResponses", answers}});
    EXPECT_EQ(summary->happinessResponses(), WSObject(answers));
    EXPECT_EQ(user->HappinessResponses(), WSObject(answers));
}

TEST(RecordClassesTest, TheSignedInUsersManagedUsersAndTheirNetworksAreRecords) {
    useSourceDefinitions();
    // The organization answer of a login, as the older service reads it.
    const std::string answer =
        "<qorResponse><Status><code>000</code></Status><Organization><organizationId>O1</organizationId>"
        "<User><email>p@example.com</email><ManagedUsers type=\"array\">"
        "<ManagedUser><childUserAccountId>C1</childUserAccountId><kavloUserId>K1</kavloUserId>"
        "<Networks type=\"array\"><Network><address>10.0.0.0</address><mask>255.0.0.0</mask>"
        "<intranetOnly>true</intranetOnly></Network>"
        "<Network><address>192.168.1.0</address><mask>255.255.255.0</mask></Network></Networks></ManagedUser>"
        "<ManagedUser><childUserAccountId>C2</childUserAccountId></ManagedUser>"
        "</ManagedUsers></User></Organization></qorResponse>";
    kavlo::Dictionary d =
        dict({{"api", "login"},
              {"output", dict({{"APIDef", dict({{"Status", "WSStatus"}, {"Organization", "WSOrganization"}})}})}});
    XMLDataFormatter reader(0, std::nullopt);
    reader.setApiDefinition(std::make_shared<WebServiceIODef>(&d));
    ASSERT_TRUE(reader.deformatData(answer));
    auto organization = reader.outputData().at("Organization").asRecordOf<WSOrganization>();
    ASSERT_TRUE(organization);
    auto user = organization->User().asRecordOf<WSUser>();
    ASSERT_TRUE(user);
    auto children = recordsOf<WSManagedUser>(user->ManagedUsers());
    ASSERT_EQ(children.size(), 2u);
    EXPECT_EQ(children[0]->childUserAccountId(), WSObject("C1"));
    EXPECT_EQ(children[0]->kavloUserId(), WSObject("K1"));
    EXPECT_EQ(children[1]->childUserAccountId(), WSObject("C2"));
    EXPECT_TRUE(children[1]->Networks().isAbsent());
    auto networks = recordsOf<WSNetwork>(children[0]->Networks());
    ASSERT_EQ(networks.size(), 2u);
    const struct {
        const char* address;
        const char* mask;
        WSObject intranetOnly;
    } expected[] = {{"10.0.0.0", "255.0.0.0", WSObject(static_cast<long long>(1))},
                    {"192.168.1.0", "255.255.255.0", {}}};
    for (std::size_t i = 0; i < networks.size(); ++i) {
        EXPECT_EQ(networks[i]->address(), WSObject(expected[i].address)) << i;
        EXPECT_EQ(networks[i]->mask(), WSObject(expected[i].mask)) << i;
        EXPECT_EQ(networks[i]->intranetOnly(), expected[i].intranetOnly) << i;
    }
}

TEST(RecordClassesTest, ADeviceWithOnlyItsIdLeavesTheRestOutUnlessTheRequiredTextListsIt) {
    useSourceDefinitions();
    struct Case {
        const char* required;
        const char* optional;
        bool written;
    } cases[] = {
        {"", "", true},
        {"Request~Device", "", true},  // the device itself is there
        {"Device~deviceName", "", false},
        {"Request~Session device~DEVICENAME", "", false},  // paths match ignoring case
        {"Device~deviceName", "Device~deviceName", true},  // optional wins
        {"Device~profileHash", "", false},
        {"Other~deviceName Device~deviceId", "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("required \"") + c.required + "\" optional \"" + c.optional + "\"");
        auto device = std::make_shared<WSDevice>();
        device->setDeviceId("4C4C4544-0042");
        auto writer = writerFor(dict({{"Device", "WSDevice"}}), c.required, c.optional);
        bool written = writer->formatData({{"Device", device}});
        ASSERT_EQ(written, c.written);
        if (written) {
            EXPECT_EQ(writer->documentText(),
                      std::optional<std::string>("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                                 "<Request><Device><deviceId>4C4C4544-0042</deviceId>"
                                                 "</Device></Request>\n"));
        } else {
            ASSERT_TRUE(writer->error());
            EXPECT_EQ(writer->error()->domain, KavloWebServiceErrorDomain);
            EXPECT_EQ(writer->error()->code, 2);
            std::string description = writer->error()->localizedDescription();
            std::string path = std::string(c.required).find("profileHash") != std::string::npos ? "Device - profileHash"
                                                                                                : "Device - deviceName";
            EXPECT_EQ(description.substr(description.size() - path.size()), path) << description;
            EXPECT_FALSE(writer->hasInputXml());
        }
    }
}

}  // namespace
