#include "app/Unit1.h"

#include <QApplication>
#include <QFile>
#include <QIcon>
#include <QImage>
#include <QPixmap>
#include <utility>

#include "app/settings.h"
#include "vcl/dialogs.h"

TForm1* Form1;

namespace {

// The form's description, as the form designer keeps it: every value of Form1, its three
// components and the connection's settings. The login is not part of it: it comes from the
// program's settings while the window is created.
struct TForm1Description {
  TForm::Description Form1;
  TMaskEdit::Description MaskEdit1;
  TBitBtn::Description BitBtn1;
  void (TForm1::*BitBtn1OnClick)(TObject* Sender);
  TAdsConnection::Description AdsConnection1;
};

const TForm1Description kForm1{
    .Form1 = {.Name = "Form1",
              .Caption = "Form1",
              .Bounds = {.Left = 192, .Top = 117, .Width = 928, .Height = 480},
              .Color = clBtnFace,
              .Font = {.Name = "MS Sans Serif",
                       .Height = -11,
                       .Color = clWindowText,
                       .Charset = DEFAULT_CHARSET,
                       .Style = 0},
              .PixelsPerInch = 96,
              .TextHeight = 13},
    .MaskEdit1 = {.Placement = {.Name = "MaskEdit1",
                                .Bounds = {.Left = 72, .Top = 64, .Width = 745, .Height = 21},
                                .TabOrder = 0},
                  .Text = "D:\\LANTERN\\COMPANY\\BRAMBLE\\BRAMBLE.ADD"},
    .BitBtn1 = {.Placement = {.Name = "BitBtn1",
                              .Bounds = {.Left = 368, .Top = 208, .Width = 75, .Height = 25},
                              .TabOrder = 1},
                .Caption = "BitBtn1"},
    .BitBtn1OnClick = &TForm1::BitBtn1Click,
    .AdsConnection1 = {.Name = "AdsConnection1",
                       .ConnectPath = "D:\\LANTERN\\COMPANY\\BRAMBLE\\BRAMBLE.ADD",
                       .AdsServerTypes = {stADS_REMOTE, stADS_LOCAL},
                       .LoginPrompt = false,
                       .MiddleTierConnection = false,
                       .StoredProcedureConnection = false,
                       .StoreConnected = false,
                       .ReadOnly = false},
};

}  // namespace

TForm1::TForm1(TComponent* Owner)
    : TForm(Owner, kForm1.Form1),
      MaskEdit1(new TMaskEdit(this, kForm1.MaskEdit1)),
      BitBtn1(new TBitBtn(this, kForm1.BitBtn1)),
      AdsConnection1(new TAdsConnection(this, kForm1.AdsConnection1)) {
  BitBtn1->OnClick = [this](TObject* Sender) { (this->*kForm1.BitBtn1OnClick)(Sender); };
  // The program's icon (packaging/Project1.svg, compiled in as raw pixels: see app/CMakeLists.txt),
  // in the title bars of the window and of its message boxes and in the task switcher.
  QFile icon(":/Project1.argb32");
  if (icon.open(QIODevice::ReadOnly)) {
    const QByteArray pixels = icon.readAll();
    // copy(): the image must own its pixels, as the pixmap shares them beyond this scope.
    const QImage image =
        QImage(reinterpret_cast<const uchar*>(pixels.constData()), PROJECT1_ICON_SIZE,
               PROJECT1_ICON_SIZE, QImage::Format_ARGB32_Premultiplied)
            .copy();
    QApplication::setWindowIcon(QIcon(QPixmap::fromImage(image)));
  }
  project1::Login login = project1::LoadLogin();
  AdsConnection1->SetUsername(login.Username);
  AdsConnection1->SetPassword(std::move(login.Password));
  AdsConnection1->SetLoginNote(login.Problem);
}

void TForm1::BitBtn1Click(TObject* /*Sender*/) {
  try {
    AdsConnection1->SetIsConnected(false);
    const String path = MaskEdit1->Text();
    AdsConnection1->SetConnectPath(path);
    AdsConnection1->SetIsConnected(true);
    ShowMessage("ok");
  } catch (Exception& E) {
    ShowMessage(E.Message + " AdsConnection1.ConnectPath " + AdsConnection1->ConnectPath());
  }
}
