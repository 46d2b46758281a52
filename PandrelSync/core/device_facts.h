// Facts about the machine that reports and telemetry send: the operating system's version as
// major.minor.patch and the hardware model. One place, so that every report says the same.
//
// The version is the distribution's VERSION_ID from its os-release file, padded to three numbers
// ("12" gives "12.0.0"); without one, the first three numbers of the kernel release ("6.1.0-18-amd64"
// gives "6.1.0"). The model is the DMI product name from sysfs, else the device-tree model.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace pandrel::device {

// The running system's version text, read now (cheap; callers keep it if they need it often).
std::string operatingSystemVersion();

// The version from an os-release file's text (none when unreadable) and a kernel release.
std::string operatingSystemVersion(const std::optional<std::string>& osRelease, std::string_view kernelRelease);

// The hardware model's bytes as the system gives them (up to the first NUL, outer blanks
// trimmed), or none. `root` is "/" except in tests.
std::optional<std::string> hardwareModel(const std::filesystem::path& root = "/");

// The machine's host name, or none.
std::optional<std::string> hostName();

}  // namespace pandrel::device
