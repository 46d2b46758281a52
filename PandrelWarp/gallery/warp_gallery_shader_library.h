// The warp gallery's shader library: a folder (a resource folder or one on disk) of qsb files, one
// per function, named after it ("warpGalleryTileVertex.qsb", ...). The program's library is the
// resource folder built from shaders/; tests hand the renderer other folders.
#pragma once

#include <optional>

#include <QString>
#include <QtGui/private/qshader_p.h>

namespace pandrel::warp {

class WarpGalleryShaderLibrary {
 public:
  static QString defaultFolder() { return QStringLiteral(":/PandrelWarp/WarpGalleryShaders"); }

  explicit WarpGalleryShaderLibrary(QString folder) : folder_(std::move(folder)) {}

  // Whether the folder exists at all; a missing folder is a library that cannot be loaded.
  bool exists() const;
  // The function's compiled shader: absent when the folder has no file for it; an invalid QShader
  // when the file is there but holds no usable shader.
  std::optional<QShader> function(const QString& name) const;

 private:
  QString folder_;
};

}  // namespace pandrel::warp
