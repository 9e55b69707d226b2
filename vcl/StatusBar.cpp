// TStatusBar: panels as sunken labels laid side by side at their designed widths.
#include "StatusBar.h"

#include <QApplication>
#include <QLabel>
#include <QResizeEvent>

#include <algorithm>

namespace {
// Room left between two panels, as on a native status bar.
constexpr int kPanelGap = 2;
}  // namespace

TStatusBar::TStatusBar(QWidget* Parent) : QStatusBar(Parent) {
    setSizeGripEnabled(false);
    // A status bar speaks in the system's status-bar font, not in that of the form it sits on.
    QFont own = QApplication::font(this);
    own.setResolveMask(QFont::AllPropertiesResolved);
    setFont(own);
}

QString TStatusBar::panelWidths() const {
    QStringList widths;
    for (const Panel& panel : Panels) {
        widths << QString::number(panel.Width);
    }
    return widths.join(u',');
}

void TStatusBar::setPanelWidths(const QString& Widths) {
    const QStringList texts = panelTexts();
    for (Panel& panel : Panels) {
        delete panel.Label;
    }
    Panels.clear();
    for (const QString& width : Widths.split(u',', Qt::SkipEmptyParts)) {
        auto* label = new QLabel(this);
        label->setFrameStyle(QFrame::Panel | QFrame::Sunken);
        label->setIndent(2);
        label->show();
        Panels.push_back({std::max(0, width.trimmed().toInt()), label});
    }
    setPanelTexts(texts);
    ArrangePanels();
}

QStringList TStatusBar::panelTexts() const {
    QStringList texts;
    for (const Panel& panel : Panels) {
        texts << panel.Label->text();
    }
    return texts;
}

void TStatusBar::setPanelTexts(const QStringList& Texts) {
    for (std::size_t index = 0; index < Panels.size(); ++index) {
        Panels[index].Label->setText(index < std::size_t(Texts.size()) ? Texts[index] : QString());
    }
}

void TStatusBar::SetPanelText(int Index, const QString& Text) {
    if (Index < 0 || std::size_t(Index) >= Panels.size()) {
        return;
    }
    QLabel* label = Panels[Index].Label;
    label->setText(Text);
    if (label->isVisible()) {
        label->repaint();
    }
}

QString TStatusBar::PanelText(int Index) const {
    if (Index < 0 || std::size_t(Index) >= Panels.size()) {
        return {};
    }
    return Panels[Index].Label->text();
}

void TStatusBar::resizeEvent(QResizeEvent* event) {
    QStatusBar::resizeEvent(event);
    ArrangePanels();
}

void TStatusBar::ArrangePanels() {
    int left = 0;
    for (std::size_t index = 0; index < Panels.size(); ++index) {
        const bool last = index + 1 == Panels.size();
        const int width = last ? std::max(0, this->width() - left) : Panels[index].Width;
        const int shown = last ? width : width - kPanelGap;
        Panels[index].Label->setGeometry(left, kPanelGap, std::max(0, shown),
                                         std::max(0, height() - kPanelGap));
        left += width;
    }
}
