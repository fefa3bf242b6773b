/*
 * Exercises the toolkit through real Qt widgets, from ownership and message boxes to keyboard
 * input and the main loop. Tests that expect a message box run the action inside
 * CollectMessageBoxes, then check what was recorded of each box. The VclTest cases share one
 * global Application and Screen, so a test that changes their state, such as the cursor, has to
 * put it back for those that follow.
 */
#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QLineEdit>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <stdexcept>

#include "testsupport/message_boxes.h"
#include "vcl/buttons.h"
#include "vcl/dialogs.h"
#include "vcl/forms.h"
#include "vcl/mask.h"
#include "vcl/title.h"

namespace {

using testsupport::CollectMessageBoxes;
using testsupport::SeenMessageBox;

class VclTest : public testing::Test {
 protected:
  // Runs once, before the first test of the suite, since Qt cannot build a widget without its
  // application object.
  static void SetUpTestSuite() { Application->Initialize(); }
};

// A component that notes its destruction.
class Probe : public TComponent {
 public:
  Probe(TComponent* owner, std::string name, std::vector<std::string>* log)
      : TComponent(owner), log_(log) {
    SetName(std::move(name));
  }
  // Name() is still usable here because the TComponent part is destroyed after this body.
  ~Probe() override { log_->push_back(Name()); }

 private:
  // Not owned: the vector must outlive the probe, whose destructor writes to it.
  std::vector<std::string>* log_;
};

TEST_F(VclTest, OwnerDestroysWhatItOwnsMostRecentFirst) {
  std::vector<std::string> log;
  auto* owner = new TComponent(nullptr);
  auto* first = new Probe(owner, "first", &log);
  // Belongs to first, not to owner, so it is absent from owner's count below and goes when first
  // does.
  new Probe(first, "first.child", &log);
  auto* second = new Probe(owner, "second", &log);
  new Probe(owner, "third", &log);

  delete second;  // leaves its owner's list
  // Of the three direct children, first and third remain.
  ASSERT_EQ(owner->ComponentCount(), 2);
  EXPECT_EQ(owner->Components(0), first);

  delete owner;
  // A component's own destructor runs before it destroys what it owns.
  EXPECT_EQ(log, (std::vector<std::string>{"second", "third", "first", "first.child"}));
}

// A windowed control that is not a form, as a panel would be.
class Panel : public TWinControl {
 public:
  explicit Panel(TComponent* owner) : TWinControl(owner, new QWidget) {}
};

// A panel on a panel that notes, when destroyed, whether its window still stood.
class NotingPanel : public Panel {
 public:
  NotingPanel(TComponent* owner, bool* window_stood) : Panel(owner), window_stood_(window_stood) {}
  // Qt deletes child widgets along with their parent, so a null Widget() here means the parent's
  // window was destroyed too early.
  ~NotingPanel() override { *window_stood_ = Widget() != nullptr; }

