#include "app/CommandLine.h"

#include <array>
#include <vector>

#include "session/RendererProbe.h"
#include "settings/Loc.h"

namespace quorvel {

namespace {

struct Option {
    std::string_view name;
    CommandLine::Action action;
};
constexpr std::array options{
    Option{"--show", CommandLine::Action::show},
    Option{"--quit", CommandLine::Action::quit},
    Option{"--version", CommandLine::Action::version},
    Option{"--help", CommandLine::Action::help},
    Option{RendererProbe::option, CommandLine::Action::probeRenderer},
};

CommandLine refused(std::string why, std::string_view program) {
    CommandLine c;
    c.action = CommandLine::Action::refuse;
    c.error = std::move(why) + "\n" + L("Mehr dazu: %@ --help", std::string(program)) + "\n";
    return c;
}

}  // namespace

CommandLine CommandLine::parse(std::span<const std::string_view> args, std::string_view program) {
    CommandLine result;
    if (args.size() > 1) return refused(L("Nur eine Option auf einmal."), program);
    if (args.empty()) return result;
    const std::string_view arg = args.front();
    if (arg == "-h") return CommandLine{Action::help, {}};
    for (const auto& option : options) {
        if (arg == option.name) return CommandLine{option.action, {}};
        if (arg.starts_with(option.name) && arg[option.name.size()] == '=')
            return refused(L("Die Option %@ nimmt keinen Wert an.", std::string(option.name)), program);
    }
    return refused(L("Unbekannte Option: %@", std::string(arg)), program);
}

CommandLine CommandLine::parse(int argc, char** argv) {
    std::vector<std::string_view> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    std::string_view program = argc > 0 && argv[0] ? std::string_view(argv[0]) : "quorvel-empfaenger";
    if (auto slash = program.rfind('/'); slash != std::string_view::npos) program.remove_prefix(slash + 1);
    return parse(args, program);
}

std::string CommandLine::usage(std::string_view program) {
    const std::string name(program);
    std::string text = L("Aufruf: %@ [OPTION]", name) + "\n\n";
    text += L("Zeigt den Bildschirm eines anderen Computers im lokalen Netzwerk an. Ohne Option startet der "
              "Empfänger; läuft er schon, zeigt er sein Fenster.") +
            "\n\n";
    text += "  --show     " + L("das Fenster des laufenden Empfängers zeigen") + "\n";
    text += "  --quit     " + L("den laufenden Empfänger beenden") + "\n";
    text += "  --version  " + L("die Version ausgeben und enden") + "\n";
    text += "  -h, --help " + L("diese Hilfe ausgeben und enden") + "\n";
    return text;
}

}  // namespace quorvel
