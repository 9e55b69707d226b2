// TForm: the frame at its designed place, OnShow on hidden-to-visible changes, modal showing and
// closing.
#include "Forms.h"

#include "Application.h"

#include <QApplication>
#include <QCloseEvent>
#include <QEventLoop>
#include <QLayout>
#include <QPointer>
#include <QShowEvent>
#include <QWindow>

TForm::TForm(QWidget* Owner) : QMainWindow(Owner) {
    // The window takes exactly the size of its menu bar and client area, and keeps it.
    layout()->setSizeConstraint(QLayout::SetFixedSize);
    setBorderStyle(BorderStyle);
}

void TForm::SetCaption(const QString& Value) {
    setWindowTitle(Value);
}

void TForm::Close() {
    close();
}

int TForm::ShowModal() {
    if (ModalLoop) {
        return mrNone;
    }
    // Where the focus goes back to: without a window manager nothing else would give it back.
    const QPointer<QWidget> previouslyActive = QApplication::activeWindow();
    QEventLoop loop;
    ModalResult = mrNone;
    ModalLoop = &loop;
    setWindowModality(Qt::ApplicationModal);
    // The window manager keeps a modal form above the window it belongs to: the one it was
    // opened from, else the main form. The form's window is created first, to be told so.
    QWidget* owner = previouslyActive ? previouslyActive.data() : Application->MainForm();
    winId();
    windowHandle()->setTransientParent(owner && owner != this ? owner->windowHandle() : nullptr);
    show();
    activateWindow();
    // OnShow may already have closed the form.
    if (ModalResult == mrNone) {
        loop.exec(QEventLoop::DialogExec);
    }
    ModalLoop = nullptr;
    hide();
    setWindowModality(Qt::NonModal);
    if (previouslyActive && previouslyActive->isVisible()) {
        previouslyActive->activateWindow();
    }
    return ModalResult;
}

void TForm::setDesignedPosition(const QPoint& Position) {
    DesignedPosition = Position;
    PositionPending = true;
    if (isVisible()) {
        PlaceFrame();
    }
}

// Qt takes a position for the frame's only if nothing resizes the window after it, and a form
// grows to its fixed size (around its menu bar) only as it is first shown: so the frame is placed
// then, with the window given its final size first and the frame's place last.
void TForm::PlaceFrame() {
    PositionPending = false;
    move(DesignedPosition);
    windowHandle()->resize(size());
    windowHandle()->setFramePosition(DesignedPosition);
}

void TForm::setBorderStyle(TBorderStyle Style) {
    BorderStyle = Style;
    Qt::WindowFlags flags = Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                            Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
    if (Style == bsDialog) {
        flags |= Qt::Dialog;
    } else {
        flags |= Qt::Window | Qt::WindowMinimizeButtonHint;
    }
    setWindowFlags(flags);
}

void TForm::setFontPixelSize(int Pixels) {
    QFont sized = font();
    sized.setPixelSize(Pixels);
    setFont(sized);
}

void TForm::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    // Spontaneous show events come from the window system when a minimized window is restored:
    // the form was visible all along.
    if (event->spontaneous()) {
        return;
    }
    // Sent before the window is mapped, once its layout has given it its size.
    if (PositionPending) {
        PlaceFrame();
    }
    Guarded([this] { emit OnShow(this); })();
}

void TForm::closeEvent(QCloseEvent* event) {
    if (ModalLoop) {
        // ShowModal hides the form once its loop has ended.
        ModalResult = mrCancel;
        ModalLoop->exit();
        event->ignore();
        return;
    }
    QMainWindow::closeEvent(event);
    if (event->isAccepted() && Application->MainForm() == this) {
        Application->Terminate();
    }
}
