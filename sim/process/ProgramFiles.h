// Where the simulated computer's program files are on the host. A test or a tool maps a Windows
// path ("C:\Program Files\Aurvik\TessivoAsio64.dll") to the host file of the built module; a path
// that is not mapped is taken as a host path. Windows paths compare case-insensitively.
#pragma once

#include <string>

namespace sim {

void MapProgramFile(const std::wstring& windowsPath, const std::string& hostPath);
void UnmapProgramFile(const std::wstring& windowsPath);
// The host file behind `path`, or false when there is none.
bool ResolveProgramFile(const std::wstring& path, std::string* hostPath);

// Conversions between the platform's wide strings and host (UTF-8) strings.
std::string ToHostString(const std::wstring& text);
std::wstring FromHostString(const std::string& text);

}  // namespace sim
