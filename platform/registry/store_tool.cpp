// quenby-store: reads and writes the registry store from the command line, for scripts and for
// people setting up a driver by hand.
//
//   quenby-store [--store FOLDER] set KEY NAME sz TEXT
//   quenby-store [--store FOLDER] set KEY NAME dword NUMBER
//   quenby-store [--store FOLDER] set KEY NAME binary HEX        (e.g. 0300 or "03 00")
//   quenby-store [--store FOLDER] show KEY                       (the key, its values, its subkeys)
//   quenby-store [--store FOLDER] delete KEY                     (with everything below it)
//
// KEY is an NT path ("\Registry\Machine\System\CurrentControlSet\Services\Quenby"). Secrets -
// link keys and the server PIN - are shown by their size only.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/registry/store.h"

namespace {

constexpr const char* kUsage =
    "usage: quenby-store [--store FOLDER] set KEY NAME (sz TEXT | dword NUMBER | binary HEX)\n"
    "       quenby-store [--store FOLDER] show KEY\n"
    "       quenby-store [--store FOLDER] delete KEY\n"
    "KEY is an NT path such as \\Registry\\Machine\\System\\CurrentControlSet\\Services\\Quenby.\n"
    "FOLDER defaults to QUENBY_STORE, or the per-user default.\n";

int Fail(const std::string& what, registry::Status status) {
  std::fprintf(stderr, "quenby-store: %s: %s\n", what.c_str(), registry::StatusText(status));
  return 1;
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

int Show(registry::Store& store, const std::string& ntPath, int depth) {
  registry::KeyPath key;
  if (registry::Status status = registry::ParseNtPath(ntPath, key); status != registry::Status::Success) {
    return Fail(ntPath, status);
  }
  std::vector<registry::NamedValue> values;
  if (registry::Status status = store.EnumerateValues(key, values); status != registry::Status::Success) {
    return Fail(ntPath, status);
  }
  const std::string indent(static_cast<std::size_t>(depth) * 2, ' ');
  std::printf("%s%s\n", indent.c_str(), ntPath.c_str());
  for (const registry::NamedValue& value : values) {
    std::printf("%s  %s = %s\n", indent.c_str(), value.name.empty() ? "(default)" : value.name.c_str(),
                ValueText(value).c_str());
  }
  std::vector<std::string> subkeys;
  store.EnumerateSubkeys(key, subkeys);
  for (const std::string& subkey : subkeys) Show(store, ntPath + "\\" + subkey, depth + 1);
  return 0;
}

int Set(registry::Store& store, const std::vector<std::string>& args) {
  if (args.size() != 5) return std::fputs(kUsage, stderr), 2;
  registry::KeyPath key;
  if (registry::Status status = registry::ParseNtPath(args[1], key); status != registry::Status::Success) {
    return Fail(args[1], status);
  }
  if (registry::Status status = store.CreateKey(key); status != registry::Status::Success) return Fail(args[1], status);
  const std::string& name = args[2];
  const std::string& type = args[3];
  const std::string& data = args[4];
  registry::Status status = registry::Status::InvalidParameter;
  if (type == "sz") {
    status = store.SetString(key, name, data);
  } else if (type == "dword") {
    char* end = nullptr;
    const unsigned long number = std::strtoul(data.c_str(), &end, 0);
    if (end == data.c_str() || *end != '\0' || number > 0xFFFFFFFFul) {
      std::fprintf(stderr, "quenby-store: %s is not a 32-bit number\n", data.c_str());
      return 2;
    }
    status = store.SetDword(key, name, static_cast<std::uint32_t>(number));
  } else if (type == "binary") {
    std::vector<std::uint8_t> octets;
    if (!ParseHex(data, octets)) {
      std::fprintf(stderr, "quenby-store: %s is not hexadecimal octets\n", data.c_str());
      return 2;
    }
    status = store.SetBinary(key, name, octets);
  } else {
    std::fputs(kUsage, stderr);
    return 2;
  }
  return status == registry::Status::Success ? 0 : Fail(args[1] + " " + name, status);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string folder;
  if (args.size() >= 2 && args[0] == "--store") {
    folder = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.empty() || args[0] == "--help") return std::fputs(kUsage, args.empty() ? stderr : stdout), args.empty() ? 2 : 0;
  std::unique_ptr<registry::Store> store;
  const registry::Status opened = folder.empty() ? registry::Store::OpenDefault(store) : registry::Store::Open(folder, store);
  if (opened != registry::Status::Success) return Fail("opening the store", opened);
  if (args[0] == "set") return Set(*store, args);
  if (args[0] == "show" && args.size() == 2) return Show(*store, args[1], 0);
  if (args[0] == "delete" && args.size() == 2) {
    registry::KeyPath key;
    registry::Status status = registry::ParseNtPath(args[1], key);
    if (status == registry::Status::Success) status = store->DeleteTree(key);
    return status == registry::Status::Success ? 0 : Fail(args[1], status);
  }
  std::fputs(kUsage, stderr);
  return 2;
}
