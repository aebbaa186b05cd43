#pragma once

// The base of every record class of the XML client: a flat set of named fields, set and read by
// property name, converted to and from dictionaries, and described by an object definition list
// ("WSDevice.plist") in the ObjectDefs folder. Only classes in the compiled registry are record
// classes: a declared type names a record only when it is registered, and only a registered
// name ever becomes a file name.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "KavloWebServices/Shared/WSObject.h"
#include "platform/base/Mutex.h"
#include "platform/base/Value.h"

namespace kavlo {
class Deployment;
}

namespace kws {

class WSDataType {
public:
    using Factory = std::function<RecordPtr()>;

    WSDataType();
    virtual ~WSDataType();
    WSDataType(const WSDataType&) = delete;
    WSDataType& operator=(const WSDataType&) = delete;

    virtual const char* className() const = 0;
    // The class's properties, in their declared order.
    virtual const std::vector<std::string>& propertyNames() const = 0;

    // ---- registry -----------------------------------------------------------------------------
    // Called once per class from its source file (a static registration).
    static bool registerClass(std::string name, Factory factory);
    // A new empty record of that class; nullptr when the name is not registered.
    static RecordPtr create(std::string_view className);
    static bool isRecordClass(std::string_view name);
    static std::vector<std::string> registeredClasses();

    // ---- definition folders -------------------------------------------------------------------
    // The folder that holds APIDefs/ and ObjectDefs/. Set by the client from its settings;
    // until then KAVLO_XML_DEFS_DIR from the environment, else the installed folder.
    static void setDefinitionsFolder(std::string folder);
    static std::string definitionsFolder();
    // The folder named by the settings: KAVLO_XML_DEFS_DIR, else the installed folder.
    static std::string definitionsFolderFor(const kavlo::Deployment& deployment);

    // The ObjectDefs folder, resolved when the record was made.
    const std::string& defPath() const { return defPath_; }

    // The object definition (a layout dictionary) of a registered class from `objectDefsFolder`
    // (empty: the current ObjectDefs folder); none for an unregistered name or a missing or
    // unreadable list. Lists are read once per folder and kept.
    static std::optional<kavlo::Dictionary> dictionaryForClass(std::string_view className,
                                                               const std::string& objectDefsFolder = {});

    // ---- access by name -----------------------------------------------------------------------
    // Sets each entry on the property its key names (the property's name, or the name with the
    // case of its first letter changed); other keys are ignored. A null value clears.
    void initObjectFromDictionary(const WSObjectDictionary& dictionary);
    // Name to value for each given name; an absent value becomes the null placeholder.
    WSObjectDictionary dictionaryWithKeys(const std::vector<std::string>& keys) const;
    // The value of the property of exactly that name (absent when unset or not a property).
    WSObject valueForKey(std::string_view name) const;
    // Sets by name as initObjectFromDictionary does; false when the key names no property.
    bool setValueForKey(std::string_view key, WSObject value);
    // The hook for a key that names no property: does nothing.
    virtual void setValueForUndefinedKey(std::string_view key, const WSObject& value);

protected:
    WSObject get(std::string_view name) const;
    void set(std::string_view name, WSObject value);

private:
    // The property the key names, or nullptr.
    const std::string* propertyFor(std::string_view key) const;

    mutable kavlo::Mutex mutex_;
    WSObjectDictionary values_ GUARDED_BY(mutex_);
    std::string defPath_;
};

// Registers a record class from its source file.
#define KWS_REGISTER_RECORD_CLASS(Class)                                                    \
    namespace {                                                                             \
    [[maybe_unused]] const bool kRegistered##Class =                                        \
        ::kws::WSDataType::registerClass(#Class, [] { return std::make_shared<Class>(); }); \
    }

}  // namespace kws
