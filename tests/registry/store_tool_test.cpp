// quenby-store as a process: its command line (help, version, a missing option value), the
// rule that only set, delete and --create make a store, reading a store it cannot write, and
// the exit code of a show that could not read everything. The read-only mount and the other
// user are staged with unshare and setpriv around the program.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/registry/store.h"
#include "platform/registry/store_location.h"
#include "platform/version/program_version.h"
#include "tests/registry/temp_store.h"

namespace {

const std::string kProgram = QUENBY_STORE_PROGRAM;
// The last part in lower case, "test", is what the SQL in AShowThatCannotReadAKeyBelowFails looks
// up, so a rename here has to be carried there.
const std::string kTestKey = "\\Registry\\Machine\\SOFTWARE\\Test";

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string FileText(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// exitCode stays -1 when the program could not be started or was ended by a signal. No test
// expects -1, so either shows up as a failed comparison, except in the trial run of the mount
// test, where any code but 0 means skip.
struct ProgramResult {
  int exitCode = -1;
  std::string out;
  std::string err;
};

// Runs `args` (args[0] found on PATH) with a small environment of its own: HOME below
// `scratch`, no store setting, so a stray default store would show up there. Standard input is
// the file `input` when one is given.
ProgramResult RunCommand(const std::filesystem::path& scratch, const std::vector<std::string>& args,
                         const std::filesystem::path& input = {}) {
  // Each run truncates the same two files, so RunCommand reads them back before it returns, and
  // two runs must not overlap in one scratch folder.
  const std::filesystem::path out = scratch / "stdout";
  const std::filesystem::path err = scratch / "stderr";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!input.empty()) posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // posix_spawnp takes pointers to non-const char, so the arguments are copied. argv points into
  // argText, which must not change or go away before the spawn.
  std::vector<std::string> argText = args;
  std::vector<char*> argv;
  for (std::string& arg : argText) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::string home = "HOME=" + (scratch / "home").string();
  std::string path = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
  char* envp[] = {home.data(), path.data(), nullptr};
  ProgramResult run;
  pid_t pid = -1;
  // The error comes back as the return value, not in errno. When it is not zero there is no child
  // to wait for, and the default result goes back.
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return run;
  int status = 0;
  if (::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
  run.out = FileText(out);
  run.err = FileText(err);
  return run;
}

class RegistryStoreToolTest : public ::testing::Test {
 protected:
  // The path is empty when mkdtemp failed. A fatal failure in SetUp keeps the test body from
  // running, so Folder() is not built on an empty path.
  void SetUp() override { ASSERT_FALSE(temp_.Path().empty()); }

  std::filesystem::path Folder() const { return temp_.Path() / "store"; }
  std::filesystem::path Database() const { return Folder() / registry::kDatabaseFileName; }

  // quenby-store with `args` after --store FOLDER.
  std::vector<std::string> Tool(const std::vector<std::string>& args) const {
    std::vector<std::string> command = {kProgram, "--store", Folder().string()};
    command.insert(command.end(), args.begin(), args.end());
    return command;
  }
  ProgramResult Quenby(const std::vector<std::string>& args, const std::filesystem::path& input = {}) const {
    return RunCommand(temp_.Path(), Tool(args), input);
  }

  // A store with SOFTWARE\Test\Value = "stored", made by the program itself.
  void MakeStore() const {
    const ProgramResult set = Quenby({"set", kTestKey, "Value", "sz", "stored"});
    ASSERT_EQ(set.exitCode, 0) << set.err;
  }

  registry_test::TempFolder temp_;
};

// An empty out is part of any text, so it checks nothing; a null err is the strict case.
struct CommandLineCase {
  std::vector<std::string> args;
  int exitCode;
  const char* out;  // a part of standard output
  const char* err;  // a part of standard error, or null when it must stay empty
};

TEST_F(RegistryStoreToolTest, TheCommandLineIsAnsweredWithoutTouchingAnyStore) {
  // The cases keep only a pointer into this string, so it has to outlive them.
  const std::string version = version::VersionLine("quenby-store") + "\n";
  const CommandLineCase cases[] = {
      {{"--help"}, 0, "usage: quenby-store", nullptr},
      {{"--help"}, 0, "set KEY NAME (sz | dword | binary) --from-file PATH", nullptr},
      {{"-h"}, 0, "usage: quenby-store", nullptr},
      {{"--version"}, 0, version.c_str(), nullptr},
      {{"--store"}, 2, "", "quenby-store: --store needs a folder"},
      {{"--store", Folder().string(), "--create"}, 2, "", "no command given"},
      {{}, 2, "", "usage: quenby-store"},
      {{"--bogus", "show", kTestKey}, 2, "", "unknown option --bogus"},
      {{"show"}, 2, "", "wrong number of arguments"},
  };
  for (const CommandLineCase& c : cases) {
    // Built without Tool(), which would put --store in front: a program that opened its default
    // store would then do so below the scratch HOME, where the check after the loop finds it.
    std::vector<std::string> command = {kProgram};
    command.insert(command.end(), c.args.begin(), c.args.end());
    const ProgramResult run = RunCommand(temp_.Path(), command);
    const std::string shown = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(run.exitCode, c.exitCode) << shown << "\n" << run.err;
    EXPECT_TRUE(Contains(run.out, c.out)) << shown << ": " << run.out;
    if (c.err == nullptr) {
      EXPECT_EQ(run.err, "") << shown;
    } else {
      EXPECT_TRUE(Contains(run.err, c.err)) << shown << ": " << run.err;
    }
  }
  // The loop only looks for a part; this demands the version line, its newline and nothing more.
  EXPECT_EQ(RunCommand(temp_.Path(), {kProgram, "--version"}).out, version);
  EXPECT_FALSE(std::filesystem::exists(temp_.Path() / "home")) << "a default store was made";
  // Only the case with --create but no command names this folder, and it must fail before the
  // folder is made.
  EXPECT_FALSE(std::filesystem::exists(Folder())) << "a store was made";
}

TEST_F(RegistryStoreToolTest, ShowRefusesAMissingFolderAndMakesNothingUnlessAskedTo) {
  const ProgramResult refused = Quenby({"show", "\\Registry\\Machine"});
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_TRUE(Contains(refused.err, Folder().string()) && Contains(refused.err, "does not exist") &&
              Contains(refused.err, "--create"))
      << refused.err;
  EXPECT_FALSE(std::filesystem::exists(Folder()));

  const ProgramResult created = Quenby({"--create", "show", "\\Registry\\Machine"});
  EXPECT_EQ(created.exitCode, 0) << created.err;
  // A new store already has the root of the machine hive, so show succeeds and prints that one
  // line with nothing under it.
  EXPECT_EQ(created.out, "\\Registry\\Machine\n");
  EXPECT_TRUE(std::filesystem::exists(Database()));
}

TEST_F(RegistryStoreToolTest, SetMakesAMissingFolderAndShowReadsItBack) {
  MakeStore();
  const ProgramResult show = Quenby({"show", kTestKey});
  EXPECT_EQ(show.exitCode, 0) << show.err;
  EXPECT_EQ(show.out, kTestKey + "\n  Value = sz \"stored\"\n");
}

// A value, a PIN say, can come from a file or standard input instead of the argument list:
// a text or number without the newline that ended its line, binary octets as they are.
TEST_F(RegistryStoreToolTest, SetReadsAValueFromAFileOrStandardInput) {
  using Octets = std::vector<std::uint8_t>;
  const std::filesystem::path file = temp_.Path() / "value";
  const auto write = [&](const std::string& content) { std::ofstream(file, std::ios::binary) << content; };
  // Text is stored with a closing NUL: "1234\n" loses its newline and becomes five octets, and
  // "0000\r\n" loses both ending characters. "0x2A\n" is 42, kept lowest octet first. The binary
  // case starts with a NUL, so its length 4 has to be given, and its last octet 0x0A stays
  // although it is a newline.
  const struct Case {
    const char* type;
    std::string content;
    bool standardInput;
    registry::ValueType storedType;
    Octets stored;  // as the store keeps it
  } cases[] = {
      {"sz", "1234\n", false, registry::ValueType::String, {'1', '2', '3', '4', 0}},
      {"sz", "0000\r\n", true, registry::ValueType::String, {'0', '0', '0', '0', 0}},
      {"sz", "no newline", false, registry::ValueType::String, {'n', 'o', ' ', 'n', 'e', 'w', 'l', 'i', 'n', 'e', 0}},
      {"dword", "0x2A\n", true, registry::ValueType::Dword, {42, 0, 0, 0}},
      {"binary", std::string("\x00\x0A\xFF\x0A", 4), false, registry::ValueType::Binary, {0x00, 0x0A, 0xFF, 0x0A}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    write(c.content);
    const ProgramResult set = c.standardInput ? Quenby({"set", kTestKey, "PIN", c.type, "--from-file", "-"}, file)
                                              : Quenby({"set", kTestKey, "PIN", c.type, "--from-file", file.string()});
    ASSERT_EQ(set.exitCode, 0) << set.err;
    // Opened by the test itself after the program has ended, so type and octets are checked as
    // stored, not as show prints them. The store closes at the end of each round, before the next
    // program run.
    std::unique_ptr<registry::Store> store;
    ASSERT_EQ(registry::Store::Open(Folder(), store), registry::Status::Success);
    registry::KeyPath key;
    ASSERT_EQ(registry::ParseNtPath(kTestKey, key), registry::Status::Success);
    registry::Value value;
    ASSERT_EQ(store->GetValue(key, "PIN", value), registry::Status::Success);
    EXPECT_EQ(value.type, c.storedType);
    EXPECT_EQ(value.data, c.stored);
  }
}

// What cannot be a value is refused, naming where it came from, and the store is left alone.
TEST_F(RegistryStoreToolTest, AValueFromAFileThatCannotBeOneIsRefused) {
  MakeStore();
  const std::filesystem::path file = temp_.Path() / "value";
  const std::filesystem::path missing = temp_.Path() / "missing";
  // Code 2 goes with a malformed value or command line, 1 with a file that cannot be read or is
  // too large. The literal "12\0" "34" is split because \034 would be one octal escape, and the
  // length 5 keeps what follows the NUL. (1u << 20) + 1 is 1048577 octets, one over 1 MiB. The
  // last case has --from for --from-file and is answered as a wrong argument count.
  const struct Case {
    std::string content;
    std::vector<std::string> args;  // after set KEY Value
    int exitCode;
    std::string says;
  } cases[] = {
      {std::string("12\0" "34", 5), {"sz", "--from-file", file.string()}, 2,
       file.string() + " holds a NUL octet, which a text value cannot"},
      {"twelve\n", {"dword", "--from-file", file.string()}, 2, file.string() + " is not a 32-bit number"},
      {"", {"sz", "--from-file", missing.string()}, 1, "cannot read " + missing.string() + ": No such file or directory"},
      {std::string((1u << 20) + 1, 'x'), {"binary", "--from-file", file.string()}, 1,
       file.string() + " holds more than the 1 MiB a value may have"},
      {"", {"sz", "--from", file.string()}, 2, "wrong number of arguments"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.says);
    std::ofstream(file, std::ios::binary) << c.content;
    std::vector<std::string> args = {"set", kTestKey, "Value"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ProgramResult refused = Quenby(args);
    EXPECT_EQ(refused.exitCode, c.exitCode);
    EXPECT_TRUE(Contains(refused.err, c.says)) << refused.err;
    // Compared whole after each refusal, so a changed value or an added one would show.
    EXPECT_EQ(Quenby({"show", kTestKey}).out, kTestKey + "\n  Value = sz \"stored\"\n");
  }
}

TEST_F(RegistryStoreToolTest, ShowReadsAReadOnlyMountAndAWriteThereIsRefusedAsReadOnly) {
  // A trial run, since making a mount namespace takes privileges the test may lack. Where unshare
  // itself cannot be started the code is -1, and the test is skipped the same way.
  if (RunCommand(temp_.Path(), {"unshare", "--mount", "--propagation", "private", "true"}).exitCode != 0) {
    GTEST_SKIP() << "no private mount namespace here";
  }
  MakeStore();
  // The folder mounted read-only over itself, for the program only.
  const auto readOnly = [&](const std::vector<std::string>& args) {
    // The word sh after the script becomes $0 and the folder $1; shift drops the folder, so "$@"
    // is the quenby-store command line. The bind makes the folder a mount of its own, which the
    // remount can then turn read-only by itself. exec puts the program in the shell's place, so
    // its exit code comes straight back. Each call has a private namespace, so the mount ends with
    // it and the folder stays writable for the test.
    std::vector<std::string> command = {"unshare", "--mount", "--propagation", "private", "sh", "-c",
                                        "mount --bind \"$1\" \"$1\" && mount -o remount,bind,ro \"$1\" && shift && "
                                        "exec \"$@\"",
                                        "sh", Folder().string()};
    const std::vector<std::string> tool = Tool(args);
    command.insert(command.end(), tool.begin(), tool.end());
    return RunCommand(temp_.Path(), command);
  };
  const ProgramResult show = readOnly({"show", kTestKey});
  EXPECT_EQ(show.exitCode, 0) << show.err;
  EXPECT_TRUE(Contains(show.out, "Value = sz \"stored\"")) << show.out;

  for (const std::vector<std::string>& write : {std::vector<std::string>{"set", kTestKey, "Value", "sz", "changed"},
                                                std::vector<std::string>{"delete", kTestKey}}) {
    const ProgramResult refused = readOnly(write);
    EXPECT_EQ(refused.exitCode, 1) << write[0];
    EXPECT_TRUE(Contains(refused.err, Folder().string()) && Contains(refused.err, "read-only"))
        << write[0] << ": " << refused.err;
  }
  // Read through the ordinary mount, to see that neither refused write reached the database.
  EXPECT_TRUE(Contains(Quenby({"show", kTestKey}).out, "Value = sz \"stored\""));
}

TEST_F(RegistryStoreToolTest, AnotherUserReadsAStoreItMayReadAndIsRefusedWrites) {
  MakeStore();
  // The store opened to everyone for reading, by hand.
  for (const std::filesystem::path& path : {temp_.Path(), Folder()}) ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
  // Every file in the folder, not just the database, since SQLite may keep files of its own beside
  // it. Only the owner keeps write permission.
  for (const std::filesystem::directory_entry& entry : std::filesystem::directory_iterator(Folder())) {
    ASSERT_EQ(::chmod(entry.path().c_str(), 0644), 0);
  }
  // User and group 65534 without supplementary groups, so only the permission bits for others
  // count. The output files are opened before setpriv starts, still as the test's user, and are
  // inherited open, so the other user needs no right to write in the scratch folder.
  const auto asOtherUser = [&](const std::vector<std::string>& args) {
    std::vector<std::string> command = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    const std::vector<std::string> tool = Tool(args);
    command.insert(command.end(), tool.begin(), tool.end());
    return RunCommand(temp_.Path(), command);
  };
  const ProgramResult show = asOtherUser({"show", kTestKey});
  EXPECT_EQ(show.exitCode, 0) << show.err;
  EXPECT_TRUE(Contains(show.out, "Value = sz \"stored\"")) << show.out;

  const ProgramResult refused = asOtherUser({"set", kTestKey, "Value", "sz", "changed"});
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_TRUE(Contains(refused.err, Database().string()) && Contains(refused.err, "permission denied")) << refused.err;
}

// A key below that cannot be read (here a row with an empty name, which no key may have) makes
// show fail, though it still shows the rest.
TEST_F(RegistryStoreToolTest, AShowThatCannotReadAKeyBelowFails) {
  MakeStore();
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(Database().c_str(), &db), SQLITE_OK);
  // The SELECT supplies the id of the Test key as parent, which puts the nameless row directly
  // below it. If no key matched, the statement would still succeed and insert nothing; the exit
  // code of show would then give it away.
  const int inserted = sqlite3_exec(db,
                                    "INSERT INTO keys(parent, name, folded, is_volatile) "
                                    "SELECT id, '', '', 0 FROM keys WHERE folded = 'test'",
                                    nullptr, nullptr, nullptr);
  // Closed before the assertion, which may return, and before the program opens the same database.
  sqlite3_close(db);
  ASSERT_EQ(inserted, SQLITE_OK);

  // Show starts one level above Test, so the failure lies two levels down. It must still reach the
  // exit code, and the message names Test, the key whose child could not be read.
  const ProgramResult show = Quenby({"show", "\\Registry\\Machine\\SOFTWARE"});
  EXPECT_EQ(show.exitCode, 1) << show.out;
  EXPECT_TRUE(Contains(show.out, "Value = sz \"stored\"")) << show.out;
  EXPECT_TRUE(Contains(show.err, kTestKey)) << show.err;
}

}  // namespace
