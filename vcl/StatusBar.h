// TStatusBar: a status bar divided into panels of designed widths, their texts set by index, each
// named for screen readers by what it reports.
#pragma once

#include <QStatusBar>
#include <QString>
#include <QStringList>

#include <vector>

class QLabel;

class TStatusBar : public QStatusBar {
    Q_OBJECT
    // One width per panel, in pixels, separated by commas ("50,50"); the last panel stretches
    // to the right end of the bar.
    Q_PROPERTY(QString panelWidths READ panelWidths WRITE setPanelWidths)
    // The panels' texts, by index; panels beyond the list are empty.
    Q_PROPERTY(QStringList panelTexts READ panelTexts WRITE setPanelTexts)
    // What each panel reports, by index, as screen readers name it; its text stays its text.
    // A panel beyond the list is named by its text.
    Q_PROPERTY(QStringList panelNames READ panelNames WRITE setPanelNames)

public:
    explicit TStatusBar(QWidget* Parent = nullptr);

    QString panelWidths() const;
    void setPanelWidths(const QString& Widths);
    QStringList panelTexts() const;
    void setPanelTexts(const QStringList& Texts);
    QStringList panelNames() const { return Names; }
    void setPanelNames(const QStringList& Value);

    // Sets the text of panel Index and draws it at once, so that it shows even while the
    // program then blocks. An index without a panel changes nothing.
    void SetPanelText(int Index, const QString& Text);
    QString PanelText(int Index) const;

private:
    void Show(QLabel* Panel, const QString& Text);
    void NamePanels();

    // Owned by the bar, as its widgets.
    std::vector<QLabel*> Panels;
    QStringList Names;
};
