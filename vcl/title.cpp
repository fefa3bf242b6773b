/*
 * Derives a title from the process's own link in /proc.
 */
#include "vcl/title.h"

#include <QString>
#include <filesystem>

String TitleFromFileName(const String& FileName) {
  const QString name = QString::fromStdString(FileName).section('.', 0, 0);
  return (name.left(1) + name.mid(1).toLower()).toStdString();
}

String ExecutablePath() {
  std::error_code error;
  // With an error_code, failure gives an empty path instead of an exception.
  return std::filesystem::read_symlink("/proc/self/exe", error).string();
}

String ExecutableTitle() {
  return TitleFromFileName(std::filesystem::path(ExecutablePath()).filename().string());
}
