/*
 * Turns the feed's XML into update items and picks the newest. parse walks the tokens once and
 * gathers an item's raw texts in a Draft; at the item's end tag, finish checks them and either
 * yields an UpdateItem or drops that entry alone. Trouble with the document itself refuses the
 * whole feed with a reason, even after good items.
 */
#include "app/UpdateFeed.h"

#include <QXmlStreamReader>
#include <charconv>

namespace quorvel::UpdateFeed {

namespace {

constexpr std::size_t maxTextLength = 2048;

struct Draft {
    std::string version, displayVersion, url, length, signature;
};

// Refuses ASCII control characters, tabs and line breaks included. The loop variable is unsigned
// so that UTF-8 bytes from 0x80 up pass; as negative signed values they would fall below 0x20.
bool printable(std::string_view text) {
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f) return false;
    }
    return true;
}

std::optional<UpdateItem> finish(const Draft& d) {
    auto version = DebianVersion::parse(d.version);
    if (!version) return std::nullopt;
    std::string display = d.displayVersion.empty() ? d.version : d.displayVersion;
    if (display.size() > 64 || !printable(display)) return std::nullopt;
    if (!d.url.starts_with("https://") || d.url.size() > maxTextLength || !printable(d.url)) return std::nullopt;
    std::uint64_t length = 0;
    auto [end, ec] = std::from_chars(d.length.data(), d.length.data() + d.length.size(), length);
    // from_chars reports success for "123abc" and stops at the "a", so the end must be compared
    // too. Empty or overflowing text comes back as an error.
    if (ec != std::errc{} || end != d.length.data() + d.length.size() || length == 0 || length > maxPackageBytes)
        return std::nullopt;
    if (d.signature.empty() || d.signature.size() > 128) return std::nullopt;
    return UpdateItem{*version, d.version, display, d.url, length, d.signature};
}

std::string text(QStringView view) {
    QByteArray bytes = view.toString().trimmed().toUtf8();
    return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

}  // namespace

std::variant<std::vector<UpdateItem>, std::string> parse(std::string_view document) {
    if (document.size() > maxFeedBytes) return std::string("Feed zu groß");
    QXmlStreamReader xml(QByteArray(document.data(), static_cast<qsizetype>(document.size())));
    const QString ns = QString::fromUtf8(xmlNamespace.data(), static_cast<qsizetype>(xmlNamespace.size()));
    std::vector<UpdateItem> items;
    // Set only between an item's start and end tags. `field` points into it while a version text
    // is being read, so it is cleared before the item is reset.
    std::optional<Draft> item;
    std::string* field = nullptr;
    int depth = 0;
    bool sawRss = false;
    while (!xml.atEnd()) {
        switch (xml.readNext()) {
        case QXmlStreamReader::DTD:
            return std::string("Feed mit Dokumenttyp abgelehnt");
        case QXmlStreamReader::StartElement: {
            if (++depth > maxDepth) return std::string("Feed zu tief verschachtelt");
            const auto name = xml.name();
            if (depth == 1) {
                if (name != u"rss") return std::string("kein RSS-Dokument");
                sawRss = true;
            } else if (name == u"item" && xml.namespaceUri().isEmpty()) {
                if (items.size() >= maxItems) return std::string("zu viele Einträge im Feed");
                item = Draft{};
            } else if (item) {
                if (xml.namespaceUri() == ns && name == u"version") field = &item->version;
                else if (xml.namespaceUri() == ns && name == u"displayVersion") field = &item->displayVersion;
                else if (name == u"enclosure" && xml.namespaceUri().isEmpty()) {
                    const auto attrs = xml.attributes();
                    item->url = text(attrs.value(QStringLiteral("url")));
                    item->length = text(attrs.value(QStringLiteral("length")));
                    // Looked up by namespace URI, so the feed may use a prefix of its choice. A
                    // missing attribute gives empty text, for which finish drops the item.
                    item->signature = text(attrs.value(ns, QStringLiteral("edSignature")));
                }
            }
            break;
        }
        case QXmlStreamReader::Characters:
            if (field) {
                *field += text(xml.text());
                // Bounds what one field can hold. The 2049 bytes left still exceed the 64 allowed
                // for a display version, so an overlong one is dropped, not shortened.
                if (field->size() > maxTextLength) field->resize(maxTextLength + 1);
            }
            break;
        case QXmlStreamReader::EndElement:
            --depth;
            field = nullptr;
            if (xml.name() == u"item" && item) {
                if (auto done = finish(*item)) items.push_back(std::move(*done));
                item.reset();
            }
            break;
        default:
            break;
        }
    }
    // The loop also ends at an XML error, so a truncated feed arrives here and the items read so
    // far are discarded.
    if (xml.hasError()) {
        QByteArray why = xml.errorString().toUtf8();
        return "Feed nicht lesbar: " + std::string(why.constData(), static_cast<std::size_t>(why.size()));
    }
    if (!sawRss) return std::string("kein RSS-Dokument");
    return items;
}

std::optional<UpdateItem> newest(const std::vector<UpdateItem>& items, const DebianVersion& current) {
    const UpdateItem* best = nullptr;
    for (const auto& item : items) {
        // Both comparisons are strict: the current version is no update, and among equal versions
        // the first in the feed wins.
        if (current < item.version && (!best || best->version < item.version)) best = &item;
    }
    if (!best) return std::nullopt;
    return *best;
}

}  // namespace quorvel::UpdateFeed
