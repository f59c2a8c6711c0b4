#pragma once
// The small floating panel through which the user takes part in a pairing:
// who wants to connect, the code once both sides have it, a warning when a
// known computer comes with a new key, and the two answers.
//
//   ┌────────────── Kopplung ───────────────┐
//   │                [icon]                 │
//   │    Annas Mac möchte sich verbinden    │
//   │                123 456                │
//   │  Vergleiche den Code auf beiden …     │
//   │  ⚠︎ Achtung: … (only for a new key)    │
//   │     [Ablehnen] [Code stimmt überein]  │
//   └───────────────────────────────────────┘
//
// It stays above other windows, on every workspace and over full-screen
// windows, and takes the keyboard as it appears, so that Escape answers at
// once; it has neither a minimize nor a maximize button. The confirm button becomes usable only a second after the code
// appears, so that a click meant for something else cannot confirm it, and
// never again after the local confirmation.
//
// Its close button and Escape refuse, as "Ablehnen" does; no button is the
// default, so Return confirms nothing.
//
// The panel follows the pairing through its onChange. Main thread only.

#include <QPointer>

#include <memory>
#include <string>

#include "trust/PairingPanel.h"

class QLabel;
class QPushButton;
class QWidget;
class QString;

namespace quorvel {

class Pairing;

class PairingWindow final : public PairingPanel, public std::enable_shared_from_this<PairingWindow> {
public:
    static constexpr int width = 420;
    static constexpr int initialHeight = 260;
    // How long the code is on screen before it can be confirmed.
    static constexpr double armingDelay = 1.0;

    // Builds the panel and shows it at once. Needs the QApplication.
    static std::shared_ptr<PairingWindow> make(std::shared_ptr<Pairing> pairing, bool incoming);
    ~PairingWindow() override;
    PairingWindow(const PairingWindow&) = delete;
    PairingWindow& operator=(const PairingWindow&) = delete;

    // Hides the panel.
    void close() override;

    // The six digits as the panel shows them: "123456" becomes "123 456".
    static QString shownCode(const std::string& code);

    QWidget* panel() const { return panel_; }
    QLabel* title() const { return title_; }
    QLabel* code() const { return code_; }
    QLabel* hint() const { return hint_; }
    // Absent unless the computer comes with a new key.
    QLabel* warning() const { return warning_; }
    QPushButton* allow() const { return allow_; }
    QPushButton* deny() const { return deny_; }

private:
    explicit PairingWindow(std::shared_ptr<Pairing> pairing);

    void build(bool incoming);
    void refresh();
    void show();

    const std::shared_ptr<Pairing> pairing_;
    QPointer<QWidget> panel_;
    QLabel* title_ = nullptr;
    QLabel* code_ = nullptr;
    QLabel* hint_ = nullptr;
    QLabel* warning_ = nullptr;
    QPushButton* allow_ = nullptr;
    QPushButton* deny_ = nullptr;
    bool armed_ = false;
};

}  // namespace quorvel
