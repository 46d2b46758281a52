/*
 * Finds compiled shaders by file name in a single folder, reading the file anew on each lookup and
 * keeping no shader between calls.
 */
#include "gallery/warp_gallery_shader_library.h"

#include <QDir>
#include <QFile>

namespace pandrel::warp {

bool WarpGalleryShaderLibrary::exists() const { return !folder_.isEmpty() && QDir(folder_).exists(); }

std::optional<QShader> WarpGalleryShaderLibrary::function(const QString& name) const {
  QFile file(folder_ + QLatin1Char('/') + name + QStringLiteral(".qsb"));
  if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
  return QShader::fromSerialized(file.readAll());
}

}  // namespace pandrel::warp