 private:
  bool* window_stood_;
};

TEST_F(VclTest, AWindowedControlDestroysItsChildrenBeforeItsWindow) {
  // Starts false, so the test also fails if the child is never destroyed.
  bool window_stood = false;
  auto* panel = new Panel(nullptr);
  new NotingPanel(panel, &window_stood);
  delete panel;
  EXPECT_TRUE(window_stood) << "the child's window went with its parent's, before the child";
}

TEST(TitleFromFileName, UpToFirstDotFirstLetterAsItIsRestLower) {
  // ".hidden" has nothing before its first dot and so gives an empty title. The umlauts, two bytes
  // each in UTF-8, show that letters are handled whole, not byte by byte.
  const std::pair<String, String> cases[] = {
      {"PROJECT1.EXE", "Project1"}, {"project1", "project1"}, {"Project1", "Project1"},
      {"my.tool.exe", "my"},        {"ÄPFEL.EXE", "Äpfel"},   {".hidden", ""},
      {"äPFEL", "äpfel"},
  };
  for (const auto& [file, title] : cases) EXPECT_EQ(TitleFromFileName(file), title) << file;
}

TEST_F(VclTest, MessageBoxIsPlainModalCentredWithOneOkButton) {
  // The tags would disappear if the box read its text as rich text, and the trailing space would
  // go if it trimmed.
  const String text = "<b>not bold</b>\nsecond line ";
  const auto boxes = CollectMessageBoxes([&] { ShowMessage(text); });
  ASSERT_EQ(boxes.size(), 1u);
  const SeenMessageBox& box = boxes[0];
  EXPECT_EQ(box.title.toStdString(), Application->Title());
  // Holds only while the test executable's name begins with "vcl_test" up to its first dot.
  EXPECT_EQ(box.title, "vcl_test");
  EXPECT_EQ(box.text.toStdString(), text);
  EXPECT_EQ(box.icon, QMessageBox::NoIcon);
  ASSERT_EQ(box.buttons.size(), 1u);
  // Qt may put a mnemonic ampersand in a button's label, so it is removed before comparing.
  EXPECT_EQ(QString(box.buttons[0]).remove('&'), "OK");
  EXPECT_FALSE(box.buttonsHaveIcons);
  EXPECT_EQ(box.copied.toStdString(), text);
  EXPECT_EQ(box.modality, Qt::ApplicationModal);
  const QPoint screenCentre = QGuiApplication::primaryScreen()->availableGeometry().center();
  // One pixel is allowed for rounding, as a frame of odd size cannot sit exactly in the middle of
  // an even one.
  EXPECT_LE((box.frame.center() - screenCentre).manhattanLength(), 1);
  EXPECT_EQ(box.accessibleName, box.title);
  EXPECT_EQ(box.accessibleDescription.toStdString(), text);
}

TEST_F(VclTest, MessageBoxFitsTheScreenWrapsScrollsAndShowsItsTitle) {
  const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
  const int title_width = QFontMetrics(QGuiApplication::font()).horizontalAdvance("vcl_test");
  const struct {
    String text;
    bool scrolls;
  } cases[] = {
      {"ok", false},
      {"D:\\" + String(2000, 'X') + ".ADD", false},  // no point to break at
      {[] {
         // Each line has 39 characters, so the loop stops after 347 lines, at 13533 characters.
         String text;
         while (text.size() < 13500) text += "a line of an error report that goes on\n";
         return text;
       }(),
       true},
  };
  for (const auto& c : cases) {
    // Names the failing case by its first 40 bytes instead of printing thousands.
    SCOPED_TRACE(c.text.substr(0, 40));
    const auto boxes = CollectMessageBoxes([&] { ShowMessage(c.text); });
    ASSERT_EQ(boxes.size(), 1u);
    const SeenMessageBox& box = boxes[0];
    EXPECT_TRUE(screen.contains(box.frame)) << box.frame.width() << "x" << box.frame.height();
    EXPECT_GE(box.frame.width(), title_width + 200);  // beside a window manager's buttons
    EXPECT_LE((box.frame.center() - screen.center()).manhattanLength(), 1);
    EXPECT_TRUE(box.textFitsSideways);
    EXPECT_EQ(box.textScrolls, c.scrolls);
    EXPECT_EQ(box.copied.toStdString(), c.text);
  }
}

// A form with a field and a button, as a program builds it.
class TestForm : public TForm {
 public:
  // Members are initialised in declaration order, so Edit is created before Button although its
  // TabOrder is the higher. The tab order test depends on this mismatch.
  explicit TestForm(TComponent* owner)
      : TForm(owner, {.Name = "TestForm",
                      .Caption = "Test form",
                      .Bounds = {.Left = 50, .Top = 60, .Width = 400, .Height = 300},
                      .Font = {.Name = "MS Sans Serif", .Height = -11}}),
        Edit(new TMaskEdit(
            this, {.Placement = {.Name = "Edit",
                                 .Bounds = {.Left = 10, .Top = 20, .Width = 200, .Height = 21},
                                 .TabOrder = 1}})),
        Button(new TBitBtn(
            this, {.Placement = {.Name = "Button",
                                 .Bounds = {.Left = 10, .Top = 60, .Width = 75, .Height = 25},
                                 .TabOrder = 0},
                   .Caption = "Press"})) {}
  // The form is the owner of both controls, so nothing here deletes them.
  TMaskEdit* Edit;
  TBitBtn* Button;
};

TEST_F(VclTest, FieldGivesBackAnyTextExactly) {
  TestForm form(nullptr);
  const String texts[] = {
      String(size_t{64} * 1024, 'x'),   // beyond Qt's default cap of 32767
      "  leading and trailing  ",       //
      "D:\\Grüße\\日本\\a.ADD",         // UTF-8 in, UTF-8 out
      "tab\there, bell\a, escape\x1b",  //
  };
  for (const String& text : texts) {
    form.Edit->SetText(text);
    EXPECT_EQ(form.Edit->Text(), text);
  }
  form.Show();
  // Clears the last text of the loop, which would otherwise remain beside the typed characters.
  form.Edit->SetText("");
  form.Edit->SetFocus();
  // Sends real key events, so typing is covered as well as SetText.
  QTest::keyClicks(form.Edit->Widget(), " typed path ");
  EXPECT_EQ(form.Edit->Text(), " typed path ");
}

TEST_F(VclTest, TabOrderFollowsTabOrderNotCreationOrder) {
  TestForm form(nullptr);
  form.Show();
  // A widget gets the keyboard focus only in the active window, so the checks below have to wait
  // for activation.
  ASSERT_TRUE(QTest::qWaitForWindowActive(form.Widget()));
  EXPECT_TRUE(form.Button->Focused());  // TabOrder 0 takes the focus
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  EXPECT_TRUE(form.Edit->Focused());
  // From the last control, Tab wraps round to the first.
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  EXPECT_TRUE(form.Button->Focused());
}

TEST_F(VclTest, FailureEscapingAHandlerGoesToTheDefaultHandling) {
  TestForm form(nullptr);
  form.Show();
  // Derives from nothing, so only a catch-all handler can take it.
  struct NotAnException {};
  const std::pair<std::function<void()>, QString> cases[] = {
      {[] { throw Exception("component failed"); }, "component failed"},
      {[] { throw std::runtime_error("library failed"); }, "library failed"},
      {[] { throw NotAnException{}; }, "An unknown exception was raised and not handled."},
  };
  for (const auto& [raise, text] : cases) {
    // The handler holds a reference into cases, which stays valid for the click below; each round
    // replaces the handler before clicking again.
    form.Button->OnClick = [&throw_it = raise](TObject*) { throw_it(); };
    const auto boxes =
        CollectMessageBoxes([&] { QTest::mouseClick(form.Button->Widget(), Qt::LeftButton); });
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, text);
    // Sets a failure apart from ShowMessage, whose box has no icon.
    EXPECT_EQ(boxes[0].icon, QMessageBox::Critical);
  }
}

