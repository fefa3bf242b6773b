#include "vcl/dialogs.h"

#include <QClipboard>
#include <QGridLayout>
#include <QGuiApplication>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QStyle>
#include <QTextEdit>

#include "vcl/title.h"

namespace {

// A message box whose text never pushes it off the screen: the text stands in a read-only view
// that wraps anywhere (a path has no spaces to break at) and scrolls when it is taller than the
// screen allows. The box is at least as wide as its title needs and is centred with the frame
// that a window manager draws around it, which is known only once the box is mapped.
class FittingMessageBox : public QMessageBox {
 public:
  FittingMessageBox(const QString& title, const QString& text) : view_(new QTextEdit(this)) {
    setWindowTitle(title);
    setTextFormat(Qt::PlainText);
    setText(text);
    view_->setObjectName("MessageText");
    view_->setReadOnly(true);
    view_->setPlainText(text);
    view_->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    // The text is wrapped at the width Fit() gives it, never at the view's own: the box is
    // measured with the view 0 pixels wide, at which a long text would take seconds to lay out,
    // a character a line.
    view_->setLineWrapMode(QTextEdit::FixedPixelWidth);
    view_->setLineWrapColumnOrWidth(QGuiApplication::primaryScreen()->availableGeometry().width());
    view_->setFrameShape(QFrame::NoFrame);
    view_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    view_->setFocusPolicy(Qt::NoFocus);  // keys stay with the box: Ctrl+C copies all the text
    view_->viewport()->setAutoFillBackground(false);
  }

 protected:
  void showEvent(QShowEvent* event) override {
    PutViewInPlaceOfLabel();
    QMessageBox::showEvent(event);
    FitAndCentre();
  }

  // A window manager frames the box after it is shown; the box is fitted and centred again then.
  // The message box sizes itself again on a layout request; the fitted size is put back.
  bool event(QEvent* event) override {
    const bool handled = QMessageBox::event(event);
    const QEvent::Type type = event->type();
    const bool placed =
        type == QEvent::Move || type == QEvent::Resize || type == QEvent::WindowActivate;
    if (isVisible() && placed && FrameMargins() != fitted_frame_) {
      FitAndCentre();
    } else if (isVisible() && type == QEvent::LayoutRequest && size() != fitted_size_) {
      setFixedSize(fitted_size_);
    }
    return handled;
  }

  void keyPressEvent(QKeyEvent* event) override {
    if (event->matches(QKeySequence::Copy)) {
      QGuiApplication::clipboard()->setText(text());
      return;
    }
    QMessageBox::keyPressEvent(event);
  }

 private:
  QMargins FrameMargins() const {
    const QRect outer = frameGeometry();
    const QRect inner = geometry();
    return {inner.left() - outer.left(), inner.top() - outer.top(), outer.right() - inner.right(),
            outer.bottom() - inner.bottom()};
  }

  // The message box lays itself out anew whenever its icon or buttons change, so the view takes
  // the label's place only once they are set, as the box is shown.
  void PutViewInPlaceOfLabel() {
    auto* grid = qobject_cast<QGridLayout*>(layout());
    auto* label = findChild<QLabel*>("qt_msgbox_label");
    if (grid == nullptr || label == nullptr || grid->indexOf(view_) >= 0) return;
    int row, column, rows, columns;
    grid->getItemPosition(grid->indexOf(label), &row, &column, &rows, &columns);
    grid->removeWidget(label);
    label->hide();
    grid->addWidget(view_, row, column, rows, columns);
  }

  QRect Available() const {
    return (screen() != nullptr ? screen() : QGuiApplication::primaryScreen())->availableGeometry();
  }

  void FitAndCentre() {
    fitted_frame_ = FrameMargins();
    Fit();
    QRect box(QPoint(), size().grownBy(fitted_frame_));
    box.moveCenter(Available().center());
    move(box.topLeft());
  }

  void Fit() {
    const QRect available = Available();
    const int frame_width = fitted_frame_.left() + fitted_frame_.right();
    const int frame_height = fitted_frame_.top() + fitted_frame_.bottom();
    setMinimumSize(0, 0);
    setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);

    // The text's width: its longest line, within what the screen leaves beside the icon and
    // margins; the box is at least as wide as its title needs.
    const QFontMetrics metrics(view_->font());
    int longest = 0;
    for (const QString& line : text().split('\n')) {
      longest = std::max(longest, metrics.horizontalAdvance(line));
    }
    const int scroll_bar = style()->pixelMetric(QStyle::PM_ScrollBarExtent);
    const int padding = 2 * static_cast<int>(view_->document()->documentMargin()) + scroll_bar;
    view_->setFixedSize(0, 0);
    layout()->activate();
    const QSize around = layout()->totalSizeHint();  // the box without its text
    // A window manager puts an icon and three buttons beside the title: some 200 pixels.
    const int title = QFontMetrics(QGuiApplication::font()).horizontalAdvance(windowTitle()) + 200;
    const int widest = available.width() - frame_width - around.width();
    const int width = std::min(longest + padding, widest);
    view_->setLineWrapColumnOrWidth(width - scroll_bar);
    const int tallest = available.height() - frame_height - around.height();
    const int needed = static_cast<int>(view_->document()->size().height()) + 2;
    const int height = std::min(needed, tallest);
    view_->setFixedSize(width, height);
    // Wrapped as the view shows it: at its whole width, less the scroll bar's when it scrolls.
    if (needed <= tallest) view_->setLineWrapColumnOrWidth(width);
    layout()->activate();
    fitted_size_ = layout()
                       ->totalSizeHint()
                       .expandedTo(QSize(title, 0))
                       .boundedTo(available.size() - QSize(frame_width, frame_height));
    setFixedSize(fitted_size_);
  }

  QTextEdit* view_;
  QMargins fitted_frame_;
  QSize fitted_size_;
};

}  // namespace

void MessageDlg(const String& Msg, TMsgDlgType DlgType) {
  const QString title = QString::fromStdString(ExecutableTitle());
  const QString text = QString::fromStdString(Msg);
  FittingMessageBox box(title, text);
  box.setAccessibleName(title);
  box.setAccessibleDescription(text);
  box.setIcon(DlgType == mtError ? QMessageBox::Critical : QMessageBox::NoIcon);
  box.setStandardButtons(QMessageBox::Ok);
  box.button(QMessageBox::Ok)->setIcon(QIcon());  // some styles put one on the button
  box.setWindowModality(Qt::ApplicationModal);
  box.exec();
}

void ShowMessage(const String& Msg) { MessageDlg(Msg, mtCustom); }
