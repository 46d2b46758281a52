// The nebula's shader library: a folder (a resource folder or one on disk) of qsb files, one per
// function, named after it ("nebulaVertex.qsb", "nebulaMainFragment.qsb", ...). The application's
// library is the resource folder built from shaders/; tests hand the renderer other folders.
#pragma once

#include <optional>

#include <QtGui/private/qshader_p.h>
#include <QString>

namespace pandrel::warp {

class NebulaShaderLibrary {
 public:
  // The library built into the program.
  static QString defaultFolder() { return QStringLiteral(":/PandrelWarp/NebulaShaders"); }

  explicit NebulaShaderLibrary(QString folder) : folder_(std::move(folder)) {}

  // Whether the folder exists at all (a library that cannot be loaded).
  bool exists() const;
  // The function's compiled shader: absent when the folder has no file for it; an invalid QShader
  // when the file is there but does not hold a usable shader.
  std::optional<QShader> function(const QString& name) const;

  const QString& folder() const { return folder_; }

 private:
  QString folder_;
};

}  // namespace pandrel::warp
