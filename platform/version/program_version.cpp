/*
 * Returns the text of QUENBY_VERSION_TEXT, alone or after a program's name.
 */
#include "platform/version/program_version.h"

namespace version {

const char* ProgramVersion() { return QUENBY_VERSION_TEXT; }

std::string VersionLine(const std::string& program) { return program + " " + ProgramVersion(); }

}  // namespace version
