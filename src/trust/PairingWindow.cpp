#include "trust/PairingWindow.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QVBoxLayout>
#include <QWidget>

#include <cstring>
#include <functional>

#include "platform/dispatch/MainQueue.h"
#include "platform/dispatch/Weak.h"
#include "platform/x11/WorkspaceHint.h"
#include "settings/Loc.h"
#include "trust/Pairing.h"

namespace quorvel {

namespace {

constexpr int contentWidth = 360;
constexpr int iconSize = 48;
const QColor warningColour(255, 149, 0);

QString qs(const std::string& text) { return QString::fromStdString(text); }

// Closing it through the window manager (its close button, a key, a menu)
// or pressing Escape answers as "Ablehnen" does: the panel never vanishes
// while the pairing still waits for an answer. Nothing confirms by default,
// so Return never accepts a code the user has not compared.
class Panel final : public QWidget {
public:
    Panel()
        : QWidget(nullptr, Qt::Tool | Qt::WindowStaysOnTopHint | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                               Qt::WindowCloseButtonHint) {}

    std::function<void()> onRefuse;

protected:
    void closeEvent(QCloseEvent* event) override {
        // Hidden only by the pairing's end, which the refusal brings about.
        event->ignore();
        if (onRefuse) onRefuse();
    }
    void keyPressEvent(QKeyEvent* event) override {
        if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
            if (onRefuse) onRefuse();
            return;
        }
        QWidget::keyPressEvent(event);
    }
};

// The panel shows the sender's own name: as plain text, never as markup,
// where a name could draw a code of its own above the real one.
QLabel* plainLabel(const QString& text) {
    auto* label = new QLabel;
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    return label;
}

QLabel* wrappingLabel(const QString& text) {
    auto* label = plainLabel(text);
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    label->setTextInteractionFlags(Qt::NoTextInteraction);
    label->setMaximumWidth(contentWidth);
    return label;
}

QFont semibold(QFont font, int pixels) {
    font.setPixelSize(pixels);
    font.setWeight(QFont::DemiBold);
    return font;
}

void setTextColour(QWidget& widget, const QColor& colour) {
    QPalette palette = widget.palette();
    palette.setColor(QPalette::WindowText, colour);
    widget.setPalette(palette);
}

}  // namespace

std::shared_ptr<PairingWindow> PairingWindow::make(std::shared_ptr<Pairing> pairing, bool incoming) {
    std::shared_ptr<PairingWindow> self(new PairingWindow(std::move(pairing)));
    self->build(incoming);
    self->pairing_->onChange = weakly(self, [](PairingWindow& w) { w.refresh(); });
    self->refresh();
    self->show();
    return self;
}

PairingWindow::PairingWindow(std::shared_ptr<Pairing> pairing) : pairing_(std::move(pairing)) {}

PairingWindow::~PairingWindow() {
    // Later, from the event loop: the last reference may go while one of the
    // panel's own buttons is still handling its click.
    if (panel_) {
        panel_->hide();
        panel_->deleteLater();
    }
}

