#pragma once
// The answers to the user's own update check, as dialogs: up to date, a
// failure with its reason, a version on offer with "Installieren", and after
// an installation the request to restart with "Neu starten". One dialog at a
// time: a newer answer takes the place of the one shown. A cancelled
// authorisation shows nothing; the user has just said no.

#include <functional>

#include <QMessageBox>
#include <QPointer>

#include "app/Updater.h"


namespace quorvel {

class UpdatePrompt {
public:
    struct Actions {
        std::function<void()> install;  // "Installieren"
        std::function<void()> restart;  // "Neu starten"
    };

    explicit UpdatePrompt(Actions actions);
    ~UpdatePrompt();
    UpdatePrompt(const UpdatePrompt&) = delete;
    UpdatePrompt& operator=(const UpdatePrompt&) = delete;

    void show(const Updater::Answer& answer);

    // The dialog on the screen, if any (tests).
    QMessageBox* dialog() const { return box_; }

private:
    Actions actions_;
    QPointer<QMessageBox> box_;
};

}  // namespace quorvel
