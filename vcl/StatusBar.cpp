// TStatusBar: each panel is a label among the status bar's own widgets.
#include "StatusBar.h"

#include "Accessible.h"

#include <QApplication>
#include <QLabel>

#include <algorithm>

TStatusBar::TStatusBar(QWidget* Parent) : QStatusBar(Parent) {
    setSizeGripEnabled(false);
    // A status bar speaks in the system's status-bar font, not in that of the form it sits on.
    QFont own = QApplication::font(this);
    own.setResolveMask(QFont::AllPropertiesResolved);
    setFont(own);
}

QString TStatusBar::panelWidths() const {
    QStringList widths;
    for (const QLabel* panel : Panels) {
        widths << QString::number(panel->minimumWidth());
    }
    return widths.join(u',');
}

void TStatusBar::setPanelWidths(const QString& Value) {
    const QStringList texts = panelTexts();
    for (QLabel* panel : Panels) {
        removeWidget(panel);
        delete panel;
    }
    Panels.clear();
    const QStringList widths = Value.split(u',', Qt::SkipEmptyParts);
    for (qsizetype index = 0; index < widths.size(); ++index) {
        const int width = std::max(0, widths[index].trimmed().toInt());
        const bool last = index + 1 == widths.size();
        auto* panel = new QLabel(this);
        // Sunken, as a status bar's panels are drawn on the desktop the program comes from.
        panel->setFrameStyle(QFrame::Panel | QFrame::Sunken);
        panel->setIndent(2);
        // Every panel keeps its width but the last, which takes whatever room is left.
        if (last) {
            panel->setMinimumWidth(width);
        } else {
            panel->setFixedWidth(width);
        }
        addWidget(panel, last ? 1 : 0);
        Panels.push_back(panel);
    }
    NamePanels();
    setPanelTexts(texts);
}

QStringList TStatusBar::panelTexts() const {
    QStringList texts;
    for (const QLabel* panel : Panels) {
        texts << panel->text();
    }
    return texts;
}

void TStatusBar::setPanelTexts(const QStringList& Texts) {
    for (std::size_t index = 0; index < Panels.size(); ++index) {
        Show(Panels[index], index < std::size_t(Texts.size()) ? Texts[index] : QString());
    }
}

void TStatusBar::setPanelNames(const QStringList& Value) {
    Names = Value;
    NamePanels();
}

void TStatusBar::NamePanels() {
    for (std::size_t index = 0; index < Panels.size(); ++index) {
        Panels[index]->setAccessibleName(index < std::size_t(Names.size()) ? Names[index]
                                                                           : QString());
    }
}

// Qt tells screen readers of a label's new text only as a new name, and not at all once the
// label has a name of its own.
void TStatusBar::Show(QLabel* Panel, const QString& Text) {
    const QString old = Panel->text();
    Panel->setText(Text);
    if (old != Text) {
        NotifyTextChanged(Panel, old);
    }
}

void TStatusBar::SetPanelText(int Index, const QString& Text) {
    if (Index < 0 || std::size_t(Index) >= Panels.size()) {
        return;
    }
    QLabel* panel = Panels[Index];
    Show(panel, Text);
    if (panel->isVisible()) {
        panel->repaint();
    }
}

QString TStatusBar::PanelText(int Index) const {
    if (Index < 0 || std::size_t(Index) >= Panels.size()) {
        return {};
    }
    return Panels[Index]->text();
}