TEST_F(VclTest, ScreenCursorOverridesAndRestores) {
  ASSERT_EQ(Screen->Cursor(), crDefault);
  Screen->SetCursor(crHourGlass);
  ASSERT_NE(QApplication::overrideCursor(), nullptr);
  EXPECT_EQ(QApplication::overrideCursor()->shape(), Qt::WaitCursor);
  Screen->SetCursor(crHourGlass);  // no second layer to undo
  Screen->SetCursor(crDefault);
  // Qt keeps override cursors on a stack, so if the repeated hourglass had pushed a second one, a
  // single restore would leave it in place here.
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);
}

}  // namespace

namespace {

// A form that notes its destruction.
class LoggedForm : public TestForm {
 public:
  explicit LoggedForm(TComponent* owner) : TestForm(owner) {
    // The count goes up with each form built, giving "form1" and then "form2".
    SetName("form" + std::to_string(++count));
  }
  ~LoggedForm() override { log.push_back(Name()); }
  static inline int count = 0;
  // Static, so the names can still be read after the forms that wrote them are gone.
  static inline std::vector<std::string> log;
};

// Last in this file: Run ends the Qt application, which later tests would need.
TEST_F(VclTest, RunShowsTheMainFormUntilClosedThenDestroysTheForms) {
  // CreateForm fills in these pointers, and both dangle once Run returns, because the forms have
  // been destroyed by then.
  LoggedForm* first = nullptr;
  LoggedForm* second = nullptr;
  Application->CreateForm(first);
  Application->CreateForm(second);
  // The first form created becomes the main form.
  ASSERT_EQ(Application->MainForm(), first);
  bool shown = false;
  // A zero timer fires only once an event loop is running, so this body executes inside Run. It
  // records visibility before closing the main form, which is what lets Run return.
  QTimer::singleShot(0, [&] {
    shown = first->Widget()->isVisible() && !second->Widget()->isVisible();
    first->Close();
  });
  Application->Run();
  // Stays false if the timer never fired or the second form was visible too.
  EXPECT_TRUE(shown);
  EXPECT_EQ(Application->ComponentCount(), 0);
  // The forms go in reverse order of creation, as with any owner's components.
  EXPECT_EQ(LoggedForm::log, (std::vector<std::string>{"form2", "form1"}));
}

}  // namespace
