// The accessible interfaces of the forms and the status bar's panels, and the factory that has Qt
// build them in place of its own.
#include "Accessible.h"

#include "Forms.h"
#include "StatusBar.h"

#include <QAccessibleWidget>
#include <QLabel>

#include <algorithm>

namespace {

// Qt shows every main window as a frame, whatever its frame, and none as modal. The modal state
// changes only while the form is hidden (ShowModal sets it before showing the form and clears it
// after hiding it): a screen reader reads it with the rest as the form appears.
class FormAccessible final : public QAccessibleWidget {
public:
    explicit FormAccessible(TForm* Form) : QAccessibleWidget(Form, QAccessible::Window) {}

    QAccessible::Role role() const override {
        return static_cast<const TForm*>(object())->borderStyle() == TForm::bsDialog
                   ? QAccessible::Dialog
                   : QAccessible::Window;
    }

    QAccessible::State state() const override {
        QAccessible::State state = QAccessibleWidget::state();
        state.modal = widget()->isModal();
        return state;
    }
};

// A panel's name says what it reports, so its visible text is offered as its text: a read-only
// text without selection or caret.
class PanelAccessible final : public QAccessibleWidget, public QAccessibleTextInterface {
public:
    explicit PanelAccessible(QLabel* Panel) : QAccessibleWidget(Panel, QAccessible::StaticText) {}

    QString text(QAccessible::Text Kind) const override {
        if (Kind == QAccessible::Name && widget()->accessibleName().isEmpty()) {
            return Visible();
        }
        return QAccessibleWidget::text(Kind);
    }

    QAccessible::State state() const override {
        QAccessible::State state = QAccessibleWidget::state();
        state.readOnly = true;
        return state;
    }

    void* interface_cast(QAccessible::InterfaceType Type) override {
        if (Type == QAccessible::TextInterface) {
            return static_cast<QAccessibleTextInterface*>(this);
        }
        return QAccessibleWidget::interface_cast(Type);
    }

    void selection(int, int* Start, int* End) const override { *Start = *End = 0; }
    int selectionCount() const override { return 0; }
    void addSelection(int, int) override {}
    void removeSelection(int) override {}
    void setSelection(int, int, int) override {}
    int cursorPosition() const override { return 0; }
    void setCursorPosition(int) override {}

    QString text(int Start, int End) const override {
        const QString visible = Visible();
        const qsizetype from = std::clamp<qsizetype>(Start, 0, visible.size());
        const qsizetype to =
            End < 0 ? visible.size() : std::clamp<qsizetype>(End, from, visible.size());
        return visible.mid(from, to - from);
    }
    int characterCount() const override { return int(Visible().size()); }

    // No geometry per character is offered: nothing in a panel can be pointed at or edited.
    QRect characterRect(int) const override { return {}; }
    int offsetAtPoint(const QPoint&) const override { return -1; }
    void scrollToSubstring(int, int) override {}
    QString attributes(int, int* Start, int* End) const override {
        *Start = 0;
        *End = characterCount();
        return {};
    }

private:
    QString Visible() const { return static_cast<const QLabel*>(object())->text(); }
};

QAccessibleInterface* Build(const QString&, QObject* Object) {
    if (auto* form = qobject_cast<TForm*>(Object)) {
        return new FormAccessible(form);
    }
    auto* label = qobject_cast<QLabel*>(Object);
    if (label && qobject_cast<TStatusBar*>(label->parentWidget())) {
        return new PanelAccessible(label);
    }
    return nullptr;
}

}  // namespace

void InstallAccessibleInterfaces() {
    static const bool installed = [] {
        QAccessible::installFactory(Build);
        return true;
    }();
    (void)installed;
}

void NotifyTextChanged(QLabel* Label, const QString& Old) {
    QAccessibleTextUpdateEvent event(Label, 0, Old, Label->text());
    QAccessible::updateAccessibility(&event);
}
