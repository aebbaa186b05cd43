// The XML client's answer reader: never a crash, whatever the server sends; what it reads is a
// dictionary whose records and lists are of the declared kinds, at every depth. Every record class
// is declared at the top under its name without "WS" ("Device", "ManagedUser").
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "KavloWebServices/Private/XMLDataFormatter.h"
#include "KavloWebServices/Shared/WSDataType.h"
#include "platform/log/Log.h"

namespace {

using kavlo::dict;

kavlo::Dictionary answerLayout() {
    kavlo::Dictionary layout =
        dict({{"Status", "WSStatus"},
              {"Session", "WSSession"},
              {"Organization", "WSOrganization"},
              {"Users", kavlo::Array{kavlo::Value(dict({{"User", "WSUser"}}))}},
              {"Roles", kavlo::Array{kavlo::Value(dict({{"Role", "WSRole"}}))}},
              {"ManagedUsers", kavlo::Array{kavlo::Value(dict({{"ManagedUser", "WSManagedUser"}}))}},
              {"count", "NSNumber"},
              {"blob", "NSData"},
              {"skipped", kavlo::Dictionary{}}});
    for (const std::string& name : kws::WSDataType::registeredClasses()) layout.emplace(name.substr(2), name);
    return layout;
}

std::shared_ptr<const kws::WebServiceIODef> definition() {
    static const kavlo::Dictionary d =
        dict({{"api", "user/list"},
              {"output", dict({{"APIDef", answerLayout()}, {"mapping", "UserList:Users;Role~name:roleName"}})}});
    static const auto def = std::make_shared<kws::WebServiceIODef>(&d);
    return def;
}

void check(const kws::WSObject& value, const kavlo::Value* declared);

// A record holds, for each property its object definition declares, a value of that kind, or text:
// an element named like the property but for the case of its first letter is undeclared, so it
// is read as text and still fills the property.
void checkRecord(const kws::WSObject& value, const std::string& className) {
    kws::RecordPtr record = value.asRecord();
    if (!record || record->className() != className) std::abort();
    auto layout = kws::WSDataType::dictionaryForClass(className);
    if (!layout) std::abort();
    for (const std::string& property : record->propertyNames()) {
        kws::WSObject v = record->valueForKey(property);
        if (v.isAbsent() || v.isString()) continue;
        auto it = layout->find(property);
        if (it == layout->end()) std::abort();  // only listed properties are read
        check(v, &it->second);
    }
}

void check(const kws::WSObject& value, const kavlo::Value* declared) {
    if (!declared) {
        if (!value.isString()) std::abort();
    } else if (const kavlo::Array* list = declared->asArray()) {
        const kws::WSObjectArray* items = value.asArray();
        if (!items || list->empty()) std::abort();
        const kavlo::Dictionary* item = list->front().asDictionary();
        const std::string* itemClass = item && item->size() == 1 ? item->begin()->second.asString() : nullptr;
        // An item is read under the item layout's element, else as text.
        for (const kws::WSObject& entry : *items) {
            if (entry.isString()) continue;
            if (!itemClass || !kws::WSDataType::isRecordClass(*itemClass)) std::abort();
            checkRecord(entry, *itemClass);
        }
    } else if (declared->isDictionary()) {
        std::abort();  // never read
    } else if (const std::string* type = declared->asString()) {
        if (*type == "NSNumber" || *type == "NSDecimalNumber") {
            if (!value.isNumber()) std::abort();
        } else if (*type == "NSData") {
            if (!value.isData()) std::abort();
        } else if (kws::WSDataType::isRecordClass(*type)) {
            checkRecord(value, *type);
        } else if (!value.isString()) {
            std::abort();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kavlo::log::setMask(kavlo::log::kError);
    kws::WSDataType::setDefinitionsFolder(KAVLO_FUZZ_XML_DEFS_DIR);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    kws::XMLDataFormatter reader(0, std::nullopt);
    reader.setApiDefinition(definition());
    kws::WSFormatSettings settings;
    settings.maxAnswerBytes = 64 * 1024;
    reader.setSettings(settings);
    bool read = reader.deformatData(std::string_view(reinterpret_cast<const char*>(data), size));
    if (read && reader.outputData().empty()) std::abort();
    if (!read && reader.error() && reader.error()->code != 9) std::abort();
    const kavlo::Dictionary& layout = *definition()->outputDef();
    for (const auto& [key, value] : reader.outputData()) {
        auto it = layout.find(key);
        if (it == layout.end()) {
            // A list is kept under its element's own name, whatever the mapping renames it to.
            auto mapped = layout.find(definition()->outputMappingForKey(key, "response"));
            if (mapped != layout.end() && mapped->second.isArray()) it = mapped;
        }
        check(value, it == layout.end() ? nullptr : &it->second);
    }
    return 0;
}
