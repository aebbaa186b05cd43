#pragma once

// The texts RunningApplications reads to name a program, taken apart with no file read: desktop
// entries, their Exec values, wrapper scripts and a flatpak sandbox's metadata. The files are
// root's, but their bytes are still outside input.

#include <optional>
#include <string>

namespace kavlo::appentry {

// An application ID as a file name may carry it: 1 to 255 visible bytes, no "/".
bool plausibleId(const std::string& id);
// The `name` of the [Application] group of a .flatpak-info file.
std::optional<std::string> flatpakName(const std::string& text);

struct DesktopEntry {
    bool application = false;  // Type=Application
    std::optional<std::string> exec;
};
DesktopEntry parseDesktopEntry(const std::string& text);
// The program of an Exec value: its first word after the string escapes and the quoting of
// the desktop entry format are undone. None for a field code or a broken quote.
std::optional<std::string> execProgram(const std::string& value);
// The program a wrapper script hands over to: a last line `exec PROGRAM "$@"` (or
// `exec PROGRAM`) with PROGRAM a plain absolute path or name. None for any other text.
std::optional<std::string> wrapperProgram(const std::string& text);

}  // namespace kavlo::appentry
