// A plain Qt window with the same two widgets as Project1's form (a line edit and a button, at the
// same places, under the same title), and nothing else: what startup_bench sets Project1's start
// beside.
#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QWidget>

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  QWidget window;
  window.setWindowTitle("Form1");
  window.setGeometry(192, 117, 928, 480);
  QLineEdit path("D:\\LANTERN\\COMPANY\\BRAMBLE\\BRAMBLE.ADD", &window);
  path.setGeometry(72, 64, 745, 21);
  QPushButton button("BitBtn1", &window);
  button.setGeometry(368, 208, 75, 25);
  window.show();
  return QApplication::exec();
}