void PairingWindow::build(bool incoming) {
    auto* panel = new Panel;
    panel_ = panel;
    // Its own title: the desktop adds the program's name to it.
    panel->setWindowTitle(qs(L("Kopplung")));
    panel->resize(width, initialHeight);

    auto* icon = plainLabel({});
    QIcon appIcon = QApplication::windowIcon();
    if (appIcon.isNull()) appIcon = panel->style()->standardIcon(QStyle::SP_ComputerIcon);
    icon->setPixmap(appIcon.pixmap(iconSize, iconSize));
    icon->setFixedSize(iconSize, iconSize);
    icon->setScaledContents(true);

    const std::string& name = pairing_->peer().name;
    title_ = wrappingLabel(qs(incoming ? L("%@ möchte sich verbinden", name) : L("Mit %@ koppeln", name)));
    title_->setFont(semibold(title_->font(), 16));

    code_ = plainLabel(QStringLiteral("\u2013 \u2013 \u2013"));
    code_->setAlignment(Qt::AlignHCenter);
    code_->setFont(semibold(QFontDatabase::systemFont(QFontDatabase::FixedFont), 38));

    hint_ = wrappingLabel(QString());
    setTextColour(*hint_, hint_->palette().color(QPalette::PlaceholderText));

    if (pairing_->keyChanged()) {
        warning_ = wrappingLabel(
            QStringLiteral("\u26A0\uFE0E ") +
            qs(L("Achtung: Dieser Mac war schon gekoppelt, hat jetzt aber einen neuen Schlüssel. Das ist nur "
                 "normal, wenn Quorvel dort neu installiert wurde.")));
        setTextColour(*warning_, warningColour);
    }

    allow_ = new QPushButton(qs(L("Code stimmt überein")));
    deny_ = new QPushButton(qs(L("Ablehnen")));
    // Clicks go to the pairing only while the window object exists.
    const std::weak_ptr<PairingWindow> weak = weak_from_this();
    QObject::connect(allow_, &QPushButton::clicked, panel, [weak] {
        if (auto self = weak.lock()) self->pairing_->confirm();
    });
    QObject::connect(deny_, &QPushButton::clicked, panel, [weak] {
        if (auto self = weak.lock()) self->pairing_->cancel();
    });
    panel->onRefuse = [weak] {
        if (auto self = weak.lock(); self && !self->pairing_->finished()) self->pairing_->cancel();
    };
    for (QPushButton* button : {allow_, deny_}) {
        button->setAutoDefault(false);
        button->setDefault(false);
    }

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(12);
    buttons->addWidget(deny_);
    buttons->addWidget(allow_);

    auto* stack = new QVBoxLayout(panel);
    stack->setSpacing(14);
    stack->setContentsMargins(30, 22, 30, 22);
    // The wrapping labels take the whole width and centre their lines, so
    // that they wrap at the width of the panel rather than at a guess.
    stack->addWidget(icon, 0, Qt::AlignHCenter);
    stack->addWidget(title_);
    stack->addWidget(code_, 0, Qt::AlignHCenter);
    stack->addWidget(hint_);
    if (warning_) stack->addWidget(warning_);
    stack->addLayout(buttons);
    stack->setAlignment(buttons, Qt::AlignHCenter);
    panel->setFixedWidth(width);
}

void PairingWindow::refresh() {
    if (!panel_) return;
    if (pairing_->finished()) {
        panel_->hide();
        return;
    }
    if (const auto& code = pairing_->code()) {
        code_->setText(shownCode(*code));
        if (!armed_) {
            armed_ = true;
            MainQueue::get()->after(armingDelay, weakly(shared_from_this(), [](PairingWindow& w) {
                                        if (w.allow_)
                                            w.allow_->setEnabled(!w.pairing_->confirmed() && !w.pairing_->finished());
                                    }));
        }
    }
    // Nothing else ever enables it: only the delayed step above.
    if (!armed_ || pairing_->confirmed()) allow_->setEnabled(false);
    const std::string& name = pairing_->peer().name;
    hint_->setText(qs(pairing_->confirmed() ? L("Warte auf die Bestätigung auf %@ …", name)
                                            : L("Vergleiche den Code auf beiden Computern. Nur wenn er gleich ist, "
                                                "bestätige auf beiden. Das ist nur beim ersten Mal nötig.")));
    panel_->adjustSize();
}

void PairingWindow::show() {
    panel_->adjustSize();
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect frame = panel_->frameGeometry();
        frame.moveCenter(screen->availableGeometry().center());
        panel_->move(frame.topLeft());
    }
    WorkspaceHint::stickToEveryWorkspace(*panel_);
    panel_->show();
    panel_->raise();
    // The keyboard with it, so that Escape refuses at once; Return confirms
    // nothing, so no key meant elsewhere can accept a code.
    panel_->activateWindow();
}

void PairingWindow::close() {
    if (panel_) panel_->hide();
}

QString PairingWindow::shownCode(const std::string& code) {
    if (code.size() != 6) return qs(code);
    return qs(code.substr(0, 3) + " " + code.substr(3));
}

}  // namespace quorvel
