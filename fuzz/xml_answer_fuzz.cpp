// The XML client's answer reader: never a crash, whatever the server sends; what it reads is a
// dictionary whose records and lists are of the declared kinds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "KavloWebServices/Private/XMLDataFormatter.h"
#include "KavloWebServices/Shared/WSDataType.h"
#include "platform/log/Log.h"

namespace {

using kavlo::dict;

std::shared_ptr<const kws::WebServiceIODef> definition() {
    static const kavlo::Dictionary d = dict(
        {{"api", "user/list"},
         {"output",
          dict({{"APIDef", dict({{"Status", "WSStatus"},
                                 {"Session", "WSSession"},
                                 {"Organization", "WSOrganization"},
                                 {"Users", kavlo::Array{kavlo::Value(dict({{"User", "WSUser"}}))}},
                                 {"Roles", kavlo::Array{kavlo::Value(dict({{"Role", "WSRole"}}))}},
                                 {"count", "NSNumber"},
                                 {"blob", "NSData"},
                                 {"skipped", kavlo::Dictionary{}}})},
                {"mapping", "UserList:Users;Role~name:roleName"}})}});
    static const auto def = std::make_shared<kws::WebServiceIODef>(&d);
    return def;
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
    for (const auto& [key, value] : reader.outputData()) {
        if (key == "Status" && !value.asRecordOf<kws::WSDataType>()) std::abort();
        if (key == "Users" && !value.isArray()) std::abort();
        if (key == "skipped") std::abort();
    }
    return 0;
}
