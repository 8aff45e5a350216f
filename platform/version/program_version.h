// The system's version, as every program prints it for --version.
#pragma once

#include <string>

namespace version {

// The version number alone, for example "0.1.0".
const char* ProgramVersion();

// The line a program prints for --version: "<program> <version>".
std::string VersionLine(const std::string& program);

}  // namespace version
