// A build-time tool: writes the pixels of a square PNG as premultiplied ARGB32 words of this
// machine's byte order, which Project1 hands to Qt as they are (see Unit1.cpp).
//
//   icon_pixels SIZE IN.png OUT
#include <QFile>
#include <QImage>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: icon_pixels SIZE IN.png OUT\n");
    return 2;
  }
  const int size = std::atoi(argv[1]);
  const QImage image = QImage(argv[2]).convertToFormat(QImage::Format_ARGB32_Premultiplied);
  if (image.width() != size || image.height() != size) {
    std::fprintf(stderr, "icon_pixels: %s is not a PNG of %d x %d pixels\n", argv[2], size, size);
    return 1;
  }
  QFile out(argv[3]);
  const auto bytes = static_cast<qint64>(image.sizeInBytes());
  if (!out.open(QIODevice::WriteOnly) ||
      out.write(reinterpret_cast<const char*>(image.constBits()), bytes) != bytes) {
    std::fprintf(stderr, "icon_pixels: cannot write %s\n", argv[3]);
    return 1;
  }
  return 0;
}
