// Desktop entries, their Exec values, wrapper scripts and flatpak metadata as RunningApplications
// reads them: never a crash, and what comes out is a program name the index can use as it is.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/peer/DesktopEntryParsing.h"

using namespace kavlo;

namespace {

void checkProgram(const std::optional<std::string>& program) {
    if (program && (program->empty() || program->front() == '%')) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    const appentry::DesktopEntry entry = appentry::parseDesktopEntry(text);
    if (entry.exec) {
        if (entry.exec->find('\n') != std::string::npos) __builtin_trap();
        checkProgram(appentry::execProgram(*entry.exec));
    }
    checkProgram(appentry::execProgram(text));

    if (auto program = appentry::wrapperProgram(text)) {
        // Nothing the shell would expand, quote or chain gets through.
        if (program->empty() || program->find_first_of("$`\\\"'*?[~;&|<>(){}= \t\n") != std::string::npos)
            __builtin_trap();
    }
    if (auto name = appentry::flatpakName(text)) {
        if (!appentry::plausibleId(*name)) __builtin_trap();
    }
    return 0;
}
