#pragma once
// The tray icon as the toolkit puts it on the session bus where a panel hosts
// StatusNotifierItems (xfce4-panel, lxqt-panel, KDE's tray, GNOME's
// AppIndicator extension), and what it leaves out that panels rely on.
//
// Qt announces an IconThemePath property but does not serve it: lxqt-panel
// asks for it before anything else and fetches no icon at all when the
// answer is an error, so the item stays an empty spot that a click misses.
// The item is completed in place, on the toolkit's own object, so that the
// menu and everything else stay the toolkit's.
//
// Main thread only.

#include <QString>

namespace quorvel {

class StatusNotifierItem {
public:
    static constexpr const char* interfaceName = "org.kde.StatusNotifierItem";
    static constexpr const char* objectPath = "/StatusNotifierItem";
    static constexpr const char* watcherName = "org.kde.StatusNotifierWatcher";
    // How many tray icons the toolkit may have made before the shown one;
    // each question whether a tray exists makes one.
    static constexpr int maxIconsMade = 256;

    // Whether a panel that hosts such items runs, as the bus itself tells.
    // The toolkit's own question (QSystemTrayIcon::isSystemTrayAvailable)
    // asks the panel and waits for its answer: while the panel in turn waits
    // for this program's menu, both hang until the bus gives up (25 s), and
    // the panel opens no menu meanwhile.
    static bool watcherRuns();

    // Fills in what this process's shown tray icon lacks on the bus. False
    // where it has no such item (an XEmbed tray, no panel at all).
    static bool complete(const QString& iconThemePath);
};

}  // namespace quorvel
