#include "KavloWebServices/Shared/WSDataType.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "platform/base/AsciiText.h"
#include "platform/deployment/Deployment.h"
#include "platform/log/Log.h"
#include "platform/value/PropertyList.h"

// Below the installed data folder.
#ifndef KAVLO_WEBSERVICES_DEFS_DIR
#define KAVLO_WEBSERVICES_DEFS_DIR "KavloWebServices/PlistDefs"
#endif

namespace kws {

namespace {

struct Registry {
    kavlo::Mutex mutex;
    std::map<std::string, WSDataType::Factory, std::less<>> factories GUARDED_BY(mutex);
};

Registry& registry() {
    static Registry r;
    return r;
}

struct Folders {
    kavlo::Mutex mutex;
    std::optional<std::string> folder GUARDED_BY(mutex);
    // (ObjectDefs folder, class) to the list read from it.
    std::map<std::pair<std::string, std::string>, std::optional<kavlo::Dictionary>> cache GUARDED_BY(mutex);
};

Folders& folders() {
    static Folders f;
    return f;
}

// Object definitions are small; anything bigger is not one of ours.
constexpr std::uintmax_t kMaxDefinitionBytes = 1024 * 1024;

std::optional<kavlo::Dictionary> readDefinition(const std::filesystem::path& file) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec)) return std::nullopt;
    auto size = std::filesystem::file_size(file, ec);
    if (ec || size > kMaxDefinitionBytes) return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    kavlo::PlistResult parsed = kavlo::PropertyList::parse(bytes.str());
    if (!parsed || !parsed.value.isDictionary()) return std::nullopt;
    return *parsed.value.asDictionary();
}

char flipCase(char c) { return kavlo::ascii::isLower(c) ? kavlo::ascii::toUpper(c) : kavlo::ascii::toLower(c); }

}  // namespace

WSDataType::WSDataType() : defPath_((std::filesystem::path(definitionsFolder()) / "ObjectDefs").string()) {}

WSDataType::~WSDataType() = default;

bool WSDataType::registerClass(std::string name, Factory factory) {
    Registry& r = registry();
    kavlo::MutexLock lock(r.mutex);
    return r.factories.emplace(std::move(name), std::move(factory)).second;
}

RecordPtr WSDataType::create(std::string_view className) {
    Factory factory;
    {
        Registry& r = registry();
        kavlo::MutexLock lock(r.mutex);
        auto it = r.factories.find(className);
        if (it == r.factories.end()) return nullptr;
        factory = it->second;
    }
    return factory();
}

bool WSDataType::isRecordClass(std::string_view name) {
    Registry& r = registry();
    kavlo::MutexLock lock(r.mutex);
    return r.factories.find(name) != r.factories.end();
}

std::vector<std::string> WSDataType::registeredClasses() {
    Registry& r = registry();
    kavlo::MutexLock lock(r.mutex);
    std::vector<std::string> names;
    for (const auto& [name, factory] : r.factories) names.push_back(name);
    return names;
}

void WSDataType::setDefinitionsFolder(std::string folder) {
    Folders& f = folders();
    kavlo::MutexLock lock(f.mutex);
    f.folder = std::move(folder);
}

std::string WSDataType::definitionsFolder() {
    Folders& f = folders();
    kavlo::MutexLock lock(f.mutex);
    if (!f.folder) f.folder = definitionsFolderFor(kavlo::Deployment::fromEnvironment());
    return *f.folder;
}

std::string WSDataType::definitionsFolderFor(const kavlo::Deployment& deployment) {
    if (auto folder = deployment.get("KAVLO_XML_DEFS_DIR", ""); !folder.empty()) return folder;
    return (std::filesystem::path(kavlo::Deployment::installedDataDir()) / KAVLO_WEBSERVICES_DEFS_DIR).string();
}

std::optional<kavlo::Dictionary> WSDataType::dictionaryForClass(std::string_view className,
                                                                const std::string& objectDefsFolder) {
    // Only a registered class name becomes a file name.
    if (!isRecordClass(className)) return std::nullopt;
    std::string folder = objectDefsFolder.empty() ? (std::filesystem::path(definitionsFolder()) / "ObjectDefs").string()
                                                  : objectDefsFolder;
    Folders& f = folders();
    auto key = std::make_pair(folder, std::string(className));
    {
        kavlo::MutexLock lock(f.mutex);
        auto it = f.cache.find(key);
        if (it != f.cache.end()) return it->second;
    }
    auto definition = readDefinition(std::filesystem::path(folder) / (std::string(className) + ".plist"));
    kavlo::MutexLock lock(f.mutex);
    f.cache[key] = definition;
    return definition;
}

const std::string* WSDataType::propertyFor(std::string_view key) const {
    if (key.empty()) return nullptr;
    for (const std::string& name : propertyNames()) {
        if (name == key) return &name;
    }
    for (const std::string& name : propertyNames()) {
        if (name.size() == key.size() && flipCase(name[0]) == key[0] &&
            name.compare(1, std::string::npos, key.substr(1)) == 0)
            return &name;
    }
    return nullptr;
}

void WSDataType::initObjectFromDictionary(const WSObjectDictionary& dictionary) {
    for (const auto& [key, value] : dictionary) setValueForKey(key, value);
}

WSObjectDictionary WSDataType::dictionaryWithKeys(const std::vector<std::string>& keys) const {
    WSObjectDictionary out;
    kavlo::MutexLock lock(mutex_);
    for (const std::string& key : keys) {
        auto it = values_.find(key);
        out[key] = (it == values_.end()) ? WSObject::null() : it->second;
    }
    return out;
}

WSObject WSDataType::valueForKey(std::string_view name) const { return get(name); }

bool WSDataType::setValueForKey(std::string_view key, WSObject value) {
    const std::string* property = propertyFor(key);
    if (!property) {
        setValueForUndefinedKey(key, value);
        return false;
    }
    set(*property, std::move(value));
    return true;
}

void WSDataType::setValueForUndefinedKey(std::string_view, const WSObject&) {}

WSObject WSDataType::get(std::string_view name) const {
    kavlo::MutexLock lock(mutex_);
    auto it = values_.find(name);
    return it == values_.end() ? WSObject() : it->second;
}

void WSDataType::set(std::string_view name, WSObject value) {
    kavlo::MutexLock lock(mutex_);
    if (value.isMissing()) {
        auto it = values_.find(name);
        if (it != values_.end()) values_.erase(it);
        return;
    }
    values_.insert_or_assign(std::string(name), std::move(value));
}

}  // namespace kws
