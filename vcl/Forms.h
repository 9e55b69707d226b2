// TForm, the base of the program's forms: a top-level window built from its Designer resource,
// with OnShow on each change from hidden to visible, Caption, Close and ShowModal.
#pragma once

#include <QMainWindow>
#include <QPoint>

class QEventLoop;

class TForm : public QMainWindow {
    Q_OBJECT
    // Where the window's frame is placed on the screen when it is first shown.
    Q_PROPERTY(QPoint designedPosition READ designedPosition WRITE setDesignedPosition)
    // The frame and its title-bar buttons; a form is never resizable.
    Q_PROPERTY(TBorderStyle borderStyle READ borderStyle WRITE setBorderStyle)
    // Height of the form's font in pixels, whatever the screen's resolution.
    Q_PROPERTY(int fontPixelSize READ fontPixelSize WRITE setFontPixelSize)

public:
    enum TBorderStyle {
        bsSingle,  // main-window frame with system menu, minimize and close
        bsDialog,  // dialog frame with system menu and close only
    };
    Q_ENUM(TBorderStyle)

    // Modal results, as ShowModal returns them.
    static constexpr int mrNone = 0;
    static constexpr int mrCancel = 2;

    explicit TForm(QWidget* Owner = nullptr);

    void SetCaption(const QString& Value);

    // Closes the form: a form shown modally ends its modal loop with mrCancel and is hidden;
    // any other form is hidden, and closing the main form ends the application's loop.
    void Close();

    // Shows the form while every other window of the program refuses input, handles events
    // until the form is closed, hides it again, gives the focus back to the window that had it
    // and returns its modal result.
    int ShowModal();

    QPoint designedPosition() const { return DesignedPosition; }
    void setDesignedPosition(const QPoint& Position);
    TBorderStyle borderStyle() const { return BorderStyle; }
    void setBorderStyle(TBorderStyle Style);
    int fontPixelSize() const { return font().pixelSize(); }
    void setFontPixelSize(int Pixels);

signals:
    // Fires each time the form goes from hidden to visible, before it is drawn; an exception from
    // its handlers is shown, not passed on to Qt. Minimizing and restoring do not count.
    void OnShow(QObject* Sender);

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void PlaceFrame();

    QPoint DesignedPosition;
    bool PositionPending = false;
    TBorderStyle BorderStyle = bsSingle;
    QEventLoop* ModalLoop = nullptr;
    int ModalResult = mrNone;
};
