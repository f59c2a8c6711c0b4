/*
 * Turns the words of the command line into a filled SenderOptions, or into a German sentence
 * saying why they cannot be used. parse walks the words once from left to right and stops at the
 * first one it cannot accept; number and size read the values and give nothing for bad text, which
 * parse turns into the message. Rules that span several options are checked after the loop, once
 * all words are known. Picture and sound settings gather in a local StreamSettings, which reaches
 * the result only when an option that asks for streaming was given.
 */
#include "SenderOptions.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "base/Home.h"

namespace quorvel {

namespace {

// Reads the whole text as one number. from_chars ignores the locale and takes neither leading
// blanks nor a plus sign, so "0.5" is read but "0,5" and "+5" are not. A value too large for the
// type fails too: "70000" as a 16-bit port gives nothing. For floating types "inf" and "nan" do
// parse, so callers have to check the result themselves.
template <class Number>
std::optional<Number> number(const std::string& text) {
    Number value{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // "12a" parses as 12 without an error code; only the end pointer tells that something was left
    // over.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// "1920x1080" with both sides even and within what the encoders take.
std::optional<std::pair<int, int>> size(const std::string& text) {
    auto x = text.find('x');
    if (x == std::string::npos) return std::nullopt;
    // The split is at the first x, so "1280x720x2" leaves "720x2" for the height, which number
    // refuses. An empty half, as in "x720", fails the same way.
    auto w = number<int>(text.substr(0, x)), h = number<int>(text.substr(x + 1));
    // Presence is tested first because the later terms dereference both numbers. 16 and 8192
    // themselves pass; 1281x720 fails for its odd width.
    if (!w || !h || *w < 16 || *h < 16 || *w > 8192 || *h > 8192 || *w % 2 || *h % 2) return std::nullopt;
    return std::pair{*w, *h};
}

}  // namespace

std::filesystem::path SenderOptions::defaultTrustDir() {
    // A relative XDG_DATA_HOME is to be ignored, like an unset one.
    if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data == '/')
        return std::filesystem::path(data) / "QuorvelSender";
    // The password database's home when HOME is unset; the current folder
    // only when there is no home at all.
    const auto home = Home::directory();
    return (home.empty() ? std::filesystem::path(".") : home) / ".local/share/QuorvelSender";
}

// The defaults named in this text (10, 440, 20, push) repeat the header's initial values with
// nothing tying the two together, so a changed default or a new option in parse has to be entered
// here by hand.
std::string SenderOptions::usage() {
    return "Aufruf: quorvel-sender (--host HOST --port PORT | --browse [NAME]) [Optionen]\n"
           "\n"
           "Verbindung:\n"
           "  --host HOST --port PORT  direkt zu diesem Empfänger\n"
           "  --browse [NAME]          Empfänger im Netzwerk suchen (den genannten oder den ersten freien)\n"
           "  --browse-timeout S       so lange suchen (Standard 10)\n"
           "Auftreten:\n"
           "  --name NAME --id ID --model MODELL\n"
           "  --trust-dir DIR          eigene Identität und gekoppelte Empfänger\n"
           "  --intent push|pull       (Standard push)\n"
           "  --known                  behaupten, schon gekoppelt zu sein\n"
           "  --confirm                den Kopplungscode ohne Nachfrage bestätigen\n"
           "Senden:\n"
           "  --stream                 nach der Annahme ein Bild senden\n"
           "  --codec h264|hevc --size BxH --fps N --ten-bit\n"
           "  --file PFAD              dieses Video statt des Testbilds\n"
           "  --coded-file PFAD        die kodierten Bilder dieser H.264- oder HEVC-Datei unverändert senden\n"
           "                           (Codec, Größe und Bildrate aus der Datei; ohne B-Bilder kodiert)\n"
           "  --seconds N              so lange senden, dann trennen\n"
           "  --cursor                 auch einen Mauszeiger senden\n"
           "  --tone [HZ]              auch einen Ton senden (Standard 440 Hz)\n"
           "  --wav PFAD               auch diesen Ton senden (16 Bit, 48 kHz), in Schleife\n"
           "  --diagnostics [N]        nach der Annahme die Diagnose anfordern: die letzten N Logzeilen\n"
           "                           (Standard 20) und die Namen der Absturzberichte zeigen\n"
           "  --control-mode on|off    nach der Annahme melden, ob der Empfänger steuert\n"
           "  --stats                  am Ende Latenz und Bildrate des Empfängers ausgeben\n"
           "  --sent-log PFAD          die Aufnahmezeit jedes gesendeten Bildes in diese Datei schreiben\n"
           "Steuern (nach der Annahme, in dieser Reihenfolge):\n"
           "  --set-brightness W       Helligkeit setzen (0 bis 1)\n"
           "  --set-volume W           Lautstärke setzen (0 bis 1)\n"
           "  --sleep-display          den Bildschirm des Empfängers schlafen legen\n"
           "  --wake-display           den Bildschirm des Empfängers aufwecken\n"
           "Prüfen:\n"
           "  --print-messages         jede Nachricht des Empfängers als JSON ausgeben (\"<< …\")\n"
           "  --ping WERT              nach der Annahme ein ping mit diesem Wert senden\n"
           "Empfangene Eingaben werden mit den Namen der Tasten ausgegeben.\n";
}

// When an option is repeated its last value wins, except for the control requests, which add up.
// With no words at all the result is the host-or-browse message.
std::variant<SenderOptions, std::string> SenderOptions::parse(const std::vector<std::string>& args) {
    SenderOptions o;
    StreamSettings stream;
    bool streaming = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        const bool hasValue = i + 1 < args.size();
        // Moves i onto the value, so a branch may call it only once. It takes the next word
        // whatever it looks like: "--host --port 5" makes "--port" the host and then stops at "5"
        // as an unknown option.
        auto value = [&]() -> std::optional<std::string> {
            if (!hasValue) return std::nullopt;
            return args[++i];
        };
        // a is a reference to the option's own element, so it still names the option after i has
        // moved on.
        auto missing = [&] { return "Zu " + a + " fehlt der Wert."; };
        if (a == "--host") {
            auto v = value();
            if (!v || v->empty()) return missing();
            o.host = *v;
        } else if (a == "--port") {
            auto v = value();
            if (!v) return missing();
            auto p = number<std::uint16_t>(*v);
            // Port 0 is refused here because the check after the loop reads 0 as "no port given".
            if (!p || *p == 0) return "Ungültiger Port: " + *v;
            o.port = *p;
        } else if (a == "--browse") {
            o.browse = true;
            // The name is optional, so the next word is looked at before it is taken: one that
            // starts with "--" is left for the next round as an option.
            if (hasValue && !args[i + 1].starts_with("--")) o.browseName = args[++i];
        } else if (a == "--browse-timeout" || a == "--seconds") {
            auto v = value();
            if (!v) return missing();
            auto s = number<double>(*v);
            // Written as !(*s > 0) so that NaN, for which each comparison is false, is refused
            // too; infinity falls to the upper bound.
            if (!s || !(*s > 0) || *s > 1e6) return "Ungültige Dauer: " + *v;
            if (a == "--seconds") o.seconds = *s;
            else o.browseTimeout = *s;
        } else if (a == "--name" || a == "--id" || a == "--model") {
            auto v = value();
            // Only a missing word is refused: an empty one is stored as a present, empty value,
            // which differs from leaving the option out.
            if (!v) return missing();
            (a == "--name" ? o.name : a == "--id" ? o.id : o.model) = *v;
        } else if (a == "--trust-dir") {
            auto v = value();
            if (!v || v->empty()) return missing();
            o.trustDir = *v;
        } else if (a == "--intent") {
            auto v = value();
            if (!v) return missing();
            auto intent = Intent::from(*v);
            if (!intent) return "Unbekannte Absicht: " + *v + " (push oder pull)";
            o.intent = *intent;
        } else if (a == "--known") {
            o.known = true;
        } else if (a == "--confirm") {
            o.confirm = true;
        } else if (a == "--stream") {
            streaming = true;
        } else if (a == "--codec") {
            auto v = value();
            if (!v) return missing();
            auto codec = VideoCodec::from(*v);
            if (!codec) return "Unbekannter Codec: " + *v + " (h264 oder hevc)";
            stream.codec = *codec;
        } else if (a == "--size") {
            auto v = value();
            if (!v) return missing();
            auto s = size(*v);
            if (!s) return "Ungültige Größe: " + *v + " (gerade Zahlen wie 1280x720)";
            std::tie(stream.width, stream.height) = *s;
        } else if (a == "--fps") {
            auto v = value();
            if (!v) return missing();
            auto fps = number<int>(*v);
            // Whole numbers only: "29.97" fails at the point. The lower bound also keeps the
            // streamer's interval of 1.0 / fps finite.
            if (!fps || *fps < 1 || *fps > 240) return "Ungültige Bildrate: " + *v;
            stream.fps = *fps;
        } else if (a == "--ten-bit") {
            stream.tenBit = true;
        } else if (a == "--file") {
            auto v = value();
            if (!v || v->empty()) return missing();
            stream.file = *v;
        } else if (a == "--coded-file") {
            auto v = value();
            if (!v || v->empty()) return missing();
            stream.codedFile = *v;
        } else if (a == "--cursor") {
            stream.cursor = true;
        } else if (a == "--tone") {
            streaming = true;
            // Settings made by an earlier --wav are kept. With both options given, in either
            // order, the WAV file is what plays, since Streamer::make looks for it first.
            if (!stream.audio) stream.audio = AudioSettings{};
            if (hasValue && !args[i + 1].starts_with("--")) {
                auto hz = number<double>(args[++i]);
                // i already stands on the pitch, so args[i] is the refused word. The negated range
                // also catches NaN.
                if (!hz || !(*hz >= 20 && *hz <= 20000)) return "Ungültige Tonhöhe: " + args[i] + " (20 bis 20000 Hz)";
                stream.audio->toneHz = *hz;
            }
        } else if (a == "--wav") {
            auto v = value();
            if (!v || v->empty()) return missing();
            streaming = true;
            if (!stream.audio) stream.audio = AudioSettings{};
            stream.audio->wav = *v;
        } else if (a == "--diagnostics") {
            // Set before looking for a count, so that the bare option means 20 lines. A count of 0
            // is accepted and still differs from absent.
            o.diagnostics = defaultDiagnosticsLines;
            if (hasValue && !args[i + 1].starts_with("--")) {
                auto n = number<std::size_t>(args[++i]);
                if (!n || *n > 100'000) return "Ungültige Zeilenzahl: " + args[i];
                o.diagnostics = *n;
            }
        } else if (a == "--control-mode") {
            auto v = value();
            if (!v) return missing();
            if (*v != "on" && *v != "off") return "Ungültiger Steuerungsmodus: " + *v + " (on oder off)";
            // Three states result: absent when the option was not given, otherwise true for "on"
            // and false for "off".
            o.controlMode = *v == "on";
        } else if (a == "--stats") {
            o.stats = true;
        } else if (a == "--sent-log") {
            auto v = value();
            if (!v || v->empty()) return missing();
            o.sentLog = *v;
        } else if (a == "--set-brightness" || a == "--set-volume") {
            auto v = value();
            if (!v) return missing();
            // Values outside 0…1 are allowed: they show how the receiver clamps.
            auto level = number<float>(*v);
            // "1.5" passes, but "inf" and "nan", which number reads, do not.
            if (!level || !std::isfinite(*level)) return "Ungültiger Wert: " + *v;
            // Brightness, volume, sleep and wake share one list because their order on the command
            // line is the order of sending.
            if (a == "--set-brightness") o.requests.emplace_back(Control::SetBrightness{*level});
            else o.requests.emplace_back(Control::SetVolume{*level});
        } else if (a == "--sleep-display") {
            o.requests.emplace_back(Control::SleepDisplay{});
        } else if (a == "--wake-display") {
            o.requests.emplace_back(Control::WakeDisplay{});
        } else if (a == "--print-messages") {
            o.printMessages = true;
        } else if (a == "--ping") {
            auto v = value();
            if (!v) return missing();
            auto n = number<double>(*v);
            if (!n || !std::isfinite(*n)) return "Ungültiger Wert: " + *v;
            o.ping = *n;
        } else {
            return "Unbekannte Option: " + a;
        }
    }
    // Equal means both or neither: with --browse and --host both sides are true, with none of them
    // both are false.
    if (o.browse == o.host.has_value()) return std::string("Entweder --host mit --port oder --browse angeben.");
    if (o.host && o.port == 0) return std::string("Zu --host gehört --port.");
    if (stream.file && stream.codedFile) return std::string("Entweder --file oder --coded-file angeben.");
    if (o.trustDir.empty()) o.trustDir = defaultTrustDir();
    // Copied only now, so "--stream --size 640x480" and the reverse order give the same result.
    // Without --stream, --tone or --wav the gathered settings are dropped and o.stream stays
    // absent.
    if (streaming) o.stream = stream;
    return o;
}

}  // namespace quorvel
