#include "system/LoginItem.h"

#include <cstdlib>
#include <fstream>
#include <system_error>

#include "base/Files.h"
#include "base/Log.h"

namespace quorvel::LoginItem {
namespace {

constexpr const char* entryName = "quorvel.desktop";

// An Exec value: the path as one argument in double quotes, the characters
// reserved inside quotes escaped with a backslash; then, because the whole
// value is also a string value, every backslash doubled once more.
std::string quotedExec(const std::string& path) {
    std::string argument;
    for (char c : path) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') argument += '\\';
        argument += c;
    }
    std::string value = "\"";
    for (char c : argument) {
        if (c == '\\') value += '\\';
        if (c == '%') value += '%';  // a lone % would start a field code
        value += c;
    }
    return value + "\"";
}

std::string flag(bool on) { return on ? "true" : "false"; }

std::optional<std::string> apply(bool on) {
    const auto path = entryPath();
    if (!path) return "Kein Ordner für die Autostart-Einträge (weder XDG_CONFIG_HOME noch HOME gesetzt)";
    std::error_code ec;
    if (!on) {
        std::filesystem::remove(*path, ec);
        if (ec) return ec.message();
        return std::nullopt;
    }
    const auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return ec.message();
    const auto entry = entryFor(program);
    if (!entry) return "Der Programmpfad enthält einen Zeilenumbruch";
    std::filesystem::create_directories(path->parent_path(), ec);
    if (ec) return ec.message();
    if (!Files::replaceAtomically(*path, *entry)) return "Die Datei " + path->string() + " ließ sich nicht schreiben";
    return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> entryPath() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    if (config && config[0] == '/') return std::filesystem::path(config) / "autostart" / entryName;
    const char* home = std::getenv("HOME");
    if (home && home[0] != '\0') return std::filesystem::path(home) / ".config" / "autostart" / entryName;
    return std::nullopt;
}

std::optional<std::string> entryFor(const std::filesystem::path& program) {
    const std::string path = program.string();
    if (path.find_first_of("\n\r") != std::string::npos) return std::nullopt;
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Quorvel Empfänger\n"
           "Exec=" + quotedExec(path) + "\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

bool enabled() {
    const auto path = entryPath();
    std::ifstream in;
    if (path) in.open(*path);
    if (!in) return false;
    // The desktop's own settings switch an entry off in place.
    for (std::string line; std::getline(in, line);)
        if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") return false;
    return true;
}

void set(bool on) {
    if (const auto failure = apply(on))
        Log::info("Beim Anmelden starten (" + flag(on) + ") fehlgeschlagen: " + *failure);
    else
        Log::info("Beim Anmelden starten: " + flag(on));
}

}  // namespace quorvel::LoginItem
