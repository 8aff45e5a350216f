// quenby-store: reads and writes the registry store from the command line, for scripts and for
// people setting up a driver by hand.
//
//   quenby-store [--store FOLDER] set KEY NAME sz TEXT
//   quenby-store [--store FOLDER] set KEY NAME dword NUMBER
//   quenby-store [--store FOLDER] set KEY NAME binary HEX        (e.g. 0300 or "03 00")
//   quenby-store [--store FOLDER] set KEY NAME TYPE --from-file PATH   (- for standard input)
//   quenby-store [--store FOLDER] show KEY                       (the key, its values, its subkeys)
//   quenby-store [--store FOLDER] delete KEY                     (with everything below it)
//
// KEY is an NT path ("\Registry\Machine\System\CurrentControlSet\Services\Quenby"). Secrets -
// link keys and the server PIN - are shown by their size only, and can be set from a file or
// standard input, so that they appear in no argument list another user may read in /proc.
//
// set and delete make a missing store folder; show never does (a mistyped folder is reported,
// not made into an empty store) unless --create asks for it, and reads a store it cannot write.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "platform/registry/store.h"
#include "platform/registry/store_location.h"
#include "platform/version/program_version.h"

namespace {

constexpr const char* kUsage =
    "usage: quenby-store [OPTIONS] set KEY NAME (sz TEXT | dword NUMBER | binary HEX)\n"
    "       quenby-store [OPTIONS] set KEY NAME (sz | dword | binary) --from-file PATH\n"
    "       quenby-store [OPTIONS] show KEY\n"
    "       quenby-store [OPTIONS] delete KEY\n"
    "       quenby-store --help | -h | --version\n"
    "KEY is an NT path such as \\Registry\\Machine\\System\\CurrentControlSet\\Services\\Quenby.\n"
    "  --store FOLDER  the store's folder (default: QUENBY_STORE, or the per-user default)\n"
    "  --create        make the store when its folder is missing (set and delete always do)\n"
    "With --from-file the value is read from PATH (- for standard input), so that a secret such\n"
    "as a PIN need not be on the command line: a text or number loses its trailing newline,\n"
    "binary octets are taken as they are (at most 1 MiB).\n";

// The most a value read from a file or standard input may hold.
constexpr std::size_t kMaxValueFromFile = 1u << 20;

// The data of a set command: the argument itself, or what was read from a file.
struct ValueSource {
  std::string data;
  bool fromFile = false;
  std::string name;  // the argument, or the file ("standard input") it came from
};

int Fail(const std::string& what, registry::Status status, const registry::Store& store) {
  // A store failure is told in full, with the database file and the cause.
  const std::string failure = status == registry::Status::StoreFailure ? store.LastFailure() : "";
  std::fprintf(stderr, "quenby-store: %s: %s\n", what.c_str(),
               failure.empty() ? registry::StatusText(status) : failure.c_str());
  return 1;
}

int Usage(const std::string& complaint) {
  std::fprintf(stderr, "quenby-store: %s\n%s", complaint.c_str(), kUsage);
  return 2;
}

bool ParseHex(const std::string& text, std::vector<std::uint8_t>& octets) {
  std::string digits;
  for (char c : text) {
    if (c == ' ' || c == '-' || c == ':') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    digits.push_back(c);
  }
  if (digits.size() % 2 != 0) return false;
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    octets.push_back(static_cast<std::uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  }
  return true;
}

bool IsSecret(const std::string& name) {
  const std::string folded = registry::FoldCase(name);
  return folded == "linkkey" || folded == "pin";
}

std::string ValueText(const registry::NamedValue& value) {
  if (IsSecret(value.name)) return "(secret, " + std::to_string(value.data.size()) + " octets)";
  switch (value.type) {
    case registry::ValueType::String: return "sz \"" + registry::DecodeString(value.data) + "\"";
    case registry::ValueType::Dword: {
      std::uint32_t number = 0;
      for (std::size_t i = value.data.size(); i-- > 0;) number = (number << 8) | value.data[i];
      return "dword " + std::to_string(number);
    }
    case registry::ValueType::MultiString: return "multi_sz (" + std::to_string(value.data.size()) + " octets)";
    case registry::ValueType::Binary: break;
  }
  std::string text = "binary";
  char octet[4];
  for (std::uint8_t b : value.data) {
    std::snprintf(octet, sizeof octet, " %02X", b);
    text += octet;
  }
  return text;
}

// Prints the key, its values and, indented, every key below it. 1 when any of them could not
// be read (the rest are still shown), else 0.
int Show(registry::Store& store, const std::string& ntPath, int depth) {
  registry::KeyPath key;
  if (registry::Status status = registry::ParseNtPath(ntPath, key); status != registry::Status::Success) {
    return Fail(ntPath, status, store);
  }
  std::vector<registry::NamedValue> values;
  if (registry::Status status = store.EnumerateValues(key, values); status != registry::Status::Success) {
    return Fail(ntPath, status, store);
  }
  const std::string indent(static_cast<std::size_t>(depth) * 2, ' ');
  std::printf("%s%s\n", indent.c_str(), ntPath.c_str());
  for (const registry::NamedValue& value : values) {
    std::printf("%s  %s = %s\n", indent.c_str(), value.name.empty() ? "(default)" : value.name.c_str(),
                ValueText(value).c_str());
  }
  std::vector<std::string> subkeys;
  if (registry::Status status = store.EnumerateSubkeys(key, subkeys); status != registry::Status::Success) {
    return Fail(ntPath, status, store);
  }
  int result = 0;
  for (const std::string& subkey : subkeys) {
    if (Show(store, ntPath + "\\" + subkey, depth + 1) != 0) result = 1;
  }
  return result;
}

// Reads the value of `set ... --from-file PATH` ("-": standard input); false, said on standard
// error, when it cannot be read or holds more than kMaxValueFromFile octets.
bool ReadValueFile(const std::string& path, ValueSource& source) {
  const bool standardInput = path == "-";
  source.fromFile = true;
  source.name = standardInput ? "standard input" : path;
  std::FILE* in = standardInput ? stdin : std::fopen(path.c_str(), "rb");
  if (in == nullptr) {
    std::fprintf(stderr, "quenby-store: cannot read %s: %s\n", path.c_str(), std::strerror(errno));
    return false;
  }
  std::vector<char> buffer(64 * 1024);
  bool tooLong = false;
  std::size_t got = 0;
  while (!tooLong && (got = std::fread(buffer.data(), 1, buffer.size(), in)) > 0) {
    source.data.append(buffer.data(), got);
    tooLong = source.data.size() > kMaxValueFromFile;
  }
  const bool failed = std::ferror(in) != 0;
  const int error = errno;
  if (!standardInput) std::fclose(in);
  if (failed) {
    std::fprintf(stderr, "quenby-store: cannot read %s: %s\n", source.name.c_str(), std::strerror(error));
  } else if (tooLong) {
    std::fprintf(stderr, "quenby-store: %s holds more than the 1 MiB a value may have\n", source.name.c_str());
  }
  return !failed && !tooLong;
}

// A text read from a file ends with the newline that ended its line; it is no part of the value.
std::string WithoutTrailingNewline(std::string text) {
  if (!text.empty() && text.back() == '\n') text.pop_back();
  if (!text.empty() && text.back() == '\r') text.pop_back();
  return text;
}

bool IsValueType(const std::string& type) { return type == "sz" || type == "dword" || type == "binary"; }

int Set(registry::Store& store, const std::vector<std::string>& args, const ValueSource& source) {
  registry::KeyPath key;
  if (registry::Status status = registry::ParseNtPath(args[1], key); status != registry::Status::Success) {
    return Fail(args[1], status, store);
  }
  const std::string& name = args[2];
  const std::string& type = args[3];
  const std::string data = source.fromFile && type != "binary" ? WithoutTrailingNewline(source.data) : source.data;
  // Read and checked before the key is made: a value that is refused leaves the store as it was.
  std::uint32_t number = 0;
  std::vector<std::uint8_t> octets;
  if (type == "sz" && data.find('\0') != std::string::npos) {
    std::fprintf(stderr, "quenby-store: %s holds a NUL octet, which a text value cannot\n", source.name.c_str());
    return 2;
  }
  if (type == "dword") {
    char* end = nullptr;
    const unsigned long parsed = std::strtoul(data.c_str(), &end, 0);
    if (data.empty() || end != data.c_str() + data.size() || parsed > 0xFFFFFFFFul) {
      std::fprintf(stderr, "quenby-store: %s is not a 32-bit number\n", source.name.c_str());
      return 2;
    }
    number = static_cast<std::uint32_t>(parsed);
  }
  if (type == "binary") {
    if (source.fromFile) {
      octets.assign(data.begin(), data.end());
    } else if (!ParseHex(data, octets)) {
      std::fprintf(stderr, "quenby-store: %s is not hexadecimal octets\n", source.name.c_str());
      return 2;
    }
  }
  if (registry::Status status = store.CreateKey(key); status != registry::Status::Success) {
    return Fail(args[1], status, store);
  }
  registry::Status status = registry::Status::InvalidParameter;
  if (type == "sz") {
    status = store.SetString(key, name, data);
  } else if (type == "dword") {
    status = store.SetDword(key, name, number);
  } else {
    status = store.SetBinary(key, name, octets);
  }
  return status == registry::Status::Success ? 0 : Fail(args[1] + " " + name, status, store);
}

int Delete(registry::Store& store, const std::string& ntPath) {
  registry::KeyPath key;
  registry::Status status = registry::ParseNtPath(ntPath, key);
  if (status == registry::Status::Success) status = store.DeleteTree(key);
  return status == registry::Status::Success ? 0 : Fail(ntPath, status, store);
}

bool IsCommand(const std::vector<std::string>& command) {
  if (command.empty()) return false;
  if (command[0] == "set") return command.size() == 5 || (command.size() == 6 && command[4] == "--from-file");
  return (command[0] == "show" || command[0] == "delete") && command.size() == 2;
}

// How the command opens the store: show only reads, so it works on a store it cannot write
// and never makes one unless --create asks for it; set and delete make a missing store.
registry::OpenMode ModeFor(const std::string& command, bool create, const std::filesystem::path& folder) {
  if (command != "show") return registry::OpenMode::CreateWhenMissing;
  std::error_code error;
  if (create && !std::filesystem::exists(folder / registry::kDatabaseFileName, error)) {
    return registry::OpenMode::CreateWhenMissing;
  }
  return registry::OpenMode::ReadOnly;
}

int Run(const std::vector<std::string>& args) {
  std::filesystem::path folder = registry::DefaultStoreFolder();
  bool create = false;
  std::size_t next = 0;
  for (; next < args.size() && !args[next].empty() && args[next][0] == '-'; ++next) {
    const std::string& option = args[next];
    if (option == "--help" || option == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (option == "--version") {
      std::printf("%s\n", version::VersionLine("quenby-store").c_str());
      return 0;
    }
    if (option == "--create") {
      create = true;
    } else if (option == "--store") {
      if (next + 1 >= args.size()) return Usage("--store needs a folder");
      folder = args[++next];
    } else {
      return Usage("unknown option " + option);
    }
  }
  const std::vector<std::string> command(args.begin() + static_cast<std::ptrdiff_t>(next), args.end());
  if (command.empty()) return Usage("no command given");
  if (!IsCommand(command)) return Usage("unknown command or wrong number of arguments: " + command[0]);
  // A set's value is read before the store is opened: one that cannot be read changes nothing.
  ValueSource value;
  if (command[0] == "set") {
    if (!IsValueType(command[3])) return Usage("unknown value type " + command[3] + " (sz, dword or binary)");
    if (command.size() == 6) {
      if (!ReadValueFile(command[5], value)) return 1;
    } else {
      value.data = value.name = command[4];
    }
  }

  std::unique_ptr<registry::Store> store;
  std::string why;
  if (registry::Store::Open(folder, ModeFor(command[0], create, folder), store, &why) != registry::Status::Success) {
    std::fprintf(stderr, "quenby-store: %s\n", why.c_str());
    return 1;
  }
  if (command[0] == "set") return Set(*store, command, value);
  if (command[0] == "show") return Show(*store, command[1], 0);
  return Delete(*store, command[1]);
}

}  // namespace

int main(int argc, char** argv) {
  // A last guard: every failure above is a result, but running out of memory still throws.
  try {
    return Run(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::exception& error) {
    std::fprintf(stderr, "quenby-store: %s\n", error.what());
  } catch (...) {
    std::fputs("quenby-store: an unexpected failure\n", stderr);
  }
  return 1;
}
