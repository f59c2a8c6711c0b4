/*
 * Shows the answer to an update check in a message box. show replaces the box still open, fills a
 * new one by the answer's kind and ties its accepting button to one of the actions given at
 * construction. It returns without waiting; the user's choice arrives later through buttonClicked.
 */
#include "app/UpdatePrompt.h"

#include <QLabel>
#include <QMessageBox>
#include <QPushButton>

#include "settings/Loc.h"

namespace quorvel {

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

// The box's text format covers its main text only; its informative label
// guesses the format and opens links, and a reason from the server could
// hold one.
void setPlainInformativeText(QMessageBox& box, const QString& text) {
    box.setInformativeText(text);
    // Qt creates this label when the text is set, so the lookup has to come second.
    if (auto* label = box.findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"))) {
        label->setTextFormat(Qt::PlainText);
        label->setOpenExternalLinks(false);
    }
}

}  // namespace

UpdatePrompt::UpdatePrompt(Actions actions) : actions_(std::move(actions)) {}

// The box has no parent, so it is deleted here. If the user has closed it already, the QPointer is
// null and the delete does nothing.
UpdatePrompt::~UpdatePrompt() { delete box_; }

void UpdatePrompt::show(const Updater::Answer& answer) {
    using Kind = Updater::Answer::Kind;
    // Returns before the delete below, so a box already on the screen stays.
    if (answer.kind == Kind::cancelled) return;
    delete box_;
    auto* box = new QMessageBox;
    box_ = box;
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowTitle(q(L("Quorvel Empfänger")));
    // Versions and reasons come from the feed's server: plain text, never markup.
    box->setTextFormat(Qt::PlainText);
    // Stays empty for the kinds with just an OK button. The click handler holds its own copy.
    std::function<void()> action;
    switch (answer.kind) {
        case Kind::upToDate:
            box->setIcon(QMessageBox::Information);
            box->setText(q(L("Quorvel Empfänger ist auf dem neuesten Stand.")));
            box->addButton(QMessageBox::Ok);
            break;
        case Kind::failed:
            box->setIcon(QMessageBox::Warning);
            box->setText(q(L("Die Suche nach Updates ist fehlgeschlagen.")));
            setPlainInformativeText(*box, q(answer.reason));
            box->addButton(QMessageBox::Ok);
            break;
        case Kind::offered: {
            box->setIcon(QMessageBox::Information);
            box->setText(q(L("Version %@ ist verfügbar.", answer.version)));
            auto* install = box->addButton(q(L("Installieren")), QMessageBox::AcceptRole);
            box->addButton(q(L("Später")), QMessageBox::RejectRole);
            box->setDefaultButton(install);
            action = actions_.install;
            break;
        }
        case Kind::installed: {
            box->setIcon(QMessageBox::Information);
            box->setText(q(L("Version %@ ist installiert.", answer.version)));
            setPlainInformativeText(*box, q(L("Starte Quorvel Empfänger neu, um sie zu verwenden.")));
            auto* restart = box->addButton(q(L("Neu starten")), QMessageBox::AcceptRole);
            box->addButton(q(L("Später")), QMessageBox::RejectRole);
            box->setDefaultButton(restart);
            action = actions_.restart;
            break;
        }
        case Kind::cancelled: break;
    }
    QObject::connect(box, &QMessageBox::buttonClicked, box, [box, action](QAbstractButton* button) {
        // OK has AcceptRole as well, so the role alone is not enough: without the first test, a
        // click on OK would call an empty std::function, which throws. "Später" has RejectRole and
        // runs nothing.
        if (action && box->buttonRole(button) == QMessageBox::AcceptRole) action();
    });
    box->show();
    box->raise();
    box->activateWindow();
}

}  // namespace quorvel
